// A connection's figures. Counters are bumped where what they count happens
// (the send and receive paths, the queues, the throttle); the reads below
// only copy them, add up the eight rate buckets and look at the fronts of
// two queues, so a program may read them every frame.
#include "peer/Peer.h"

#include "core/List.h"
#include "peer/Congestion.h"
#include "core/ServiceTime.h"
#include "protocol/Protocol.h"

#include <cstring>
#include <initializer_list>

namespace Kivo {

namespace {

inline constexpr uint32 LossScale = 65536; // everything lost, as packetLoss

inline bool IsReliable(const OutgoingCommand* command) {
    return (command->command.header.flags & CommandFlagAcknowledge) != 0;
}

// What a waiting command adds to its slot's and channel's queue figures, or
// takes away again.
void CountWaiting(Peer* peer, const OutgoingCommand* command, bool adds) {
    SlotStatistics* statistics = StatisticsOf(peer);
    const bool reliable = IsReliable(command);
    uint64_t& bytes = reliable ? statistics->reliableBytesQueued : statistics->unreliableBytesQueued;
    const uint8 channelId = command->command.header.channelId;
    uint32* count = nullptr;
    if (channelId < peer->channelCount) {
        ChannelStatistics& queues = ChannelCountsOf(peer)[channelId].queues;
        count = reliable ? &queues.reliableQueued : &queues.unreliableQueued;
    }
    if (adds) {
        bytes += command->fragmentLength;
        if (count != nullptr)
            ++*count;
    } else {
        bytes -= command->fragmentLength;
        if (count != nullptr)
            --*count;
    }
}

// How long since a stamp of the service time, 0 for one ahead of it (the
// clock moved back).
inline uint32 AgeOf(uint32 stamp) { return TimeIsEarlier(serviceTime, stamp) ? 0 : TimeDistance(serviceTime, stamp); }

uint32 OldestWaitingAge(const Peer* peer) {
    uint32 age = 0;
    for (const List* queue : {&peer->outgoingReliableCommands, &peer->outgoingUnreliableCommands}) {
        if (ListEmpty(queue))
            continue;
        const uint32 front = AgeOf(reinterpret_cast<const OutgoingCommand*>(queue->sentinel.next)->sentTime);
        age = front > age ? front : age;
    }
    return age;
}

// Bytes per second over the buckets of the last second, the newest one
// counted for the part of it that has passed.
uint64_t RateOf(const SlotStatistics& statistics, const uint32* buckets) {
    const uint32 now = (serviceTime >> RateBucketShift) & RateEpochMask;
    uint64_t bytes = 0;
    for (uint32 back = 0; back < RateBuckets; ++back) {
        const uint32 epoch = (statistics.rateEpoch - back) & RateEpochMask;
        if (((now - epoch) & RateEpochMask) < RateBuckets)
            bytes += buckets[epoch % RateBuckets];
    }
    const uint32 window = ((RateBuckets - 1) << RateBucketShift) + (serviceTime & ((1u << RateBucketShift) - 1)) + 1;
    return bytes * 1000 / window;
}

} // namespace

void StartSlotStatistics(Peer* peer) {
    SlotStatistics* statistics = StatisticsOf(peer);
    const uint64_t reliableBytesQueued = statistics->reliableBytesQueued;
    const uint64_t unreliableBytesQueued = statistics->unreliableBytesQueued;
    *statistics = SlotStatistics{};
    statistics->reliableBytesQueued = reliableBytesQueued;
    statistics->unreliableBytesQueued = unreliableBytesQueued;
    statistics->incomingLossEpoch = serviceTime;
    statistics->rateEpoch = (serviceTime >> RateBucketShift) & RateEpochMask;
}

void KeepEndFigures(Peer* peer) {
    SlotStatistics* statistics = StatisticsOf(peer);
    statistics->endRoundTripTime = peer->roundTripTime;
    statistics->endRoundTripTimeVariance = peer->roundTripTimeVariance;
    statistics->endPacketLoss = peer->packetLoss;
    statistics->endPacketLossVariance = peer->packetLossVariance;
    statistics->endMtu = peer->mtu;
    statistics->endWindowSize = peer->windowSize;
    statistics->endPacketThrottle = peer->packetThrottle;
}

void AdvanceRateBuckets(SlotStatistics* statistics, uint32 epoch) {
    uint32 passed = (epoch - statistics->rateEpoch) & RateEpochMask;
    // A clock moved back, or buckets older than a second: start afresh.
    if (passed > RateBuckets)
        passed = RateBuckets;
    for (uint32 i = 1; i <= passed; ++i) {
        const uint32 bucket = (statistics->rateEpoch + i) % RateBuckets;
        statistics->sentIn[bucket] = 0;
        statistics->receivedIn[bucket] = 0;
    }
    statistics->rateEpoch = epoch;
}

void CountUnreliableIncoming(Peer* peer, uint8 channelId, uint32 number) {
    SlotStatistics* statistics = StatisticsOf(peer);
    uint32& highest = ChannelCountsOf(peer)[channelId].highestUnreliable;
    if (SequenceIsBefore(highest, number)) {
        // The numbers skipped were sent (or dropped by the sender's throttle)
        // and have not come: lost, unless they come late.
        const uint32 skipped = number - highest - 1;
        statistics->incomingExpected += skipped + 1;
        statistics->incomingLost += skipped;
        highest = number;
    } else if (number != highest && statistics->incomingLost > 0) {
        // One counted as skipped came late (or again: as in RTP's count,
        // a copy makes up for a loss).
        --statistics->incomingLost;
    }
}

void UpdateIncomingLoss(Peer* peer, uint32 interval) {
    SlotStatistics* statistics = StatisticsOf(peer);
    if (statistics->incomingExpected == 0 || TimeDistance(serviceTime, statistics->incomingLossEpoch) < interval)
        return;
    const uint32 lost =
        statistics->incomingLost < statistics->incomingExpected ? statistics->incomingLost : statistics->incomingExpected;
    SmoothSample(&statistics->incomingLoss, &statistics->incomingLossVariance,
                 uint32(uint64_t(lost) * LossScale / statistics->incomingExpected));
    statistics->incomingLossEpoch = serviceTime;
    statistics->incomingExpected = 0;
    statistics->incomingLost = 0;
}

void WaitAtBack(Peer* peer, List* queue, OutgoingCommand* command) {
    command->sentTime = serviceTime;
    InsertListNode(ListEnd(queue), &command->node);
    CountWaiting(peer, command, true);
}

void WaitAtFront(Peer* peer, List* queue, OutgoingCommand* command) {
    WaitBefore(peer, queue, ListBegin(queue), command);
}

void WaitBefore(Peer* peer, List* queue, ListNode* position, OutgoingCommand* command) {
    command->sentTime =
        position == ListEnd(queue) ? serviceTime : reinterpret_cast<const OutgoingCommand*>(position)->sentTime;
    InsertListNode(position, &command->node);
    CountWaiting(peer, command, true);
}

int32 GetPeerStatistics(const Peer* peer, PeerStatistics* statistics, uint32 statisticsSize) {
    if (statisticsSize < sizeof(uint32))
        return -1;
    const SlotStatistics& kept = *StatisticsOf(peer);
    const bool free = peer->state == PeerState::Disconnected;
    PeerStatistics figures;
    figures.roundTripTime = free ? kept.endRoundTripTime : peer->roundTripTime;
    figures.roundTripTimeVariance = free ? kept.endRoundTripTimeVariance : peer->roundTripTimeVariance;
    figures.packetLoss = free ? kept.endPacketLoss : peer->packetLoss;
    figures.packetLossVariance = free ? kept.endPacketLossVariance : peer->packetLossVariance;
    figures.incomingLoss = kept.incomingLoss;
    figures.mtu = free ? kept.endMtu : peer->mtu;
    figures.windowSize = free ? kept.endWindowSize : peer->windowSize;
    figures.packetThrottle = free ? kept.endPacketThrottle : peer->packetThrottle;
    figures.datagramsSent = kept.datagramsSent;
    figures.datagramsReceived = kept.datagramsReceived;
    figures.bytesSent = kept.bytesSent;
    figures.bytesReceived = kept.bytesReceived;
    figures.packetsSent = kept.packetsSent;
    figures.packetsReceived = kept.packetsReceived;
    figures.commandsResent = kept.commandsResent;
    figures.bytesResent = kept.bytesResent;
    figures.budgetRefused = kept.budgetRefused;
    figures.windowRefused = kept.windowRefused;
    figures.throttleDropped = kept.throttleDropped;
    figures.reliableBytesQueued = kept.reliableBytesQueued;
    figures.unreliableBytesQueued = kept.unreliableBytesQueued;
    figures.bytesInFlight = peer->reliableDataInTransit;
    figures.sendRate = RateOf(kept, kept.sentIn);
    figures.receiveRate = RateOf(kept, kept.receivedIn);
    figures.oldestQueuedAge = OldestWaitingAge(peer);
    figures.channelCount = peer->channelCount;
    ReadTransportFigures(peer, &figures);
    std::memcpy(statistics, &figures, statisticsSize < sizeof figures ? statisticsSize : sizeof figures);
    return 0;
}

int32 GetChannelStatistics(const Peer* peer, uint8 channelId, ChannelStatistics* statistics,
                           uint32 statisticsSize) {
    if (statisticsSize < sizeof(uint32) || channelId >= peer->channelCount)
        return -1;
    const ChannelStatistics& queues = ChannelCountsOf(peer)[channelId].queues;
    std::memcpy(statistics, &queues, statisticsSize < sizeof queues ? statisticsSize : sizeof queues);
    return 0;
}

} // namespace Kivo
