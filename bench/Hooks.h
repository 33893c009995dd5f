// Counting hooks. The benchmark is linked with the linker's symbol wrapping
// for malloc, calloc, realloc and sendmsg, so every call the library's
// objects (and this program's own code) make goes through a counter first;
// allocations made inside the C++ runtime or the benchmark framework are not
// seen. sendmsg can also be turned into a sink, so datagram assembly can be
// timed without the system call behind it.
#ifndef KIVO_BENCH_HOOKS_H
#define KIVO_BENCH_HOOKS_H

#include <cstdint>

namespace Bench {

struct HookCounters {
    uint64_t allocations;       // malloc + calloc + realloc calls
    uint64_t datagrams;         // sendmsg calls seen
    uint64_t unreliableOnWire;  // SendUnreliable commands in counted datagrams
    uint32_t lastCommandCount;  // commandCount of the latest datagram's header
};

extern HookCounters hooks;
// While set, sendmsg returns the datagram's length without sending it.
extern bool sinkSends;
// While set, each datagram is read command by command, as it goes on the
// wire, and its SendUnreliable commands are counted.
extern bool countUnreliable;

} // namespace Bench

#endif
