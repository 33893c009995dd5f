// Byte-order helpers. Reads and writes go through memcpy, since a command may
// start at any offset of a datagram; none of them checks a length: the code
// that knows the layout checks before it reads.
#ifndef KIVO_BYTE_ORDER_H
#define KIVO_BYTE_ORDER_H

#include "Kivo.h"

#include <bit>
#include <cstring>

namespace Kivo {

constexpr uint16 ByteSwap16(uint16 value) { return uint16((value >> 8) | (value << 8)); }
constexpr uint32 ByteSwap32(uint32 value) {
    return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

// Host order to network order and back (the same swap both ways).
constexpr uint16 HostToNet16(uint16 value) {
    if constexpr (std::endian::native == std::endian::little)
        return ByteSwap16(value);
    else
        return value;
}
constexpr uint32 HostToNet32(uint32 value) {
    if constexpr (std::endian::native == std::endian::little)
        return ByteSwap32(value);
    else
        return value;
}
constexpr uint16 NetToHost16(uint16 value) { return HostToNet16(value); }
constexpr uint32 NetToHost32(uint32 value) { return HostToNet32(value); }

inline uint16 ReadBig16(const uint8* at) {
    uint16 value;
    std::memcpy(&value, at, sizeof value);
    return NetToHost16(value);
}
inline uint32 ReadBig32(const uint8* at) {
    uint32 value;
    std::memcpy(&value, at, sizeof value);
    return NetToHost32(value);
}
inline void WriteBig16(uint8* at, uint16 value) {
    value = HostToNet16(value);
    std::memcpy(at, &value, sizeof value);
}
inline void WriteBig32(uint8* at, uint32 value) {
    value = HostToNet32(value);
    std::memcpy(at, &value, sizeof value);
}

} // namespace Kivo

#endif
