// POSIX backend of the platform layer.
//
// It keeps the results and the error mapping of the Winsock backend so that
// nothing above this layer can tell them apart: a start count stands in for
// the Winsock start-up, a monotonic millisecond clock for the tick counter,
// sendmsg/recvmsg on iovec arrays for the scatter/gather calls, and poll for
// select (select cannot watch descriptors at or above FD_SETSIZE). A signal
// that interrupts a call is not a failure: the call is made again, a wait for
// the time that is left.
#include "platform/Platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Kivo {

namespace {

uint32 startCount = 0;
uint32 timeBase = 0;
int32 lastSystemError = 0;

// Notes errno as the last failure's code and passes result on.
template <typename T> T Failed(T result) {
    lastSystemError = errno;
    return result;
}

uint32 TickCount() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t milliseconds = uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
    return uint32(milliseconds);
}

sockaddr_in MakeSocketAddress(const Address* address) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    if (address != nullptr) {
        sin.sin_port = htons(address->port);
        sin.sin_addr.s_addr = address->host;
    }
    return sin;
}

void ReadSocketAddress(const sockaddr_in& sin, Address* address) {
    address->host = sin.sin_addr.s_addr;
    address->port = ntohs(sin.sin_port);
}

// A socket address of either family, as the system takes and gives it.
union SocketName {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
};

// An endpoint written in the socket's family: an IPv4 one mapped on an IPv6
// socket. The library sends an IPv4 socket nothing but IPv4 endpoints.
socklen_t WriteSocketName(SocketFamily family, const Endpoint& endpoint, SocketName* name) {
    if (family == SocketFamily::IPv4) {
        name->v4 = sockaddr_in{};
        name->v4.sin_family = AF_INET;
        name->v4.sin_port = htons(endpoint.port);
        std::memcpy(&name->v4.sin_addr, endpoint.host + 12, 4);
        return sizeof name->v4;
    }
    name->v6 = sockaddr_in6{};
    name->v6.sin6_family = AF_INET6;
    name->v6.sin6_port = htons(endpoint.port);
    std::memcpy(&name->v6.sin6_addr, endpoint.host, 16);
    name->v6.sin6_scope_id = endpoint.scopeId;
    return sizeof name->v6;
}

// A sender as the layers above see it: a mapped IPv4 one as IPv4. False for
// a family that is neither.
bool ReadSocketName(const SocketName& name, Endpoint* endpoint) {
    if (name.any.sa_family == AF_INET) {
        Address address;
        ReadSocketAddress(name.v4, &address);
        *endpoint = EndpointFromAddress(address);
        return true;
    }
    if (name.any.sa_family != AF_INET6)
        return false;
    std::memcpy(endpoint->host, &name.v6.sin6_addr, 16);
    endpoint->port = ntohs(name.v6.sin6_port);
    const bool mapped = IsMappedIPv4(endpoint->host);
    endpoint->family = mapped ? AddressFamily::IPv4 : AddressFamily::IPv6;
    endpoint->scopeId = mapped ? 0 : name.v6.sin6_scope_id;
    return true;
}

} // namespace

int32 Initialize() {
    ++startCount;
    return 0;
}

void Deinitialize() {
    if (startCount > 0)
        --startCount;
}

uint32 GetTime() {
    return TickCount() - timeBase;
}

uint64_t GetMicros() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
}

// TickCount's milliseconds of the same reading.
uint32 TimeAtMicros(uint64_t micros) {
    return uint32(micros / 1000u) - timeBase;
}

void SetTime(uint32 newTime) {
    timeBase = TickCount() - newTime;
}

int32 SetAddressHost(Address* address, const char* hostName) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* answer = nullptr;
    if (getaddrinfo(hostName, nullptr, &hints, &answer) != 0 || answer == nullptr)
        return -1;
    int32 result = -1;
    for (addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in sin;
            std::memcpy(&sin, entry->ai_addr, sizeof sin);
            address->host = sin.sin_addr.s_addr;
            result = 0;
            break;
        }
    }
    freeaddrinfo(answer);
    return result;
}

int32 GetAddressHost(const Address* address, char* name, uint32 nameLength) {
    sockaddr_in sin = MakeSocketAddress(address);
    char found[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, found, sizeof found, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return -1;
    // Bounded copy: a name of nameLength characters or more fills the whole
    // buffer and carries no terminating zero.
    uint32 i = 0;
    for (; i < nameLength && found[i] != '\0'; ++i)
        name[i] = found[i];
    for (; i < nameLength; ++i)
        name[i] = '\0';
    return 0;
}

Socket CreateSocket(SocketType type, const Address* address) { return CreateSocketWithSetup(type, address, nullptr); }

namespace {

// Makes, sets up and binds a socket of the domain; dualStack, when given,
// asks an IPv6 socket to take IPv4 too and says whether it does.
Socket MakeSocket(int domain, SocketType type, const SocketName& name, socklen_t nameLength, bool listening,
                  SocketSetup* setup, bool* dualStack) {
    SocketSetup ignored;
    SocketSetup& result = setup != nullptr ? *setup : ignored;
    result = SocketSetup{SocketStep::None, 0, false};
    auto fail = [&](SocketStep step, int fd) {
        result.failed = step;
        result.systemError = lastSystemError = errno;
        if (fd >= 0)
            ::close(fd);
        return InvalidSocket;
    };
    if (startCount == 0) {
        result.failed = SocketStep::NotStarted;
        return InvalidSocket;
    }
    int kind = type == SocketType::Datagram ? SOCK_DGRAM : SOCK_STREAM;
    int fd = ::socket(domain, kind | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(SocketStep::Create, fd);
    if (type == SocketType::Datagram) {
        // A blocking datagram socket would stall every service call.
        int flags = fcntl(fd, F_GETFL, 0);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
            return fail(SocketStep::Options, fd);
        int receiveBufferSize = 262144;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferSize, sizeof receiveBufferSize) != 0) {
            result.bufferRefused = true;
            result.systemError = lastSystemError = errno;
        }
    }
    if (dualStack != nullptr) {
        // Some systems keep IPv6 sockets IPv6-only whatever is asked; the
        // socket then reaches IPv6 peers alone.
        int off = 0;
        *dualStack = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
    }
    if (::bind(fd, &name.any, nameLength) != 0)
        return fail(SocketStep::Bind, fd);
    if (listening && ::listen(fd, SOMAXCONN) != 0)
        return fail(SocketStep::Listen, fd);
    return fd;
}

} // namespace

Socket CreateSocketWithSetup(SocketType type, const Address* address, SocketSetup* setup) {
    SocketName name;
    name.v4 = MakeSocketAddress(address);
    return MakeSocket(AF_INET, type, name, sizeof name.v4, type == SocketType::Stream && address != nullptr, setup,
                      nullptr);
}

Socket CreateHostSocket(const Endpoint* address, SocketSetup* setup, bool* dualStack) {
    Endpoint any{};
    any.family = AddressFamily::IPv6;
    const Endpoint& bound = address != nullptr ? *address : any;
    SocketName name;
    *dualStack = false;
    if (bound.family == AddressFamily::IPv4) {
        const socklen_t length = WriteSocketName(SocketFamily::IPv4, bound, &name);
        return MakeSocket(AF_INET, SocketType::Datagram, name, length, false, setup, nullptr);
    }
    const socklen_t length = WriteSocketName(SocketFamily::IPv6, bound, &name);
    return MakeSocket(AF_INET6, SocketType::Datagram, name, length, false, setup, dualStack);
}

int32 GetSocketEndpoint(Socket socket, Endpoint* address) {
    SocketName name{};
    socklen_t length = sizeof name;
    if (::getsockname(socket, &name.any, &length) != 0)
        return Failed(-1);
    Endpoint read{};
    if (!ReadSocketName(name, &read))
        return -1;
    *address = read;
    return 0;
}

uint32 InterfaceIndex(const char* name) { return if_nametoindex(name); }

int32 ResolveName(const char* hostName, uint16 port, Endpoint* endpoints, uint32 capacity) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* answer = nullptr;
    if (getaddrinfo(hostName, nullptr, &hints, &answer) != 0 || answer == nullptr)
        return -1;
    uint32 count = 0;
    for (addrinfo* entry = answer; entry != nullptr && count < capacity; entry = entry->ai_next) {
        SocketName name{};
        if (entry->ai_addrlen > sizeof name)
            continue;
        std::memcpy(&name, entry->ai_addr, entry->ai_addrlen);
        if (ReadSocketName(name, &endpoints[count])) {
            endpoints[count].port = port;
            ++count;
        }
    }
    freeaddrinfo(answer);
    return count > 0 ? int32(count) : -1;
}

int32 GetLastSystemError() { return lastSystemError; }

void SystemErrorText(int32 systemError, char* text, uint32 size) {
    if (size == 0)
        return;
    const char* found = std::strerror(systemError);
    std::strncpy(text, found, size - 1);
    text[size - 1] = '\0';
}

bool IsAddressInUse(int32 systemError) { return systemError == EADDRINUSE; }
bool IsAddressNotLocal(int32 systemError) { return systemError == EADDRNOTAVAIL; }

int32 ConnectSocket(Socket socket, const Address* address) {
    sockaddr_in sin = MakeSocketAddress(address);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0)
        return 0;
    if (errno != EINTR)
        return -1;
    // An interrupted connect goes on by itself; wait for its outcome.
    pollfd entry{socket, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, -1);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    if (ready < 0 || getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
        return -1;
    return 0;
}

Socket AcceptSocket(Socket socket, Address* address) {
    sockaddr_in sin{};
    socklen_t sinLength = sizeof sin;
    int fd;
    do {
        fd = address != nullptr
                 ? ::accept4(socket, reinterpret_cast<sockaddr*>(&sin), &sinLength, SOCK_CLOEXEC)
                 : ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return InvalidSocket;
    if (address != nullptr)
        ReadSocketAddress(sin, address);
    return fd;
}

void DestroySocket(Socket socket) {
    if (socket != InvalidSocket)
        ::close(socket);
}

namespace {

int32 SendMessage(Socket socket, SocketName* name, socklen_t nameLength, const Buffer* buffers, uint32 bufferCount) {
    msghdr message{};
    if (name != nullptr) {
        message.msg_name = name;
        message.msg_namelen = nameLength;
    }
    // Buffer has the layout of iovec (pinned in the public header).
    message.msg_iov = reinterpret_cast<iovec*>(const_cast<Buffer*>(buffers));
    message.msg_iovlen = bufferCount;
    ssize_t sent;
    do {
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : Failed(-1);
    return int32(sent);
}

} // namespace

int32 SendSocket(Socket socket, const Address* address, const Buffer* buffers, uint32 bufferCount) {
    SocketName name;
    name.v4 = MakeSocketAddress(address);
    return SendMessage(socket, address != nullptr ? &name : nullptr, sizeof name.v4, buffers, bufferCount);
}

int32 SendSocketTo(Socket socket, SocketFamily family, const Endpoint* address, const Buffer* buffers,
                   uint32 bufferCount) {
    SocketName name;
    const socklen_t length = WriteSocketName(family, *address, &name);
    return SendMessage(socket, &name, length, buffers, bufferCount);
}

namespace {

#if defined(__linux__)
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
// Runs of equal-sized datagrams to one destination go as one send that the
// kernel cuts into datagrams (segmentation offload): much of a datagram's
// cost in the kernel is paid once per run. Turned off for good the first
// time the system refuses it.
bool segmentationWorks = true;
inline constexpr uint32 MostSegments = 64;      // the kernel's limit per send
inline constexpr uint32 MostSegmentedBytes = 65507 - 8; // one IPv4 datagram's payload, less the UDP header (IPv6 allows more)
#endif

// How many datagrams from `first` go in one message: a run to one
// destination, each as long as the first but the last, which may be shorter.
uint32 RunLength(const SentDatagram* datagrams, uint32 first, uint32 count) {
#if defined(__linux__)
    if (!segmentationWorks)
        return 1;
    const size_t size = datagrams[first].buffer.dataLength;
    size_t total = size;
    uint32 run = 1;
    while (first + run < count && run < MostSegments) {
        const SentDatagram& next = datagrams[first + run];
        if (!SameEndpoint(next.address, datagrams[first].address) || next.buffer.dataLength > size ||
            total + next.buffer.dataLength > MostSegmentedBytes)
            break;
        total += next.buffer.dataLength;
        ++run;
        if (next.buffer.dataLength < size)
            break; // only the last may be shorter
    }
    return run;
#else
    (void)datagrams;
    (void)first;
    (void)count;
    return 1;
#endif
}

} // namespace

int32 SendSocketBatch(Socket socket, SocketFamily family, const SentDatagram* datagrams, uint32 count) {
    if (count == 1) {
        // A lone datagram, as for a request or its answer: no batch to build.
        // SendSocket leaves errno as the failed send set it.
        const int32 sent = SendSocketTo(socket, family, &datagrams[0].address, &datagrams[0].buffer, 1);
        if (sent > 0)
            return 0;
        return sent == 0 || SendFailedForDestination() ? 1 : -1;
    }
    if (count > SendBatchSize)
        count = SendBatchSize;
    SocketName names[SendBatchSize];
    mmsghdr messages[SendBatchSize];
    uint32 firstOf[SendBatchSize + 1]; // the datagram each message starts with
    iovec pieces[SendBatchSize];
#if defined(__linux__)
    alignas(cmsghdr) uint8 controls[SendBatchSize][CMSG_SPACE(sizeof(uint16_t))];
#endif
    uint32 done = 0; // datagrams sent or lost so far
    int32 lost = 0;
    while (done < count) {
        // One message per run, from the first datagram not yet gone.
        uint32 messageCount = 0;
        for (uint32 at = done; at < count; ++messageCount) {
            uint32 run = RunLength(datagrams, at, count);
            firstOf[messageCount] = at;
            msghdr& message = messages[messageCount].msg_hdr;
            message = msghdr{};
            message.msg_name = &names[messageCount];
            message.msg_namelen = WriteSocketName(family, datagrams[at].address, &names[messageCount]);
            for (uint32 k = 0; k < run; ++k) {
                // Buffer has the layout of iovec (pinned in the public header).
                pieces[at + k].iov_base = datagrams[at + k].buffer.data;
                pieces[at + k].iov_len = datagrams[at + k].buffer.dataLength;
            }
            message.msg_iov = &pieces[at];
            message.msg_iovlen = run;
#if defined(__linux__)
            if (run > 1) {
                message.msg_control = controls[messageCount];
                message.msg_controllen = sizeof controls[messageCount];
                cmsghdr* control = CMSG_FIRSTHDR(&message);
                control->cmsg_level = SOL_UDP;
                control->cmsg_type = UDP_SEGMENT;
                control->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                uint16_t segment = uint16_t(datagrams[at].buffer.dataLength);
                std::memcpy(CMSG_DATA(control), &segment, sizeof segment);
            }
#endif
            messages[messageCount].msg_len = 0;
            at += run;
        }
        firstOf[messageCount] = count;

        // A failure after some messages left is reported by the next call,
        // which starts at the message that failed.
        uint32 next = 0;
        bool rebuild = false;
        while (next < messageCount && !rebuild) {
            // A lone message goes by sendmsg: the batch call costs more than
            // it saves for one (about half a microsecond here).
            int sent;
            if (messageCount - next == 1) {
                ssize_t wrote = ::sendmsg(socket, &messages[next].msg_hdr, MSG_NOSIGNAL);
                sent = wrote < 0 ? -1 : 1;
            } else {
                sent = ::sendmmsg(socket, messages + next, messageCount - next, MSG_NOSIGNAL);
            }
            if (sent > 0) {
                next += uint32(sent);
                continue;
            }
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return lost + int32(count - firstOf[next]);
#if defined(__linux__)
            if (sent < 0 && messages[next].msg_hdr.msg_iovlen > 1 &&
                (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
                // No segmentation here (no offload on the way, or an old
                // system): the same datagrams again, one by one.
                segmentationWorks = false;
                rebuild = true;
                break;
            }
#endif
            lastSystemError = errno;
            if (sent < 0 && !SendFailedForDestination())
                return -1;
            lost += int32(firstOf[next + 1] - firstOf[next]);
            ++next; // lost for its destination alone
        }
        done = firstOf[next];
    }
    return lost;
}

bool SendFailedForDestination() {
    switch (errno) {
    // The destination: an address this socket cannot send to (port 0, a
    // broadcast or unusable address: EINVAL, EACCES, EADDRNOTAVAIL, EPERM from
    // a filter), no route to it, an earlier datagram to it refused, or a
    // datagram too large for its path. Also transient shortages of kernel
    // buffers, which cost one datagram as a loss would.
    case EINVAL:
    case EACCES:
    case EPERM:
    case EADDRNOTAVAIL:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case ECONNREFUSED:
    case EMSGSIZE:
    case ENOBUFS:
    case ENOMEM:
        return true;
    // Everything else (EBADF, ENOTSOCK, EFAULT, EPIPE, ...) is the socket's.
    default:
        return false;
    }
}

int32 ReceiveSocket(Socket socket, Address* address, Buffer* buffers, uint32 bufferCount) {
    sockaddr_in sin{};
    msghdr message{};
    if (address != nullptr) {
        message.msg_name = &sin;
        message.msg_namelen = sizeof sin;
    }
    message.msg_iov = reinterpret_cast<iovec*>(buffers);
    message.msg_iovlen = bufferCount;
    ssize_t received;
    do {
        received = ::recvmsg(socket, &message, 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        // ECONNREFUSED reports that an earlier datagram was refused by its
        // destination; like the Winsock reset it must not end the caller's loop.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED)
            return 0;
        return Failed(-1);
    }
    if ((message.msg_flags & MSG_TRUNC) != 0) {
        errno = EMSGSIZE; // so that a failure report names the cause
        return Failed(-1);
    }
    if (address != nullptr)
        ReadSocketAddress(sin, address);
    return int32(received);
}

#if defined(__linux__)
#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#endif

int32 SetSocketReceiveBuffer(Socket socket, uint32 bytes) {
    int size = bytes > uint32(INT32_MAX / 2) ? INT32_MAX / 2 : int(bytes);
#if defined(SO_RCVBUFFORCE)
    // A privileged process may pass the system's ceiling; others fall back.
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0)
        return 0;
#endif
    return ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0 ? 0 : Failed(-1);
}

uint32 GetSocketReceiveBuffer(Socket socket) {
    int size = 0;
    socklen_t length = sizeof size;
    if (::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0 || size < 0)
        return 0;
    return uint32(size);
}

uint32 ReceiveBufferCeiling() {
#if defined(__linux__)
    FILE* file = std::fopen("/proc/sys/net/core/rmem_max", "r");
    if (file == nullptr)
        return 0;
    unsigned long value = 0;
    const bool read = std::fscanf(file, "%lu", &value) == 1;
    std::fclose(file);
    return read && value <= UINT32_MAX ? uint32(value) : 0;
#else
    return 0;
#endif
}

bool EnableReceiveCoalescing(Socket socket) {
#if defined(__linux__)
    int on = 1;
    return ::setsockopt(socket, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
#else
    (void)socket;
    return false;
#endif
}

int32 ReceiveSocketBatch(Socket socket, ReceivedDatagram* entries, uint32 count, bool* emptied) {
    // One recvmmsg reads what a recvmsg per datagram, plus the one that finds
    // the socket empty, would: on a busy socket it saves a call per datagram.
    constexpr uint32 MaximumBatch = 16;
    if (count > MaximumBatch)
        count = MaximumBatch;
    mmsghdr messages[MaximumBatch];
    iovec pieces[MaximumBatch];
    SocketName senders[MaximumBatch];
#if defined(__linux__)
    // Where a coalesced read says how long each of its datagrams is.
    alignas(cmsghdr) uint8 controls[MaximumBatch][CMSG_SPACE(sizeof(int))];
#endif
    for (uint32 i = 0; i < count; ++i) {
        pieces[i] = iovec{entries[i].data, entries[i].dataLength};
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_namelen = sizeof senders[i];
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
#if defined(__linux__)
        messages[i].msg_hdr.msg_control = controls[i];
        messages[i].msg_hdr.msg_controllen = sizeof controls[i];
#endif
    }
    *emptied = false;
    int received;
    do {
        // One asked for is one recvmsg: recvmmsg would look for a second too.
        if (count == 1) {
            ssize_t got = ::recvmsg(socket, &messages[0].msg_hdr, MSG_DONTWAIT);
            received = got < 0 ? -1 : 1;
            if (got >= 0)
                messages[0].msg_len = unsigned(got);
        } else {
            received = ::recvmmsg(socket, messages, count, MSG_DONTWAIT, nullptr);
        }
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED)
            return 0;
        return Failed(-1);
    }
    for (int i = 0; i < received; ++i) {
        ReceivedDatagram& entry = entries[i];
        msghdr& message = messages[i].msg_hdr;
        entry.length = (message.msg_flags & MSG_TRUNC) != 0 ? -1 : int32(messages[i].msg_len);
        entry.segment = 0;
        if (!ReadSocketName(senders[i], &entry.address))
            entry.address = Endpoint{}; // no family a reply can go to: dropped above
#if defined(__linux__)
        for (cmsghdr* control = CMSG_FIRSTHDR(&message); control != nullptr;
             control = CMSG_NXTHDR(&message, control)) {
            if (control->cmsg_level != SOL_UDP || control->cmsg_type != UDP_GRO ||
                control->cmsg_len < CMSG_LEN(sizeof(int)))
                continue;
            int segment = 0;
            std::memcpy(&segment, CMSG_DATA(control), sizeof segment);
            // A segment as long as the whole read is one datagram.
            if (segment > 0 && entry.length > segment)
                entry.segment = uint32(segment);
        }
#endif
    }
    // A non-blocking recvmmsg stops short only where the socket ran dry (or
    // at an error it keeps for the next call).
    *emptied = uint32(received) < count;
    return received;
}

int32 WaitSocket(Socket socket, WaitCondition* condition, uint32 timeout) {
    if (socket < 0)
        return -1;
    pollfd entry{socket, 0, 0};
    if (HasCondition(*condition, WaitCondition::Send))
        entry.events |= POLLOUT;
    if (HasCondition(*condition, WaitCondition::Receive))
        entry.events |= POLLIN;
    uint32 start = TickCount();
    int ready;
    for (;;) {
        uint32 waited = TickCount() - start;
        uint32 left = waited < timeout ? timeout - waited : 0;
        bool capped = left > uint32(INT_MAX);
        ready = ::poll(&entry, 1, capped ? INT_MAX : int(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0 && capped)
            continue;
        break;
    }
    if (ready < 0)
        return Failed(-1);
    if ((entry.revents & POLLNVAL) != 0) {
        errno = EBADF;
        return Failed(-1);
    }
    WaitCondition wanted = *condition;
    *condition = WaitCondition::None;
    if (ready == 0)
        return 0;
    // An error or hang-up makes the next call return at once, which is what
    // select reports as ready too.
    short readyBits = entry.revents;
    if (HasCondition(wanted, WaitCondition::Send) && (readyBits & (POLLOUT | POLLERR | POLLHUP)) != 0)
        *condition = *condition | WaitCondition::Send;
    if (HasCondition(wanted, WaitCondition::Receive) && (readyBits & (POLLIN | POLLERR | POLLHUP)) != 0)
        *condition = *condition | WaitCondition::Receive;
    return 0;
}

int32 RandomUint32(uint32* value) {
    // An interrupted call is made again; any other failure gets a few more
    // tries before the caller is told that no unpredictable value exists.
    constexpr int Tries = 8;
    uint8* at = reinterpret_cast<uint8*>(value);
    size_t filled = 0;
    for (int failures = 0; filled < sizeof *value && failures < Tries;) {
        ssize_t got = getrandom(at + filled, sizeof *value - filled, 0);
        if (got > 0)
            filled += size_t(got);
        else if (got == 0 || errno != EINTR)
            ++failures;
    }
    return filled == sizeof *value ? 0 : -1;
}

} // namespace Kivo
