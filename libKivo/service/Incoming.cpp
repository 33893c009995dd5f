// Incoming datagrams: the only entry from the network into protocol state.
//
// The order is fixed: a size gate, the header, the peer slot it names and the
// checks that tie the datagram to that connection (state, sender address,
// challenge), then a walk over the commands with a running offset and the
// count left. Every length is checked here, once, before anything is read: a
// command must fit the datagram and hold its kind's whole fixed part
// (CommandSize), so the handlers never check a length again. They get an
// aligned copy of that fixed part; the bytes behind it stay in place in the
// receive area.
#include "service/Service.h"

#include "core/ServiceTime.h"
#include "host/Host.h"
#include "outgoing/Outgoing.h"
#include "peer/Congestion.h"
#include "peer/Peer.h"
#include "platform/Platform.h"
#include "protocol/ByteOrder.h"
#include "protocol/Protocol.h"

#include <cstring>

namespace Kivo {

namespace {

bool ShouldAcknowledge(const Peer* peer, const Command* command) {
    if ((command->header.flags & CommandFlagAcknowledge) == 0)
        return false;
    switch (peer->state) {
    case PeerState::Disconnected:
    case PeerState::Zombie:
    case PeerState::Disconnecting:
        return false;
    case PeerState::AcknowledgingDisconnect:
        return CommandCode(command) == ProtocolCommand::Disconnect;
    default:
        return true;
    }
}

// A slot that ended by acknowledging the other side's Disconnect answers a
// repeat of it for a while (its acknowledgement may have been lost), so the
// other side finishes in a round trip instead of trying until its time-out.
const SlotLife* EndedByRemote(const Host* host, const Peer* slot, const ProtocolHeader* header) {
    const SlotLife* life = LifeOf(slot);
    if (!life->endedByRemote || !SameHost(life->endedAddress, host->receivedAddress) ||
        std::memcmp(&header->challenge, &life->endedChallenge, sizeof header->challenge) != 0 ||
        TimeDistance(serviceTime, life->endedAt) >= SlotsOf(slot)->connectedTimeout)
        return nullptr;
    return life;
}

void AcknowledgeAgain(Host* host, const SlotLife* ended, const Command* disconnect, uint32 sentTime) {
    ProtocolHeader header;
    header.peerId = HostToNet16(ended->endedOutgoingPeerId);
    header.flags = 0;
    header.commandCount = 1;
    header.sentTime = HostToNet32(serviceTime);
    header.challenge = ended->endedChallenge;
    AcknowledgeCommand acknowledge;
    acknowledge.header = MakeCommand(ProtocolCommand::Acknowledge, ConnectionChannelId, 0,
                                     sizeof(AcknowledgeCommand)).header;
    acknowledge.header.commandLength = HostToNet32(sizeof(AcknowledgeCommand));
    acknowledge.header.reliableSequenceNumber = 0;
    acknowledge.receivedReliableSequenceNumber = HostToNet32(disconnect->header.reliableSequenceNumber);
    acknowledge.receivedSentTime = HostToNet32(sentTime);
    Buffer buffers[2] = {{}, {}};
    buffers[0].data = reinterpret_cast<decltype(buffers[0].data)>(&header);
    buffers[0].dataLength = sizeof header;
    buffers[1].data = reinterpret_cast<decltype(buffers[1].data)>(&acknowledge);
    buffers[1].dataLength = sizeof acknowledge;
    SendLoneDatagram(host, nullptr, &host->receivedAddress, buffers, 2);
}

} // namespace

int32 HandleDatagram(Host* host, Event* event, uint8* data) {
    if (host->secure != nullptr && SecureIncoming(host, data) != 0)
        return 0;
    const uint32 length = host->receivedDataLength;
    HostCounters& counters = host->counters;
    if (length < ProtocolHeaderSize) {
        ++counters.droppedMalformed;
        return 0;
    }

    ProtocolHeader header;
    std::memcpy(&header, data, sizeof header);
    header.peerId = NetToHost16(header.peerId);
    header.sentTime = NetToHost32(header.sentTime);

    Peer* peer = nullptr;
    const SlotLife* ended = nullptr;
    bool completing = false;
    if (header.peerId != NoPeerId) {
        if (header.peerId >= host->peerCount) {
            ++counters.droppedUnknownPeer;
            return 0;
        }
        peer = &host->peers[header.peerId];
        if (peer->state == PeerState::Disconnected)
            ended = EndedByRemote(host, peer, &header);
        if (ended != nullptr) {
            peer = nullptr; // only a repeated Disconnect is looked at, and answered
        } else if (peer->state == PeerState::Disconnected || peer->state == PeerState::Zombie) {
            ++counters.droppedUnknownPeer;
            return 0;
        } else if (std::memcmp(&header.challenge, &peer->challenge, sizeof header.challenge) != 0 ||
                   (!SameHost(EndpointOf(peer), host->receivedAddress) &&
                    !TakeRaceAnswer(peer, host->receivedAddress))) {
            ++counters.droppedBadChallenge;
            return 0;
        }
    }
    if (peer != nullptr) {
        CountReceived(peer, length);
        // The first answer to a connection by name decides its address.
        if (AddressOf(peer)->race != nullptr)
            EndRace(peer);
        // A sender whose port changed keeps its connection.
        SetPeerPort(peer, host->receivedAddress.port);
        peer->incomingDataTotal += length;
        // Any datagram of the connection shows the peer is there.
        LifeOf(peer)->lastHeard = serviceTime;
        // Only a remote side that has our VerifyConnect knows this slot's id,
        // so its traffic completes the connection even when every
        // acknowledgement of the VerifyConnect was lost; otherwise the slot
        // would give up a connection whose data it has acknowledged.
        // The VerifyConnect itself is retired after the walk, so that its
        // acknowledgement, when the datagram has it, is the connection's
        // first round-trip sample.
        if (peer->state == PeerState::AcknowledgingConnect) {
            completing = true;
            CompleteConnection(host, event, peer);
        }
    }

    uint32 offset = ProtocolHeaderSize;
    // What the walk leaves unread, if anything, was cut short or does not
    // parse, unless it was left for want of a connection (stray).
    uint32 left = header.commandCount;
    bool stray = false;
    for (; left > 0 && offset < length; --left) {
        if (length - offset < CommandHeaderSize)
            break; // not even a command header left
        const uint8* wire = data + offset;
        uint32 commandLength = ReadBig32(wire + offsetof(CommandHeader, commandLength));
        // No conforming sender makes a command shorter than its own header, and
        // a length of 0 would visit the same bytes again.
        if (commandLength < CommandHeaderSize)
            break;
        if (commandLength > length - offset)
            break; // runs past the datagram
        offset += commandLength;

        // A copy of fixed size, where the datagram has the bytes for it, costs
        // less than one of the command's own length; what it holds past the
        // command is never read, as handlers read only their kind's fixed part.
        Command command;
        if (length - (offset - commandLength) >= sizeof command) {
            std::memcpy(&command, wire, sizeof command);
        } else {
            std::memset(&command, 0, sizeof command);
            std::memcpy(&command, wire, commandLength < sizeof command ? commandLength : sizeof command);
        }
        command.header.commandLength = commandLength;
        ProtocolCommand code = CommandCode(&command);
        command.header.reliableSequenceNumber = NetToHost32(command.header.reliableSequenceNumber);
        if (ended != nullptr) {
            if (code == ProtocolCommand::Disconnect && commandLength >= CommandSize(code))
                AcknowledgeAgain(host, ended, &command, header.sentTime);
            continue;
        }
        if (peer == nullptr && code != ProtocolCommand::Connect) {
            stray = true;
            break;
        }

        // A command cut short of its kind's fixed part runs no handler, and is
        // acknowledged like one of an unknown kind; a Connect cut short is
        // refused, which leaves the rest of the datagram without a slot.
        const bool complete = commandLength >= CommandSize(code);
        if (!complete && code == ProtocolCommand::Connect)
            peer = nullptr;
        bool acknowledge = true;
        switch (complete ? code : ProtocolCommand::None) {
        case ProtocolCommand::Acknowledge: HandleAcknowledge(host, event, peer, &command); break;
        case ProtocolCommand::Connect:
            peer = HandleConnect(host, &header, &command);
            if (peer != nullptr)
                CountReceived(peer, length); // the new connection's first datagram
            break;
        case ProtocolCommand::VerifyConnect: HandleVerifyConnect(host, event, peer, &command); break;
        case ProtocolCommand::Disconnect: HandleDisconnect(host, peer, &command); break;
        case ProtocolCommand::Ping: HandlePing(host, peer, &command); break;
        case ProtocolCommand::SendReliable: acknowledge = HandleSendReliable(host, peer, &command, wire); break;
        case ProtocolCommand::SendUnreliable: acknowledge = HandleSendUnreliable(host, peer, &command, wire); break;
        case ProtocolCommand::SendFragment: acknowledge = HandleSendFragment(host, peer, &command, wire); break;
        case ProtocolCommand::BandwidthLimit: HandleBandwidthLimit(host, peer, &command); break;
        case ProtocolCommand::ThrottleConfigure: HandleThrottleConfigure(host, peer, &command); break;
        default: break; // unknown codes run nothing, but are still acknowledged
        }

        if (peer == nullptr)
            continue;
        if (acknowledge && ShouldAcknowledge(peer, &command)) {
            if (TryQueueAcknowledgement(peer, &command, header.sentTime) != nullptr)
                ++host->receivePass.acknowledgementsQueued;
        }
        // A slot its own command just reset belongs to no connection any more:
        // the rest of the datagram must not write into it.
        if (peer->state == PeerState::Disconnected)
            peer = nullptr;
    }
    if (left > 0)
        ++(stray ? counters.droppedUnknownPeer : counters.droppedMalformed);
    // What it carried may have completed a packet (a last fragment, the
    // missing one of a sequence) or ended the connection (a Disconnect, a
    // VerifyConnect that does not match): the handlers leave the marking to
    // this one place.
    if (completing && peer != nullptr)
        RetireUnacknowledged(peer, ProtocolCommand::VerifyConnect);
    if (peer != nullptr) {
        if (SlotTransport* transport = TransportOf(peer))
            FinishAcknowledgements(peer, transport);
        MarkForDispatch(peer);
    }
    // A connection completed and torn down by the same datagram was never
    // the application's: no Connect for it.
    if (event->type == EventType::Connect && event->peer->state == PeerState::Disconnected) {
        event->type = EventType::None;
        event->peer = nullptr;
    }
    return event->type != EventType::None ? 1 : 0;
}

} // namespace Kivo
