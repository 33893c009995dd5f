#include "core/Packet.h"

#include "core/Memory.h"

#include <cstddef>
#include <cstring>

namespace Kivo {

namespace {

// Every packet block starts with a word that says how many data bytes the
// block holds inline, then the record, then those bytes: one allocation per
// packet, and the record alone is what callers see.
struct Block {
    uint32 capacity;
    uint32 unused;
    Packet packet;
};
static_assert(offsetof(Block, packet) % alignof(void*) == 0 && sizeof(Block) % alignof(void*) == 0,
              "the record and the data behind it stay aligned");

inline Block* BlockOf(Packet* packet) {
    return reinterpret_cast<Block*>(reinterpret_cast<uint8*>(packet) - offsetof(Block, packet));
}
inline uint8* InlineData(Packet* packet) { return reinterpret_cast<uint8*>(BlockOf(packet) + 1); }

// Small packets are made and dropped once per message, hundreds in one
// receive pass, which outruns the allocator's per-thread cache: their blocks
// are all one size and wait in this pool instead. It is process-wide, as the
// library is used from one thread at a time.
inline constexpr uint32 PooledCapacity = 256 - sizeof(Block);
RecordPool smallBlocks{};

// The block for dataLength bytes, zeroed when asked, or null when the system
// has none or the size cannot be counted in 32 bits. Large blocks come
// zeroed from the system without being touched.
Block* TakeBlock(uint32 dataLength, bool zeroed) {
    Block* block;
    if (dataLength <= PooledCapacity) {
        block = static_cast<Block*>(TryTakeRecord(&smallBlocks, sizeof(Block) + PooledCapacity));
        if (block == nullptr)
            return nullptr;
        block->capacity = PooledCapacity;
        if (zeroed)
            std::memset(block + 1, 0, dataLength);
        return block;
    }
    if (dataLength > 0xFFFFFFFFu - sizeof(Block))
        return nullptr;
    const uint32 size = uint32(sizeof(Block) + dataLength);
    block = static_cast<Block*>(zeroed ? TryAllocateZeroedMemory(size, 1) : TryAllocateMemory(size));
    if (block != nullptr)
        block->capacity = dataLength;
    return block;
}

Packet* Initialize(Block* block, uint32 dataLength, uint32 flags) {
    Packet* packet = &block->packet;
    packet->data = InlineData(packet);
    packet->referenceCount = 0;
    packet->flags = flags;
    packet->dataLength = dataLength;
    return packet;
}

} // namespace

Packet* TryCreatePacket(const void* data, uint32 dataLength, uint32 flags) {
    Block* block = TakeBlock(dataLength, false);
    if (block == nullptr)
        return nullptr;
    Packet* packet = Initialize(block, dataLength, flags);
    if (data != nullptr && dataLength != 0)
        std::memcpy(packet->data, data, dataLength);
    return packet;
}

Packet* CreatePacket(const void* data, uint32 dataLength, uint32 flags) {
    return Required(TryCreatePacket(data, dataLength, flags));
}

Packet* TryCreateZeroedPacket(uint32 dataLength, uint32 flags) {
    Block* block = TakeBlock(dataLength, true);
    return block != nullptr ? Initialize(block, dataLength, flags) : nullptr;
}

void DestroyPacket(Packet* packet) {
    if (packet->data != InlineData(packet))
        FreeMemory(packet->data);
    Block* block = BlockOf(packet);
    if (block->capacity == PooledCapacity)
        GiveRecord(&smallBlocks, block);
    else
        FreeMemory(block);
}

int32 ResizePacket(Packet* packet, uint32 dataLength) {
    const bool inlineData = packet->data == InlineData(packet);
    if (dataLength > packet->dataLength && !(inlineData && dataLength <= BlockOf(packet)->capacity)) {
        if (inlineData) {
            // The record's own block cannot move: the data takes a block of its own.
            auto* moved = static_cast<uint8*>(AllocateMemory(dataLength));
            std::memcpy(moved, packet->data, packet->dataLength);
            packet->data = moved;
        } else {
            packet->data = static_cast<uint8*>(ReallocateMemory(packet->data, dataLength));
        }
    }
    packet->dataLength = dataLength;
    return 0;
}

void EmptyPacketPool() { EmptyPool(&smallBlocks); }

} // namespace Kivo
