/*
 * Stores the shared clock readings; ReadServiceClock derives milliseconds from its microsecond
 * reading, so both agree.
 */
#include "core/ServiceTime.h"

#include "platform/Platform.h"

namespace Kivo {

uint32 serviceTime = 0;
uint64_t serviceMicros = 0;

void ReadServiceClock() {
    serviceMicros = GetMicros();
    serviceTime = TimeAtMicros(serviceMicros);
}

void ReadServiceMicros() {
    serviceMicros = GetMicros();
}

} // namespace Kivo
