// Big-endian reads and writes at any offset, pinned to golden bytes.
#include "protocol/ByteOrder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace Kivo;

TEST(ProtocolByteOrder, SwapsAndConversions) {
    static_assert(ByteSwap16(0xA1B2) == 0xB2A1);
    static_assert(ByteSwap32(0x01020304u) == 0x04030201u);
    static_assert(NetToHost32(HostToNet32(0x89ABCDEFu)) == 0x89ABCDEFu);

    uint32 wide = HostToNet32(0x01020304u);
    uint16 narrow = HostToNet16(0x0102);
    uint8 bytes[6];
    std::memcpy(bytes, &wide, 4);
    std::memcpy(bytes + 4, &narrow, 2);
    const uint8 expected[6] = {0x01, 0x02, 0x03, 0x04, 0x01, 0x02};
    EXPECT_EQ(0, std::memcmp(expected, bytes, 6)) << "network order is big-endian in memory";
}

// Commands start at any offset of a datagram, so odd offsets must work and
// nothing outside the field may be touched.
TEST(ProtocolByteOrder, WritesAndReadsAtOddOffsets) {
    std::vector<uint8> buffer(11, 0xEE);
    WriteBig16(buffer.data() + 1, 0x1234);
    WriteBig32(buffer.data() + 3, 0x89ABCDEFu);
    WriteBig16(buffer.data() + 7, 0xFFFE);
    const std::vector<uint8> golden = {0xEE, 0x12, 0x34, 0x89, 0xAB, 0xCD, 0xEF, 0xFF, 0xFE, 0xEE, 0xEE};
    EXPECT_EQ(golden, buffer);

    EXPECT_EQ(0x1234, ReadBig16(golden.data() + 1));
    EXPECT_EQ(0x89ABCDEFu, ReadBig32(golden.data() + 3));
    EXPECT_EQ(0xFFFE, ReadBig16(golden.data() + 7));
    EXPECT_EQ(0xCDEFFFFEu, ReadBig32(golden.data() + 5));
}

} // namespace
