// Allocation that never returns null: when the system cannot satisfy a
// request the process ends (abort), so no caller has an out-of-memory path.
// A request for zero bytes gives a valid block that FreeMemory accepts.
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

} // namespace Kivo

#endif
