// Data, control and disconnect commands over an established connection.
// Received bytes are copied once, into the packet that carries them to the
// application; fragments are written into their packet at their offset.
#include "service/Service.h"

#include "core/Packet.h"
#include "host/Host.h"
#include "peer/Congestion.h"
#include "peer/Peer.h"
#include "protocol/ByteOrder.h"
#include "protocol/Protocol.h"

#include <cstring>

namespace Kivo {

namespace {

// Data is taken in from a connected peer, and also from one whose
// acknowledgement of our VerifyConnect has not arrived yet: the remote side is
// connected as soon as it has the VerifyConnect and may send at once. Such
// data is acknowledged, so dropping it would lose it for good; it waits in
// its channel and is delivered once the connection completes.
// An empty payload is an empty packet: senders make one of a packet of no
// bytes, and dropping it after acknowledging it would hold every later
// packet of the channel back for good.
bool AcceptsData(const Peer* peer, const Command* command) {
    return command->header.channelId < peer->channelCount &&
           (peer->state == PeerState::Connected || peer->state == PeerState::AcknowledgingConnect);
}

// The most fragments a conforming sender makes of a packet: it cuts at the
// smallest datagram size at the least.
uint32 MaximumFragmentCount(uint32 totalLength) {
    uint32 smallest = MinimumMtu - FragmentOverhead;
    return totalLength / smallest + (totalLength % smallest != 0 ? 1 : 0);
}

bool FileData(Peer* peer, const Command* command, const uint8* payload, uint32 length, uint32 flags) {
    Packet* packet = TryCreatePacket(payload, length, flags);
    if (packet == nullptr) {
        NoteAllocationFailure(peer);
        return false;
    }
    Filing filing;
    FileIncomingCommand(peer, command, packet, 0, &filing);
    if ((flags & PacketFlagReliable) != 0 && filing != Filing::Refused)
        CountReliableIncoming(peer, filing == Filing::Duplicate);
    return filing != Filing::Refused;
}

} // namespace

bool HandleSendReliable(Host*, Peer* peer, const Command* command, const uint8* wire) {
    if (!AcceptsData(peer, command))
        return true;
    return FileData(peer, command, wire + sizeof(SendReliableCommand),
                    command->header.commandLength - uint32(sizeof(SendReliableCommand)), PacketFlagReliable);
}

bool HandleSendUnreliable(Host*, Peer* peer, const Command* command, const uint8* wire) {
    if (!AcceptsData(peer, command))
        return true;
    CountUnreliableIncoming(peer, command->header.channelId,
                            NetToHost32(command->sendUnreliable.unreliableSequenceNumber));
    return FileData(peer, command, wire + sizeof(SendUnreliableCommand),
                    command->header.commandLength - uint32(sizeof(SendUnreliableCommand)), 0);
}

bool HandleSendFragment(Host*, Peer* peer, const Command* command, const uint8* wire) {
    uint32 fragmentLength = command->header.commandLength - uint32(sizeof(SendFragmentCommand));
    // A fragment always carries bytes: no sender cuts an empty packet.
    if (fragmentLength == 0 || !AcceptsData(peer, command))
        return true;
    const SendFragmentCommand& fragment = command->sendFragment;
    uint32 startSequenceNumber = NetToHost32(fragment.startSequenceNumber);
    uint32 fragmentCount = NetToHost32(fragment.fragmentCount);
    uint32 fragmentNumber = NetToHost32(fragment.fragmentNumber);
    uint32 totalLength = NetToHost32(fragment.totalLength);
    uint32 fragmentOffset = NetToHost32(fragment.fragmentOffset);

    if (fragmentOffset >= totalLength || uint64_t(fragmentOffset) + fragmentLength > totalLength ||
        fragmentNumber >= fragmentCount)
        return true;
    // Bound what one forged fragment can make the host allocate.
    if (totalLength > MaximumPacketLength || fragmentCount > MaximumFragmentCount(totalLength))
        return true;

    uint8 channelId = command->header.channelId;
    Channel* channel = &peer->channels[channelId];
    if (!SequenceIsBefore(channel->incomingReliableSequenceNumber, startSequenceNumber)) {
        CountReliableIncoming(peer, true);
        return true; // that packet was delivered already
    }

    // A fragmented packet is filed under its first fragment's number.
    IncomingCommand* startCommand = FindIncomingCommand(peer, channelId, startSequenceNumber);
    if (startCommand != nullptr) {
        if (CommandCode(&startCommand->command) != ProtocolCommand::SendFragment ||
            totalLength != startCommand->packet->dataLength || fragmentCount != startCommand->fragmentCount)
            return true;
    } else {
        // Admitted before the packet's whole length is reserved.
        if (AdmitReliable(peer, channel, startSequenceNumber, IncomingCost(totalLength, fragmentCount)) ==
            Filing::Refused)
            return false;
        // The fields in host order.
        Command hostCommand = *command;
        hostCommand.header.reliableSequenceNumber = startSequenceNumber;
        hostCommand.sendFragment.startSequenceNumber = startSequenceNumber;
        hostCommand.sendFragment.fragmentCount = fragmentCount;
        hostCommand.sendFragment.fragmentNumber = fragmentNumber;
        hostCommand.sendFragment.totalLength = totalLength;
        hostCommand.sendFragment.fragmentOffset = fragmentOffset;
        // Zeroed: fragments are counted by number, not by the bytes they
        // cover, so a forged set could complete a packet without writing all
        // of it, and nothing else of the heap may reach the application.
        Packet* packet = TryCreateZeroedPacket(totalLength, PacketFlagReliable);
        if (packet == nullptr) {
            NoteAllocationFailure(peer);
            return false;
        }
        Filing filing;
        startCommand = FileIncomingCommand(peer, &hostCommand, packet, fragmentCount, &filing);
        if (startCommand == nullptr)
            return filing != Filing::Refused;
    }

    uint32 bit = uint32(1) << (fragmentNumber % 32);
    uint32* word = &startCommand->fragments[fragmentNumber / 32];
    CountReliableIncoming(peer, (*word & bit) != 0);
    if ((*word & bit) == 0) {
        --startCommand->fragmentsRemaining;
        *word |= bit;
    }
    std::memcpy(startCommand->packet->data + fragmentOffset, wire + sizeof(SendFragmentCommand), fragmentLength);
    return true;
}

void HandlePing(Host*, Peer*, const Command*) {
    // The acknowledgement queued for it is the whole answer.
}

void HandleBandwidthLimit(Host* host, Peer* peer, const Command* command) {
    peer->incomingBandwidth = NetToHost32(command->bandwidthLimit.incomingBandwidth);
    peer->outgoingBandwidth = NetToHost32(command->bandwidthLimit.outgoingBandwidth);
    peer->windowSize = KeepAgreedWindow(peer, PeerWindowSize(host->outgoingBandwidth, peer->incomingBandwidth));
}

void HandleThrottleConfigure(Host*, Peer* peer, const Command* command) {
    peer->packetThrottleInterval = NetToHost32(command->throttleConfigure.packetThrottleInterval);
    peer->packetThrottleAcceleration = NetToHost32(command->throttleConfigure.packetThrottleAcceleration);
    peer->packetThrottleDeceleration = NetToHost32(command->throttleConfigure.packetThrottleDeceleration);
}

void HandleDisconnect(Host*, Peer* peer, const Command* command) {
    // A repeat of the Disconnect being acknowledged (a retransmission or a
    // duplicated datagram) changes nothing: the connection's end is already
    // on its way to the application, and resetting the slot here would lose
    // that Disconnect event.
    if (peer->state == PeerState::AcknowledgingDisconnect)
        return;
    if (peer->state == PeerState::Connected) {
        // What arrived before the Disconnect is still handed out, before the
        // Disconnect event; nothing more goes the other way.
        ResetOutgoingQueues(peer);
        peer->reliableDataInTransit = 0;
        peer->state = (command->header.flags & CommandFlagAcknowledge) != 0 ? PeerState::AcknowledgingDisconnect
                                                                            : PeerState::Zombie;
        LifeOf(peer)->ending = DisconnectReason::Remote;
        return;
    }
    ResetPeer(peer);
}

} // namespace Kivo
