// Helpers for the host and peer tests: an owning host handle, slots put
// straight into the state a case needs, received data commands built the way
// the incoming path hands them over, and readers for the queues.
#ifndef KIVO_TEST_PEER_FIXTURES_H
#define KIVO_TEST_PEER_FIXTURES_H

#include "support/Descriptors.h"
#include "support/Queues.h"
#include "support/TestSupport.h"

#include "core/List.h"
#include "core/Packet.h"
#include "outgoing/Outgoing.h"
#include "peer/Peer.h"
#include "protocol/Protocol.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace KivoTest {

struct HostDeleter {
    void operator()(Host* host) const { DestroyHost(host); }
};
using HostPtr = std::unique_ptr<Host, HostDeleter>;

// Every test that makes a host needs the network layer started.
class NetworkTest : public ::testing::Test {
protected:
    NetworkScope network_;
};

inline HostPtr MakeHost(uint32 peerCount, uint32 incomingBandwidth = 0, uint32 outgoingBandwidth = 0) {
    return HostPtr(CreateHost(nullptr, peerCount, incomingBandwidth, outgoingBandwidth));
}

// A slot as the handshake would leave it: Connected, with a fresh channel table.
inline void MakeConnected(Peer* peer, uint32 channelCount, Address address = Loopback(9)) {
    peer->state = PeerState::Connected;
    ActivateSlot(peer);
    SetPeerAddress(peer, address);
    peer->channels = AllocateChannels(channelCount);
    peer->channelCount = channelCount;
}

inline std::vector<OutgoingCommand*> Outgoing(List* list) { return Entries<OutgoingCommand>(list); }
inline std::vector<IncomingCommand*> Incoming(List* list) { return Entries<IncomingCommand>(list); }

// A received SendReliable as the parser passes it on: header fields in host order.
inline Command ReceivedReliable(uint8 channelId, uint32 reliableSequenceNumber, uint32 payloadLength) {
    Command command = MakeCommand(ProtocolCommand::SendReliable, channelId, CommandFlagAcknowledge,
                                  uint32(sizeof(SendReliableCommand)) + payloadLength);
    command.header.reliableSequenceNumber = reliableSequenceNumber;
    return command;
}

// A received SendUnreliable; its unreliable number stays in network order.
inline Command ReceivedUnreliable(uint8 channelId, uint32 reliableSequenceNumber, uint32 unreliableSequenceNumber,
                                  uint32 payloadLength) {
    Command command = MakeCommand(ProtocolCommand::SendUnreliable, channelId, 0,
                                  uint32(sizeof(SendUnreliableCommand)) + payloadLength);
    command.header.reliableSequenceNumber = reliableSequenceNumber;
    command.sendUnreliable.unreliableSequenceNumber = HostToNet32(unreliableSequenceNumber);
    return command;
}

inline Packet* TextPacket(const std::string& text, uint32 flags) {
    return CreatePacket(text.data(), uint32(text.size()), flags);
}

inline IncomingCommand* FileReliable(Peer* peer, uint8 channelId, uint32 reliableSequenceNumber,
                                     const std::string& text) {
    Command command = ReceivedReliable(channelId, reliableSequenceNumber, uint32(text.size()));
    return QueueIncomingCommand(peer, &command, TextPacket(text, PacketFlagReliable), 0);
}

inline IncomingCommand* FileUnreliable(Peer* peer, uint8 channelId, uint32 reliableSequenceNumber,
                                       uint32 unreliableSequenceNumber, const std::string& text) {
    Command command = ReceivedUnreliable(channelId, reliableSequenceNumber, unreliableSequenceNumber,
                                         uint32(text.size()));
    return QueueIncomingCommand(peer, &command, TextPacket(text, 0), 0);
}

// The next deliverable packet's bytes (the packet is destroyed), or none.
// A delivered packet that nobody else holds must come back with count 0.
inline std::optional<std::string> Take(Peer* peer, uint8 channelId) {
    Packet* packet = ReceivePacket(peer, channelId);
    if (packet == nullptr)
        return std::nullopt;
    EXPECT_EQ(packet->referenceCount, 0u);
    std::string text(reinterpret_cast<const char*>(packet->data), packet->dataLength);
    DestroyPacket(packet);
    return text;
}

// Everything a channel hands out now, in order.
inline std::vector<std::string> TakeAll(Peer* peer, uint8 channelId) {
    std::vector<std::string> all;
    for (int i = 0; i < 1000; ++i) {
        std::optional<std::string> next = Take(peer, channelId);
        if (!next)
            break;
        all.push_back(*next);
    }
    return all;
}

// A test's own hold on a packet, so that releases by the library can be
// counted without the packet being destroyed under the test.
inline void Hold(Packet* packet) { ++packet->referenceCount; }
inline void DropHold(Packet* packet) {
    ASSERT_EQ(packet->referenceCount, 1u) << "the library still holds the packet";
    packet->referenceCount = 0;
    DestroyPacket(packet);
}

} // namespace KivoTest

#endif
