// The process-wide service time and the wrap-aware comparisons that every
// protocol time stamp goes through. Times are 32-bit milliseconds; two times
// are compared within a window of one day.
#ifndef KIVO_SERVICE_TIME_H
#define KIVO_SERVICE_TIME_H

#include "Kivo.h"

namespace Kivo {

inline constexpr uint32 TimeWindow = 86400000;

// Set from GetTime by ServiceHost and FlushHost; read everywhere else.
extern uint32 serviceTime;

constexpr bool TimeIsEarlier(uint32 a, uint32 b) { return uint32(a - b) >= TimeWindow; }
constexpr bool TimeIsAtOrAfter(uint32 a, uint32 b) { return !TimeIsEarlier(a, b); }
constexpr uint32 TimeDistance(uint32 a, uint32 b) {
    return uint32(a - b) < TimeWindow ? uint32(a - b) : uint32(b - a);
}

} // namespace Kivo

#endif
