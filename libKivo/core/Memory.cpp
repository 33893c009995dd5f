/*
 * Wraps the C allocator in two families: the Try functions hand back null when memory runs out,
 * and the others end the process through Required. Record pools sit on top and reuse returned
 * blocks before asking the allocator. A waiting block stores the link to the next one in its own
 * first bytes, so the list needs no memory of its own.
 */
#include "core/Memory.h"

#include <cstdlib>
#include <cstring>

namespace Kivo {

void* Required(void* block) {
    if (block == nullptr)
        std::abort();
    return block;
}

// malloc(0) may return null, which must not read as exhaustion.
void* TryAllocateMemory(uint32 size) {
    return std::malloc(size != 0 ? size : 1);
}

void* TryAllocateZeroedMemory(uint32 count, uint32 size) {
    if (count == 0 || size == 0)
        count = size = 1;
    return std::calloc(count, size); // calloc refuses a product that overflows
}

void* AllocateMemory(uint32 size) { return Required(TryAllocateMemory(size)); }

void* AllocateZeroedMemory(uint32 count, uint32 size) { return Required(TryAllocateZeroedMemory(count, size)); }

void* ReallocateMemory(void* block, uint32 size) {
    return Required(std::realloc(block, size != 0 ? size : 1));
}

void FreeMemory(void* block) {
    std::free(block);
}

void* TryTakeRecord(RecordPool* pool, uint32 size) {
    void* block = pool->free;
    if (block == nullptr)
        return TryAllocateMemory(size);
    // The rest of the block keeps its old contents, so the taker must set every field it reads.
    std::memcpy(&pool->free, block, sizeof(void*));
    --pool->count;
    return block;
}

void* TakeRecord(RecordPool* pool, uint32 size) { return Required(TryTakeRecord(pool, size)); }

void GiveRecord(RecordPool* pool, void* block) {
    if (pool->count >= PooledRecordLimit) {
        std::free(block);
        return;
    }
    // Overwrites the start of the record, which must be at least a pointer long.
    std::memcpy(block, &pool->free, sizeof(void*));
    pool->free = block;
    ++pool->count;
}

void EmptyPool(RecordPool* pool) {
    while (pool->free != nullptr) {
        void* block = pool->free;
        std::memcpy(&pool->free, block, sizeof(void*));
        std::free(block);
    }
    pool->count = 0;
}

} // namespace Kivo
