// The bottleneck workload: Kivo hosts with the large window and congestion
// control, through the relay of tools/netsim with a 10 Mbit/s link behind a
// queue of 50 ms of its rate and 20 ms of delay each way (a 40 ms round
// trip), in three runs of every round:
//   bulk and game    one bulk flow with a 60 Hz unreliable "game" channel on
//                    the same connection, the game alone first: link use and
//                    how much the game's one-way delay grows once bulk runs;
//   two Kivo flows   the second joining the first a second later: Jain's
//                    index of their goodputs;
//   Kivo beside TCP  one bulk flow and one TCP stream through the relay's
//                    TCP side, which takes the same link: their shares.
// Every end is a process of its own on one machine, so the game's send
// stamps and the receiver's clock are the same monotonic clock. Every run
// follows one schedule in seconds from its start, taken before the
// processes fork.
#include "KivoSide.h"
#include "Workloads.h"

#include "service/Service.h"

#include "Netsim.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Bench {

namespace {

using namespace Kivo;

inline constexpr uint64_t LinkBitsPerSecond = 10000000;
inline constexpr double LinkBytesPerSecond = double(LinkBitsPerSecond) / 8.0;
inline constexpr uint32_t LinkDelayMs = 20;
// 62,500 bytes: a little more than the 50,000 the link carries in a round
// trip, the rule of thumb for a router's buffer.
inline constexpr uint64_t QueueBytes = LinkBitsPerSecond / 8 / 20;

inline constexpr uint32_t BulkSize = 1356; // one datagram each, as in bulk
inline constexpr size_t BulkHeld = 256;
inline constexpr uint8_t BulkChannel = 0;
inline constexpr uint8_t GameChannel = 1;
inline constexpr uint32_t GameSize = 64; // a send stamp and a number, padded
inline constexpr double GameInterval = 1.0 / 60.0;

// Seconds from a run's start; a negative time is "never".
struct LinkRun {
    const char* name;
    double bulkFrom[2]; // each Kivo flow's bulk; the second flow exists when >= 0
    double gameFrom;    // the first flow's game channel
    double aloneFrom, aloneTo; // the game measured alone
    double tcpFrom;     // a TCP stream through the same link
    double measureFrom, measureTo;

    int Flows() const { return bulkFrom[1] >= 0 ? 2 : 1; }
    double HardLimit() const { return measureTo + 15.0; }
};

// Values: the receiver's at 0..15, flow i's sender at 16 + 16 i, the TCP
// receiver's at 48.
inline constexpr size_t FlowValues = 16;
inline constexpr size_t TcpValues = 48;
enum ReceiverValue : size_t {
    FlowBytes = 0, // two: each flow's bulk bytes in the measuring window
    AloneP99 = 2,
    BusyP99,
    AloneGot,
    BusyGot,
    AloneMedian,
    BusyMedian,
    Delivered, // two: each flow's bulk packets over the whole run
};
enum SenderValue : size_t {
    GameSentAlone = 0,
    GameSentBusy,
    Resent,
    ResentEarly,
    PacingRate,
    CongestionWindow,
    RoundTrip,
    LowestRoundTrip,
    ThrottleDropped,
};

bool Within(double t, double from, double to) { return t >= from && t < to; }

int LinkReceiver(Control& control, const LinkRun& run, double epoch) {
    TransportHosts(true);
    Host* host = CreateLoopbackHost(2);
    if (host == nullptr)
        return Fail(control, "receiver: no host");
    control.port = HostPort(host);
    std::vector<double> alone, busy; // game one-way delays, ms
    alone.reserve(1024);
    busy.reserve(4096);
    uint64_t bytes[2] = {0, 0};
    uint64_t expected[2] = {0, 0};
    const double end = epoch + run.measureTo, hardEnd = epoch + run.HardLimit();
    Event event;
    for (double now = Now(); now < end; now = Now()) {
        if (now > hardEnd)
            return Fail(control, "receiver: overran");
        if (ServiceHost(host, &event, 1) < 0)
            return Fail(control, "receiver: service failed");
        if (event.type == EventType::Disconnect)
            return Fail(control, "receiver: a sender left");
        if (event.type != EventType::Receive)
            continue;
        const Packet* packet = event.packet;
        const double t = now - epoch;
        uint64_t first = 0;
        if (packet->dataLength >= sizeof first)
            std::memcpy(&first, packet->data, sizeof first);
        if (event.channelId == GameChannel) {
            // The sender's stamp, on this same clock.
            const double sent = double(first) * 1e-9 - epoch;
            const double delay = (double(NowNs()) - double(first)) * 1e-6;
            if (Within(sent, run.aloneFrom, run.aloneTo))
                alone.push_back(delay);
            else if (Within(sent, run.measureFrom, run.measureTo))
                busy.push_back(delay);
        } else {
            const size_t flow = event.peer->incomingPeerId & 1;
            if (first != expected[flow]) {
                DestroyPacket(event.packet);
                return Fail(control, "receiver: packet %llu arrived where %llu was due", (unsigned long long)first,
                            (unsigned long long)expected[flow]);
            }
            expected[flow] = first + 1;
            if (Within(t, run.measureFrom, run.measureTo))
                bytes[flow] += packet->dataLength;
        }
        DestroyPacket(event.packet);
    }
    SetValues(control, {double(bytes[0]), double(bytes[1]), Percentile(alone, 0.99), Percentile(busy, 0.99),
                        double(alone.size()), double(busy.size()), Median(alone), Median(busy), double(expected[0]),
                        double(expected[1])});
    control.stop = 1;
    DestroyHost(host);
    return 0;
}

int LinkSender(Control& control, const LinkRun& run, double epoch, size_t flow) {
    TransportHosts(true);
    Host* host = nullptr;
    char who[32];
    std::snprintf(who, sizeof who, "sender %zu", flow);
    Peer* peer = ConnectThroughRelay(control, who, &host, 2);
    if (peer == nullptr)
        return 1;
    HeldPackets held(BulkHeld);
    std::vector<uint8_t> payload(BulkSize, 0x5a);
    uint8_t game[GameSize] = {};
    const bool withGame = flow == 0 && run.gameFrom >= 0;
    double nextGame = run.gameFrom;
    uint64_t sequence = 0, gameSequence = 0;
    double sentAlone = 0, sentBusy = 0;
    const double hardEnd = epoch + run.HardLimit();
    Event event;
    while (control.stop.load(std::memory_order_relaxed) == 0) {
        const double now = Now();
        if (now > hardEnd)
            return Fail(control, "%s: overran", who);
        const double t = now - epoch;
        if (t >= run.bulkFrom[flow]) {
            held.Reap();
            while (!held.Full()) {
                std::memcpy(payload.data(), &sequence, sizeof sequence);
                Packet* packet = CreatePacket(payload.data(), BulkSize, PacketFlagReliable);
                if (SendPacket(peer, BulkChannel, packet) != 0) {
                    DestroyPacket(packet);
                    return Fail(control, "%s: packet refused", who);
                }
                held.Hold(packet);
                ++sequence;
            }
        }
        if (withGame && t >= nextGame) {
            const uint64_t stamp = NowNs();
            std::memcpy(game, &stamp, sizeof stamp);
            std::memcpy(game + sizeof stamp, &gameSequence, sizeof gameSequence);
            ++gameSequence;
            Packet* packet = CreatePacket(game, GameSize, 0);
            if (SendPacket(peer, GameChannel, packet) != 0)
                DestroyPacket(packet);
            sentAlone += Within(t, run.aloneFrom, run.aloneTo) ? 1 : 0;
            sentBusy += Within(t, run.measureFrom, run.measureTo) ? 1 : 0;
            // A tick missed is skipped, not sent late in a burst.
            nextGame = std::max(nextGame + GameInterval, t);
        }
        // The wait ends early for a datagram or the library's own timers.
        const uint32_t wait = withGame && nextGame - t < 0.001 ? 0 : 1;
        if (ServiceHost(host, &event, wait) < 0)
            return Fail(control, "%s: service failed", who);
        if (event.type == EventType::Receive)
            DestroyPacket(event.packet);
        else if (event.type == EventType::Disconnect)
            return Fail(control, "%s: the receiver gave up", who);
    }
    PeerStatistics figures{};
    GetPeerStatistics(peer, &figures, sizeof figures);
    SetValues(control,
              {sentAlone, sentBusy, double(figures.commandsResent), double(figures.commandsResentEarly),
               double(figures.pacingRate), double(figures.congestionWindow), double(figures.roundTripMicros),
               double(figures.lowestRoundTripMicros), double(figures.throttleDropped)},
              FlowValues * (1 + flow));
    DestroyHost(host);
    held.ReleaseAll();
    return 0;
}

int TcpSink(Control& control, const LinkRun& run, double epoch) {
    int fd = ServeTcp(control, control.tcpPort, "tcp receiver");
    if (fd < 0)
        return 1;
    std::vector<uint8_t> buffer(65536);
    uint64_t bytes = 0;
    // Runs to the end of the window whoever stops first: the window is the
    // same for every end.
    for (double now = Now(); now < epoch + run.measureTo; now = Now()) {
        ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        if (got > 0) {
            bytes += Within(now - epoch, run.measureFrom, run.measureTo) ? uint64_t(got) : 0;
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            if (Now() >= epoch + run.measureTo)
                break; // the run stopped as the window closed
            return Fail(control, "tcp receiver: the stream ended early");
        }
        pollfd wait{fd, POLLIN, 0};
        poll(&wait, 1, 5);
    }
    SetValues(control, {double(bytes)}, TcpValues);
    close(fd);
    return 0;
}

int TcpSource(Control& control, const LinkRun& run, double epoch) {
    const uint16_t port = WaitForPort(control, control.relayTcpPort, 5.0);
    int fd = port == 0 ? -1 : TcpConnect(port, 5.0);
    if (fd < 0)
        return Fail(control, "tcp sender: could not connect through the relay");
    std::vector<uint8_t> block(65536, 0x5a);
    while (Now() - epoch < run.tcpFrom && control.stop.load() == 0)
        SleepSeconds(0.001);
    const double hardEnd = epoch + run.HardLimit();
    while (control.stop.load(std::memory_order_relaxed) == 0 && Now() < hardEnd) {
        // The send time-out brings a blocked writer back to see the stop flag.
        if (send(fd, block.data(), block.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != EWOULDBLOCK &&
            errno != EINTR)
            break; // the receiver has gone
    }
    close(fd);
    return 0;
}

KivoNetsim::Config LinkConfig(const LinkRun& run, const Settings& settings) {
    KivoNetsim::Config config;
    config.seed = 11;
    for (KivoNetsim::Impairment* way : {&config.toServer, &config.toClient}) {
        way->bottleneck.rateBitsPerSecond = LinkBitsPerSecond;
        way->bottleneck.queueBytes = QueueBytes;
        way->bottleneck.codel = settings.codel;
        way->delayMs = LinkDelayMs;
    }
    config.tcp.enabled = run.tcpFrom >= 0;
    return config;
}

bool RunLink(const LinkRun& run, const Settings& settings, Control* result) {
    const double epoch = Now();
    std::vector<Role> roles{[&](Control& c) { return LinkReceiver(c, run, epoch); }};
    for (size_t flow = 0; flow < size_t(run.Flows()); ++flow)
        roles.push_back([&run, epoch, flow](Control& c) { return LinkSender(c, run, epoch, flow); });
    const KivoNetsim::Config config = LinkConfig(run, settings);
    roles.push_back([&](Control& c) { return RunRelay(c, config, run.HardLimit()); });
    if (run.tcpFrom >= 0) {
        roles.push_back([&](Control& c) { return TcpSink(c, run, epoch); });
        roles.push_back([&](Control& c) { return TcpSource(c, run, epoch); });
    }
    return RunProcesses(roles, run.HardLimit() + 5.0, result);
}

void Scale(LinkRun& run, double scale) {
    for (double* t : {&run.bulkFrom[0], &run.bulkFrom[1], &run.gameFrom, &run.aloneFrom, &run.aloneTo, &run.tcpFrom,
                      &run.measureFrom, &run.measureTo})
        *t *= scale;
}

} // namespace

// Three rounds by default (each about 35 s); --quick runs the same schedule
// shortened to well under a second a run.
void RunBottleneck(const Settings& settings, Results& results) {
    const char* queue = settings.codel ? ", CoDel" : "";
    const std::string gameName = std::string("bulk and game") + queue;
    const std::string twoName = std::string("two Kivo flows") + queue;
    const std::string tcpName = std::string("Kivo beside TCP") + queue;
    //                 name               bulk          game  alone       tcp   measured
    LinkRun game{gameName.c_str(), {3.0, -1}, 0.5, 1.0, 3.0, -1, 6.0, 12.0};
    LinkRun two{twoName.c_str(), {0.5, 1.5}, -1, 0, 0, -1, 5.0, 11.0};
    LinkRun tcp{tcpName.c_str(), {0.5, -1}, -1, 0, 0, 0.5, 4.0, 10.0};
    if (settings.quick) {
        game = LinkRun{game.name, {0.2, -1}, 0.1, 0.1, 0.2, -1, 0.3, 0.4};
        two = LinkRun{two.name, {0.1, 0.15}, -1, 0, 0, -1, 0.25, 0.4};
        tcp = LinkRun{tcp.name, {0.1, -1}, -1, 0, 0, 0.1, 0.25, 0.4};
    }
    for (LinkRun* run : {&game, &two, &tcp})
        Scale(*run, settings.timeScale);
    const int repeat = RelayedRuns(settings, 3);
    auto record = [&](const LinkRun& run, const char* metric, const char* unit, bool higherIsBetter, double value) {
        results.Get("bottleneck", run.name, metric, unit, higherIsBetter).samples.push_back(value);
    };
    for (int r = 0; r < repeat; ++r) {
        for (const LinkRun* run : {&game, &two, &tcp}) {
            Control* control = new Control();
            const double* v = control->values;
            if (!RunLink(*run, settings, control) || control->valueCount == 0) {
                results.Failure(std::string("bottleneck / ") + run->name + ": " + control->error);
                delete control;
                continue;
            }
            const double seconds = run->measureTo - run->measureFrom;
            const double kivo = (v[FlowBytes] + v[FlowBytes + 1]) / seconds;
            record(*run, "goodput", "MB/s", true, kivo / 1e6);
            record(*run, "link used", "fraction", true, (kivo + v[TcpValues] / seconds) / LinkBytesPerSecond);
            // Over the whole run, towards the receiver.
            const double* link = v + RelayValues;
            const double dropped = link[LinkDroppedFull] + link[LinkDroppedCodel];
            record(*run, "dropped at the queue", "fraction", false, dropped / (dropped + link[LinkPassed]));
            // Beside the drops: what is resent beyond them took the link twice.
            double resent = 0, delivered = 0;
            for (size_t flow = 0; flow < size_t(run->Flows()); ++flow) {
                resent += v[FlowValues * (1 + flow) + Resent];
                delivered += v[Delivered + flow];
            }
            record(*run, "resent per packet delivered", "fraction", false, delivered > 0 ? resent / delivered : 0.0);
            if (run == &game) {
                record(*run, "game p99 alone", "ms", false, v[AloneP99]);
                record(*run, "game p99 with bulk", "ms", false, v[BusyP99]);
                record(*run, "game p99 growth", "ms", false, v[BusyP99] - v[AloneP99]);
                const double sent = v[FlowValues + GameSentBusy];
                record(*run, "game lost with bulk", "fraction", false, sent > 0 ? 1.0 - v[BusyGot] / sent : 0.0);
            } else if (run == &two) {
                record(*run, "Jain's fairness index", "index", true, JainIndex({v[FlowBytes], v[FlowBytes + 1]}));
            } else {
                record(*run, "TCP goodput", "MB/s", true, v[TcpValues] / seconds / 1e6);
                record(*run, "share to TCP's", "x", true, v[TcpValues] > 0 ? v[FlowBytes] / v[TcpValues] : 0.0);
            }
            if (settings.verbose) {
                std::fprintf(stderr, "  bottleneck / %s: flows %.2f and %.2f Mbit/s, TCP %.2f Mbit/s", run->name,
                             v[FlowBytes] * 8e-6 / seconds, v[FlowBytes + 1] * 8e-6 / seconds,
                             v[TcpValues] * 8e-6 / seconds);
                if (run == &game)
                    std::fprintf(stderr, "; game p50/p99 %.1f/%.1f ms alone, %.1f/%.1f ms with bulk, %.0f of %.0f",
                                 v[AloneMedian], v[AloneP99], v[BusyMedian], v[BusyP99], v[BusyGot],
                                 v[FlowValues + GameSentBusy]);
                const double* back = link + LinkValuesPerWay;
                std::fprintf(stderr,
                             "; link: %.0f passed, %.0f dropped full, %.0f by CoDel, queue up to %.0f bytes; "
                             "back: %.0f passed, %.0f dropped\n",
                             link[LinkPassed], link[LinkDroppedFull], link[LinkDroppedCodel], link[LinkHighWater],
                             back[LinkPassed], back[LinkDroppedFull] + back[LinkDroppedCodel]);
                for (int flow = 0; flow < run->Flows(); ++flow) {
                    const double* s = v + FlowValues * size_t(1 + flow);
                    std::fprintf(stderr,
                                 "    flow %d: %.0f resent (%.0f early), pacing %.2f Mbit/s, window %.0f bytes, "
                                 "round trip %.1f ms (least %.1f), %.0f throttled, %.0f packets delivered\n",
                                 flow, s[Resent], s[ResentEarly], s[PacingRate] * 8e-6, s[CongestionWindow],
                                 s[RoundTrip] / 1000, s[LowestRoundTrip] / 1000, s[ThrottleDropped],
                                 v[Delivered + size_t(flow)]);
                }
            }
            delete control;
        }
    }
}

} // namespace Bench
