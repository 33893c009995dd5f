// Reference-counted packets. The count says how many queued commands hold a
// packet; a packet at 0 belongs to whoever created it or was handed it.
#ifndef KIVO_PACKET_H
#define KIVO_PACKET_H

#include "Kivo.h"

namespace Kivo {

// Never fails. With data, copies dataLength bytes; without, leaves them undefined.
Packet* CreatePacket(const void* data, uint32 dataLength, uint32 flags);
// For received data: the same, or null when there is no memory for it.
Packet* TryCreatePacket(const void* data, uint32 dataLength, uint32 flags);
// A packet of dataLength zero bytes, or null when there is no memory for it.
// Large blocks come zeroed from the system without being touched, so an
// announced length costs no more resident memory than the bytes later
// written into it.
Packet* TryCreateZeroedPacket(uint32 dataLength, uint32 flags);
// Frees the packet whatever its reference count.
void DestroyPacket(Packet* packet);
// Shrinking only lowers dataLength; growing reallocates and keeps the bytes. Always 0.
int32 ResizePacket(Packet* packet, uint32 dataLength);

// Frees the small packets' blocks that wait for reuse.
void EmptyPacketPool();

// Drops one holder's reference and destroys the packet when none is left.
inline void ReleasePacket(Packet* packet) {
    if (--packet->referenceCount == 0)
        DestroyPacket(packet);
}

} // namespace Kivo

#endif
