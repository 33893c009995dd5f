#include "core/Packet.h"

#include "core/Memory.h"

#include <cstddef>
#include <cstring>

namespace Kivo {

namespace {

// The data of a packet made here sits right behind its record, in the same
// block: one allocation per packet. Only a packet grown later has its data
// in a block of its own.
inline uint8* InlineData(Packet* packet) { return reinterpret_cast<uint8*>(packet + 1); }

Packet* Initialize(void* block, uint32 dataLength, uint32 flags) {
    Packet* packet = static_cast<Packet*>(block);
    packet->data = InlineData(packet);
    packet->referenceCount = 0;
    packet->flags = flags;
    packet->dataLength = dataLength;
    return packet;
}

// The record and up to dataLength bytes behind it, or 0 when that cannot be
// counted in 32 bits.
uint32 BlockSize(uint32 dataLength) {
    return dataLength > 0xFFFFFFFFu - sizeof(Packet) ? 0 : uint32(sizeof(Packet) + dataLength);
}

} // namespace

static_assert(sizeof(Packet) % alignof(void*) == 0, "the data behind the record stays aligned");

Packet* TryCreatePacket(const void* data, uint32 dataLength, uint32 flags) {
    uint32 size = BlockSize(dataLength);
    void* block = size != 0 ? TryAllocateMemory(size) : nullptr;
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
    uint32 size = BlockSize(dataLength);
    void* block = size != 0 ? TryAllocateZeroedMemory(size, 1) : nullptr;
    return block != nullptr ? Initialize(block, dataLength, flags) : nullptr;
}

void DestroyPacket(Packet* packet) {
    if (packet->data != InlineData(packet))
        FreeMemory(packet->data);
    FreeMemory(packet);
}

int32 ResizePacket(Packet* packet, uint32 dataLength) {
    if (dataLength > packet->dataLength) {
        if (packet->data == InlineData(packet)) {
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

} // namespace Kivo
