// Ping-pong: the client sends one 64-byte message and waits for the echo
// before sending the next; every contender waits in poll with the same
// 100 ms time-out on both ends. The client measures each round trip.
#include "KivoSide.h"
#include "Workloads.h"

#include "service/Service.h"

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

inline constexpr uint32_t MessageSize = 64;
inline constexpr int WaitMilliseconds = 100;
inline constexpr uint32_t FrameHeader = 4;

struct PingPlan {
    int warmupRounds;
    int maximumRounds;
    double seconds;
};

// Figures: the client's median and 99th percentile (microseconds), its
// rounds and CPU per measured round (microseconds); the server's CPU per
// echo after the client's warm-up. How much work each end does per round
// moves far less between runs than the round trip, which on a shared
// machine is mostly how fast a sleeping end wakes.
inline constexpr size_t ServerCpuValue = 4;

// Client side: the client flags the end of its warm-up in the phase counter.
class Rounds {
public:
    Rounds(const PingPlan& plan, Control& control) : plan_(plan), control_(control) {
        samples_.reserve(size_t(plan.maximumRounds));
    }

    void Add(uint64_t nanoseconds, int round) {
        if (round >= plan_.warmupRounds)
            samples_.push_back(double(nanoseconds) / 1000.0);
        if (round + 1 == plan_.warmupRounds) {
            cpuAtStart_ = CpuSeconds();
            control_.phase = 1;
        }
    }
    // now: the end of the last round (the start for the first), so that no
    // clock is read between an echo and the next message beyond the round's
    // own two readings.
    bool Done(int round, uint64_t start, uint64_t now) const {
        return round >= plan_.warmupRounds + plan_.maximumRounds ||
               (round >= plan_.warmupRounds && double(now - start) * 1e-9 > plan_.seconds);
    }
    void Store() const {
        double cpu = samples_.empty() ? 0 : (CpuSeconds() - cpuAtStart_) / double(samples_.size()) * 1e6;
        SetValues(control_, {Median(samples_), Percentile(samples_, 0.99), double(samples_.size()), cpu});
    }

private:
    const PingPlan& plan_;
    Control& control_;
    std::vector<double> samples_;
    double cpuAtStart_ = 0;
};

// Every end gives up after this long, and a client after this long without
// its echo. The servers look at the clock every so often only: a reading
// between a request and its echo would count against the contender whose
// loop goes round more often per echo.
inline constexpr double HardEndSeconds = 60.0;
inline constexpr uint64_t EchoWaitNs = 2000000000u;

class HardEnd {
public:
    HardEnd() : end_(Now() + HardEndSeconds) {}
    bool Passed() { return (++calls_ & 63) == 0 && Now() > end_; }
    double At() const { return end_; } // for reads that wait on their own

private:
    double end_;
    uint32_t calls_ = 0;
};

// Server side: counts the echoes sent once the client's warm-up is over.
class Echoes {
public:
    explicit Echoes(Control& control) : control_(control) {}

    void Count() {
        if (counting_) {
            ++echoes_;
        } else if (control_.phase.load() != 0) {
            counting_ = true;
            cpuAtStart_ = CpuSeconds();
        }
    }
    void Store() const {
        double cpu = echoes_ > 0 ? (CpuSeconds() - cpuAtStart_) / double(echoes_) * 1e6 : 0;
        SetValues(control_, {cpu}, ServerCpuValue);
    }

private:
    Control& control_;
    bool counting_ = false;
    uint64_t echoes_ = 0;
    double cpuAtStart_ = 0;
};

// ------------------------------------------------------------------- Kivo

int KivoEchoServer(Control& control) {
    Host* host = nullptr;
    if (ServeOne(control, "echo", 1, &host) == nullptr)
        return 1;
    HardEnd hardEnd;
    Echoes echoes(control);
    Event event;
    while (control.stop.load() == 0 && !hardEnd.Passed()) {
        if (ServiceHost(host, &event, WaitMilliseconds) < 0)
            return Fail(control, "echo: service failed");
        if (event.type == EventType::Receive) {
            // The received packet goes straight back; the library frees it
            // once the echo is acknowledged.
            if (SendPacket(event.peer, 0, event.packet) != 0)
                DestroyPacket(event.packet);
            echoes.Count();
        }
    }
    echoes.Store();
    DestroyHost(host);
    return 0;
}

int KivoPingClient(Control& control, const PingPlan& plan) {
    Host* host = nullptr;
    Peer* peer = ConnectToServer(control, "ping", &host);
    if (peer == nullptr)
        return 1;

    Rounds rounds(plan, control);
    uint8_t payload[MessageSize] = {};
    Event event;
    const uint64_t start = NowNs();
    uint64_t now = start;
    for (int round = 0; !rounds.Done(round, start, now); ++round) {
        uint64_t sequence = uint64_t(round);
        std::memcpy(payload, &sequence, sizeof sequence);
        uint64_t sentAt = NowNs();
        Packet* packet = CreatePacket(payload, MessageSize, PacketFlagReliable);
        if (SendPacket(peer, 0, packet) != 0)
            return Fail(control, "ping: packet refused");
        for (;;) {
            if (ServiceHost(host, &event, WaitMilliseconds) < 0)
                return Fail(control, "ping: service failed");
            if (event.type == EventType::Receive)
                break;
            if (event.type == EventType::Disconnect)
                return Fail(control, "ping: disconnected");
            if (NowNs() - sentAt > EchoWaitNs)
                return Fail(control, "ping: no echo for round %d", round);
        }
        now = NowNs();
        uint64_t took = now - sentAt;
        uint64_t echoed = 0;
        std::memcpy(&echoed, event.packet->data, sizeof echoed);
        DestroyPacket(event.packet);
        if (echoed != sequence)
            return Fail(control, "ping: echo of %llu in round %d", (unsigned long long)echoed, round);
        rounds.Add(took, round);
    }
    rounds.Store();
    control.stop = 1;
    DestroyHost(host);
    return 0;
}

// --------------------------------------------------------------- raw UDP

int UdpEchoServer(Control& control) {
    int fd = UdpSocket(true);
    if (fd < 0)
        return Fail(control, "udp echo: no socket");
    control.port = SocketPort(fd);
    uint8_t buffer[2048];
    HardEnd hardEnd;
    Echoes echoes(control);
    while (control.stop.load() == 0 && !hardEnd.Passed()) {
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, WaitMilliseconds) <= 0)
            continue;
        for (;;) {
            sockaddr_in from{};
            iovec entry{buffer, sizeof buffer};
            msghdr message = OneBufferMessage(&from, &entry);
            ssize_t got = recvmsg(fd, &message, 0);
            if (got <= 0)
                break;
            entry.iov_len = size_t(got);
            sendmsg(fd, &message, MSG_NOSIGNAL);
            echoes.Count();
        }
    }
    echoes.Store();
    close(fd);
    return 0;
}

int UdpPingClient(Control& control, const PingPlan& plan) {
    uint16_t port = WaitForPort(control, 5.0);
    if (port == 0)
        return Fail(control, "udp ping: no port");
    int fd = UdpSocket(true);
    if (fd < 0)
        return Fail(control, "udp ping: no socket");
    sockaddr_in to{};
    LoopbackAddress(port, &to);
    Rounds rounds(plan, control);
    uint8_t payload[MessageSize] = {};
    uint8_t reply[2048];
    const uint64_t start = NowNs();
    uint64_t now = start;
    for (int round = 0; !rounds.Done(round, start, now); ++round) {
        uint64_t sequence = uint64_t(round);
        std::memcpy(payload, &sequence, sizeof sequence);
        uint64_t sentAt = NowNs();
        iovec entry{payload, sizeof payload};
        msghdr message = OneBufferMessage(&to, &entry);
        if (sendmsg(fd, &message, MSG_NOSIGNAL) < 0)
            return Fail(control, "udp ping: %s", std::strerror(errno));
        for (;;) {
            pollfd wait{fd, POLLIN, 0};
            poll(&wait, 1, WaitMilliseconds);
            sockaddr_in from{};
            iovec in{reply, sizeof reply};
            msghdr received = OneBufferMessage(&from, &in);
            ssize_t got = recvmsg(fd, &received, 0);
            if (got >= 8) {
                uint64_t echoed = 0;
                std::memcpy(&echoed, reply, sizeof echoed);
                if (echoed == sequence)
                    break;
            }
            if (NowNs() - sentAt > EchoWaitNs)
                return Fail(control, "udp ping: no echo for round %d", round);
        }
        now = NowNs();
        rounds.Add(now - sentAt, round);
    }
    rounds.Store();
    control.stop = 1;
    close(fd);
    return 0;
}

// ------------------------------------------------------------------- TCP

// Reads until one whole frame has arrived, waiting in poll; false on
// time-out, close or error.
bool ReadFrame(int fd, uint8_t* frame, size_t size, double giveUp, Control& control) {
    size_t have = 0;
    while (have < size) {
        ssize_t got = recv(fd, frame + have, size - have, 0);
        if (got > 0) {
            have += size_t(got);
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return false;
        if (Now() > giveUp || control.stop.load() != 0)
            return false;
        pollfd wait{fd, POLLIN, 0};
        poll(&wait, 1, WaitMilliseconds);
    }
    return true;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
    size_t sent = 0;
    while (sent < size) {
        ssize_t wrote = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (wrote > 0)
            sent += size_t(wrote);
        else if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
    }
    return true;
}

int TcpEchoServer(Control& control) {
    int fd = ServeTcp(control, control.port, "tcp echo");
    if (fd < 0)
        return 1;
    SetNoDelay(fd);
    uint8_t frame[FrameHeader + MessageSize];
    HardEnd hardEnd;
    Echoes echoes(control);
    while (control.stop.load() == 0 && !hardEnd.Passed()) {
        if (!ReadFrame(fd, frame, sizeof frame, hardEnd.At(), control))
            break;
        if (!WriteAll(fd, frame, sizeof frame))
            break;
        echoes.Count();
    }
    echoes.Store();
    close(fd);
    return 0;
}

int TcpPingClient(Control& control, const PingPlan& plan) {
    uint16_t port = WaitForPort(control, 5.0);
    if (port == 0)
        return Fail(control, "tcp ping: no port");
    int fd = TcpConnect(port, 5.0);
    if (fd < 0)
        return Fail(control, "tcp ping: could not connect");
    SetNonBlocking(fd);
    SetNoDelay(fd);
    Rounds rounds(plan, control);
    uint8_t frame[FrameHeader + MessageSize] = {};
    uint32_t length = htonl(MessageSize);
    std::memcpy(frame, &length, sizeof length);
    uint8_t reply[sizeof frame];
    const uint64_t start = NowNs();
    uint64_t now = start;
    for (int round = 0; !rounds.Done(round, start, now); ++round) {
        uint64_t sequence = uint64_t(round);
        std::memcpy(frame + FrameHeader, &sequence, sizeof sequence);
        uint64_t sentAt = NowNs();
        if (!WriteAll(fd, frame, sizeof frame))
            return Fail(control, "tcp ping: send failed");
        if (!ReadFrame(fd, reply, sizeof reply, double(sentAt) * 1e-9 + double(EchoWaitNs) * 1e-9, control))
            return Fail(control, "tcp ping: no echo for round %d", round);
        now = NowNs();
        uint64_t took = now - sentAt;
        if (std::memcmp(reply, frame, sizeof frame) != 0)
            return Fail(control, "tcp ping: wrong echo in round %d", round);
        rounds.Add(took, round);
    }
    rounds.Store();
    control.stop = 1;
    close(fd);
    return 0;
}

} // namespace

void RunPingPong(const Settings& settings, Results& results) {
    PingPlan plan{200, 200000, 1.0};
    if (settings.quick)
        plan = PingPlan{20, 200, 0.05};
    plan.seconds *= settings.timeScale;

    struct Contender {
        const char* name;
        Role server;
        Role client;
    };
    std::vector<Contender> contenders{
        {ContenderKivo, KivoEchoServer, [&plan](Control& c) { return KivoPingClient(c, plan); }},
        {ContenderUdp, UdpEchoServer, [&plan](Control& c) { return UdpPingClient(c, plan); }},
        {ContenderTcp, TcpEchoServer, [&plan](Control& c) { return TcpPingClient(c, plan); }},
    };
    if (settings.kivoOnly)
        contenders.resize(1);
    // Last, so that plain Kivo and its first baseline keep swapping places;
    // each end of a run is a process of its own, which takes the setting.
    if (HasIPv6Loopback())
        contenders.push_back({ContenderKivoIPv6,
                              [](Control& c) {
                                  IPv6Hosts(true);
                                  return KivoEchoServer(c);
                              },
                              [&plan](Control& c) {
                                  IPv6Hosts(true);
                                  return KivoPingClient(c, plan);
                              }});
    for (int r = 0; r < PingPongRuns(settings); ++r) {
        for (size_t position = 0; position < contenders.size(); ++position) {
            const Contender& contender = contenders[ContenderAt(r, position, contenders.size())];
            Control* control = new Control();
            bool ok = RunProcesses({contender.server, contender.client}, plan.seconds + 30.0, control);
            if (!ok || control->valueCount == 0) {
                results.Failure(std::string("pingpong / ") + contender.name + ": " + control->error);
            } else {
                results.Get("pingpong", contender.name, "median round trip", "us", false)
                    .samples.push_back(control->values[0]);
                results.Get("pingpong", contender.name, "p99 round trip", "us", false)
                    .samples.push_back(control->values[1]);
                results.Get("pingpong", contender.name, "client CPU per round", "us", false)
                    .samples.push_back(control->values[3]);
                results.Get("pingpong", contender.name, "server CPU per round", "us", false)
                    .samples.push_back(control->values[ServerCpuValue]);
            }
            if (settings.verbose)
                std::fprintf(stderr, "  pingpong / %s: median %.1f us p99 %.1f us (%g rounds); CPU per round %.2f / %.2f us\n",
                             contender.name, control->values[0], control->values[1], control->values[2],
                             control->values[3], control->values[ServerCpuValue]);
            delete control;
        }
    }
}

} // namespace Bench
