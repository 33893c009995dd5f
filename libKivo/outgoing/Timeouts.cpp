// Retransmission. An overdue sent command counts as lost, has its time-out
// doubled (up to its limit) and goes back to the front of the outgoing queue
// to be sent again in the datagram being built. A command that has waited
// out its limit gives the whole peer up, but only when the peer has also been
// silent for SilenceBeforeGiveUp: a peer that never answers goes after six
// transmissions, 63 times the first time-out, when that is at least the
// silence; one whose other commands are acknowledged is never given up for
// one unlucky command, which is sent again every limit-interval instead.
#include "outgoing/Outgoing.h"

#include "core/List.h"
#include "core/ServiceTime.h"
#include "peer/Peer.h"

namespace Kivo {

namespace {

inline constexpr uint32 TimeoutLimitFactor = 32;

uint32 Saturated(uint64_t value) {
    return value > LongestRoundTripTimeout ? LongestRoundTripTimeout : uint32(value);
}

// lastReceiveTime is 0 until the first acknowledgement is accepted: such a
// peer has been silent all along.
bool SilentLongEnough(const Peer* peer) {
    return peer->lastReceiveTime == 0 || TimeDistance(serviceTime, peer->lastReceiveTime) >= SilenceBeforeGiveUp;
}

} // namespace

uint32 FirstRoundTripTimeout(const Peer* peer) {
    uint64_t timeout = uint64_t(peer->roundTripTime) + 4 * uint64_t(peer->roundTripTimeVariance);
    // 0 would make the command due again in the same pass, for ever.
    return timeout == 0 ? 1 : Saturated(timeout);
}

uint32 RoundTripTimeoutLimit(uint32 firstTimeout) {
    return Saturated(uint64_t(firstTimeout) * TimeoutLimitFactor);
}

int32 CheckTimeouts(Peer* peer, Event* event) {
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
        bool atLimit = outgoing->roundTripTimeout >= outgoing->roundTripTimeoutLimit;
        if (atLimit && SilentLongEnough(peer)) {
            event->type = EventType::Disconnect;
            event->peer = peer;
            // A side that is alive but cut off learns at once, instead of
            // holding a half-open connection until its own give-up.
            if (peer->state != PeerState::Disconnecting)
                SendDisconnectDatagram(peer);
            ResetPeer(peer);
            return 1;
        }
        if (outgoing->packet != nullptr)
            peer->reliableDataInTransit -= outgoing->fragmentLength;
        ++peer->packetsLost;
        if (!atLimit)
            outgoing->roundTripTimeout = Saturated(uint64_t(outgoing->roundTripTimeout) * 2);
        if (outgoing->roundTripTimeout > outgoing->roundTripTimeoutLimit)
            outgoing->roundTripTimeout = outgoing->roundTripTimeoutLimit;
        RemoveListNode(&outgoing->node);
        InsertListNode(ListBegin(&peer->outgoingReliableCommands), &outgoing->node);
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
