// Ending a connection, gracefully or at once.
#include "peer/Peer.h"

// The one include that runs up a layer, on purpose: a Disconnect that must
// leave at once is sent by flushing the host.
#include "outgoing/Outgoing.h"
#include "core/List.h"
#include "core/ServiceTime.h"
#include "platform/Platform.h"
#include "protocol/Protocol.h"

namespace Kivo {

namespace {

// Only queues the command. A caller that resets the slot straight afterwards has to flush the host
// in between.
void QueueDisconnect(Peer* peer, uint8 flags) {
    Command command = MakeCommand(ProtocolCommand::Disconnect, ConnectionChannelId, flags,
                                  sizeof(DisconnectCommand));
    QueueOutgoingCommand(peer, &command, nullptr, 0, 0);
}

} // namespace

void DisconnectPeer(Peer* peer) {
    if (peer->state == PeerState::Disconnecting || peer->state == PeerState::Disconnected ||
        peer->state == PeerState::Zombie)
        return;
    // Must come before QueueDisconnect, since clearing the queues afterwards would drop the
    // Disconnect too. Data still waiting is given up here.
    ResetPeerQueues(peer);
    LifeOf(peer)->lingering = false;
    if (peer->state == PeerState::Connected) {
        QueueDisconnect(peer, CommandFlagAcknowledge);
        peer->state = PeerState::Disconnecting;
        return;
    }
    // Without the acknowledge flag there is no reply to wait for, so the slot is flushed and reset
    // in this same call.
    QueueDisconnect(peer, 0);
    FlushHost(peer->host);
    ResetPeer(peer);
}

int32 DisconnectPeerLater(Peer* peer) {
    if (peer->state != PeerState::Connected)
        return -1;
    SlotLife* life = LifeOf(peer);
    // A repeated call keeps the first lingerSince, so it can't push the deadline back.
    if (!life->lingering) {
        life->lingering = true;
        life->lingerSince = GetTime();
    }
    return 0;
}

void ContinueLinger(Peer* peer) {
    const SlotLife* life = LifeOf(peer);
    // Sent reliable commands count as unfinished until they leave that list. With lingerSince 1000
    // and connectedTimeout 5000, the wait ends at 6000 even if some remain.
    const bool sent = ListEmpty(&peer->outgoingReliableCommands) && ListEmpty(&peer->sentReliableCommands) &&
                      ListEmpty(&peer->outgoingUnreliableCommands);
    if (sent || TimeDistance(serviceTime, life->lingerSince) >= life->connectedTimeout)
        DisconnectPeer(peer);
}

void DisconnectPeerNow(Peer* peer) {
    if (peer->state == PeerState::Disconnected)
        return;
    // A peer already Disconnecting has had its Disconnect queued, so it goes straight to the
    // reset.
    if (peer->state != PeerState::Zombie && peer->state != PeerState::Disconnecting) {
        ResetPeerQueues(peer);
        QueueDisconnect(peer, 0);
        FlushHost(peer->host);
    }
    ResetPeer(peer);
}

} // namespace Kivo
