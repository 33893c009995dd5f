// Acknowledgements: each one retires the command it names, measures a round
// trip when it answers that command's latest transmission (feeding the packet
// throttle and the smoothed round-trip time and variance), and completes an
// accepted connection or a local disconnection waiting for it.
#include "service/Service.h"

#include "core/List.h"
#include "core/Memory.h"
#include "core/Packet.h"
#include "core/ServiceTime.h"
#include "host/Host.h"
#include "peer/Congestion.h"
#include "peer/Peer.h"
#include "protocol/ByteOrder.h"
#include "protocol/Protocol.h"

namespace Kivo {

namespace {

OutgoingCommand* FindSentReliableCommand(Peer* peer, uint32 reliableSequenceNumber, uint8 channelId) {
    if (const SlotTransport* transport = TransportOf(peer)) {
        bool known = false;
        OutgoingCommand* indexed = FindIndexedSent(transport, reliableSequenceNumber, channelId, &known);
        if (known)
            return indexed;
    }
    for (ListNode* node = ListBegin(&peer->sentReliableCommands); node != ListEnd(&peer->sentReliableCommands);
         node = node->next) {
        auto* outgoing = reinterpret_cast<OutgoingCommand*>(node);
        if (outgoing->reliableSequenceNumber == reliableSequenceNumber &&
            outgoing->command.header.channelId == channelId)
            return outgoing;
    }
    return nullptr;
}

ProtocolCommand RemoveSent(Peer* peer, OutgoingCommand* found) {
    ProtocolCommand code = CommandCode(&found->command);
    RemoveListNode(&found->node);
    // The window has room again, and a state may change: the send pass looks.
    MarkForVisit(peer);
    if (SlotTransport* transport = TransportOf(peer))
        NoteNotInFlight(transport, found);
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

// One round-trip sample, from an acknowledgement that retired a command
// of ours: the first replaces the start estimate (variance half of it),
// later ones are smoothed in. The figures of the throttle interval follow.
void TakeSample(Peer* peer, uint32 sample, bool modelled) {
    // Under congestion control the rise of the round trip that the throttle
    // reads is the model's probing, not congestion: unreliable data takes its
    // share of the link as it is, within the throttle's bandwidth ceiling,
    // and the model measures what is left.
    if (modelled)
        peer->packetThrottle = peer->packetThrottleLimit;
    else
        ThrottlePeer(peer, sample);
    SlotLife* life = LifeOf(peer);
    if (!life->sampled) {
        life->sampled = true;
        peer->roundTripTime = sample;
        peer->roundTripTimeVariance = sample / 2;
        peer->lowestRoundTripTime = sample;
        peer->highestRoundTripTimeVariance = peer->roundTripTimeVariance;
    } else {
        SmoothSample(&peer->roundTripTime, &peer->roundTripTimeVariance, sample);
    }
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
}

} // namespace

ProtocolCommand RemoveSentReliableCommand(Peer* peer, uint32 reliableSequenceNumber, uint8 channelId) {
    OutgoingCommand* found = FindSentReliableCommand(peer, reliableSequenceNumber, channelId);
    return found != nullptr ? RemoveSent(peer, found) : ProtocolCommand::None;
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
            StopWaiting(peer, outgoing);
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
    LifeOf(peer)->known = true; // the event hands the slot to the application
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

    OutgoingCommand* found = FindSentReliableCommand(
        peer, NetToHost32(command->acknowledge.receivedReliableSequenceNumber), command->header.channelId);
    if (found == nullptr)
        return 0; // retires nothing: a repeat, or a stranger's echo, measures nothing either
    // Measured from the command's own latest transmission, and only when the
    // echo names that transmission: an answer to an earlier one would read
    // short, and a forged echo cannot stretch the estimate (bounded besides).
    const bool latest = receivedSentTime == found->sentTime;
    SlotTransport* transport = TransportOf(peer);
    if (transport != nullptr)
        TakeAcknowledgement(transport, found, latest,
                            TimeIsEarlier(receivedSentTime, found->sentTime) ? TimeDistance(serviceTime, receivedSentTime)
                                                                              : NoEarlierTrip);
    if (latest) {
        const uint32 sample = TimeDistance(serviceTime, found->sentTime);
        TakeSample(peer, sample < LongestRoundTripSample ? sample : LongestRoundTripSample,
                   transport != nullptr && transport->modelled);
        // The record shows milliseconds of the finer estimate, which has
        // no floor of whole units.
        if (transport != nullptr && transport->sampled) {
            peer->roundTripTime = (transport->smoothedTrip + 500) / 1000;
            peer->roundTripTimeVariance = (transport->tripVariance + 500) / 1000;
        }
    }
    ProtocolCommand retired = RemoveSent(peer, found);

    if (peer->state == PeerState::AcknowledgingConnect && retired == ProtocolCommand::VerifyConnect)
        return CompleteConnection(host, event, peer);
    if (peer->state == PeerState::Disconnecting && retired == ProtocolCommand::Disconnect) {
        host->recalculateBandwidthLimits = 1;
        if (!EndConnection(peer, DisconnectReason::Local))
            return 0;
        event->type = EventType::Disconnect;
        event->peer = peer;
        return 1;
    }
    return 0;
}

} // namespace Kivo
