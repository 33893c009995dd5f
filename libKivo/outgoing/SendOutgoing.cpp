// Datagram assembly.
//
// For each peer with something to say, one datagram is filled: first the
// acknowledgements owed, then (if due) the timeout check, then
// acknowledged-kind commands (a Ping when the connection has been quiet),
// then unacknowledged-kind ones, each within the peer's mtu, 32 commands and,
// for reliable data, the window. Every datagram is written whole into the
// next entry of the host's send batch (its header, commands and payloads back
// to back: one contiguous piece costs the kernel less than gathering the
// pieces, at every size a datagram can have), and the datagrams of a pass
// leave together in as few system calls as the platform allows. Building
// and sending a datagram allocates nothing.
#include "outgoing/Outgoing.h"

#include "core/List.h"
#include "core/Memory.h"
#include "core/Packet.h"
#include "core/ServiceTime.h"
#include "host/CheckHost.h"
#include "host/Host.h"
#include "peer/Congestion.h"
#include "peer/Peer.h"
#include "platform/Platform.h"
#include "protocol/ByteOrder.h"
#include "protocol/Protocol.h"
#include "protocol/Secure.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>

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

// The bytes of the datagram being built: the next entry of the send batch.
inline uint8* Datagram(Host* host) { return host->sendAreas + host->sendBatchCount * MaximumMtu; }

// Appends a command's fixed part with its wire length, then its payload.
inline void PutCommand(Host* host, const void* command, uint32 commandLength, const uint8* payload,
                       uint32 payloadLength) {
    uint8* at = Datagram(host) + host->packetSize;
    std::memcpy(at, command, commandLength);
    WriteBig32(at + offsetof(CommandHeader, commandLength), commandLength + payloadLength);
    if (payloadLength != 0)
        std::memcpy(at + commandLength, payload, payloadLength);
    host->packetSize += commandLength + payloadLength;
    ++host->commandCount;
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
    UpdateIncomingLoss(peer, PacketLossInterval);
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
        if (host->commandCount >= MaximumCommandsPerDatagram || RoomLeft(host, peer) < sizeof(AcknowledgeCommand))
            break;
        auto* acknowledgement = reinterpret_cast<Acknowledgement*>(node);
        node = node->next;
        ProtocolCommand acknowledged = CommandCode(&acknowledgement->command);
        // While the remote side's Disconnect is being acknowledged, nothing
        // else is; those acknowledgements stay queued.
        if (peer->state == PeerState::AcknowledgingDisconnect && acknowledged != ProtocolCommand::Disconnect)
            continue;

        AcknowledgeCommand wire;
        wire.header.command = uint8(ProtocolCommand::Acknowledge);
        wire.header.channelId = acknowledgement->command.header.channelId;
        wire.header.flags = 0;
        wire.header.reserved = 0;
        wire.header.reliableSequenceNumber = 0;
        wire.receivedReliableSequenceNumber = HostToNet32(acknowledgement->command.header.reliableSequenceNumber);
        wire.receivedSentTime = HostToNet32(acknowledgement->sentTime);
        PutCommand(host, &wire, sizeof wire, nullptr, 0);
        if (acknowledged == ProtocolCommand::Disconnect) {
            peer->state = PeerState::Zombie; // this datagram still goes out
            MarkForDispatch(peer);
        }
        RemoveListNode(&acknowledgement->node);
        GiveRecord(&host->slots.acknowledgementRecords, acknowledgement);
    }
}

void SendReliableOutgoingCommands(Host* host, Peer* peer) {
    SlotTransport* const transport = TransportOf(peer);
    while (!ListEmpty(&peer->outgoingReliableCommands)) {
        auto* outgoing = reinterpret_cast<OutgoingCommand*>(ListFront(&peer->outgoingReliableCommands));
        uint32 commandLength = outgoing->command.header.commandLength;
        uint32 room = RoomLeft(host, peer);
        if (host->commandCount >= MaximumCommandsPerDatagram || room < commandLength)
            break;
        if ((outgoing->packet != nullptr &&
             (room - commandLength < outgoing->fragmentLength ||
              uint64_t(peer->reliableDataInTransit) + outgoing->fragmentLength > peer->windowSize)) ||
            (transport != nullptr && !MayTransmit(peer, transport, outgoing)))
            break; // it and everything behind it wait, in order

        if (outgoing->roundTripTimeout == 0) {
            outgoing->roundTripTimeout = FirstRoundTripTimeout(peer);
            outgoing->roundTripTimeoutLimit = RoundTripTimeoutLimit(outgoing->roundTripTimeout);
        } else {
            // Only a transmission sets the time-out: this is one again.
            SlotStatistics* statistics = StatisticsOf(peer);
            ++statistics->commandsResent;
            statistics->bytesResent += outgoing->fragmentLength;
        }
        const uint32 due = serviceTime + outgoing->roundTripTimeout;
        SlotHoldings* holdings = HoldingsOf(peer);
        if (ListEmpty(&peer->sentReliableCommands)) {
            peer->nextTimeout = due;
            holdings->resendDue = due;
        } else if (TimeIsEarlier(due, holdings->resendDue)) {
            holdings->resendDue = due;
        }
        StopWaiting(peer, outgoing);
        InsertListNode(ListEnd(&peer->sentReliableCommands), &outgoing->node);
        outgoing->sentTime = serviceTime;
        if (transport != nullptr)
            StampTransmission(peer, transport, outgoing);

        if (outgoing->packet != nullptr) {
            PutCommand(host, &outgoing->command, commandLength, outgoing->packet->data + outgoing->fragmentOffset,
                       outgoing->fragmentLength);
            peer->reliableDataInTransit += outgoing->fragmentLength;
        } else {
            PutCommand(host, &outgoing->command, commandLength, nullptr, 0);
        }
        ++peer->packetsSent;
    }
}

void SendUnreliableOutgoingCommands(Host* host, Peer* peer) {
    while (!ListEmpty(&peer->outgoingUnreliableCommands)) {
        auto* outgoing = reinterpret_cast<OutgoingCommand*>(ListFront(&peer->outgoingUnreliableCommands));
        uint32 commandLength = outgoing->command.header.commandLength;
        uint32 room = RoomLeft(host, peer);
        if (host->commandCount >= MaximumCommandsPerDatagram || room < commandLength ||
            (outgoing->packet != nullptr && room - commandLength < outgoing->packet->dataLength))
            break;

        StopWaiting(peer, outgoing);
        if (outgoing->packet != nullptr) {
            // 7 and 32 share no factor, so the counter visits every value once
            // in 32 packets: packetThrottle + 1 of them go out (all at 32).
            peer->packetThrottleCounter = (peer->packetThrottleCounter + PacketThrottleCounterStep) % PacketThrottleScale;
            if (peer->packetThrottleCounter <= peer->packetThrottle)
                PutCommand(host, &outgoing->command, commandLength, outgoing->packet->data,
                           outgoing->packet->dataLength);
            else
                ++StatisticsOf(peer)->throttleDropped;
            // Its bytes are in the datagram now, so it is done with either way.
            ReleasePacket(outgoing->packet);
        } else {
            PutCommand(host, &outgoing->command, commandLength, nullptr, 0);
        }
        GiveRecord(&host->slots.outgoingRecords, outgoing);
    }
}

int32 FlushSendBatch(Host* host) {
    uint32 count = host->sendBatchCount;
    host->sendBatchCount = 0;
    if (count == 0)
        return 0;
    const int32 lost = SendSocketBatch(host->socket, host->family, host->sendBatch, count);
    if (lost < 0)
        return -1;
    host->counters.sendFailures += uint32(lost);
    return 0;
}

void SendLoneDatagram(Host* host, Peer* peer, const Endpoint* address, const Buffer* buffers, uint32 bufferCount) {
    uint32 bytes = 0;
    for (uint32 i = 0; i < bufferCount; ++i)
        bytes += uint32(buffers[i].dataLength);
    ++host->counters.datagramsSent;
    host->counters.bytesSent += bytes;
    if (peer != nullptr)
        CountSent(peer, bytes);
    if (SendSocketTo(host->socket, host->family, address, buffers, bufferCount) <= 0)
        ++host->counters.sendFailures;
}

namespace {

// The racing slot's datagram (its Connect, or the hello) to a candidate
// other than the slot's address, outside the batch: only while connecting.
void SendToCandidate(Host* host, Peer* peer, const Endpoint& candidate, const uint8* datagram, uint32 length) {
    Buffer buffer;
    SetBuffer(&buffer, datagram, length);
    SendLoneDatagram(host, peer, &candidate, &buffer, 1);
}

// Starts the race's candidates whose turn has come. One whose turn comes
// after the Connect left is sent a copy of it now (as the hello on a
// secure host), without waiting for the Connect's own resend.
void ContinueRace(Host* host, Peer* peer) {
    SlotRace* race = AddressOf(peer)->race;
    uint32 due = 0;
    while (NextRaceStart(race, &due) && TimeIsAtOrAfter(serviceTime, due)) {
        const Endpoint& candidate = race->candidates[race->started++];
        const OutgoingCommand* connect = nullptr;
        List* sent = &peer->sentReliableCommands;
        for (ListNode* node = ListBegin(sent); node != ListEnd(sent) && connect == nullptr; node = node->next) {
            const auto* command = reinterpret_cast<const OutgoingCommand*>(node);
            if (CommandCode(&command->command) == ProtocolCommand::Connect)
                connect = command;
        }
        if (connect == nullptr)
            continue; // not sent yet: it leaves for every started candidate
        uint8 datagram[InitiateMaximumSize];
        ProtocolHeader header = MakeHeader(peer, 1);
        std::memcpy(datagram, &header, sizeof header);
        std::memcpy(datagram + sizeof header, &connect->command, sizeof(ConnectCommand));
        WriteBig32(datagram + sizeof header + offsetof(CommandHeader, commandLength), sizeof(ConnectCommand));
        uint32 length = ProtocolHeaderSize + sizeof(ConnectCommand);
        if (host->secure != nullptr)
            length = SecureOutgoing(host, peer, datagram, length, sizeof datagram);
        if (length != 0)
            SendToCandidate(host, peer, candidate, datagram, length);
    }
}

// Time stamps are compared within a day. A clock that went back, or on by a
// day or more (SetTime, or a process that was not serviced for that long),
// would leave due times looking far ahead and silences looking like none, so
// a connection could neither resend nor be given up: its timers start again
// from now instead (sent commands as if sent now, waiting ones as if queued
// now), and a peer that does not answer is given up one time-out later.
void RestartTimersAfterAJump(Host* host) {
    if (!TimeIsEarlier(serviceTime, host->lastPass)) {
        host->lastPass = serviceTime;
        return;
    }
    host->lastPass = serviceTime;
    // Every schedule is of the old clock: each active slot is visited now.
    ClearDueHeap(&host->slots.schedule);
    for (uint32 i = NextActiveSlot(&host->slots, 0, host->peerCount); i < host->peerCount;
         i = NextActiveSlot(&host->slots, i + 1, host->peerCount)) {
        Peer* peer = &host->peers[i];
        MarkForVisit(peer);
        List* sent = &peer->sentReliableCommands;
        for (ListNode* node = ListBegin(sent); node != ListEnd(sent); node = node->next)
            reinterpret_cast<OutgoingCommand*>(node)->sentTime = serviceTime;
        if (!ListEmpty(sent)) {
            auto* first = reinterpret_cast<OutgoingCommand*>(ListFront(sent));
            peer->nextTimeout = first->sentTime + first->roundTripTimeout;
        }
        host->slots.holdings[i].resendDue = serviceTime;
        host->slots.life[i].lastHeard = serviceTime;
        peer->lastReceiveTime = serviceTime;
        // What waits to be sent waits from now, so the waiting stamps keep
        // their order.
        for (List* waiting : {&peer->outgoingReliableCommands, &peer->outgoingUnreliableCommands})
            for (ListNode* node = ListBegin(waiting); node != ListEnd(waiting); node = node->next)
                reinterpret_cast<OutgoingCommand*>(node)->sentTime = serviceTime;
    }
}

} // namespace

namespace {

// What one visit of the send pass did to its slot.
enum class Visit : uint8 {
    Done,   // nothing left behind
    Again,  // its datagram left something behind: the next pass visits it again
    Event,  // the slot was given up: event filled
    Failed, // the socket failed
};

// One slot's datagram: acknowledgements owed, the time-out check if due,
// reliable commands (or a ping of a quiet peer), then unreliable ones.
Visit VisitSlot(Host* host, Peer* peer, Event* event, int32 checkForTimeouts) {
    if (peer->state == PeerState::Disconnected || peer->state == PeerState::Zombie)
        return Visit::Done;
    const uint32 i = peer->incomingPeerId;
    if (AddressOf(peer)->race != nullptr)
        ContinueRace(host, peer);
    host->commandCount = 0;
    host->packetSize = ProtocolHeaderSize;
    SlotTransport* const transport = TransportOf(peer);
    if (transport != nullptr) {
        if (transport->lossDue != 0 && serviceMicros >= transport->lossDue)
            DetectLosses(peer, transport);
        if (transport->modelled)
            RefillPacing(transport, peer->mtu);
    }

    if (!ListEmpty(&peer->acknowledgements))
        SendAcknowledgements(host, peer);
    if (host->commandCount < MaximumCommandsPerDatagram && checkForTimeouts != 0 &&
        !ListEmpty(&peer->sentReliableCommands) && TimeIsAtOrAfter(serviceTime, host->slots.holdings[i].resendDue)) {
        // A peer given up is reset, and nothing of a datagram staged
        // for it may be sent after that.
        if (FlushSendBatch(host) < 0)
            return Visit::Failed;
        const int32 outcome = CheckTimeouts(peer, event);
        if (outcome == 1)
            return Visit::Event;
        if (outcome == 2)
            return Visit::Done; // ended quietly: nothing more goes to it
    }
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
    if (LifeOf(peer)->lingering)
        ContinueLinger(peer);
    if (host->commandCount == 0)
        return Visit::Done;

    UpdatePacketLoss(peer);

    ProtocolHeader header = MakeHeader(peer, host->commandCount);
    uint8* datagram = Datagram(host);
    std::memcpy(datagram, &header, sizeof header);
    uint32 datagramLength = host->packetSize;
    if (host->secure != nullptr)
        datagramLength = SecureOutgoing(host, peer, datagram, datagramLength, MaximumMtu);
    if (datagramLength != 0) {
        SentDatagram& entry = host->sendBatch[host->sendBatchCount++];
        entry.address = EndpointOf(peer);
        SetBuffer(&entry.buffer, datagram, datagramLength);
        // A racing slot's datagrams go to every candidate started.
        const SlotRace* race = AddressOf(peer)->race;
        for (uint32 k = 1; race != nullptr && k < race->started; ++k)
            SendToCandidate(host, peer, race->candidates[k], datagram, datagramLength);
    }
    peer->lastSendTime = serviceTime;
    ++host->counters.datagramsSent;
    host->counters.bytesSent += host->packetSize;
    CountSent(peer, host->packetSize);
    if (transport != nullptr)
        NoteDatagramSent(peer, transport, ListEmpty(&peer->outgoingReliableCommands));
    // A full datagram may have left out the time-out check or a ping.
    const bool full = host->commandCount >= MaximumCommandsPerDatagram || RoomLeft(host, peer) < sizeof(PingCommand);
    const bool leftBehind = full || !ListEmpty(&peer->acknowledgements) ||
                            !ListEmpty(&peer->outgoingReliableCommands) ||
                            !ListEmpty(&peer->outgoingUnreliableCommands);
    // A datagram its destination cannot take (an unreachable or unusable
    // address) costs that peer alone: what it carried counts as sent, as a
    // lost datagram would, and the pass goes on.
    if (host->sendBatchCount == SendBatchSize && FlushSendBatch(host) < 0)
        return Visit::Failed;
    return leftBehind ? Visit::Again : Visit::Done;
}

// When the slot next needs a visit, by what it holds and its state; the
// schedule keeps it. Each time is one the visit acts on when it comes (a
// ping only when nothing reliable waits: a pacing wait is the transport's),
// so a time that has passed is one still owed (a resend check FlushHost
// left) and the next pass visits at once.
void ScheduleSlot(Host* host, const Peer* peer) {
    const uint32 i = peer->incomingPeerId;
    DueHeap* schedule = &host->slots.schedule;
    if (peer->state == PeerState::Disconnected || peer->state == PeerState::Zombie) {
        UnscheduleDue(schedule, i);
        return;
    }
    bool any = false;
    uint32 earliest = 0;
    auto consider = [&](uint32 due) {
        if (!any || TimeIsEarlier(due, earliest))
            earliest = due;
        any = true;
    };
    // A resend, and the give-up, which no command waits past.
    if (!ListEmpty(&peer->sentReliableCommands))
        consider(host->slots.holdings[i].resendDue);
    else if (peer->state == PeerState::Connected && ListEmpty(&peer->outgoingReliableCommands))
        consider(peer->lastReceiveTime + PingInterval);
    const SlotLife& life = host->slots.life[i];
    if (life.lingering)
        consider(life.lingerSince + life.connectedTimeout);
    uint32 start = 0;
    if (NextRaceStart(host->slots.addresses[i].race, &start))
        consider(start);
    // Pacing credit for what waits, a loss threshold passing.
    if (const SlotTransport* transport = TransportOf(peer)) {
        const uint32 wait = TransportDue(peer, transport, NoServiceDue);
        if (wait != NoServiceDue)
            consider(serviceTime + wait);
    }
    if (any)
        ScheduleDue(schedule, i, earliest);
    else
        UnscheduleDue(schedule, i);
}

} // namespace

int32 SendOutgoingCommands(Host* host, Event* event, int32 checkForTimeouts) {
    RestartTimersAfterAJump(host);
    // The slots whose time has come join those marked for a visit.
    DueHeap* schedule = &host->slots.schedule;
    while (AnyDue(schedule) && TimeIsAtOrAfter(serviceTime, EarliestDue(schedule))) {
        const uint32 slot = EarliestDueId(schedule);
        UnscheduleDue(schedule, slot);
        MarkForVisit(&host->peers[slot]);
    }
    // The first pass visits the marked slots, the later ones only the slots
    // whose datagram in the pass before left something behind (queued, or
    // not looked at for want of room): a peer that had nothing to send has
    // nothing more within the same call, nor has one whose datagram took all
    // it had. A mark left by a call that returned early costs one visit that
    // finds nothing.
    uint64_t* const again = host->sentInPass;
    const uint32 count = host->peerCount;
    bool morePasses = true;
    for (bool firstPass = true; morePasses; firstPass = false) {
        morePasses = false;
        const uint64_t* visit = firstPass ? host->slots.visitMarks : again;
        for (uint32 i = NextMarkedSlot(visit, 0, count); i < count; i = NextMarkedSlot(visit, i + 1, count)) {
            again[i >> 6] &= ~(uint64_t(1) << (i & 63));
            // Cleared first: what the visit queues after its sends (a
            // lingering peer's Disconnect) marks the slot for the next call.
            ClearVisitMark(&host->slots, i);
            Peer* peer = &host->peers[i];
            const Visit outcome = VisitSlot(host, peer, event, checkForTimeouts);
            if (outcome == Visit::Failed)
                return -1;
            ScheduleSlot(host, peer);
            if (outcome == Visit::Event)
                return 1;
            if (outcome == Visit::Again) {
                morePasses = true;
                again[i >> 6] |= uint64_t(1) << (i & 63);
            }
        }
    }
    return FlushSendBatch(host) < 0 ? -1 : 0;
}

uint32 TimeUntilServiceDue(const Host* host, uint32 now, uint32 limit) {
    // Something to hand out, read and not yet handled, or a slot marked for
    // a visit (something queued and not yet sent): due now. So is
    // everything after the clock moved back, or on by a day: the next send
    // pass starts the timers again.
    if (host->slots.markedSlots != 0 || host->receivedNext != host->receivedCount || host->slots.visitCount != 0 ||
        TimeIsEarlier(now, host->lastPass))
        return 0;
    uint32 left = limit;
    auto consider = [&](uint32 due) {
        const uint32 distance = TimeIsEarlier(now, due) ? TimeDistance(due, now) : 0;
        if (distance < left)
            left = distance;
    };
    // A slot's time that has passed is owed (the pass pops every time that
    // has come, so it is one FlushHost left).
    if (AnyDue(&host->slots.schedule))
        consider(EarliestDue(&host->slots.schedule));
    // The bandwidth pass shares out the host's bandwidth among connected
    // peers: the walk stops at the first.
    for (uint32 i = NextActiveSlot(&host->slots, 0, host->peerCount); i < host->peerCount;
         i = NextActiveSlot(&host->slots, i + 1, host->peerCount))
        if (host->peers[i].state == PeerState::Connected) {
            // One up to the last pass was run by its call, or did not apply.
            const uint32 due = host->bandwidthThrottleEpoch + BandwidthThrottleInterval;
            if (TimeIsEarlier(host->lastPass, due))
                consider(due);
            break;
        }
    return left;
}

void SendDisconnectDatagram(Peer* peer) {
    Command command = MakeCommand(ProtocolCommand::Disconnect, ConnectionChannelId, 0, sizeof(DisconnectCommand));
    command.header.commandLength = HostToNet32(sizeof(DisconnectCommand));
    command.header.reliableSequenceNumber = HostToNet32(++peer->outgoingReliableSequenceNumber);
    ProtocolHeader header = MakeHeader(peer, 1);
    peer->lastSendTime = serviceTime;
    if (peer->host->secure != nullptr) {
        // Sealed like any datagram of the connection; none before its keys.
        uint8 datagram[ProtocolHeaderSize + sizeof(DisconnectCommand) + SecureTagSize];
        std::memcpy(datagram, &header, sizeof header);
        std::memcpy(datagram + sizeof header, &command, sizeof(DisconnectCommand));
        Buffer buffer;
        SetBuffer(&buffer, datagram, SecureOutgoing(peer->host, peer, datagram, sizeof datagram - SecureTagSize,
                                                    sizeof datagram));
        if (buffer.dataLength != 0 && peer->state != PeerState::Connecting)
            SendLoneDatagram(peer->host, peer, &EndpointOf(peer), &buffer, 1);
        return;
    }
    Buffer buffers[2];
    SetBuffer(&buffers[0], &header, sizeof header);
    SetBuffer(&buffers[1], &command, sizeof(DisconnectCommand));
    SendLoneDatagram(peer->host, peer, &EndpointOf(peer), buffers, 2);
}

void FlushHost(Host* host) {
    ReadServiceClock();
    SendOutgoingCommands(host, nullptr, 0);
    CheckHost(host);
}

} // namespace Kivo
