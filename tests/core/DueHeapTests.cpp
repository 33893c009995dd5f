// The due-time heap the send pass schedules slots with: against a plain
// reference, through a run of schedules, moves and removals whose times
// straddle the wrap of the 32-bit clock.
#include "core/DueHeap.h"
#include "core/ServiceTime.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace {

using namespace Kivo;

TEST(DueHeap, TheEarliestIsAlwaysTheReferencesEarliestAcrossTheClocksWrap) {
    constexpr uint32 Ids = 300;
    DueHeap heap;
    MakeDueHeap(&heap, Ids);
    std::map<uint32, uint32> reference; // id -> due
    std::mt19937 random(20261225);
    const uint32 base = 0xFFFFFF00u; // times run through 2^32
    for (int step = 0; step < 20000; ++step) {
        const uint32 id = random() % Ids;
        switch (random() % 3) {
        case 0:
        case 1: {
            const uint32 due = base + random() % 100000;
            ScheduleDue(&heap, id, due);
            reference[id] = due;
            break;
        }
        default:
            UnscheduleDue(&heap, id);
            reference.erase(id);
        }
        ASSERT_EQ(heap.count, reference.size());
        if (reference.empty()) {
            ASSERT_FALSE(AnyDue(&heap));
            continue;
        }
        uint32 earliest = reference.begin()->second;
        for (const auto& [_, due] : reference)
            earliest = TimeIsEarlier(due, earliest) ? due : earliest;
        ASSERT_TRUE(AnyDue(&heap));
        ASSERT_EQ(EarliestDue(&heap), earliest);
        ASSERT_EQ(reference.at(EarliestDueId(&heap)), earliest);
    }
    // Taken out in order, each id once.
    uint32 last = 0;
    bool first = true;
    while (AnyDue(&heap)) {
        const uint32 id = EarliestDueId(&heap), due = EarliestDue(&heap);
        EXPECT_TRUE(first || !TimeIsEarlier(due, last));
        EXPECT_EQ(reference.erase(id), 1u);
        UnscheduleDue(&heap, id);
        last = due;
        first = false;
    }
    EXPECT_TRUE(reference.empty());
    ScheduleDue(&heap, 7, 5);
    ClearDueHeap(&heap);
    EXPECT_FALSE(AnyDue(&heap));
    ScheduleDue(&heap, 7, 9); // cleared ids can be scheduled again
    EXPECT_EQ(EarliestDueId(&heap), 7u);
    FreeDueHeap(&heap);
}

} // namespace
