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

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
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

int KivoReceiver(Control& control, const StreamPlan& plan) {
    Host* host = nullptr;
    if (ServeOne(control, "receiver", 1, &host) == nullptr)
        return 1;

    Window window(plan.warmup, plan.seconds);
    double hardEnd = Now() + HardLimit(plan);
    uint64_t expected = 0;
    Event event;
    for (double now = Now(); !window.Closed(now); now = Now()) {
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

// The relay of a relayed stream: it publishes its own port in
// control.counter once the receiver's port is known, and runs until the
// receiver is done.
int Relay(Control& control, const StreamPlan& plan) {
    uint16_t port = WaitForPort(control, 5.0);
    if (port == 0)
        return Fail(control, "relay: no port");
    KivoNetsim::Config config;
    config.server = KivoNetsim::Endpoint{KivoNetsim::Loopback1, port};
    config.seed = 7;
    for (KivoNetsim::Impairment* way : {&config.toServer, &config.toClient}) {
        way->lossPercent = 10;
        way->duplicatePercent = 5;
        way->reorderPercent = 5;
        way->reorderDelayMs = 30;
        way->delayMs = 20;
        way->jitterMs = 10;
    }
    KivoNetsim::Relay relay(config);
    std::string error;
    if (!relay.Open(&error))
        return Fail(control, "relay: %s", error.c_str());
    control.counter = relay.ListenEndpoint().port;
    double hardEnd = Now() + HardLimit(plan) + 5.0;
    while (control.stop.load(std::memory_order_relaxed) == 0 && Now() < hardEnd) {
        uint64_t now = NowNs() / 1000000;
        relay.Wait(now, 5);
        relay.Step(NowNs() / 1000000);
    }
    return 0;
}

Peer* ConnectThroughRelay(Control& control, Host** host) {
    *host = nullptr;
    double deadline = Now() + 5.0;
    while (control.counter.load() == 0 && control.stop.load() == 0 && Now() < deadline)
        SleepSeconds(0.001);
    if (control.counter.load() == 0) {
        Fail(control, "sender: no relay");
        return nullptr;
    }
    *host = CreateLoopbackHost(1);
    if (*host == nullptr) {
        Fail(control, "sender: no host");
        return nullptr;
    }
    Peer* peer = ConnectLoopback(*host, uint16_t(control.counter.load()), 1, 5.0);
    if (peer == nullptr)
        Fail(control, "sender: could not connect through the relay");
    return peer;
}

int KivoSender(Control& control, const StreamPlan& plan) {
    Host* host = nullptr;
    Peer* peer = plan.relayed ? ConnectThroughRelay(control, &host) : ConnectToServer(control, "sender", &host);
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
    SetValues(control, {double(released), double(hooks.unreliableOnWire), double(sequence), busy,
                        double(peer->packetsLost), double(peer->roundTripTime)},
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
    for (double now = Now(); !window.Closed(now); now = Now()) {
        if (now > hardEnd)
            return Fail(control, "udp receiver: no data");
        sockaddr_in from{};
        iovec entry{buffer.data(), buffer.size()};
        msghdr message = OneBufferMessage(&from, &entry);
        ssize_t got = recvmsg(fd, &message, 0);
        if (got > 0) {
            window.Deliver(now, size_t(got), ReadSequence(buffer.data(), size_t(got)));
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

int UdpSender(Control& control, const StreamPlan& plan) {
    uint16_t port = WaitForPort(control, 5.0);
    if (port == 0)
        return Fail(control, "udp sender: no port");
    int fd = UdpSocket(false);
    if (fd < 0)
        return Fail(control, "udp sender: no socket");
    sockaddr_in to{};
    LoopbackAddress(port, &to);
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

// ------------------------------------------------------------------- TCP

inline constexpr uint32_t FrameHeader = 4;

int TcpReceiver(Control& control, const StreamPlan& plan) {
    int listener = TcpListener();
    if (listener < 0)
        return Fail(control, "tcp receiver: no socket");
    control.port = SocketPort(listener);
    int fd = TcpAccept(listener, control, 5.0);
    if (fd < 0)
        return Fail(control, "tcp receiver: no connection");
    SetNonBlocking(fd);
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
    close(listener);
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

enum class Kind { Kivo, KivoSecure, KivoIPv6, Udp, Tcp };

bool RunStream(const StreamPlan& plan, Kind kind, Control* result) {
    Role receiver, sender;
    StreamPlan secure = plan;
    if (plan.secureSize != 0)
        secure.kivoSize = plan.secureSize;
    switch (kind) {
    case Kind::Kivo:
        receiver = [&plan](Control& c) { return KivoReceiver(c, plan); };
        sender = [&plan](Control& c) { return KivoSender(c, plan); };
        break;
    case Kind::KivoSecure:
        // Each end runs in a process of its own, which takes the setting.
        receiver = [&secure](Control& c) {
            SecureHosts(true);
            return KivoReceiver(c, secure);
        };
        sender = [&secure](Control& c) {
            SecureHosts(true);
            return KivoSender(c, secure);
        };
        break;
    case Kind::KivoIPv6:
        receiver = [&plan](Control& c) {
            IPv6Hosts(true);
            return KivoReceiver(c, plan);
        };
        sender = [&plan](Control& c) {
            IPv6Hosts(true);
            return KivoSender(c, plan);
        };
        break;
    case Kind::Udp:
        receiver = [&plan](Control& c) { return UdpReceiver(c, plan); };
        sender = [&plan](Control& c) { return UdpSender(c, plan); };
        break;
    case Kind::Tcp:
        receiver = [&plan](Control& c) { return TcpReceiver(c, plan); };
        sender = [&plan](Control& c) { return TcpSender(c, plan); };
        break;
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

// Runs each contender once per repeat, interleaved (in the order ContenderAt
// gives), and records figure `metric` (an index into the receiver's values)
// for each.
void RunContenders(const StreamPlan& plan, const Settings& settings, Results& results, bool withBaselines,
                   size_t metric, const char* metricName, const char* unit,
                   const std::function<void(Control&)>& extraKivo = nullptr, bool withSecure = false,
                   bool withIPv6 = false) {
    std::vector<Kind> kinds{Kind::Kivo};
    if (withBaselines && !settings.kivoOnly) {
        if (plan.udpSize != 0)
            kinds.push_back(Kind::Udp);
        if (plan.tcpWrite != 0 || plan.tcpMessage != 0)
            kinds.push_back(Kind::Tcp);
    }
    // Last, so that plain Kivo and its first baseline keep swapping places.
    if (withSecure && SecureAvailable())
        kinds.push_back(Kind::KivoSecure);
    if (withIPv6 && HasIPv6Loopback())
        kinds.push_back(Kind::KivoIPv6);
    for (int r = 0; r < settings.repeat; ++r) {
        for (size_t position = 0; position < kinds.size(); ++position) {
            const Kind kind = kinds[ContenderAt(r, position, kinds.size())];
            const char* name = kind == Kind::Kivo         ? ContenderKivo
                               : kind == Kind::KivoSecure ? ContenderKivoSecure
                               : kind == Kind::KivoIPv6   ? ContenderKivoIPv6
                               : kind == Kind::Udp        ? ContenderUdp
                                                          : ContenderTcp;
            Control* control = new Control();
            bool ok = RunStream(plan, kind, control);
            if (!ok || control->valueCount == 0) {
                results.Failure(std::string(plan.workload) + " / " + name + ": " + control->error);
            } else {
                results.Get(plan.workload, name, metricName, unit, true).samples.push_back(control->values[metric]);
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
                    results.Get(plan.workload, name, std::string("sender ") + what, per, false)
                        .samples.push_back(control->values[SenderValues + 3] / rate * scale);
                    results.Get(plan.workload, name, std::string("receiver ") + what, per, false)
                        .samples.push_back(control->values[4] / rate * scale);
                }
                if (kind == Kind::Kivo && extraKivo)
                    extraKivo(*control);
            }
            if (settings.verbose) {
                std::string detail = "receiver busy " + std::to_string(int(100 * control->values[4])) + "%, sender busy " +
                                     std::to_string(int(100 * control->values[SenderValues + 3])) + "%";
                if (kind == Kind::Kivo)
                    detail += ", " + std::to_string(int(control->values[SenderValues + 4])) + " resent, round trip " +
                              std::to_string(int(control->values[SenderValues + 5])) + " ms";
                std::fprintf(stderr, "  %s / %s: %g %s (%s)\n", plan.workload, name, control->values[metric], unit,
                             detail.c_str());
            }
            delete control;
        }
    }
}

} // namespace

void RunBulk(const Settings& settings, Results& results) {
    StreamPlan plan{"bulk", 1356, true, 256, 1400, 65536, 0, 0.2, 1.5};
    plan.secureSize = 1356 - 16; // one datagram each, as plain Kivo's
    Scale(plan, settings);
    RunContenders(plan, settings, results, true, 0, "goodput", "MB/s", nullptr, true, true);
}

void RunSmall(const Settings& settings, Results& results) {
    StreamPlan plan{"small", 64, true, 2048, 64, 0, 64, 0.2, 1.0};
    Scale(plan, settings);
    RunContenders(plan, settings, results, true, 1, "delivered", "msg/s", nullptr, true);
}

void RunUnreliable(const Settings& settings, Results& results) {
    StreamPlan plan{"unreliable", 64, false, 1024, 0, 0, 0, 0.2, 1.0};
    Scale(plan, settings);
    RunContenders(plan, settings, results, false, 1, "delivered", "msg/s", [&results](Control& c) {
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
    Scale(plan, settings);
    if (settings.quick) {
        // A window shorter than a few round trips of this link holds nothing.
        plan.primingRounds = 8;
        plan.warmup = 0.1;
        plan.seconds = 0.5;
    }
    RunContenders(plan, settings, results, false, 0, "goodput", "MB/s");
}

void RunLarge(const Settings& settings, Results& results) {
    StreamPlan plan{"large", 1u << 20, true, 4, 0, 0, 0, 0.2, 1.0};
    Scale(plan, settings);
    RunContenders(plan, settings, results, false, 0, "goodput", "MB/s");
}

} // namespace Bench
