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
    // Larger than a pooled block, so that a packet left alive is a leak.
    Packet* packet = CreatePacket(nullptr, 1000, 0);
    std::memcpy(packet->data, "shared", 7);
    packet->referenceCount = 2; // two queued commands hold it
    ReleasePacket(packet);
    ASSERT_EQ(1u, packet->referenceCount);
    EXPECT_EQ(0, std::memcmp("shared", packet->data, 7)) << "still alive";
    ReleasePacket(packet); // AddressSanitizer reports a leak if this did not free it
}

// Small packets' blocks are reused: whatever size a packet had before, the
// next one starts as asked, zeroed when asked, and grows keeping its bytes.
TEST(CorePacket, ReusedBlocksStartClean) {
    const uint32 lengths[] = {0, 1, 100, 223, 224, 225, 232, 4096};
    for (uint32 length : lengths) {
        Packet* dirty = CreatePacket(nullptr, 4096, 0);
        std::memset(dirty->data, 0xCD, 4096);
        Packet* small = CreatePacket(nullptr, 8, 0);
        std::memset(small->data, 0xCD, 8);
        DestroyPacket(small);
        DestroyPacket(dirty);

        Packet* zeroed = TryCreateZeroedPacket(length, PacketFlagReliable);
        ASSERT_NE(nullptr, zeroed);
        ASSERT_EQ(length, zeroed->dataLength);
        for (uint32 i = 0; i < length; ++i)
            ASSERT_EQ(0, zeroed->data[i]) << "byte " << i << " of " << length;
        EXPECT_EQ(0u, zeroed->referenceCount);
        EXPECT_EQ(PacketFlagReliable, zeroed->flags);

        std::memset(zeroed->data, 0x5A, length);
        for (uint32 grown : {length + 1, length + 40, length + 5000}) {
            EXPECT_EQ(0, ResizePacket(zeroed, grown));
            ASSERT_EQ(grown, zeroed->dataLength);
            for (uint32 i = 0; i < length; ++i)
                ASSERT_EQ(0x5A, zeroed->data[i]) << "byte " << i << " of " << length << " grown to " << grown;
            std::memset(zeroed->data + length, 0x11, grown - length); // all of it is there to write
        }
        DestroyPacket(zeroed);
    }
    EmptyPacketPool();
    Packet* after = CreatePacket("after", 6, 0); // the pool starts over when emptied
    EXPECT_EQ(0, std::memcmp("after", after->data, 6));
    DestroyPacket(after);
}

} // namespace
