// Acknowledgements: each one measures a round trip from the time stamp it
// echoes, feeds the packet throttle, updates the smoothed round-trip time and
// variance, retires the command it names, and completes an accepted
// connection or a local disconnection waiting for it.
#include "service/Service.h"

#include "core/List.h"
#include "core/Memory.h"
#include "core/Packet.h"
#include "core/ServiceTime.h"
#include "host/Host.h"
#include "peer/Peer.h"
#include "protocol/ByteOrder.h"
#include "protocol/Protocol.h"

namespace Kivo {

ProtocolCommand RemoveSentReliableCommand(Peer* peer, uint32 reliableSequenceNumber, uint8 channelId) {
    OutgoingCommand* found = nullptr;
    for (ListNode* node = ListBegin(&peer->sentReliableCommands); node != ListEnd(&peer->sentReliableCommands);
         node = node->next) {
        auto* outgoing = reinterpret_cast<OutgoingCommand*>(node);
        if (outgoing->reliableSequenceNumber == reliableSequenceNumber &&
            outgoing->command.header.channelId == channelId) {
            found = outgoing;
            break;
        }
    }
    if (found == nullptr)
        return ProtocolCommand::None;

    ProtocolCommand code = CommandCode(&found->command);
    RemoveListNode(&found->node);
    if (found->packet != nullptr) {
        peer->reliableDataInTransit -= found->fragmentLength;
        ReleasePacket(found->packet);
    }
    GiveRecord(&SlotsOf(peer)->outgoingRecords, found);
    if (!ListEmpty(&peer->sentReliableCommands)) {
        auto* first = reinterpret_cast<OutgoingCommand*>(ListFront(&peer->sentReliableCommands));
        peer->nextTimeout = first->sentTime + first->roundTripTimeout;
    }
    return code;
}

void RetireUnacknowledged(Peer* peer, ProtocolCommand code) {
    for (ListNode* node = ListBegin(&peer->sentReliableCommands); node != ListEnd(&peer->sentReliableCommands);
         node = node->next) {
        auto* outgoing = reinterpret_cast<OutgoingCommand*>(node);
        if (CommandCode(&outgoing->command) == code) {
            RemoveSentReliableCommand(peer, outgoing->reliableSequenceNumber, outgoing->command.header.channelId);
            return;
        }
    }
    // Timed out and waiting to be sent again.
    for (ListNode* node = ListBegin(&peer->outgoingReliableCommands);
         node != ListEnd(&peer->outgoingReliableCommands); node = node->next) {
        auto* outgoing = reinterpret_cast<OutgoingCommand*>(node);
        if (CommandCode(&outgoing->command) == code) {
            RemoveListNode(node);
            if (outgoing->packet != nullptr)
                ReleasePacket(outgoing->packet);
            GiveRecord(&SlotsOf(peer)->outgoingRecords, outgoing);
            return;
        }
    }
}

int32 CompleteConnection(Host* host, Event* event, Peer* peer) {
    host->recalculateBandwidthLimits = 1;
    peer->state = PeerState::Connected;
    event->type = EventType::Connect;
    event->peer = peer;
    return 1;
}

int32 HandleAcknowledge(Host* host, Event* event, Peer* peer, const Command* command) {
    uint32 receivedSentTime = NetToHost32(command->acknowledge.receivedSentTime);
    // An echo from the future (a moved clock, or a foreign value) measures nothing.
    if (TimeIsEarlier(serviceTime, receivedSentTime))
        return 0;

    peer->lastReceiveTime = serviceTime;
    uint32 sample = TimeDistance(serviceTime, receivedSentTime);
    ThrottlePeer(peer, sample);

    SmoothSample(&peer->roundTripTime, &peer->roundTripTimeVariance, sample);
    if (peer->roundTripTime < peer->lowestRoundTripTime)
        peer->lowestRoundTripTime = peer->roundTripTime;
    if (peer->roundTripTimeVariance > peer->highestRoundTripTimeVariance)
        peer->highestRoundTripTimeVariance = peer->roundTripTimeVariance;

    if (peer->packetThrottleEpoch == 0 ||
        TimeDistance(serviceTime, peer->packetThrottleEpoch) >= peer->packetThrottleInterval) {
        peer->lastRoundTripTime = peer->lowestRoundTripTime;
        peer->lastRoundTripTimeVariance = peer->highestRoundTripTimeVariance;
        peer->lowestRoundTripTime = peer->roundTripTime;
        peer->highestRoundTripTimeVariance = peer->roundTripTimeVariance;
        peer->packetThrottleEpoch = serviceTime;
    }

    ProtocolCommand retired = RemoveSentReliableCommand(
        peer, NetToHost32(command->acknowledge.receivedReliableSequenceNumber), command->header.channelId);

    if (peer->state == PeerState::AcknowledgingConnect && retired == ProtocolCommand::VerifyConnect)
        return CompleteConnection(host, event, peer);
    if (peer->state == PeerState::Disconnecting && retired == ProtocolCommand::Disconnect) {
        host->recalculateBandwidthLimits = 1;
        event->type = EventType::Disconnect;
        event->peer = peer;
        ResetPeer(peer);
        return 1;
    }
    return 0;
}

} // namespace Kivo
