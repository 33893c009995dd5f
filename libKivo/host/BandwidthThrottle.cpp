// The once-a-second bandwidth throttle.
//
// The outgoing figure is shared by demand: each connected peer's packet
// throttle gets a ceiling so that what was queued in the last period would
// have fitted the host's outgoing bandwidth and the peer's own incoming one.
// The incoming figure is shared equally and told to every peer in a
// BandwidthLimit command, only when something changed. Both shares are found
// by sweeps that take out the peers whose own figure binds, until a sweep
// takes nobody out.
//
// Products of a bandwidth and the elapsed time are formed in 64 bits, so
// hosts faster than 4294967 bytes per second get exact shares instead of
// wrapped ones.
#include "host/Host.h"

#include "peer/Peer.h"
#include "protocol/ByteOrder.h"
#include "protocol/Protocol.h"

namespace Kivo {

namespace {

uint64_t SaturatingSubtract(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

void LowerThrottleTo(Peer* peer, uint32 limit) {
    peer->packetThrottleLimit = limit;
    if (peer->packetThrottle > limit)
        peer->packetThrottle = limit;
}

// Sets the throttle ceiling of every connected peer so that what was queued
// over the elapsed period fits the host's outgoing bandwidth and each
// peer's own incoming one.
void ShareOutgoingBandwidth(Host* host, uint32 now, uint32 elapsed, uint32 peersTotal, uint64_t dataTotal) {
    uint32 peersRemaining = peersTotal;
    bool needsAdjustment = true;
    uint64_t bandwidth = host->outgoingBandwidth == 0
                             ? 0xFFFFFFFFull
                             : uint64_t(host->outgoingBandwidth) * elapsed / BandwidthThrottleInterval;
    uint32 throttle = PacketThrottleScale;
    while (peersRemaining > 0 && needsAdjustment) {
        needsAdjustment = false;
        // With nothing queued and nothing to share, nobody needs holding back.
        throttle = dataTotal < bandwidth || dataTotal == 0
                       ? PacketThrottleScale
                       : uint32(bandwidth * PacketThrottleScale / dataTotal);
        for (uint32 i = 0; i < host->peerCount; ++i) {
            Peer* peer = &host->peers[i];
            if (peer->state != PeerState::Connected || peer->incomingBandwidth == 0 ||
                peer->outgoingBandwidthThrottleEpoch == now)
                continue;
            uint64_t peerBandwidth = uint64_t(peer->incomingBandwidth) * elapsed / BandwidthThrottleInterval;
            if (uint64_t(throttle) * peer->outgoingDataTotal / PacketThrottleScale <= peerBandwidth)
                continue;
            uint32 limit = uint32(peerBandwidth * PacketThrottleScale / peer->outgoingDataTotal);
            LowerThrottleTo(peer, limit == 0 ? 1 : limit);
            peer->outgoingBandwidthThrottleEpoch = now;
            needsAdjustment = true;
            --peersRemaining;
            bandwidth = SaturatingSubtract(bandwidth, peerBandwidth);
            dataTotal = SaturatingSubtract(dataTotal, peerBandwidth);
        }
    }
    if (peersRemaining > 0) {
        for (uint32 i = 0; i < host->peerCount; ++i) {
            Peer* peer = &host->peers[i];
            if (peer->state == PeerState::Connected && peer->outgoingBandwidthThrottleEpoch != now)
                LowerThrottleTo(peer, throttle);
        }
    }
}

// Tells every connected peer its share of the host's incoming bandwidth.
void ShareIncomingBandwidth(Host* host, uint32 now, uint32 peersTotal) {
    uint32 peersRemaining = peersTotal;
    uint32 incoming = host->incomingBandwidth;
    uint32 bandwidthLimit = 0;
    bool needsAdjustment = true;
    if (incoming != 0) {
        while (peersRemaining > 0 && needsAdjustment) {
            needsAdjustment = false;
            bandwidthLimit = incoming / peersRemaining;
            for (uint32 i = 0; i < host->peerCount; ++i) {
                Peer* peer = &host->peers[i];
                if (peer->state != PeerState::Connected || peer->incomingBandwidthThrottleEpoch == now)
                    continue;
                if (peer->outgoingBandwidth == 0 || peer->outgoingBandwidth >= bandwidthLimit)
                    continue;
                peer->incomingBandwidthThrottleEpoch = now;
                needsAdjustment = true;
                --peersRemaining;
                incoming -= peer->outgoingBandwidth;
            }
        }
    }
    Command command = MakeCommand(ProtocolCommand::BandwidthLimit, ConnectionChannelId, 0,
                                  sizeof(BandwidthLimitCommand));
    command.bandwidthLimit.outgoingBandwidth = HostToNet32(host->outgoingBandwidth);
    for (uint32 i = 0; i < host->peerCount; ++i) {
        Peer* peer = &host->peers[i];
        if (peer->state != PeerState::Connected)
            continue;
        uint32 share = peer->incomingBandwidthThrottleEpoch == now ? peer->outgoingBandwidth : bandwidthLimit;
        command.bandwidthLimit.incomingBandwidth = HostToNet32(share);
        QueueOutgoingCommand(peer, &command, nullptr, 0, 0);
    }
}

} // namespace

void ThrottleHostBandwidth(Host* host, uint32 now) {
    uint32 elapsed = now - host->bandwidthThrottleEpoch;
    if (elapsed < BandwidthThrottleInterval)
        return;

    uint32 peersTotal = 0;
    uint64_t dataTotal = 0;
    for (uint32 i = 0; i < host->peerCount; ++i) {
        const Peer* peer = &host->peers[i];
        if (peer->state == PeerState::Connected) {
            ++peersTotal;
            dataTotal += peer->outgoingDataTotal;
        }
    }
    if (peersTotal == 0)
        return;

    ShareOutgoingBandwidth(host, now, elapsed, peersTotal, dataTotal);
    // The incoming shares are told again only when something changed.
    if (host->recalculateBandwidthLimits != 0) {
        host->recalculateBandwidthLimits = 0;
        ShareIncomingBandwidth(host, now, peersTotal);
    }

    host->bandwidthThrottleEpoch = now;
    for (uint32 i = 0; i < host->peerCount; ++i) {
        host->peers[i].incomingDataTotal = 0;
        host->peers[i].outgoingDataTotal = 0;
    }
}

} // namespace Kivo
