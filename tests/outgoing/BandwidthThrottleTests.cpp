// The once-a-second bandwidth throttle, called directly with its epoch set a
// known time behind the library clock. The examples are chosen so that a
// millisecond passing during the call does not change their outcome.
#include "OutgoingSupport.h"

#include <map>

namespace OutgoingTest {
namespace {

class OutgoingBandwidth : public OutgoingFixture {
protected:
    Peer* ConnectedPeer(uint32 slot, uint32 incomingBandwidth, uint32 outgoingBandwidth, uint32 outgoingDataTotal) {
        Peer* peer = Connect(slot, raw.address());
        peer->incomingBandwidth = incomingBandwidth;
        peer->outgoingBandwidth = outgoingBandwidth;
        peer->outgoingDataTotal = outgoingDataTotal;
        peer->incomingDataTotal = 1000 + slot;
        return peer;
    }

    // Places the last pass `elapsed` milliseconds behind the clock and runs
    // one; returns the epoch it started from.
    uint32 ThrottleAfter(uint32 elapsed) {
        RewindClock();
        uint32 epoch = GetTime() - elapsed;
        host->bandwidthThrottleEpoch = epoch;
        ThrottleHostBandwidth(host);
        return epoch;
    }

    void ResetAllPeers() {
        for (uint32 i = 0; i < host->peerCount; ++i)
            ResetPeer(&host->peers[i]);
    }
};

struct PeerLoad {
    uint32 incomingBandwidth;
    uint32 outgoingDataTotal;
    uint32 throttleBefore; // also the ceiling before the pass
    uint32 expectedLimit;
    uint32 expectedThrottle;
    bool expectOwnLimit; // taken out of the common sharing
};

struct SharingCase {
    const char* name;
    uint32 hostOutgoing;
    uint32 elapsed;
    std::vector<PeerLoad> peers;
};

TEST_F(OutgoingBandwidth, OutgoingFigureIsSharedByDemand) {
    const SharingCase cases[] = {
        // Sweep 1: 10000 x 32 / 20000 = 16; B's own 2000 binds (2500 > 2000) and
        // gets 2000 x 32 / 5000 = 12. Sweep 2: 8000 x 32 / 18000 = 14 for A.
        {"demand split", 10000, 1000, {{0, 15000, 32, 14, 14, false}, {2000, 5000, 32, 12, 12, true}}},
        // Unlimited host: the common throttle is 32; a ceiling may rise while
        // the throttle itself is only ever lowered.
        {"unlimited host", 0, 1000, {{0, 50000, 32, 32, 32, false}, {100000, 3000, 20, 32, 20, false}}},
        {"own ceiling rounds to 0", 0, 1000, {{1, 100, 32, 1, 1, true}}},
        {"common throttle 0", 100, 1000, {{0, 10000, 32, 0, 0, false}}},
        // 10,000,000 x 1000 wraps in 32 bits; formed wide it leaves room for
        // the whole demand.
        {"fast host", 10000000, 1000, {{0, 5000000, 32, 32, 32, false}}},
        {"fast peer", 0, 1000, {{10000000, 5000000, 32, 32, 32, false}}},
        // 4194304 x 1024 is exactly 2^32: nothing queued and nothing wrapped to
        // share still leaves the full throttle.
        {"idle period", 4194304, 1024, {{0, 0, 7, 32, 7, false}, {3000, 0, 32, 32, 32, false}}},
    };
    for (const SharingCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetAllPeers();
        host->outgoingBandwidth = c.hostOutgoing;
        for (uint32 i = 0; i < c.peers.size(); ++i) {
            Peer* peer = ConnectedPeer(i, c.peers[i].incomingBandwidth, 0, c.peers[i].outgoingDataTotal);
            peer->packetThrottle = peer->packetThrottleLimit = c.peers[i].throttleBefore;
        }
        uint32 epoch = ThrottleAfter(c.elapsed);
        EXPECT_GE(host->bandwidthThrottleEpoch - epoch, c.elapsed);
        EXPECT_LT(host->bandwidthThrottleEpoch - epoch, c.elapsed + 50);
        for (uint32 i = 0; i < c.peers.size(); ++i) {
            SCOPED_TRACE(i);
            const Peer& peer = host->peers[i];
            EXPECT_EQ(peer.packetThrottleLimit, c.peers[i].expectedLimit);
            EXPECT_EQ(peer.packetThrottle, c.peers[i].expectedThrottle);
            EXPECT_EQ(peer.outgoingBandwidthThrottleEpoch == host->bandwidthThrottleEpoch, c.peers[i].expectOwnLimit);
        }
    }
}

struct IncomingCase {
    const char* name;
    uint32 hostIncoming;
    std::vector<uint32> peerOutgoing;
    std::vector<uint32> told;
};

// The incoming figure is shared equally among the connected peers, those
// sending less than a share keeping their own figure; each is told in a
// BandwidthLimit that also carries the host's outgoing figure.
TEST_F(OutgoingBandwidth, IncomingFigureIsSharedAndToldOnTheWire) {
    const IncomingCase cases[] = {
        // 1000 < 10000 / 3 takes B out; 9000 / 2 = 4500 takes nobody else.
        {"one sender below the share", 10000, {0, 1000, 50000}, {4500, 1000, 4500}},
        {"unlimited host", 0, {0, 1000}, {0, 0}},
        {"everyone below the share", 9000, {2000, 2000, 2000}, {2000, 2000, 2000}},
    };
    for (const IncomingCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetAllPeers();
        host->incomingBandwidth = c.hostIncoming;
        host->outgoingBandwidth = 7777;
        host->recalculateBandwidthLimits = 1;
        for (uint32 i = 0; i < c.peerOutgoing.size(); ++i)
            ConnectedPeer(i, 0, c.peerOutgoing[i], 500);
        // A slot that is not connected is told nothing, but its totals are cleared.
        Peer* idle = &host->peers[3];
        idle->state = PeerState::Connecting;
        SetPeerAddress(idle, raw.address());
        idle->incomingDataTotal = 123;
        idle->outgoingDataTotal = 456;

        ThrottleAfter(1000);
        EXPECT_EQ(host->recalculateBandwidthLimits, 0u);
        for (uint32 i = 0; i < host->peerCount; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(host->peers[i].incomingDataTotal, 0u);
            EXPECT_EQ(host->peers[i].outgoingDataTotal, 0u) << "the BandwidthLimit just queued is not counted";
        }
        EXPECT_TRUE(ListEmpty(&idle->outgoingUnreliableCommands));

        serviceTime = kBase;
        ASSERT_EQ(Send(), 0);
        std::map<uint16, WireCommand> byPeer;
        for (const WireDatagram& datagram : Collect(raw)) {
            ASSERT_EQ(datagram.commands.size(), 1u);
            byPeer[datagram.peerId()] = datagram.commands[0];
        }
        ASSERT_EQ(byPeer.size(), c.peerOutgoing.size());
        uint64_t sum = 0;
        for (uint32 i = 0; i < c.peerOutgoing.size(); ++i) {
            SCOPED_TRACE(i);
            const WireCommand& limit = byPeer[host->peers[i].outgoingPeerId];
            EXPECT_TRUE(limit.Is(ProtocolCommand::BandwidthLimit));
            EXPECT_EQ(limit.channelId(), ConnectionChannelId);
            EXPECT_EQ(limit.flags(), 0);
            EXPECT_EQ(limit.length(), 20u);
            EXPECT_EQ(limit.sequence(), 1u);
            EXPECT_EQ(limit.Field32(12), c.told[i]);
            EXPECT_EQ(limit.Field32(16), 7777u);
            sum += limit.Field32(12);
        }
        if (c.hostIncoming != 0) {
            EXPECT_LE(sum, c.hostIncoming);
        }
        idle->state = PeerState::Disconnected;
    }
}

struct QuietCase {
    const char* name;
    uint32 elapsed;
    PeerState state;
};

// A pass too soon after the last, or one that finds nobody connected, leaves
// everything as it was; the epoch stays so that the next call tries again.
TEST_F(OutgoingBandwidth, NoPassTooSoonOrWithoutConnectedPeers) {
    const QuietCase cases[] = {
        {"too soon", 500, PeerState::Connected},
        {"nobody connected", 5000, PeerState::Connecting},
    };
    for (const QuietCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetAllPeers();
        host->outgoingBandwidth = 100; // a pass would close the throttle to 0
        host->incomingBandwidth = 10000;
        host->recalculateBandwidthLimits = 1;
        Peer* peer = ConnectedPeer(0, 0, 0, 10000);
        peer->state = c.state;

        RewindClock();
        uint32 epoch = GetTime() - c.elapsed;
        host->bandwidthThrottleEpoch = epoch;
        ThrottleHostBandwidth(host);

        EXPECT_EQ(host->bandwidthThrottleEpoch, epoch);
        EXPECT_EQ(host->recalculateBandwidthLimits, 1u);
        EXPECT_EQ(peer->outgoingDataTotal, 10000u);
        EXPECT_EQ(peer->incomingDataTotal, 1000u);
        EXPECT_EQ(peer->packetThrottleLimit, 32u);
        EXPECT_EQ(peer->packetThrottle, 32u);
        EXPECT_TRUE(ListEmpty(&peer->outgoingUnreliableCommands));
    }
}

} // namespace
} // namespace OutgoingTest
