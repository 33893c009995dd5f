// Helpers for the service tests: a host whose remote side is a plain UDP
// socket (so datagrams can be crafted byte by byte and the replies read off
// the wire with the decoder of support/WireDatagram.h), and a pair of real
// hosts on loopback.
#ifndef KIVO_TEST_SERVICE_SUPPORT_H
#define KIVO_TEST_SERVICE_SUPPORT_H

#include "support/Payload.h"
#include "support/Queues.h"
#include "support/TestSupport.h"
#include "support/WireDatagram.h"

#include "core/List.h"
#include "core/Packet.h"
#include "core/ServiceTime.h"
#include "outgoing/Outgoing.h"
#include "peer/Peer.h"
#include "protocol/Protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace KivoTest {

inline std::vector<Acknowledgement*> Acks(Peer* peer) { return Entries<Acknowledgement>(&peer->acknowledgements); }
inline std::vector<OutgoingCommand*> SentReliable(Peer* peer) {
    return Entries<OutgoingCommand>(&peer->sentReliableCommands);
}
inline std::vector<IncomingCommand*> IncomingReliable(Peer* peer, uint8 channelId) {
    return Entries<IncomingCommand>(&peer->channels[channelId].incomingReliableCommands);
}

inline std::vector<uint8> ConnectDatagram(uint32 challenge, const ConnectFields& fields, uint32 sentTime = 1000) {
    DatagramBuilder builder(NoPeerId, sentTime, challenge);
    PutConnectCommand(builder, ProtocolCommand::Connect, 1, fields);
    return builder.bytes();
}

inline DatagramBuilder& PutAcknowledge(DatagramBuilder& builder, uint8 channelId, uint32 sequenceNumber,
                                       uint32 echoedSentTime, uint32 commandLength = 20) {
    builder.Begin(ProtocolCommand::Acknowledge, channelId, 0, 0)
        .Put32(sequenceNumber)
        .Put32(echoedSentTime)
        .EndWithLength(commandLength);
    return builder;
}

inline DatagramBuilder& PutReliable(DatagramBuilder& builder, uint8 channelId, uint32 sequenceNumber,
                                    const std::string& payload) {
    builder.Begin(ProtocolCommand::SendReliable, channelId, CommandFlagAcknowledge, sequenceNumber)
        .PutBytes(payload.data(), payload.size())
        .End();
    return builder;
}

inline DatagramBuilder& PutUnreliable(DatagramBuilder& builder, uint8 channelId, uint32 reliableSequenceNumber,
                                      uint32 unreliableSequenceNumber, const std::string& payload) {
    builder.Begin(ProtocolCommand::SendUnreliable, channelId, 0, reliableSequenceNumber)
        .Put32(unreliableSequenceNumber)
        .PutBytes(payload.data(), payload.size())
        .End();
    return builder;
}

inline DatagramBuilder& PutFragment(DatagramBuilder& builder, uint8 channelId, const FragmentFields& fields,
                                    const std::string& payload) {
    BeginFragment(builder, channelId, fields).PutBytes(payload.data(), payload.size()).End();
    return builder;
}

inline std::string PacketText(const Packet* packet) {
    return std::string(reinterpret_cast<const char*>(packet->data), packet->dataLength);
}

// A host whose remote side is a RawSocket. Accept() runs a real handshake
// through the incoming path (Connect in, VerifyConnect out, its
// acknowledgement in) and leaves the slot Connected.
struct WiredHost {
    NetworkScope network;
    RawSocket remote;
    Host* host = nullptr;
    Peer* peer = nullptr;
    uint32 challenge = 0x1234ABCDu;
    Event event{};

    explicit WiredHost(uint32 peerCount = 4, uint32 incomingBandwidth = 0, uint32 outgoingBandwidth = 0) {
        Address any = Loopback(0);
        host = CreateHost(&any, peerCount, incomingBandwidth, outgoingBandwidth);
    }
    ~WiredHost() {
        if (host != nullptr)
            DestroyHost(host);
    }
    WiredHost(const WiredHost&) = delete;
    WiredHost& operator=(const WiredHost&) = delete;

    Address from() const { return remote.address(); }
    Address hostAddress() const { return Loopback(HostPort(host)); }

    int32 Send(const std::vector<uint8>& bytes) { return Deliver(host, bytes, from(), &event); }
    int32 Send(const DatagramBuilder& builder) { return Send(builder.bytes()); }

    // A datagram addressed to the connected slot, as the remote side sends it.
    DatagramBuilder ToPeer(uint32 sentTime = 0) const {
        return DatagramBuilder(peer->incomingPeerId, sentTime == 0 ? serviceTime : sentTime, challenge);
    }

    // The slot holding the connection from `address` with `withChallenge`.
    Peer* FindSlot(const Address& address, uint32 withChallenge) const {
        for (uint32 i = 0; i < host->peerCount; ++i) {
            Peer* slot = &host->peers[i];
            if (slot->state != PeerState::Disconnected && slot->address.host == address.host &&
                slot->address.port == address.port && slot->challenge == withChallenge)
                return slot;
        }
        return nullptr;
    }

    // A Connect from the remote side; the slot it took has sent its
    // VerifyConnect, which waits for its acknowledgement.
    Peer* Offer(const ConnectFields& fields = ConnectFields(), uint32 withChallenge = 0x1234ABCDu) {
        challenge = withChallenge;
        if (Send(ConnectDatagram(challenge, fields)) != 0)
            ADD_FAILURE() << "a Connect made an event";
        Peer* slot = FindSlot(from(), challenge);
        if (slot == nullptr) {
            ADD_FAILURE() << "the Connect took no slot";
            return nullptr;
        }
        FlushHost(host);
        return slot;
    }

    Peer* Accept(const ConnectFields& fields = ConnectFields(), uint32 withChallenge = 0x1234ABCDu) {
        Peer* slot = Offer(fields, withChallenge);
        if (slot == nullptr)
            return nullptr;
        uint32 verifySequence = 0;
        for (OutgoingCommand* sent : SentReliable(slot))
            if (CommandCode(&sent->command) == ProtocolCommand::VerifyConnect)
                verifySequence = SequenceOf(sent);
        DatagramBuilder ack(slot->incomingPeerId, serviceTime, challenge);
        PutAcknowledge(ack, ConnectionChannelId, verifySequence, serviceTime);
        if (Send(ack) != 1 || event.type != EventType::Connect || event.peer != slot)
            ADD_FAILURE() << "the acknowledged VerifyConnect gave no Connect event";
        peer = slot;
        DrainRemote(0); // the handshake's own datagrams; loopback has them queued already
        return slot;
    }

    // Datagrams the host sent to the remote side. Loopback delivery is
    // immediate, so a short quiet period suffices once the send returned.
    std::vector<std::vector<uint8>> DrainRemote(int quietMs = 20) { return remote.Drain(quietMs); }
    std::vector<WireDatagram> ReadRemote(int quietMs = 20) { return Collect(remote, quietMs); }
};

// Two real hosts on loopback; the client connects to the server.
struct HostPair {
    NetworkScope network;
    Host* server = nullptr;
    Host* client = nullptr;
    Peer* serverPeer = nullptr; // the server's slot for the client
    Peer* clientPeer = nullptr; // the client's slot for the server
    std::vector<std::pair<Host*, Event>> events;

    HostPair(uint32 serverIncoming = 0, uint32 serverOutgoing = 0, uint32 clientIncoming = 0,
             uint32 clientOutgoing = 0) {
        Address any = Loopback(0);
        server = CreateHost(&any, 4, serverIncoming, serverOutgoing);
        client = CreateHost(&any, 4, clientIncoming, clientOutgoing);
    }
    ~HostPair() {
        for (auto& [host, event] : events)
            if (event.type == EventType::Receive)
                DestroyPacket(event.packet);
        DestroyHost(client);
        DestroyHost(server);
    }
    HostPair(const HostPair&) = delete;
    HostPair& operator=(const HostPair&) = delete;

    bool Pump(const std::function<bool()>& done, int limitMs = 5000) {
        return PumpUntil({client, server}, [this](Host* host, const Event& event) { events.emplace_back(host, event); },
                         done, limitMs);
    }
    size_t Count(Host* host, EventType type) const {
        size_t count = 0;
        for (const auto& [on, event] : events)
            count += on == host && event.type == type ? 1 : 0;
        return count;
    }
    bool Connect(uint32 channelCount) {
        Address to = Loopback(HostPort(server));
        clientPeer = ConnectHost(client, &to, channelCount);
        bool done = Pump([this] {
            return Count(client, EventType::Connect) == 1 && Count(server, EventType::Connect) == 1;
        });
        for (const auto& [on, event] : events)
            if (on == server && event.type == EventType::Connect)
                serverPeer = event.peer;
        return done && serverPeer != nullptr;
    }
};

} // namespace KivoTest

#endif
