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
#include <functional>
#include <cstdio>
#include <cstring>

namespace Bench {

namespace {

using namespace Kivo;

inline constexpr double SendInterval = 0.1; // each peer: ten packets a second
inline constexpr uint32_t MessageSize = 64;
// Caps the handshakes ConnectMany has open at one time, since the next batch starts only once the
// current one is fully connected.
inline constexpr uint32_t ConnectBatch = 32;
// The value of control.phase that lets clients send. The server stores it once AcceptMany has seen
// every peer, and PeersClient and FanInClient poll for it.
inline constexpr uint32_t PhaseAllConnected = 1;
// Client i stores its pair at 16 + 2i and 17 + 2i, so client 3 uses 22 and 23. The server's six
// results sit at 0 to 5, and growing them past index 15 would run into client 0.
inline constexpr size_t ClientValues = 16; // two figures per client process from here on

// One copy goes to each role, so server and clients work out the same set-up limit and window
// lengths from it.
struct PeersPlan {
    uint32_t peers;
    int clientProcesses;
    double warmup;
    double seconds;
    double interval = SendInterval; // each peer sends one packet this often
};

// Seconds allowed for connecting, growing by 20 ms a peer: 1000 peers get 30 s and 4000 get 90 s.
// Servers, clients and the time limits given to RunProcesses all build on it.
double SetupLimit(uint32_t peers) {
    return 10.0 + double(peers) * 0.02;
}

// Connects `count` peers of `host` to the server, a batch at a time so the
// server's socket is not flooded with handshakes, and adds them to
// control.counter. False, with the failure recorded, when they do not all
// connect by the deadline.
bool ConnectMany(Control& control, Host* host, const Address& server, uint32_t count, uint32_t index,
                 double deadline, std::vector<Peer*>* peers) {
    Event event;
    uint32_t connected = 0;
    // For a count of 70 the targets are 32, 64 and 70, and each must be reached in full before the
    // next is set.
    while (connected < count) {
        uint32_t target = std::min(count, connected + ConnectBatch);
        // The size of the vector stands for the connections started so far, so callers must pass
        // it in empty; entries already there would be taken for peers of this call.
        while (peers->size() < target) {
            Peer* peer = ConnectHost(host, &server, 1);
            if (peer == nullptr)
                return Fail(control, "client %u: no free slot", index), false;
            peers->push_back(peer);
        }
        while (connected < target) {
            // A raised stop ends the wait as a failure too, because a client with part of its
            // share connected has no use for the rest of the run.
            if (Now() > deadline || control.stop.load() != 0)
                return Fail(control, "client %u: %u of %u peers connected", index, connected, count), false;
            if (ServiceHost(host, &event, 5) < 0)
                return Fail(control, "client %u: service failed", index), false;
            // The type is read even when the call reports no event, so the count depends on
            // ServiceHost not leaving an earlier Connect in place.
            if (event.type == EventType::Connect)
                ++connected;
            else if (event.type == EventType::Disconnect)
                return Fail(control, "client %u: a peer was refused", index), false;
        }
    }
    // Added once for the whole share, so a client that fails part way contributes nothing.
    control.counter += count;
    return true;
}

// Publishes the port, waits for all peers, opens the phase, then services through warm-up and
// window. The clients run until this side raises stop, so the server alone decides when the
// measurement is over.
int PeersServer(Control& control, const PeersPlan& plan) {
    // Taken before the host exists, so the growth reported as value 4 includes the peer table as
    // well as what the connections add.
    double residentAtStart = ResidentKiB();
    Host* host = CreateLoopbackHost(plan.peers);
    if (host == nullptr)
        return Fail(control, "server: no host");
    // Clients block in WaitForPort until this is set, so it has to follow the successful creation
    // of the host.
    control.port = HostPort(host);

    Event event;
    if (!AcceptMany(control, host, plan.peers, Now() + SetupLimit(plan.peers)))
        return 1;
    // Sending starts only now, which keeps handshakes and data traffic from overlapping.
    control.phase = PhaseAllConnected;

    double start = Now() + plan.warmup;
    double end = start + plan.seconds;
    bool measuring = false;
    double cpuAtStart = 0, timeAtStart = 0;
    uint64_t received = 0, receivedAtStart = 0, disconnects = 0;
    for (;;) {
        double now = Now();
        // The baselines are taken on the first pass at or after start. Messages from the warm-up
        // stay in received and are subtracted through receivedAtStart.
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
        // The bounded wait brings the loop back to the clock even when nothing arrives, so the
        // edges of the window are not missed on a quiet host.
        if (ServiceHost(host, &event, 10) < 0)
            return Fail(control, "server: service failed");
        if (event.type == EventType::Receive) {
            ++received;
            // A Receive event hands the packet to the caller. Keeping it would leak, and would
            // also inflate the peak resident set being measured.
            DestroyPacket(event.packet);
        } else if (event.type == EventType::Disconnect) {
            // Counted from the start of the loop, warm-up included, unlike the message count.
            // RunPeersCounts turns a count other than zero into a failure.
            ++disconnects;
        }
    }
    double cpu = CpuSeconds() - cpuAtStart;
    // The real length of the window is used rather than plan.seconds, because the last service
    // call may run past end.
    double elapsed = Now() - timeAtStart;
    double messages = double(received - receivedAtStart);
    double peak = PeakResidentKiB();
    // RunPeersCounts reads these by position, so the order must stay. With 0.45 s of CPU over 1.5
    // s and 15000 messages, the first two are 0.3 s/s and 30 us, and the fourth is 10000 msg/s.
    SetValues(control, {cpu / elapsed, messages > 0 ? cpu / messages * 1e6 : 0, peak / 1024.0,
                        messages / elapsed, (peak - residentAtStart) / 1024.0, double(disconnects)});
    // Raised before the host goes: a client that sees a Disconnect while stop is still 0 records a
    // failure.
    control.stop = 1;
    DestroyHost(host);
    return 0;
}

// Here count is this process's share of the peers, while plan.peers is the total over all clients.
// The index names the client in messages and picks its place in the values.
int PeersClient(Control& control, const PeersPlan& plan, uint32_t count, uint32_t index) {
    uint16_t port = WaitForPort(control, 5.0);
    if (port == 0)
        return Fail(control, "client %u: no port", index);
    Host* host = CreateLoopbackHost(count);
    if (host == nullptr)
        return Fail(control, "client %u: no host", index);
    Address server = LoopbackPeerAddress(port);

    std::vector<Peer*> peers;
    Event event;
    // Based on the total and not on this client's share, because the phase opens only after every
    // other client has connected as well.
    double setupEnd = Now() + SetupLimit(plan.peers);
    if (!ConnectMany(control, host, server, count, index, setupEnd, &peers))
        return 1;
    while (control.phase.load() != PhaseAllConnected) {
        // If stop is already raised the run is over for another reason, so the client leaves with
        // 0 and adds no failure of its own.
        if (Now() > setupEnd || control.stop.load() != 0) {
            DestroyHost(host);
            return control.stop.load() != 0 ? 0 : Fail(control, "client %u: server never saw every peer", index);
        }
        // The host must be serviced while waiting, or its connected peers would go unanswered
        // until the slowest client is done.
        if (ServiceHost(host, &event, 5) < 0)
            return Fail(control, "client %u: service failed", index);
    }

    // Peer j sends at start + (round + j / count) * interval: evenly spread.
    uint8_t payload[MessageSize] = {};
    double start = Now();
    double cpuAtStart = CpuSeconds();
    uint64_t sentTotal = 0;
    // A limit of its own, 20 s beyond the planned run, so the client still ends if stop is never
    // raised.
    double hardEnd = start + plan.warmup + plan.seconds + 20.0;
    uint32_t next = 0;
    uint64_t round = 0;
    while (control.stop.load(std::memory_order_relaxed) == 0 && Now() < hardEnd) {
        double now = Now();
        // At most one packet per peer goes out in a pass, so a client that has fallen behind still
        // reaches ServiceHost between bursts.
        for (uint32_t sent = 0; sent < count; ++sent) {
            // With 4 peers and an interval of 0.1 s, the due times are 0, 25, 50 and 75 ms after
            // start, then peer 0 again at 100 ms. They are computed from start, not from the last
            // send, so a late pass catches up instead of shifting the whole schedule.
            double due = start + (double(round) + double(next) / double(count)) * plan.interval;
            if (due > now)
                break;
            Packet* packet = CreatePacket(payload, MessageSize, PacketFlagReliable);
            // A result other than 0 means the packet was not taken and still belongs to this side,
            // so it has to be destroyed here.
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
    // Covers the warm-up too, since the clock started with the first send. It shows whether a low
    // delivery rate came from a client that could not keep up.
    SetValues(control, {double(sentTotal) / elapsed, (CpuSeconds() - cpuAtStart) / elapsed}, ClientValues + 2 * index);
    DestroyHost(host);
    return 0;
}

// ------------------------------------------------------------ idle service

struct IdlePlan {
    uint32_t slots;
    int batches;
    int callsPerBatch;
    uint32_t connected = 1; // peers connected to the table, all quiet
};

// Measures calls that find nothing to do. Both ways of setting up leave the same state, a host
// with plan.connected quiet peers in a table of plan.slots.
int IdleServer(Control& control, const IdlePlan& plan) {
    Host* host = nullptr;
    if (plan.connected == 1) {
        if (ServeOne(control, "idle", plan.slots, &host) == nullptr)
            return 1;
    } else {
        host = CreateLoopbackHost(plan.slots);
        if (host == nullptr)
            return Fail(control, "idle: no host");
        control.port = HostPort(host);
        if (!AcceptMany(control, host, plan.connected, Now() + SetupLimit(plan.connected)))
            return 1;
    }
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
        // The clock is read once on each side of a batch, so its own cost is spread over
        // callsPerBatch calls.
        uint64_t begin = NowNs();
        for (int i = 0; i < plan.callsPerBatch; ++i) {
            // The zero time-out keeps waiting out of the figure; a longer one would measure the
            // wait instead of the call.
            if (ServiceHost(host, &event, 0) == 1 && event.type == EventType::Receive)
                DestroyPacket(event.packet);
        }
        uint64_t took = NowNs() - begin;
        if (batch >= 0) {
            // Nanoseconds for the batch become microseconds per call: 100000 ns over 200 calls
            // gives 0.5 us.
            perCall.push_back(double(took) / 1000.0 / plan.callsPerBatch);
            allocations += hooks.allocations - allocationsBefore;
            calls += uint64_t(plan.callsPerBatch);
        }
    }
    // The median keeps a few disturbed batches from moving the result. RunIdleService picks these
    // values by position.
    SetValues(control, {Median(perCall), Minimum(perCall), double(allocations) / double(calls)});
    control.stop = 1;
    DestroyHost(host);
    return 0;
}

// Sends no data of its own. It only keeps the connections serviced until the server has finished
// its batches.
int IdleClient(Control& control, const IdlePlan& plan) {
    Host* host = nullptr;
    if (plan.connected == 1) {
        if (ConnectToServer(control, "idle client", &host) == nullptr)
            return 1;
    } else {
        uint16_t port = WaitForPort(control, 5.0);
        // A missing port leaves host null as well, so one check covers both failures.
        host = port != 0 ? CreateLoopbackHost(plan.connected) : nullptr;
        if (host == nullptr)
            return Fail(control, "idle client: no host");
        std::vector<Peer*> peers;
        if (!ConnectMany(control, host, LoopbackPeerAddress(port), plan.connected, 0,
                         Now() + SetupLimit(plan.connected), &peers))
            return 1;
    }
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

namespace {

// Runs the peers workload for each count, every peer sending one packet per
// `interval(count)` seconds; rows go under `workload`.
void RunPeersCounts(const Settings& settings, Results& results, const char* workload,
                    const std::vector<uint32_t>& counts, const std::function<double(uint32_t)>& interval) {
    double warmup = settings.quick ? 0.02 : 0.3, seconds = settings.quick ? 0.1 : 1.5;
    // Each round visits all counts and adds one sample to each series, so the samples of one count
    // are spread over the whole run rather than taken back to back.
    for (int r = 0; r < settings.repeat; ++r) {
        for (uint32_t count : counts) {
            // Clamped between 1 and count so that no client is left without a peer: a count of 1
            // runs a single client whatever the setting says.
            PeersPlan plan{count, std::max(1, std::min<int>(settings.clientProcesses, int(count))),
                           warmup * settings.timeScale, seconds * settings.timeScale, interval(count)};
            std::vector<Role> roles{[plan](Control& c) { return PeersServer(c, plan); }};
            for (int i = 0; i < plan.clientProcesses; ++i) {
                // The remainder goes to the first clients: 10 peers over 4 processes give 3, 3, 2
                // and 2. The shares must add up to count, because AcceptMany waits for exactly
                // that many.
                uint32_t share = count / uint32_t(plan.clientProcesses) +
                                 (uint32_t(i) < count % uint32_t(plan.clientProcesses) ? 1 : 0);
                roles.push_back([plan, share, i](Control& c) { return PeersClient(c, plan, share, uint32_t(i)); });
            }
            // A fresh block for each run, so no port, phase, stop flag or value carries over from
            // the one before.
            Control* control = new Control();
            // The 30 s on top is longer than the 20 s a client allows itself, leaving the roles
            // time to end on their own first.
            bool ok = RunProcesses(roles, SetupLimit(count) + plan.warmup + plan.seconds + 30.0, control);
            std::string contender = "Kivo N=" + std::to_string(count);
            const std::string where = std::string(workload) + " / " + contender;
            if (!ok || control->valueCount == 0) {
                results.Failure(where + ": " + control->error);
            } else {
                results.Get(workload, contender, "server CPU", "s/s", false).samples.push_back(control->values[0]);
                results.Get(workload, contender, "server CPU per message", "us", false)
                    .samples.push_back(control->values[1]);
                results.Get(workload, contender, "server peak RSS", "MiB", false).samples.push_back(control->values[2]);
                results.Get(workload, contender, "delivered", "msg/s", true).samples.push_back(control->values[3]);
                // The samples above are kept; the failure is recorded next to them.
                if (control->values[5] != 0)
                    results.Failure(where + ": " + std::to_string(int(control->values[5])) +
                                    " peers disconnected while measuring");
            }
            if (settings.verbose) {
                std::fprintf(stderr, "  %s: cpu %.4f s/s, %.2f us/msg, %.1f MiB, %.0f msg/s; clients", where.c_str(),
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

} // namespace

namespace {

// ----------------------------------------------------------------- fan-in

inline constexpr uint32_t FanInPacket = 1356; // one datagram each
// Bounds what a peer has outstanding to 16 * 1356 = 21696 bytes of payload.
inline constexpr size_t FanInHeld = 16;       // queued or in flight per peer

struct FanInPlan {
    uint32_t peers;
    int clientProcesses;
    double warmup;
    double seconds;
};

// The server counts what each peer delivered in the window: the total, Jain's
// fairness index over the peers ((sum x)^2 / (n sum x^2)) and how many
// delivered nothing.
// Every end of the fan-in runs with congestion control (the transport of the
// large-window contender), which is what lets a server that drops shed load
// fairly: each peer paces at what reaches the server.
int FanInServer(Control& control, const FanInPlan& plan) {
    // Applies to hosts created afterwards in this process, so it must come before
    // CreateLoopbackHost, and each client process has to call it for itself.
    TransportHosts(true);
    Host* host = CreateLoopbackHost(plan.peers);
    if (host == nullptr)
        return Fail(control, "server: no host");
    control.port = HostPort(host);
    if (!AcceptMany(control, host, plan.peers, Now() + SetupLimit(plan.peers)))
        return 1;
    control.phase = PhaseAllConnected;
    // Indexed by incomingPeerId, which has to stay below the slot count the host was made with.
    std::vector<uint64_t> bytes(plan.peers, 0);
    double start = Now() + plan.warmup, end = start + plan.seconds;
    uint64_t messages = 0;
    Event event;
    for (double now = Now(); now < end; now = Now()) {
        if (ServiceHost(host, &event, 1) < 0)
            return Fail(control, "server: service failed");
        if (event.type == EventType::Receive) {
            // Packets of the warm-up are freed but not counted. The time is the one read before
            // the service call, so a packet belongs to the moment its pass began.
            if (now >= start) {
                bytes[event.peer->incomingPeerId] += event.packet->dataLength;
                ++messages;
            }
            DestroyPacket(event.packet);
        }
    }
    double sum = 0, starved = 0;
    for (uint64_t b : bytes) {
        sum += double(b);
        starved += b == 0 ? 1 : 0;
    }
    // Peers with no bytes stay in the vector and pull the index down: amounts of 1, 1, 1 and 0
    // give 9 / (4 * 3) = 0.75, while equal amounts give 1.
    const double jain = JainIndex(std::vector<double>(bytes.begin(), bytes.end()));
    SetValues(control, {sum / plan.seconds / 1e6, double(messages) / plan.seconds, jain, starved});
    control.stop = 1;
    DestroyHost(host);
    return 0;
}

// Every peer of the client keeps FanInHeld packets queued or in flight.
int FanInClient(Control& control, const FanInPlan& plan, uint32_t count, uint32_t index) {
    uint16_t port = WaitForPort(control, 5.0);
    TransportHosts(true);
    Host* host = port != 0 ? CreateLoopbackHost(count) : nullptr;
    if (host == nullptr)
        return Fail(control, "client %u: no host", index);
    std::vector<Peer*> peers;
    if (!ConnectMany(control, host, LoopbackPeerAddress(port), count, index, Now() + SetupLimit(plan.peers), &peers))
        return 1;
    std::vector<HeldPackets> held;
    // Needed for correctness, not just speed. HeldPackets declares a destructor and so has no
    // implicit move; growing the vector would copy the rings, and destroying the old ones would
    // release references the copies still count on.
    held.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
        held.emplace_back(FanInHeld);
    std::vector<uint8_t> payload(FanInPacket, 0x5a);
    Event event;
    const double hardEnd = Now() + SetupLimit(plan.peers) + plan.warmup + plan.seconds + 20.0;
    while (control.stop.load(std::memory_order_relaxed) == 0 && Now() < hardEnd) {
        // Until every peer is connected the loop only services the host, so no client gets a head
        // start.
        if (control.phase.load(std::memory_order_relaxed) == PhaseAllConnected) {
            for (uint32_t i = 0; i < count; ++i) {
                // Makes room by dropping packets the library has let go of. The loop below then
                // refills the ring, which keeps each peer's load constant.
                held[i].Reap();
                while (!held[i].Full()) {
                    Packet* packet = CreatePacket(payload.data(), FanInPacket, PacketFlagReliable);
                    if (SendPacket(peers[i], 0, packet) != 0) {
                        DestroyPacket(packet);
                        break; // given up by the server: it shows as starved
                    }
                    // Must follow a successful SendPacket and come before the next service call,
                    // so the extra reference exists before the library can drop its own and free
                    // the packet.
                    held[i].Hold(packet);
                }
            }
        }
        // No waiting here: the loop comes straight back to refill whatever was acknowledged.
        if (ServiceHost(host, &event, 0) < 0)
            return Fail(control, "client %u: service failed", index);
        if (event.type == EventType::Receive)
            DestroyPacket(event.packet);
    }
    // The host goes first so that it drops its references; ReleaseAll then gives up the last ones.
    // The destructors of held later find empty rings.
    DestroyHost(host);
    for (HeldPackets& packets : held)
        packets.ReleaseAll();
    return 0;
}

} // namespace

// Many peers streaming into one server core at once.
void RunFanIn(const Settings& settings, Results& results) {
    const std::vector<uint32_t> counts = settings.quick ? std::vector<uint32_t>{3, 30} : std::vector<uint32_t>{30, 300, 3000};
    const double warmup = (settings.quick ? 0.05 : 0.5) * settings.timeScale;
    const double seconds = (settings.quick ? 0.1 : 1.5) * settings.timeScale;
    for (int r = 0; r < settings.repeat; ++r) {
        for (uint32_t count : counts) {
            // Three clients for every size. The counts used are multiples of 3, so the shares are
            // equal: 10, 100 or 1000 peers each.
            FanInPlan plan{count, 3, warmup, seconds};
            std::vector<Role> roles{[plan](Control& c) { return FanInServer(c, plan); }};
            for (int i = 0; i < plan.clientProcesses; ++i) {
                uint32_t share = count / 3 + (uint32_t(i) < count % 3 ? 1 : 0);
                roles.push_back([plan, share, i](Control& c) { return FanInClient(c, plan, share, uint32_t(i)); });
            }
            Control* control = new Control();
            bool ok = RunProcesses(roles, SetupLimit(count) + warmup + seconds + 40.0, control);
            const std::string contender = "Kivo N=" + std::to_string(count);
            if (!ok || control->valueCount == 0) {
                results.Failure("fanin / " + contender + ": " + control->error);
            } else {
                results.Get("fanin", contender, "delivered", "MB/s", true).samples.push_back(control->values[0]);
                results.Get("fanin", contender, "delivered messages", "msg/s", true).samples.push_back(control->values[1]);
                results.Get("fanin", contender, "Jain's fairness index", "index", true).samples.push_back(control->values[2]);
                results.Get("fanin", contender, "peers that delivered nothing", "peers", false)
                    .samples.push_back(control->values[3]);
            }
            if (settings.verbose)
                std::fprintf(stderr, "  fanin / %s: %.1f MB/s, Jain %.3f, %.0f starved\n", contender.c_str(),
                             control->values[0], control->values[2], control->values[3]);
            delete control;
        }
    }
}

// The interval is the same for every count, so the total load grows with the peers: 100 peers send
// 1000 packets a second and 1000 send 10000.
void RunManyPeers(const Settings& settings, Results& results) {
    RunPeersCounts(settings, results, "peers", settings.quick ? std::vector<uint32_t>{1, 10, 40}
                                                              : std::vector<uint32_t>{1, 100, 1000},
                   [](uint32_t) { return SendInterval; });
}

// The same total load however many peers share it: what a service call
// costs per message as the connected peers grow.
void RunFixedLoad(const Settings& settings, Results& results) {
    const double total = settings.quick ? 1000.0 : 10000.0; // packets a second, all peers together
    // The interval is count / total, so at 10000 packets a second 10 peers each send every 1 ms
    // and 4000 peers every 0.4 s.
    RunPeersCounts(settings, results, "load", settings.quick ? std::vector<uint32_t>{10, 40}
                                                             : std::vector<uint32_t>{10, 100, 1000, 4000},
                   [total](uint32_t count) { return double(count) / total; });
}

void RunIdleService(const Settings& settings, Results& results) {
    std::vector<uint32_t> sizes{1, 64, 1024, 4095};
    int batches = 50, calls = 200;
    if (settings.quick) {
        batches = 5;
        calls = 50;
    }
    // The largest table once more with every slot connected (quiet peers).
    std::vector<IdlePlan> plans;
    // These leave connected at its default of 1, so only the size of the table changes between
    // them.
    for (uint32_t slots : sizes)
        plans.push_back(IdlePlan{slots, batches, calls});
    // A quick run fills a table of 64 instead of the largest one, which avoids 4095 handshakes.
    const uint32_t full = settings.quick ? 64 : sizes.back();
    plans.push_back(IdlePlan{full, batches, calls, full});
    for (int r = 0; r < settings.repeat; ++r) {
        for (const IdlePlan& plan : plans) {
            const uint32_t slots = plan.slots;
            Control* control = new Control();
            bool ok = RunProcesses({[plan](Control& c) { return IdleServer(c, plan); },
                                    [plan](Control& c) { return IdleClient(c, plan); }},
                                   30.0 + SetupLimit(plan.connected), control);
            // The suffix keeps the full table apart from the one of equal size with a single peer;
            // without it both would add samples to the same series.
            std::string contender = "Kivo " + std::to_string(slots) + " slots" +
                                    (plan.connected > 1 ? ", all connected" : "");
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
