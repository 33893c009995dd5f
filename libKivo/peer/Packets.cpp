// Packets on channels: SendPacket turns a packet into one command or a run of
// fragments; ReceivePacket takes the next deliverable packet of a channel.
#include "peer/Peer.h"

#include "core/List.h"
#include "core/Memory.h"
#include "core/Packet.h"
#include "protocol/ByteOrder.h"
#include "protocol/Protocol.h"

namespace Kivo {

int32 SendPacket(Peer* peer, uint8 channelId, Packet* packet) {
    return SendPacketChecked(peer, channelId, packet) == SendRefusal::None ? 0 : -1;
}

SendRefusal SendPacketChecked(Peer* peer, uint8 channelId, Packet* packet) {
    if (peer->state != PeerState::Connected)
        return SendRefusal::NotConnected;
    // A lingering connection sends what it has and takes nothing more.
    if (LifeOf(peer)->lingering)
        return SendRefusal::Closing;
    if (channelId >= peer->channelCount)
        return SendRefusal::InvalidChannel;
    // Receivers ignore fragments of longer packets, so refuse here instead of
    // losing the packet silently after it was acknowledged.
    if (packet->dataLength > MaximumPacketLength)
        return SendRefusal::PacketTooLong;
    // The commands' records come from memory the application asks for, which
    // never fails (the process ends instead): nothing below can refuse.
    ++StatisticsOf(peer)->packetsSent;

    uint32 fragmentSize = uint32(peer->mtu) - FragmentOverhead;
    if (packet->dataLength > fragmentSize) {
        uint32 fragmentCount = (packet->dataLength + fragmentSize - 1) / fragmentSize;
        uint32 startSequenceNumber = peer->channels[channelId].outgoingReliableSequenceNumber + 1;
        packet->flags |= PacketFlagReliable; // fragments always go acknowledged
        Command command = MakeCommand(ProtocolCommand::SendFragment, channelId, CommandFlagAcknowledge,
                                      sizeof(SendFragmentCommand));
        command.sendFragment.startSequenceNumber = HostToNet32(startSequenceNumber);
        command.sendFragment.fragmentCount = HostToNet32(fragmentCount);
        command.sendFragment.totalLength = HostToNet32(packet->dataLength);
        uint32 fragmentNumber = 0;
        for (uint32 offset = 0; offset < packet->dataLength; offset += fragmentSize, ++fragmentNumber) {
            uint32 length = packet->dataLength - offset < fragmentSize ? packet->dataLength - offset
                                                                       : fragmentSize;
            command.sendFragment.fragmentNumber = HostToNet32(fragmentNumber);
            command.sendFragment.fragmentOffset = HostToNet32(offset);
            QueueOutgoingCommand(peer, &command, packet, offset, uint16(length));
        }
        return SendRefusal::None;
    }

    Command command;
    if ((packet->flags & PacketFlagReliable) != 0) {
        command = MakeCommand(ProtocolCommand::SendReliable, channelId, CommandFlagAcknowledge,
                              sizeof(SendReliableCommand));
    } else {
        command = MakeCommand(ProtocolCommand::SendUnreliable, channelId, 0, sizeof(SendUnreliableCommand));
        command.sendUnreliable.unreliableSequenceNumber =
            HostToNet32(peer->channels[channelId].outgoingUnreliableSequenceNumber + 1);
    }
    QueueOutgoingCommand(peer, &command, packet, 0, uint16(packet->dataLength));
    return SendRefusal::None;
}

namespace {

void FreeIncomingCommand(Peer* peer, IncomingCommand* command) {
    if (command->fragments != nullptr)
        FreeMemory(command->fragments);
    GiveRecord(&SlotsOf(peer)->incomingRecords, command);
}

// Throws away reliable entries at the front that were delivered before (a
// repeat, or numbers a fragmented packet covered), so that a stale entry can
// never block the channel.
void DropDelivered(Peer* peer, Channel* channel) {
    while (!ListEmpty(&channel->incomingReliableCommands)) {
        auto* first = reinterpret_cast<IncomingCommand*>(ListFront(&channel->incomingReliableCommands));
        if (SequenceIsBefore(channel->incomingReliableSequenceNumber, first->reliableSequenceNumber))
            return;
        RemoveIncomingCommand(peer, first);
        if (first->packet != nullptr)
            ReleasePacket(first->packet);
        FreeIncomingCommand(peer, first);
    }
}

} // namespace

Packet* ReceivePacket(Peer* peer, uint8 channelId) {
    if (channelId >= peer->channelCount)
        return nullptr;
    Channel* channel = &peer->channels[channelId];
    IncomingCommand* chosen = nullptr;

    if (!ListEmpty(&channel->incomingUnreliableCommands)) {
        auto* first = reinterpret_cast<IncomingCommand*>(ListFront(&channel->incomingUnreliableCommands));
        // An unreliable packet never overtakes the reliable one it follows.
        if (!SequenceIsBefore(channel->incomingReliableSequenceNumber, first->reliableSequenceNumber)) {
            chosen = first;
            channel->incomingUnreliableSequenceNumber = first->unreliableSequenceNumber;
        }
    }

    if (chosen == nullptr) {
        DropDelivered(peer, channel);
        if (ListEmpty(&channel->incomingReliableCommands))
            return nullptr;
        auto* first = reinterpret_cast<IncomingCommand*>(ListFront(&channel->incomingReliableCommands));
        if (first->fragmentsRemaining > 0 || first->reliableSequenceNumber != channel->incomingReliableSequenceNumber + 1)
            return nullptr; // still being assembled, or an earlier packet is missing
        chosen = first;
        channel->incomingReliableSequenceNumber =
            first->reliableSequenceNumber + (first->fragmentCount > 0 ? first->fragmentCount - 1 : 0);
    }

    RemoveIncomingCommand(peer, chosen);
    ++StatisticsOf(peer)->packetsReceived;
    Packet* packet = chosen->packet;
    if (packet != nullptr)
        --packet->referenceCount; // the caller owns it now, whatever the count
    FreeIncomingCommand(peer, chosen);
    // Entries the delivered packet's numbers cover are stale now; going at
    // once keeps every queued entry inside the window ahead of the channel.
    DropDelivered(peer, channel);
    return packet;
}

} // namespace Kivo
