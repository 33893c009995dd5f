// The system a fuzz target runs the library on, so that a run is decided by
// its input alone: while a run is on, the library's monotonic clock stands
// still until the target moves it, a wait on a socket returns at once (what
// is ready is ready; otherwise the wait's whole time passes on that clock),
// and the random source gives a fixed sequence of distinct values, failing
// when the target says so. Only the thread that started the run sees this;
// outside a run every call goes to the system.
//
// The program must be linked with --wrap for clock_gettime, poll and
// getrandom (see CMakeLists.txt).
#ifndef KIVO_FUZZ_SYSTEM_H
#define KIVO_FUZZ_SYSTEM_H

#include <cstdint>

namespace KivoFuzz {

// The clock at its starting reading and the random sequence at its start.
void StartSimulatedSystem();
void StopSimulatedSystem();
// Moves the simulated clock on.
void AdvanceClock(uint32_t milliseconds);
// The next `calls` reads of the random source fail (every fourth one as an
// interrupted call, which the caller simply makes again).
void FailRandomSource(uint32_t calls);

} // namespace KivoFuzz

#endif
