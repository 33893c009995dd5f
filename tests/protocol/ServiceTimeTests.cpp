// Wrap-aware time comparisons: a is earlier than b when (a - b) mod 2^32 is
// at least one day, and the distance is taken from whichever is later.
#include "core/ServiceTime.h"

#include <gtest/gtest.h>

namespace {

using namespace Kivo;

constexpr uint32 Day = 86400000;

TEST(ProtocolServiceTime, EarlierAndDistanceAcrossTheWrap) {
    struct Case {
        uint32 a, b;
        bool earlier;
        uint32 distance;
    };
    const Case cases[] = {
        {5, 5, false, 0},
        {1, 2, true, 1},
        {2, 1, false, 1},
        {0xFFFFFFFFu - 255, 256, true, 512},  // a just before the wrap, b just after
        {256, 0xFFFFFFFFu - 255, false, 512},
        {0xFFFFFFFFu, 0, true, 1},
        {Day - 1, 0, false, Day - 1},         // the last moment inside the window
        {0, Day - 1, true, Day - 1},
        {Day, 0, true, uint32(0u - Day)},     // a full day apart: the later counts as earlier
        {0, Day, true, Day},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.earlier, TimeIsEarlier(c.a, c.b)) << c.a << " vs " << c.b;
        EXPECT_EQ(!c.earlier, TimeIsAtOrAfter(c.a, c.b)) << c.a << " vs " << c.b;
        EXPECT_EQ(c.distance, TimeDistance(c.a, c.b)) << c.a << " vs " << c.b;
    }
}

TEST(ProtocolServiceTime, DistanceIsSymmetricWithinADay) {
    const uint32 starts[] = {0, 1000, 0x7FFFFFFFu, 0xFFFFFFFFu - 500, 0xFFFFFFFFu};
    const uint32 gaps[] = {0, 1, 255, 512, 60000, Day - 1};
    for (uint32 a : starts)
        for (uint32 gap : gaps) {
            uint32 b = a + gap; // wraps where it must
            EXPECT_EQ(gap, TimeDistance(a, b)) << a << " + " << gap;
            EXPECT_EQ(gap, TimeDistance(b, a)) << a << " + " << gap;
            EXPECT_EQ(gap != 0, TimeIsEarlier(a, b)) << a << " + " << gap;
            EXPECT_FALSE(TimeIsEarlier(b, a)) << a << " + " << gap;
        }
}

// No service call runs in this program, so the library-wide time is still
// the value it had when the library was loaded.
TEST(ProtocolServiceTime, ServiceTimeStartsAtZero) {
    EXPECT_EQ(0u, serviceTime);
}

} // namespace
