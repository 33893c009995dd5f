// Ending connections: which Disconnect reaches the wire, when, and what is
// left of the slot and of the other peers' queues afterwards.
#include "OutgoingSupport.h"

namespace OutgoingTest {
namespace {

// Checks how a connection is ended, by DisconnectPeer and by DisconnectPeerNow, from the states a
// slot can be in. Each test sets up a peer on one loopback socket and makes the call under test.
// It then reads back both the datagrams that arrived and the fields left in the slot. Two of the
// tests add a bystander peer on a second socket, which shows whether the call also sent what the
// rest of the host had waiting. The shared helpers load a peer's queues and check that a single
// Disconnect came out of them.
class OutgoingDisconnect : public OutgoingFixture {
protected:
    // Fills a peer's queues with one of everything it could send.
    void QueueEverything(Peer* peer) {
        // A failed ASSERT leaves only this helper, not the test that called it, so the test would
        // go on with partly filled queues.
        ASSERT_EQ(SendPacket(peer, 0, MakePacket(40, PacketFlagReliable)), 0);
        ASSERT_EQ(SendPacket(peer, 1, MakePacket(40, 0)), 0);
        ASSERT_EQ(SendPacket(peer, 0, MakePacket(3000, 0)), 0); // fragments
        ConfigurePeerThrottle(peer, 5000, 2, 2);                 // connection-level number 1
        // Only an acknowledgement is queued for this command; nothing is delivered. It gives the
        // acknowledgement list an entry, so finding that list empty later means something.
        Command received = ReceivedCommand(ProtocolCommand::SendReliable, 0, 7);
        QueueAcknowledgement(peer, &received, 1);
    }

    // The one Disconnect expected from `peer`, alone in its datagram.
    void ExpectLoneDisconnect(const std::vector<WireDatagram>& got, uint16 peerId, const std::array<uint8, 4>& challenge,
                              uint8 flags, uint32 sequence) {
        // The count is checked before got[0] is read, and the command count likewise below.
        // Together they also prove that none of the queued packets, fragments or acknowledgements
        // travelled with the Disconnect.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].peerId(), peerId);
        EXPECT_EQ(got[0].challenge(), challenge);
        ASSERT_EQ(got[0].commands.size(), 1u);
        const WireCommand& command = got[0].commands[0];
        EXPECT_TRUE(command.Is(ProtocolCommand::Disconnect));
        EXPECT_EQ(command.channelId(), ConnectionChannelId);
        EXPECT_EQ(command.flags(), flags);
        EXPECT_EQ(command.length(), 12u);
        EXPECT_EQ(command.sequence(), sequence);
    }
};

TEST_F(OutgoingDisconnect, ConnectedPeerSendsOnlyAnAcknowledgedDisconnect) {
    Peer* peer = Connect(0, raw.address());
    QueueEverything(peer);

    DisconnectPeer(peer);
    EXPECT_EQ(peer->state, PeerState::Disconnecting);
    EXPECT_EQ(peer->channels, nullptr);
    EXPECT_TRUE(ListEmpty(&peer->acknowledgements));
    EXPECT_TRUE(ListEmpty(&peer->outgoingUnreliableCommands));
    // The one entry left is the Disconnect itself: the queues were emptied before it was added, or
    // the reliable packet and the throttle command would be counted too.
    EXPECT_EQ(CountList(&peer->outgoingReliableCommands), 1u);
    EXPECT_TRUE(NothingArrives(raw)) << "it waits for the next send";

    ASSERT_EQ(Send(), 0);
    // Dropping the throttle command does not give its number back: it took 1, so the Disconnect
    // carries 2. The reliable packet on channel 0 does not count here.
    ExpectLoneDisconnect(Collect(raw), peer->outgoingPeerId, ChallengeBytes(peer), CommandFlagAcknowledge, 2);
    EXPECT_EQ(peer->state, PeerState::Disconnecting);
    EXPECT_EQ(CountList(&peer->sentReliableCommands), 1u) << "waits for its acknowledgement";

    // A second call changes nothing.
    DisconnectPeer(peer);
    EXPECT_EQ(peer->state, PeerState::Disconnecting);
    EXPECT_EQ(peer->outgoingReliableSequenceNumber, 2u);
    EXPECT_EQ(CountList(&peer->sentReliableCommands), 1u);
    EXPECT_TRUE(ListEmpty(&peer->outgoingReliableCommands));
    // Service time has not moved and this pass does not check time-outs, so a datagram here could
    // only come from the second DisconnectPeer call.
    ASSERT_EQ(Send(), 0);
    EXPECT_TRUE(NothingArrives(raw));
}

struct StateCase {
    const char* name;
    PeerState state;
};

// Before the connection is up, or while the other side is closing it, the
// Disconnect goes out at once, unacknowledged, along with what the host's
// other peers have queued, and the slot is freed without an event.
TEST_F(OutgoingDisconnect, UnconnectedPeerIsToldAtOnceAndFreed) {
    const StateCase cases[] = {
        {"connecting", PeerState::Connecting},
        {"acknowledging connect", PeerState::AcknowledgingConnect},
        {"acknowledging disconnect", PeerState::AcknowledgingDisconnect},
    };
    RawSocket other;
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Connect stamps the peer with the service time, so each round must start from the same
        // clock.
        RewindClock();
        Peer* bystander = Connect(3, other.address());
        ASSERT_EQ(SendPacket(bystander, 0, MakePacket(25, 0)), 0);

        // Either way a connection-level command took number 1, so the
        // Disconnect is number 2.
        Peer* peer;
        uint16 peerId;
        if (c.state == PeerState::Connecting) {
            Address to = raw.address();
            peer = ConnectHost(host, &to, 2); // its Connect is number 1 and is never sent
            // Slot 0 is expected because the bystander sits in slot 3 and the lower slots are
            // free.
            ASSERT_EQ(peer, &host->peers[0]);
            peerId = NoPeerId; // not learned yet
        } else {
            peer = Connect(0, raw.address());
            peer->state = c.state;
            ConfigurePeerThrottle(peer, 5000, 2, 2);
            peerId = peer->outgoingPeerId;
        }
        // Copied before the call, because freeing the slot sets the challenge to 0 and the
        // datagram could no longer be compared with it.
        const std::array<uint8, 4> challenge = ChallengeBytes(peer);

        // No Send follows: the datagrams collected below must have left during this call.
        DisconnectPeer(peer);
        ExpectLoneDisconnect(Collect(raw), peerId, challenge, 0, 2);
        std::vector<WireDatagram> forOther = Collect(other);
        ASSERT_EQ(forOther.size(), 1u);
        EXPECT_EQ(forOther[0].CountOf(ProtocolCommand::SendUnreliable), 1u);

        EXPECT_EQ(peer->state, PeerState::Disconnected);
        EXPECT_EQ(peer->challenge, 0u);
        EXPECT_TRUE(ListEmpty(&peer->outgoingReliableCommands));
        EXPECT_TRUE(ListEmpty(&peer->outgoingUnreliableCommands));
        Event event{};
        EXPECT_EQ(DispatchIncomingCommands(host, &event), 0);
        EXPECT_EQ(event.type, EventType::None);
        // Connect overwrites the channels pointer without releasing the old array, so the slot has
        // to be reset before the next round uses it again.
        ResetPeer(bystander);
    }
}

struct NowCase {
    const char* name;
    PeerState state;
    bool sendsDisconnect; // and flushes the other peers
    bool resets;
};

TEST_F(OutgoingDisconnect, DisconnectNowSendsOnlyWhereThereIsSomeoneToTell) {
    const NowCase cases[] = {
        {"connected", PeerState::Connected, true, true},
        {"connecting", PeerState::Connecting, true, true},
        {"acknowledging connect", PeerState::AcknowledgingConnect, true, true},
        {"acknowledging disconnect", PeerState::AcknowledgingDisconnect, true, true},
        {"disconnecting", PeerState::Disconnecting, false, true},
        {"zombie", PeerState::Zombie, false, true},
        {"disconnected", PeerState::Disconnected, false, false},
    };
    RawSocket other;
    for (const NowCase& c : cases) {
        SCOPED_TRACE(c.name);
        RewindClock();
        Peer* bystander = Connect(3, other.address());
        ASSERT_EQ(SendPacket(bystander, 0, MakePacket(25, 0)), 0);
        Peer* peer = Connect(0, raw.address());
        QueueEverything(peer);
        if (c.state == PeerState::Disconnected) {
            ResetPeer(peer);
            peer->mtu = 600; // a reset would put the host's 1400 back
        }
        // Set after the queues were filled as a connected peer, so the cases that keep their
        // queues differ only in the state the call finds.
        peer->state = c.state;
        const std::array<uint8, 4> challenge = ChallengeBytes(peer);
        const uint16 peerId = peer->outgoingPeerId;

        DisconnectPeerNow(peer);
        if (c.sendsDisconnect) {
            ExpectLoneDisconnect(Collect(raw), peerId, challenge, 0, 2);
            EXPECT_EQ(Collect(other).size(), 1u) << "the flush serves the other peers too";
        } else {
            EXPECT_TRUE(Collect(raw).empty());
            EXPECT_TRUE(Collect(other).empty());
            // The packet still being queued proves that no flush took place, which an empty socket
            // alone would not.
            EXPECT_EQ(CountList(&bystander->outgoingUnreliableCommands), 1u);
        }
        // Unlike DisconnectPeer on a connected peer, which stays Disconnecting until it is
        // acknowledged, this call ends in Disconnected from every state in the table.
        EXPECT_EQ(peer->state, PeerState::Disconnected);
        if (c.resets) {
            EXPECT_EQ(peer->challenge, 0u);
            EXPECT_EQ(peer->channels, nullptr);
            EXPECT_TRUE(ListEmpty(&peer->acknowledgements));
            EXPECT_TRUE(ListEmpty(&peer->outgoingReliableCommands));
            EXPECT_TRUE(ListEmpty(&peer->outgoingUnreliableCommands));
            EXPECT_TRUE(ListEmpty(&peer->sentReliableCommands));
        } else {
            EXPECT_EQ(peer->mtu, 600);
        }
        Event event{};
        EXPECT_EQ(DispatchIncomingCommands(host, &event), 0) << "no event is reported";
        ResetPeer(peer);
        ResetPeer(bystander);
    }
}

} // namespace
} // namespace OutgoingTest
