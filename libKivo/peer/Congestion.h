// A connection's transport beyond the plain protocol, on a host that set one
// (SetHostTransport): the window negotiated past MaximumWindowSize, loss
// found from acknowledgements, and a model-based congestion control that
// paces what goes out.
//
// The model follows the bottleneck-bandwidth and round-trip approach
// (Cardwell et al., "BBR: Congestion-Based Congestion Control", 2016): the
// delivery rate measured from acknowledgements, its maximum over the last ten
// rounds taken as the bottleneck's rate, the least round trip of ten seconds
// as the path's; sends are paced at a gain times that rate and what is in
// flight is bounded by a gain times their product. Loss alone does not cut
// the rate, so random loss costs only what is lost. Loss detection follows
// RFC 9002 (section 6.1): a command is lost when a datagram sent three after
// it is acknowledged, or an eighth of a round trip past the latest.
//
// Every figure is kept in microseconds (serviceMicros) and bytes of reliable
// payload.
#ifndef KIVO_CONGESTION_H
#define KIVO_CONGESTION_H

#include "peer/Peer.h"

namespace Kivo {

// A window above MaximumWindowSize in a Connect or VerifyConnect is an
// announcement of the host's large window: the window in the high 24 bits
// (whole multiples of 256 bytes) and the transport's version in the low byte.
// A plain host clamps such a value to MaximumWindowSize, so it sees the plain
// protocol; two hosts that announce use the smaller window and the lower
// version.
inline constexpr uint32 TransportVersion = 1;
inline constexpr uint32 LargeWindowVersionMask = 0xFF;
constexpr uint32 AnnounceWindow(uint32 window) { return (window & ~LargeWindowVersionMask) | TransportVersion; }
constexpr bool IsLargeWindow(uint32 field) {
    return field > MaximumWindowSize && (field & LargeWindowVersionMask) != 0;
}
constexpr uint32 LargeWindowOf(uint32 field) { return field & ~LargeWindowVersionMask; }

// Sent commands are found by channel and number through a hash table made
// when a connection's flight first passes SentIndexThreshold: an
// acknowledgement then costs the same however much is in flight, and one
// for a command no longer in flight (a repeat) is told at once, where the
// sent list would be walked to its end. The table holds every command in
// flight, at most half its entries, so that a probe ends soon.
inline constexpr uint32 SentIndexThreshold = 64;

// The rounds of the bandwidth filter.
inline constexpr uint32 BandwidthRounds = 10;

enum class ModelPhase : uint8 {
    Startup,  // doubling each round until the rate stops growing
    Drain,    // what Startup queued drains
    ProbeRate,// cycling the pacing gain around 1 to find more rate
    ProbeTrip,// a few datagrams in flight for a moment, to see the path's least round trip again
};

// What a sent reliable command carries beside its record (OutgoingRecordSize):
// the state of delivery when it was sent, for the rate sample its
// acknowledgement makes.
struct SendStamp {
    uint64_t datagram;       // the connection's datagram number it left in
    uint64_t sentMicros;
    uint64_t delivered;      // bytes delivered when it was sent
    uint64_t deliveredMicros;// when the last of those was acknowledged
    uint64_t firstSentMicros;// when the command acknowledged last then had been sent
    bool appLimited;         // sent while the application, not the network, bounded the rate
};
inline constexpr uint32 OutgoingRecordSize = uint32(sizeof(OutgoingCommand) + sizeof(SendStamp));
inline SendStamp* StampOf(OutgoingCommand* command) { return reinterpret_cast<SendStamp*>(command + 1); }
static_assert(sizeof(OutgoingCommand) % alignof(SendStamp) == 0);

struct SlotTransport {
    bool active;   // this connection follows the host's transport
    bool modelled; // congestion control (CongestionControl::Model)
    bool sampled;  // smoothedTrip holds a measurement
    bool filled;   // Startup found the bottleneck's rate
    ModelPhase phase;
    uint8 cycle;   // ProbeRate's place in its gain cycle
    uint32 window; // agreed bytes of window (MaximumWindowSize when not large)
    // Round trips, microseconds.
    uint32 smoothedTrip;
    uint32 tripVariance;
    uint32 latestTrip;
    uint32 leastTrip;
    uint64_t leastTripMicros; // when leastTrip was measured
    // Delivery.
    uint64_t delivered;
    uint64_t deliveredMicros;
    uint64_t firstSentMicros;
    uint64_t appLimitedUntil; // delivered count at which an application-limited stretch ends; 0 none
    // Loss detection.
    uint64_t nextDatagram;
    uint64_t largestAcknowledged; // datagram number; 0 none yet
    uint64_t lossDue;             // micros when the front command passes its time threshold; 0 none
    uint32 commandsInFlight;
    uint32 commandLimit;         // commands allowed in flight
    OutgoingCommand** sentIndex; // sentIndexMask + 1 entries, or null
    uint32 sentIndexMask;
    uint8 sentIndexShift; // a group's block is the top bits of its hash
    // The model.
    uint64_t rates[BandwidthRounds]; // bytes per second: the most delivered in each of the last rounds
    uint64_t round;
    uint64_t nextRoundDelivered;
    uint64_t fullRate;
    uint32 fullRounds;
    uint32 roundLost;         // commands found lost or timed out in this round
    uint32 roundAcknowledged; // commands acknowledged in this round
    uint32 flightCap;         // bytes in flight allowed after a lossy round with a queue; 0 none
    uint32 flightCapGrowth;   // datagrams the cap grows by at the next round
    uint64_t cycleMicros;
    uint64_t tripProbeDone; // micros; 0 until the flight has shrunk
    uint64_t recoveryUntil; // datagram number; the window is held to the flight until one at or after it is acknowledged
    // A datagram's acknowledgements, for the one step of the model and the
    // one look for losses after them.
    uint32 stepAcked;
    bool stepDue; // something was acknowledged since the last step
    bool stepRoundStart;
    bool stepAppLimited; // the latest sample's
    bool stepTripExpired;
    bool stepLossy;
    uint32 congestionWindow;
    uint64_t pacingRate; // bytes per second
    int64_t pacingCredit; // bytes
    uint64_t pacingMicros;
};

// The slot's transport when its connection follows one, or null.
inline SlotTransport* TransportOf(const Peer* peer) {
    SlotTransport* all = SlotsOf(peer)->transports;
    if (all == nullptr)
        return nullptr;
    SlotTransport* transport = &all[peer->incomingPeerId];
    return transport->active ? transport : nullptr;
}

// The window field of a Connect the slot sends: an announcement when the host
// has a large window and the plain rules give the plain maximum.
uint32 OfferWindow(const Peer* peer, uint32 plainWindow);
// A new connection of the slot starts on the host's transport, if it has one.
void StartTransport(Peer* peer);
// The accepting side's answer to a Connect's window field: the window the
// slot may fill (peer->windowSize is set) and the field of its VerifyConnect.
uint32 AgreeWindow(Peer* peer, uint32 requested, uint32 plainReply);
// The connecting side takes the VerifyConnect's window field.
void TakeAgreedWindow(Peer* peer, uint32 field);
// A window recomputed from bandwidths keeps the agreed large window.
uint32 KeepAgreedWindow(const Peer* peer, uint32 plainWindow);
// The slot is reset.
void ResetTransport(Peer* peer);

// Before a send visit: the pacing credit grows with the time passed.
void RefillPacing(SlotTransport* transport, uint32 mtu);
// Whether a reliable command may leave now. The flight's count bounds every
// kind (commands without data, a ping asked for again and again, would
// fill the sent index otherwise); the congestion window and
// pacing bound data.
inline bool MayTransmit(const Peer* peer, const SlotTransport* transport, const OutgoingCommand* command) {
    if (transport->commandsInFlight >= transport->commandLimit)
        return false;
    if (!transport->modelled || command->packet == nullptr)
        return true;
    return transport->pacingCredit > 0 &&
           uint64_t(peer->reliableDataInTransit) + command->fragmentLength <= transport->congestionWindow;
}
// A reliable command leaves in the datagram being built.
void StampTransmission(Peer* peer, SlotTransport* transport, OutgoingCommand* command);
// The datagram being built left; `drained` when no reliable command waits
// behind it.
void NoteDatagramSent(Peer* peer, SlotTransport* transport, bool drained);
// An acknowledgement retires the command; `latest` when it names the
// command's latest transmission (a fair round-trip sample), else
// `earlierTrip` milliseconds since the earlier one it names, or
// NoEarlierTrip. FinishAcknowledgements follows the datagram's last.
inline constexpr uint32 NoEarlierTrip = 0xFFFFFFFFu;
void TakeAcknowledgement(SlotTransport* transport, OutgoingCommand* command, bool latest,
                         uint32 earlierTrip);
// After a datagram's acknowledgements: the model takes one step for all of
// them, and the commands they show lost go again.
void FinishAcknowledgements(Peer* peer, SlotTransport* transport);
// Moves the commands found lost to the front of the send queue, in order.
void DetectLosses(Peer* peer, SlotTransport* transport);
// A sent command leaves the sent list.
void NoteNotInFlight(SlotTransport* transport, OutgoingCommand* command);
// Every sent command is gone at once (the queues were reset).
void ForgetSentCommands(Peer* peer);
// The sent command of that number on the channel; `*known` says whether
// the index answered (false: the sent list is to be searched).
OutgoingCommand* FindIndexedSent(const SlotTransport* transport, uint32 reliableSequenceNumber, uint8 channelId,
                                 bool* known);
// Commands timed out: the flight is held to what gets through.
void NoteTimeout(SlotTransport* transport);
// The smallest wait, in milliseconds from the service time, before the slot
// has something to do that only time brings (pacing credit for a waiting
// command, a loss threshold passing); `limit` when nothing.
uint32 TransportDue(const Peer* peer, const SlotTransport* transport, uint32 limit);
// The first round-trip time-out in milliseconds from the finer estimate.
uint32 TransportTimeout(const SlotTransport* transport);
// The figures GetPeerStatistics reads.
void ReadTransportFigures(const Peer* peer, PeerStatistics* figures);

} // namespace Kivo

#endif
