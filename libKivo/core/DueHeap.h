// When each of a fixed set of ids (a host's slots) is next due, in a binary
// min-heap indexed by id: the earliest is read at once, and an id's time is
// set, moved or taken out in O(log n), however many ids there are. Times
// are service times, ordered as TimeIsEarlier orders them, so every time in
// the heap must lie within a day of the others (the send pass restarts the
// timers after a jump of the clock).
#ifndef KIVO_DUE_HEAP_H
#define KIVO_DUE_HEAP_H

#include "Kivo.h"

namespace Kivo {

struct DueHeap {
    uint32* order;    // ids, heap-ordered by their due time: order[0] is the earliest
    uint32* due;      // per id
    uint32* position; // per id: its place in order, or NotDue
    uint32 count;
};

inline constexpr uint32 NotDue = 0xFFFFFFFFu;

// Room for ids 0 to capacity - 1, none due.
void MakeDueHeap(DueHeap* heap, uint32 capacity);
void FreeDueHeap(DueHeap* heap);
// The id is due at `due`, whether it was due at another time or not at all.
void ScheduleDue(DueHeap* heap, uint32 id, uint32 due);
// The id is not due at all.
void UnscheduleDue(DueHeap* heap, uint32 id);
void ClearDueHeap(DueHeap* heap);
inline bool AnyDue(const DueHeap* heap) { return heap->count != 0; }
// The earliest id and its time; only when AnyDue.
inline uint32 EarliestDueId(const DueHeap* heap) { return heap->order[0]; }
inline uint32 EarliestDue(const DueHeap* heap) { return heap->due[heap->order[0]]; }

} // namespace Kivo

#endif
