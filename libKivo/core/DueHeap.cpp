// The due-time heap (core/DueHeap.h).
#include "core/DueHeap.h"

#include "core/Memory.h"
#include "core/ServiceTime.h"

namespace Kivo {

namespace {

// Takes places in order, not ids. Equal times are not before each other, so ties cause no swap.
inline bool Before(const DueHeap* heap, uint32 a, uint32 b) {
    return TimeIsEarlier(heap->due[heap->order[a]], heap->due[heap->order[b]]);
}

// Keeps order[position[id]] == id for both ids; due is indexed by id and stays as it is.
inline void Swap(DueHeap* heap, uint32 a, uint32 b) {
    const uint32 idA = heap->order[a], idB = heap->order[b];
    heap->order[a] = idB;
    heap->order[b] = idA;
    heap->position[idB] = a;
    heap->position[idA] = b;
}

void SiftUp(DueHeap* heap, uint32 at) {
    while (at > 0) {
        const uint32 parent = (at - 1) / 2;
        if (!Before(heap, at, parent))
            return;
        Swap(heap, at, parent);
        at = parent;
    }
}

void SiftDown(DueHeap* heap, uint32 at) {
    for (;;) {
        const uint32 left = 2 * at + 1, right = left + 1;
        uint32 least = at;
        if (left < heap->count && Before(heap, left, least))
            least = left;
        // Compared with the lesser of the first two, so the earliest of the three is the one that
        // moves up.
        if (right < heap->count && Before(heap, right, least))
            least = right;
        if (least == at)
            return;
        Swap(heap, at, least);
        at = least;
    }
}

} // namespace

void MakeDueHeap(DueHeap* heap, uint32 capacity) {
    const uint32 size = capacity == 0 ? 1 : capacity;
    auto* order = static_cast<uint32*>(AllocateMemory(size * uint32(sizeof(uint32))));
    auto* due = static_cast<uint32*>(AllocateMemory(size * uint32(sizeof(uint32))));
    auto* position = static_cast<uint32*>(AllocateMemory(size * uint32(sizeof(uint32))));
    // order and due need no start value: they are read only for ids in the heap.
    for (uint32 i = 0; i < size; ++i)
        position[i] = NotDue;
    *heap = DueHeap{order, due, position, 0};
}

void FreeDueHeap(DueHeap* heap) {
    FreeMemory(heap->order);
    FreeMemory(heap->due);
    FreeMemory(heap->position);
    *heap = DueHeap{nullptr, nullptr, nullptr, 0};
}

void ScheduleDue(DueHeap* heap, uint32 id, uint32 due) {
    uint32 at = heap->position[id];
    if (at == NotDue) {
        at = heap->count++;
        heap->order[at] = id;
        heap->position[id] = at;
        heap->due[id] = due;
        SiftUp(heap, at);
        return;
    }
    // Compared before the old time is overwritten, as it decides which way the id moves.
    const bool earlier = TimeIsEarlier(due, heap->due[id]);
    heap->due[id] = due;
    if (earlier)
        SiftUp(heap, at);
    else
        SiftDown(heap, at);
}

void UnscheduleDue(DueHeap* heap, uint32 id) {
    const uint32 at = heap->position[id];
    if (at == NotDue)
        return;
    const uint32 last = --heap->count;
    if (at != last) {
        Swap(heap, at, last);
        // Must follow Swap, which has just set this position to last.
        heap->position[id] = NotDue;
        // The one moved into the hole may belong above it or below.
        SiftDown(heap, at);
        // If the step before moved the entry, what now stands here came from below the removed id
        // and is no earlier than the parent, so this stops at once.
        SiftUp(heap, at);
    } else {
        heap->position[id] = NotDue;
    }
}

void ClearDueHeap(DueHeap* heap) {
    // Only ids in the heap need the reset; the others are NotDue already.
    for (uint32 i = 0; i < heap->count; ++i)
        heap->position[heap->order[i]] = NotDue;
    heap->count = 0;
}

} // namespace Kivo
