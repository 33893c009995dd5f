// The process-wide service time and the wrap-aware comparisons that every
// protocol time stamp goes through. Times are 32-bit milliseconds; two times
// are compared within a window of one day.
#ifndef KIVO_SERVICE_TIME_H
#define KIVO_SERVICE_TIME_H

#include "Kivo.h"

namespace Kivo {

inline constexpr uint32 TimeWindow = 86400000;

// Set by ServiceHost and FlushHost (ReadServiceClock); read everywhere else.
extern uint32 serviceTime;
// The same moment in microseconds of the monotonic clock (GetMicros), for
// round trips and pacing finer than a millisecond.
extern uint64_t serviceMicros;
// One reading of the clock sets both.
void ReadServiceClock();
// A receive pass on a host with a transport reads the microseconds again
// (serviceTime stays that of the call).
void ReadServiceMicros();

constexpr bool TimeIsEarlier(uint32 a, uint32 b) { return uint32(a - b) >= TimeWindow; }
constexpr bool TimeIsAtOrAfter(uint32 a, uint32 b) { return !TimeIsEarlier(a, b); }
constexpr uint32 TimeDistance(uint32 a, uint32 b) {
    return uint32(a - b) < TimeWindow ? uint32(a - b) : uint32(b - a);
}

// A caller's time-out of any 32-bit length, followed from reading to reading
// of the clock so that it holds beyond the one-day window of the comparisons
// above; readings must come less than 2^32 ms apart (the service loop's are
// at most a wait apart, and it waits less than a day at a time).
struct ServiceDeadline {
    uint32 lastReading;
    uint32 left; // milliseconds still to wait
};

constexpr ServiceDeadline StartDeadline(uint32 now, uint32 timeout) { return ServiceDeadline{now, timeout}; }

// The time left at the reading now (0 once the deadline has passed).
constexpr uint32 TimeLeft(ServiceDeadline* deadline, uint32 now) {
    uint32 passed = now - deadline->lastReading;
    deadline->lastReading = now;
    deadline->left = passed >= deadline->left ? 0 : deadline->left - passed;
    return deadline->left;
}

} // namespace Kivo

#endif
