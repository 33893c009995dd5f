// Datagrams a host sent, caught on a plain socket and split into their
// commands, each holding its own copy of the bytes, for the tests that read
// what went on the wire. Built on the walk of WireFormat.h.
#ifndef KIVO_TEST_WIRE_DATAGRAM_H
#define KIVO_TEST_WIRE_DATAGRAM_H

#include "support/TestSupport.h"
#include "support/WireFormat.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace KivoTest {

// One command as it travelled: header, body and payload.
struct WireCommand {
    std::vector<uint8> bytes;

    uint8 code() const { return bytes[0]; }
    uint8 channelId() const { return bytes[1]; }
    uint8 flags() const { return bytes[2]; }
    uint32 length() const { return ReadBig32(bytes.data() + 4); }
    uint32 sequence() const { return ReadBig32(bytes.data() + 8); }
    uint16 Field16(size_t offset) const { return ReadBig16(bytes.data() + offset); }
    uint32 Field32(size_t offset) const { return ReadBig32(bytes.data() + offset); }
    bool Is(ProtocolCommand command) const { return code() == uint8(command); }
};

struct WireDatagram {
    std::vector<uint8> bytes;
    std::vector<WireCommand> commands;

    uint16 peerId() const { return ReadBig16(bytes.data()); }
    uint8 flags() const { return bytes[2]; }
    uint8 commandCount() const { return bytes[3]; }
    uint32 sentTime() const { return ReadBig32(bytes.data() + 4); }
    // Four opaque bytes, as the peer record holds them.
    std::array<uint8, 4> challenge() const { return {bytes[8], bytes[9], bytes[10], bytes[11]}; }
    size_t CountOf(ProtocolCommand command) const {
        size_t count = 0;
        for (const WireCommand& c : commands)
            count += c.Is(command) ? 1 : 0;
        return count;
    }
};

// A challenge as the peer record holds it, to compare with challenge().
inline std::array<uint8, 4> ChallengeBytes(uint32 challenge) {
    std::array<uint8, 4> raw{};
    std::memcpy(raw.data(), &challenge, 4);
    return raw;
}
inline std::array<uint8, 4> ChallengeBytes(const Peer* peer) { return ChallengeBytes(peer->challenge); }

// Splits bytes into commands; a sender writes nothing the walk refuses, and
// a failure says where the walk stopped.
inline ::testing::AssertionResult DecodeDatagram(const std::vector<uint8>& bytes, WireDatagram* out) {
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
inline std::vector<WireDatagram> Collect(const RawSocket& raw, int quietMs = 20) {
    std::vector<WireDatagram> all;
    for (const std::vector<uint8>& bytes : raw.Drain(quietMs)) {
        WireDatagram datagram;
        EXPECT_TRUE(DecodeDatagram(bytes, &datagram));
        all.push_back(datagram);
    }
    return all;
}

} // namespace KivoTest

#endif
