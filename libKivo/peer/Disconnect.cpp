// Ending a connection, gracefully or at once.
#include "peer/Peer.h"

// The one include that runs up a layer, on purpose: a Disconnect that must
// leave at once is sent by flushing the host.
#include "outgoing/Outgoing.h"
#include "protocol/Protocol.h"

namespace Kivo {

namespace {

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
    ResetPeerQueues(peer);
    if (peer->state == PeerState::Connected) {
        QueueDisconnect(peer, CommandFlagAcknowledge);
        peer->state = PeerState::Disconnecting;
        return;
    }
    QueueDisconnect(peer, 0);
    FlushHost(peer->host);
    ResetPeer(peer);
}

void DisconnectPeerNow(Peer* peer) {
    if (peer->state == PeerState::Disconnected)
        return;
    if (peer->state != PeerState::Zombie && peer->state != PeerState::Disconnecting) {
        ResetPeerQueues(peer);
        QueueDisconnect(peer, 0);
        FlushHost(peer->host);
    }
    ResetPeer(peer);
}

} // namespace Kivo
