// The peer's command queues and the protocol's sequencing rules.
//
// Outgoing commands are numbered when queued: connection-level commands draw
// on the peer's own counter, acknowledged commands on their channel's reliable
// counter, the others on the channel's unreliable counter (carrying the last
// reliable number given out). Received data commands are filed in sequence
// order so that delivery only looks at the front of each queue; duplicates
// and stale unreliable commands are dropped here.
#include "peer/Peer.h"

#include "core/List.h"
#include "core/Memory.h"
#include "core/Packet.h"
#include "protocol/ByteOrder.h"
#include "protocol/Protocol.h"


namespace Kivo {

namespace {

// A packet nobody holds would be left over when its command is dropped.
IncomingCommand* DropIncoming(Packet* packet) {
    if (packet != nullptr && packet->referenceCount == 0)
        DestroyPacket(packet);
    return nullptr;
}

} // namespace

Acknowledgement* QueueAcknowledgement(Peer* peer, const Command* command, uint32 sentTime) {
    peer->outgoingDataTotal += sizeof(AcknowledgeCommand);
    auto* acknowledgement = static_cast<Acknowledgement*>(AllocateMemory(sizeof(Acknowledgement)));
    acknowledgement->sentTime = sentTime;
    acknowledgement->command = *command;
    InsertListNode(ListEnd(&peer->acknowledgements), &acknowledgement->node);
    return acknowledgement;
}

OutgoingCommand* QueueOutgoingCommand(Peer* peer, const Command* command, Packet* packet,
                                      uint32 fragmentOffset, uint16 fragmentLength) {
    uint8 channelId = command->header.channelId;
    if (channelId != ConnectionChannelId && channelId >= peer->channelCount)
        return nullptr;

    peer->outgoingDataTotal += command->header.commandLength + fragmentLength;
    auto* outgoing = static_cast<OutgoingCommand*>(AllocateMemory(sizeof(OutgoingCommand)));
    if (channelId == ConnectionChannelId) {
        outgoing->reliableSequenceNumber = ++peer->outgoingReliableSequenceNumber;
        outgoing->unreliableSequenceNumber = 0;
    } else {
        Channel* channel = &peer->channels[channelId];
        if ((command->header.flags & CommandFlagAcknowledge) != 0) {
            outgoing->reliableSequenceNumber = ++channel->outgoingReliableSequenceNumber;
            outgoing->unreliableSequenceNumber = 0;
        } else {
            outgoing->reliableSequenceNumber = channel->outgoingReliableSequenceNumber;
            outgoing->unreliableSequenceNumber = ++channel->outgoingUnreliableSequenceNumber;
        }
    }
    outgoing->sentTime = 0;
    outgoing->roundTripTimeout = 0;
    outgoing->roundTripTimeoutLimit = 0;
    outgoing->fragmentOffset = fragmentOffset;
    outgoing->fragmentLength = fragmentLength;
    outgoing->packet = packet;
    outgoing->command = *command;
    outgoing->command.header.reliableSequenceNumber = HostToNet32(outgoing->reliableSequenceNumber);
    if (packet != nullptr)
        ++packet->referenceCount;
    List* queue = (command->header.flags & CommandFlagAcknowledge) != 0 ? &peer->outgoingReliableCommands
                                                                      : &peer->outgoingUnreliableCommands;
    InsertListNode(ListEnd(queue), &outgoing->node);
    return outgoing;
}

IncomingCommand* QueueIncomingCommand(Peer* peer, const Command* command, Packet* packet,
                                      uint32 fragmentCount) {
    uint8 channelId = command->header.channelId;
    if (channelId >= peer->channelCount)
        return DropIncoming(packet);
    Channel* channel = &peer->channels[channelId];
    uint32 reliableSequenceNumber = command->header.reliableSequenceNumber;
    uint32 unreliableSequenceNumber = 0;
    if (CommandCode(command) == ProtocolCommand::SendUnreliable)
        unreliableSequenceNumber = NetToHost32(command->sendUnreliable.unreliableSequenceNumber);

    // The new command goes right after `position`.
    ListNode* position;
    if (unreliableSequenceNumber == 0) {
        List* queue = &channel->incomingReliableCommands;
        for (position = ListBack(queue); position != ListEnd(queue); position = position->previous) {
            auto* queued = reinterpret_cast<IncomingCommand*>(position);
            if (queued->reliableSequenceNumber > reliableSequenceNumber)
                continue;
            if (queued->reliableSequenceNumber == reliableSequenceNumber)
                return DropIncoming(packet);
            break;
        }
    } else {
        if (reliableSequenceNumber < channel->incomingReliableSequenceNumber ||
            unreliableSequenceNumber <= channel->incomingUnreliableSequenceNumber)
            return DropIncoming(packet);
        List* queue = &channel->incomingUnreliableCommands;
        for (position = ListBack(queue); position != ListEnd(queue); position = position->previous) {
            auto* queued = reinterpret_cast<IncomingCommand*>(position);
            if (queued->unreliableSequenceNumber > unreliableSequenceNumber)
                continue;
            if (queued->unreliableSequenceNumber == unreliableSequenceNumber)
                return DropIncoming(packet);
            break;
        }
    }

    auto* incoming = static_cast<IncomingCommand*>(AllocateMemory(sizeof(IncomingCommand)));
    incoming->reliableSequenceNumber = reliableSequenceNumber;
    incoming->unreliableSequenceNumber = unreliableSequenceNumber;
    incoming->command = *command;
    incoming->fragmentCount = fragmentCount;
    incoming->fragmentsRemaining = fragmentCount;
    incoming->packet = packet;
    incoming->fragments = nullptr;
    if (fragmentCount > 0) {
        // Computed in 64 bits so a count near 2^32 cannot wrap to nothing.
        uint64_t words = (uint64_t(fragmentCount) + 31) / 32;
        incoming->fragments = static_cast<uint32*>(AllocateZeroedMemory(uint32(words), sizeof(uint32)));
    }
    if (packet != nullptr)
        ++packet->referenceCount;
    InsertListNode(position->next, &incoming->node);
    return incoming;
}

void PingPeer(Peer* peer) {
    if (peer->state != PeerState::Connected)
        return;
    Command command = MakeCommand(ProtocolCommand::Ping, ConnectionChannelId, CommandFlagAcknowledge,
                                  sizeof(PingCommand));
    QueueOutgoingCommand(peer, &command, nullptr, 0, 0);
}

} // namespace Kivo
