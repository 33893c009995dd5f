#include "Hooks.h"

#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace Bench {

HookCounters hooks{};
bool sinkSends = false;
bool countUnreliable = false;

} // namespace Bench

namespace {

// Reads the datagram as it goes on the wire, whatever pieces it was handed
// over in: header, then commands that each give their own length.
void CountUnreliable(const msghdr* message) {
    unsigned char datagram[65536];
    size_t length = 0;
    for (size_t i = 0; i < message->msg_iovlen; ++i) {
        const iovec& entry = message->msg_iov[i];
        if (length + entry.iov_len > sizeof datagram)
            return;
        std::memcpy(datagram + length, entry.iov_base, entry.iov_len);
        length += entry.iov_len;
    }
    if (length < 12)
        return;
    unsigned commands = datagram[3];
    size_t offset = 12;
    for (unsigned i = 0; i < commands && length - offset >= 12; ++i) {
        uint32_t commandLength = uint32_t(datagram[offset + 4]) << 24 | uint32_t(datagram[offset + 5]) << 16 |
                                 uint32_t(datagram[offset + 6]) << 8 | uint32_t(datagram[offset + 7]);
        if (datagram[offset] == 7)
            ++Bench::hooks.unreliableOnWire;
        if (commandLength < 12 || commandLength > length - offset)
            return;
        offset += commandLength;
    }
}

} // namespace

extern "C" {

void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);
ssize_t __real_sendmsg(int fd, const struct msghdr* message, int flags);
int __real_sendmmsg(int fd, struct mmsghdr* messages, unsigned int count, int flags);

void* __wrap_malloc(size_t size) {
    ++Bench::hooks.allocations;
    return __real_malloc(size);
}

void* __wrap_calloc(size_t count, size_t size) {
    ++Bench::hooks.allocations;
    return __real_calloc(count, size);
}

void* __wrap_realloc(void* block, size_t size) {
    ++Bench::hooks.allocations;
    return __real_realloc(block, size);
}

namespace {

// What every datagram sent goes through, alone or in a batch; true when it
// is only counted (the sink).
bool SeeDatagram(const struct msghdr* message) {
    ++Bench::hooks.datagrams;
    if (message->msg_iovlen > 0 && message->msg_iov[0].iov_len >= 4)
        Bench::hooks.lastCommandCount = static_cast<const unsigned char*>(message->msg_iov[0].iov_base)[3];
    if (Bench::countUnreliable)
        CountUnreliable(message);
    return Bench::sinkSends;
}

size_t DatagramLength(const struct msghdr* message) {
    size_t total = 0;
    for (size_t i = 0; i < message->msg_iovlen; ++i)
        total += message->msg_iov[i].iov_len;
    return total;
}

} // namespace

ssize_t __wrap_sendmsg(int fd, const struct msghdr* message, int flags) {
    if (SeeDatagram(message))
        return ssize_t(DatagramLength(message));
    return __real_sendmsg(fd, message, flags);
}

// In a batch, each piece of a message is one datagram: a message of several
// is a run the kernel cuts into datagrams.
int __wrap_sendmmsg(int fd, struct mmsghdr* messages, unsigned int count, int flags) {
    bool sink = false;
    for (unsigned int i = 0; i < count; ++i) {
        const msghdr& message = messages[i].msg_hdr;
        for (size_t k = 0; k < message.msg_iovlen; ++k) {
            msghdr one = message;
            one.msg_iov = &message.msg_iov[k];
            one.msg_iovlen = 1;
            sink = SeeDatagram(&one);
        }
        messages[i].msg_len = unsigned(DatagramLength(&message));
    }
    if (sink)
        return int(count);
    return __real_sendmmsg(fd, messages, count, flags);
}

} // extern "C"
