// Peer reset: the one place where a slot's queues and channels are freed.
#include "peer/Peer.h"

#include "core/List.h"
#include "core/Memory.h"
#include "core/Packet.h"
#include "core/ServiceTime.h"
#include "peer/Congestion.h"
#include "peer/SecureSlot.h"

#include <cstring>

namespace Kivo {

// Channel tables are built here and connections taken apart. EndConnection notes how a connection
// ended and then calls ResetPeer, which puts the slot's fields back to their start values and
// finishes with ResetPeerQueues, which frees the queues, the channel table and the indexes. That
// order matters, because each step reads what the next one clears. The slot's side tables are
// found through host and incomingPeerId, so both must stay valid throughout.
Channel* AllocateChannels(uint32 count) { return Required(TryAllocateChannels(count)); }

// The counts start right after the last Channel, so the end of any table must be aligned for them.
// With 4 channels they begin at channels + 4, where ChannelCountsOf looks for them.
static_assert(alignof(ChannelCounts) <= alignof(Channel) && sizeof(Channel) % alignof(ChannelCounts) == 0);

// One block holds both arrays, so a single FreeMemory of the table frees the counts too. The
// peer's channelCount must equal count, or ChannelCountsOf points to the wrong place.
Channel* TryAllocateChannels(uint32 count) {
    Channel* channels =
        static_cast<Channel*>(TryAllocateMemory(count * uint32(sizeof(Channel) + sizeof(ChannelCounts))));
    if (channels == nullptr)
        return nullptr;
    std::memset(static_cast<void*>(channels + count), 0, count * sizeof(ChannelCounts));
    for (uint32 i = 0; i < count; ++i) {
        Channel* channel = &channels[i];
        channel->outgoingReliableSequenceNumber = 0;
        channel->outgoingUnreliableSequenceNumber = 0;
        channel->incomingReliableSequenceNumber = 0;
        channel->incomingUnreliableSequenceNumber = 0;
        ClearList(&channel->incomingReliableCommands);
        ClearList(&channel->incomingUnreliableCommands);
    }
    return channels;
}

// Each command holds its own packet reference, so a packet queued as three fragments is released
// three times. Queued bytes and channel counts are not adjusted here; ResetOutgoingQueues zeroes
// them afterwards.
void ResetOutgoingCommands(SlotTable* slots, List* list) {
    while (!ListEmpty(list)) {
        auto* command = reinterpret_cast<OutgoingCommand*>(RemoveListNode(ListFront(list)));
        if (command->packet != nullptr)
            ReleasePacket(command->packet);
        GiveRecord(&slots->outgoingRecords, command);
    }
}

// Held bytes are not given back entry by entry as RemoveIncomingCommand does; ResetPeerQueues
// returns the slot's whole total at the end.
void ResetIncomingCommands(SlotTable* slots, List* list) {
    while (!ListEmpty(list)) {
        auto* command = reinterpret_cast<IncomingCommand*>(RemoveListNode(ListFront(list)));
        if (command->packet != nullptr)
            ReleasePacket(command->packet);
        if (command->fragments != nullptr)
            FreeMemory(command->fragments);
        GiveRecord(&slots->incomingRecords, command);
    }
}

void ResetOutgoingQueues(Peer* peer) {
    SlotTable* slots = SlotsOf(peer);
    while (!ListEmpty(&peer->acknowledgements))
        GiveRecord(&slots->acknowledgementRecords, RemoveListNode(ListFront(&peer->acknowledgements)));
    ResetOutgoingCommands(slots, &peer->sentReliableCommands);
    ForgetSentCommands(peer);
    ResetOutgoingCommands(slots, &peer->sentUnreliableCommands);
    ResetOutgoingCommands(slots, &peer->outgoingReliableCommands);
    ResetOutgoingCommands(slots, &peer->outgoingUnreliableCommands);
    SlotStatistics* statistics = StatisticsOf(peer);
    statistics->reliableBytesQueued = 0;
    statistics->unreliableBytesQueued = 0;
    // The counts lie behind the channel table, so without a table there is nothing to clear.
    // highestUnreliable keeps its value, as it belongs to the receiving side.
    if (peer->channels != nullptr) {
        ChannelCounts* counts = ChannelCountsOf(peer);
        for (uint32 i = 0; i < peer->channelCount; ++i)
            counts[i].queues.reliableQueued = counts[i].queues.unreliableQueued = 0;
    }
}

void ResetPeerQueues(Peer* peer) {
    SlotTable* slots = SlotsOf(peer);
    // Must come before the table is freed, since it writes to the counts in the same block.
    ResetOutgoingQueues(peer);
    if (peer->channels != nullptr) {
        for (uint32 i = 0; i < peer->channelCount; ++i) {
            ResetIncomingCommands(slots, &peer->channels[i].incomingReliableCommands);
            ResetIncomingCommands(slots, &peer->channels[i].incomingUnreliableCommands);
        }
        FreeMemory(peer->channels);
    }
    peer->channels = nullptr;
    peer->channelCount = 0;
    SlotHoldings* holdings = HoldingsOf(peer);
    if (holdings->indexes != nullptr) {
        // Goes over the full array rather than the channels in use: channelCount is already 0
        // here, and unused entries are null.
        for (uint32 i = 0; i < 2 * MaximumChannelCount; ++i)
            if (holdings->indexes[i] != nullptr)
                FreeMemory(holdings->indexes[i]);
        FreeMemory(holdings->indexes);
        holdings->indexes = nullptr;
    }
    // Passing the slot's entire total settles the queued entries in one step and keeps the host's
    // sum in line.
    ReleaseHeld(peer, holdings->bytes);
    holdings->resendDue = 0;
}

void ResetPeer(Peer* peer) {
    // Runs before the fields below are overwritten. A slot already Disconnected is skipped, so a
    // second reset does not replace the last connection's figures with start values.
    if (peer->state != PeerState::Disconnected)
        KeepEndFigures(peer);
    // The keys of a connection go with it.
    if (SlotsOf(peer)->secureSlots != nullptr)
        WipeSecureSlot(&SlotsOf(peer)->secureSlots[peer->incomingPeerId]);
    peer->outgoingPeerId = NoPeerId;
    peer->challenge = 0;
    EndRace(peer);
    SetPeerEndpoint(peer, Endpoint{}); // the public address with it
    peer->state = PeerState::Disconnected;
    DeactivateSlot(peer);
    UnscheduleDue(&SlotsOf(peer)->schedule, peer->incomingPeerId);
    ClearVisitMark(SlotsOf(peer), peer->incomingPeerId);

    peer->incomingBandwidth = 0;
    peer->outgoingBandwidth = 0;
    peer->incomingBandwidthThrottleEpoch = 0;
    peer->outgoingBandwidthThrottleEpoch = 0;
    peer->incomingDataTotal = 0;
    peer->outgoingDataTotal = 0;
    peer->lastSendTime = 0;
    peer->lastReceiveTime = 0;
    peer->nextTimeout = 0;
    peer->packetLossEpoch = 0;
    peer->packetsSent = 0;
    peer->packetsLost = 0;
    peer->packetLoss = 0;
    peer->packetLossVariance = 0;

    peer->packetThrottle = PacketThrottleScale;
    peer->packetThrottleLimit = PacketThrottleScale;
    peer->packetThrottleCounter = 0;
    peer->packetThrottleEpoch = 0;
    peer->packetThrottleAcceleration = DefaultPacketThrottleAcceleration;
    peer->packetThrottleDeceleration = DefaultPacketThrottleDeceleration;
    peer->packetThrottleInterval = DefaultPacketThrottleInterval;

    peer->lastRoundTripTime = DefaultRoundTripTime;
    peer->lowestRoundTripTime = DefaultRoundTripTime;
    peer->lastRoundTripTimeVariance = 0;
    peer->highestRoundTripTimeVariance = 0;
    peer->roundTripTime = DefaultRoundTripTime;
    peer->roundTripTimeVariance = 0;

    peer->mtu = uint16(SlotsOf(peer)->mtu);
    peer->reliableDataInTransit = 0;
    peer->outgoingReliableSequenceNumber = 0;
    peer->windowSize = MaximumWindowSize;
    ResetTransport(peer);

    // end and the ended fields are left alone, so what EndConnection wrote just before survives
    // the reset.
    SlotLife* life = LifeOf(peer);
    life->lastHeard = 0;
    life->connectedTimeout = SlotsOf(peer)->connectedTimeout;
    life->lingerSince = 0;
    life->lingering = false;
    life->sampled = false;
    life->known = false;
    life->ending = DisconnectReason::None;

    ResetPeerQueues(peer);
}

bool EndConnection(Peer* peer, DisconnectReason reason) {
    SlotLife* life = LifeOf(peer);
    // Read now because ResetPeer sets it back to false.
    const bool known = life->known;
    life->end = PeerEnd{reason,
                        peer->roundTripTime,
                        peer->roundTripTimeVariance,
                        peer->packetLoss,
                        peer->packetLossVariance,
                        SilenceOf(peer),
                        life->refusal};
    // ResetPeer does not clear the refusal, so it is cleared once copied; otherwise the slot's
    // next ending would report it again.
    life->refusal = SecureRefusal::None;
    life->endedByRemote = reason == DisconnectReason::Remote;
    // The address, challenge and peer id are copied before ResetPeer wipes them. For other reasons
    // the old copies stay, but endedByRemote is false.
    if (life->endedByRemote) {
        life->endedAddress = EndpointOf(peer);
        life->endedChallenge = peer->challenge;
        life->endedOutgoingPeerId = peer->outgoingPeerId;
        life->endedAt = serviceTime;
    }
    ResetPeer(peer);
    return known;
}

// Does nothing without a race, so both TakeRaceAnswer and ResetPeer can call it freely.
void EndRace(Peer* peer) {
    SlotAddress* where = AddressOf(peer);
    if (where->race == nullptr)
        return;
    FreeMemory(where->race);
    where->race = nullptr;
}

bool TakeRaceAnswer(Peer* peer, const Endpoint& source) {
    const SlotRace* race = AddressOf(peer)->race;
    if (race == nullptr)
        return false;
    // Stops at started, not count: with 3 candidates and 1 started, only the first can win.
    for (uint32 i = 0; i < race->started; ++i) {
        if (SameEndpoint(race->candidates[i], source)) {
            // The candidate lies inside the race's memory, so it is copied to the slot before
            // EndRace frees it.
            SetPeerEndpoint(peer, race->candidates[i]);
            EndRace(peer);
            return true;
        }
    }
    return false;
}

uint32 SilenceOf(const Peer* peer) {
    const uint32 lastHeard = LifeOf(peer)->lastHeard;
    // A lastHeard ahead of the clock must give 0, not a distance: at 1000 with lastHeard 1200 the
    // result is 0, at 1200 with lastHeard 1000 it is 200.
    return TimeIsEarlier(serviceTime, lastHeard) ? 0 : TimeDistance(serviceTime, lastHeard);
}

// The connect timeout is read from the host at each call, while the connected one is the slot's
// own copy, taken from the host at reset.
uint32 SilenceAllowed(const Peer* peer) {
    switch (peer->state) {
    case PeerState::Connecting: return SlotsOf(peer)->connectTimeout;
    case PeerState::AcknowledgingConnect: return HalfOpenLife;
    default: return LifeOf(peer)->connectedTimeout;
    }
}

} // namespace Kivo
