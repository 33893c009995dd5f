// The connection handshake: Connect, VerifyConnect, and the acknowledgement
// of the VerifyConnect (handled with the other acknowledgements). The two
// sides settle the channel count, datagram size, window, bandwidths and
// throttle parameters here.
#include "service/Service.h"

#include "core/ServiceTime.h"
#include "host/Host.h"
#include "peer/Congestion.h"
#include "peer/Peer.h"
#include "protocol/ByteOrder.h"
#include "protocol/Protocol.h"

#include <cstring>

namespace Kivo {

namespace {

// The older of two slots by the time their Connect came, either may be null.
Peer* Older(Peer* a, Peer* b) {
    if (a == nullptr || b == nullptr)
        return a != nullptr ? a : b;
    return TimeIsEarlier(LifeOf(b)->lastHeard, LifeOf(a)->lastHeard) ? b : a;
}

} // namespace

Peer* HandleConnect(Host* host, const ProtocolHeader* header, const Command* command) {
    const ConnectCommand& connect = command->connect;
    uint32 channelCount = NetToHost32(connect.channelCount);
    if (channelCount < 1 || channelCount > MaximumChannelCount)
        return nullptr;

    Peer* peer = nullptr;
    // The oldest slots held by a Connect nobody has confirmed yet, of all and
    // of this source address.
    Peer* oldestHalfOpen = nullptr;
    Peer* oldestFromSource = nullptr;
    for (uint32 i = 0; i < host->peerCount; ++i) {
        Peer* slot = &host->peers[i];
        if (slot->state == PeerState::Disconnected) {
            if (peer == nullptr)
                peer = slot;
            continue;
        }
        // A repeat of a Connect that already holds a slot.
        const Endpoint& source = EndpointOf(slot);
        if (SameEndpoint(source, host->receivedAddress) &&
            std::memcmp(&slot->challenge, &header->challenge, sizeof slot->challenge) == 0)
            return nullptr;
        if (slot->state == PeerState::AcknowledgingConnect) {
            oldestHalfOpen = Older(oldestHalfOpen, slot);
            if (SameHost(source, host->receivedAddress))
                oldestFromSource = Older(oldestFromSource, slot);
        }
    }
    // Connects nobody confirms cannot lock the table out. With no slot free,
    // the oldest of them gives way to the newest: the source's own oldest when
    // it has any, so that a flood from one address churns through its own
    // attempts and not other clients', and a spoofed flood through the
    // half-open slots while a client that answers completes in its round trip.
    if (peer == nullptr) {
        peer = oldestFromSource != nullptr ? oldestFromSource : oldestHalfOpen;
        if (peer == nullptr)
            return nullptr;
        ResetPeer(peer);
    }
    // A Connect that finds no memory is refused as if the table were full.
    Channel* channels = TryAllocateChannels(channelCount);
    if (channels == nullptr) {
        NoteAllocationFailure(peer);
        return nullptr;
    }

    peer->state = PeerState::AcknowledgingConnect;
    ActivateSlot(peer);
    StartSlotStatistics(peer);
    LifeOf(peer)->lastHeard = serviceTime;
    LifeOf(peer)->connectedTimeout = host->slots.connectedTimeout;
    std::memcpy(&peer->challenge, &header->challenge, sizeof peer->challenge);
    SetPeerEndpoint(peer, host->receivedAddress);
    peer->outgoingPeerId = NetToHost16(connect.outgoingPeerId);
    peer->incomingBandwidth = NetToHost32(connect.incomingBandwidth);
    peer->outgoingBandwidth = NetToHost32(connect.outgoingBandwidth);
    peer->packetThrottleInterval = NetToHost32(connect.packetThrottleInterval);
    peer->packetThrottleAcceleration = NetToHost32(connect.packetThrottleAcceleration);
    peer->packetThrottleDeceleration = NetToHost32(connect.packetThrottleDeceleration);
    peer->channels = channels;
    peer->channelCount = channelCount;
    peer->mtu = uint16(ClampMtu(NetToHost16(connect.mtu)));
    peer->windowSize = PeerWindowSize(host->outgoingBandwidth, peer->incomingBandwidth);
    StartTransport(peer);

    uint32 replyWindow = host->incomingBandwidth == 0 ? MaximumWindowSize : WindowFromBandwidth(host->incomingBandwidth);
    uint32 requestedWindow = NetToHost32(connect.windowSize);
    if (requestedWindow < replyWindow)
        replyWindow = requestedWindow;
    replyWindow = AgreeWindow(peer, requestedWindow, ClampWindow(replyWindow));

    Command verify = MakeConnectCommand(ProtocolCommand::VerifyConnect, peer, replyWindow, host->incomingBandwidth,
                                        host->outgoingBandwidth);
    if (TryQueueOutgoingCommand(peer, &verify, nullptr, 0, 0) == nullptr) {
        ResetPeer(peer);
        return nullptr;
    }
    return peer;
}

void HandleVerifyConnect(Host* host, Event* event, Peer* peer, const Command* command) {
    if (peer->state != PeerState::Connecting)
        return;
    const VerifyConnectCommand& verify = command->verifyConnect;
    if (NetToHost32(verify.channelCount) != peer->channelCount ||
        NetToHost32(verify.packetThrottleInterval) != peer->packetThrottleInterval ||
        NetToHost32(verify.packetThrottleAcceleration) != peer->packetThrottleAcceleration ||
        NetToHost32(verify.packetThrottleDeceleration) != peer->packetThrottleDeceleration) {
        peer->state = PeerState::Zombie; // reported as a Disconnect by the next dispatch
        LifeOf(peer)->ending = DisconnectReason::HandshakeFailed;
        return;
    }
    peer->outgoingPeerId = NetToHost16(verify.outgoingPeerId);
    uint32 mtu = ClampMtu(NetToHost16(verify.mtu));
    if (mtu < peer->mtu)
        peer->mtu = uint16(mtu);
    uint32 window = ClampWindow(NetToHost32(verify.windowSize));
    if (window < peer->windowSize)
        peer->windowSize = window;
    TakeAgreedWindow(peer, NetToHost32(verify.windowSize));
    peer->incomingBandwidth = NetToHost32(verify.incomingBandwidth);
    peer->outgoingBandwidth = NetToHost32(verify.outgoingBandwidth);
    // The VerifyConnect answers the Connect. The accepting side refuses a
    // repeated Connect without acknowledging it, so a Connect whose own
    // acknowledgement was lost would otherwise be sent until it timed out
    // and gave up the connection that has just been made.
    RetireUnacknowledged(peer, ProtocolCommand::Connect);
    CompleteConnection(host, event, peer);
}

} // namespace Kivo
