// The peer's command queues and the protocol's sequencing rules.
//
// Outgoing commands are numbered when queued: connection-level commands draw
// on the peer's own counter, acknowledged commands on their channel's reliable
// counter, the others on the channel's unreliable counter (carrying the last
// reliable number given out). Received data commands are filed in sequence
// order so that delivery only looks at the front of each queue; duplicates
// and stale commands are dropped here, and so are commands past the sequence
// window or the peer's receive budget (those without an acknowledgement, so
// that the sender tries again once there is room). Sequence numbers are
// ordered relative to each other, so the order survives their wrap.
#include "peer/Peer.h"

#include "core/List.h"
#include "peer/Congestion.h"
#include "core/Memory.h"
#include "core/Packet.h"
#include "protocol/ByteOrder.h"
#include "protocol/Protocol.h"

#include <cassert>
#include <utility>

namespace Kivo {

Acknowledgement* TryQueueAcknowledgement(Peer* peer, const Command* command, uint32 sentTime) {
    auto* acknowledgement =
        static_cast<Acknowledgement*>(TryTakeRecord(&SlotsOf(peer)->acknowledgementRecords, sizeof(Acknowledgement)));
    if (acknowledgement == nullptr) {
        NoteAllocationFailure(peer);
        return nullptr;
    }
    peer->outgoingDataTotal += sizeof(AcknowledgeCommand);
    acknowledgement->sentTime = sentTime;
    acknowledgement->command = *command;
    InsertListNode(ListEnd(&peer->acknowledgements), &acknowledgement->node);
    MarkForVisit(peer);
    return acknowledgement;
}

Acknowledgement* QueueAcknowledgement(Peer* peer, const Command* command, uint32 sentTime) {
    return Required(TryQueueAcknowledgement(peer, command, sentTime));
}

namespace {

inline bool HasChannel(const Peer* peer, uint8 channelId) {
    return channelId == ConnectionChannelId || channelId < peer->channelCount;
}

} // namespace

OutgoingCommand* QueueOutgoingCommand(Peer* peer, const Command* command, Packet* packet,
                                      uint32 fragmentOffset, uint16 fragmentLength) {
    if (!HasChannel(peer, command->header.channelId))
        return nullptr;
    return Required(TryQueueOutgoingCommand(peer, command, packet, fragmentOffset, fragmentLength));
}

OutgoingCommand* TryQueueOutgoingCommand(Peer* peer, const Command* command, Packet* packet,
                                         uint32 fragmentOffset, uint16 fragmentLength) {
    uint8 channelId = command->header.channelId;
    if (!HasChannel(peer, channelId))
        return nullptr;
    auto* outgoing =
        static_cast<OutgoingCommand*>(TryTakeRecord(&SlotsOf(peer)->outgoingRecords, OutgoingRecordSize));
    if (outgoing == nullptr) {
        NoteAllocationFailure(peer);
        return nullptr;
    }
    peer->outgoingDataTotal += command->header.commandLength + fragmentLength;
    if (channelId == ConnectionChannelId) {
        outgoing->reliableSequenceNumber = ++peer->outgoingReliableSequenceNumber;
        outgoing->unreliableSequenceNumber = 0;
    } else {
        Channel* channel = &peer->channels[channelId];
        if ((command->header.flags & CommandFlagAcknowledge) != 0) {
            outgoing->reliableSequenceNumber = ++channel->outgoingReliableSequenceNumber;
            outgoing->unreliableSequenceNumber = 0;
        } else {
            outgoing->reliableSequenceNumber = channel->outgoingReliableSequenceNumber;
            outgoing->unreliableSequenceNumber = ++channel->outgoingUnreliableSequenceNumber;
        }
    }
    outgoing->roundTripTimeout = 0;
    outgoing->roundTripTimeoutLimit = 0;
    outgoing->fragmentOffset = fragmentOffset;
    outgoing->fragmentLength = fragmentLength;
    outgoing->packet = packet;
    outgoing->command = *command;
    outgoing->command.header.reliableSequenceNumber = HostToNet32(outgoing->reliableSequenceNumber);
    if (packet != nullptr)
        ++packet->referenceCount;
    List* queue = (command->header.flags & CommandFlagAcknowledge) != 0 ? &peer->outgoingReliableCommands
                                                                      : &peer->outgoingUnreliableCommands;
    WaitAtBack(peer, queue, outgoing);
    MarkForVisit(peer);
    return outgoing;
}

// What the network can make a host hold: every received data command not yet
// handed out, at its IncomingCost (a packet in reassembly at its whole
// announced length). Two bounds, both checked here and nowhere else:
// - A peer holds at most PeerReceiveBudget. The packet a channel waits for
//   next is still taken in while the peer holds no more than its budget, so a
//   channel never stalls behind packets held for later ones; that exemption
//   does not add up over channels, so whatever a peer sends, on however many
//   channels, it holds at most its budget plus one largest packet.
// - The host holds at most its limit. Each slot is guaranteed limit / (2 x
//   slots); the other half is shared, first come, by whatever slots hold past
//   their guarantee. So the host never holds more than its limit, under
//   pressure the slots holding most are the ones refused, and a peer within
//   its guarantee is never refused because of others.
bool AdmitHeld(const Peer* peer, uint64_t bytes, bool nextInLine) {
    HostHoldings& host = SlotsOf(peer)->held;
    const uint64_t held = HoldingsOf(peer)->bytes;
    const uint64_t pastBefore = held > host.guarantee ? held - host.guarantee : 0;
    const uint64_t pastAfter = held + bytes > host.guarantee ? held + bytes - host.guarantee : 0;
    const bool withinBudget = held + bytes <= PeerReceiveBudget || (nextInLine && held <= PeerReceiveBudget);
    if (withinBudget && host.shared - pastBefore + pastAfter <= host.limit - host.limit / 2)
        return true;
    ++host.refused;
    ++StatisticsOf(peer)->budgetRefused;
    return false;
}

namespace {

void AddHeld(Peer* peer, uint64_t bytes) {
    HostHoldings& host = SlotsOf(peer)->held;
    uint64_t& held = HoldingsOf(peer)->bytes;
    const uint64_t pastBefore = held > host.guarantee ? held - host.guarantee : 0;
    held += bytes;
    host.bytes += bytes;
    host.shared += (held > host.guarantee ? held - host.guarantee : 0) - pastBefore;
}

} // namespace

void ReleaseHeld(Peer* peer, uint64_t bytes) {
    HostHoldings& host = SlotsOf(peer)->held;
    uint64_t& held = HoldingsOf(peer)->bytes;
    // Less held than given back means the books disagree: a fault to find,
    // not a figure to clamp.
    assert(bytes <= held && bytes <= host.bytes);
    const uint64_t pastBefore = held > host.guarantee ? held - host.guarantee : 0;
    held -= bytes;
    host.bytes -= bytes;
    host.shared -= pastBefore - (held > host.guarantee ? held - host.guarantee : 0);
}

namespace {

// A received data command refused for lying past the sequence window.
void NoteWindowRefusal(const Peer* peer) {
    ++SlotsOf(peer)->held.windowRefused;
    ++StatisticsOf(peer)->windowRefused;
}

// A long queue gets an index: for each bucket of 64 consecutive sequence
// numbers, its last entry. Entries of one queue lie within a window of
// sequence numbers narrower than the ring, so a bucket never holds two runs.
inline constexpr uint32 IndexBucketShift = 6;
inline constexpr uint32 IndexBuckets = 1024;
static_assert(ReliableSequenceWindow <= (IndexBuckets - 1) << IndexBucketShift);
// Steps a filing may walk a queue from its back before the queue is indexed.
inline constexpr uint32 UnindexedSteps = 32;

inline bool IsUnreliable(const IncomingCommand* incoming) {
    return CommandCode(&incoming->command) == ProtocolCommand::SendUnreliable;
}
inline uint32 KeyOf(const ListNode* node, bool unreliable) {
    auto* incoming = reinterpret_cast<const IncomingCommand*>(node);
    return unreliable ? incoming->unreliableSequenceNumber : incoming->reliableSequenceNumber;
}
inline uint32 BucketOf(uint32 key) { return (key >> IndexBucketShift) % IndexBuckets; }

} // namespace

struct SequenceIndex {
    ListNode* last[IndexBuckets];
};
const uint32 SequenceIndexBytes = sizeof(SequenceIndex);

namespace {

// The index of a channel's queue, or null while it has none.
SequenceIndex* IndexOf(const Peer* peer, uint8 channelId, bool unreliable) {
    SequenceIndex** indexes = HoldingsOf(peer)->indexes;
    return indexes != nullptr ? indexes[2 * channelId + (unreliable ? 1 : 0)] : nullptr;
}

// Indexes a queue that grew long; the slot's table of indexes comes with its
// first one. Null when there is no memory for it: the queue is then walked.
SequenceIndex* BuildIndex(Peer* peer, uint8 channelId, List* queue, bool unreliable) {
    SlotHoldings* holdings = HoldingsOf(peer);
    if (holdings->indexes == nullptr) {
        holdings->indexes = static_cast<SequenceIndex**>(
            TryAllocateZeroedMemory(2 * MaximumChannelCount, sizeof(SequenceIndex*)));
        if (holdings->indexes == nullptr)
            return nullptr;
    }
    auto* index = static_cast<SequenceIndex*>(TryAllocateZeroedMemory(1, sizeof(SequenceIndex)));
    if (index == nullptr)
        return nullptr;
    // Ascending order: the last write of each bucket is its last entry.
    for (ListNode* node = ListBegin(queue); node != ListEnd(queue); node = node->next)
        index->last[BucketOf(KeyOf(node, unreliable))] = node;
    AddHeld(peer, sizeof(SequenceIndex));
    holdings->indexes[2 * channelId + (unreliable ? 1 : 0)] = index;
    return index;
}

// Where `key` goes in a queue sorted by serial order: the entry to insert
// after (the sentinel for the front), or null when an entry has that key.
// *found is set to that entry. Arrivals in order take the first test.
ListNode* FindPlace(Peer* peer, uint8 channelId, List* queue, bool unreliable, uint32 key, ListNode** found) {
    *found = nullptr;
    ListNode* end = ListEnd(queue);
    ListNode* back = ListBack(queue);
    if (back == end)
        return end;
    uint32 backKey = KeyOf(back, unreliable);
    if (SequenceIsBefore(backKey, key))
        return back;
    if (backKey == key)
        return *found = back, nullptr;
    ListNode* front = ListFront(queue);
    uint32 frontKey = KeyOf(front, unreliable);
    if (SequenceIsBefore(key, frontKey))
        return end;
    if (frontKey == key)
        return *found = front, nullptr;

    // Strictly between the front and the back, so an entry before it exists.
    SequenceIndex* index = IndexOf(peer, channelId, unreliable);
    if (index == nullptr) {
        // The front is before the key, so the walk ends there at the latest.
        ListNode* node = back->previous;
        for (uint32 steps = 0;; ++steps, node = node->previous) {
            if (steps == UnindexedSteps && (index = BuildIndex(peer, channelId, queue, unreliable)) != nullptr)
                break;
            uint32 nodeKey = KeyOf(node, unreliable);
            if (nodeKey == key)
                return *found = node, nullptr;
            if (SequenceIsBefore(nodeKey, key))
                return node;
        }
    }
    uint32 bucket = BucketOf(key);
    ListNode* node = index->last[bucket];
    if (node == nullptr) {
        // The nearest earlier bucket with an entry; the front's bucket at the latest.
        for (uint32 i = 1; i < IndexBuckets; ++i) {
            bucket = (bucket + IndexBuckets - 1) % IndexBuckets;
            if (index->last[bucket] != nullptr)
                return index->last[bucket];
        }
        return end;
    }
    // Back over this bucket's later entries: at most a bucket's width.
    while (SequenceIsBefore(key, KeyOf(node, unreliable)))
        node = node->previous;
    if (KeyOf(node, unreliable) == key)
        return *found = node, nullptr;
    return node;
}

void IndexInserted(const Peer* peer, const IncomingCommand* incoming, bool unreliable) {
    SequenceIndex* index = IndexOf(peer, incoming->command.header.channelId, unreliable);
    if (index == nullptr)
        return;
    uint32 key = KeyOf(&incoming->node, unreliable);
    ListNode*& last = index->last[BucketOf(key)];
    if (last == nullptr || SequenceIsBefore(KeyOf(last, unreliable), key))
        last = const_cast<ListNode*>(&incoming->node);
}

IncomingCommand* Drop(Packet* packet, Filing* filing, Filing outcome) {
    if (filing != nullptr)
        *filing = outcome;
    // A packet nobody holds would be left over when its command is dropped.
    if (packet != nullptr && packet->referenceCount == 0)
        DestroyPacket(packet);
    return nullptr;
}

inline uint32 FragmentWords(uint32 fragmentCount) {
    // In 64 bits so a count near 2^32 cannot wrap to nothing.
    return uint32((uint64_t(fragmentCount) + 31) / 32);
}

} // namespace

uint64_t IncomingCost(uint32 dataLength, uint32 fragmentCount) {
    return sizeof(IncomingCommand) + sizeof(Packet) + uint64_t(dataLength) +
           uint64_t(FragmentWords(fragmentCount)) * sizeof(uint32);
}

Filing AdmitReliable(const Peer* peer, const Channel* channel, uint32 reliableSequenceNumber, uint64_t bytes) {
    uint32 ahead = reliableSequenceNumber - channel->incomingReliableSequenceNumber;
    if (ahead > ReliableSequenceWindow) {
        NoteWindowRefusal(peer);
        return Filing::Refused;
    }
    return AdmitHeld(peer, bytes, ahead == 1) ? Filing::Queued : Filing::Refused;
}

IncomingCommand* FileIncomingCommand(Peer* peer, const Command* command, Packet* packet, uint32 fragmentCount,
                                     Filing* filing) {
    uint8 channelId = command->header.channelId;
    if (channelId >= peer->channelCount)
        return Drop(packet, filing, Filing::Duplicate);
    Channel* channel = &peer->channels[channelId];
    uint32 reliableSequenceNumber = command->header.reliableSequenceNumber;
    // The kind decides the queue: an unreliable number may wrap to 0.
    const bool unreliable = CommandCode(command) == ProtocolCommand::SendUnreliable;
    uint32 unreliableSequenceNumber =
        unreliable ? NetToHost32(command->sendUnreliable.unreliableSequenceNumber) : 0;
    uint64_t cost = IncomingCost(packet != nullptr ? packet->dataLength : 0, fragmentCount);

    List* queue;
    uint32 key;
    if (!unreliable) {
        if (!SequenceIsBefore(channel->incomingReliableSequenceNumber, reliableSequenceNumber))
            return Drop(packet, filing, Filing::Duplicate); // delivered already
        Filing admitted = AdmitReliable(peer, channel, reliableSequenceNumber, cost);
        if (admitted != Filing::Queued)
            return Drop(packet, filing, admitted);
        queue = &channel->incomingReliableCommands;
        key = reliableSequenceNumber;
    } else {
        if (SequenceIsBefore(reliableSequenceNumber, channel->incomingReliableSequenceNumber) ||
            !SequenceIsBefore(channel->incomingUnreliableSequenceNumber, unreliableSequenceNumber))
            return Drop(packet, filing, Filing::Duplicate);
        queue = &channel->incomingUnreliableCommands;
        key = unreliableSequenceNumber;
        // Nothing unreliable is owed: past the budget it is simply dropped, and
        // the queue stays within one window of numbers so its index holds.
        if (!AdmitHeld(peer, cost, false))
            return Drop(packet, filing, Filing::Refused);
        if (!ListEmpty(queue)) {
            uint32 frontKey = KeyOf(ListFront(queue), true);
            uint32 backKey = KeyOf(ListBack(queue), true);
            uint32 low = SequenceIsBefore(key, frontKey) ? key : frontKey;
            uint32 high = SequenceIsBefore(backKey, key) ? key : backKey;
            if (high - low > ReliableSequenceWindow) {
                NoteWindowRefusal(peer);
                return Drop(packet, filing, Filing::Refused);
            }
        }
    }

    ListNode* found;
    ListNode* position = FindPlace(peer, channelId, queue, unreliable, key, &found);
    if (position == nullptr)
        return Drop(packet, filing, Filing::Duplicate);

    auto* incoming =
        static_cast<IncomingCommand*>(TryTakeRecord(&SlotsOf(peer)->incomingRecords, sizeof(IncomingCommand)));
    uint32* fragments = nullptr;
    if (incoming != nullptr && fragmentCount > 0) {
        fragments = static_cast<uint32*>(TryAllocateZeroedMemory(FragmentWords(fragmentCount), sizeof(uint32)));
        if (fragments == nullptr)
            GiveRecord(&SlotsOf(peer)->incomingRecords, std::exchange(incoming, nullptr));
    }
    if (incoming == nullptr) {
        NoteAllocationFailure(peer);
        return Drop(packet, filing, Filing::Refused);
    }
    incoming->reliableSequenceNumber = reliableSequenceNumber;
    incoming->unreliableSequenceNumber = unreliableSequenceNumber;
    incoming->command = *command;
    incoming->fragmentCount = fragmentCount;
    incoming->fragmentsRemaining = fragmentCount;
    incoming->packet = packet;
    incoming->fragments = fragments;
    if (packet != nullptr)
        ++packet->referenceCount;
    InsertListNode(position->next, &incoming->node);
    IndexInserted(peer, incoming, unreliable);
    AddHeld(peer, cost);
    ChannelStatistics& counts = ChannelCountsOf(peer)[channelId].queues;
    ++(unreliable ? counts.unreliableWaiting : counts.reliableWaiting);
    MarkForDispatch(peer);
    if (filing != nullptr)
        *filing = Filing::Queued;
    return incoming;
}

IncomingCommand* QueueIncomingCommand(Peer* peer, const Command* command, Packet* packet,
                                      uint32 fragmentCount) {
    return FileIncomingCommand(peer, command, packet, fragmentCount, nullptr);
}

IncomingCommand* FindIncomingCommand(Peer* peer, uint8 channelId, uint32 reliableSequenceNumber) {
    if (channelId >= peer->channelCount)
        return nullptr;
    ListNode* found;
    FindPlace(peer, channelId, &peer->channels[channelId].incomingReliableCommands, false, reliableSequenceNumber,
              &found);
    return reinterpret_cast<IncomingCommand*>(found);
}

void RemoveIncomingCommand(Peer* peer, IncomingCommand* incoming) {
    const bool unreliable = IsUnreliable(incoming);
    const uint8 channelId = incoming->command.header.channelId;
    if (SequenceIndex* index = IndexOf(peer, channelId, unreliable)) {
        uint32 bucket = BucketOf(KeyOf(&incoming->node, unreliable));
        if (index->last[bucket] == &incoming->node) {
            ListNode* previous = incoming->node.previous;
            Channel* channel = &peer->channels[channelId];
            List* queue = unreliable ? &channel->incomingUnreliableCommands : &channel->incomingReliableCommands;
            index->last[bucket] =
                previous != ListEnd(queue) && BucketOf(KeyOf(previous, unreliable)) == bucket ? previous : nullptr;
        }
    }
    RemoveListNode(&incoming->node);
    ChannelStatistics& counts = ChannelCountsOf(peer)[channelId].queues;
    --(unreliable ? counts.unreliableWaiting : counts.reliableWaiting);
    ReleaseHeld(peer, IncomingCost(incoming->packet != nullptr ? incoming->packet->dataLength : 0,
                                   incoming->fragmentCount));
}

void PingPeer(Peer* peer) {
    if (peer->state != PeerState::Connected)
        return;
    Command command = MakeCommand(ProtocolCommand::Ping, ConnectionChannelId, CommandFlagAcknowledge,
                                  sizeof(PingCommand));
    QueueOutgoingCommand(peer, &command, nullptr, 0, 0);
}

} // namespace Kivo
