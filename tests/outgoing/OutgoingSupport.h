// Helpers for the outgoing-traffic tests: a host whose datagrams land on a
// plain loopback socket (read with the decoder of support/WireDatagram.h)
// and hand-made connected peers.
#ifndef KIVO_OUTGOING_SUPPORT_H
#define KIVO_OUTGOING_SUPPORT_H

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

namespace OutgoingTest {

using namespace Kivo;
using namespace KivoTest;

inline bool NothingArrives(const RawSocket& raw, int waitMs = 20) {
    std::vector<uint8> bytes;
    return !raw.Receive(&bytes, waitMs);
}

inline Packet* MakePacket(uint32 length, uint32 flags, uint8 seed = 1) {
    Packet* packet = CreatePacket(nullptr, length, flags);
    if (packet != nullptr)
        FillPayload(seed, packet->data, length);
    return packet;
}

template <typename Record> Record* Front(List* list) {
    return ListEmpty(list) ? nullptr : reinterpret_cast<Record*>(ListFront(list));
}

// A received command to acknowledge: code, channel and sequence number in host order.
inline Command ReceivedCommand(ProtocolCommand code, uint8 channelId, uint32 reliableSequenceNumber) {
    Command command = MakeCommand(code, channelId, CommandFlagAcknowledge, CommandSize(code));
    command.header.reliableSequenceNumber = reliableSequenceNumber;
    return command;
}

// A host with a few slots and a loopback socket to catch what it sends. The
// service time starts well away from 0, whose meaning is "not started" for
// several epochs.
class OutgoingFixture : public ::testing::Test {
protected:
    static constexpr uint32 kBase = 100000;

    void SetUp() override {
        RewindClock();
        host = CreateHost(nullptr, 4, 0, 0);
        ASSERT_NE(host, nullptr);
    }
    void TearDown() override {
        if (host != nullptr)
            DestroyHost(host);
    }

    // Puts the library clock and the service time back at kBase, so that a
    // FlushHost or ServiceHost sees (almost exactly) kBase.
    static void RewindClock(uint32 at = kBase) {
        SetTime(at);
        serviceTime = at;
    }

    // Turns a slot into a connected peer talking to `to`, with a round-trip
    // estimate that has just been refreshed (so no ping is due).
    Peer* Connect(uint32 slot, const Address& to, uint32 channelCount = 2) {
        Peer* peer = &host->peers[slot];
        peer->state = PeerState::Connected;
        ActivateSlot(peer);
        SetPeerAddress(peer, to);
        peer->channels = AllocateChannels(channelCount);
        peer->channelCount = channelCount;
        peer->outgoingPeerId = uint16(0x0100 + slot);
        peer->challenge = 0xA1B2C3D4u + slot;
        peer->lastReceiveTime = serviceTime;
        LifeOf(peer)->lastHeard = serviceTime;
        LifeOf(peer)->known = true;
        return peer;
    }

    int32 Send(int32 checkForTimeouts = 0) {
        Event event{};
        return SendOutgoingCommands(host, &event, checkForTimeouts);
    }

    NetworkScope network;
    RawSocket raw;
    Host* host = nullptr;
};

} // namespace OutgoingTest

#endif
