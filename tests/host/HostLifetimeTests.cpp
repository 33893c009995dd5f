// Host creation and destruction: the values every slot starts with, the
// failures that must leave nothing behind, and what destruction frees.
#include "peer/PeerFixtures.h"

#include <arpa/inet.h>

namespace KivoTest {
namespace {

using HostLifetime = NetworkTest;

TEST_F(HostLifetime, NewHostAndEverySlotHoldCreationValues) {
    Address requested = Loopback(0);
    HostPtr host(CreateHost(&requested, 32, 7200, 1800));
    ASSERT_NE(host, nullptr);

    EXPECT_NE(host->socket, InvalidSocket);
    EXPECT_NE(HostPort(host.get()), 0) << "port 0 asks the system for one";
    EXPECT_EQ(host->incomingBandwidth, 7200u);
    EXPECT_EQ(host->outgoingBandwidth, 1800u);
    EXPECT_EQ(host->bandwidthThrottleEpoch, 0u);
    EXPECT_EQ(host->recalculateBandwidthLimits, 0u);
    EXPECT_EQ(host->slots.mtu, 1400u);
    EXPECT_EQ(host->peerCount, 32u);
    // Points at the first slot, not null, before anything has been serviced.
    EXPECT_EQ(host->lastServicedPeer, &host->peers[0]);
    EXPECT_EQ(host->commandCount, 0u);
    EXPECT_EQ(host->sendBatchCount, 0u);
    EXPECT_EQ(AddressFromEndpoint(host->receivedAddress).host, 0u);
    EXPECT_EQ(host->receivedAddress.port, 0u);
    EXPECT_EQ(host->receivedDataLength, 0u);

    for (uint32 i = 0; i < host->peerCount; ++i) {
        SCOPED_TRACE("slot " + std::to_string(i));
        Peer* peer = &host->peers[i];
        EXPECT_EQ(peer->host, host.get());
        // The id is the slot's index in the table. It is what a remote puts into its datagrams to
        // reach this slot, so it has to match the position.
        EXPECT_EQ(peer->incomingPeerId, i);
        EXPECT_EQ(peer->outgoingPeerId, NoPeerId);
        EXPECT_EQ(peer->state, PeerState::Disconnected);
        EXPECT_EQ(peer->data, nullptr);
        EXPECT_EQ(peer->challenge, 0u);
        EXPECT_EQ(peer->address.host, 0u);
        EXPECT_EQ(peer->address.port, 0u);
        EXPECT_EQ(peer->channels, nullptr);
        EXPECT_EQ(peer->channelCount, 0u);
        EXPECT_EQ(peer->mtu, 1400);
        // The largest window, although the host was created with an outgoing bandwidth of 1800.
        // The bandwidth is applied only when a connection starts, and would then give 4096.
        EXPECT_EQ(peer->windowSize, 32768u);
        // The throttle starts at its limit. The interval, acceleration and deceleration below are
        // the same values that a Connect announces to the remote.
        EXPECT_EQ(peer->packetThrottle, 32u);
        EXPECT_EQ(peer->packetThrottleLimit, 32u);
        EXPECT_EQ(peer->packetThrottleInterval, 5000u);
        EXPECT_EQ(peer->packetThrottleAcceleration, 2u);
        EXPECT_EQ(peer->packetThrottleDeceleration, 2u);
        EXPECT_EQ(peer->roundTripTime, 500u);
        EXPECT_EQ(peer->lastRoundTripTime, 500u);
        EXPECT_EQ(peer->lowestRoundTripTime, 500u);
        EXPECT_EQ(peer->outgoingReliableSequenceNumber, 0u);
        EXPECT_EQ(peer->outgoingDataTotal, 0u);
        EXPECT_TRUE(ListEmpty(&peer->acknowledgements));
        EXPECT_TRUE(ListEmpty(&peer->sentReliableCommands));
        EXPECT_TRUE(ListEmpty(&peer->sentUnreliableCommands));
        EXPECT_TRUE(ListEmpty(&peer->outgoingReliableCommands));
        EXPECT_TRUE(ListEmpty(&peer->outgoingUnreliableCommands));
    }
}

TEST_F(HostLifetime, NoAddressBindsASystemChosenPort) {
    HostPtr host = MakeHost(4);
    ASSERT_NE(host, nullptr);
    EXPECT_NE(HostPort(host.get()), 0);
}

// Each failure must give null, close whatever socket it opened and free the
// record and table (the leak checker covers the memory).
TEST_F(HostLifetime, FailedCreationLeavesNothingBehind) {
    // Keeps its port bound for the whole loop; the first two cases fail only while it lives.
    RawSocket occupant;
    struct Case {
        const char* name;
        Address address;
        uint32 peerCount;
    };
    // Binding the any address collides with the occupied port just as the same loopback address
    // does. The third case asks for port 0, so only its address can be the reason. In the last the
    // address is fine and the table is one slot too large.
    const Case cases[] = {
        {"loopback port already bound", occupant.address(), 8},
        {"any address on a bound port", Address{htonl(INADDR_ANY), occupant.port()}, 8},
        {"address not on this machine", Address{htonl(0xC0000201u) /* 192.0.2.1 */, 0}, 8},
        {"more slots than peer ids", Loopback(0), 65536},
    };
    for (const Case& c : cases) {
        // Counted anew for each case, so a descriptor left open is blamed on the case that opened
        // it.
        int before = OpenDescriptorCount();
        Host* host = CreateHost(&c.address, c.peerCount, 0, 0);
        EXPECT_EQ(host, nullptr) << c.name;
        // Reached only when a case wrongly succeeds; destroying the host then keeps its port and
        // descriptor from disturbing the remaining cases.
        if (host != nullptr)
            DestroyHost(host);
        EXPECT_EQ(OpenDescriptorCount(), before) << c.name;
    }
}

// A plain TEST without the NetworkTest fixture, since the null expected here depends on the
// network not having been started.
TEST(HostLifetimeWithoutNetwork, CreationBeforeInitializeFails) {
    EXPECT_EQ(CreateHost(nullptr, 4, 0, 0), nullptr);
}

TEST_F(HostLifetime, LargestTableIsAccepted) {
    HostPtr host = MakeHost(65535);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->peerCount, 65535u);
    // 65535 slots use the ids 0 to 65534, so this is the last one. It is the accepted side of the
    // limit whose other side, 65536, is refused above.
    EXPECT_EQ(host->peers[65534].incomingPeerId, 65534);
    EXPECT_EQ(host->peers[65534].host, host.get());
}

// A host without slots still works; it just never holds a connection.
TEST_F(HostLifetime, HostWithoutSlots) {
    HostPtr host = MakeHost(0);
    ASSERT_NE(host, nullptr);
    Address target = Loopback(9);
    EXPECT_EQ(ConnectHost(host.get(), &target, 1), nullptr);

    // An incoming Connect finds no slot.
    ConnectFields fields;
    fields.outgoingPeerId = 0;
    fields.channelCount = 1;
    // Addressed to no slot, as a Connect from an unknown sender must be. The body asks for one
    // channel, which would be an acceptable request, so the missing slot is what stops it.
    DatagramBuilder builder(NoPeerId, 0, 0x5A5A5A5A);
    std::vector<uint8> connect = PutConnectCommand(builder, ProtocolCommand::Connect, 1, fields).bytes();
    Event event;
    EXPECT_EQ(Deliver(host.get(), connect, Loopback(40000), &event), 0);
    EXPECT_EQ(event.type, EventType::None);

    // A broadcast nobody takes destroys the packet (the leak checker sees it).
    BroadcastPacket(host.get(), 0, CreatePacket("x", 1, PacketFlagReliable));

    // Servicing an empty table is not an error: it returns 0 and leaves the event as None.
    EXPECT_EQ(ServiceHost(host.get(), &event, 0), 0);
    EXPECT_EQ(event.type, EventType::None);
}

// Destruction drops queued traffic without a last flush.
TEST_F(HostLifetime, DestroySendsNothingAndFreesQueuedPackets) {
    RawSocket remote;
    Address remoteAddress = remote.address();
    // A plain pointer, because the test destroys the host itself halfway through and an owning
    // HostPtr would do so a second time.
    Host* host = CreateHost(nullptr, 2, 0, 0);
    ASSERT_NE(host, nullptr);
    Peer* peer = ConnectHost(host, &remoteAddress, 2);
    ASSERT_NE(peer, nullptr);
    // Written by hand in place of a handshake, so that SendPacket accepts data. The Connect stays
    // queued, which gives destruction one more command to drop.
    peer->state = PeerState::Connected;
    ASSERT_EQ(SendPacket(peer, 0, CreatePacket("reliable", 8, PacketFlagReliable)), 0);
    ASSERT_EQ(SendPacket(peer, 1, CreatePacket("unreliable", 10, 0)), 0);
    // 3000 bytes do not fit into a 1400-byte datagram, so this packet is held by several fragment
    // commands at once and must still be freed exactly once.
    ASSERT_EQ(SendPacket(peer, 0, CreatePacket(nullptr, 3000, 0)), 0);
    Packet* neverSent = CreatePacket("mine", 4, 0);
    int data = 7;
    // The address of a local variable: if destruction tried to free the application's pointer, it
    // would be freeing stack memory.
    peer->data = &data;

    DestroyHost(host);

    std::vector<uint8> datagram;
    EXPECT_FALSE(remote.Receive(&datagram, 50)) << "destruction must not send";
    // Still the application's: the library must not have freed it.
    EXPECT_EQ(neverSent->referenceCount, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(neverSent->data), 4), "mine");
    // No queue ever took this packet, so its count stayed 0 and releasing it is up to the test.
    DestroyPacket(neverSent);
}

TEST_F(HostLifetime, LimitHostBandwidthOnlyRecordsTheFigures) {
    HostPtr host = MakeHost(2, 100, 200);
    Peer* peer = &host->peers[0];
    MakeConnected(peer, 1);
    LimitHostBandwidth(host.get(), 7200, 1800);
    EXPECT_EQ(host->incomingBandwidth, 7200u);
    EXPECT_EQ(host->outgoingBandwidth, 1800u);
    EXPECT_EQ(host->recalculateBandwidthLimits, 1u);
    // A connection started now would get a window of 4096 from the bandwidth of 1800; this
    // existing one keeps 32768.
    EXPECT_EQ(peer->windowSize, 32768u) << "existing windows are not recomputed";
    EXPECT_TRUE(ListEmpty(&peer->outgoingUnreliableCommands));
    // Nothing is queued for the peer by the call itself; the raised flag only marks the limits as
    // due for recalculation.
    EXPECT_TRUE(ListEmpty(&peer->outgoingReliableCommands));

    LimitHostBandwidth(host.get(), 0, 0);
    EXPECT_EQ(host->incomingBandwidth, 0u);
    EXPECT_EQ(host->outgoingBandwidth, 0u);
    // A flag, not a counter: it is still 1 after the second call. Zero is accepted for both
    // figures like any other value.
    EXPECT_EQ(host->recalculateBandwidthLimits, 1u);
}

} // namespace
} // namespace KivoTest
