// The checks behind CheckHost, one function per piece of bookkeeping. Each
// works its figure out again from the lists and records it describes and
// never changes anything; a disagreement is a fault of the library, named
// with the slot and both figures before the process ends.
#include "host/CheckHost.h"

#include "core/List.h"
#include "core/Memory.h"
#include "core/Packet.h"
#include "core/ServiceTime.h"
#include "host/Host.h"
#include "peer/Congestion.h"
#include "peer/Peer.h"
#include "platform/Log.h"
#include "protocol/Protocol.h"

#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace Kivo {

namespace {

// For a fault of the host as a whole rather than of one slot.
inline constexpr uint32 WholeHost = 0xFFFFFFFFu;

// The report goes through the log, so a program's handler sees it too.
[[noreturn]] __attribute__((format(printf, 3, 4))) void Fail(const Host* host, uint32 slot, const char* format,
                                                             ...) {
    char line[1024];
    int used = std::snprintf(line, sizeof line, "Kivo host check failed (host %p", static_cast<const void*>(host));
    if (slot != WholeHost)
        used += std::snprintf(line + used, sizeof line - size_t(used), ", slot %u", slot);
    used += std::snprintf(line + used, sizeof line - size_t(used), "): ");
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line + used, sizeof line - size_t(used), format, arguments);
    va_end(arguments);
    Log(LogLevel::Error, 0, line);
    std::abort();
}

// Visits each record of a list front to back, checking the links on the way.
template <typename Record, typename Visit>
void Walk(const Host* host, uint32 slot, const List* list, const char* name, Visit visit) {
    const ListNode* end = &list->sentinel;
    if (end->next->previous != end || end->previous->next != end)
        Fail(host, slot, "%s: the list's ends are not linked back", name);
    uint32 position = 0;
    for (const ListNode* node = end->next; node != end; node = node->next, ++position) {
        if (node->next->previous != node)
            Fail(host, slot, "%s: entry %u is not linked back by the next one", name, position);
        visit(reinterpret_cast<const Record*>(node));
    }
}

bool Marked(const uint64_t* bits, uint32 slot) { return (bits[slot >> 6] >> (slot & 63) & 1) != 0; }

// The bit tables: no bit past the last slot, the marked-slot count equal to
// the marks set, and the active bit set exactly on the slots in use.
void CheckSlotBits(const Host* host) {
    const SlotTable& slots = host->slots;
    const uint32 words = (host->peerCount + 63) / 64;
    const uint32 used = host->peerCount & 63;
    if (used != 0 && ((slots.activeSlots[words - 1] >> used) != 0 || (slots.dispatchMarks[words - 1] >> used) != 0))
        Fail(host, WholeHost, "a bit is set past the last of %u slots", host->peerCount);
    uint32 marks = 0;
    for (uint32 i = 0; i < words; ++i)
        marks += uint32(std::popcount(slots.dispatchMarks[i]));
    if (marks != slots.markedSlots)
        Fail(host, WholeHost, "markedSlots is %u, but %u dispatch marks are set", slots.markedSlots, marks);
    for (uint32 i = 0; i < host->peerCount; ++i) {
        const bool inUse = host->peers[i].state != PeerState::Disconnected;
        if (Marked(slots.activeSlots, i) != inUse)
            Fail(host, i, "active bit %s, state %u", inUse ? "clear" : "set", unsigned(host->peers[i].state));
    }
}

// Whether ReceivePacket would hand out a packet of the channel.
bool HasPacketReady(const Host* host, uint32 slot, const Channel* channel) {
    bool ready = false;
    const uint32 delivered = channel->incomingReliableSequenceNumber;
    const ListNode* unreliable = channel->incomingUnreliableCommands.sentinel.next;
    if (unreliable != &channel->incomingUnreliableCommands.sentinel &&
        !SequenceIsBefore(delivered, reinterpret_cast<const IncomingCommand*>(unreliable)->reliableSequenceNumber))
        return true;
    // The first reliable entry not delivered already (the others go unread).
    bool first = true;
    Walk<IncomingCommand>(host, slot, &channel->incomingReliableCommands, "incoming reliable",
                          [&](const IncomingCommand* incoming) {
                              if (!first || !SequenceIsBefore(delivered, incoming->reliableSequenceNumber))
                                  return;
                              first = false;
                              ready = incoming->fragmentsRemaining == 0 &&
                                      incoming->reliableSequenceNumber == delivered + 1;
                          });
    return ready;
}

// A slot without a dispatch mark has nothing to hand out: dispatch would
// never visit it, and what it holds would wait for ever.
void CheckUnmarked(const Host* host, uint32 slot, const Peer* peer) {
    if (Marked(host->slots.dispatchMarks, slot))
        return;
    if (peer->state == PeerState::Zombie)
        Fail(host, slot, "a Zombie without a dispatch mark: its Disconnect would never be reported");
    if (peer->state != PeerState::Connected)
        return;
    for (uint32 i = 0; i < peer->channelCount; ++i)
        if (HasPacketReady(host, slot, &peer->channels[i]))
            Fail(host, slot, "channel %u has a packet ready but the slot has no dispatch mark", i);
}

// A free slot holds nothing but what ConfigurePeerThrottle queues on a slot
// in any state: ThrottleConfigure commands waiting to be sent.
void CheckFree(const Host* host, uint32 slot, const Peer* peer) {
    const SlotHoldings& holdings = host->slots.holdings[slot];
    const struct {
        const List* list;
        const char* name;
    } queues[] = {{&peer->acknowledgements, "an acknowledgement"},
                  {&peer->sentReliableCommands, "a sent reliable command"},
                  {&peer->sentUnreliableCommands, "a sent unreliable command"},
                  {&peer->outgoingReliableCommands, "an outgoing reliable command"}};
    for (const auto& queue : queues)
        if (!ListEmpty(queue.list))
            Fail(host, slot, "a free slot has %s queued", queue.name);
    Walk<OutgoingCommand>(host, slot, &peer->outgoingUnreliableCommands, "outgoing unreliable",
                          [&](const OutgoingCommand* outgoing) {
                              if (CommandCode(&outgoing->command) != ProtocolCommand::ThrottleConfigure)
                                  Fail(host, slot, "a free slot has an outgoing command of kind %u queued",
                                       unsigned(CommandCode(&outgoing->command)));
                          });
    if (peer->channels != nullptr || peer->channelCount != 0)
        Fail(host, slot, "a free slot has %u channels", peer->channelCount);
    if (holdings.bytes != 0 || holdings.indexes != nullptr || peer->reliableDataInTransit != 0)
        Fail(host, slot, "a free slot holds %llu bytes received and %u in transit",
             static_cast<unsigned long long>(holdings.bytes), peer->reliableDataInTransit);
}

// The sent reliable commands against what is kept beside them: nextTimeout
// is the first one's due time, none falls due before resendDue, and the
// bytes in transit are those they carry. ResetPeerQueues (which drops the
// channel table with the queues) keeps the bytes in transit as they were,
// by definition: after it they may only be more.
void CheckSent(const Host* host, uint32 slot, const Peer* peer) {
    const uint32 resendDue = host->slots.holdings[slot].resendDue;
    const SlotTransport* transport = TransportOf(peer);
    uint64_t inTransit = 0;
    uint32 count = 0;
    bool first = true;
    Walk<OutgoingCommand>(host, slot, &peer->sentReliableCommands, "sent reliable", [&](const OutgoingCommand* sent) {
        const uint32 due = sent->sentTime + sent->roundTripTimeout;
        if (first && peer->nextTimeout != due)
            Fail(host, slot, "nextTimeout is %u, but the first sent command falls due at %u", peer->nextTimeout,
                 due);
        first = false;
        if (TimeIsEarlier(due, resendDue))
            Fail(host, slot, "resendDue is %u, but sent command %u falls due at %u", resendDue,
                 sent->reliableSequenceNumber, due);
        if (sent->packet != nullptr)
            inTransit += sent->fragmentLength;
        ++count;
        bool known = false;
        if (transport != nullptr &&
            FindIndexedSent(transport, sent->reliableSequenceNumber, sent->command.header.channelId, &known) != sent &&
            known)
            Fail(host, slot, "sent command %u of channel %u is not in the transport's index",
                 sent->reliableSequenceNumber, unsigned(sent->command.header.channelId));
    });
    if (transport != nullptr && transport->commandsInFlight != count)
        Fail(host, slot, "the transport counts %u commands in flight, but %u are sent", transport->commandsInFlight,
             count);
    const bool queuesDropped = peer->channels == nullptr;
    if (queuesDropped ? inTransit > peer->reliableDataInTransit : inTransit != peer->reliableDataInTransit)
        Fail(host, slot, "reliableDataInTransit is %u, but the sent commands carry %llu bytes",
             peer->reliableDataInTransit, static_cast<unsigned long long>(inTransit));
}

// The queue figures kept beside the waiting queues (WaitAtBack and the
// others): the slot's queued bytes and each channel's counts, and stamps
// that never decrease from a queue's front to its back.
void CheckWaiting(const Host* host, uint32 slot, const Peer* peer) {
    const SlotStatistics& statistics = host->slots.statistics[slot];
    const ChannelCounts* counts = peer->channels != nullptr ? ChannelCountsOf(peer) : nullptr;
    uint32 queued[2][MaximumChannelCount] = {};
    const struct {
        const List* list;
        const char* name;
        uint64_t kept;
        bool reliable;
    } queues[] = {{&peer->outgoingReliableCommands, "outgoing reliable", statistics.reliableBytesQueued, true},
                  {&peer->outgoingUnreliableCommands, "outgoing unreliable", statistics.unreliableBytesQueued, false}};
    for (const auto& queue : queues) {
        uint64_t bytes = 0;
        bool first = true;
        uint32 previous = 0;
        Walk<OutgoingCommand>(host, slot, queue.list, queue.name, [&](const OutgoingCommand* waiting) {
            bytes += waiting->fragmentLength;
            if (!first && TimeIsEarlier(waiting->sentTime, previous))
                Fail(host, slot, "%s: command %u waits since %u, after one behind it (%u)", queue.name,
                     waiting->reliableSequenceNumber, waiting->sentTime, previous);
            first = false;
            previous = waiting->sentTime;
            if (waiting->command.header.channelId < peer->channelCount)
                ++queued[queue.reliable ? 0 : 1][waiting->command.header.channelId];
        });
        if (bytes != queue.kept)
            Fail(host, slot, "%s: %llu bytes queued are counted, the queue holds %llu", queue.name,
                 static_cast<unsigned long long>(queue.kept), static_cast<unsigned long long>(bytes));
    }
    for (uint32 i = 0; counts != nullptr && i < peer->channelCount; ++i) {
        const ChannelStatistics& kept = counts[i].queues;
        const Channel& channel = peer->channels[i];
        const uint32 reliableWaiting = CountList(const_cast<List*>(&channel.incomingReliableCommands));
        const uint32 unreliableWaiting = CountList(const_cast<List*>(&channel.incomingUnreliableCommands));
        if (kept.reliableQueued != queued[0][i] || kept.unreliableQueued != queued[1][i] ||
            kept.reliableWaiting != reliableWaiting || kept.unreliableWaiting != unreliableWaiting)
            Fail(host, slot, "channel %u counts %u/%u queued and %u/%u waiting, its queues hold %u/%u and %u/%u", i,
                 kept.reliableQueued, kept.unreliableQueued, kept.reliableWaiting, kept.unreliableWaiting,
                 queued[0][i], queued[1][i], reliableWaiting, unreliableWaiting);
    }
}

// What each slot holds for data received and not delivered: the cost of its
// queued entries and of the indexes built for them; and the host's totals
// over its slots, all of it and what lies past each slot's guarantee.
void CheckHoldings(const Host* host) {
    const HostHoldings& held = host->slots.held;
    uint64_t total = 0, shared = 0;
    for (uint32 slot = 0; slot < host->peerCount; ++slot) {
        const Peer* peer = &host->peers[slot];
        const SlotHoldings& holdings = host->slots.holdings[slot];
        uint64_t cost = 0;
        auto add = [&](const IncomingCommand* incoming) {
            cost += IncomingCost(incoming->packet != nullptr ? incoming->packet->dataLength : 0,
                                 incoming->fragmentCount);
        };
        for (uint32 i = 0; i < peer->channelCount; ++i) {
            Walk<IncomingCommand>(host, slot, &peer->channels[i].incomingReliableCommands, "incoming reliable", add);
            Walk<IncomingCommand>(host, slot, &peer->channels[i].incomingUnreliableCommands, "incoming unreliable",
                                  add);
        }
        uint32 indexes = 0;
        if (holdings.indexes != nullptr)
            for (uint32 i = 0; i < 2 * MaximumChannelCount; ++i)
                indexes += holdings.indexes[i] != nullptr ? 1 : 0;
        const uint64_t expected = cost + uint64_t(indexes) * SequenceIndexBytes;
        if (holdings.bytes != expected)
            Fail(host, slot, "holdings of %llu bytes, but the queued entries cost %llu and its %u indexes %llu",
                 static_cast<unsigned long long>(holdings.bytes), static_cast<unsigned long long>(cost), indexes,
                 static_cast<unsigned long long>(uint64_t(indexes) * SequenceIndexBytes));
        total += holdings.bytes;
        shared += holdings.bytes > held.guarantee ? holdings.bytes - held.guarantee : 0;
    }
    if (total != held.bytes || shared != held.shared)
        Fail(host, WholeHost, "the host holds %llu bytes (%llu past the guarantees), its slots %llu (%llu)",
             static_cast<unsigned long long>(held.bytes), static_cast<unsigned long long>(held.shared),
             static_cast<unsigned long long>(total), static_cast<unsigned long long>(shared));
}

// The receive batch's positions, and the read state the next call goes by.
void CheckReceiveBatch(const Host* host) {
    if (host->receivedNext > host->receivedCount || host->receivedCount > ReceiveBatchSize)
        Fail(host, WholeHost, "receive batch at %u of %u", host->receivedNext, host->receivedCount);
    if (host->receivedNext == host->receivedCount && host->receivedOffset != 0)
        Fail(host, WholeHost, "an offset of %u into a receive batch handled whole", host->receivedOffset);
    if (host->receivePass.socketEmpty && host->receivedNext != host->receivedCount)
        Fail(host, WholeHost, "the socket is taken as empty with %u datagrams of the batch not handled",
             host->receivedCount - host->receivedNext);
}

// Each pool's count is the length of its free list, within the limit.
void CheckPools(const Host* host) {
    const RecordPool* pools[] = {&host->slots.outgoingRecords, &host->slots.incomingRecords,
                                 &host->slots.acknowledgementRecords};
    for (const RecordPool* pool : pools) {
        uint32 length = 0;
        for (void* block = pool->free; block != nullptr && length <= PooledRecordLimit;
             block = *static_cast<void**>(block))
            ++length;
        if (length != pool->count || length > PooledRecordLimit)
            Fail(host, WholeHost, "a record pool counts %u blocks, its list holds %u", pool->count, length);
    }
}

} // namespace

// A slot with commands in flight, or connected, that is neither marked for
// the send pass nor in its schedule would never be visited again: no
// resend, no ping, no give-up.
void CheckScheduled(const Host* host, uint32 slot, const Peer* peer) {
    const bool owed = !ListEmpty(&peer->sentReliableCommands) || peer->state == PeerState::Connected;
    if (!owed || peer->state == PeerState::Zombie || Marked(host->slots.visitMarks, slot) ||
        host->slots.schedule.position[slot] != NotDue)
        return;
    Fail(host, slot, "a slot in state %u is neither marked for a visit nor scheduled", unsigned(peer->state));
}

void CheckHost(const Host* host) {
    CheckSlotBits(host);
    for (uint32 slot = 0; slot < host->peerCount; ++slot) {
        const Peer* peer = &host->peers[slot];
        if (peer->state == PeerState::Disconnected) {
            CheckFree(host, slot, peer);
            continue;
        }
        CheckUnmarked(host, slot, peer);
        CheckScheduled(host, slot, peer);
        CheckSent(host, slot, peer);
        CheckWaiting(host, slot, peer);
    }
    CheckHoldings(host);
    CheckReceiveBatch(host);
    CheckPools(host);
}

} // namespace Kivo
