// The C++ API's cost: the small and ping-pong workloads written twice, once
// against the interface object of Kivo.h (what a program calls by hand) and
// once against KivoCpp.h, run side by side in pairs. The figure that matters
// is each pair's ratio, C++ API over interface.
#include "KivoSide.h"
#include "Workloads.h"

#include "KivoCpp.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace Bench {

namespace {

using namespace std::chrono_literals;

// Both flavours send the same 64 bytes, so a pair differs only in the API. A sequence number or
// round number is written at the front and the rest stays zero.
inline constexpr uint32_t MessageSize = 64;
// Bounds what a small-message sender keeps outstanding: 2048 packets of 64 bytes, or 131,072 bytes
// of payload.
inline constexpr size_t SmallHeld = 2048;
// The longest single wait of the echo and ping ends. An echo end tests the stop flag only between
// waits, so it may take about this long to notice it.
inline constexpr int WaitMilliseconds = 100;

// One interface object per process, as the factory hands it out.
Kivo::KivoInstance* Interface() {
    // The lambda runs on the first call only and its result is kept. A failure is kept too: later
    // calls return the same null, which the four interface roles test before opening a host.
    static Kivo::KivoInstance* kivo = [] {
        Kivo::KivoInstance* made = nullptr;
        GetKivoInstance(&made);
        if (made != nullptr && made->Initialize() != 0)
            made = nullptr;
        return made;
    }();
    return kivo;
}

// The two ends of one connection through the interface; the server's end
// publishes its port and waits for the client.
Kivo::Host* OpenHost(Kivo::KivoInstance* kivo, Control& control, bool server) {
    // The host is opened on port 0 and the port it really got is read back through HostPort. Only
    // the server may store it in control.port, since that is the value the client's WaitForPort
    // waits for.
    Kivo::Address address = LoopbackPeerAddress(0);
    Kivo::Host* host = kivo->CreateHost(&address, 1, 0, 0);
    if (host != nullptr && server)
        control.port = HostPort(host);
    return host;
}

// Used by both ends. It services the host in 5 ms slices, so that a raised stop flag or the 5
// second deadline is noticed soon, and passes over events other than Connect. Null means time-out,
// stop or a service failure.
Kivo::Peer* AwaitConnect(Kivo::KivoInstance* kivo, Kivo::Host* host, Control& control) {
    double deadline = Now() + 5.0;
    Kivo::Event event;
    while (Now() < deadline && control.stop.load() == 0) {
        if (kivo->ServiceHost(host, &event, 5) < 0)
            return nullptr;
        if (event.type == Kivo::EventType::Connect)
            return event.peer;
    }
    return nullptr;
}

// The client's way in: wait for the server's port, ask for a connection with one channel, then
// wait for it to be made. The peer from ConnectHost is only tested for null; the one returned
// comes from the Connect event, so nothing is sent before the connection stands.
Kivo::Peer* ConnectThrough(Kivo::KivoInstance* kivo, Kivo::Host* host, Control& control) {
    uint16_t port = WaitForPort(control, 5.0);
    if (port == 0)
        return nullptr;
    Kivo::Address address = LoopbackPeerAddress(port);
    if (kivo->ConnectHost(host, &address, 1) == nullptr)
        return nullptr;
    return AwaitConnect(kivo, host, control);
}

// The measuring window opens warmup seconds after the first message arrives, not after the
// connection, and stays open for the given seconds.
struct SmallPlan {
    double warmup;
    double seconds;
};

// Messages delivered per second inside the window.
struct Counter {
    SmallPlan plan;
    // Negative until the first message arrives, then the time at which the window opens.
    double start = -1;
    uint64_t messages = 0;
    uint64_t expected = 0;
    // Checks that messages come in order without a gap, and counts those inside the window. With a
    // warm-up of 0.2 and 1.0 seconds, a first message at 10.0 sets start to 10.2, and messages
    // from 10.2 up to but not including 11.2 count. On false the failure is already recorded, so
    // the caller just returns 1.
    bool Deliver(double now, const uint8_t* data, size_t length, Control& control) {
        uint64_t sequence = 0;
        if (length >= sizeof sequence)
            std::memcpy(&sequence, data, sizeof sequence);
        if (sequence != expected) {
            Fail(control, "receiver: packet %llu where %llu was due", (unsigned long long)sequence,
                 (unsigned long long)expected);
            return false;
        }
        ++expected;
        if (start < 0)
            start = now + plan.warmup;
        if (now >= start && now < start + plan.seconds)
            ++messages;
        return true;
    }
    // Stays false while no message has come, so a receiver that gets no data leaves its loop
    // through its hard limit instead.
    bool Closed(double now) const { return start >= 0 && now >= start + plan.seconds; }
};

// ------------------------------------------------------ through the interface

int InterfaceReceiver(Control& control, const SmallPlan& plan) {
    Kivo::KivoInstance* kivo = Interface();
    Kivo::Host* host = kivo != nullptr ? OpenHost(kivo, control, true) : nullptr;
    if (host == nullptr || AwaitConnect(kivo, host, control) == nullptr)
        return Fail(control, "interface receiver: no connection");
    Counter counter{plan};
    // Ten seconds beyond the planned run: 11.2 seconds with the default plan. It turns a silent
    // sender into a reported failure.
    double hardEnd = Now() + plan.warmup + plan.seconds + 10.0;
    Kivo::Event event;
    // The time is read before ServiceHost waits, so a message can be dated up to about 5 ms before
    // it arrived. CppReceiver reads the clock at the same point, which keeps the pair comparable.
    for (double now = Now(); !counter.Closed(now); now = Now()) {
        if (now > hardEnd || kivo->ServiceHost(host, &event, 5) < 0)
            return Fail(control, "interface receiver: no data or service failed");
        if (event.type == Kivo::EventType::Receive) {
            // The verdict is kept until the packet is destroyed, so that a message out of order
            // does not leak its packet.
            bool ok = counter.Deliver(now, event.packet->data, event.packet->dataLength, control);
            kivo->DestroyPacket(event.packet);
            if (!ok)
                return 1;
        }
    }
    SetValues(control, {double(counter.messages) / plan.seconds});
    // Ends the sender's loop, which would otherwise go on to its own 30 second limit.
    control.stop = 1;
    kivo->DestroyHost(host);
    return 0;
}

// Keeps the connection loaded: every pass refills the held packets to their limit and then
// services the host. It measures nothing itself; the receiver's count is the result.
int InterfaceSender(Control& control) {
    Kivo::KivoInstance* kivo = Interface();
    Kivo::Host* host = kivo != nullptr ? OpenHost(kivo, control, false) : nullptr;
    Kivo::Peer* peer = host != nullptr ? ConnectThrough(kivo, host, control) : nullptr;
    if (peer == nullptr)
        return Fail(control, "interface sender: no connection");
    HeldPackets held(SmallHeld);
    uint8_t payload[MessageSize] = {};
    uint64_t sequence = 0;
    double hardEnd = Now() + 30.0;
    Kivo::Event event;
    while (control.stop.load(std::memory_order_relaxed) == 0 && Now() < hardEnd) {
        held.Reap();
        while (!held.Full()) {
            std::memcpy(payload, &sequence, sizeof sequence);
            Kivo::Packet* packet = kivo->CreatePacket(payload, MessageSize, Kivo::PacketFlagReliable);
            // A refused packet still belongs to the caller and is destroyed here. Only an accepted
            // one is handed to held, and only then does the sequence advance, so the receiver sees
            // no gap.
            if (kivo->SendPacket(peer, 0, packet) != 0) {
                kivo->DestroyPacket(packet);
                return Fail(control, "interface sender: packet refused");
            }
            held.Hold(packet);
            ++sequence;
        }
        // A zero wait returns at once, so the sender goes straight back to refilling.
        if (kivo->ServiceHost(host, &event, 0) < 0)
            return Fail(control, "interface sender: service failed");
        if (event.type == Kivo::EventType::Receive)
            kivo->DestroyPacket(event.packet);
    }
    // Packets may still be queued when the stop flag ends the loop, so the host goes first and
    // held lets go of them afterwards. CppSender keeps the same order.
    kivo->DestroyHost(host);
    held.ReleaseAll();
    return 0;
}

int InterfaceEcho(Control& control) {
    Kivo::KivoInstance* kivo = Interface();
    Kivo::Host* host = kivo != nullptr ? OpenHost(kivo, control, true) : nullptr;
    if (host == nullptr || AwaitConnect(kivo, host, control) == nullptr)
        return Fail(control, "interface echo: no connection");
    double hardEnd = Now() + 60.0;
    Kivo::Event event;
    while (control.stop.load() == 0 && Now() < hardEnd) {
        if (kivo->ServiceHost(host, &event, WaitMilliseconds) < 0)
            return Fail(control, "interface echo: service failed");
        // The received packet itself is sent back without a copy. Sending it gives it away, so it
        // is destroyed here only when the send is refused.
        if (event.type == Kivo::EventType::Receive && kivo->SendPacket(event.peer, 0, event.packet) != 0)
            kivo->DestroyPacket(event.packet);
    }
    kivo->DestroyHost(host);
    return 0;
}

// Round trips in microseconds after the warm-up; stores the median.
struct PingPlan {
    // The warm-up rounds are run in full whatever time they take, and give no samples. After them
    // the run ends at maximumRounds or once the seconds are over, whichever comes first.
    int warmupRounds;
    int maximumRounds;
    double seconds;
};

int InterfacePing(Control& control, const PingPlan& plan) {
    Kivo::KivoInstance* kivo = Interface();
    Kivo::Host* host = kivo != nullptr ? OpenHost(kivo, control, false) : nullptr;
    Kivo::Peer* peer = host != nullptr ? ConnectThrough(kivo, host, control) : nullptr;
    if (peer == nullptr)
        return Fail(control, "interface ping: no connection");
    std::vector<double> samples;
    samples.reserve(size_t(plan.maximumRounds));
    uint8_t payload[MessageSize] = {};
    Kivo::Event event;
    double start = Now();
    // The clock starts before the warm-up, so the warm-up uses up part of plan.seconds. By default
    // rounds 0 to 199 are unmeasured, and measuring ends after round 200,199 or once a second has
    // passed since the start.
    for (int round = 0; round < plan.warmupRounds + plan.maximumRounds &&
                        (round < plan.warmupRounds || Now() - start <= plan.seconds);
         ++round) {
        std::memcpy(payload, &round, sizeof round);
        // Taken before the packet is created, so the cost of making it is part of the round trip,
        // as it is in CppPing.
        uint64_t sentAt = NowNs();
        if (kivo->SendPacket(peer, 0, kivo->CreatePacket(payload, MessageSize, Kivo::PacketFlagReliable)) != 0)
            return Fail(control, "interface ping: refused");
        double giveUp = Now() + 2.0;
        // Events other than Receive are passed over. A single wait may end empty after 100 ms; the
        // round fails only once 2 seconds have gone by.
        do {
            if (kivo->ServiceHost(host, &event, WaitMilliseconds) < 0 || Now() > giveUp)
                return Fail(control, "interface ping: no echo");
        } while (event.type != Kivo::EventType::Receive);
        // Read before the echo is checked and destroyed, which keeps that work out of the sample.
        uint64_t took = NowNs() - sentAt;
        int echoed = -1;
        std::memcpy(&echoed, event.packet->data, sizeof echoed);
        kivo->DestroyPacket(event.packet);
        if (echoed != round)
            return Fail(control, "interface ping: wrong echo");
        // Nanoseconds to microseconds: 25,000 becomes 25.0.
        if (round >= plan.warmupRounds)
            samples.push_back(double(took) / 1000.0);
    }
    SetValues(control, {Median(samples)});
    control.stop = 1;
    kivo->DestroyHost(host);
    return 0;
}

// ----------------------------------------------------- through the C++ API

KivoCpp::Library& CppLibrary() {
    // Starts the C++ API on the very object Interface() returns, so both flavours run on the same
    // implementation. If that fails, an empty Library is kept for the life of the process.
    static KivoCpp::Library library = [] {
        auto started = KivoCpp::Library::Start(Interface());
        return started ? std::move(*started) : KivoCpp::Library();
    }();
    return library;
}

// The counterpart of OpenHost, with the same port 0 and single peer. Failure gives an empty host,
// which callers test before use.
KivoCpp::Host CppHost(Control& control, bool server) {
    auto host = CppLibrary().CreateHost({.address = KivoCpp::LoopbackAddress(0), .peerCount = 1});
    if (!host)
        return {};
    if (server)
        control.port = HostPort(host->Get());
    return std::move(*host);
}

KivoCpp::Peer CppAwaitConnect(KivoCpp::Host& host, Control& control) {
    double deadline = Now() + 5.0;
    while (Now() < deadline && control.stop.load() == 0) {
        auto event = host.Service(5ms);
        if (!event)
            return {};
        if (event->type == KivoCpp::EventType::Connect)
            return event->peer;
    }
    return {};
}

KivoCpp::Peer CppConnect(KivoCpp::Host& host, Control& control) {
    uint16_t port = WaitForPort(control, 5.0);
    if (port == 0 || !host.Connect(KivoCpp::LoopbackAddress(port), 1))
        return {};
    return CppAwaitConnect(host, control);
}

int CppReceiver(Control& control, const SmallPlan& plan) {
    KivoCpp::Host host = CppHost(control, true);
    if (!host || !CppAwaitConnect(host, control))
        return Fail(control, "C++ receiver: no connection");
    Counter counter{plan};
    double hardEnd = Now() + plan.warmup + plan.seconds + 10.0;
    for (double now = Now(); !counter.Closed(now); now = Now()) {
        auto event = host.Service(5ms);
        if (now > hardEnd || !event)
            return Fail(control, "C++ receiver: no data or service failed");
        if (event->type == KivoCpp::EventType::Receive) {
            // The payload is only a view into the event's packet, so it must be used before the
            // event goes out of scope at the end of the pass.
            auto payload = event->Payload();
            if (!counter.Deliver(now, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), control))
                return 1;
        }
    }
    SetValues(control, {double(counter.messages) / plan.seconds});
    control.stop = 1;
    return 0;
}

int CppSender(Control& control) {
    KivoCpp::Host host = CppHost(control, false);
    KivoCpp::Peer peer = host ? CppConnect(host, control) : KivoCpp::Peer();
    if (!peer)
        return Fail(control, "C++ sender: no connection");
    HeldPackets held(SmallHeld);
    uint8_t payload[MessageSize] = {};
    uint64_t sequence = 0;
    double hardEnd = Now() + 30.0;
    while (control.stop.load(std::memory_order_relaxed) == 0 && Now() < hardEnd) {
        held.Reap();
        while (!held.Full()) {
            std::memcpy(payload, &sequence, sizeof sequence);
            auto packet = CppLibrary().CreatePacket(std::as_bytes(std::span(payload)), KivoCpp::Delivery::Reliable);
            if (!packet)
                return Fail(control, "C++ sender: no packet");
            // The pointer has to be taken before the move into Send, which empties the wrapper,
            // and is held only once Send has accepted the packet.
            Kivo::Packet* raw = packet->Get(); // watched, as the interface sender does
            if (!peer.Send(0, std::move(*packet)))
                return Fail(control, "C++ sender: packet refused");
            held.Hold(raw);
            ++sequence;
        }
        if (!host.Service(0ms))
            return Fail(control, "C++ sender: service failed");
    }
    // Without this the host would live until the function returns, after ReleaseAll. The explicit
    // reset gives the order InterfaceSender has.
    host.Reset();
    held.ReleaseAll();
    return 0;
}

int CppEcho(Control& control) {
    KivoCpp::Host host = CppHost(control, true);
    if (!host || !CppAwaitConnect(host, control))
        return Fail(control, "C++ echo: no connection");
    double hardEnd = Now() + 60.0;
    while (control.stop.load() == 0 && Now() < hardEnd) {
        auto event = host.Service(std::chrono::milliseconds(WaitMilliseconds));
        if (!event)
            return Fail(control, "C++ echo: service failed");
        // A refused send is not reported here; the ping end notices it when no echo comes within 2
        // seconds.
        if (event->type == KivoCpp::EventType::Receive)
            (void)event->peer.Send(0, std::move(event->packet)); // the received packet goes straight back
    }
    return 0;
}

int CppPing(Control& control, const PingPlan& plan) {
    KivoCpp::Host host = CppHost(control, false);
    KivoCpp::Peer peer = host ? CppConnect(host, control) : KivoCpp::Peer();
    if (!peer)
        return Fail(control, "C++ ping: no connection");
    std::vector<double> samples;
    samples.reserve(size_t(plan.maximumRounds));
    uint8_t payload[MessageSize] = {};
    double start = Now();
    for (int round = 0; round < plan.warmupRounds + plan.maximumRounds &&
                        (round < plan.warmupRounds || Now() - start <= plan.seconds);
         ++round) {
        std::memcpy(payload, &round, sizeof round);
        uint64_t sentAt = NowNs();
        // The bytes are passed directly, since no pointer to the packet is needed afterwards,
        // unlike in CppSender.
        if (!peer.Send(0, std::as_bytes(std::span(payload)), KivoCpp::Delivery::Reliable))
            return Fail(control, "C++ ping: refused");
        double giveUp = Now() + 2.0;
        // Declared outside the loop because its condition and the code after it read the event.
        // The error is only a starting value, replaced by the first Service.
        KivoCpp::Result<KivoCpp::Event> event = KivoCpp::Error{};
        do {
            event = host.Service(std::chrono::milliseconds(WaitMilliseconds));
            if (!event || Now() > giveUp)
                return Fail(control, "C++ ping: no echo");
        } while (event->type != KivoCpp::EventType::Receive);
        uint64_t took = NowNs() - sentAt;
        int echoed = -1;
        std::memcpy(&echoed, event->Payload().data(), sizeof echoed);
        if (echoed != round)
            return Fail(control, "C++ ping: wrong echo");
        if (round >= plan.warmupRounds)
            samples.push_back(double(took) / 1000.0);
    }
    SetValues(control, {Median(samples)});
    control.stop = 1;
    return 0;
}

// Runs the two flavours in pairs and records each, plus the paired ratio.
void RunPairs(const Settings& settings, Results& results, const char* workload, const char* metric,
              const char* unit, bool higherIsBetter, double limit, const Role& interfaceServer,
              const Role& interfaceClient, const Role& cppServer, const Role& cppClient) {
    // Holds one ratio for each repeat in which both flavours succeeded, so the two figures of a
    // ratio come from neighbouring runs and share the machine's state.
    std::vector<double> ratios;
    for (int r = 0; r < settings.repeat; ++r) {
        double figure[2] = {0, 0};
        bool ok = true;
        const Role* roles[2][2] = {{&interfaceServer, &interfaceClient}, {&cppServer, &cppClient}};
        const char* names[2] = {"interface", "C++ API"};
        for (size_t position = 0; position < 2; ++position) {
            // Figures, roles and names are all indexed by flavour, not by position, so each result
            // lands in its place whichever runs first.
            const size_t flavour = ContenderAt(r, position, 2);
            Control* control = new Control();
            // A run that ends without storing a figure counts as a failure too.
            if (!RunProcesses({*roles[flavour][0], *roles[flavour][1]}, limit, control) || control->valueCount == 0) {
                results.Failure(std::string(workload) + " / " + names[flavour] + ": " + control->error);
                ok = false;
            } else {
                figure[flavour] = control->values[0];
                results.Get(workload, names[flavour], metric, unit, higherIsBetter).samples.push_back(figure[flavour]);
            }
            delete control;
        }
        // C++ API over interface: 190 against 200 gives 0.95. For a message rate a value below 1
        // means the C++ API is slower; for a round trip, a value above 1 does.
        if (ok && figure[0] != 0)
            ratios.push_back(figure[1] / figure[0]);
        if (settings.verbose)
            std::fprintf(stderr, "  %s: interface %.1f, C++ API %.1f %s\n", workload, figure[0], figure[1], unit);
    }
    if (!ratios.empty())
        results.Get(workload, "C++ API", "paired ratio to interface", "x", higherIsBetter).samples = ratios;
}

} // namespace

void RunCppApi(const Settings& settings, Results& results) {
    SmallPlan small{0.2, 1.0};
    PingPlan ping{200, 200000, 1.0};
    if (settings.quick) {
        small = SmallPlan{0.02, 0.05};
        ping = PingPlan{20, 200, 0.05};
    }
    // Only the measured time is scaled, not the warm-up or the round counts. A scale of 2 gives a
    // window of 2 seconds and a process limit of 0.2 + 2.0 + 30 = 32.2 seconds.
    small.seconds *= settings.timeScale;
    ping.seconds *= settings.timeScale;
    RunPairs(settings, results, "cppapi small", "delivered", "msg/s", true, small.warmup + small.seconds + 30.0,
             [&](Control& c) { return InterfaceReceiver(c, small); }, InterfaceSender,
             [&](Control& c) { return CppReceiver(c, small); }, CppSender);
    // Here the client measures and raises the stop flag while the server only echoes, the reverse
    // of the small workload, so it is the client that takes the plan.
    RunPairs(settings, results, "cppapi pingpong", "median round trip", "us", false, ping.seconds + 30.0,
             InterfaceEcho, [&](Control& c) { return InterfacePing(c, ping); }, CppEcho,
             [&](Control& c) { return CppPing(c, ping); });
}

} // namespace Bench
