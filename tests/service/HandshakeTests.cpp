// The connection handshake: Connect, VerifyConnect and the acknowledgement
// that completes the accepting side, with the negotiation of channel count,
// datagram size and reliable window.
#include "ServiceSupport.h"

#include "host/Transport.h"

namespace KivoTest {
namespace {

TEST(ServiceHandshake, TwoHostsConnectAndAgreeOnTheConnection) {
    // The server grants a window from its incoming bandwidth: 131072 B/s buys 8192.
    HostPair pair(131072, 0, 0, 0);
    ASSERT_TRUE(pair.Connect(3));
    ASSERT_EQ(1u, pair.Count(pair.client, EventType::Connect));
    ASSERT_EQ(1u, pair.Count(pair.server, EventType::Connect));
    // The connecting side hears first (VerifyConnect), the accepting side on its acknowledgement.
    EXPECT_EQ(pair.client, pair.events[0].first);
    // Peer pointers belong to one host, so the client's event must name the client's own slot, not
    // the one the server uses for the same connection.
    EXPECT_EQ(pair.clientPeer, pair.events[0].second.peer);

    Peer* client = pair.clientPeer;
    Peer* server = pair.serverPeer;
    for (Peer* peer : {client, server}) {
        EXPECT_EQ(PeerState::Connected, peer->state);
        EXPECT_EQ(3u, peer->channelCount);
        EXPECT_EQ(1400u, peer->mtu);
    }
    // The ids cross over: the id a side puts on its datagrams is the one by which the other side
    // finds its slot.
    EXPECT_EQ(server->incomingPeerId, client->outgoingPeerId);
    EXPECT_EQ(client->incomingPeerId, server->outgoingPeerId);
    EXPECT_EQ(client->challenge, server->challenge);
    // The window limits what a slot sends, so the server's incoming bandwidth shows on the client:
    // 131072 is twice 65536 and buys 2 * 4096 = 8192. In the other direction both bandwidths are
    // 0, which leaves the full 32768.
    EXPECT_EQ(8192u, client->windowSize);
    EXPECT_EQ(32768u, server->windowSize);
    // A slot stores the bandwidth of the other side, so the client holds the server's figure here.
    EXPECT_EQ(131072u, client->incomingBandwidth);
    EXPECT_EQ(HostPort(pair.client), server->address.port);
    EXPECT_EQ(HostPort(pair.server), client->address.port);
}

// A Connect with a chosen declared length and channel count, and whether a slot should result.
struct ConnectCase {
    const char* name;
    uint32 commandLength;
    uint32 channelCount;
    bool accepted;
};
// The rows sit at the edges: 44 is the shortest length and a longer one is allowed, while channel
// counts run from 1 to 255.
const ConnectCase kConnectCases[] = {
    {"length 43", 43, 4, false},  {"channels 0", 44, 0, false},   {"channels 256", 44, 256, false},
    {"channels 1", 44, 1, true},  {"channels 255", 44, 255, true}, {"length 60", 60, 2, true},
};

TEST(ServiceHandshake, ConnectIsRefusedOrAcceptedByLengthAndChannelCount) {
    for (const ConnectCase& row : kConnectCases) {
        SCOPED_TRACE(row.name);
        WiredHost wired;
        ConnectFields fields;
        fields.commandLength = row.commandLength;
        fields.channelCount = row.channelCount;
        DatagramBuilder builder(NoPeerId, 777, wired.challenge);
        PutConnectCommand(builder, ProtocolCommand::Connect, 1, fields);
        std::vector<uint8> bytes = builder.bytes();
        // Fills the datagram to the declared length behind its 12-byte header, and to no less than
        // a full Connect. The row of 43 thus fails on its declared length and not on missing
        // bytes, and the row of 60 gets 16 bytes of zeros.
        bytes.resize(12 + std::max<size_t>(row.commandLength, 44), 0);
        EXPECT_EQ(0, wired.Send(bytes));

        Peer* slot = &wired.host->peers[0];
        if (!row.accepted) {
            // Looks at all slots, as a refused Connect must not leave a half-open one anywhere.
            for (uint32 i = 0; i < wired.host->peerCount; ++i)
                EXPECT_EQ(PeerState::Disconnected, wired.host->peers[i].state);
            continue;
        }
        ASSERT_EQ(PeerState::AcknowledgingConnect, slot->state);
        EXPECT_EQ(row.channelCount, slot->channelCount);
        EXPECT_EQ(5u, slot->outgoingPeerId);
        ASSERT_EQ(1u, Acks(slot).size());
        // 777 is the time given to the builder. The acknowledgement keeps it so that it can be
        // returned to the sender.
        EXPECT_EQ(777u, Acks(slot)[0]->sentTime);
        EXPECT_EQ(uint8(ProtocolCommand::Connect), Acks(slot)[0]->command.header.command);
        EXPECT_EQ(1u, Acks(slot)[0]->command.header.reliableSequenceNumber);

        // The answer goes out with the acknowledgement of the Connect.
        FlushHost(wired.host);
        std::vector<WireDatagram> sent = wired.ReadRemote();
        ASSERT_EQ(1u, sent.size());
        // The reply is addressed with the peer id and the challenge taken from the Connect, which
        // is how the connecting side can match it to its attempt.
        EXPECT_EQ(5u, sent[0].peerId());
        EXPECT_EQ(ChallengeBytes(wired.challenge), sent[0].challenge());
        ASSERT_EQ(2u, sent[0].commands.size());
        EXPECT_EQ(uint8(ProtocolCommand::Acknowledge), sent[0].commands[0].code());
        const WireCommand& verify = sent[0].commands[1];
        EXPECT_EQ(uint8(ProtocolCommand::VerifyConnect), verify.code());
        // The answer has its own fixed length of 44, also for the row whose Connect declared 60.
        EXPECT_EQ(44u, verify.length());
        EXPECT_EQ(row.channelCount, verify.Field32(20));
    }
}

// The slot columns hold what the accepting side keeps for its own sending; replyWindow is what it
// grants the other side in the VerifyConnect.
struct NegotiationCase {
    const char* name;
    uint32 hostIncoming, hostOutgoing;
    uint16 connectMtu;
    uint32 connectWindow, connectIncoming;
    uint16 slotMtu;
    uint32 slotWindow, replyWindow;
};
// The mtu is held between 576 and 4096. The slot's window comes from the host's outgoing and the
// Connect's incoming bandwidth: 196608 on both sides gives 3 * 4096 = 12288, and a single 0 gives
// 4096. The reply's window is the smaller of the Connect's window and what the host's incoming
// bandwidth buys, with 0 as no limit, and at least 4096: 5000 stays, 100 is raised.
const NegotiationCase kNegotiationCases[] = {
    {"mtu 100", 0, 0, 100, 32768, 0, 576, 32768, 32768},
    {"mtu 9000", 0, 0, 9000, 32768, 0, 4096, 32768, 32768},
    {"mtu 1000", 0, 0, 1000, 32768, 0, 1000, 32768, 32768},
    {"both bandwidths unlimited", 0, 0, 1400, 32768, 0, 1400, 32768, 32768},
    {"host out 0, peer in 131072", 0, 0, 1400, 32768, 131072, 1400, 4096, 32768},
    {"both 196608", 0, 196608, 1400, 32768, 196608, 1400, 12288, 32768},
    {"host in 0, window 5000", 0, 0, 1400, 5000, 0, 1400, 32768, 5000},
    {"host in 65536, window 32768", 65536, 0, 1400, 32768, 0, 1400, 32768, 4096},
    {"host in 0, window 100", 0, 0, 1400, 100, 0, 1400, 32768, 4096},
};

TEST(ServiceHandshake, ConnectNegotiatesMtuAndWindows) {
    for (const NegotiationCase& row : kNegotiationCases) {
        SCOPED_TRACE(row.name);
        WiredHost wired(4, row.hostIncoming, row.hostOutgoing);
        ConnectFields fields;
        fields.mtu = row.connectMtu;
        fields.windowSize = row.connectWindow;
        fields.incomingBandwidth = row.connectIncoming;
        // This and the throttle values below differ from one another, so two fields swapped on the
        // way into the slot or the reply would be noticed.
        fields.outgoingBandwidth = 7777;
        fields.packetThrottleInterval = 3000;
        fields.packetThrottleAcceleration = 3;
        fields.packetThrottleDeceleration = 4;
        wired.Send(ConnectDatagram(wired.challenge, fields));
        Peer* slot = &wired.host->peers[0];
        ASSERT_EQ(PeerState::AcknowledgingConnect, slot->state);
        EXPECT_EQ(row.slotMtu, slot->mtu);
        EXPECT_EQ(row.slotWindow, slot->windowSize);
        // The slot takes the remote side's bandwidths, while the reply checked further down
        // carries the host's own.
        EXPECT_EQ(row.connectIncoming, slot->incomingBandwidth);
        EXPECT_EQ(7777u, slot->outgoingBandwidth);
        EXPECT_EQ(3000u, slot->packetThrottleInterval);
        EXPECT_EQ(3u, slot->packetThrottleAcceleration);
        EXPECT_EQ(4u, slot->packetThrottleDeceleration);

        FlushHost(wired.host);
        std::vector<WireDatagram> sent = wired.ReadRemote();
        ASSERT_EQ(1u, sent.size());
        ASSERT_EQ(2u, sent[0].commands.size());
        const WireCommand& verify = sent[0].commands[1];
        // The reply gives the slot's own id, which the connecting side has to put on its datagrams
        // from now on.
        EXPECT_EQ(slot->incomingPeerId, verify.Field16(12));
        EXPECT_EQ(row.slotMtu, verify.Field16(14));
        EXPECT_EQ(row.replyWindow, verify.Field32(16));
        EXPECT_EQ(4u, verify.Field32(20));
        EXPECT_EQ(row.hostIncoming, verify.Field32(24));
        EXPECT_EQ(row.hostOutgoing, verify.Field32(28));
        // The throttle values are returned unchanged. The connecting side compares them with its
        // own and gives up on a difference.
        EXPECT_EQ(3000u, verify.Field32(32));
        EXPECT_EQ(3u, verify.Field32(36));
        EXPECT_EQ(4u, verify.Field32(40));
    }
}

// All three Connects come from the same address, so the challenge alone tells a repeat from a new
// attempt: 111 again is refused, 222 gets a slot.
TEST(ServiceHandshake, RepeatedConnectIsRefusedAndANewChallengeGetsASecondSlot) {
    WiredHost wired;
    wired.Send(ConnectDatagram(111, ConnectFields()));
    Peer* first = &wired.host->peers[0];
    ASSERT_EQ(PeerState::AcknowledgingConnect, first->state);
    ASSERT_EQ(1u, Acks(first).size());

    // A repeat ends its datagram: the Ping behind it runs nowhere.
    DatagramBuilder repeat(NoPeerId, 1000, 111);
    PutConnectCommand(repeat, ProtocolCommand::Connect, 1, ConnectFields());
    repeat.Begin(ProtocolCommand::Ping, ConnectionChannelId, CommandFlagAcknowledge, 2).End();
    EXPECT_EQ(0, wired.Send(repeat));
    // The count of 1 shows both that the repeat was not acknowledged and that the Ping did not
    // reach the slot.
    EXPECT_EQ(1u, Acks(first).size());
    for (uint32 i = 1; i < wired.host->peerCount; ++i)
        EXPECT_EQ(PeerState::Disconnected, wired.host->peers[i].state);

    wired.Send(ConnectDatagram(222, ConnectFields()));
    Peer* second = &wired.host->peers[1];
    EXPECT_EQ(PeerState::AcknowledgingConnect, second->state);
    EXPECT_EQ(222u, second->challenge);
    EXPECT_EQ(1u, Acks(second).size());
    // The second attempt leaves the first slot as it was; the two wait side by side for their own
    // acknowledgements.
    EXPECT_EQ(1u, Acks(first).size());
}

// With a single slot already taken, a Connect from another socket must neither be answered nor
// disturb the connection in place.
TEST(ServiceHandshake, WithEverySlotConnectedAConnectGetsNoAnswer) {
    WiredHost wired(1);
    ASSERT_NE(nullptr, wired.Accept(ConnectFields(), 111));

    RawSocket stranger;
    stranger.SendTo(wired.hostAddress(), ConnectDatagram(222, ConnectFields()));
    Event event;
    // Several passes, so that the datagram is read and an answer, if there were one, has a chance
    // to leave.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(0, ServiceHost(wired.host, &event, 0));
    std::vector<uint8> reply;
    EXPECT_FALSE(stranger.Receive(&reply, 50));
    // Challenge and port still being the first client's shows that the slot was not handed to the
    // stranger.
    EXPECT_EQ(111u, wired.host->peers[0].challenge);
    EXPECT_EQ(wired.remote.port(), wired.host->peers[0].address.port);
}

TEST(ServiceHandshake, AHostConnectingToItselfRefusesItsOwnConnect) {
    NetworkScope network;
    Address any = Loopback(0);
    // Two slots: the attempt occupies the first and the second stays free, so a refusal cannot be
    // explained by a full host.
    Host* host = CreateHost(&any, 2, 0, 0);
    ASSERT_NE(nullptr, host);
    Address self = Loopback(HostPort(host));
    Peer* peer = ConnectHost(host, &self, 1);
    ASSERT_NE(nullptr, peer);
    Event event;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(0, ServiceHost(host, &event, 0));
        // Wait for the Connect to come back round before the next pass.
        pollfd entry{host->socket, POLLIN, 0};
        ::poll(&entry, 1, 20);
    }
    // The attempt goes on waiting, as nobody answers it, and the free slot stays unused. The empty
    // list shows that the Connect was not acknowledged either.
    EXPECT_EQ(PeerState::Connecting, peer->state);
    EXPECT_EQ(PeerState::Disconnected, host->peers[1].state);
    EXPECT_TRUE(ListEmpty(&peer->acknowledgements));
    DestroyHost(host);
}

// A client slot waiting for its VerifyConnect, and the answer the remote side crafts.
struct ConnectingClient {
    // The WiredHost plays the client here and its remote socket the server. Tests change a field
    // of verify first and then call Answer, which builds a new datagram from the current values.
    WiredHost wired;
    Peer* peer = nullptr;
    ConnectFields verify;

    explicit ConnectingClient(uint32 channelCount = 2) {
        Address to = wired.from();
        peer = ConnectHost(wired.host, &to, channelCount);
        // The slot and its challenge are handed to wired as well, so that its helpers work on this
        // connection.
        wired.peer = peer;
        wired.challenge = peer->challenge;
        verify.outgoingPeerId = 9;
        // A VerifyConnect must repeat the channel count that was asked for. The throttle fields
        // stay at their defaults, which have to equal the slot's for the attempt to succeed.
        verify.channelCount = channelCount;
        verify.windowSize = 32768;
    }
    DatagramBuilder Answer() const {
        // Carries the slot's own id and challenge, without which the answer would not belong to
        // this attempt.
        DatagramBuilder builder(peer->incomingPeerId, 500, peer->challenge);
        PutConnectCommand(builder, ProtocolCommand::VerifyConnect, 1, verify);
        return builder;
    }
};

// The member pointer names the field to spoil, so one test body serves all rows.
struct MismatchCase {
    const char* name;
    uint32 ConnectFields::*field;
};
const MismatchCase kMismatchCases[] = {
    {"channel count", &ConnectFields::channelCount},
    {"throttle interval", &ConnectFields::packetThrottleInterval},
    {"throttle acceleration", &ConnectFields::packetThrottleAcceleration},
    {"throttle deceleration", &ConnectFields::packetThrottleDeceleration},
};

// One field is changed by 1 and the rest agree, so a row fails for its own field alone. The
// application asked for a connection and must hear that it failed, hence a Disconnect event and
// not a silent reset.
TEST(ServiceHandshake, AVerifyConnectThatDoesNotEchoEndsTheAttemptWithADisconnect) {
    for (const MismatchCase& row : kMismatchCases) {
        SCOPED_TRACE(row.name);
        ConnectingClient client;
        client.verify.*row.field += 1;
        // Goes out through the bare socket so that the ServiceHost call below does the reading;
        // Send would already have processed the answer.
        client.wired.remote.SendTo(client.wired.hostAddress(), client.Answer().bytes());
        Event event;
        // The same call that reads the answer reports the failed attempt.
        ASSERT_EQ(1, ServiceHost(client.wired.host, &event, 1000));
        EXPECT_EQ(EventType::Disconnect, event.type);
        EXPECT_EQ(client.peer, event.peer);
        EXPECT_EQ(PeerState::Disconnected, client.peer->state);
        // The slot has been fully reset and can serve a new attempt.
        EXPECT_EQ(0u, client.peer->channelCount);
    }
}

// One byte short of the required 44. Unlike an answer that disagrees, a short one is passed over:
// the slot goes on connecting and learns no peer id from it, so a proper answer could still
// complete it.
TEST(ServiceHandshake, AVerifyConnectOfLength43IsIgnored) {
    ConnectingClient client;
    client.verify.commandLength = 43;
    std::vector<uint8> bytes = client.Answer().bytes();
    EXPECT_EQ(0, client.wired.Send(bytes));
    EXPECT_EQ(PeerState::Connecting, client.peer->state);
    EXPECT_EQ(NoPeerId, client.peer->outgoingPeerId);
}

// The values the answer carries and those the slot must end up with.
struct VerifyCase {
    const char* name;
    uint16 mtu;
    uint32 window;
    uint16 slotMtu;
    uint32 slotWindow;
};
// The answer can lower the slot's mtu of 1400 and its window but not raise them. Values are first
// brought into range, so an mtu of 100 counts as 576 and a window of 10 as 4096, while 100000 ends
// at 32768.
const VerifyCase kVerifyCases[] = {
    {"larger mtu keeps the slot's", 2000, 32768, 1400, 32768},
    {"smaller mtu replaces it", 800, 32768, 800, 32768},
    {"mtu below the minimum", 100, 32768, 576, 32768},
    {"smaller window", 1400, 8192, 1400, 8192},
    {"window below the minimum", 1400, 10, 1400, 4096},
    {"window above the maximum", 1400, 100000, 1400, 32768},
};

TEST(ServiceHandshake, VerifyConnectSettlesMtuAndWindowAndARepeatChangesNothing) {
    for (const VerifyCase& row : kVerifyCases) {
        SCOPED_TRACE(row.name);
        ConnectingClient client;
        client.verify.mtu = row.mtu;
        client.verify.windowSize = row.window;
        client.verify.incomingBandwidth = 9000;
        client.verify.outgoingBandwidth = 8000;
        // The 1 is the Connect event, reported by the call that read the answer.
        ASSERT_EQ(1, client.wired.Send(client.Answer()));
        EXPECT_EQ(EventType::Connect, client.wired.event.type);
        Peer* peer = client.peer;
        EXPECT_EQ(PeerState::Connected, peer->state);
        EXPECT_EQ(9u, peer->outgoingPeerId);
        EXPECT_EQ(row.slotMtu, peer->mtu);
        EXPECT_EQ(row.slotWindow, peer->windowSize);
        EXPECT_EQ(9000u, peer->incomingBandwidth);
        EXPECT_EQ(8000u, peer->outgoingBandwidth);
        // The new connection changes how the host's bandwidth is shared out, so the flag asks for
        // that to be worked out again.
        EXPECT_EQ(1u, client.wired.host->recalculateBandwidthLimits);
        ASSERT_EQ(1u, Acks(peer).size());

        // The same answer again: no event, nothing changes, acknowledged again.
        client.verify.mtu = 600;
        // The second answer differs in mtu, window and peer id, and all three would be valid on
        // their own. They must be ignored because the connection is already made.
        client.verify.windowSize = 4096;
        client.verify.outgoingPeerId = 3;
        EXPECT_EQ(0, client.wired.Send(client.Answer()));
        EXPECT_EQ(PeerState::Connected, peer->state);
        EXPECT_EQ(9u, peer->outgoingPeerId);
        EXPECT_EQ(row.slotMtu, peer->mtu);
        EXPECT_EQ(row.slotWindow, peer->windowSize);
        // The repeat suggests that the first acknowledgement was lost, so a second one is queued
        // although nothing else happens.
        ASSERT_EQ(2u, Acks(peer).size());
        EXPECT_EQ(uint8(ProtocolCommand::VerifyConnect), Acks(peer)[1]->command.header.command);
    }
}

// The accepting side refuses a repeated Connect without acknowledging it, so
// a lost acknowledgement of the Connect must not leave the Connect to time
// out: the VerifyConnect that answers it retires it, sent or waiting.
TEST(ServiceHandshake, AVerifyConnectRetiresTheConnectWhoseAcknowledgementWasLost) {
    // The unanswered Connect can sit in either of two lists: sent and awaiting its
    // acknowledgement, or moved back to be sent again after a time-out. One run covers each.
    for (bool timedOut : {false, true}) {
        SCOPED_TRACE(timedOut ? "Connect waiting to be sent again" : "Connect in flight");
        ConnectingClient client;
        // Sends the Connect, which puts it on the sent list; the next line throws away the copy
        // that reached the remote socket, so the later read sees new datagrams alone.
        FlushHost(client.wired.host);
        client.wired.DrainRemote();
        ASSERT_EQ(1u, CountList(&client.peer->sentReliableCommands));
        if (timedOut) {
            serviceTime += 600; // past the first time-out of 500 ms
            Event event;
            // The 0 means that the slot is not given up yet. The Connect has only moved from the
            // sent list to the outgoing one.
            ASSERT_EQ(0, CheckTimeouts(client.peer, &event));
            ASSERT_EQ(1u, CountList(&client.peer->outgoingReliableCommands));
        }
        ASSERT_EQ(1, client.wired.Send(client.Answer()));
        EXPECT_EQ(PeerState::Connected, client.peer->state);
        // Both lists must be empty in both runs. A Connect left in either would be sent again,
        // refused without an answer, and in the end bring down a working connection.
        EXPECT_TRUE(ListEmpty(&client.peer->sentReliableCommands));
        EXPECT_TRUE(ListEmpty(&client.peer->outgoingReliableCommands));
        // The acknowledgement of the VerifyConnect goes out, the Connect never again.
        FlushHost(client.wired.host);
        std::vector<WireDatagram> sent = client.wired.ReadRemote();
        ASSERT_EQ(1u, sent.size());
        ASSERT_FALSE(sent[0].commands.empty());
        EXPECT_EQ(uint8(ProtocolCommand::Acknowledge), sent[0].commands[0].code());
        for (const WireCommand& command : sent[0].commands)
            EXPECT_NE(uint8(ProtocolCommand::Connect), command.code());
    }
}

} // namespace
} // namespace KivoTest

// ------------------------------------------------- large windows, negotiated

namespace KivoTest {
namespace {

constexpr uint32 MiB = 1u << 20;
// Suits windows whose low byte is zero, as with the whole mebibytes used below: 4 MiB becomes
// 4194305. A plain window such as 32768 has a low byte of 0 and so announces nothing.
constexpr uint32 Announced(uint32 window) { return window | 1u; } // the transport's version in the low byte

struct LargeWindowCase {
    const char* name;
    uint32 hostWindow;     // the host's SetHostTransport maximum; 0 for a plain host
    uint32 connectWindow;  // what the Connect (or VerifyConnect) carries
    uint32 slotWindow, replyWindow;
};
// A large window needs both sides. For 4 MiB against an announced 1 MiB the mark is taken off,
// 1048576 is the smaller, and the reply is 1048577 with the mark put back. If either side is plain
// the slot gets 32768 and the reply carries no mark. A plain window of 8192 limits the reply but
// not the slot.
const LargeWindowCase kAcceptCases[] = {
    {"both large: the smaller of the two", 4 * MiB, Announced(1 * MiB), 1 * MiB, Announced(1 * MiB)},
    {"the host's smaller maximum", 1 * MiB, Announced(4 * MiB), 1 * MiB, Announced(1 * MiB)},
    {"a plain host clamps an announcement", 0, Announced(4 * MiB), 32768, 32768},
    {"a plain Connect to a large host", 4 * MiB, 32768, 32768, 32768},
    {"a smaller plain window", 4 * MiB, 8192, 32768, 8192},
    {"a host with control but no large window", 32768, Announced(4 * MiB), 32768, 32768},
};

// A window of 0 leaves the host untouched, which is how a row asks for a plain one. The ASSERT
// leaves this helper alone, so the calling test runs on after a failure here.
void SetTransport(Host* host, uint32 window) {
    if (window == 0)
        return;
    const TransportSettings settings{window, CongestionControl::Model, 0};
    ASSERT_EQ(0, SetHostTransport(host, &settings, sizeof settings));
}

TEST(ServiceHandshake, ALargeWindowIsAgreedOnlyBetweenHostsThatAnnounceIt) {
    for (const LargeWindowCase& row : kAcceptCases) {
        SCOPED_TRACE(row.name);
        WiredHost wired;
        // Has to come before the Connect is sent, since the window is settled when that is read.
        SetTransport(wired.host, row.hostWindow);
        ConnectFields fields;
        fields.windowSize = row.connectWindow;
        wired.Send(ConnectDatagram(wired.challenge, fields));
        Peer* slot = &wired.host->peers[0];
        ASSERT_EQ(PeerState::AcknowledgingConnect, slot->state);
        EXPECT_EQ(row.slotWindow, slot->windowSize);
        FlushHost(wired.host);
        std::vector<WireDatagram> sent = wired.ReadRemote();
        ASSERT_EQ(1u, sent.size());
        ASSERT_EQ(2u, sent[0].commands.size());
        // The reply has to agree with the slot: a marked window for a large agreement, a plain one
        // otherwise.
        EXPECT_EQ(row.replyWindow, sent[0].commands[1].Field32(16));
    }
}

// The connecting side of the same agreement: first what the Connect announces is read off the
// wire, then a crafted answer decides. An announcement alone commits to nothing, so a plain answer
// brings a host of 4 MiB down to 32768.
TEST(ServiceHandshake, ALargeHostAnnouncesItsWindowAndTakesTheAnswer) {
    const struct {
        const char* name;
        uint32 hostWindow, verifyWindow, slotWindow, announced;
    } rows[] = {
        {"a large answer", 4 * MiB, Announced(2 * MiB), 2 * MiB, Announced(4 * MiB)},
        {"a plain answer", 4 * MiB, 32768, 32768, Announced(4 * MiB)},
        {"a plain host announces nothing", 0, 32768, 32768, 32768},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WiredHost wired;
        // Set before ConnectHost, because the Connect made there carries the announcement.
        SetTransport(wired.host, row.hostWindow);
        Address to = wired.from();
        Peer* peer = ConnectHost(wired.host, &to, 2);
        ASSERT_NE(nullptr, peer);
        FlushHost(wired.host);
        std::vector<WireDatagram> sent = wired.ReadRemote();
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(row.announced, sent[0].commands[0].Field32(16));

        ConnectFields verify;
        verify.outgoingPeerId = 9;
        verify.channelCount = 2;
        verify.windowSize = row.verifyWindow;
        DatagramBuilder answer(peer->incomingPeerId, 500, peer->challenge);
        PutConnectCommand(answer, ProtocolCommand::VerifyConnect, 1, verify);
        ASSERT_EQ(1, wired.Send(answer));
        EXPECT_EQ(PeerState::Connected, peer->state);
        // The smaller of the host's maximum and the answer: 4 MiB against 2 MiB leaves 2 MiB,
        // without the mark.
        EXPECT_EQ(row.slotWindow, peer->windowSize);
    }
}

TEST(ServiceHandshake, TransportSettingsOutOfRangeAreRefusedAndChangeNothing) {
    WiredHost wired;
    // Each row has one fault and is otherwise acceptable. 16384 is half the plain maximum, the
    // second window is one byte too large, 7 is not a known control, and a size of 8 does not
    // cover the whole record.
    const struct {
        const char* name;
        TransportSettings settings;
        uint32 size;
    } rows[] = {
        {"window below the plain maximum", {16384, CongestionControl::None, 0}, sizeof(TransportSettings)},
        {"window above the largest", {LargestWindowSize + 1, CongestionControl::None, 0}, sizeof(TransportSettings)},
        {"unknown control", {MiB, CongestionControl(7), 0}, sizeof(TransportSettings)},
        {"record too small", {MiB, CongestionControl::Model, 0}, 8},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(-1, SetHostTransport(wired.host, &row.settings, row.size));
    }
    EXPECT_EQ(-1, SetHostTransport(wired.host, nullptr, sizeof(TransportSettings)));
    TransportFigures figures{};
    // Read after all the refusals, so a setting stored before its check failed would show here in
    // place of the defaults.
    ASSERT_EQ(0, GetHostTransport(wired.host, &figures, sizeof figures));
    EXPECT_EQ(MaximumWindowSize, figures.maximumWindow);
    EXPECT_EQ(CongestionControl::None, figures.congestionControl);

    // Set, the receive buffer follows the window (the system reports at least what it granted).
    const TransportSettings large{MiB, CongestionControl::Model, 0};
    ASSERT_EQ(0, SetHostTransport(wired.host, &large, sizeof large));
    ASSERT_EQ(0, GetHostTransport(wired.host, &figures, sizeof figures));
    EXPECT_EQ(MiB, figures.maximumWindow);
    EXPECT_EQ(CongestionControl::Model, figures.congestionControl);
    // The system may cap receive buffers below twice the window. Where it does, the size cannot be
    // demanded and the check is left out.
    if (figures.receiveBufferLimit >= 2 * MiB) {
        EXPECT_GE(figures.receiveBuffer, 2 * MiB);
    }
}

} // namespace
} // namespace KivoTest
