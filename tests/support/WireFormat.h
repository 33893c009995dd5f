// Reads a datagram as a sender wrote it: the header, then commandCount
// commands that each give their own length. The one walk every test-side
// reader of the wire builds on (the service and outgoing tests' decoders,
// the relay's loss rules, the allocation shim's command counter); it never
// allocates, so it can run inside a wrapped system call.
#ifndef KIVO_TEST_WIRE_FORMAT_H
#define KIVO_TEST_WIRE_FORMAT_H

#include "protocol/ByteOrder.h"
#include "protocol/Protocol.h"

#include <cstddef>
#include <cstring>

namespace KivoTest {

// One command in place: header, body and payload.
struct WireCommandView {
    const Kivo::uint8* data = nullptr;
    Kivo::uint32 length = 0;

    Kivo::uint8 code() const { return data[0]; }
    Kivo::uint8 channelId() const { return data[1]; }
    Kivo::uint8 flags() const { return data[2]; }
    Kivo::uint32 sequence() const { return Kivo::ReadBig32(data + 8); }
    Kivo::uint16 Field16(std::size_t offset) const { return Kivo::ReadBig16(data + offset); }
    Kivo::uint32 Field32(std::size_t offset) const { return Kivo::ReadBig32(data + offset); }
    bool Is(Kivo::ProtocolCommand command) const { return code() == Kivo::uint8(command); }
};

enum class WireFault { None, ShortHeader, ShortCommandHeader, BadCommandLength, StrayBytes };

struct WireWalk {
    WireFault fault = WireFault::None;
    Kivo::uint32 commands = 0; // commands visited
    std::size_t offset = 0;    // where the walk stopped
    bool ok() const { return fault == WireFault::None; }
};

// Hands every command to visit(const WireCommandView&) in order. A sender
// writes exactly commandCount commands, each at least a header long and
// within the datagram, and nothing after the last; the walk stops at the
// first place that breaks this and says where.
template <typename Visit>
WireWalk WalkDatagram(const Kivo::uint8* data, std::size_t length, Visit&& visit) {
    WireWalk walk;
    if (length < Kivo::ProtocolHeaderSize) {
        walk.fault = WireFault::ShortHeader;
        return walk;
    }
    walk.offset = Kivo::ProtocolHeaderSize;
    for (Kivo::uint32 i = 0; i < data[3]; ++i) {
        if (length - walk.offset < Kivo::CommandHeaderSize) {
            walk.fault = WireFault::ShortCommandHeader;
            return walk;
        }
        Kivo::uint32 commandLength = Kivo::ReadBig32(data + walk.offset + 4);
        if (commandLength < Kivo::CommandHeaderSize || commandLength > length - walk.offset) {
            walk.fault = WireFault::BadCommandLength;
            return walk;
        }
        visit(WireCommandView{data + walk.offset, commandLength});
        ++walk.commands;
        walk.offset += commandLength;
    }
    if (walk.offset != length)
        walk.fault = WireFault::StrayBytes;
    return walk;
}

} // namespace KivoTest

#endif
