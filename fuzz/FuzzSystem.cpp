// The stand-ins that --wrap puts between the library and the system.
#include "FuzzSystem.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/types.h>

extern "C" {
int __real_clock_gettime(clockid_t clock, timespec* now);
int __real_poll(pollfd* entries, nfds_t count, int timeout);
ssize_t __real_getrandom(void* buffer, size_t length, unsigned int flags);
int __wrap_clock_gettime(clockid_t clock, timespec* now);
int __wrap_poll(pollfd* entries, nfds_t count, int timeout);
ssize_t __wrap_getrandom(void* buffer, size_t length, unsigned int flags);
}

namespace {

// A day in, so that nothing measured from the clock's start is near 0.
constexpr uint64_t StartingReading = 86400000ull;

thread_local bool simulated = false;
thread_local uint64_t clockMilliseconds = StartingReading;
thread_local uint32_t randomDrawn = 0;
thread_local uint32_t randomFailures = 0;

// A bijection of 32-bit values, so that the sequence never repeats a value
// within 2^32 draws: connection challenges stay distinct.
uint32_t Scramble(uint32_t x) {
    x ^= x >> 16;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    x *= 0xC2B2AE35u;
    x ^= x >> 16;
    return x;
}

} // namespace

namespace KivoFuzz {

void StartSimulatedSystem() {
    simulated = true;
    clockMilliseconds = StartingReading;
    randomDrawn = 0;
    randomFailures = 0;
}

void StopSimulatedSystem() { simulated = false; }

void AdvanceClock(uint32_t milliseconds) { clockMilliseconds += milliseconds; }

void FailRandomSource(uint32_t calls) { randomFailures = calls; }

} // namespace KivoFuzz

extern "C" int __wrap_clock_gettime(clockid_t clock, timespec* now) {
    if (!simulated || clock != CLOCK_MONOTONIC)
        return __real_clock_gettime(clock, now);
    now->tv_sec = time_t(clockMilliseconds / 1000);
    now->tv_nsec = long(clockMilliseconds % 1000) * 1000000L;
    return 0;
}

extern "C" int __wrap_poll(pollfd* entries, nfds_t count, int timeout) {
    if (!simulated)
        return __real_poll(entries, count, timeout);
    int ready = __real_poll(entries, count, 0);
    if (ready == 0 && timeout > 0)
        clockMilliseconds += uint64_t(timeout);
    return ready;
}

extern "C" ssize_t __wrap_getrandom(void* buffer, size_t length, unsigned int flags) {
    if (!simulated)
        return __real_getrandom(buffer, length, flags);
    if (randomFailures > 0) {
        --randomFailures;
        errno = randomFailures % 4 == 3 ? EINTR : EIO;
        return -1;
    }
    // Whole values only, so each read of four bytes is one draw.
    uint32_t value = Scramble(++randomDrawn);
    size_t filled = length < sizeof value ? length : sizeof value;
    std::memcpy(buffer, &value, filled);
    return ssize_t(filled);
}
