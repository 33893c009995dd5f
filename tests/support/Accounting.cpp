#include "Accounting.h"

#include "WireFormat.h"
#include "core/Packet.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);
void __real_free(void* block); // defined only where free is wrapped
ssize_t __real_sendmsg(int socket, const struct msghdr* message, int flags);
int __real_sendmmsg(int socket, struct mmsghdr* messages, unsigned int count, int flags);
}

// A program built for speed (the benchmark) counts calls only: the byte and
// destination figures cost a lookup on every heap call and send.
#ifdef KIVO_ACCOUNTING_CALLS_ONLY
constexpr bool AccountBytes = false;
#else
constexpr bool AccountBytes = true;
#endif

namespace KivoTest {

CallCounters calls{};
SendWatch sendWatch = nullptr;
bool sinkSends = false;
bool countUnreliable = false;
uint64_t failRequestsAbove = 0;

namespace {

// Nothing here allocates, since it runs inside the allocator.
HeapFigures heap;

void Added(void* block, size_t requested) {
    if (!AccountBytes || block == nullptr)
        return;
    heap.live += int64_t(malloc_usable_size(block));
    if (heap.live > heap.peak)
        heap.peak = heap.live;
    if (requested > heap.largest)
        heap.largest = requested;
}

[[maybe_unused]] void Removed(void* block) {
    if (AccountBytes && block != nullptr)
        heap.live -= int64_t(malloc_usable_size(block));
}

// Destinations seen, by IPv4 host; open addressing, never allocates.
constexpr size_t Destinations = 8192;
struct Destination {
    uint32_t host = 0;
    bool used = false;
    SendFigures figures;
};
Destination destinations[Destinations];

void NoteSend(const struct msghdr* message, ssize_t sent) {
    if (sent < 0 || message->msg_name == nullptr || message->msg_namelen < sizeof(sockaddr_in))
        return;
    uint32_t host = static_cast<const sockaddr_in*>(message->msg_name)->sin_addr.s_addr;
    size_t slot = (host * 2654435761u) % Destinations;
    for (size_t probe = 0; probe < Destinations; ++probe, slot = (slot + 1) % Destinations) {
        Destination& entry = destinations[slot];
        if (!entry.used) {
            entry.used = true;
            entry.host = host;
        }
        if (entry.host == host) {
            ++entry.figures.datagrams;
            entry.figures.bytes += uint64_t(sent);
            return;
        }
    }
}

// The datagram as it goes on the wire, whatever pieces it was handed over in.
void CountUnreliable(const msghdr* message) {
    static unsigned char datagram[65536];
    size_t length = 0;
    for (size_t i = 0; i < message->msg_iovlen; ++i) {
        const iovec& entry = message->msg_iov[i];
        if (length + entry.iov_len > sizeof datagram)
            return;
        std::memcpy(datagram + length, entry.iov_base, entry.iov_len);
        length += entry.iov_len;
    }
    WalkDatagram(datagram, length, [](const WireCommandView& command) {
        if (command.Is(Kivo::ProtocolCommand::SendUnreliable))
            ++calls.unreliableOnWire;
    });
}

// The errno the test's stand-in refuses a call of `count` messages with, or 0.
template <typename MessageAt>
int Refused(unsigned count, MessageAt at) {
    int refused = 0;
    for (unsigned i = 0; sendWatch != nullptr && i < count; ++i) {
        int answer = sendWatch(at(i), i, count);
        refused = refused != 0 ? refused : answer;
    }
    return refused;
}

} // namespace

// Small packets' blocks wait in the library's pool for reuse; a test weighs
// what the library holds, so the pool is handed back first.
HeapFigures Heap() {
    Kivo::EmptyPacketPool();
    return heap;
}

void ResetPeak() {
    heap.peak = heap.live;
    heap.largest = 0;
}

SendFigures SentTo(uint32_t host) { return SentToNetwork(host, 0xFFFFFFFFu); }

SendFigures SentToNetwork(uint32_t network, uint32_t mask) {
    SendFigures total;
    for (const Destination& entry : destinations)
        if (entry.used && (entry.host & mask) == (network & mask)) {
            total.datagrams += entry.figures.datagrams;
            total.bytes += entry.figures.bytes;
        }
    return total;
}

void ResetSends() {
    for (Destination& entry : destinations)
        entry = Destination{};
}

uint64_t ResidentBytes() {
    FILE* file = std::fopen("/proc/self/statm", "r");
    if (file == nullptr)
        return 0;
    unsigned long long size = 0, resident = 0;
    int read = std::fscanf(file, "%llu %llu", &size, &resident);
    std::fclose(file);
    return read == 2 ? resident * uint64_t(sysconf(_SC_PAGESIZE)) : 0;
}

} // namespace KivoTest

using namespace KivoTest;

extern "C" {

// A request the test has the system refuse.
static bool Refused(size_t bytes) { return failRequestsAbove != 0 && bytes > failRequestsAbove; }

void* __wrap_malloc(size_t size) {
    ++calls.allocations;
    if (Refused(size))
        return nullptr;
    void* block = __real_malloc(size);
    Added(block, size);
    return block;
}

void* __wrap_calloc(size_t count, size_t size) {
    ++calls.allocations;
    if (size != 0 && Refused(count > SIZE_MAX / size ? SIZE_MAX : count * size))
        return nullptr;
    void* block = __real_calloc(count, size);
    Added(block, count * size); // calloc has refused a product that overflows
    return block;
}

void* __wrap_realloc(void* block, size_t size) {
    ++calls.allocations;
    if (Refused(size))
        return nullptr;
    if (!AccountBytes)
        return __real_realloc(block, size);
    size_t before = block != nullptr ? malloc_usable_size(block) : 0;
    void* moved = __real_realloc(block, size);
    if (moved != nullptr) {
        heap.live -= int64_t(before);
        Added(moved, size);
    } else if (size == 0) {
        heap.live -= int64_t(before); // freed
    }
    return moved;
}

#ifndef KIVO_ACCOUNTING_CALLS_ONLY
void __wrap_free(void* block) {
    Removed(block);
    __real_free(block);
}
#endif

// Counts one datagram about to be sent; true when sends are swallowed.
static bool SeeDatagram(const struct msghdr* message) {
    ++calls.datagrams;
    if (message->msg_iovlen > 0 && message->msg_iov[0].iov_len >= 4)
        calls.lastCommandCount = static_cast<const unsigned char*>(message->msg_iov[0].iov_base)[3];
    if (countUnreliable)
        CountUnreliable(message);
    return sinkSends;
}

static size_t DatagramLength(const struct msghdr* message) {
    size_t total = 0;
    for (size_t i = 0; i < message->msg_iovlen; ++i)
        total += message->msg_iov[i].iov_len;
    return total;
}

// A message that carries a segment size is a run the kernel cuts into
// datagrams, one per piece; any other is one datagram, whatever its pieces.
static bool IsSegmentedRun(const struct msghdr* message) {
    for (const cmsghdr* control = CMSG_FIRSTHDR(message); control != nullptr;
         control = CMSG_NXTHDR(const_cast<msghdr*>(message), const_cast<cmsghdr*>(control)))
        if (control->cmsg_level == SOL_UDP && control->cmsg_type == 103) // UDP_SEGMENT
            return true;
    return false;
}

ssize_t __wrap_sendmsg(int socket, const struct msghdr* message, int flags) {
    if (int refused = Refused(1, [message](unsigned) { return message; })) {
        errno = refused;
        return -1;
    }
    const bool run = message->msg_controllen != 0 && IsSegmentedRun(message);
    bool sink = false;
    if (run) {
        for (size_t k = 0; k < message->msg_iovlen; ++k) {
            msghdr one = *message;
            one.msg_iov = &message->msg_iov[k];
            one.msg_iovlen = 1;
            sink = SeeDatagram(&one);
        }
    } else {
        sink = SeeDatagram(message);
    }
    if (sink)
        return ssize_t(DatagramLength(message)); // nothing is sent, so no destination is charged
    ssize_t sent = __real_sendmsg(socket, message, flags);
    if (AccountBytes && sent >= 0 && run)
        for (size_t k = 0; k < message->msg_iovlen; ++k)
            NoteSend(message, ssize_t(message->msg_iov[k].iov_len));
    else if (AccountBytes)
        NoteSend(message, sent);
    return sent;
}

// In a batch, each piece of a message is one datagram: a message of several
// is a run the kernel cuts into datagrams. Each counts as its own send.
int __wrap_sendmmsg(int socket, struct mmsghdr* messages, unsigned int count, int flags) {
    if (int refused = Refused(count, [messages](unsigned i) { return &messages[i].msg_hdr; })) {
        errno = refused;
        return -1;
    }
    bool sink = false;
    for (unsigned int i = 0; i < count; ++i) {
        const msghdr& message = messages[i].msg_hdr;
        for (size_t k = 0; k < message.msg_iovlen; ++k) {
            msghdr one = message;
            one.msg_iov = &message.msg_iov[k];
            one.msg_iovlen = 1;
            sink = SeeDatagram(&one);
        }
    }
    if (sink) {
        for (unsigned int i = 0; i < count; ++i)
            messages[i].msg_len = unsigned(DatagramLength(&messages[i].msg_hdr));
        return int(count);
    }
    int sent = __real_sendmmsg(socket, messages, count, flags);
    if (AccountBytes)
        for (int i = 0; i < sent; ++i)
            for (size_t k = 0; k < messages[i].msg_hdr.msg_iovlen; ++k)
                NoteSend(&messages[i].msg_hdr, ssize_t(messages[i].msg_hdr.msg_iov[k].iov_len));
    return sent;
}

} // extern "C"
