// One-way streams: bulk, small messages, unreliable messages and large
// packets. A sender keeps the pipe full; the receiver measures what it is
// handed in a window that opens after a warm-up counted from the first
// delivery. Every payload starts with the sender's 64-bit sequence number,
// so the receiver can check order (reliable) or count gaps (unreliable).
#include "Hooks.h"
#include "KivoSide.h"
#include "Workloads.h"

#include "protocol/Secure.h"
#include "service/Service.h"

#include "Netsim.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Bench {

namespace {

using namespace Kivo;

struct StreamPlan {
    const char* workload;
    uint32_t kivoSize;   // bytes per Kivo packet
    bool reliable;
    size_t held;         // packets the Kivo sender keeps queued or in flight
    uint32_t udpSize;    // bytes per raw UDP datagram; 0 = no UDP run
    uint32_t tcpWrite;   // bytes per TCP write of an unframed stream; 0 = framed
    uint32_t tcpMessage; // payload of a length-prefixed TCP message; 0 = no TCP run
    double warmup;
    double seconds;
    bool relayed = false; // through an impairment relay (Kivo only)
    KivoNetsim::Impairment impairment{}; // of a relayed stream, each way
    int primingRounds = 64; // of a relayed stream: packets sent one at a time first
    // Bytes per packet of the secure contender, when its packets of
    // kivoSize would not fit one datagram (the tag takes 16 bytes of it).
    uint32_t secureSize = 0;
};

// Receiver values live at 0..15, sender values at 16..31.
inline constexpr size_t SenderValues = 16;

class Window {
public:
    Window(double warmup, double length) : warmup_(warmup), length_(length) {}

    // Records one delivery; false once the window has closed.
    bool Deliver(double now, size_t bytes, uint64_t sequence) {
        if (start_ < 0) {
            start_ = now + warmup_;
            end_ = start_ + length_;
        }
        if (now >= end_)
            return false;
        if (now >= start_) {
            bytes_ += bytes;
            if (messages_ == 0) {
                firstSequence_ = sequence;
                cpuAtStart_ = CpuSeconds();
                timeAtStart_ = now;
            }
            if (sequence > lastSequence_ || messages_ == 0)
                lastSequence_ = sequence;
            ++messages_;
        }
        return true;
    }
    bool Closed(double now) const { return start_ >= 0 && now >= end_; }
    bool Started() const { return start_ >= 0; }
    double MegabytesPerSecond() const { return double(bytes_) / length_ / 1e6; }
    double MessagesPerSecond() const { return double(messages_) / length_; }
    // Share of the sequence numbers in the window that never arrived.
    double Loss() const {
        if (messages_ == 0)
            return 0;
        double span = double(lastSequence_ - firstSequence_ + 1);
        return span > double(messages_) ? 1.0 - double(messages_) / span : 0.0;
    }
    // Call once the window has closed.
    std::vector<double> Values() const {
        double busy = messages_ > 0 ? (CpuSeconds() - cpuAtStart_) / (Now() - timeAtStart_) : 0;
        return {MegabytesPerSecond(), MessagesPerSecond(), Loss(), double(messages_), busy};
    }

private:
    double warmup_;
    double length_;
    double start_ = -1;
    double end_ = -1;
    uint64_t bytes_ = 0;
    uint64_t messages_ = 0;
    uint64_t firstSequence_ = 0;
    uint64_t lastSequence_ = 0;
    double cpuAtStart_ = 0;
    double timeAtStart_ = 0;
};

uint64_t ReadSequence(const uint8_t* data, size_t length) {
    uint64_t sequence = 0;
    if (length >= sizeof sequence)
        std::memcpy(&sequence, data, sizeof sequence);
    return sequence;
}

// Longest a relayed sender primes the connection before the stream proper.
inline constexpr double PrimingSeconds = 15.0;

double HardLimit(const StreamPlan& plan) {
    return plan.warmup + plan.seconds + 10.0 + (plan.relayed ? PrimingSeconds : 0.0);
}

// ------------------------------------------------------------------- Kivo

// The clock of a receiver that takes one message per turn (Kivo's, raw
// UDP's): read after every 64 deliveries and after any turn that delivered
// nothing. Read per message it cost a third of the small-message receiver's
// time, the harness's and not the contender's; 64 messages at millions a
// second are some tens of microseconds of a window a second long.
class DeliveryClock {
public:
    double Now() const { return now_; }
    double Next(bool delivered) {
        if (!delivered || ++since_ >= 64) {
            now_ = Bench::Now();
            since_ = 0;
        }
        return now_;
    }

private:
    double now_ = Bench::Now();
    uint32_t since_ = 0;
};

int KivoReceiver(Control& control, const StreamPlan& plan) {
    Host* host = nullptr;
    if (ServeOne(control, "receiver", 1, &host) == nullptr)
        return 1;

    Window window(plan.warmup, plan.seconds);
    double hardEnd = Now() + HardLimit(plan);
    uint64_t expected = 0;
    Event event;
    DeliveryClock clock;
    for (double now = clock.Now(); !window.Closed(now); now = clock.Next(event.type == EventType::Receive)) {
        if (now > hardEnd)
            return Fail(control, "receiver: %s", window.Started() ? "window never closed" : "no data");
        if (ServiceHost(host, &event, 5) < 0)
            return Fail(control, "receiver: service failed");
        if (event.type == EventType::Receive) {
            uint64_t sequence = ReadSequence(event.packet->data, event.packet->dataLength);
            if (plan.reliable && sequence != expected)
                return Fail(control, "receiver: packet %llu arrived where %llu was due",
                            (unsigned long long)sequence, (unsigned long long)expected);
            expected = sequence + 1;
            // A relayed stream is measured from the end of its priming on.
            if (!plan.relayed || control.phase.load(std::memory_order_relaxed) != 0)
                window.Deliver(now, event.packet->dataLength, sequence);
            DestroyPacket(event.packet);
        } else if (event.type == EventType::Disconnect) {
            return Fail(control, "receiver: sender disconnected");
        }
    }
    SetValues(control, window.Values());
    control.stop = 1;
    DestroyHost(host);
    return 0;
}

int Relay(Control& control, const StreamPlan& plan) {
    KivoNetsim::Config config;
    config.seed = 7;
    config.toServer = plan.impairment;
    config.toClient = plan.impairment;
    return RunRelay(control, config, HardLimit(plan) + 5.0);
}

int KivoSender(Control& control, const StreamPlan& plan) {
    Host* host = nullptr;
    Peer* peer = plan.relayed ? ConnectThroughRelay(control, "sender", &host) : ConnectToServer(control, "sender", &host);
    if (peer == nullptr)
        return 1;

    HeldPackets held(plan.held);
    std::vector<uint8_t> payload(plan.kivoSize, 0x5a);
    uint32_t flags = plan.reliable ? uint32_t(PacketFlagReliable) : 0u;
    uint64_t sequence = 0;
    uint64_t released = 0;
    hooks.unreliableOnWire = 0;
    countUnreliable = !plan.reliable;
    double hardEnd = Now() + HardLimit(plan);
    Event event;
    // Queues the next packet of the stream; false when the library refused it.
    auto queueNext = [&] {
        std::memcpy(payload.data(), &sequence, sizeof sequence);
        Packet* packet = CreatePacket(payload.data(), plan.kivoSize, flags);
        if (SendPacket(peer, 0, packet) != 0) {
            DestroyPacket(packet);
            return false;
        }
        held.Hold(packet);
        ++sequence;
        return true;
    };
    if (plan.relayed) {
        // Over a slow link the first time-outs come from the initial round
        // trip estimate (half a second); a loss among the first packets
        // would stall the stream for seconds, long after the estimate has
        // settled. One packet at a time, each a round trip apart, settles it
        // before the stream starts.
        double primeEnd = Now() + PrimingSeconds;
        for (int round = 0; round < plan.primingRounds && Now() < primeEnd && control.stop.load() == 0; ++round) {
            if (!queueNext())
                return Fail(control, "sender: packet refused");
            while (held.Count() > 0 && Now() < primeEnd) {
                released += held.Reap();
                if (ServiceHost(host, &event, 5) < 0)
                    return Fail(control, "sender: service failed");
                if (event.type == EventType::Disconnect)
                    return Fail(control, "sender: receiver gave up");
            }
        }
        control.phase = 1;
    }
    double cpuAtStart = CpuSeconds(), timeAtStart = Now();
    while (control.stop.load(std::memory_order_relaxed) == 0 && Now() < hardEnd) {
        released += held.Reap();
        while (!held.Full())
            if (!queueNext())
                return Fail(control, "sender: packet refused");
        // No wait: the queue is topped up between every two service calls.
        if (ServiceHost(host, &event, 0) < 0)
            return Fail(control, "sender: service failed");
        if (event.type == EventType::Receive)
            DestroyPacket(event.packet);
        else if (event.type == EventType::Disconnect)
            return Fail(control, "sender: receiver gave up");
    }
    released += held.Reap();
    countUnreliable = false;
    double busy = (CpuSeconds() - cpuAtStart) / (Now() - timeAtStart);
    // Retransmissions so far: the loss counter restarts only every ten seconds.
    PeerStatistics figures{};
    GetPeerStatistics(peer, &figures, sizeof figures);
    SetValues(control, {double(released), double(hooks.unreliableOnWire), double(sequence), busy,
                        double(figures.commandsResent), double(figures.roundTripMicros) / 1000.0,
                        double(figures.commandsResentEarly), double(figures.pacingRate)},
              SenderValues);
    DestroyHost(host);
    held.ReleaseAll();
    return 0;
}

// --------------------------------------------------------------- raw UDP

int UdpReceiver(Control& control, const StreamPlan& plan) {
    int fd = UdpSocket(true);
    if (fd < 0)
        return Fail(control, "udp receiver: no socket");
    control.port = SocketPort(fd);
    std::vector<uint8_t> buffer(65536);
    Window window(plan.warmup, plan.seconds);
    double hardEnd = Now() + HardLimit(plan);
    DeliveryClock clock;
    bool delivered = false;
    for (double now = clock.Now(); !window.Closed(now); now = clock.Next(std::exchange(delivered, false))) {
        if (now > hardEnd)
            return Fail(control, "udp receiver: no data");
        sockaddr_in from{};
        iovec entry{buffer.data(), buffer.size()};
        msghdr message = OneBufferMessage(&from, &entry);
        ssize_t got = recvmsg(fd, &message, 0);
        if (got > 0) {
            window.Deliver(now, size_t(got), ReadSequence(buffer.data(), size_t(got)));
            delivered = true;
            continue;
        }
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return Fail(control, "udp receiver: %s", std::strerror(errno));
        pollfd wait{fd, POLLIN, 0};
        poll(&wait, 1, 5);
    }
    SetValues(control, window.Values());
    control.stop = 1;
    close(fd);
    return 0;
}

// A blocking socket for a sender towards the receiver's port, in *to; -1,
// with the failure recorded, when there is none.
int SenderSocket(Control& control, const char* who, sockaddr_in* to) {
    uint16_t port = WaitForPort(control, 5.0);
    if (port == 0)
        return Fail(control, "%s: no port", who), -1;
    int fd = UdpSocket(false);
    if (fd < 0)
        return Fail(control, "%s: no socket", who), -1;
    LoopbackAddress(port, to);
    return fd;
}

int UdpSender(Control& control, const StreamPlan& plan) {
    sockaddr_in to{};
    int fd = SenderSocket(control, "udp sender", &to);
    if (fd < 0)
        return 1;
    std::vector<uint8_t> payload(plan.udpSize, 0x5a);
    double hardEnd = Now() + HardLimit(plan);
    double cpuAtStart = CpuSeconds(), timeAtStart = Now();
    uint64_t sequence = 0;
    while (control.stop.load(std::memory_order_relaxed) == 0) {
        if ((sequence & 1023) == 0 && Now() > hardEnd)
            break;
        std::memcpy(payload.data(), &sequence, sizeof sequence);
        iovec entry{payload.data(), payload.size()};
        msghdr message = OneBufferMessage(&to, &entry);
        // A refusal comes back once the receiver has gone; it is not a failure.
        sendmsg(fd, &message, MSG_NOSIGNAL);
        ++sequence;
    }
    SetValues(control, {0, 0, double(sequence), (CpuSeconds() - cpuAtStart) / (Now() - timeAtStart)}, SenderValues);
    close(fd);
    return 0;
}

// ---------------------------------------------------- offloaded UDP limit
//
// What the kernel carries one way with the offloads the library uses: runs
// of datagrams of the library's size handed over as one segmented send
// (UDP_SEGMENT, as long a run as one send takes), eight such sends per
// sendmmsg, and read back coalesced (UDP_GRO) into a socket buffer as large
// as the large window's. Nothing is acknowledged or resent: the receiver
// counts what arrives. A system without the offloads fails the run.

inline constexpr uint32_t OffloadDatagram = DefaultMtu;
// The library's longest run: 64 datagrams, or one IPv4 datagram's payload.
inline constexpr uint32_t OffloadRun = std::min<uint32_t>(64, (65507 - 8) / OffloadDatagram);
inline constexpr uint32_t OffloadBatch = 8;

int OffloadReceiver(Control& control, const StreamPlan& plan) {
    int fd = UdpSocket(true);
    if (fd < 0)
        return Fail(control, "offload receiver: no socket");
    int on = 1;
    int buffer = int(2 * LargeWindow);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) != 0)
        return Fail(control, "offload receiver: no UDP_GRO: %s", std::strerror(errno));
    control.port = SocketPort(fd);
    std::vector<uint8_t> storage(OffloadBatch * 65536);
    mmsghdr messages[OffloadBatch];
    iovec pieces[OffloadBatch];
    alignas(cmsghdr) uint8_t controls[OffloadBatch][CMSG_SPACE(sizeof(int))];
    Window window(plan.warmup, plan.seconds);
    double hardEnd = Now() + HardLimit(plan);
    for (double now = Now(); !window.Closed(now); now = Now()) {
        if (now > hardEnd)
            return Fail(control, "offload receiver: no data");
        for (uint32_t i = 0; i < OffloadBatch; ++i) {
            pieces[i] = iovec{storage.data() + i * 65536, 65536};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_control = controls[i];
            messages[i].msg_hdr.msg_controllen = sizeof controls[i];
        }
        int got = recvmmsg(fd, messages, OffloadBatch, MSG_DONTWAIT, nullptr);
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return Fail(control, "offload receiver: %s", std::strerror(errno));
        if (got <= 0) {
            pollfd wait{fd, POLLIN, 0};
            poll(&wait, 1, 5);
            continue;
        }
        for (int m = 0; m < got; ++m) {
            const size_t length = messages[m].msg_len;
            size_t segment = length;
            for (cmsghdr* c = CMSG_FIRSTHDR(&messages[m].msg_hdr); c != nullptr;
                 c = CMSG_NXTHDR(&messages[m].msg_hdr, c)) {
                int size = 0;
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof size)) {
                    std::memcpy(&size, CMSG_DATA(c), sizeof size);
                    if (size > 0)
                        segment = size_t(size);
                }
            }
            const uint8_t* data = static_cast<const uint8_t*>(pieces[m].iov_base);
            for (size_t offset = 0; offset < length; offset += segment) {
                const size_t size = std::min(segment, length - offset);
                window.Deliver(now, size, ReadSequence(data + offset, size));
            }
        }
    }
    SetValues(control, window.Values());
    control.stop = 1;
    close(fd);
    return 0;
}

int OffloadSender(Control& control, const StreamPlan& plan) {
    sockaddr_in to{};
    int fd = SenderSocket(control, "offload sender", &to);
    if (fd < 0)
        return 1;
    int buffer = int(LargeWindow);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    // A blocked send must come back now and then to see the stop flag.
    timeval wait{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    std::vector<uint8_t> storage(OffloadBatch * OffloadRun * OffloadDatagram, 0x5a);
    mmsghdr messages[OffloadBatch];
    iovec pieces[OffloadBatch];
    alignas(cmsghdr) uint8_t controls[OffloadBatch][CMSG_SPACE(sizeof(uint16_t))];
    for (uint32_t i = 0; i < OffloadBatch; ++i) {
        pieces[i] = iovec{storage.data() + i * OffloadRun * OffloadDatagram, OffloadRun * OffloadDatagram};
        messages[i] = mmsghdr{};
        messages[i].msg_hdr = OneBufferMessage(&to, &pieces[i]);
        messages[i].msg_hdr.msg_control = controls[i];
        messages[i].msg_hdr.msg_controllen = sizeof controls[i];
        cmsghdr* c = CMSG_FIRSTHDR(&messages[i].msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t segment = OffloadDatagram;
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
    double hardEnd = Now() + HardLimit(plan);
    double cpuAtStart = CpuSeconds(), timeAtStart = Now();
    uint64_t sequence = 0;
    while (control.stop.load(std::memory_order_relaxed) == 0 && Now() < hardEnd) {
        for (uint32_t d = 0; d < OffloadBatch * OffloadRun; ++d, ++sequence)
            std::memcpy(storage.data() + d * OffloadDatagram, &sequence, sizeof sequence);
        for (uint32_t sent = 0; sent < OffloadBatch && control.stop.load(std::memory_order_relaxed) == 0;) {
            int done = sendmmsg(fd, messages + sent, OffloadBatch - sent, MSG_NOSIGNAL);
            if (done > 0)
                sent += uint32_t(done);
            else if (errno == EIO || errno == EINVAL)
                return Fail(control, "offload sender: no segmentation: %s", std::strerror(errno));
            else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                break; // a refusal: the receiver has gone, which is no failure
        }
    }
    SetValues(control, {0, 0, double(sequence), (CpuSeconds() - cpuAtStart) / (Now() - timeAtStart)}, SenderValues);
    close(fd);
    return 0;
}

// ------------------------------------------------------------------- TCP

inline constexpr uint32_t FrameHeader = 4;

int TcpReceiver(Control& control, const StreamPlan& plan) {
    int fd = ServeTcp(control, control.port, "tcp receiver");
    if (fd < 0)
        return 1;
    if (plan.tcpMessage != 0)
        SetNoDelay(fd);

    std::vector<uint8_t> buffer(65536 + 4096);
    size_t carried = 0; // bytes of an incomplete frame kept at the front
    Window window(plan.warmup, plan.seconds);
    double hardEnd = Now() + HardLimit(plan);
    for (double now = Now(); !window.Closed(now); now = Now()) {
        if (now > hardEnd)
            return Fail(control, "tcp receiver: no data");
        ssize_t got = recv(fd, buffer.data() + carried, 65536, 0);
        if (got > 0) {
            if (plan.tcpMessage == 0) {
                window.Deliver(now, size_t(got), 0);
                continue;
            }
            size_t available = carried + size_t(got);
            size_t offset = 0;
            while (available - offset >= FrameHeader) {
                uint32_t length = 0;
                std::memcpy(&length, buffer.data() + offset, sizeof length);
                length = ntohl(length);
                if (available - offset < FrameHeader + length)
                    break;
                const uint8_t* body = buffer.data() + offset + FrameHeader;
                window.Deliver(now, length, ReadSequence(body, length));
                offset += FrameHeader + length;
            }
            carried = available - offset;
            std::memmove(buffer.data(), buffer.data() + offset, carried);
            continue;
        }
        if (got == 0)
            return Fail(control, "tcp receiver: sender closed early");
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return Fail(control, "tcp receiver: %s", std::strerror(errno));
        pollfd wait{fd, POLLIN, 0};
        poll(&wait, 1, 5);
    }
    SetValues(control, window.Values());
    control.stop = 1;
    close(fd);
    return 0;
}

int TcpSender(Control& control, const StreamPlan& plan) {
    uint16_t port = WaitForPort(control, 5.0);
    if (port == 0)
        return Fail(control, "tcp sender: no port");
    int fd = TcpConnect(port, 5.0);
    if (fd < 0)
        return Fail(control, "tcp sender: could not connect");
    bool framed = plan.tcpMessage != 0;
    if (framed)
        SetNoDelay(fd);
    size_t size = framed ? FrameHeader + plan.tcpMessage : plan.tcpWrite;
    std::vector<uint8_t> payload(size, 0x5a);
    if (framed) {
        uint32_t length = htonl(plan.tcpMessage);
        std::memcpy(payload.data(), &length, sizeof length);
    }
    double hardEnd = Now() + HardLimit(plan);
    double cpuAtStart = CpuSeconds(), timeAtStart = Now();
    uint64_t sequence = 0;
    auto storeBusy = [&] {
        SetValues(control, {0, 0, double(sequence), (CpuSeconds() - cpuAtStart) / (Now() - timeAtStart)},
                  SenderValues);
    };
    while (control.stop.load(std::memory_order_relaxed) == 0) {
        if ((sequence & 1023) == 0 && Now() > hardEnd)
            break;
        if (framed)
            std::memcpy(payload.data() + FrameHeader, &sequence, sizeof sequence);
        size_t sent = 0;
        while (sent < size && control.stop.load(std::memory_order_relaxed) == 0) {
            ssize_t wrote = send(fd, payload.data() + sent, size - sent, MSG_NOSIGNAL);
            if (wrote > 0) {
                sent += size_t(wrote);
                continue;
            }
            if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue; // the send time-out lets the stop flag be seen
            storeBusy();
            close(fd);
            return 0; // the receiver has gone
        }
        ++sequence;
    }
    storeBusy();
    close(fd);
    return 0;
}

// ----------------------------------------------------------------- driver

enum class Kind { Kivo, KivoSecure, KivoIPv6, KivoLarge, Udp, UdpOffload, Tcp };

bool IsKivo(Kind kind) { return kind != Kind::Udp && kind != Kind::UdpOffload && kind != Kind::Tcp; }

struct Contender {
    const char* name;
    Kind kind;
    StreamPlan plan;
};

bool RunStream(const Contender& contender, Control* result) {
    const StreamPlan& plan = contender.plan;
    const Kind kind = contender.kind;
    // Each end runs in a process of its own, which takes the host setting.
    auto host = [kind] {
        SecureHosts(kind == Kind::KivoSecure);
        IPv6Hosts(kind == Kind::KivoIPv6);
        // Secure mode for bulk data goes with the transport: its window, not
        // the sealing, would bound it otherwise.
        TransportHosts(kind == Kind::KivoLarge || kind == Kind::KivoSecure);
    };
    Role receiver, sender;
    if (IsKivo(kind)) {
        receiver = [&plan, host](Control& c) { return host(), KivoReceiver(c, plan); };
        sender = [&plan, host](Control& c) { return host(), KivoSender(c, plan); };
    } else if (kind == Kind::Udp) {
        receiver = [&plan](Control& c) { return UdpReceiver(c, plan); };
        sender = [&plan](Control& c) { return UdpSender(c, plan); };
    } else if (kind == Kind::UdpOffload) {
        receiver = [&plan](Control& c) { return OffloadReceiver(c, plan); };
        sender = [&plan](Control& c) { return OffloadSender(c, plan); };
    } else {
        receiver = [&plan](Control& c) { return TcpReceiver(c, plan); };
        sender = [&plan](Control& c) { return TcpSender(c, plan); };
    }
    if (plan.relayed)
        return RunProcesses({receiver, sender, [&plan](Control& c) { return Relay(c, plan); }},
                            HardLimit(plan) + 10.0, result);
    return RunProcesses({receiver, sender}, HardLimit(plan) + 10.0, result);
}

void Scale(StreamPlan& plan, const Settings& settings) {
    if (settings.quick) {
        plan.warmup = 0.02;
        plan.seconds = 0.05;
    }
    plan.warmup *= settings.timeScale;
    plan.seconds *= settings.timeScale;
}

struct Extras {
    bool baselines = false; // raw UDP and TCP, as the plan has them
    bool secure = false;
    bool ipv6 = false;
    bool large = false;     // the large window, beside the offloaded UDP limit when with baselines
};

// Plain Kivo first, then the baselines the plan has, then the variants.
std::vector<Contender> ContendersFor(const StreamPlan& plan, const Settings& settings, const Extras& extras) {
    std::vector<Contender> list{{ContenderKivo, Kind::Kivo, plan}};
    const bool baselines = extras.baselines && !settings.kivoOnly;
    if (baselines && plan.udpSize != 0)
        list.push_back({ContenderUdp, Kind::Udp, plan});
    if (baselines && (plan.tcpWrite != 0 || plan.tcpMessage != 0))
        list.push_back({ContenderTcp, Kind::Tcp, plan});
    // After the baselines, so that plain Kivo and its first baseline keep
    // swapping places.
    if (extras.secure && SecureAvailable()) {
        StreamPlan secure = plan;
        if (plan.secureSize != 0)
            secure.kivoSize = plan.secureSize;
        list.push_back({ContenderKivoSecure, Kind::KivoSecure, secure});
    }
    if (extras.ipv6 && HasIPv6Loopback())
        list.push_back({ContenderKivoIPv6, Kind::KivoIPv6, plan});
    // Last, the two a ratio is taken between next to each other.
    if (extras.large)
        list.push_back({ContenderKivoLarge, Kind::KivoLarge, plan});
    if (extras.large && baselines)
        list.push_back({ContenderUdpLimit, Kind::UdpOffload, plan});
    return list;
}

// Runs each contender once per repeat, interleaved (in the order ContenderAt
// gives; the last two, when they are the large window and the limit it is
// measured against, swap places every other round too), and records figure
// `metric` (an index into the receiver's values) for each. Gives each
// contender's figure of each round, NaN where the run failed.
std::vector<std::vector<double>> RunContenders(const std::vector<Contender>& contenders, int repeat,
                                               const Settings& settings, Results& results, const char* workload,
                                               size_t metric, const char* metricName, const char* unit,
                                               const std::function<void(Control&)>& extraKivo = nullptr) {
    const size_t count = contenders.size();
    const bool lastPair = count >= 4 && contenders[count - 1].kind == Kind::UdpOffload;
    std::vector<std::vector<double>> figures(count, std::vector<double>(size_t(repeat), std::nan("")));
    for (int r = 0; r < repeat; ++r) {
        for (size_t position = 0; position < count; ++position) {
            size_t index = ContenderAt(r, position, count);
            if (lastPair && position >= count - 2 && r % 2 == 1)
                index = 2 * count - 3 - position;
            const Contender& contender = contenders[index];
            const char* name = contender.name;
            Control* control = new Control();
            bool ok = RunStream(contender, control);
            if (!ok || control->valueCount == 0) {
                results.Failure(std::string(workload) + " / " + name + ": " + control->error);
            } else {
                figures[index][size_t(r)] = control->values[metric];
                results.Get(workload, name, metricName, unit, true).samples.push_back(control->values[metric]);
                // CPU per delivered message (per megabyte for the streams whose
                // contenders use different message sizes) tells which end
                // limits a stream, and moves less than the rates do when the
                // machine is busy.
                bool perMegabyte = metric == 0;
                double rate = control->values[perMegabyte ? 0 : 1];
                double scale = perMegabyte ? 1e3 : 1e6;
                const char* per = perMegabyte ? "ms" : "us";
                const char* what = perMegabyte ? "CPU per MB" : "CPU per message";
                if (rate > 0) {
                    results.Get(workload, name, std::string("sender ") + what, per, false)
                        .samples.push_back(control->values[SenderValues + 3] / rate * scale);
                    results.Get(workload, name, std::string("receiver ") + what, per, false)
                        .samples.push_back(control->values[4] / rate * scale);
                }
                if (contender.kind == Kind::Kivo && extraKivo)
                    extraKivo(*control);
            }
            if (settings.verbose) {
                const double* v = control->values;
                char detail[256];
                int used = std::snprintf(detail, sizeof detail, "receiver busy %d%%, sender busy %d%%",
                                         int(100 * v[4]), int(100 * v[SenderValues + 3]));
                if (IsKivo(contender.kind))
                    std::snprintf(detail + used, sizeof detail - size_t(used),
                                  ", %.0f resent (%.0f early), round trip %.2f ms, pacing %.1f MB/s",
                                  v[SenderValues + 4], v[SenderValues + 6], v[SenderValues + 5],
                                  v[SenderValues + 7] / 1e6);
                else if (contender.kind != Kind::Tcp)
                    std::snprintf(detail + used, sizeof detail - size_t(used), ", %.3g missing", v[2]);
                std::fprintf(stderr, "  %s / %s: %g %s (%s)\n", workload, name, v[metric], unit, detail);
            }
            delete control;
        }
    }
    return figures;
}

void RunStreams(const StreamPlan& plan, const Settings& settings, Results& results, const Extras& extras,
                size_t metric, const char* metricName, const char* unit,
                const std::function<void(Control&)>& extraKivo = nullptr) {
    RunContenders(ContendersFor(plan, settings, extras), settings.repeat, settings, results, plan.workload, metric,
                  metricName, unit, extraKivo);
}

} // namespace

void RunBulk(const Settings& settings, Results& results) {
    StreamPlan plan{"bulk", 1356, true, 256, 1400, 65536, 0, 0.2, 1.5};
    plan.secureSize = 1356 - 16; // one datagram each, as plain Kivo's
    Scale(plan, settings);
    RunStreams(plan, settings, results, Extras{true, true, true, true}, 0, "goodput", "MB/s");
}

void RunSmall(const Settings& settings, Results& results) {
    StreamPlan plan{"small", 64, true, 2048, 64, 0, 64, 0.2, 1.0};
    Scale(plan, settings);
    RunStreams(plan, settings, results, Extras{true, true, false, false}, 1, "delivered", "msg/s");
}

void RunUnreliable(const Settings& settings, Results& results) {
    StreamPlan plan{"unreliable", 64, false, 1024, 0, 0, 0, 0.2, 1.0};
    Scale(plan, settings);
    RunStreams(plan, settings, results, Extras{}, 1, "delivered", "msg/s", [&results](Control& c) {
        double released = c.values[SenderValues + 0];
        double onWire = c.values[SenderValues + 1];
        double throttled = released > onWire ? (released - onWire) / released : 0.0;
        results.Get("unreliable", ContenderKivo, "dropped by throttle", "fraction", false).samples.push_back(throttled);
        results.Get("unreliable", ContenderKivo, "missing at receiver", "fraction", false).samples.push_back(c.values[2]);
    });
}

// 16 KiB reliable packets (13 fragments each) through a poor link, the same
// each way: 10 % loss, 5 % duplication, 5 % reordering (+30 ms), 20 +- 10 ms
// of delay. It shows how soon losses are sent again and the window refilled.
void RunLossy(const Settings& settings, Results& results) {
    StreamPlan plan{"lossy", 16384, true, 64, 0, 0, 0, 1.0, 3.0};
    plan.relayed = true;
    plan.impairment.lossPercent = 10;
    plan.impairment.duplicatePercent = 5;
    plan.impairment.reorderPercent = 5;
    plan.impairment.reorderDelayMs = 30;
    plan.impairment.delayMs = 20;
    plan.impairment.jitterMs = 10;
    Scale(plan, settings);
    if (settings.quick) {
        // A window shorter than a few round trips of this link holds nothing.
        plan.primingRounds = 8;
        plan.warmup = 0.1;
        plan.seconds = 0.5;
    }
    RunStreams(plan, settings, results, Extras{}, 0, "goodput", "MB/s");
}

// Bulk through the relay with no delay and no rate limit, lossless and
// through 1% and 10% random loss each way, with the transport and without:
// how soon losses are found and sent again. Each loss is compared with the
// lossless run of the same transport in the same round. Five rounds by
// default: each is six relayed runs.
void RunRecovery(const Settings& settings, Results& results) {
    StreamPlan plan{"recovery", 1356, true, 256, 0, 0, 0, 0.5, 1.5};
    plan.relayed = true;
    Scale(plan, settings);
    if (settings.quick) {
        plan.primingRounds = 0;
        plan.warmup = 0.02;
        plan.seconds = 0.1;
    }
    struct Case {
        const char* name;
        Kind kind;
        double loss;
    };
    const Case cases[] = {
        {"Kivo large window, lossless", Kind::KivoLarge, 0}, {"Kivo large window, 1% loss", Kind::KivoLarge, 1},
        {"Kivo large window, 10% loss", Kind::KivoLarge, 10}, {"Kivo, lossless", Kind::Kivo, 0},
        {"Kivo, 1% loss", Kind::Kivo, 1},                     {"Kivo, 10% loss", Kind::Kivo, 10},
    };
    std::vector<Contender> contenders;
    for (const Case& c : cases) {
        plan.impairment.lossPercent = c.loss;
        contenders.push_back({c.name, c.kind, plan});
    }
    const int repeat = RelayedRuns(settings, 5);
    std::vector<std::vector<double>> figures =
        RunContenders(contenders, repeat, settings, results, plan.workload, 0, "goodput", "MB/s");
    for (size_t i = 0; i < contenders.size(); ++i) {
        const std::vector<double>& lossless = figures[i - i % 3];
        if (i % 3 == 0)
            continue;
        std::vector<double> ratios;
        for (size_t r = 0; r < figures[i].size(); ++r)
            if (std::isfinite(figures[i][r]) && lossless[r] > 0)
                ratios.push_back(figures[i][r] / lossless[r]);
        if (!ratios.empty())
            results.Get(plan.workload, contenders[i].name, "paired ratio to lossless", "x", true).samples = ratios;
    }
}

void RunLarge(const Settings& settings, Results& results) {
    StreamPlan plan{"large", 1u << 20, true, 4, 0, 0, 0, 0.2, 1.0};
    Scale(plan, settings);
    RunStreams(plan, settings, results, Extras{false, false, false, true}, 0, "goodput", "MB/s");
}

} // namespace Bench
