// Retransmission and giving up. An overdue sent command counts as lost and
// goes back to the front of the outgoing queue to be sent again in the
// datagram being built, after a longer wait. A peer is given up when nothing
// at all has been heard from it for as long as its state allows
// (SilenceAllowed): the Connect's time-out while connecting, HalfOpenLife for
// a Connect accepted and not yet confirmed, the connected time-out after
// that. The check runs when a command falls due, and no command waits past
// that deadline, so the give-up comes on time whatever the estimate.
//
// How long a resent command waits: during the handshake, twice its last wait
// up to 32 first time-outs, so that an unanswered Connect is sent six times in
// 31.5 s with the start estimate. Once connected, twice its last wait but at
// least the current round-trip time-out, and at most ConnectedBackoffCap (or
// that time-out, if longer): the estimate of the moment counts, not the one of
// the first send, and a connection coming back from an outage is noticed
// within a second, however long the outage was.
#include "outgoing/Outgoing.h"

#include "core/List.h"
#include "core/ServiceTime.h"
#include "peer/Congestion.h"
#include "peer/Peer.h"

namespace Kivo {

namespace {

inline constexpr uint32 TimeoutLimitFactor = 32;

uint32 Saturated(uint64_t value) {
    return value > LongestRoundTripTimeout ? LongestRoundTripTimeout : uint32(value);
}

inline bool InHandshake(const Peer* peer) {
    return peer->state == PeerState::Connecting || peer->state == PeerState::AcknowledgingConnect;
}

// The wait before the next transmission of a command that has just timed out.
uint32 NextWait(const Peer* peer, const OutgoingCommand* outgoing) {
    const uint64_t doubled = uint64_t(outgoing->roundTripTimeout) * 2;
    if (InHandshake(peer))
        return Saturated(doubled < outgoing->roundTripTimeoutLimit ? doubled : outgoing->roundTripTimeoutLimit);
    const uint32 current = FirstRoundTripTimeout(peer);
    const uint32 cap = current > ConnectedBackoffCap ? current : ConnectedBackoffCap;
    uint64_t wait = doubled > current ? doubled : current;
    return Saturated(wait < cap ? wait : cap);
}

} // namespace

uint32 FirstRoundTripTimeout(const Peer* peer) {
    const SlotTransport* transport = TransportOf(peer);
    uint64_t timeout = transport != nullptr && transport->sampled
                           ? TransportTimeout(transport)
                           : uint64_t(peer->roundTripTime) + 4 * uint64_t(peer->roundTripTimeVariance);
    // An acknowledgement leaves with the other side's next send, which may
    // be a loop's frame away: a shorter time-out would send again what is
    // only waiting there (a fast link's estimate, from its first sample, is
    // a millisecond or less).
    return timeout < ShortestRoundTripTimeout ? ShortestRoundTripTimeout : Saturated(timeout);
}

uint32 RoundTripTimeoutLimit(uint32 firstTimeout) {
    return Saturated(uint64_t(firstTimeout) * TimeoutLimitFactor);
}

int32 CheckTimeouts(Peer* peer, Event* event) {
    const uint32 allowed = SilenceAllowed(peer);
    const uint32 silence = SilenceOf(peer);
    // The earliest due time of the commands left waiting, found on the way.
    bool waiting = false;
    uint32 earliest = 0;
    ListNode* node = ListBegin(&peer->sentReliableCommands);
    while (node != ListEnd(&peer->sentReliableCommands)) {
        auto* outgoing = reinterpret_cast<OutgoingCommand*>(node);
        node = node->next;
        if (TimeDistance(serviceTime, outgoing->sentTime) < outgoing->roundTripTimeout) {
            const uint32 due = outgoing->sentTime + outgoing->roundTripTimeout;
            if (!waiting || TimeIsEarlier(due, earliest))
                earliest = due;
            waiting = true;
            continue;
        }
        if (silence >= allowed) {
            const DisconnectReason reason =
                peer->state == PeerState::Connecting ? DisconnectReason::ConnectTimeout : DisconnectReason::Timeout;
            // A side that is alive but cut off learns at once, instead of
            // holding a half-open connection until its own give-up.
            if (peer->state != PeerState::Disconnecting)
                SendDisconnectDatagram(peer);
            if (!EndConnection(peer, reason))
                return 2;
            event->type = EventType::Disconnect;
            event->peer = peer;
            return 1;
        }
        if (outgoing->packet != nullptr)
            peer->reliableDataInTransit -= outgoing->fragmentLength;
        if (SlotTransport* transport = TransportOf(peer)) {
            NoteNotInFlight(transport, outgoing);
            NoteTimeout(transport);
        }
        ++peer->packetsLost;
        // Never past the give-up: the check that ends the peer runs on time.
        const uint32 wait = NextWait(peer, outgoing);
        const uint32 left = allowed - silence;
        outgoing->roundTripTimeout = wait < left ? wait : left;
        RemoveListNode(&outgoing->node);
        WaitAtFront(peer, &peer->outgoingReliableCommands, outgoing);
        if (node == ListBegin(&peer->sentReliableCommands) && !ListEmpty(&peer->sentReliableCommands)) {
            auto* first = reinterpret_cast<OutgoingCommand*>(node);
            peer->nextTimeout = first->sentTime + first->roundTripTimeout;
        }
    }
    if (waiting)
        HoldingsOf(peer)->resendDue = earliest;
    return 0;
}

} // namespace Kivo
