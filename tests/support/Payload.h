// Payload bytes that derive from a key, for the tests of every platform: the
// sender fills packets from (key, position) and the receiver checks each
// byte without keeping a copy. A key is usually PacketKey(seed, channel,
// index), so every packet of a run differs from every other, and a byte out
// of place (a fragment at the wrong offset, a packet delivered twice) shows.
#ifndef KIVO_TEST_PAYLOAD_H
#define KIVO_TEST_PAYLOAD_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace KivoTest {

// A 64-bit finaliser: every input bit moves about half the output bits.
constexpr uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

constexpr uint64_t PacketKey(uint64_t seed, uint32_t channel, uint32_t index) {
    return Mix(seed ^ Mix((uint64_t(channel) << 32) | index));
}

// Log-uniform in [1, maxLength]: as many tiny packets as large ones per size decade.
inline uint32_t LogUniformLength(uint64_t key, uint32_t maxLength) {
    double unit = double(Mix(key ^ 0x5bd1e995u) >> 11) * (1.0 / 9007199254740992.0);
    double length = std::exp(unit * std::log(double(maxLength) + 1.0));
    return std::clamp(uint32_t(length), uint32_t(1), maxLength);
}

// Byte `position` of the payload of `key`.
constexpr uint8_t PayloadByte(uint64_t key, uint32_t position) {
    return uint8_t(Mix(key + position / 8) >> (8 * (position % 8)));
}

inline void FillPayload(uint64_t key, uint8_t* data, uint32_t length) {
    for (uint32_t at = 0; at < length; at += 8) {
        uint64_t word = Mix(key + at / 8);
        for (uint32_t i = 0; i < 8 && at + i < length; ++i)
            data[at + i] = uint8_t(word >> (8 * i));
    }
}

// Whether data holds the payload of `key`; the first wrong byte otherwise.
inline bool PayloadMatches(uint64_t key, const uint8_t* data, uint32_t length, uint32_t* firstWrong = nullptr) {
    for (uint32_t at = 0; at < length; at += 8) {
        uint64_t word = Mix(key + at / 8);
        for (uint32_t i = 0; i < 8 && at + i < length; ++i)
            if (data[at + i] != uint8_t(word >> (8 * i))) {
                if (firstWrong != nullptr)
                    *firstWrong = at + i;
                return false;
            }
    }
    return true;
}

inline std::vector<uint8_t> PayloadBytes(uint64_t key, uint32_t length) {
    std::vector<uint8_t> bytes(length);
    FillPayload(key, bytes.data(), length);
    return bytes;
}

inline std::string PayloadText(uint64_t key, uint32_t length) {
    std::vector<uint8_t> bytes = PayloadBytes(key, length);
    return std::string(bytes.begin(), bytes.end());
}

} // namespace KivoTest

#endif
