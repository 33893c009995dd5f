// Allocation. What the application asks for never fails: when the system
// cannot satisfy such a request the process ends (abort), so those callers
// have no out-of-memory path. What the network asks for (received packets,
// their records and reassembly) goes through the Try forms, which return
// null instead, so that a peer cannot end the process by making the host
// allocate; those callers refuse the command that asked. A request for zero
// bytes gives a valid block that FreeMemory accepts.
//
// Folder core/ holds what every layer above builds on: allocation, packets,
// intrusive lists and the service time. It may use only the public records
// and platform/.
#ifndef KIVO_MEMORY_H
#define KIVO_MEMORY_H

#include "Kivo.h"

namespace Kivo {

void* AllocateMemory(uint32 size);
void* ReallocateMemory(void* block, uint32 size);
void* AllocateZeroedMemory(uint32 count, uint32 size);
void FreeMemory(void* block);

// The same, null when the system has no memory for it.
void* TryAllocateMemory(uint32 size);
void* TryAllocateZeroedMemory(uint32 count, uint32 size);
// What a Try form gave, for a request of the application's: null ends the process.
void* Required(void* block);
template <typename T> T* Required(T* block) { return static_cast<T*>(Required(static_cast<void*>(block))); }

// A free list of equal-sized blocks: the records a host makes and drops all
// the time (commands, acknowledgements) come back from here instead of the
// allocator. At most PooledRecordLimit blocks wait in a pool; the rest go
// back to the system, so what a pool keeps stays small and bounded.
struct RecordPool {
    void* free;   // blocks linked through their first word
    uint32 count; // blocks in the list
};
inline constexpr uint32 PooledRecordLimit = 1024;
// A block of `size` bytes (the same size every time for one pool).
void* TakeRecord(RecordPool* pool, uint32 size);
// The same, null when the pool is empty and the system has no memory.
void* TryTakeRecord(RecordPool* pool, uint32 size);
void GiveRecord(RecordPool* pool, void* block);
// Frees every block waiting in the pool.
void EmptyPool(RecordPool* pool);

} // namespace Kivo

#endif
