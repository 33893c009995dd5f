// Shared helpers for the tests: loopback addresses, a plain UDP socket that
// catches or injects datagrams, a byte-level datagram builder, and bounded
// pumping of hosts. Everything is bounded in count and time.
#ifndef KIVO_TEST_SUPPORT_H
#define KIVO_TEST_SUPPORT_H

#include "Kivo.h"
#include "host/Host.h"
#include "platform/Platform.h"
#include "protocol/ByteOrder.h"
#include "service/Service.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace KivoTest {

using namespace Kivo;

// 127.0.0.1 with the given port.
inline Address Loopback(uint16 port) { return Address{htonl(INADDR_LOOPBACK), port}; }

// The port a socket is bound to.
inline uint16 BoundPort(int fd) {
    sockaddr_in sin{};
    socklen_t length = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &length);
    return ntohs(sin.sin_port);
}

inline uint16 HostPort(const Host* host) { return BoundPort(host->socket); }

// Starts and stops the network layer around each test.
struct NetworkScope {
    NetworkScope() { Initialize(); }
    ~NetworkScope() { Deinitialize(); }
};

// A plain UDP socket on 127.0.0.1 with a system-chosen port.
class RawSocket {
public:
    RawSocket() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    }
    ~RawSocket() { ::close(fd_); }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    static sockaddr_in SocketAddressOf(const Address& to) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = to.host;
        sin.sin_port = htons(to.port);
        return sin;
    }

    int fd() const { return fd_; }
    uint16 port() const { return BoundPort(fd_); }
    Address address() const { return Loopback(port()); }

    void SendTo(const Address& to, const std::vector<uint8>& bytes) const {
        sockaddr_in sin = SocketAddressOf(to);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    }

    // Equal-sized datagrams (the last may be shorter) as one segmented send,
    // which arrives as one run at a socket that coalesces; false when the
    // system refuses segmentation.
    bool SendRun(const Address& to, const std::vector<std::vector<uint8>>& datagrams) const {
        sockaddr_in sin = SocketAddressOf(to);
        std::vector<iovec> pieces;
        for (const std::vector<uint8>& datagram : datagrams)
            pieces.push_back(iovec{const_cast<uint8*>(datagram.data()), datagram.size()});
        alignas(cmsghdr) uint8 control[CMSG_SPACE(sizeof(uint16_t))] = {};
        msghdr message{};
        message.msg_name = &sin;
        message.msg_namelen = sizeof sin;
        message.msg_iov = pieces.data();
        message.msg_iovlen = pieces.size();
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_UDP;
        header->cmsg_type = 103; // UDP_SEGMENT
        header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t segment = uint16_t(datagrams.front().size());
        std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
        return ::sendmsg(fd_, &message, 0) >= 0;
    }

    // One datagram, or false when none arrives within timeoutMs.
    bool Receive(std::vector<uint8>* bytes, int timeoutMs = 1000, Address* from = nullptr) const {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, timeoutMs) <= 0)
            return false;
        bytes->resize(65536);
        sockaddr_in sin{};
        socklen_t length = sizeof sin;
        ssize_t got = ::recvfrom(fd_, bytes->data(), bytes->size(), 0, reinterpret_cast<sockaddr*>(&sin), &length);
        if (got < 0)
            return false;
        bytes->resize(size_t(got));
        if (from != nullptr)
            *from = Address{sin.sin_addr.s_addr, ntohs(sin.sin_port)};
        return true;
    }

    // Every datagram that arrives until the socket stays quiet for quietMs.
    std::vector<std::vector<uint8>> Drain(int quietMs = 100) const {
        std::vector<std::vector<uint8>> all;
        std::vector<uint8> one;
        while (all.size() < 100000 && Receive(&one, quietMs))
            all.push_back(one);
        return all;
    }

private:
    int fd_ = -1;
};

// [::1] with the given port.
inline Endpoint Loopback6(uint16 port) {
    Endpoint endpoint{};
    endpoint.host[15] = 1;
    endpoint.port = port;
    endpoint.family = AddressFamily::IPv6;
    return endpoint;
}

// Whether this machine has an IPv6 loopback the tests can bind to.
inline bool HasIPv6Loopback() {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6) == 0;
    ::close(fd);
    return bound;
}
#define KIVO_REQUIRE_IPV6()                                                                                    \
    do {                                                                                                       \
        if (!::KivoTest::HasIPv6Loopback())                                                                    \
            GTEST_SKIP() << "this machine has no IPv6 loopback (::1) to test on";                             \
    } while (false)

// A plain UDP socket on ::1 with a system-chosen port.
class RawSocket6 {
public:
    RawSocket6() {
        fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_addr = in6addr_loopback;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6);
    }
    ~RawSocket6() { ::close(fd_); }
    RawSocket6(const RawSocket6&) = delete;
    RawSocket6& operator=(const RawSocket6&) = delete;

    int fd() const { return fd_; }
    uint16 port() const {
        sockaddr_in6 sin6{};
        socklen_t length = sizeof sin6;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sin6), &length);
        return ntohs(sin6.sin6_port);
    }
    Endpoint address() const { return Loopback6(port()); }

    void SendTo(const Endpoint& to, const std::vector<uint8>& bytes) const {
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        std::memcpy(&sin6.sin6_addr, to.host, 16);
        sin6.sin6_port = htons(to.port);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6);
    }
    // One datagram, or false when none arrives within timeoutMs.
    bool Receive(std::vector<uint8>* bytes, int timeoutMs = 1000) const {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, timeoutMs) <= 0)
            return false;
        bytes->resize(65536);
        ssize_t got = ::recv(fd_, bytes->data(), bytes->size(), 0);
        if (got < 0)
            return false;
        bytes->resize(size_t(got));
        return true;
    }

private:
    int fd_ = -1;
};

// Builds datagrams byte by byte, big-endian, straight from the wire format.
class DatagramBuilder {
public:
    DatagramBuilder(uint16 peerId, uint32 sentTime, uint32 challenge, uint8 commandCount = 0) {
        Put16(peerId);
        bytes_.push_back(0);
        bytes_.push_back(commandCount);
        Put32(sentTime);
        uint8 raw[4];
        std::memcpy(raw, &challenge, 4); // opaque, as held in the peer record
        bytes_.insert(bytes_.end(), raw, raw + 4);
    }
    DatagramBuilder& CommandCount(uint8 count) {
        bytes_[3] = count;
        return *this;
    }
    // A command header; the length is patched by End() unless given.
    DatagramBuilder& Begin(ProtocolCommand code, uint8 channelId, uint8 flags, uint32 reliableSequenceNumber) {
        start_ = bytes_.size();
        bytes_.push_back(uint8(code));
        bytes_.push_back(channelId);
        bytes_.push_back(flags);
        bytes_.push_back(0);
        Put32(0);
        Put32(reliableSequenceNumber);
        ++bytes_[3];
        return *this;
    }
    DatagramBuilder& End() {
        uint32 length = uint32(bytes_.size() - start_);
        WriteBig32(bytes_.data() + start_ + 4, length);
        return *this;
    }
    DatagramBuilder& EndWithLength(uint32 length) {
        WriteBig32(bytes_.data() + start_ + 4, length);
        return *this;
    }
    DatagramBuilder& Put8(uint8 value) {
        bytes_.push_back(value);
        return *this;
    }
    DatagramBuilder& Put16(uint16 value) {
        bytes_.push_back(uint8(value >> 8));
        bytes_.push_back(uint8(value));
        return *this;
    }
    DatagramBuilder& Put32(uint32 value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes_.push_back(uint8(value >> shift));
        return *this;
    }
    DatagramBuilder& PutBytes(const void* data, size_t length) {
        const uint8* at = static_cast<const uint8*>(data);
        bytes_.insert(bytes_.end(), at, at + length);
        return *this;
    }
    const std::vector<uint8>& bytes() const { return bytes_; }

private:
    std::vector<uint8> bytes_;
    size_t start_ = 0;
};

// Copies bytes into the host's receive area as if read from `from`, and runs
// them through the incoming path.
inline int32 Deliver(Host* host, const std::vector<uint8>& bytes, const Endpoint& from, Event* event) {
    if (!bytes.empty())
        std::memcpy(host->receivedData, bytes.data(),
                    bytes.size() < sizeof host->receivedData ? bytes.size() : sizeof host->receivedData);
    host->receivedDataLength = uint32(bytes.size());
    host->receivedAddress = from;
    event->type = EventType::None;
    event->peer = nullptr;
    event->packet = nullptr;
    return HandleDatagram(host, event, host->receivedData);
}

inline int32 Deliver(Host* host, const std::vector<uint8>& bytes, const Address& from, Event* event) {
    return Deliver(host, bytes, EndpointFromAddress(from), event);
}

// Services each host in turn with time-out 0, handing every event to onEvent,
// until done() holds or the time limit passes. Returns whether done() held.
inline bool PumpUntil(const std::vector<Host*>& hosts, const std::function<void(Host*, const Event&)>& onEvent,
                      const std::function<bool()>& done, int limitMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        bool any = false;
        for (Host* host : hosts) {
            Event event;
            for (int i = 0; i < 1000; ++i) {
                int32 result = ServiceHost(host, &event, 0);
                if (result <= 0)
                    break;
                any = true;
                onEvent(host, event); // owns the packet of a Receive event
            }
        }
        if (!any) {
            // Nothing happened: wait briefly for the next datagram on any host.
            std::vector<pollfd> entries;
            for (Host* host : hosts)
                entries.push_back(pollfd{host->socket, POLLIN, 0});
            ::poll(entries.data(), entries.size(), 5);
        }
    }
    return done();
}

// The body of a Connect or VerifyConnect, in host order.
struct ConnectFields {
    uint16 outgoingPeerId = 5;
    uint16 mtu = 1400;
    uint32 windowSize = 32768;
    uint32 channelCount = 4;
    uint32 incomingBandwidth = 0;
    uint32 outgoingBandwidth = 0;
    uint32 packetThrottleInterval = 5000;
    uint32 packetThrottleAcceleration = 2;
    uint32 packetThrottleDeceleration = 2;
    uint32 commandLength = 44;
};

inline DatagramBuilder& PutConnectCommand(DatagramBuilder& builder, ProtocolCommand code, uint32 sequenceNumber,
                                          const ConnectFields& fields) {
    builder.Begin(code, ConnectionChannelId, CommandFlagAcknowledge, sequenceNumber)
        .Put16(fields.outgoingPeerId)
        .Put16(fields.mtu)
        .Put32(fields.windowSize)
        .Put32(fields.channelCount)
        .Put32(fields.incomingBandwidth)
        .Put32(fields.outgoingBandwidth)
        .Put32(fields.packetThrottleInterval)
        .Put32(fields.packetThrottleAcceleration)
        .Put32(fields.packetThrottleDeceleration)
        .EndWithLength(fields.commandLength);
    return builder;
}

struct FragmentFields {
    uint32 startSequenceNumber = 1;
    uint32 fragmentCount = 3;
    uint32 fragmentNumber = 0;
    uint32 totalLength = 1300;
    uint32 fragmentOffset = 0;
};

// The fixed part of a SendFragment, whose reliable number is
// startSequenceNumber + fragmentNumber, as a conforming sender numbers them;
// the caller adds the payload and ends the command.
inline DatagramBuilder& BeginFragment(DatagramBuilder& builder, uint8 channelId, const FragmentFields& fields) {
    return builder
        .Begin(ProtocolCommand::SendFragment, channelId, CommandFlagAcknowledge,
               fields.startSequenceNumber + fields.fragmentNumber)
        .Put32(fields.startSequenceNumber)
        .Put32(fields.fragmentCount)
        .Put32(fields.fragmentNumber)
        .Put32(fields.totalLength)
        .Put32(fields.fragmentOffset);
}

} // namespace KivoTest

#endif
