// Many peers: one server host with N connected peers, each sending ten small
// reliable packets a second from one of a few client processes (each process
// holds one host with its share of the peers). The server measures its own
// CPU time, per second and per message delivered, and its peak resident set.
//
// Idle service: the cost of one ServiceHost call with a zero time-out on a
// host whose table has one connected peer, against the size of the table.
#include "Hooks.h"
#include "KivoSide.h"
#include "Workloads.h"

#include "service/Service.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Bench {

namespace {

using namespace Kivo;

inline constexpr double SendInterval = 0.1; // each peer: ten packets a second
inline constexpr uint32_t MessageSize = 64;
inline constexpr uint32_t ConnectBatch = 32;
inline constexpr uint32_t PhaseAllConnected = 1;
inline constexpr size_t ClientValues = 16; // two figures per client process from here on

struct PeersPlan {
    uint32_t peers;
    int clientProcesses;
    double warmup;
    double seconds;
};

double SetupLimit(uint32_t peers) {
    return 10.0 + double(peers) * 0.02;
}

int PeersServer(Control& control, const PeersPlan& plan) {
    double residentAtStart = ResidentKiB();
    Host* host = CreateLoopbackHost(plan.peers);
    if (host == nullptr)
        return Fail(control, "server: no host");
    control.port = HostPort(host);

    Event event;
    uint32_t connected = 0;
    double setupEnd = Now() + SetupLimit(plan.peers);
    while (connected < plan.peers) {
        if (Now() > setupEnd || control.stop.load() != 0)
            return Fail(control, "server: %u of %u peers connected", connected, plan.peers);
        if (ServiceHost(host, &event, 5) < 0)
            return Fail(control, "server: service failed");
        if (event.type == EventType::Connect)
            ++connected;
        else if (event.type == EventType::Receive)
            DestroyPacket(event.packet);
        else if (event.type == EventType::Disconnect)
            return Fail(control, "server: a peer left while connecting");
    }
    control.phase = PhaseAllConnected;

    double start = Now() + plan.warmup;
    double end = start + plan.seconds;
    bool measuring = false;
    double cpuAtStart = 0, timeAtStart = 0;
    uint64_t received = 0, receivedAtStart = 0, disconnects = 0;
    for (;;) {
        double now = Now();
        if (!measuring && now >= start) {
            measuring = true;
            cpuAtStart = CpuSeconds();
            timeAtStart = now;
            receivedAtStart = received;
        }
        if (measuring && now >= end)
            break;
        if (now > end + 10.0)
            return Fail(control, "server: measuring window overran");
        if (ServiceHost(host, &event, 10) < 0)
            return Fail(control, "server: service failed");
        if (event.type == EventType::Receive) {
            ++received;
            DestroyPacket(event.packet);
        } else if (event.type == EventType::Disconnect) {
            ++disconnects;
        }
    }
    double cpu = CpuSeconds() - cpuAtStart;
    double elapsed = Now() - timeAtStart;
    double messages = double(received - receivedAtStart);
    double peak = PeakResidentKiB();
    SetValues(control, {cpu / elapsed, messages > 0 ? cpu / messages * 1e6 : 0, peak / 1024.0,
                        messages / elapsed, (peak - residentAtStart) / 1024.0, double(disconnects)});
    control.stop = 1;
    DestroyHost(host);
    return 0;
}

int PeersClient(Control& control, const PeersPlan& plan, uint32_t count, uint32_t index) {
    uint16_t port = WaitForPort(control, 5.0);
    if (port == 0)
        return Fail(control, "client %u: no port", index);
    Host* host = CreateLoopbackHost(count);
    if (host == nullptr)
        return Fail(control, "client %u: no host", index);
    Address server = LoopbackPeerAddress(port);

    // Connect a batch at a time so the server's socket is not flooded with
    // handshakes.
    std::vector<Peer*> peers;
    Event event;
    uint32_t connected = 0;
    double setupEnd = Now() + SetupLimit(plan.peers);
    while (connected < count) {
        uint32_t target = std::min(count, connected + ConnectBatch);
        while (peers.size() < target) {
            Peer* peer = ConnectHost(host, &server, 1);
            if (peer == nullptr)
                return Fail(control, "client %u: no free slot", index);
            peers.push_back(peer);
        }
        while (connected < target) {
            if (Now() > setupEnd || control.stop.load() != 0)
                return Fail(control, "client %u: %u of %u peers connected", index, connected, count);
            if (ServiceHost(host, &event, 5) < 0)
                return Fail(control, "client %u: service failed", index);
            if (event.type == EventType::Connect)
                ++connected;
            else if (event.type == EventType::Disconnect)
                return Fail(control, "client %u: a peer was refused", index);
        }
    }
    control.counter += count;
    while (control.phase.load() != PhaseAllConnected) {
        if (Now() > setupEnd || control.stop.load() != 0) {
            DestroyHost(host);
            return control.stop.load() != 0 ? 0 : Fail(control, "client %u: server never saw every peer", index);
        }
        if (ServiceHost(host, &event, 5) < 0)
            return Fail(control, "client %u: service failed", index);
    }

    // Peer j sends at start + (round + j / count) * interval: evenly spread.
    uint8_t payload[MessageSize] = {};
    double start = Now();
    double cpuAtStart = CpuSeconds();
    uint64_t sentTotal = 0;
    double hardEnd = start + plan.warmup + plan.seconds + 20.0;
    uint32_t next = 0;
    uint64_t round = 0;
    while (control.stop.load(std::memory_order_relaxed) == 0 && Now() < hardEnd) {
        double now = Now();
        for (uint32_t sent = 0; sent < count; ++sent) {
            double due = start + (double(round) + double(next) / double(count)) * SendInterval;
            if (due > now)
                break;
            Packet* packet = CreatePacket(payload, MessageSize, PacketFlagReliable);
            if (SendPacket(peers[next], 0, packet) != 0) {
                DestroyPacket(packet);
                return Fail(control, "client %u: packet refused", index);
            }
            ++sentTotal;
            if (++next == count) {
                next = 0;
                ++round;
            }
        }
        if (ServiceHost(host, &event, 1) < 0)
            return Fail(control, "client %u: service failed", index);
        if (event.type == EventType::Receive)
            DestroyPacket(event.packet);
        else if (event.type == EventType::Disconnect && control.stop.load() == 0)
            return Fail(control, "client %u: a peer was given up", index);
    }
    // How the client kept up: its send rate and how busy it was.
    double elapsed = Now() - start;
    SetValues(control, {double(sentTotal) / elapsed, (CpuSeconds() - cpuAtStart) / elapsed}, ClientValues + 2 * index);
    DestroyHost(host);
    return 0;
}

// ------------------------------------------------------------ idle service

struct IdlePlan {
    uint32_t slots;
    int batches;
    int callsPerBatch;
};

int IdleServer(Control& control, const IdlePlan& plan) {
    Host* host = nullptr;
    if (ServeOne(control, "idle", plan.slots, &host) == nullptr)
        return 1;
    Event event;
    // Let the handshake's last datagrams settle first.
    double settle = Now() + 0.02;
    while (Now() < settle) {
        if (ServiceHost(host, &event, 1) == 1 && event.type == EventType::Receive)
            DestroyPacket(event.packet);
    }
    std::vector<double> perCall;
    uint64_t allocations = 0, calls = 0;
    for (int batch = -1; batch < plan.batches; ++batch) { // batch -1 warms up
        uint64_t allocationsBefore = hooks.allocations;
        uint64_t begin = NowNs();
        for (int i = 0; i < plan.callsPerBatch; ++i) {
            if (ServiceHost(host, &event, 0) == 1 && event.type == EventType::Receive)
                DestroyPacket(event.packet);
        }
        uint64_t took = NowNs() - begin;
        if (batch >= 0) {
            perCall.push_back(double(took) / 1000.0 / plan.callsPerBatch);
            allocations += hooks.allocations - allocationsBefore;
            calls += uint64_t(plan.callsPerBatch);
        }
    }
    SetValues(control, {Median(perCall), Minimum(perCall), double(allocations) / double(calls)});
    control.stop = 1;
    DestroyHost(host);
    return 0;
}

int IdleClient(Control& control) {
    Host* host = nullptr;
    if (ConnectToServer(control, "idle client", &host) == nullptr)
        return 1;
    Event event;
    double hardEnd = Now() + 60.0;
    while (control.stop.load() == 0 && Now() < hardEnd) {
        if (ServiceHost(host, &event, 20) == 1 && event.type == EventType::Receive)
            DestroyPacket(event.packet);
    }
    DestroyHost(host);
    return 0;
}

} // namespace

void RunManyPeers(const Settings& settings, Results& results) {
    std::vector<uint32_t> counts{1, 100, 1000};
    double warmup = 0.3, seconds = 1.5;
    if (settings.quick) {
        counts = {1, 10, 40};
        warmup = 0.02;
        seconds = 0.1;
    }
    for (int r = 0; r < settings.repeat; ++r) {
        for (uint32_t count : counts) {
            PeersPlan plan{count, std::max(1, std::min<int>(settings.clientProcesses, int(count))),
                           warmup * settings.timeScale, seconds * settings.timeScale};
            std::vector<Role> roles{[plan](Control& c) { return PeersServer(c, plan); }};
            for (int i = 0; i < plan.clientProcesses; ++i) {
                uint32_t share = count / uint32_t(plan.clientProcesses) +
                                 (uint32_t(i) < count % uint32_t(plan.clientProcesses) ? 1 : 0);
                roles.push_back([plan, share, i](Control& c) { return PeersClient(c, plan, share, uint32_t(i)); });
            }
            Control* control = new Control();
            bool ok = RunProcesses(roles, SetupLimit(count) + plan.warmup + plan.seconds + 30.0, control);
            std::string contender = "Kivo N=" + std::to_string(count);
            if (!ok || control->valueCount == 0) {
                results.Failure("peers / " + contender + ": " + control->error);
            } else {
                results.Get("peers", contender, "server CPU", "s/s", false).samples.push_back(control->values[0]);
                results.Get("peers", contender, "server CPU per message", "us", false)
                    .samples.push_back(control->values[1]);
                results.Get("peers", contender, "server peak RSS", "MiB", false).samples.push_back(control->values[2]);
                results.Get("peers", contender, "delivered", "msg/s", true).samples.push_back(control->values[3]);
                if (control->values[5] != 0)
                    results.Failure("peers / " + contender + ": " + std::to_string(int(control->values[5])) +
                                    " peers disconnected while measuring");
            }
            if (settings.verbose) {
                std::fprintf(stderr, "  peers / %s: cpu %.4f s/s, %.2f us/msg, %.1f MiB, %.0f msg/s; clients", contender.c_str(),
                             control->values[0], control->values[1], control->values[2], control->values[3]);
                for (int i = 0; i < plan.clientProcesses; ++i)
                    std::fprintf(stderr, " %.0f msg/s (busy %.0f%%)", control->values[ClientValues + 2 * i],
                                 100 * control->values[ClientValues + 2 * i + 1]);
                std::fprintf(stderr, "\n");
            }
            delete control;
        }
    }
}

void RunIdleService(const Settings& settings, Results& results) {
    std::vector<uint32_t> sizes{1, 64, 1024, 4095};
    int batches = 50, calls = 200;
    if (settings.quick) {
        batches = 5;
        calls = 50;
    }
    for (int r = 0; r < settings.repeat; ++r) {
        for (uint32_t slots : sizes) {
            IdlePlan plan{slots, batches, calls};
            Control* control = new Control();
            bool ok = RunProcesses({[plan](Control& c) { return IdleServer(c, plan); }, IdleClient}, 30.0, control);
            std::string contender = "Kivo " + std::to_string(slots) + " slots";
            if (!ok || control->valueCount == 0) {
                results.Failure("idle / " + contender + ": " + control->error);
            } else {
                results.Get("idle", contender, "idle ServiceHost", "us", false).samples.push_back(control->values[0]);
                results.Get("idle", contender, "allocations per idle call", "count", false)
                    .samples.push_back(control->values[2]);
            }
            if (settings.verbose)
                std::fprintf(stderr, "  idle / %s: %.3f us\n", contender.c_str(), control->values[0]);
            delete control;
        }
    }
}

} // namespace Bench
