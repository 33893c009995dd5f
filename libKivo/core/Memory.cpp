#include "core/Memory.h"

#include <cstdlib>

namespace Kivo {

// malloc(0) may return null, which must not read as exhaustion.
void* AllocateMemory(uint32 size) {
    void* block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr)
        std::abort();
    return block;
}

void* ReallocateMemory(void* block, uint32 size) {
    void* moved = std::realloc(block, size != 0 ? size : 1);
    if (moved == nullptr)
        std::abort();
    return moved;
}

void* AllocateZeroedMemory(uint32 count, uint32 size) {
    if (count == 0 || size == 0)
        count = size = 1;
    void* block = std::calloc(count, size); // calloc refuses a product that overflows
    if (block == nullptr)
        std::abort();
    return block;
}

void FreeMemory(void* block) {
    std::free(block);
}

} // namespace Kivo
