// The service loop. Nothing moves unless the application calls ServiceHost
// (or FlushHost): each call hands back at most one event; between events it
// sends what is queued, reads and handles the datagrams waiting (a bounded
// number per pass), hands out a lone packet that arrived before sending its
// acknowledgement (DeferAcknowledgement), and waits on the socket until data
// arrives or the caller's time-out passes.
#include "service/Service.h"

#include "core/List.h"
#include "core/ServiceTime.h"
#include "host/CheckHost.h"
#include "host/Host.h"
#include "outgoing/Outgoing.h"
#include "peer/Peer.h"
#include "platform/Log.h"
#include "platform/Platform.h"

namespace Kivo {

namespace {

// The longest single wait on the socket: within the one-day window.
inline constexpr uint32 LongestWait = TimeWindow - 1;

// 1 when the peer yields an event: a packet from the lowest channel that
// has one ready, or, once a Zombie has handed out everything that arrived
// before its connection ended, its Disconnect (when the application knows
// the slot: one it never saw connect ends quietly).
int32 DispatchPeer(Host* host, Peer* current, Event* event) {
    const PeerState state = current->state;
    if (state != PeerState::Connected && state != PeerState::AcknowledgingDisconnect && state != PeerState::Zombie)
        return 0;
    for (uint32 i = 0; i < current->channelCount; ++i) {
        Channel* channel = &current->channels[i];
        if (ListEmpty(&channel->incomingReliableCommands) && ListEmpty(&channel->incomingUnreliableCommands))
            continue;
        event->packet = ReceivePacket(current, uint8(i));
        if (event->packet == nullptr)
            continue;
        event->type = EventType::Receive;
        event->peer = current;
        event->channelId = uint8(i);
        host->lastServicedPeer = current;
        return 1;
    }
    if (state != PeerState::Zombie)
        return 0;
    host->recalculateBandwidthLimits = 1;
    host->lastServicedPeer = current;
    if (!EndConnection(current, LifeOf(current)->ending))
        return 0;
    event->type = EventType::Disconnect;
    event->peer = current;
    return 1;
}

} // namespace

int32 DispatchIncomingCommands(Host* host, Event* event) {
    // Most calls find nothing marked: no walk over the table then.
    if (host->slots.markedSlots == 0)
        return 0;
    const uint32 count = host->peerCount;
    // Every slot once: those after the last one served, then the first up to
    // and including it, so one busy peer cannot starve the others.
    const uint32 last = uint32(host->lastServicedPeer - host->peers);
    const uint32 ranges[2][2] = {{last + 1, count}, {0, last + 1}};
    const uint64_t* marks = host->slots.dispatchMarks;
    for (const auto& range : ranges) {
        for (uint32 i = NextMarkedSlot(marks, range[0], range[1]); i < range[1];
             i = NextMarkedSlot(marks, i + 1, range[1])) {
            if (DispatchPeer(host, &host->peers[i], event) == 1)
                return 1;
            ClearDispatchMark(&host->peers[i]);
        }
    }
    return 0;
}

int32 ReceiveIncomingCommands(Host* host, Event* event, uint32 limit) {
    ReceivePass* pass = &host->receivePass;
    pass->acknowledgementsQueued = 0;
    // Set by a read that found nothing behind its batch: asking again once the
    // batch is handled would cost a call that can only say so.
    pass->socketEmpty = false;
    // A transport's round trips are measured to the microsecond: the
    // acknowledgements of this pass may answer the send just before it.
    if (host->slots.transports != nullptr)
        ReadServiceMicros();
    uint32 handled = 0;
    for (;;) {
        if (host->receivedNext == host->receivedCount) {
            host->receivedNext = host->receivedCount = host->receivedOffset = 0;
            if (pass->socketEmpty || handled >= limit)
                return 0;
            uint32 batch = limit - handled < ReceiveBatchSize ? limit - handled : ReceiveBatchSize;
            int32 received = ReceiveSocketBatch(host->socket, host->received, batch, &pass->socketEmpty);
            if (received < 0)
                return -1;
            if (received == 0) {
                pass->socketEmpty = true;
                return 0;
            }
            host->receivedCount = uint32(received);
        } else if (handled >= limit) {
            // A coalesced read can hold more than a pass handles: the rest
            // waits for the next call, as it would in the socket.
            pass->socketEmpty = false;
            return 0;
        }
        const ReceivedDatagram& entry = host->received[host->receivedNext];
        ++handled;
        HostCounters& counters = host->counters;
        ++counters.datagramsReceived;
        if (entry.length < 0) { // longer than its area: cut short and lost
            ++counters.droppedTooLong;
            ++host->receivedNext;
            continue;
        }
        // A coalesced entry is handed over one datagram at a time.
        const uint32 offset = host->receivedOffset;
        uint32 length = uint32(entry.length) - offset;
        if (entry.segment != 0 && length > entry.segment) {
            length = entry.segment;
            host->receivedOffset = offset + length;
        } else {
            host->receivedOffset = 0;
            ++host->receivedNext;
        }
        counters.bytesReceived += length;
        // Garbage, not a failure: a datagram longer than any a host reads
        // (a coalescing area has room for more), and one whose source cannot
        // be answered (it would take a slot whose every send fails).
        if (length > ReceiveBufferSize) {
            ++counters.droppedTooLong;
            continue;
        }
        if (IsUnanswerable(entry.address)) {
            ++counters.droppedUnknownPeer;
            continue;
        }
        host->receivedAddress = entry.address;
        host->receivedDataLength = length;
        if (HandleDatagram(host, event, entry.data + offset) != 0) {
            // What waits behind an event is not known.
            pass->socketEmpty = false;
            return 1;
        }
    }
}

// Acknowledge at once, or let the acknowledgement wait for the caller's
// answer: the one place that decides it, run after each receive pass. The
// pass's acknowledgements leave in the send that follows it, before anything
// it brought is handed out, unless both of these hold:
//  - the pass queued exactly one acknowledgement, as a request does (a
//    stream's sender waits on its acknowledgements to refill its window, so
//    two or more leave at once);
//  - dispatch finds an event to hand out (a Ping, or a packet held back by
//    an earlier one missing, has none).
// Then the event goes to the caller first (1), and the acknowledgement
// leaves with the next call's first send (or FlushHost), in the same
// datagram as whatever the caller sends in answer: a request and its reply
// cost one datagram each way instead of two.
int32 DeferAcknowledgement(Host* host, Event* event) {
    if (host->receivePass.acknowledgementsQueued != 1)
        return 0;
    return DispatchIncomingCommands(host, event);
}

namespace {

// What ServiceHost says, through the log, when the socket fails: the lines
// it has always written, with the system's code.
int32 SocketFailed(const char* what) {
    Log(LogLevel::Error, GetLastSystemError(), what);
    return -1;
}
inline constexpr const char* SendFailed = "Error sending outgoing packets";
inline constexpr const char* ReceiveFailed = "Error receiving incoming packets";
inline constexpr const char* WaitFailed = "Error waiting for incoming packets";

// The service call, its checks aside.
int32 Service(Host* host, Event* event, uint32 timeout) {
    event->type = EventType::None;
    event->peer = nullptr;
    event->packet = nullptr;

    if (DispatchIncomingCommands(host, event) == 1)
        return 1;

    ReadServiceClock();
    ServiceDeadline deadline = StartDeadline(serviceTime, timeout);
    // When the last read found the socket empty and the call may wait, the
    // wait tells when there is more: a read now would most likely find
    // nothing (an answer takes a round trip), and costs a system call.
    bool read = !(host->receivePass.socketEmpty && timeout > 0);
    for (;;) {
        if (TimeDistance(serviceTime, host->bandwidthThrottleEpoch) >= BandwidthThrottleInterval)
            ThrottleHostBandwidth(host, serviceTime);

        switch (SendOutgoingCommands(host, event, 1)) {
        case 1: return 1;
        case -1: return SocketFailed(SendFailed);
        default: break;
        }
        if (read) {
            switch (ReceiveIncomingCommands(host, event, ReceivePassLimit)) {
            case 1: return 1;
            case -1: return SocketFailed(ReceiveFailed);
            default: break;
            }
            if (DeferAcknowledgement(host, event) == 1)
                return 1;
        }
        switch (SendOutgoingCommands(host, event, 1)) {
        case 1: return 1;
        case -1: return SocketFailed(SendFailed);
        default: break;
        }
        // Acknowledging a Disconnect has just ended its connection.
        if (DispatchIncomingCommands(host, event) == 1)
            return 1;

        ReadServiceClock();
        uint32 left = TimeLeft(&deadline, serviceTime);
        // Datagrams read and not yet handled (a coalesced read can hold more
        // than a pass handles) wait where no wait on the socket sees them.
        if (left > 0 && host->receivedNext != host->receivedCount) {
            read = true;
            continue;
        }
        if (left == 0) {
            if (read)
                return 0;
            read = true; // no wait is left to tell: read before returning
            continue;
        }
        // The wait ends early when a retransmission or a ping falls due, so
        // that a peer which stopped answering is given up even while the
        // caller waits in one long call; and it never reaches the one-day
        // window of the time comparisons, so a longer time-out is waited out
        // in several waits.
        WaitCondition waitCondition = WaitCondition::Receive;
        uint32 wait = TimeUntilServiceDue(host, serviceTime, left < LongestWait ? left : LongestWait);
        if (WaitSocket(host->socket, &waitCondition, wait) != 0)
            return SocketFailed(WaitFailed);
        read = HasCondition(waitCondition, WaitCondition::Receive);
        ReadServiceClock();
        if (!read && TimeLeft(&deadline, serviceTime) == 0)
            return 0;
    }
}

} // namespace

int32 ServiceHost(Host* host, Event* event, uint32 timeout) {
    const int32 result = Service(host, event, timeout);
    CheckHost(host);
    return result;
}

uint32 GetHostServiceDue(Host* host) {
    // The rule the call's own wait goes by, from the clock's reading now
    // (the service time is that of the last call).
    return TimeUntilServiceDue(host, GetTime(), NoServiceDue);
}

} // namespace Kivo
