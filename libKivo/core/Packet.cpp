#include "core/Packet.h"

#include "core/Memory.h"

#include <cstring>

namespace Kivo {

namespace {

// A new record around a data block the packet now owns.
Packet* WrapPacket(void* block, uint32 dataLength, uint32 flags) {
    Packet* packet = static_cast<Packet*>(AllocateMemory(sizeof(Packet)));
    packet->data = static_cast<uint8*>(block);
    packet->referenceCount = 0;
    packet->flags = flags;
    packet->dataLength = dataLength;
    return packet;
}

} // namespace

Packet* CreatePacket(const void* data, uint32 dataLength, uint32 flags) {
    Packet* packet = WrapPacket(AllocateMemory(dataLength), dataLength, flags);
    if (data != nullptr && dataLength != 0)
        std::memcpy(packet->data, data, dataLength);
    return packet;
}

Packet* CreateZeroedPacket(uint32 dataLength, uint32 flags) {
    return WrapPacket(AllocateZeroedMemory(dataLength, 1), dataLength, flags);
}

void DestroyPacket(Packet* packet) {
    FreeMemory(packet->data);
    FreeMemory(packet);
}

int32 ResizePacket(Packet* packet, uint32 dataLength) {
    if (dataLength > packet->dataLength)
        packet->data = static_cast<uint8*>(ReallocateMemory(packet->data, dataLength));
    packet->dataLength = dataLength;
    return 0;
}

} // namespace Kivo
