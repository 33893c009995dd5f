// The datagram header and every command kind, filled through the public
// records as a writer fills them and compared byte for byte with hand-written
// golden bytes, so a swapped or mis-sized field cannot pass by being wrong
// in both directions. Also the size table and the format's limits.
#include "protocol/ByteOrder.h"
#include "protocol/Protocol.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace Kivo;
using Bytes = std::vector<uint8>;

// Prints bytes as two-digit hex for failure messages, ending each fourth byte with a bar instead
// of a space so 32-bit fields stand out: 01 02 03 04 05 becomes "01 02 03 04|05 ". The
// four-character buffer holds exactly two digits, the separator and the terminating null. A length
// of zero gives an empty string.
std::string Hex(const uint8* bytes, size_t length) {
    std::string text;
    char two[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, i % 4 == 3 ? "%02X|" : "%02X ", bytes[i]);
        text += two;
    }
    return text;
}

// Checks the datagram header in both directions against one hand-written array: first filled
// through the record and compared as raw memory, then copied from the array and read back field by
// field.
TEST(ProtocolFormat, HeaderGoldenBytes) {
    const uint8 challenge[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    ProtocolHeader header;
    header.peerId = HostToNet16(0x0102);
    // Flags and command count are one byte each, so they take no byte-order conversion, unlike the
    // peer id and the sent time around them.
    header.flags = 0;
    header.commandCount = 3;
    header.sentTime = HostToNet32(0x11223344u);
    std::memcpy(&header.challenge, challenge, 4); // opaque, written as held
    const Bytes golden = {0x01, 0x02, 0x00, 0x03, 0x11, 0x22, 0x33, 0x44, 0xDE, 0xAD, 0xBE, 0xEF};
    // Must stop the test on a mismatch: the comparison below reads golden.size() bytes out of the
    // header, and padding or a resized field would make that the wrong range.
    ASSERT_EQ(sizeof header, golden.size());
    EXPECT_EQ(0, std::memcmp(golden.data(), &header, golden.size()))
        << Hex(reinterpret_cast<const uint8*>(&header), sizeof header);

    ProtocolHeader read;
    std::memcpy(&read, golden.data(), sizeof read);
    EXPECT_EQ(0x0102, NetToHost16(read.peerId));
    EXPECT_EQ(0, read.flags);
    EXPECT_EQ(3, read.commandCount);
    EXPECT_EQ(0x11223344u, NetToHost32(read.sentTime));
    EXPECT_EQ(0, std::memcmp(challenge, &read.challenge, 4));

    // 0xFFFF reads the same in either byte order, so what this pins is the value itself and that
    // the peer id occupies the first two bytes of the header.
    read.peerId = HostToNet16(NoPeerId);
    EXPECT_EQ(0, std::memcmp("\xFF\xFF", &read, 2)) << "no peer id yet";
}

// One command kind with its expected wire image. The scalar fields are in host order and serve
// both to fill the header and to check what is read back; command starts out empty in the table
// and is completed by GoldenCommands.
struct GoldenCommand {
    const char* name;
    ProtocolCommand code;
    uint8 channelId;
    uint8 flags;
    // Can exceed the size of bytes, which stops before any payload: the SendReliable row says 12 +
    // 7 = 19 (0x13) while its golden array holds only the 12 header bytes.
    uint32 commandLength;          // as it travels, payload included
    uint32 reliableSequenceNumber;
    Command command;               // filled through the records
    Bytes bytes;                   // header and body on the wire
};

// Builds the header shared by the command kinds, converting the two 32-bit fields to network
// order. The whole record is cleared first because the golden rows expect zero in the byte at
// offset 3, which no assignment here touches; without the memset it would hold garbage and the
// byte comparison would fail at random.
Command WithHeader(const GoldenCommand& row) {
    Command command;
    std::memset(&command, 0, sizeof command);
    command.header.command = uint8(row.code);
    command.header.channelId = row.channelId;
    command.header.flags = row.flags;
    command.header.commandLength = HostToNet32(row.commandLength);
    command.header.reliableSequenceNumber = HostToNet32(row.reliableSequenceNumber);
    return command;
}

// Builds the table afresh on each call and returns it by value, so a test cannot disturb the rows
// another one sees. Row order matters: CommandReadBack picks Connect as index 1 and SendFragment
// as index 7, so new rows belong at the end.
std::vector<GoldenCommand> GoldenCommands() {
    const uint8 Ack = CommandFlagAcknowledge;
    const uint8 Conn = ConnectionChannelId;
    std::vector<GoldenCommand> rows = {
        {"Acknowledge", ProtocolCommand::Acknowledge, 3, 0, 20, 0, {},
         {0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x01, 0x02, 0xA1, 0xB2, 0xC3, 0xD4}},
        {"Connect", ProtocolCommand::Connect, Conn, Ack, 44, 1, {},
         {0x02, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x01,
          0x01, 0x02, 0x05, 0x78, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x02,
          0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x86, 0xA0, 0x00, 0x00, 0x13, 0x88,
          0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03}},
        {"VerifyConnect", ProtocolCommand::VerifyConnect, Conn, Ack, 44, 1, {},
         {0x03, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x01,
          0x00, 0x00, 0x02, 0x40, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0xFF,
          0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x03, 0xE8,
          0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20}},
        {"Disconnect", ProtocolCommand::Disconnect, Conn, Ack, 12, 5, {},
         {0x04, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x05}},
        {"Ping", ProtocolCommand::Ping, Conn, Ack, 12, 0x01020304u, {},
         {0x05, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x01, 0x02, 0x03, 0x04}},
        {"SendReliable", ProtocolCommand::SendReliable, 0, Ack, 12 + 7, 7, {},
         {0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x07}},
        {"SendUnreliable", ProtocolCommand::SendUnreliable, 254, 0, 16 + 3, 7, {},
         {0x07, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x07,
          0x0A, 0x0B, 0x0C, 0x0D}},
        // Fragment 1 of a 3000-byte packet at the default mtu: 1356 bytes each.
        {"SendFragment", ProtocolCommand::SendFragment, 1, Ack, 32 + 1356, 11, {},
         {0x08, 0x01, 0x01, 0x00, 0x00, 0x00, 0x05, 0x6C, 0x00, 0x00, 0x00, 0x0B,
          0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,
          0x00, 0x00, 0x0B, 0xB8, 0x00, 0x00, 0x05, 0x4C}},
        {"BandwidthLimit", ProtocolCommand::BandwidthLimit, Conn, 0, 20, 2, {},
         {0x09, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x02,
          0x00, 0x01, 0xE2, 0x40, 0x00, 0x00, 0x00, 0x00}},
        {"ThrottleConfigure", ProtocolCommand::ThrottleConfigure, Conn, 0, 24, 3, {},
         {0x0A, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x03,
          0x00, 0x00, 0x13, 0x88, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02}},
    };
    // Iterates by reference because the filled command is stored back into the row; a copy would
    // leave the returned commands empty.
    for (GoldenCommand& row : rows) {
        Command c = WithHeader(row);
        switch (row.code) {
        case ProtocolCommand::Acknowledge:
            c.acknowledge.receivedReliableSequenceNumber = HostToNet32(0x0102);
            c.acknowledge.receivedSentTime = HostToNet32(0xA1B2C3D4u);
            break;
        case ProtocolCommand::Connect:
            c.connect.outgoingPeerId = HostToNet16(0x0102);
            // Peer id and mtu are 16-bit fields and need the 16-bit conversion. On a little-endian
            // host the 32-bit one would turn 1400 (0x0578) into 0x78050000, whose low half, the
            // part that fits, is zero.
            c.connect.mtu = HostToNet16(1400);
            c.connect.windowSize = HostToNet32(32768);
            c.connect.channelCount = HostToNet32(2);
            c.connect.incomingBandwidth = HostToNet32(65536);
            c.connect.outgoingBandwidth = HostToNet32(100000);
            c.connect.packetThrottleInterval = HostToNet32(5000);
            // Acceleration and deceleration get different values, 2 and 3, so exchanging the two
            // neighbouring fields changes the bytes.
            c.connect.packetThrottleAcceleration = HostToNet32(2);
            c.connect.packetThrottleDeceleration = HostToNet32(3);
            break;
        case ProtocolCommand::VerifyConnect:
            c.verifyConnect.outgoingPeerId = HostToNet16(0);
            c.verifyConnect.mtu = HostToNet16(576);
            c.verifyConnect.windowSize = HostToNet32(4096);
            c.verifyConnect.channelCount = HostToNet32(255);
            c.verifyConnect.incomingBandwidth = HostToNet32(0);
            c.verifyConnect.outgoingBandwidth = HostToNet32(0x12345678u);
            c.verifyConnect.packetThrottleInterval = HostToNet32(1000);
            c.verifyConnect.packetThrottleAcceleration = HostToNet32(0x10);
            c.verifyConnect.packetThrottleDeceleration = HostToNet32(0x20);
            break;
        case ProtocolCommand::SendUnreliable:
            c.sendUnreliable.unreliableSequenceNumber = HostToNet32(0x0A0B0C0Du);
            break;
        case ProtocolCommand::SendFragment:
            // Numbers that fit together: 3000 bytes split by 1356 give 1356 + 1356 + 288, hence
            // three fragments, and fragment 1 begins at offset 1356. Its reliable sequence number,
            // 11, is the start number 10 plus the fragment number.
            c.sendFragment.startSequenceNumber = HostToNet32(10);
            c.sendFragment.fragmentCount = HostToNet32(3);
            c.sendFragment.fragmentNumber = HostToNet32(1);
            c.sendFragment.totalLength = HostToNet32(3000);
            c.sendFragment.fragmentOffset = HostToNet32(1356);
            break;
        case ProtocolCommand::BandwidthLimit:
            c.bandwidthLimit.incomingBandwidth = HostToNet32(123456);
            c.bandwidthLimit.outgoingBandwidth = HostToNet32(0);
            break;
        case ProtocolCommand::ThrottleConfigure:
            c.throttleConfigure.packetThrottleInterval = HostToNet32(5000);
            c.throttleConfigure.packetThrottleAcceleration = HostToNet32(2);
            c.throttleConfigure.packetThrottleDeceleration = HostToNet32(2);
            break;
        // Disconnect, Ping and SendReliable end up here. A new kind that has a body needs its own
        // case, or its body stays zero and is compared that way.
        default: // header alone
            break;
        }
        row.command = c;
    }
    return rows;
}

TEST(ProtocolFormat, CommandGoldenBytes) {
    for (const GoldenCommand& row : GoldenCommands()) {
        // Guards the raw comparison below, which takes its length from the golden row. It also
        // ties CommandSize to the hand-written arrays, payload excluded.
        ASSERT_EQ(CommandSize(row.code), row.bytes.size()) << row.name << ": the golden row is mis-sized";
        const uint8* filled = reinterpret_cast<const uint8*>(&row.command);
        EXPECT_EQ(0, std::memcmp(row.bytes.data(), filled, row.bytes.size()))
            << row.name << "\n  filled: " << Hex(filled, row.bytes.size())
            << "\n  golden: " << Hex(row.bytes.data(), row.bytes.size());
    }
}

TEST(ProtocolFormat, CommandReadBack) {
    for (const GoldenCommand& row : GoldenCommands()) {
        Command read;
        // Fills the record with a non-zero pattern before the short copy, so a field read from
        // beyond the golden bytes shows up as 0x5A5A5A5A rather than passing as a plausible zero.
        std::memset(&read, 0x5A, sizeof read);
        std::memcpy(&read, row.bytes.data(), row.bytes.size());
        EXPECT_EQ(row.code, CommandCode(&read)) << row.name;
        EXPECT_EQ(row.channelId, read.header.channelId) << row.name;
        EXPECT_EQ(row.flags, read.header.flags) << row.name;
        EXPECT_EQ(row.commandLength, NetToHost32(read.header.commandLength)) << row.name;
        EXPECT_EQ(row.reliableSequenceNumber, NetToHost32(read.header.reliableSequenceNumber)) << row.name;
    }
    // The two richest bodies, field by field.
    std::vector<GoldenCommand> rows = GoldenCommands();
    // Needs no clearing: the copy below overwrites the whole slot. It takes sizeof connect bytes
    // from a 44-byte row, so it relies on the slot being no larger than the Connect command.
    Command connect;
    std::memcpy(&connect, rows[1].bytes.data(), sizeof connect);
    EXPECT_EQ(0x0102, NetToHost16(connect.connect.outgoingPeerId));
    EXPECT_EQ(1400, NetToHost16(connect.connect.mtu));
    EXPECT_EQ(32768u, NetToHost32(connect.connect.windowSize));
    EXPECT_EQ(2u, NetToHost32(connect.connect.channelCount));
    EXPECT_EQ(65536u, NetToHost32(connect.connect.incomingBandwidth));
    EXPECT_EQ(100000u, NetToHost32(connect.connect.outgoingBandwidth));
    EXPECT_EQ(5000u, NetToHost32(connect.connect.packetThrottleInterval));
    EXPECT_EQ(2u, NetToHost32(connect.connect.packetThrottleAcceleration));
    EXPECT_EQ(3u, NetToHost32(connect.connect.packetThrottleDeceleration));
    Command fragment;
    // SendFragment is 32 bytes, shorter than the slot, so the remainder is cleared before the
    // partial copy.
    std::memset(&fragment, 0, sizeof fragment);
    std::memcpy(&fragment, rows[7].bytes.data(), rows[7].bytes.size());
    EXPECT_EQ(10u, NetToHost32(fragment.sendFragment.startSequenceNumber));
    EXPECT_EQ(3u, NetToHost32(fragment.sendFragment.fragmentCount));
    EXPECT_EQ(1u, NetToHost32(fragment.sendFragment.fragmentNumber));
    EXPECT_EQ(3000u, NetToHost32(fragment.sendFragment.totalLength));
    EXPECT_EQ(1356u, NetToHost32(fragment.sendFragment.fragmentOffset));
}

// Sizes cover header and fixed body, never payload, which is why SendReliable is 12 like Ping.
// Codes on either side of the valid range 1 to 10, and the largest byte value, must give 0, the
// answer for an unknown command.
TEST(ProtocolFormat, CommandSizes) {
    struct Case {
        ProtocolCommand code;
        uint32 size;
    };
    const Case cases[] = {
        {ProtocolCommand::Acknowledge, 20},    {ProtocolCommand::Connect, 44},
        {ProtocolCommand::VerifyConnect, 44},  {ProtocolCommand::Disconnect, 12},
        {ProtocolCommand::Ping, 12},           {ProtocolCommand::SendReliable, 12},
        {ProtocolCommand::SendUnreliable, 16}, {ProtocolCommand::SendFragment, 32},
        {ProtocolCommand::BandwidthLimit, 20}, {ProtocolCommand::ThrottleConfigure, 24},
        {ProtocolCommand(0), 0},               {ProtocolCommand(11), 0},
        {ProtocolCommand(255), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.size, CommandSize(c.code)) << "code " << int(c.code);
}

TEST(ProtocolFormat, MakeCommandFillsTheHeaderInHostOrder) {
    Command command = MakeCommand(ProtocolCommand::Ping, ConnectionChannelId, CommandFlagAcknowledge,
                                  CommandSize(ProtocolCommand::Ping));
    EXPECT_EQ(ProtocolCommand::Ping, CommandCode(&command));
    EXPECT_EQ(ConnectionChannelId, command.header.channelId);
    EXPECT_EQ(CommandFlagAcknowledge, command.header.flags);
    // Host order here, in contrast to WithHeader: a length already converted on a little-endian
    // host would read as 0x0C000000, not 12. Code that sends such a command still has the
    // conversion to do.
    EXPECT_EQ(12u, command.header.commandLength);
    const uint8* bytes = reinterpret_cast<const uint8*>(&command);
    // Scans from the sequence number to the end of the slot, so the body space that Ping does not
    // use must be zero as well.
    for (size_t i = offsetof(CommandHeader, reliableSequenceNumber); i < sizeof command; ++i)
        EXPECT_EQ(0, bytes[i]) << "byte " << i << " is left over";
}

// The format's fixed figures, as peers built from other sources expect them.
// The sizes of the header, the command header and the command slot are
// pinned by Kivo.h's layout pins.
static_assert(ConnectionChannelId == 0xFF);
static_assert(NoPeerId == 0xFFFF);
static_assert(CommandFlagAcknowledge == 1);
static_assert(MinimumMtu == 576u && MaximumMtu == 4096u && DefaultMtu == 1400u);
static_assert(MinimumWindowSize == 4096u && MaximumWindowSize == 32768u && WindowSizeScale == 65536u);
// Id 0xFF is taken by ConnectionChannelId, so 255 channels numbered from 0 end at 254, the id the
// SendUnreliable row uses.
static_assert(MaximumChannelCount == 255u);
static_assert(MaximumCommandsPerDatagram == 32u);
// Equal to MaximumMtu, so a datagram of the largest mtu just fits.
static_assert(ReceiveBufferSize == 4096u);
// The 12-byte datagram header plus the 32-byte SendFragment command; at the default mtu that
// leaves 1400 - 44 = 1356 bytes of data.
static_assert(FragmentOverhead == 44u, "a fragment carries mtu - 44 bytes");

// The window a bandwidth buys: 4096 bytes per 65536 bytes per second, held
// between the window bounds. (Bandwidth 0, unlimited, is the callers' case.)
TEST(ProtocolLimits, WindowFromBandwidth) {
    struct Case {
        uint32 bandwidth, window;
    };
    // Only whole 65536 steps count: 300000 holds four, giving 16384, where multiplying before
    // dividing would give 18750. Below one step the result is raised to 4096, and from eight steps
    // (524288) on it stays at 32768. The largest bandwidth checks that the arithmetic does not
    // wrap on its way to the upper bound.
    const Case cases[] = {
        {1800, 4096},      {65535, 4096},     {65536, 4096},          {131072, 8192},
        {262144, 16384},   {300000, 16384},   {524288, 32768},        {1000000, 32768},
        {0xFFFFFFFFu, 32768},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.window, ClampWindow(WindowFromBandwidth(c.bandwidth))) << "bandwidth " << c.bandwidth;
    EXPECT_EQ(4096u, ClampWindow(0));
    EXPECT_EQ(4096u, ClampWindow(4095));
    // A value between the bounds passes unchanged, without rounding to a multiple of 4096.
    EXPECT_EQ(20000u, ClampWindow(20000));
    EXPECT_EQ(32768u, ClampWindow(32769));
}

TEST(ProtocolLimits, ClampMtu) {
    struct Case {
        uint32 mtu, clamped;
    };
    // Takes each bound together with its outside neighbour. The last entry would come out as 576
    // if the value were compared as signed, since it would then be -1.
    const Case cases[] = {{0, 576},       {575, 576},   {576, 576},         {1400, 1400},
                          {4096, 4096},   {4097, 4096}, {0xFFFFFFFFu, 4096}};
    for (const Case& c : cases)
        EXPECT_EQ(c.clamped, ClampMtu(c.mtu)) << "mtu " << c.mtu;
}

} // namespace
