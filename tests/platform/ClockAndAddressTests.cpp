// The library clock and host-name resolution of the POSIX backend.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

namespace {

using namespace Kivo;
using namespace KivoTest;

TEST(PlatformClock, SetTimeMovesTheClockAtOnce) {
    for (uint32 start : {1000u, 0u, 123456789u, 0xF0000000u}) {
        SetTime(start);
        uint32 now = GetTime();
        EXPECT_GE(now, start) << "set to " << start;
        EXPECT_LT(now - start, 100u) << "set to " << start;
    }
}

// Set just below 2^32 the clock must run over to small values, not stop or
// jump: the count is unsigned 32-bit arithmetic on the time base.
TEST(PlatformClock, WrapsToSmallValues) {
    SetTime(0xFFFFFFFFu - 2);
    uint32 now = GetTime();
    EXPECT_TRUE(now >= 0xFFFFFFFFu - 2 || now < 100) << now;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (now >= 0x80000000u && std::chrono::steady_clock::now() < deadline)
        now = GetTime();
    EXPECT_LT(now, 1000u) << "the clock did not run over the wrap";
}

constexpr uint32 LoopbackHost() { return HostToNet32(0x7F000001u); }

struct ResolveCase {
    const char* name;
    int32 result;
    uint32 host; // network order; the untouched value when result is -1
};

TEST(PlatformAddress, SetAddressHostResolvesOrLeavesTheAddressAlone) {
    const uint32 untouched = 0xDEADBEEFu;
    const ResolveCase cases[] = {
        {"localhost", 0, LoopbackHost()},
        {"127.0.0.1", 0, LoopbackHost()},
        {"10.1.2.3", 0, HostToNet32(0x0A010203u)},
        {"no-such-host.invalid", -1, untouched},
    };
    for (const ResolveCase& c : cases) {
        Address address{untouched, 4321};
        EXPECT_EQ(c.result, SetAddressHost(&address, c.name)) << c.name;
        EXPECT_EQ(c.host, address.host) << c.name;
        EXPECT_EQ(4321, address.port) << c.name << ": the port is never touched";
    }
}

// The copy is bounded by the buffer's size: the name's characters, zero
// bytes up to the bound, and no terminating zero when the name fills it.
TEST(PlatformAddress, GetAddressHostCopiesWithinTheBound) {
    const Address loopback{LoopbackHost(), 0};
    char full[256];
    ASSERT_EQ(0, GetAddressHost(&loopback, full, sizeof full));
    ASSERT_NE(nullptr, std::memchr(full, '\0', sizeof full));
    const std::string name = full;
    ASSERT_GE(name.size(), 2u) << "the resolver names 127.0.0.1 \"" << name << "\"";

    const char canary = '#';
    const uint32 sizes[] = {1, uint32(name.size() - 1), uint32(name.size()), uint32(name.size() + 1),
                            uint32(name.size() + 6)};
    for (uint32 size : sizes) {
        std::string buffer(size + 1, '?');
        buffer[size] = canary;
        ASSERT_EQ(0, GetAddressHost(&loopback, buffer.data(), size)) << "size " << size;
        uint32 copied = size < name.size() ? size : uint32(name.size());
        EXPECT_EQ(name.substr(0, copied), buffer.substr(0, copied)) << "size " << size;
        for (uint32 i = copied; i < size; ++i)
            EXPECT_EQ('\0', buffer[i]) << "size " << size << ", byte " << i << " is not padding";
        EXPECT_EQ(canary, buffer[size]) << "size " << size << ": wrote past the buffer";
    }

    char untouched[8];
    std::memset(untouched, '?', sizeof untouched);
    EXPECT_EQ(0, GetAddressHost(&loopback, untouched, 0));
    EXPECT_EQ(std::string(8, '?'), std::string(untouched, 8)) << "a zero bound writes nothing";
}

TEST(PlatformAddress, GetAddressHostWithoutAnswerLeavesTheBufferAlone) {
    const Address unnamed{HostToNet32(0xC0000201u), 0}; // 192.0.2.1, documentation range
    char buffer[16];
    std::memset(buffer, '?', sizeof buffer);
    EXPECT_EQ(-1, GetAddressHost(&unnamed, buffer, sizeof buffer));
    EXPECT_EQ(std::string(16, '?'), std::string(buffer, 16));
}

} // namespace
