// Peers: one slot of a host's table per connection, with its channels, its
// statistics and five command queues, and what the slots of a host share
// (the slot table: the default mtu, the active-slot bitmap and each slot's
// receive holdings).
//
// Folder peer/ may use core/, protocol/ and platform/, never a folder above
// it.
#ifndef KIVO_PEER_H
#define KIVO_PEER_H

#include "Kivo.h"
#include "core/DueHeap.h"
#include "core/Memory.h"
#include "core/ServiceTime.h"
#include "platform/Endpoint.h"

#include <bit>

namespace Kivo {

inline constexpr uint32 PacketThrottleScale = 32;
inline constexpr uint32 DefaultPacketThrottleAcceleration = 2;
inline constexpr uint32 DefaultPacketThrottleDeceleration = 2;
inline constexpr uint32 DefaultPacketThrottleInterval = 5000; // milliseconds
inline constexpr uint32 DefaultRoundTripTime = 500;          // milliseconds
// The longest round-trip sample taken in: a slow answer counts as this slow.
inline constexpr uint32 LongestRoundTripSample = 5000; // milliseconds

struct SequenceIndex; // built by the queues for a queue that grew long
struct SecureSlot;    // a secure host's per-slot protection (peer/SecureSlot.h)
struct SlotTransport; // a connection's transport past the plain protocol (peer/Congestion.h)
// What one sequence index adds to its slot's holdings.
extern const uint32 SequenceIndexBytes;

// What one slot makes the host hold for data received and not yet
// delivered, kept beside the slot so the public peer record is unchanged.
struct SlotHoldings {
    uint64_t bytes;          // counted against PeerReceiveBudget and the host's bound (AdmitHeld)
    SequenceIndex** indexes; // two per channel (reliable, unreliable), or none yet
    // No sent reliable command falls due before it. The oldest command is
    // not always the first due (one sent again waits twice as long), so the
    // resend check goes by this, not by the peer's nextTimeout; an
    // acknowledgement may leave it early, which costs one check that finds
    // nothing due and sets it again.
    uint32 resendDue;
};

// What a slot knows of its connection's life beyond the public record.
struct SlotLife {
    uint32 lastHeard;        // service time of the last datagram of the connection (or its Connect)
    uint32 connectedTimeout; // milliseconds of silence that give the connected peer up
    uint32 lingerSince;      // while lingering: when DisconnectPeerLater was asked
    bool lingering;          // DisconnectPeerLater: the Disconnect waits for the queues to empty
    bool sampled;            // roundTripTime holds a measurement, not the start value
    bool known;              // the application has the slot: ConnectHost, or a Connect event
    DisconnectReason ending; // for a Zombie: why its connection ended
    SecureRefusal refusal;   // for a Zombie ending Refused: why
    PeerEnd end;             // how the slot's last connection ended
    // The connection this slot ended by acknowledging the other side's
    // Disconnect, so that a repeat of that Disconnect is acknowledged again.
    Endpoint endedAddress;
    uint32 endedChallenge;
    uint32 endedAt;
    uint16 endedOutgoingPeerId;
    bool endedByRemote;
};

// A connection by name still trying its addresses (ConnectHostByName): the
// Connect goes to each candidate once its turn has come, ConnectRaceDelay
// after the one before, and the first that answers becomes the slot's
// address. Made when the attempt starts, freed when it is decided or the
// slot is reset.
struct SlotRace {
    Endpoint candidates[ConnectRaceLimit];
    uint32 count;     // candidates, at least 2
    uint32 started;   // the first `started` have been sent the Connect
    uint32 startedAt; // service time the first one was started
};

// Where a slot's connection is, in either family, beside the public record
// (whose IPv4 `address` mirrors it, a placeholder for an IPv6 peer). Every
// compare with a datagram's source and every send goes by `endpoint`.
struct SlotAddress {
    Endpoint endpoint; // zero when the slot is free
    SlotRace* race;    // a connection by name not yet decided, or null
};

// The send and receive rates: bytes per bucket of 128 ms of service time,
// the last eight buckets making the last second.
inline constexpr uint32 RateBucketShift = 7;
inline constexpr uint32 RateBuckets = 8;
// Service times >> RateBucketShift wrap at this: bucket numbers are compared
// within it.
inline constexpr uint32 RateEpochMask = (uint32(1) << (32 - RateBucketShift)) - 1;

// A connection's figures beyond the public record (GetPeerStatistics), kept
// beside the slot. Each is counted where its event happens, by a few
// increments on the service time already read: reading them walks nothing.
struct SlotStatistics {
    // From the moment the slot was last taken (StartSlotStatistics); a
    // reset on disconnect leaves them, so they stay readable after the
    // Disconnect event.
    uint64_t datagramsSent;
    uint64_t datagramsReceived;
    uint64_t bytesSent;
    uint64_t bytesReceived;
    uint64_t packetsSent;
    uint64_t packetsReceived;
    uint64_t commandsResent;
    uint64_t bytesResent;
    uint64_t budgetRefused;
    uint64_t windowRefused;
    uint64_t throttleDropped;
    uint64_t commandsResentEarly; // of commandsResent, those found lost from acknowledgements
    // Incoming loss, smoothed like packetLoss over periods of the same
    // length: data commands expected in the period (received, and the
    // unreliable numbers skipped) and of those lost (skipped, or reliable
    // ones received again).
    uint32 incomingExpected;
    uint32 incomingLost;
    uint32 incomingLossEpoch;
    uint32 incomingLoss;
    uint32 incomingLossVariance;
    // The rate buckets: rateEpoch is the newest bucket's number.
    uint32 rateEpoch;
    uint32 sentIn[RateBuckets];
    uint32 receivedIn[RateBuckets];
    // The record's own figures when the slot was last freed, which the reset
    // puts back to their start values.
    uint32 endRoundTripTime;
    uint32 endRoundTripTimeVariance;
    uint32 endPacketLoss;
    uint32 endPacketLossVariance;
    uint32 endMtu;
    uint32 endWindowSize;
    uint32 endPacketThrottle;
    // Kept by the queues in every state, never reset: payload bytes of the
    // commands waiting in outgoingReliableCommands and
    // outgoingUnreliableCommands.
    uint64_t reliableBytesQueued;
    uint64_t unreliableBytesQueued;
};

// What one channel counts beside its public record, in the same block as the
// channel table (after its last entry), so it comes and goes with the table.
struct ChannelCounts {
    ChannelStatistics queues;  // what GetChannelStatistics reads
    uint32 highestUnreliable;  // the highest unreliable number received on it, for its gaps
};

// What all the slots of one host hold together (AdmitHeld), and what was
// refused for it.
struct HostHoldings {
    uint64_t bytes;      // every slot's SlotHoldings::bytes together
    uint64_t limit;      // the host-wide bound
    uint64_t guarantee;  // per slot: limit / (2 x slots)
    uint64_t shared;     // of bytes, what slots hold past their guarantee
    uint64_t refused;    // data commands refused for a budget or the bound, ever
    uint64_t windowRefused;      // data commands refused for lying past the sequence window, ever
    uint64_t allocationFailures; // received data the system had no memory for, ever
};

// What the slots of one host share. It is the first member of the host
// record, so a slot reaches it through its host pointer without knowing the
// rest of the host.
struct SlotTable {
    uint32 mtu;             // every slot takes it over when reset
    uint64_t* activeSlots;  // a bit per slot that is not Disconnected
    // A bit per slot that may have an event to hand out (a packet filed or
    // completed, a Zombie's Disconnect): dispatch visits only those, and
    // clears the bit of a slot that had nothing.
    uint64_t* dispatchMarks;
    uint32 markedSlots;     // bits set in dispatchMarks: none means nothing to hand out
    SlotHoldings* holdings; // one per slot
    SlotLife* life;         // one per slot
    SlotStatistics* statistics; // one per slot
    SlotAddress* addresses;     // one per slot
    SecureSlot* secureSlots; // one per slot on a secure host, else null
    SlotTransport* transports; // one per slot once a transport was set, else null
    TransportSettings transport; // what new connections take over (SetHostTransport)
    // What the send pass visits. A slot is visited when it is marked (it
    // had something queued to go out, an acknowledgement let more of its
    // window out, or its state changed), or when its time in the schedule
    // comes (a resend or the give-up, a ping of a quiet peer, a lingering
    // deadline, the next address of a race, a transport's pacing): every
    // visit sets the slot's next time again, so a pass costs what is active,
    // not what is connected. A time may come early (a datagram heard since
    // puts a ping off), which costs one visit that finds nothing.
    uint64_t* visitMarks;
    uint32 visitCount;  // bits set in visitMarks: any means the host needs a call now
    DueHeap schedule;   // by slot
    HostHoldings held;
    uint32 connectTimeout;   // what new connections of the host take over
    uint32 connectedTimeout;
    // Records the slots make and drop all the time.
    RecordPool outgoingRecords;        // OutgoingCommand
    RecordPool incomingRecords;        // IncomingCommand
    RecordPool acknowledgementRecords; // Acknowledgement
};

inline SlotTable* SlotsOf(const Peer* peer) { return reinterpret_cast<SlotTable*>(peer->host); }
inline SlotHoldings* HoldingsOf(const Peer* peer) { return &SlotsOf(peer)->holdings[peer->incomingPeerId]; }
inline SlotLife* LifeOf(const Peer* peer) { return &SlotsOf(peer)->life[peer->incomingPeerId]; }
inline SlotStatistics* StatisticsOf(const Peer* peer) { return &SlotsOf(peer)->statistics[peer->incomingPeerId]; }
inline SlotAddress* AddressOf(const Peer* peer) { return &SlotsOf(peer)->addresses[peer->incomingPeerId]; }
inline const Endpoint& EndpointOf(const Peer* peer) { return AddressOf(peer)->endpoint; }
// Where the slot's connection is: the endpoint and the public record's
// mirror of it together.
inline void SetPeerEndpoint(Peer* peer, const Endpoint& endpoint) {
    AddressOf(peer)->endpoint = endpoint;
    peer->address = AddressFromEndpoint(endpoint);
}
inline void SetPeerAddress(Peer* peer, const Address& address) { SetPeerEndpoint(peer, EndpointFromAddress(address)); }
// A sender whose port changed keeps its connection.
inline void SetPeerPort(Peer* peer, uint16 port) {
    AddressOf(peer)->endpoint.port = port;
    peer->address.port = port;
}
// The attempt by name is decided (or over): the candidates go.
void EndRace(Peer* peer);
// When the race's next candidate is to be started, if one is left: false
// when none is.
inline bool NextRaceStart(const SlotRace* race, uint32* due) {
    if (race == nullptr || race->started >= race->count)
        return false;
    *due = race->startedAt + race->started * ConnectRaceDelay;
    return true;
}
// A datagram from `source` answers the race when it comes from a candidate
// already sent the Connect: that candidate becomes the slot's address and
// the race ends. False otherwise (nothing changes).
bool TakeRaceAnswer(Peer* peer, const Endpoint& source);
// The channels' counts, behind the table: channelCount entries (none without a table).
inline ChannelCounts* ChannelCountsOf(const Peer* peer) {
    return reinterpret_cast<ChannelCounts*>(peer->channels + peer->channelCount);
}

// A bit-per-slot table with a count of the bits set: set and cleared here
// alone, so that the count stays true.
inline void SetCountedMark(uint64_t* marks, uint32* count, uint32 slot) {
    uint64_t& word = marks[slot >> 6];
    const uint64_t bit = uint64_t(1) << (slot & 63);
    *count += (word & bit) == 0 ? 1 : 0;
    word |= bit;
}
inline void ClearCountedMark(uint64_t* marks, uint32* count, uint32 slot) {
    uint64_t& word = marks[slot >> 6];
    const uint64_t bit = uint64_t(1) << (slot & 63);
    *count -= (word & bit) != 0 ? 1 : 0;
    word &= ~bit;
}
inline void MarkForVisit(Peer* peer) {
    SlotTable* slots = SlotsOf(peer);
    SetCountedMark(slots->visitMarks, &slots->visitCount, peer->incomingPeerId);
}
inline void ClearVisitMark(SlotTable* slots, uint32 slot) {
    ClearCountedMark(slots->visitMarks, &slots->visitCount, slot);
}
// Every slot that leaves Disconnected is marked, and unmarked when it is
// reset, so the passes over a large and mostly idle table visit only the
// slots that can have something to do, in slot order; the send pass visits
// it at once, which schedules it.
inline void ActivateSlot(Peer* peer) {
    SlotsOf(peer)->activeSlots[peer->incomingPeerId >> 6] |= uint64_t(1) << (peer->incomingPeerId & 63);
    MarkForVisit(peer);
}
inline void DeactivateSlot(Peer* peer) {
    SlotsOf(peer)->activeSlots[peer->incomingPeerId >> 6] &= ~(uint64_t(1) << (peer->incomingPeerId & 63));
}
inline void MarkForDispatch(Peer* peer) {
    SlotTable* slots = SlotsOf(peer);
    SetCountedMark(slots->dispatchMarks, &slots->markedSlots, peer->incomingPeerId);
}
inline void ClearDispatchMark(Peer* peer) {
    SlotTable* slots = SlotsOf(peer);
    ClearCountedMark(slots->dispatchMarks, &slots->markedSlots, peer->incomingPeerId);
}
// The first slot marked in a bit-per-slot table at or after `from` and below
// `limit`, or `limit`.
inline uint32 NextMarkedSlot(const uint64_t* marks, uint32 from, uint32 limit) {
    while (from < limit) {
        uint64_t word = marks[from >> 6] >> (from & 63);
        if (word != 0) {
            uint32 slot = from + uint32(std::countr_zero(word));
            return slot < limit ? slot : limit;
        }
        from = (from | 63) + 1;
    }
    return limit;
}
inline uint32 NextActiveSlot(const SlotTable* slots, uint32 from, uint32 limit) {
    return NextMarkedSlot(slots->activeSlots, from, limit);
}

// One step of the smoothing every measured figure of a peer goes through:
// the mean moves an eighth of the way towards the sample, and the deviation
// keeps three quarters of itself plus a quarter of the sample's distance
// from the moved mean.
inline void SmoothSample(uint32* mean, uint32* deviation, uint32 sample) {
    *deviation -= *deviation / 4;
    if (sample >= *mean) {
        *mean += (sample - *mean) / 8;
        *deviation += (sample - *mean) / 4;
    } else {
        *mean -= (*mean - sample) / 8;
        *deviation += (*mean - sample) / 4;
    }
}

// A table of count channels with every counter at 0 and empty queues, with
// their ChannelCounts behind it.
Channel* AllocateChannels(uint32 count);
// The same for a peer that asked over the network: null when there is no memory.
Channel* TryAllocateChannels(uint32 count);

// Every field back to its reset value and every queue emptied; host,
// incomingPeerId and data are kept, and so is how the last connection ended.
void ResetPeer(Peer* peer);
// Ends the slot's connection: notes why and its figures (PeerEnd), then
// resets it. True when the application has the slot, so that it is to be
// told with a Disconnect event; a slot it never saw goes quietly.
bool EndConnection(Peer* peer, DisconnectReason reason);
// How long the peer may go unheard in its state before it is given up, and
// how long it has been unheard: a last datagram later than the service time
// means the clock was moved back, and counts as just heard.
uint32 SilenceAllowed(const Peer* peer);
uint32 SilenceOf(const Peer* peer);
// The most an unconfirmed Connect may hold a slot of the accepting side.
inline constexpr uint32 HalfOpenLife = 5000; // milliseconds
// Frees the queues and the channel table, releasing every packet reference
// they held; nothing else changes.
void ResetPeerQueues(Peer* peer);
// The same for what goes out (acknowledgements owed, commands queued and
// sent), keeping what arrived to be handed out.
void ResetOutgoingQueues(Peer* peer);
// Empty one queue, its records back to the host's pools.
void ResetOutgoingCommands(SlotTable* slots, List* list);
void ResetIncomingCommands(SlotTable* slots, List* list);

// Numbers a copy of command and files it by its acknowledge flag; takes one
// reference to packet. commandLength is header and body only, host order.
// Null only when the command names a channel the peer does not have.
OutgoingCommand* QueueOutgoingCommand(Peer* peer, const Command* command, Packet* packet,
                                      uint32 fragmentOffset, uint16 fragmentLength);
// The same for what the network asks for: also null, and counted, when there
// is no memory for the record.
OutgoingCommand* TryQueueOutgoingCommand(Peer* peer, const Command* command, Packet* packet,
                                         uint32 fragmentOffset, uint16 fragmentLength);
// Files a received data command in sequence order on its channel; null when it
// is a duplicate or stale, or refused (see FileIncomingCommand), in which case
// an unheld packet is destroyed.
IncomingCommand* QueueIncomingCommand(Peer* peer, const Command* command, Packet* packet,
                                      uint32 fragmentCount);

// What became of a received data command.
enum class Filing : uint8 {
    Queued,    // filed; acknowledged
    Duplicate, // delivered or held already, stale, or for no channel; acknowledged all the same
    Refused,   // past the sequence window or the peer's budget: not acknowledged, so sent again later
};
// QueueIncomingCommand, telling what became of the command.
IncomingCommand* FileIncomingCommand(Peer* peer, const Command* command, Packet* packet, uint32 fragmentCount,
                                     Filing* filing);
// Whether the peer may make its host hold `bytes` more of received data:
// within the peer's budget and the host's limit (the rule is in Queues.cpp).
// nextInLine: the bytes are for the packet its channel waits for next. A
// refusal is counted.
bool AdmitHeld(const Peer* peer, uint64_t bytes, bool nextInLine);
// Gives back what an entry held; the host's figures follow.
void ReleaseHeld(Peer* peer, uint64_t bytes);
// Received data the system had no memory for: counted, the command refused.
// (A free slot's figures belong to its last connection, and stay as they are.)
inline void NoteAllocationFailure(const Peer* peer) {
    ++SlotsOf(peer)->held.allocationFailures;
    if (peer->state != PeerState::Disconnected)
        ++StatisticsOf(peer)->budgetRefused;
}
// Whether a new reliable entry numbered reliableSequenceNumber that holds
// `bytes` may be filed on the channel: Refused past the window or AdmitHeld's
// bounds.
Filing AdmitReliable(const Peer* peer, const Channel* channel, uint32 reliableSequenceNumber, uint64_t bytes);
// What a queued entry holding a packet of dataLength bytes and fragmentCount
// fragment bits costs against the budget.
uint64_t IncomingCost(uint32 dataLength, uint32 fragmentCount);
// The reliable entry of the channel filed under that number, or null.
IncomingCommand* FindIncomingCommand(Peer* peer, uint8 channelId, uint32 reliableSequenceNumber);
// Unlinks a queued entry from its channel queue and gives its cost back;
// the caller frees it.
void RemoveIncomingCommand(Peer* peer, IncomingCommand* incoming);
Acknowledgement* QueueAcknowledgement(Peer* peer, const Command* command, uint32 sentTime);
// The same, or null (counted) when there is no memory: the command goes
// unacknowledged, so its sender sends it again.
Acknowledgement* TryQueueAcknowledgement(Peer* peer, const Command* command, uint32 sentTime);
// Queues a Ping on a connected peer; does nothing otherwise.
void PingPeer(Peer* peer);

// ------------------------------------------------------------- statistics

// A slot taken for a new connection counts from nothing.
void StartSlotStatistics(Peer* peer);
// Keeps the record's figures that a reset puts back, for reading after the
// slot's Disconnect; ResetPeer calls it for a slot in use.
void KeepEndFigures(Peer* peer);
// Moves the rate buckets on to the service time's bucket, emptying those
// passed over; out of line, as it runs once per bucket at most.
void AdvanceRateBuckets(SlotStatistics* statistics, uint32 epoch);
inline uint32* RateBucket(SlotStatistics* statistics, uint32* buckets) {
    const uint32 epoch = (serviceTime >> RateBucketShift) & RateEpochMask;
    if (epoch != statistics->rateEpoch)
        AdvanceRateBuckets(statistics, epoch);
    return &buckets[epoch % RateBuckets];
}
// A datagram of the connection handed to the socket, or taken in.
inline void CountSent(Peer* peer, uint32 bytes) {
    SlotStatistics* statistics = StatisticsOf(peer);
    ++statistics->datagramsSent;
    statistics->bytesSent += bytes;
    *RateBucket(statistics, statistics->sentIn) += bytes;
}
inline void CountReceived(Peer* peer, uint32 bytes) {
    SlotStatistics* statistics = StatisticsOf(peer);
    ++statistics->datagramsReceived;
    statistics->bytesReceived += bytes;
    *RateBucket(statistics, statistics->receivedIn) += bytes;
}
// A received reliable data command (lost: received again); an unreliable one
// numbered `number` on the channel, whose skipped numbers count as lost.
inline void CountReliableIncoming(Peer* peer, bool again) {
    SlotStatistics* statistics = StatisticsOf(peer);
    ++statistics->incomingExpected;
    statistics->incomingLost += again ? 1 : 0;
}
void CountUnreliableIncoming(Peer* peer, uint8 channelId, uint32 number);
// Folds the period's incoming loss into the smoothed figure once a period of
// `interval` has passed.
void UpdateIncomingLoss(Peer* peer, uint32 interval);

// The figures of a slot and of one of its channels, copied into the caller's
// record up to its size: 0, or -1 for a size too small for any figure (or
// a channel the slot does not have).
int32 GetPeerStatistics(const Peer* peer, PeerStatistics* statistics, uint32 statisticsSize);
int32 GetChannelStatistics(const Peer* peer, uint8 channelId, ChannelStatistics* statistics, uint32 statisticsSize);

// The queues waiting to be sent (outgoingReliableCommands and
// outgoingUnreliableCommands) go through these, which keep the queued bytes,
// the channels' counts and the waiting stamps: while a command waits its
// sentTime says since when, and the stamps never decrease from a queue's
// front to its back, so the front's is the oldest (GetPeerStatistics reads
// that one alone). The first send sets sentTime to the transmission's time.
// At the back, stamped now; at the front (a command sent again), with the
// front's stamp, which it takes over.
void WaitAtBack(Peer* peer, List* queue, OutgoingCommand* command);
void WaitAtFront(Peer* peer, List* queue, OutgoingCommand* command);
// Before `position` (a node of the queue, or its end), with its stamp.
void WaitBefore(Peer* peer, List* queue, ListNode* position, OutgoingCommand* command);
// Unlinks a waiting command for sending or dropping; inline, as the send
// path takes every command off its queue through it.
inline void StopWaiting(Peer* peer, OutgoingCommand* command) {
    ListNode* node = &command->node;
    node->previous->next = node->next;
    node->next->previous = node->previous;
    const bool reliable = (command->command.header.flags & CommandFlagAcknowledge) != 0;
    SlotStatistics* statistics = StatisticsOf(peer);
    (reliable ? statistics->reliableBytesQueued : statistics->unreliableBytesQueued) -= command->fragmentLength;
    const uint8 channelId = command->command.header.channelId;
    if (channelId < peer->channelCount) {
        ChannelStatistics& queues = ChannelCountsOf(peer)[channelId].queues;
        --(reliable ? queues.reliableQueued : queues.unreliableQueued);
    }
}

// 0 queued; -1 refused (peer not connected, no such channel, or a packet
// longer than MaximumPacketLength), packet untouched.
int32 SendPacket(Peer* peer, uint8 channelId, Packet* packet);
// The same, telling why it refused; the one place of the refusal rule.
SendRefusal SendPacketChecked(Peer* peer, uint8 channelId, Packet* packet);
// The next deliverable packet of the channel, now the caller's, or null.
Packet* ReceivePacket(Peer* peer, uint8 channelId);

void ConfigurePeerThrottle(Peer* peer, uint32 interval, uint32 acceleration, uint32 deceleration);
// Moves the packet throttle by one round-trip sample: 1 opened, -1 closed, 0 otherwise.
int32 ThrottlePeer(Peer* peer, uint32 roundTripTime);

} // namespace Kivo

#endif
