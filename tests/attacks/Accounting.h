// Exact accounting of what the attack tests provoke. The test program is
// linked with --wrap for malloc, calloc, realloc, free and sendmsg, so every
// call the library's objects make lands here first: live and peak heap bytes,
// the largest single request, and the bytes and datagrams sent to each
// destination address.
#ifndef KIVO_ATTACK_ACCOUNTING_H
#define KIVO_ATTACK_ACCOUNTING_H

#include <cstddef>
#include <cstdint>

namespace KivoAttack {

struct HeapFigures {
    int64_t live = 0;          // bytes allocated and not freed
    int64_t peak = 0;          // highest `live` since the last ResetPeak
    uint64_t largest = 0;      // largest single request since the last ResetPeak
    uint64_t allocations = 0;  // calls since the process started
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

} // namespace KivoAttack

#endif
