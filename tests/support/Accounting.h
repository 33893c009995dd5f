// Exact accounting of the heap and of datagram sends. A program linked with
// the linker's symbol wrapping for malloc, calloc, realloc, free and sendmsg
// (kivo_link_accounting in Accounting.cmake) sends every such
// call its own code and the library's objects make through here first: call
// counts, live and peak heap bytes, the largest single request, the bytes
// and datagrams sent to each destination, and, on request, the SendUnreliable
// commands on the wire. Allocations made inside the C++ runtime or a test
// framework are not seen. sendmsg can also be turned into a sink, so
// datagram assembly can be timed without the system call behind it, and a
// test can watch and refuse sends (sendWatch).
#ifndef KIVO_TEST_ACCOUNTING_H
#define KIVO_TEST_ACCOUNTING_H

#include <cstddef>
#include <cstdint>

struct msghdr;

namespace KivoTest {

struct CallCounters {
    uint64_t allocations = 0;      // malloc, calloc and realloc calls
    uint64_t datagrams = 0;        // sendmsg calls
    uint64_t unreliableOnWire = 0; // SendUnreliable commands sent while countUnreliable is set
    uint32_t lastCommandCount = 0; // commandCount of the latest datagram's header
};
// Plain counters: the library and its callers here run on one thread.
extern CallCounters calls;

// A test's own stand-in in front of the system's send, when set: sees every
// message of a sendmsg (index 0 of 1) or sendmmsg call (index 0 to count - 1)
// before anything is counted, and refuses the whole call, as a system
// would, by returning an errno for any of them; 0 lets it through.
using SendWatch = int (*)(const struct msghdr* message, unsigned index, unsigned count);
extern SendWatch sendWatch;
// While set, sendmsg returns the datagram's length without sending it.
extern bool sinkSends;
// While set, each datagram is read command by command, as it goes on the
// wire, and its SendUnreliable commands are counted.
extern bool countUnreliable;
// While nonzero, a malloc, calloc or realloc of more bytes than this fails
// (returns null), as when the system has no memory left for it.
extern uint64_t failRequestsAbove;

struct HeapFigures {
    int64_t live = 0;     // bytes allocated and not freed
    int64_t peak = 0;     // highest `live` since the last ResetPeak
    uint64_t largest = 0; // largest single request since the last ResetPeak
};

HeapFigures Heap();
// Starts a new measurement: peak = live, largest = 0.
void ResetPeak();

struct SendFigures {
    uint64_t datagrams = 0;
    uint64_t bytes = 0;
};

// What was sent to this IPv4 host (network order), on any port.
SendFigures SentTo(uint32_t host);
// What was sent to any host whose address, masked, equals `network` (both
// network order).
SendFigures SentToNetwork(uint32_t network, uint32_t mask);
void ResetSends();

// Resident set size of the process now, in bytes.
uint64_t ResidentBytes();

} // namespace KivoTest

#endif
