// Returning a slot to its initial state: ResetPeer (every field) and
// ResetPeerQueues (queues and channels only), and the packet references they
// must release.
#include "peer/PeerFixtures.h"

namespace KivoTest {
namespace {

// A slot with traffic in every queue: a Connect and a reliable packet already
// sent (so in the sent queue), packets waiting in both outgoing queues, an
// acknowledgement owed and a packet received but not delivered. The test holds
// one reference to each packet, so the library's releases can be counted.
class PeerReset : public NetworkTest {
protected:
    // Order matters here: the first two packets are flushed before the next two are queued, so the
    // sent queue and the outgoing queues are filled at the same time. Flushing once at the end
    // would leave nothing waiting to go out.
    void SetUp() override {
        host_ = MakeHost(4);
        ASSERT_NE(host_, nullptr);
        Address remoteAddress = remote_.address();
        // Two channels are asked for because the traffic below uses channels 0 and 1. The first
        // connection of a new host takes the first slot, which the next check confirms.
        peer_ = ConnectHost(host_.get(), &remoteAddress, 2);
        ASSERT_EQ(peer_, &host_->peers[0]);
        // Nothing in the fixture answers through remote_, so the handshake can't finish by itself
        // and the state is set by hand.
        peer_->state = PeerState::Connected; // as if the handshake had completed
        peer_->data = &data_;

        sentReliable_ = Held(CreatePacket("sent", 4, PacketFlagReliable));
        sentUnreliable_ = Held(CreatePacket("gone", 4, 0));
        ASSERT_EQ(SendPacket(peer_, 0, sentReliable_), 0);
        ASSERT_EQ(SendPacket(peer_, 1, sentUnreliable_), 0);
        // Sending moves the reliable commands to the sent queue, where they stay until they are
        // acknowledged. As no acknowledgement comes, sentReliable_ keeps a library reference for
        // the reset to release.
        FlushHost(host_.get());
        ASSERT_FALSE(ListEmpty(&peer_->sentReliableCommands));
        ASSERT_EQ(sentUnreliable_->referenceCount, 1u) << "released once its datagram went out";

        // At 3000 bytes this exceeds the 1400-byte MTU and is split. Its fragments wait in the
        // reliable queue although the packet has no reliable flag, so this packet fills one
        // outgoing queue and waitingUnreliable_ the other.
        fragmented_ = Held(CreatePacket(nullptr, 3000, 0));
        waitingUnreliable_ = Held(CreatePacket("wait", 4, 0));
        ASSERT_EQ(SendPacket(peer_, 0, fragmented_), 0);
        ASSERT_EQ(SendPacket(peer_, 1, waitingUnreliable_), 0);
        // Besides moving interval, acceleration and deceleration off their reset values of 5000, 2
        // and 2, this call queues a command that carries no packet, so the reset also meets a
        // queue entry with nothing to release.
        ConfigurePeerThrottle(peer_, 1000, 3, 4);

        Command received = ReceivedReliable(1, 1, 8);
        QueueAcknowledgement(peer_, &received, 1234);
        received_ = Held(TextPacket("received", PacketFlagReliable));
        // A null result would mean that the command wasn't filed, and the later reference check on
        // received_ would then pass without testing the reset.
        ASSERT_NE(QueueIncomingCommand(peer_, &received, received_, 0), nullptr);
        ASSERT_NE(FileUnreliable(peer_, 1, 1, 1, "later"), nullptr);

        // Statistics away from their reset values.
        peer_->outgoingPeerId = 3;
        // Each number from here on differs from what ResetPeer must leave, so a field it skips
        // shows up as a failure. They are set after the sends above, which therefore ran with the
        // slot's real MTU, window and throttle.
        peer_->incomingBandwidth = 11;
        peer_->outgoingBandwidth = 12;
        peer_->incomingDataTotal = 13;
        peer_->lastReceiveTime = 14;
        peer_->packetsLost = 15;
        peer_->packetLoss = 16;
        peer_->packetLossVariance = 17;
        peer_->packetThrottle = 5;
        peer_->packetThrottleLimit = 6;
        peer_->packetThrottleCounter = 7;
        peer_->packetThrottleEpoch = 8;
        peer_->lastRoundTripTime = 19;
        peer_->lowestRoundTripTime = 20;
        peer_->lastRoundTripTimeVariance = 21;
        peer_->highestRoundTripTimeVariance = 22;
        peer_->roundTripTime = 23;
        peer_->roundTripTimeVariance = 24;
        peer_->mtu = 576;
        peer_->windowSize = 4096;
    }

    // Runs even when an assertion in SetUp stops it halfway. held_ then lists just the packets
    // made so far, so nothing is dropped twice or missed. The holds go before host_ is destroyed
    // with the fixture.
    void TearDown() override {
        for (Packet* packet : held_)
            DropHold(packet);
    }

    // Takes the hold before the packet reaches the library, so the packet outlives the library's
    // last release and its count can still be read. Returning the packet lets the call wrap its
    // creation.
    Packet* Held(Packet* packet) {
        Hold(packet);
        held_.push_back(packet);
        return packet;
    }

    // Shared by both tests, so it checks only what the two resets have in common. The channel
    // queues can't be inspected once channels is null; that they were emptied shows in the count
    // of received_, which drops back to 1 only if its incoming command let go.
    void ExpectQueuesFreed() {
        EXPECT_EQ(peer_->channels, nullptr);
        EXPECT_EQ(peer_->channelCount, 0u);
        EXPECT_TRUE(ListEmpty(&peer_->acknowledgements));
        EXPECT_TRUE(ListEmpty(&peer_->sentReliableCommands));
        EXPECT_TRUE(ListEmpty(&peer_->sentUnreliableCommands));
        EXPECT_TRUE(ListEmpty(&peer_->outgoingReliableCommands));
        EXPECT_TRUE(ListEmpty(&peer_->outgoingUnreliableCommands));
        for (Packet* packet : held_)
            EXPECT_EQ(packet->referenceCount, 1u) << "only the test's hold is left";
    }

    RawSocket remote_;
    HostPtr host_;
    // Points into host_, which owns the slot; it must not be used after host_ is gone.
    Peer* peer_ = nullptr;
    int data_ = 0;
    Packet* sentReliable_ = nullptr;
    Packet* sentUnreliable_ = nullptr;
    Packet* fragmented_ = nullptr;
    Packet* waitingUnreliable_ = nullptr;
    Packet* received_ = nullptr;
    std::vector<Packet*> held_;
};

TEST_F(PeerReset, ResetPeerRestoresEveryResetValue) {
    // Guards the later check for 0: without reliable data in flight, that check would pass even if
    // the reset forgot the counter.
    ASSERT_NE(peer_->reliableDataInTransit, 0u);
    ResetPeer(peer_);

    ExpectQueuesFreed();
    EXPECT_EQ(peer_->state, PeerState::Disconnected);
    EXPECT_EQ(peer_->outgoingPeerId, NoPeerId);
    EXPECT_EQ(peer_->challenge, 0u);
    EXPECT_EQ(peer_->address.host, 0u);
    EXPECT_EQ(peer_->address.port, 0u);
    // The fourteen counters from incomingBandwidth to packetLossVariance.
    const uint32 zeroed[] = {peer_->incomingBandwidth,  peer_->outgoingBandwidth,
                             peer_->incomingBandwidthThrottleEpoch, peer_->outgoingBandwidthThrottleEpoch,
                             peer_->incomingDataTotal,  peer_->outgoingDataTotal,
                             peer_->lastSendTime,       peer_->lastReceiveTime,
                             peer_->nextTimeout,        peer_->packetLossEpoch,
                             peer_->packetsSent,        peer_->packetsLost,
                             peer_->packetLoss,         peer_->packetLossVariance};
    // The index in the message tells which entry of the array failed, counting from 0: counter 7,
    // for example, is lastReceiveTime.
    for (size_t i = 0; i < std::size(zeroed); ++i)
        EXPECT_EQ(zeroed[i], 0u) << "counter " << i;
    EXPECT_EQ(peer_->packetThrottle, 32u);
    EXPECT_EQ(peer_->packetThrottleLimit, 32u);
    EXPECT_EQ(peer_->packetThrottleCounter, 0u);
    EXPECT_EQ(peer_->packetThrottleEpoch, 0u);
    EXPECT_EQ(peer_->packetThrottleAcceleration, 2u);
    EXPECT_EQ(peer_->packetThrottleDeceleration, 2u);
    EXPECT_EQ(peer_->packetThrottleInterval, 5000u);
    EXPECT_EQ(peer_->lastRoundTripTime, 500u);
    EXPECT_EQ(peer_->lowestRoundTripTime, 500u);
    EXPECT_EQ(peer_->lastRoundTripTimeVariance, 0u);
    EXPECT_EQ(peer_->highestRoundTripTimeVariance, 0u);
    EXPECT_EQ(peer_->roundTripTime, 500u);
    EXPECT_EQ(peer_->roundTripTimeVariance, 0u);
    EXPECT_EQ(peer_->mtu, 1400) << "taken from the host";
    EXPECT_EQ(peer_->windowSize, 32768u);
    EXPECT_EQ(peer_->reliableDataInTransit, 0u);
    EXPECT_EQ(peer_->outgoingReliableSequenceNumber, 0u);
    // Kept: the slot's place in its host and the application's pointer.
    EXPECT_EQ(peer_->host, host_.get());
    // The id equals the slot's index, here 0 for peers[0], so a reset must not clear it to some
    // "no peer" value.
    EXPECT_EQ(peer_->incomingPeerId, 0);
    EXPECT_EQ(peer_->data, &data_);

    // A reset slot starts numbering afresh.
    Address target = Loopback(9);
    // The slot is found again only because the reset made it Disconnected; the search takes the
    // lowest free slot.
    ASSERT_EQ(ConnectHost(host_.get(), &target, 1), peer_);
    // The first command queued takes number 1, one above the counter that was reset to 0. Had the
    // counter survived, the new connection would start in the middle of the old numbering.
    EXPECT_EQ(Outgoing(&peer_->outgoingReliableCommands).at(0)->reliableSequenceNumber, 1u);
}

TEST_F(PeerReset, ResetPeerQueuesKeepsStateAndStatistics) {
    // A member-by-member copy, so its channels pointer and list links go stale with the reset
    // below. Only plain figures may be read from it afterwards.
    const Peer before = *peer_;
    // Both figures must be nonzero here, or "kept" could not be told apart from "zeroed".
    ASSERT_NE(before.reliableDataInTransit, 0u);
    ASSERT_NE(before.nextTimeout, 0u);
    ResetPeerQueues(peer_);

    ExpectQueuesFreed();
    EXPECT_EQ(peer_->state, PeerState::Connected);
    EXPECT_EQ(peer_->outgoingPeerId, before.outgoingPeerId);
    EXPECT_EQ(peer_->challenge, before.challenge);
    EXPECT_EQ(peer_->address.port, before.address.port);
    // The counter stays although the sent commands it counted are gone; only ResetPeer brings it
    // back to 0.
    EXPECT_EQ(peer_->reliableDataInTransit, before.reliableDataInTransit);
    EXPECT_EQ(peer_->nextTimeout, before.nextTimeout);
    EXPECT_EQ(peer_->outgoingReliableSequenceNumber, before.outgoingReliableSequenceNumber);
    EXPECT_EQ(peer_->outgoingDataTotal, before.outgoingDataTotal);
    EXPECT_EQ(peer_->incomingDataTotal, before.incomingDataTotal);
    EXPECT_EQ(peer_->lastSendTime, before.lastSendTime);
    EXPECT_EQ(peer_->packetsSent, before.packetsSent);
    EXPECT_EQ(peer_->packetLoss, before.packetLoss);
    EXPECT_EQ(peer_->packetThrottle, before.packetThrottle);
    EXPECT_EQ(peer_->packetThrottleLimit, before.packetThrottleLimit);
    // The interval that SetUp configured; a full reset would have made it 5000.
    EXPECT_EQ(peer_->packetThrottleInterval, 1000u);
    EXPECT_EQ(peer_->roundTripTime, before.roundTripTime);
    EXPECT_EQ(peer_->mtu, before.mtu);
    EXPECT_EQ(peer_->windowSize, before.windowSize);
    EXPECT_EQ(peer_->data, &data_);

    // Emptying twice is harmless.
    ResetPeerQueues(peer_);
    // The counts must still be 1: a second release of the same packets would take them to 0 under
    // the test's hold.
    ExpectQueuesFreed();
}

// A packet half assembled from fragments: the reset must free the packet,
// its incoming command and the fragment bitmap (the leak checker sees all three).
TEST(PeerResetFragments, PartlyAssembledPacketIsFreed) {
    // Declared before the host so that it is destroyed after it.
    NetworkScope network;
    HostPtr host = MakeHost(2);
    Peer* peer = &host->peers[1];
    const Address from = Loopback(40000);
    MakeConnected(peer, 1, from);
    peer->challenge = 0x01020304;
    peer->outgoingPeerId = 0;

    // Three fragments of 400 bytes make a packet of 1200. Only numbers 0 and 1 are delivered, at
    // offsets 0 and 400, so the last one stays outstanding and the packet can't be completed.
    const uint8 bytes[400] = {};
    for (uint32 number : {0u, 1u}) {
        std::vector<uint8> datagram = DatagramBuilder(1, 0, peer->challenge)
                                          .Begin(ProtocolCommand::SendFragment, 0, CommandFlagAcknowledge, 1 + number)
                                          .Put32(1).Put32(3).Put32(number).Put32(1200).Put32(number * 400)
                                          .PutBytes(bytes, sizeof bytes)
                                          .End()
                                          .bytes();
        Event event;
        ASSERT_EQ(Deliver(host.get(), datagram, from, &event), 0);
    }
    std::vector<IncomingCommand*> queued = Incoming(&peer->channels[0].incomingReliableCommands);
    // Both fragments belong to one incoming command; the second finds the entry the first one
    // made.
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]->fragmentsRemaining, 1u);
    ASSERT_NE(queued[0]->fragments, nullptr);
    // The one reference belongs to the incoming command, so releasing it in the reset is what
    // frees the packet.
    EXPECT_EQ(queued[0]->packet->referenceCount, 1u);
    EXPECT_EQ(ReceivePacket(peer, 0), nullptr);

    ResetPeer(peer);
    EXPECT_EQ(peer->channels, nullptr);
    EXPECT_EQ(peer->state, PeerState::Disconnected);
}

} // namespace
} // namespace KivoTest
