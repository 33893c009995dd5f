// A connection's transport past the plain protocol (peer/Congestion.h).
#include "peer/Congestion.h"

#include "core/List.h"
#include "core/Memory.h"
#include "core/ServiceTime.h"
#include "platform/Platform.h"

#include <bit>
#include <cstring>

namespace Kivo {

namespace {

inline constexpr uint64_t MicrosPerSecond = 1000000;
// Gains in thousandths: Startup's 2/ln 2 doubles the rate each round; Drain
// undoes the queue it made.
inline constexpr uint64_t StartupGain = 2885;
inline constexpr uint64_t DrainGain = 347;
inline constexpr uint64_t WindowGain = 2000;
// The cycle probes for more rate, drains what the probe queued, then
// cruises a little below the estimate: the bandwidth filter keeps the
// highest rate seen, which a bursty link reads above what it carries on
// average, and a cruise at the full estimate would hold a standing queue.
// Each probe measures the link afresh, so the estimate does not sink.
inline constexpr uint64_t CycleGains[] = {1250, 750, 950, 950, 950, 950, 950, 950};
inline constexpr uint32 CycleLength = sizeof CycleGains / sizeof CycleGains[0];
inline constexpr uint32 InitialWindowDatagrams = 10;
inline constexpr uint32 LeastWindowDatagrams = 4;
// Acknowledgements are taken in at the service loop's pace, whose waits are
// whole milliseconds: a window sized from a shorter round trip would leave
// the link idle between two calls.
inline constexpr uint64_t ModelTripFloor = 1000;
// What the window holds beyond the model's product, for acknowledgements
// that arrive together.
inline constexpr uint32 AggregationDatagrams = 3;
inline constexpr uint64_t LeastTripLife = 10 * MicrosPerSecond;
inline constexpr uint64_t TripProbeLength = 200000;
inline constexpr uint32 FullPipeRounds = 3;
// A lossy round lost more than 2 % of what it got through, and at least
// this many commands (BBRv2's threshold).
inline constexpr uint32 LossyRoundLeast = 2;
// The loss response after Startup, BBRv2's in outline: a round that loses
// more than 2 % while a queue stands caps the flight at 7/10 of what was in
// flight. Proportional cuts move the larger of flows sharing a queue more,
// which brings them to equal shares: the rate model alone holds whatever
// split they started with.
inline constexpr uint64_t FlightCutGain = 700;
// Datagrams the cap may grow by in a round where no queue stands.
inline constexpr uint32 FlightCapGrowthLargest = 1024;
// A round trip this far above the least one (a quarter of it, and never
// less than the floor) shows a queue: loss without one is the path's, as
// on a lossy radio link, and cutting for it would only slow the flow.
inline constexpr uint64_t QueueTripFloor = 4000;
// RFC 9002's thresholds: three datagrams, and nine eighths of a round trip
// with a timer granularity of a millisecond.
inline constexpr uint64_t LossDatagramThreshold = 3;
inline constexpr uint64_t LossTimeGranularity = 1000;
// How much pacing credit may build while nothing is sent: two milliseconds
// of the rate, since the service loop may wake that late.
inline constexpr uint64_t PacingBurstMicros = 2000;

uint64_t Scaled(uint64_t value, uint64_t thousandths) { return value * thousandths / 1000; }

uint64_t Bandwidth(const SlotTransport* transport) {
    uint64_t best = 0;
    for (uint64_t rate : transport->rates)
        best = rate > best ? rate : best;
    return best;
}

uint64_t PacingGain(const SlotTransport* transport) {
    switch (transport->phase) {
    case ModelPhase::Startup: return StartupGain;
    case ModelPhase::Drain: return DrainGain;
    case ModelPhase::ProbeRate: return CycleGains[transport->cycle];
    case ModelPhase::ProbeTrip: return 1000;
    }
    return 1000;
}

// Bytes the path holds at the model's rate and least round trip, times a gain.
uint64_t ModelProduct(const SlotTransport* transport, uint64_t gain) {
    const uint64_t trip = transport->leastTrip > ModelTripFloor ? transport->leastTrip : ModelTripFloor;
    return Scaled(Bandwidth(transport) * trip / MicrosPerSecond, gain);
}

void EnterProbeRate(Peer* peer, SlotTransport* transport) {
    transport->phase = ModelPhase::ProbeRate;
    // Each connection starts the cycle at its own place (never the phase
    // that drains), so that flows sharing a link probe at different times.
    constexpr uint8 starts[] = {0, 2, 3, 4, 5, 6, 7};
    transport->cycle = starts[peer->incomingPeerId % sizeof starts];
    transport->cycleMicros = serviceMicros;
}

void TakeTrip(SlotTransport* transport, uint32 trip) {
    transport->latestTrip = trip;
    if (!transport->sampled) {
        transport->sampled = true;
        transport->smoothedTrip = trip;
        transport->tripVariance = trip / 2;
    } else {
        // RFC 6298's smoothing, in microseconds: no floor of whole units.
        const uint32 distance = trip > transport->smoothedTrip ? trip - transport->smoothedTrip
                                                                : transport->smoothedTrip - trip;
        transport->tripVariance = uint32((3 * uint64_t(transport->tripVariance) + distance) / 4);
        transport->smoothedTrip = uint32((7 * uint64_t(transport->smoothedTrip) + trip) / 8);
    }
}

// Whether the round that just ended was lossy. It ends Startup, as BBRv2's
// Startup ends on loss: the rate's plateau cannot show while the
// application paces the flight, and a connection that stayed in Startup
// kept its window while thousands beside it shared a server's drops. Later
// it is what the loss response answers.
bool RoundWasLossy(const SlotTransport* transport) {
    return transport->roundLost >= LossyRoundLeast && uint64_t(transport->roundLost) * 50 > transport->roundAcknowledged;
}

bool QueueStands(const SlotTransport* transport) {
    const uint64_t least = transport->leastTrip;
    const uint64_t margin = least / 4 > QueueTripFloor ? least / 4 : QueueTripFloor;
    return transport->sampled && transport->smoothedTrip > least + margin;
}

// The loss response, once a round: the cut, or else growth by a datagram
// while the queue stands (the link is full, and equal steps beside the
// proportional cuts are what converge) and by twice the last step while
// none does. The cap never grows past the model's window, where it stops
// binding.
void StepFlightCap(SlotTransport* transport, uint64_t inFlight, uint64_t modelWindow, uint32 datagram, bool lossy) {
    const uint64_t least = uint64_t(LeastWindowDatagrams) * datagram;
    const bool queued = QueueStands(transport);
    if (lossy && queued) {
        const uint64_t held = transport->flightCap != 0 && transport->flightCap < inFlight ? transport->flightCap : inFlight;
        const uint64_t cut = Scaled(held, FlightCutGain);
        transport->flightCap = uint32(cut > least ? cut : least);
        transport->flightCapGrowth = 1;
        return;
    }
    if (transport->flightCap == 0)
        return;
    if (queued)
        transport->flightCapGrowth = 1;
    const uint64_t grown = uint64_t(transport->flightCap) + uint64_t(transport->flightCapGrowth) * datagram;
    transport->flightCap = uint32(grown < modelWindow ? grown : modelWindow);
    if (!queued && transport->flightCapGrowth < FlightCapGrowthLargest)
        transport->flightCapGrowth *= 2;
}

// One step of the model for a datagram's acknowledgements: phase changes,
// then the window and the pacing rate from the model.
void StepModel(Peer* peer, SlotTransport* transport, uint32 acked, bool roundStart, bool appLimited,
               bool tripExpired, bool lossy) {
    const uint64_t now = serviceMicros;
    const uint32 datagram = peer->mtu;
    const uint64_t inFlight = peer->reliableDataInTransit;
    if (transport->phase == ModelPhase::Startup && roundStart && lossy) {
        transport->filled = true;
        transport->phase = ModelPhase::Drain;
    } else if (transport->phase == ModelPhase::Startup && roundStart && !appLimited) {
        const uint64_t rate = Bandwidth(transport);
        if (rate >= Scaled(transport->fullRate, 1250)) {
            transport->fullRate = rate;
            transport->fullRounds = 0;
        } else if (++transport->fullRounds >= FullPipeRounds) {
            transport->filled = true;
            transport->phase = ModelPhase::Drain;
        }
    }
    if (transport->phase == ModelPhase::Drain && inFlight <= ModelProduct(transport, 1000))
        EnterProbeRate(peer, transport);
    if (transport->phase == ModelPhase::ProbeRate) {
        // A phase lasts the least round trip: what the probing phase queues
        // is a quarter of the path's product at most.
        const uint64_t length = transport->leastTrip > ModelTripFloor ? transport->leastTrip : ModelTripFloor;
        const bool drained = transport->cycle == 1 && inFlight <= ModelProduct(transport, 1000);
        if (now - transport->cycleMicros > length || drained) {
            transport->cycle = uint8((transport->cycle + 1) % CycleLength);
            transport->cycleMicros = now;
        }
    }
    if (tripExpired && transport->phase != ModelPhase::ProbeTrip) {
        transport->phase = ModelPhase::ProbeTrip;
        transport->tripProbeDone = 0;
    }
    if (transport->phase == ModelPhase::ProbeTrip) {
        if (transport->tripProbeDone == 0 && inFlight <= uint64_t(LeastWindowDatagrams) * datagram)
            transport->tripProbeDone = now + TripProbeLength;
        else if (transport->tripProbeDone != 0 && now >= transport->tripProbeDone) {
            transport->leastTripMicros = now;
            if (transport->filled)
                EnterProbeRate(peer, transport);
            else
                transport->phase = ModelPhase::Startup;
        }
    }

    const bool startup = transport->phase == ModelPhase::Startup || transport->phase == ModelPhase::Drain;
    uint64_t target =
        ModelProduct(transport, startup ? StartupGain : WindowGain) + uint64_t(AggregationDatagrams) * datagram;
    if (transport->phase == ModelPhase::ProbeRate && roundStart)
        StepFlightCap(transport, inFlight + acked, target, datagram, lossy);
    if (transport->flightCap != 0 && transport->flightCap < target)
        target = transport->flightCap;
    uint64_t window = transport->congestionWindow;
    if (transport->filled)
        window = window + acked < target ? window + acked : target;
    else if (window < target || transport->delivered < uint64_t(InitialWindowDatagrams) * datagram)
        window += acked;
    const uint64_t least = uint64_t(LeastWindowDatagrams) * datagram;
    window = window < least ? least : window;
    if (transport->phase == ModelPhase::ProbeTrip)
        window = least;
    if (transport->recoveryUntil != 0 && window > inFlight + acked)
        window = inFlight + acked > least ? inFlight + acked : least; // only what got through goes out again
    transport->congestionWindow = uint32(window < LargestWindowSize ? window : LargestWindowSize);

    const uint64_t rate = Bandwidth(transport);
    const uint64_t trip = transport->sampled && transport->smoothedTrip > ModelTripFloor ? transport->smoothedTrip
                                                                                         : ModelTripFloor;
    uint64_t pacing = rate != 0 ? Scaled(rate, PacingGain(transport))
                                : Scaled(uint64_t(transport->congestionWindow) * MicrosPerSecond / trip, StartupGain);
    // The least window goes out once per round trip at least, whatever the
    // estimate says: pacing below it would undercut the window's floor.
    const uint64_t floor = uint64_t(LeastWindowDatagrams) * datagram * MicrosPerSecond / trip;
    pacing = pacing > floor ? pacing : floor;
    // Startup measures the rate as it goes: it never paces slower than before.
    if (!transport->filled && pacing < transport->pacingRate)
        pacing = transport->pacingRate;
    transport->pacingRate = pacing;
}

// An acknowledgement's part of the step FinishAcknowledgements takes: one
// step for a datagram's acknowledgements, not one each, as what they tell
// adds up (bytes acknowledged) or holds for the datagram (a round began).
void NoteStep(SlotTransport* transport, uint32 acked, bool roundStart, bool appLimited, bool tripExpired, bool lossy) {
    transport->stepAcked += acked;
    transport->stepRoundStart = transport->stepRoundStart || roundStart;
    transport->stepAppLimited = appLimited;
    transport->stepTripExpired = transport->stepTripExpired || tripExpired;
    transport->stepLossy = transport->stepLossy || lossy;
}

// ------------------------------------------------------------ the sent index

// Where a command's entry would be. Consecutive numbers, which a flight is
// made of, go in groups of eight to one block of eight entries (a cache
// line: a flight is stamped, acknowledged and retired in order, so each
// block is fetched once, not once per command), and the blocks are spread
// by Fibonacci hashing of the group, so that no long runs form for the
// probes to walk, whatever numbers an acknowledgement names.
inline constexpr uint32 IndexGroupBits = 3;
inline uint32 HomeOf(const SlotTransport* transport, uint32 reliableSequenceNumber, uint8 channelId) {
    const uint32 group = ((reliableSequenceNumber >> IndexGroupBits) ^ (uint32(channelId) << 24)) * 2654435769u;
    return (group >> transport->sentIndexShift) << IndexGroupBits |
           (reliableSequenceNumber & ((1u << IndexGroupBits) - 1));
}
inline uint32 HomeOf(const SlotTransport* transport, const OutgoingCommand* command) {
    return HomeOf(transport, command->reliableSequenceNumber, command->command.header.channelId);
}

void Index(SlotTransport* transport, OutgoingCommand* command) {
    uint32 i = HomeOf(transport, command);
    while (transport->sentIndex[i] != nullptr)
        i = (i + 1) & transport->sentIndexMask;
    transport->sentIndex[i] = command;
}

// Linear probing's deletion: the entries after the hole that would no
// longer be found move back into it.
void Unindex(SlotTransport* transport, const OutgoingCommand* command) {
    OutgoingCommand** table = transport->sentIndex;
    const uint32 mask = transport->sentIndexMask;
    uint32 hole = HomeOf(transport, command);
    while (table[hole] != command) {
        if (table[hole] == nullptr)
            return;
        hole = (hole + 1) & mask;
    }
    for (uint32 next = (hole + 1) & mask; table[next] != nullptr; next = (next + 1) & mask) {
        const uint32 home = HomeOf(transport, table[next]);
        // Moved when its home is not cyclically within (hole, next].
        if (((next - home) & mask) >= ((next - hole) & mask)) {
            table[hole] = table[next];
            hole = next;
        }
    }
    table[hole] = nullptr;
}

// The index of a flight that has grown: room for twice the commands a
// window of commands of 256 bytes or more needs, every command in flight in it.
void MakeIndex(Peer* peer, SlotTransport* transport) {
    uint32 commands = peer->windowSize / 256;
    commands = commands < 512 ? 512 : commands > 16384 ? 16384 : commands;
    const uint32 entries = 2 * std::bit_ceil(commands);
    auto* table = static_cast<OutgoingCommand**>(TryAllocateMemory(uint32(sizeof(OutgoingCommand*) * entries)));
    if (table == nullptr)
        return; // the sent list is searched, as on a plain host
    std::memset(table, 0, sizeof(OutgoingCommand*) * entries);
    transport->sentIndex = table;
    transport->sentIndexMask = entries - 1;
    transport->sentIndexShift = uint8(32 - (std::countr_zero(entries) - IndexGroupBits));
    transport->commandLimit = entries / 2;
    List* sent = &peer->sentReliableCommands;
    for (ListNode* node = ListBegin(sent); node != ListEnd(sent); node = node->next)
        Index(transport, reinterpret_cast<OutgoingCommand*>(node));
}

} // namespace

uint32 OfferWindow(const Peer* peer, uint32 plainWindow) {
    const uint32 largest = SlotsOf(peer)->transport.maximumWindow;
    return largest > MaximumWindowSize && plainWindow == MaximumWindowSize ? AnnounceWindow(largest) : plainWindow;
}

void StartTransport(Peer* peer) {
    SlotTable* slots = SlotsOf(peer);
    if (slots->transports == nullptr)
        return;
    ResetTransport(peer);
    SlotTransport* transport = &slots->transports[peer->incomingPeerId];
    const TransportSettings& settings = slots->transport;
    transport->active =
        settings.maximumWindow > MaximumWindowSize || settings.congestionControl != CongestionControl::None;
    transport->modelled = settings.congestionControl == CongestionControl::Model;
    transport->window = MaximumWindowSize;
    transport->phase = ModelPhase::Startup;
    transport->nextDatagram = 1;
    transport->commandLimit = ReliableSequenceWindow / 2;
    // A connection may start outside a service call, when the service
    // clock is old.
    const uint64_t now = GetMicros();
    transport->leastTrip = UINT32_MAX;
    transport->leastTripMicros = now;
    transport->congestionWindow = InitialWindowDatagrams * slots->mtu;
    transport->pacingCredit = int64_t(transport->congestionWindow);
    transport->pacingMicros = now;
    StepModel(peer, transport, 0, false, true, false, false);
}

namespace {

// The window both sides allow when the other announced `field` and this
// host has a large window while the plain rules give the plain maximum;
// 0 when the plain window stands.
uint32 LargeWindowAgreed(const Peer* peer, uint32 field) {
    const uint32 largest = SlotsOf(peer)->transport.maximumWindow;
    if (TransportOf(peer) == nullptr || largest <= MaximumWindowSize || !IsLargeWindow(field) ||
        peer->windowSize != MaximumWindowSize)
        return 0;
    const uint32 offered = LargeWindowOf(field);
    const uint32 agreed = LargeWindowOf(offered < largest ? offered : largest);
    return agreed > MaximumWindowSize ? agreed : 0;
}

} // namespace

uint32 AgreeWindow(Peer* peer, uint32 requested, uint32 plainReply) {
    const uint32 agreed = plainReply == MaximumWindowSize ? LargeWindowAgreed(peer, requested) : 0;
    if (agreed == 0)
        return plainReply;
    TransportOf(peer)->window = agreed;
    peer->windowSize = agreed;
    return AnnounceWindow(agreed);
}

void TakeAgreedWindow(Peer* peer, uint32 field) {
    const uint32 agreed = LargeWindowAgreed(peer, field);
    if (agreed == 0)
        return;
    TransportOf(peer)->window = agreed;
    peer->windowSize = agreed;
}

uint32 KeepAgreedWindow(const Peer* peer, uint32 plainWindow) {
    const SlotTransport* transport = TransportOf(peer);
    return transport != nullptr && plainWindow == MaximumWindowSize ? transport->window : plainWindow;
}

void ResetTransport(Peer* peer) {
    SlotTable* slots = SlotsOf(peer);
    if (slots->transports == nullptr)
        return;
    SlotTransport* transport = &slots->transports[peer->incomingPeerId];
    FreeMemory(transport->sentIndex);
    std::memset(transport, 0, sizeof *transport);
}

void ForgetSentCommands(Peer* peer) {
    if (SlotTransport* transport = TransportOf(peer)) {
        transport->commandsInFlight = 0;
        if (transport->sentIndex != nullptr)
            std::memset(transport->sentIndex, 0, sizeof(OutgoingCommand*) * (transport->sentIndexMask + 1));
    }
}

void NoteNotInFlight(SlotTransport* transport, OutgoingCommand* command) {
    --transport->commandsInFlight;
    if (transport->sentIndex != nullptr)
        Unindex(transport, command);
}

OutgoingCommand* FindIndexedSent(const SlotTransport* transport, uint32 reliableSequenceNumber, uint8 channelId,
                                 bool* known) {
    *known = transport->sentIndex != nullptr;
    if (!*known)
        return nullptr;
    for (uint32 i = HomeOf(transport, reliableSequenceNumber, channelId);;
         i = (i + 1) & transport->sentIndexMask) {
        OutgoingCommand* entry = transport->sentIndex[i];
        if (entry == nullptr)
            return nullptr;
        if (entry->reliableSequenceNumber == reliableSequenceNumber && entry->command.header.channelId == channelId)
            return entry;
    }
}

void RefillPacing(SlotTransport* transport, uint32 mtu) {
    const uint64_t now = serviceMicros;
    const uint64_t passed = now > transport->pacingMicros ? now - transport->pacingMicros : 0;
    transport->pacingMicros = now;
    const int64_t burst = int64_t(transport->pacingRate * PacingBurstMicros / MicrosPerSecond + 2 * uint64_t(mtu));
    const int64_t grown = transport->pacingCredit + int64_t(transport->pacingRate * passed / MicrosPerSecond);
    transport->pacingCredit = grown < burst ? grown : burst;
}

void StampTransmission(Peer* peer, SlotTransport* transport, OutgoingCommand* command) {
    SendStamp* stamp = StampOf(command);
    stamp->datagram = transport->nextDatagram;
    stamp->sentMicros = serviceMicros;
    if (transport->commandsInFlight == 0 && transport->deliveredMicros == 0) {
        // Nothing acknowledged yet: the interval runs from the first send.
        transport->deliveredMicros = serviceMicros;
        transport->firstSentMicros = serviceMicros;
    }
    stamp->delivered = transport->delivered;
    stamp->deliveredMicros = transport->deliveredMicros;
    stamp->firstSentMicros = transport->firstSentMicros;
    stamp->appLimited = transport->appLimitedUntil != 0;
    ++transport->commandsInFlight;
    if (transport->sentIndex != nullptr)
        Index(transport, command);
    else if (transport->commandsInFlight > SentIndexThreshold)
        MakeIndex(peer, transport); // the command is in the sent list already
    // The rate is measured in reliable payload delivered, so pacing spends
    // the same: unreliable data and acknowledgements take their share of
    // the link by lowering the rate the model measures.
    if (command->packet != nullptr)
        transport->pacingCredit -= int64_t(command->fragmentLength);
}

void NoteDatagramSent(Peer* peer, SlotTransport* transport, bool drained) {
    ++transport->nextDatagram;
    // The application sent all it had while the window had room: rate
    // samples until that flight is delivered measure the application.
    if (drained && peer->reliableDataInTransit < transport->congestionWindow)
        transport->appLimitedUntil = transport->delivered + peer->reliableDataInTransit + 1;
}

void TakeAcknowledgement(SlotTransport* transport, OutgoingCommand* command, bool latest,
                         uint32 earlierTrip) {
    const SendStamp& stamp = *StampOf(command);
    const uint64_t now = serviceMicros;
    const uint32 acked = command->packet != nullptr ? command->fragmentLength : 0;
    transport->stepDue = true;
    transport->delivered += acked;
    transport->deliveredMicros = now;
    if (transport->appLimitedUntil != 0 && transport->delivered >= transport->appLimitedUntil)
        transport->appLimitedUntil = 0;
    if (!latest) {
        // An answer to an earlier transmission measures that one, to the
        // millisecond of its echo: without it a queue that grew past the
        // time-out would never be seen, each time-out sending again what
        // is only waiting in it.
        if (earlierTrip != NoEarlierTrip && earlierTrip < LongestRoundTripSample)
            TakeTrip(transport, earlierTrip * 1000 + 500);
        if (transport->modelled)
            NoteStep(transport, acked, false, true, false, false);
        return; // no rate sample: the stamp is of the latest transmission
    }
    transport->firstSentMicros = stamp.sentMicros;
    if (stamp.datagram > transport->largestAcknowledged)
        transport->largestAcknowledged = stamp.datagram;
    if (transport->recoveryUntil != 0 && stamp.datagram >= transport->recoveryUntil)
        transport->recoveryUntil = 0;

    const uint64_t trip64 = now > stamp.sentMicros ? now - stamp.sentMicros : 0;
    const uint32 trip = uint32(trip64 < uint64_t(LongestRoundTripSample) * 1000 ? trip64 : LongestRoundTripSample * 1000);
    TakeTrip(transport, trip);
    const bool tripExpired = now - transport->leastTripMicros > LeastTripLife;
    if (trip <= transport->leastTrip || tripExpired) {
        transport->leastTrip = trip;
        transport->leastTripMicros = now;
    }
    if (!transport->modelled)
        return;

    const bool roundStart = stamp.delivered >= transport->nextRoundDelivered;
    bool lossy = false;
    if (roundStart) {
        transport->nextRoundDelivered = transport->delivered;
        ++transport->round;
        transport->rates[transport->round % BandwidthRounds] = 0;
        lossy = RoundWasLossy(transport);
        transport->roundLost = 0;
        transport->roundAcknowledged = 0;
    }
    ++transport->roundAcknowledged;
    // The rate over the longer of the send and acknowledgement intervals, so
    // that acknowledgements arriving together do not read as a faster link.
    const uint64_t sendInterval = stamp.sentMicros - stamp.firstSentMicros;
    const uint64_t ackInterval = now - stamp.deliveredMicros;
    const uint64_t interval = sendInterval > ackInterval ? sendInterval : ackInterval;
    // An interval shorter than the least round trip measures how the
    // acknowledgements bunched, not the path: such a sample would read high,
    // and the bandwidth filter keeps the highest.
    if (stamp.deliveredMicros != 0 && interval != 0 && interval >= transport->leastTrip &&
        transport->delivered > stamp.delivered) {
        const uint64_t rate = (transport->delivered - stamp.delivered) * MicrosPerSecond / interval;
        uint64_t& slot = transport->rates[transport->round % BandwidthRounds];
        if ((!stamp.appLimited || rate > Bandwidth(transport)) && rate > slot)
            slot = rate;
    }
    NoteStep(transport, acked, roundStart, stamp.appLimited, tripExpired, lossy);
}

void FinishAcknowledgements(Peer* peer, SlotTransport* transport) {
    if (!transport->stepDue)
        return; // nothing acknowledged: nothing new to find lost
    transport->stepDue = false;
    if (transport->modelled) {
        StepModel(peer, transport, transport->stepAcked, transport->stepRoundStart, transport->stepAppLimited,
                  transport->stepTripExpired, transport->stepLossy);
        transport->stepAcked = 0;
        transport->stepRoundStart = transport->stepTripExpired = transport->stepLossy = false;
    }
    DetectLosses(peer, transport);
}

void DetectLosses(Peer* peer, SlotTransport* transport) {
    transport->lossDue = 0;
    if (transport->largestAcknowledged == 0)
        return;
    const uint64_t trip = transport->latestTrip > transport->smoothedTrip ? transport->latestTrip
                                                                          : transport->smoothedTrip;
    uint64_t threshold = trip * 9 / 8;
    threshold = threshold < LossTimeGranularity ? LossTimeGranularity : threshold;
    List* sent = &peer->sentReliableCommands;
    // The sent list is in order of transmission (a resend goes to its back),
    // so the lost are at its front.
    ListNode* resume = ListBegin(&peer->outgoingReliableCommands);
    while (!ListEmpty(sent)) {
        auto* command = reinterpret_cast<OutgoingCommand*>(ListFront(sent));
        const SendStamp& stamp = *StampOf(command);
        if (stamp.datagram >= transport->largestAcknowledged)
            break;
        const bool late = serviceMicros - stamp.sentMicros >= threshold;
        if (transport->largestAcknowledged - stamp.datagram < LossDatagramThreshold && !late) {
            transport->lossDue = stamp.sentMicros + threshold;
            break;
        }
        if (command->packet != nullptr)
            peer->reliableDataInTransit -= command->fragmentLength;
        ++peer->packetsLost;
        NoteNotInFlight(transport, command);
        ++StatisticsOf(peer)->commandsResentEarly;
        ++transport->roundLost;
        RemoveListNode(&command->node);
        // Before what was waiting, after what this walk already put back.
        WaitBefore(peer, &peer->outgoingReliableCommands, resume, command);
    }
    if (!ListEmpty(sent)) {
        auto* first = reinterpret_cast<OutgoingCommand*>(ListFront(sent));
        peer->nextTimeout = first->sentTime + first->roundTripTimeout;
    }
}

void NoteTimeout(SlotTransport* transport) {
    ++transport->roundLost;
    if (transport->recoveryUntil == 0)
        transport->recoveryUntil = transport->nextDatagram;
}

uint32 TransportDue(const Peer* peer, const SlotTransport* transport, uint32 limit) {
    uint32 left = limit;
    if (transport->modelled && transport->pacingCredit <= 0 && transport->pacingRate != 0 &&
        !ListEmpty(&peer->outgoingReliableCommands)) {
        const uint64_t micros = (uint64_t(-transport->pacingCredit) + 1) * MicrosPerSecond / transport->pacingRate;
        const uint64_t wait = micros / 1000 + 1; // a wait is whole milliseconds, never 0 here
        left = wait < left ? uint32(wait) : left;
    }
    if (transport->lossDue != 0) {
        const uint64_t wait = transport->lossDue > serviceMicros ? (transport->lossDue - serviceMicros + 999) / 1000 : 0;
        left = wait < left ? uint32(wait) : left;
    }
    return left;
}

uint32 TransportTimeout(const SlotTransport* transport) {
    // Losses are found from acknowledgements; the time-out is the backstop
    // for the last commands of a burst, and waits at least two round trips,
    // so that a queue that grows under the flight (the model probing, a
    // flow beside it) is not taken for loss and sent again.
    const uint64_t spread = 4 * uint64_t(transport->tripVariance);
    const uint64_t micros = uint64_t(transport->smoothedTrip) + (spread > transport->smoothedTrip ? spread : transport->smoothedTrip);
    return uint32((micros + 999) / 1000);
}

void ReadTransportFigures(const Peer* peer, PeerStatistics* figures) {
    const SlotTransport* transport = TransportOf(peer);
    figures->commandsResentEarly = StatisticsOf(peer)->commandsResentEarly;
    const bool modelled = transport != nullptr && transport->modelled;
    const bool sampled = transport != nullptr && transport->sampled;
    figures->pacingRate = modelled ? transport->pacingRate : 0;
    figures->congestionWindow = modelled ? transport->congestionWindow : 0;
    figures->roundTripMicros = sampled ? transport->smoothedTrip : figures->roundTripTime * 1000;
    figures->lowestRoundTripMicros = sampled ? transport->leastTrip : 0;
    figures->reserved = 0;
}

} // namespace Kivo
