// Allocation that never fails and reference-counted packets. Leaks and
// double frees are left to AddressSanitizer.
#include "core/Memory.h"
#include "core/Packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace Kivo;

TEST(CoreMemory, ZeroByteRequestsGiveUsableBlocks) {
    void* plain = AllocateMemory(0);
    void* zeroed = AllocateZeroedMemory(0, 200);
    void* noSize = AllocateZeroedMemory(200, 0);
    EXPECT_NE(nullptr, plain);
    EXPECT_NE(nullptr, zeroed);
    EXPECT_NE(nullptr, noSize);
    FreeMemory(plain);
    FreeMemory(zeroed);
    FreeMemory(noSize);
}

TEST(CoreMemory, ZeroedMemoryIsZero) {
    const uint32 count = 37, size = 11;
    auto* bytes = static_cast<uint8*>(AllocateZeroedMemory(count, size));
    for (uint32 i = 0; i < count * size; ++i)
        ASSERT_EQ(0, bytes[i]) << "byte " << i;
    FreeMemory(bytes);
}

TEST(CoreMemory, ReallocateKeepsTheBytes) {
    auto* block = static_cast<char*>(AllocateMemory(7));
    std::memcpy(block, "packet", 7);
    block = static_cast<char*>(ReallocateMemory(block, 10));
    EXPECT_EQ(0, std::memcmp(block, "packet", 7));
    block = static_cast<char*>(ReallocateMemory(block, 4096));
    EXPECT_EQ(0, std::memcmp(block, "packet", 7));
    block = static_cast<char*>(ReallocateMemory(block, 3));
    EXPECT_EQ(0, std::memcmp(block, "pac", 3));
    FreeMemory(block);
}

TEST(CorePacket, CreateCopiesDataAndStoresFlagsAsGiven) {
    struct Case {
        const char* data;
        uint32 length;
        uint32 flags;
    };
    const Case cases[] = {
        {"packet", 7, PacketFlagReliable},
        {nullptr, 100, 0},
        {nullptr, 0, 0},
        {"", 0, PacketFlagReliable},
        {"x", 1, 0xF0u | PacketFlagReliable}, // bits without meaning are kept too
    };
    for (const Case& c : cases) {
        Packet* packet = CreatePacket(c.data, c.length, c.flags);
        ASSERT_NE(nullptr, packet);
        EXPECT_NE(nullptr, packet->data) << "a block even for length " << c.length;
        EXPECT_EQ(c.length, packet->dataLength);
        EXPECT_EQ(0u, packet->referenceCount);
        EXPECT_EQ(c.flags, packet->flags);
        if (c.data != nullptr)
            EXPECT_EQ(0, std::memcmp(c.data, packet->data, c.length));
        else if (c.length != 0)
            std::memset(packet->data, 0xAB, c.length); // the whole block is there to fill
        DestroyPacket(packet);
    }
}

TEST(CorePacket, GrowingKeepsTheBytes) {
    Packet* packet = CreatePacket("packet", 7, PacketFlagReliable);
    EXPECT_EQ(0, ResizePacket(packet, 10));
    EXPECT_EQ(10u, packet->dataLength);
    std::memcpy(packet->data + 6, "foo", 4);
    EXPECT_EQ(0, std::memcmp("packetfoo", packet->data, 10));
    EXPECT_EQ(PacketFlagReliable, packet->flags);
    DestroyPacket(packet);
}

TEST(CorePacket, ShrinkingOnlyLowersTheLength) {
    Packet* packet = CreatePacket("0123456789", 10, 0);
    uint8* block = packet->data;
    EXPECT_EQ(0, ResizePacket(packet, 4));
    EXPECT_EQ(4u, packet->dataLength);
    EXPECT_EQ(block, packet->data);
    EXPECT_EQ(0, std::memcmp("0123456789", packet->data, 10)) << "the block is not written";

    // Growing again compares with the shrunken length and keeps those bytes.
    EXPECT_EQ(0, ResizePacket(packet, 6));
    EXPECT_EQ(6u, packet->dataLength);
    EXPECT_EQ(0, std::memcmp("0123", packet->data, 4));
    DestroyPacket(packet);
}

TEST(CorePacket, ReleaseDestroysAtTheLastReference) {
    Packet* packet = CreatePacket("shared", 7, 0);
    packet->referenceCount = 2; // two queued commands hold it
    ReleasePacket(packet);
    ASSERT_EQ(1u, packet->referenceCount);
    EXPECT_EQ(0, std::memcmp("shared", packet->data, 7)) << "still alive";
    ReleasePacket(packet); // AddressSanitizer reports a leak if this did not free it
}

} // namespace
