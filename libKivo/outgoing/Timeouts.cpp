// Retransmission. An overdue sent command counts as lost, has its time-out
// doubled and goes back to the front of the outgoing queue to be sent again
// in the datagram being built. A command that has waited out its limit gives
// the whole peer up: six transmissions, 63 times the first time-out.
#include "outgoing/Outgoing.h"

#include "core/List.h"
#include "peer/Peer.h"
#include "service/ServiceTime.h"

namespace Kivo {

int32 CheckTimeouts(Peer* peer, Event* event) {
    ListNode* node = ListBegin(&peer->sentReliableCommands);
    while (node != ListEnd(&peer->sentReliableCommands)) {
        auto* outgoing = reinterpret_cast<OutgoingCommand*>(node);
        node = node->next;
        if (TimeDistance(serviceTime, outgoing->sentTime) < outgoing->roundTripTimeout)
            continue;
        if (outgoing->roundTripTimeout >= outgoing->roundTripTimeoutLimit) {
            event->type = EventType::Disconnect;
            event->peer = peer;
            ResetPeer(peer);
            return 1;
        }
        if (outgoing->packet != nullptr)
            peer->reliableDataInTransit -= outgoing->fragmentLength;
        ++peer->packetsLost;
        outgoing->roundTripTimeout *= 2;
        RemoveListNode(&outgoing->node);
        InsertListNode(ListBegin(&peer->outgoingReliableCommands), &outgoing->node);
        if (node == ListBegin(&peer->sentReliableCommands) && !ListEmpty(&peer->sentReliableCommands)) {
            auto* first = reinterpret_cast<OutgoingCommand*>(node);
            peer->nextTimeout = first->sentTime + first->roundTripTimeout;
        }
    }
    return 0;
}

} // namespace Kivo
