// Datagram assembly.
//
// For each peer with something to say, one datagram is filled in the host's
// fixed slots: first the acknowledgements owed, then (if due) the timeout
// check, then acknowledged-kind commands (a Ping when the connection has been
// quiet), then unacknowledged-kind ones, each within the peer's mtu, 32
// commands and, for reliable data, the window. Commands are copied once into
// the slots; payload bytes go to the socket from the packets in place, as
// scatter/gather entries. Building a datagram allocates nothing.
#include "outgoing/Outgoing.h"

#include "core/List.h"
#include "core/Memory.h"
#include "core/Packet.h"
#include "core/ServiceTime.h"
#include "host/Host.h"
#include "peer/Peer.h"
#include "platform/Platform.h"
#include "protocol/ByteOrder.h"
#include "protocol/Protocol.h"

namespace Kivo {

namespace {

inline constexpr uint32 PingInterval = 500;           // milliseconds of quiet before a ping
inline constexpr uint32 PacketLossInterval = 10000;   // milliseconds per loss period
inline constexpr uint32 PacketLossScale = 65536;      // everything lost
inline constexpr uint32 PacketThrottleCounterStep = 7;

inline uint32 RoomLeft(const Host* host, const Peer* peer) {
    return peer->mtu > host->packetSize ? uint32(peer->mtu) - host->packetSize : 0;
}

inline void SetBuffer(Buffer* buffer, const void* data, uint32 length) {
    buffer->data = static_cast<decltype(buffer->data)>(const_cast<void*>(data));
    buffer->dataLength = length;
}

ProtocolHeader MakeHeader(const Peer* peer, uint32 commandCount) {
    ProtocolHeader header;
    header.peerId = HostToNet16(peer->outgoingPeerId);
    header.flags = 0;
    header.commandCount = uint8(commandCount);
    header.sentTime = HostToNet32(serviceTime);
    header.challenge = peer->challenge;
    return header;
}

void UpdatePacketLoss(Peer* peer) {
    if (peer->packetLossEpoch == 0) {
        peer->packetLossEpoch = serviceTime;
        return;
    }
    if (TimeDistance(serviceTime, peer->packetLossEpoch) < PacketLossInterval || peer->packetsSent == 0)
        return;
    uint32 loss = uint32(uint64_t(peer->packetsLost) * PacketLossScale / peer->packetsSent);
    SmoothSample(&peer->packetLoss, &peer->packetLossVariance, loss);
    peer->packetLossEpoch = serviceTime;
    peer->packetsSent = 0;
    peer->packetsLost = 0;
}

} // namespace

void SendAcknowledgements(Host* host, Peer* peer) {
    ListNode* node = ListBegin(&peer->acknowledgements);
    while (node != ListEnd(&peer->acknowledgements)) {
        if (host->commandCount >= MaximumCommandsPerDatagram || host->bufferCount >= BufferSlots ||
            RoomLeft(host, peer) < sizeof(AcknowledgeCommand))
            break;
        auto* acknowledgement = reinterpret_cast<Acknowledgement*>(node);
        node = node->next;
        ProtocolCommand acknowledged = CommandCode(&acknowledgement->command);
        // While the remote side's Disconnect is being acknowledged, nothing
        // else is; those acknowledgements stay queued.
        if (peer->state == PeerState::AcknowledgingDisconnect && acknowledged != ProtocolCommand::Disconnect)
            continue;

        Command* slot = &host->commands[host->commandCount++];
        SetBuffer(&host->buffers[host->bufferCount++], slot, sizeof(AcknowledgeCommand));
        host->packetSize += sizeof(AcknowledgeCommand);
        slot->header.command = uint8(ProtocolCommand::Acknowledge);
        slot->header.channelId = acknowledgement->command.header.channelId;
        slot->header.flags = 0;
        slot->header.reserved = 0;
        slot->header.commandLength = HostToNet32(sizeof(AcknowledgeCommand));
        slot->header.reliableSequenceNumber = 0;
        slot->acknowledge.receivedReliableSequenceNumber =
            HostToNet32(acknowledgement->command.header.reliableSequenceNumber);
        slot->acknowledge.receivedSentTime = HostToNet32(acknowledgement->sentTime);
        if (acknowledged == ProtocolCommand::Disconnect)
            peer->state = PeerState::Zombie; // this datagram still goes out
        RemoveListNode(&acknowledgement->node);
        FreeMemory(acknowledgement);
    }
}

void SendReliableOutgoingCommands(Host* host, Peer* peer) {
    while (!ListEmpty(&peer->outgoingReliableCommands)) {
        auto* outgoing = reinterpret_cast<OutgoingCommand*>(ListFront(&peer->outgoingReliableCommands));
        uint32 commandLength = outgoing->command.header.commandLength;
        uint32 room = RoomLeft(host, peer);
        if (host->commandCount >= MaximumCommandsPerDatagram || BufferSlots - host->bufferCount < 2 ||
            room < commandLength)
            break;
        if (outgoing->packet != nullptr &&
            (room - commandLength < outgoing->fragmentLength ||
             uint64_t(peer->reliableDataInTransit) + outgoing->fragmentLength > peer->windowSize))
            break; // it and everything behind it wait, in order

        if (outgoing->roundTripTimeout == 0) {
            outgoing->roundTripTimeout = FirstRoundTripTimeout(peer);
            outgoing->roundTripTimeoutLimit = RoundTripTimeoutLimit(outgoing->roundTripTimeout);
        }
        if (ListEmpty(&peer->sentReliableCommands))
            peer->nextTimeout = serviceTime + outgoing->roundTripTimeout;
        RemoveListNode(&outgoing->node);
        InsertListNode(ListEnd(&peer->sentReliableCommands), &outgoing->node);
        outgoing->sentTime = serviceTime;

        Command* slot = &host->commands[host->commandCount++];
        SetBuffer(&host->buffers[host->bufferCount++], slot, commandLength);
        host->packetSize += commandLength;
        *slot = outgoing->command;
        uint32 wireLength = commandLength;
        if (outgoing->packet != nullptr) {
            SetBuffer(&host->buffers[host->bufferCount++], outgoing->packet->data + outgoing->fragmentOffset,
                      outgoing->fragmentLength);
            wireLength += outgoing->fragmentLength;
            host->packetSize += outgoing->fragmentLength;
            peer->reliableDataInTransit += outgoing->fragmentLength;
        }
        slot->header.commandLength = HostToNet32(wireLength);
        ++peer->packetsSent;
    }
}

void SendUnreliableOutgoingCommands(Host* host, Peer* peer) {
    while (!ListEmpty(&peer->outgoingUnreliableCommands)) {
        auto* outgoing = reinterpret_cast<OutgoingCommand*>(ListFront(&peer->outgoingUnreliableCommands));
        uint32 commandLength = outgoing->command.header.commandLength;
        uint32 room = RoomLeft(host, peer);
        if (host->commandCount >= MaximumCommandsPerDatagram || BufferSlots - host->bufferCount < 2 ||
            room < commandLength ||
            (outgoing->packet != nullptr && room - commandLength < outgoing->packet->dataLength))
            break;

        if (outgoing->packet != nullptr) {
            // 7 and 32 share no factor, so the counter visits every value once
            // in 32 packets: packetThrottle + 1 of them go out (all at 32).
            peer->packetThrottleCounter = (peer->packetThrottleCounter + PacketThrottleCounterStep) % PacketThrottleScale;
            if (peer->packetThrottleCounter > peer->packetThrottle) {
                RemoveListNode(&outgoing->node);
                ReleasePacket(outgoing->packet);
                FreeMemory(outgoing);
                continue;
            }
        }

        Command* slot = &host->commands[host->commandCount++];
        SetBuffer(&host->buffers[host->bufferCount++], slot, commandLength);
        host->packetSize += commandLength;
        *slot = outgoing->command;
        RemoveListNode(&outgoing->node);
        uint32 wireLength = commandLength;
        if (outgoing->packet != nullptr) {
            SetBuffer(&host->buffers[host->bufferCount++], outgoing->packet->data, outgoing->packet->dataLength);
            wireLength += outgoing->packet->dataLength;
            host->packetSize += outgoing->packet->dataLength;
            InsertListNode(ListEnd(&peer->sentUnreliableCommands), &outgoing->node);
        } else {
            FreeMemory(outgoing);
        }
        slot->header.commandLength = HostToNet32(wireLength);
    }
}

void RemoveSentUnreliableCommands(Peer* peer) {
    while (!ListEmpty(&peer->sentUnreliableCommands)) {
        auto* outgoing = reinterpret_cast<OutgoingCommand*>(RemoveListNode(ListFront(&peer->sentUnreliableCommands)));
        if (outgoing->packet != nullptr)
            ReleasePacket(outgoing->packet);
        FreeMemory(outgoing);
    }
}

int32 SendOutgoingCommands(Host* host, Event* event, int32 checkForTimeouts) {
    bool sentSomething = true;
    while (sentSomething) {
        sentSomething = false;
        for (uint32 i = NextActiveSlot(&host->slots, 0, host->peerCount); i < host->peerCount;
             i = NextActiveSlot(&host->slots, i + 1, host->peerCount)) {
            Peer* peer = &host->peers[i];
            if (peer->state == PeerState::Disconnected || peer->state == PeerState::Zombie)
                continue;
            host->commandCount = 0;
            host->bufferCount = 1;
            host->packetSize = ProtocolHeaderSize;

            if (!ListEmpty(&peer->acknowledgements))
                SendAcknowledgements(host, peer);
            if (host->commandCount < MaximumCommandsPerDatagram && checkForTimeouts != 0 &&
                !ListEmpty(&peer->sentReliableCommands) && TimeIsAtOrAfter(serviceTime, peer->nextTimeout) &&
                CheckTimeouts(peer, event) == 1)
                return 1;
            if (!ListEmpty(&peer->outgoingReliableCommands)) {
                SendReliableOutgoingCommands(host, peer);
            } else if (ListEmpty(&peer->sentReliableCommands) &&
                       TimeDistance(serviceTime, peer->lastReceiveTime) >= PingInterval &&
                       RoomLeft(host, peer) >= sizeof(PingCommand)) {
                PingPeer(peer);
                SendReliableOutgoingCommands(host, peer);
            }
            if (host->commandCount < MaximumCommandsPerDatagram && !ListEmpty(&peer->outgoingUnreliableCommands))
                SendUnreliableOutgoingCommands(host, peer);
            if (host->commandCount == 0)
                continue;

            UpdatePacketLoss(peer);

            ProtocolHeader header = MakeHeader(peer, host->commandCount);
            SetBuffer(&host->buffers[0], &header, sizeof header);
            peer->lastSendTime = serviceTime;
            sentSomething = true;

            int32 sent = SendSocket(host->socket, &peer->address, host->buffers, host->bufferCount);
            // A datagram its destination cannot take (an unreachable or
            // unusable address) costs that peer alone: what it carried counts
            // as sent, as a lost datagram would, and the pass goes on.
            bool socketFailed = sent < 0 && !SendFailedForDestination();
            RemoveSentUnreliableCommands(peer);
            if (socketFailed)
                return -1;
        }
    }
    return 0;
}

uint32 TimeUntilOutgoingWork(const Host* host, uint32 limit) {
    uint32 left = limit;
    auto consider = [&](uint32 due) {
        if (TimeIsEarlier(serviceTime, due)) {
            uint32 distance = TimeDistance(due, serviceTime);
            if (distance < left)
                left = distance;
        }
    };
    for (uint32 i = NextActiveSlot(&host->slots, 0, host->peerCount); i < host->peerCount;
         i = NextActiveSlot(&host->slots, i + 1, host->peerCount)) {
        const Peer* peer = &host->peers[i];
        if (peer->state == PeerState::Disconnected || peer->state == PeerState::Zombie)
            continue;
        if (!ListEmpty(&peer->sentReliableCommands))
            consider(peer->nextTimeout);
        else if (peer->state == PeerState::Connected)
            consider(peer->lastReceiveTime + PingInterval);
    }
    return left;
}

void SendDisconnectDatagram(Peer* peer) {
    Command command = MakeCommand(ProtocolCommand::Disconnect, ConnectionChannelId, 0, sizeof(DisconnectCommand));
    command.header.commandLength = HostToNet32(sizeof(DisconnectCommand));
    command.header.reliableSequenceNumber = HostToNet32(++peer->outgoingReliableSequenceNumber);
    ProtocolHeader header = MakeHeader(peer, 1);
    Buffer buffers[2];
    SetBuffer(&buffers[0], &header, sizeof header);
    SetBuffer(&buffers[1], &command, sizeof(DisconnectCommand));
    peer->lastSendTime = serviceTime;
    SendSocket(peer->host->socket, &peer->address, buffers, 2);
}

void FlushHost(Host* host) {
    serviceTime = GetTime();
    SendOutgoingCommands(host, nullptr, 0);
}

} // namespace Kivo
