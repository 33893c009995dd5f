// Helpers for the attack tests: a connection whose remote side is played
// byte by byte (a forged peer), real connections between hosts on loopback,
// and fragment commands built from the wire format.
#ifndef KIVO_ATTACK_SUPPORT_H
#define KIVO_ATTACK_SUPPORT_H

#include "support/Accounting.h"
#include "support/TestSupport.h"

#include "core/List.h"
#include "core/Packet.h"
#include "core/ServiceTime.h"
#include "outgoing/Outgoing.h"
#include "peer/Peer.h"
#include "protocol/Protocol.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace KivoAttack {

using namespace KivoTest;

inline constexpr uint32 ForgedChallenge = 0x3C0FFEE3u;
inline constexpr uint32 FixedTime = 50000; // the service time of forged exchanges
inline constexpr uint16 ForgedRemoteSlot = 9;

inline constexpr uint32 MiB = 1024 * 1024;

// The largest fragment count a receiver accepts for a packet of `total` bytes.
inline uint32 MostFragments(uint32 total) {
    uint32 smallest = MinimumMtu - FragmentOverhead;
    return uint32((uint64_t(total) + smallest - 1) / smallest);
}

inline uint8 FragmentByte(uint32 start, uint32 offset) { return uint8(offset * 7u + start); }

// A SendFragment whose payload bytes are FragmentByte(start, offset + i).
inline DatagramBuilder& PutFragment(DatagramBuilder& builder, uint8 channelId, uint32 start, uint32 count,
                                    uint32 number, uint32 total, uint32 offset, uint32 length) {
    BeginFragment(builder, channelId, FragmentFields{start, count, number, total, offset});
    for (uint32 i = 0; i < length; ++i)
        builder.Put8(FragmentByte(start, offset + i));
    builder.End();
    return builder;
}

inline DatagramBuilder& PutPlain(DatagramBuilder& builder, ProtocolCommand code, uint8 flags,
                                 uint32 sequenceNumber = 2) {
    builder.Begin(code, ConnectionChannelId, flags, sequenceNumber).End();
    return builder;
}

inline DatagramBuilder& PutReliable(DatagramBuilder& builder, uint8 channelId, uint32 sequenceNumber,
                                    uint32 length, uint8 fill = 'r') {
    builder.Begin(ProtocolCommand::SendReliable, channelId, CommandFlagAcknowledge, sequenceNumber);
    for (uint32 i = 0; i < length; ++i)
        builder.Put8(fill);
    builder.End();
    return builder;
}

// One connection on a fresh host, opened by a real handshake whose remote
// side is played byte by byte from a raw socket at a fixed service time.
class ForgedPeer {
public:
    explicit ForgedPeer(uint32 channelCount = 4, uint32 peerCount = 4) {
        Initialize();
        serviceTime = FixedTime;
        Address local = Loopback(0);
        host_ = CreateHost(&local, peerCount, 0, 0);
        DatagramBuilder connect(NoPeerId, FixedTime, ForgedChallenge);
        ConnectFields fields;
        fields.outgoingPeerId = ForgedRemoteSlot;
        fields.channelCount = channelCount;
        PutConnectCommand(connect, ProtocolCommand::Connect, 1, fields);
        Event event;
        Deliver(host_, connect.bytes(), socket_.address(), &event);
        peer_ = &host_->peers[0];
        // The VerifyConnect goes out, and its acknowledgement completes the
        // connection.
        SendOutgoingCommands(host_, nullptr, 0);
        DatagramBuilder acknowledge = Datagram();
        acknowledge.Begin(ProtocolCommand::Acknowledge, ConnectionChannelId, 0, 0).Put32(1).Put32(FixedTime).End();
        connected_ = Deliver(host_, acknowledge.bytes(), socket_.address(), &event) == 1 &&
                     event.type == EventType::Connect && peer_->state == PeerState::Connected;
        socket_.Drain(20);
    }
    ~ForgedPeer() {
        DestroyHost(host_);
        Deinitialize();
    }
    ForgedPeer(const ForgedPeer&) = delete;
    ForgedPeer& operator=(const ForgedPeer&) = delete;

    bool connected() const { return connected_; }
    Host* host() const { return host_; }
    Peer* peer() const { return peer_; }
    const RawSocket& socket() const { return socket_; }

    DatagramBuilder Datagram(uint32 challenge = ForgedChallenge) const {
        return DatagramBuilder(peer_->incomingPeerId, FixedTime, challenge);
    }
    int32 Send(const DatagramBuilder& datagram, Event* event = nullptr) { return SendFrom(datagram, socket_.address(), event); }
    int32 SendFrom(const DatagramBuilder& datagram, const Address& from, Event* event = nullptr) {
        Event local;
        serviceTime = FixedTime;
        return Deliver(host_, datagram.bytes(), from, event != nullptr ? event : &local);
    }

    // Hands out every event the host has; each delivered packet is given to
    // onPacket, then destroyed. Returns the events, packets already gone.
    std::vector<Event> Dispatch(const std::function<void(const Packet*)>& onPacket = {}) {
        std::vector<Event> events;
        for (int i = 0; i < 1000000; ++i) {
            Event event{};
            if (DispatchIncomingCommands(host_, &event) != 1)
                break;
            if (event.type == EventType::Receive) {
                if (onPacket)
                    onPacket(event.packet);
                DestroyPacket(event.packet);
                event.packet = nullptr;
            }
            events.push_back(event);
        }
        return events;
    }

    // The record collecting the packet filed under `start` on a channel, or null.
    IncomingCommand* Assembling(uint8 channelId, uint32 start) const {
        List* queue = &peer_->channels[channelId].incomingReliableCommands;
        for (ListNode* node = ListBegin(queue); node != ListEnd(queue); node = node->next) {
            auto* incoming = reinterpret_cast<IncomingCommand*>(node);
            if (incoming->reliableSequenceNumber == start)
                return incoming;
        }
        return nullptr;
    }

private:
    RawSocket socket_;
    Host* host_ = nullptr;
    Peer* peer_ = nullptr;
    bool connected_ = false;
};

// Two hosts on loopback, with one connection between them opened by a real
// handshake.
class LoopbackPair {
public:
    explicit LoopbackPair(uint32 serverSlots = 4, uint32 channels = 2) {
        Initialize();
        Address any = Loopback(0);
        server_ = CreateHost(&any, serverSlots, 0, 0);
        client_ = CreateHost(&any, 2, 0, 0);
        Address to = Loopback(HostPort(server_));
        clientPeer_ = ConnectHost(client_, &to, channels);
        connected_ = PumpUntil(
            {client_, server_},
            [&](Host* host, const Event& event) {
                if (host == server_ && event.type == EventType::Connect)
                    serverPeer_ = event.peer;
                if (event.type == EventType::Receive)
                    DestroyPacket(event.packet);
            },
            [&] { return serverPeer_ != nullptr && clientPeer_->state == PeerState::Connected; });
    }
    ~LoopbackPair() {
        if (client_ != nullptr)
            DestroyHost(client_);
        if (server_ != nullptr)
            DestroyHost(server_);
        Deinitialize();
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    bool connected() const { return connected_; }
    Host* server() const { return server_; }
    Host* client() const { return client_; }
    Peer* serverPeer() const { return serverPeer_; }
    Peer* clientPeer() const { return clientPeer_; }
    // Whether one reliable packet from the client still reaches the server.
    bool Carries(const std::string& text) {
        Packet* packet = CreatePacket(text.data(), uint32(text.size()), PacketFlagReliable);
        if (SendPacket(clientPeer_, 0, packet) != 0) {
            DestroyPacket(packet);
            return false;
        }
        bool delivered = false;
        PumpUntil(
            {client_, server_},
            [&](Host* host, const Event& event) {
                if (event.type == EventType::Receive) {
                    delivered = delivered || (host == server_ && event.packet->dataLength == text.size());
                    DestroyPacket(event.packet);
                }
            },
            [&] { return delivered; });
        return delivered;
    }
    void DestroyClient() {
        DestroyHost(client_);
        client_ = nullptr;
    }
    void DestroyServer() {
        DestroyHost(server_);
        server_ = nullptr;
    }

private:
    Host* server_ = nullptr;
    Host* client_ = nullptr;
    Peer* clientPeer_ = nullptr;
    Peer* serverPeer_ = nullptr;
    bool connected_ = false;
};

// Services each host (null ones skipped) with time-out 0 until none has
// anything more, handing every event to onEvent; bounded.
inline void ServiceUntilIdle(const std::vector<Host*>& hosts, const std::function<void(Host*, Event&)>& onEvent) {
    for (int round = 0; round < 1000; ++round) {
        bool any = false;
        for (Host* host : hosts) {
            if (host == nullptr)
                continue;
            for (int i = 0; i < 10000; ++i) {
                Event event;
                if (ServiceHost(host, &event, 0) <= 0)
                    break;
                any = true;
                onEvent(host, event);
            }
        }
        if (!any)
            return;
    }
}

inline double ToMiB(double bytes) { return bytes / MiB; }

} // namespace KivoAttack

#endif
