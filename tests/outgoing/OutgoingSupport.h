// Helpers for the outgoing-traffic tests: a host whose datagrams land on a
// plain loopback socket, hand-made connected peers, and a decoder that splits
// a caught datagram into its commands straight from the wire format.
#ifndef KIVO_OUTGOING_SUPPORT_H
#define KIVO_OUTGOING_SUPPORT_H

#include "support/Payload.h"
#include "support/TestSupport.h"
#include "support/WireFormat.h"

#include "core/List.h"
#include "core/Packet.h"
#include "core/ServiceTime.h"
#include "outgoing/Outgoing.h"
#include "peer/Peer.h"
#include "protocol/Protocol.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace OutgoingTest {

using namespace Kivo;
using namespace KivoTest;

// One command as it travelled: header, body and payload.
struct WireCommand {
    std::vector<uint8> bytes;

    uint8 code() const { return bytes[0]; }
    uint8 channelId() const { return bytes[1]; }
    uint8 flags() const { return bytes[2]; }
    uint32 length() const { return ReadBig32(bytes.data() + 4); }
    uint32 sequence() const { return ReadBig32(bytes.data() + 8); }
    uint16 Big16(size_t offset) const { return ReadBig16(bytes.data() + offset); }
    uint32 Big32(size_t offset) const { return ReadBig32(bytes.data() + offset); }
    bool Is(ProtocolCommand command) const { return code() == uint8(command); }
};

struct Datagram {
    std::vector<uint8> bytes;
    std::vector<WireCommand> commands;

    uint16 peerId() const { return ReadBig16(bytes.data()); }
    uint8 flags() const { return bytes[2]; }
    uint8 commandCount() const { return bytes[3]; }
    uint32 sentTime() const { return ReadBig32(bytes.data() + 4); }
    std::array<uint8, 4> challenge() const { return {bytes[8], bytes[9], bytes[10], bytes[11]}; }
    size_t CountOf(ProtocolCommand command) const {
        size_t count = 0;
        for (const WireCommand& c : commands)
            count += c.Is(command) ? 1 : 0;
        return count;
    }
};

// The challenge as the peer record holds it: four opaque bytes.
inline std::array<uint8, 4> ChallengeBytes(const Peer* peer) {
    std::array<uint8, 4> raw{};
    std::memcpy(raw.data(), &peer->challenge, 4);
    return raw;
}

// Splits bytes into commands; a sender writes nothing the walk refuses.
inline ::testing::AssertionResult Decode(const std::vector<uint8>& bytes, Datagram* out) {
    out->bytes = bytes;
    out->commands.clear();
    WireWalk walk = WalkDatagram(bytes.data(), bytes.size(), [out](const WireCommandView& view) {
        out->commands.push_back(WireCommand{std::vector<uint8>(view.data, view.data + view.length)});
    });
    switch (walk.fault) {
    case WireFault::None: return ::testing::AssertionSuccess();
    case WireFault::ShortHeader: return ::testing::AssertionFailure() << "datagram of " << bytes.size() << " bytes";
    case WireFault::ShortCommandHeader:
        return ::testing::AssertionFailure() << "command " << walk.commands << " has no room for its header";
    case WireFault::BadCommandLength:
        return ::testing::AssertionFailure() << "command " << walk.commands << " claims "
                                             << ReadBig32(bytes.data() + walk.offset + 4) << " bytes";
    case WireFault::StrayBytes:
        return ::testing::AssertionFailure() << (bytes.size() - walk.offset) << " stray bytes after the commands";
    }
    return ::testing::AssertionFailure();
}

// Every datagram waiting on the socket, decoded. Loopback delivers at once,
// so a short quiet period ends the collection.
inline std::vector<Datagram> Collect(const RawSocket& raw, int quietMs = 20) {
    std::vector<Datagram> all;
    for (const std::vector<uint8>& bytes : raw.Drain(quietMs)) {
        Datagram datagram;
        EXPECT_TRUE(Decode(bytes, &datagram));
        all.push_back(datagram);
    }
    return all;
}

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
        peer->address = to;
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
