// Ending a connection, gracefully or at once. A Disconnect that must leave
// at once goes in a datagram of its own, as the give-up's does, and the host
// is flushed with it, so what its other peers have queued leaves too.
#include "outgoing/Outgoing.h"

#include "core/List.h"
#include "core/ServiceTime.h"
#include "peer/Peer.h"
#include "platform/Platform.h"
#include "protocol/Protocol.h"

namespace Kivo {

namespace {

// The peer's queues are already dropped: nothing of its own goes with it.
void TellAtOnce(Peer* peer) {
    FlushHost(peer->host);
    SendDisconnectDatagram(peer);
}

} // namespace

void DisconnectPeer(Peer* peer) {
    if (peer->state == PeerState::Disconnecting || peer->state == PeerState::Disconnected ||
        peer->state == PeerState::Zombie)
        return;
    ResetPeerQueues(peer);
    LifeOf(peer)->lingering = false;
    if (peer->state == PeerState::Connected) {
        Command command = MakeCommand(ProtocolCommand::Disconnect, ConnectionChannelId, CommandFlagAcknowledge,
                                      sizeof(DisconnectCommand));
        QueueOutgoingCommand(peer, &command, nullptr, 0, 0);
        peer->state = PeerState::Disconnecting;
        return;
    }
    TellAtOnce(peer);
    ResetPeer(peer);
}

int32 DisconnectPeerLater(Peer* peer) {
    if (peer->state != PeerState::Connected)
        return -1;
    SlotLife* life = LifeOf(peer);
    if (!life->lingering) {
        life->lingering = true;
        MarkForVisit(peer);
        life->lingerSince = GetTime();
    }
    return 0;
}

void ContinueLinger(Peer* peer) {
    const SlotLife* life = LifeOf(peer);
    const bool sent = ListEmpty(&peer->outgoingReliableCommands) && ListEmpty(&peer->sentReliableCommands) &&
                      ListEmpty(&peer->outgoingUnreliableCommands);
    if (sent || TimeDistance(serviceTime, life->lingerSince) >= life->connectedTimeout)
        DisconnectPeer(peer);
}

void DisconnectPeerNow(Peer* peer) {
    if (peer->state == PeerState::Disconnected)
        return;
    if (peer->state != PeerState::Zombie && peer->state != PeerState::Disconnecting) {
        ResetPeerQueues(peer);
        TellAtOnce(peer);
    }
    ResetPeer(peer);
}

} // namespace Kivo
