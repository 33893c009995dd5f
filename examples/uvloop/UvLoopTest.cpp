// A server and a client, each a Kivo host driven by one libuv loop (UvHost.h)
// with an impairment relay between them in the same loop: they converse,
// pass a transfer through 10% loss each way, idle for 10 s, and disconnect.
// The process's CPU time over the idle stretch is printed, not judged (the
// benchmarks measure; this checks that the loop sleeps). Every phase is
// bounded by a watchdog of the loop's own.
#include "UvHost.h"

#include "Netsim.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Kivo;

// Checks two UvHosts against each other across a lossy relay, all on one loop. main builds the
// hosts, the relay and the timers, and Test then steers the run from callbacks: the second Connect
// starts the lines, the last echo starts the transfer, the last transfer packet starts the idle
// timer, and its expiry asks for the disconnect. Both hosts' handlers share one Test, whose phase
// tells them how to read a packet. Success and failure both end in Finish, which closes the
// handles so that uv_run returns and main can report.
constexpr uint32 TransferPackets = 64;
constexpr uint32 TransferPacketLength = 4000; // three fragments each
constexpr uint32 Lines = 10;
constexpr uint64_t IdleMs = 10000;
// One watchdog spans the whole run and is not restarted between phases, so it has to exceed
// IdleMs: 60 s less the 10 s of idling leaves 50 s for everything else.
constexpr uint64_t WatchdogMs = 60000;

// Both ends compute the same byte from its position, so no copy of the data is kept. Packet 10,
// offset 5 gives 310 + 35 + 1 = 346, which wraps to 90. Neighbouring packets differ by 31 at the
// same offset, so a swapped pair shows at byte 0.
uint8 PayloadByte(uint32 packet, uint32 offset) { return uint8(packet * 31u + offset * 7u + 1u); }

// Adds user and system time of the whole process, so the figure covers both hosts and the relay.
// Seconds and microseconds are summed apart: 1 s user and 0 s system with 250000 and 50000
// microseconds give 1.3.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The relay in the loop: a uv_poll for each of its sockets (it opens one per
// client session), and a timer for its next held datagram.
class UvRelay {
public:
    UvRelay(uv_loop_t* loop, KivoNetsim::Relay* relay) : loop_(loop), relay_(relay) {
        uv_timer_init(loop, &timer_);
        timer_.data = this;
    }
    // Lets the relay do what is due, then brings the loop's handles in line with it. It runs on
    // each readable socket and each timer expiry, and main calls it once to register the first
    // sockets. Sockets that already have a poll are skipped, since Step may have opened new ones
    // but the old ones are still watched.
    void Step() {
        relay_->Step(uv_now(loop_));
        for (int fd : relay_->Descriptors()) {
            if (polls_.count(fd) != 0)
                continue;
            // libuv keeps the handle's address from uv_poll_init on, so the handle sits on the
            // heap and only the owning pointer moves into the map.
            auto poll = std::make_unique<uv_poll_t>();
            uv_poll_init(loop_, poll.get(), fd);
            poll->data = this;
            uv_poll_start(poll.get(), UV_READABLE, [](uv_poll_t* handle, int, int) {
                static_cast<UvRelay*>(handle->data)->Step();
            });
            polls_[fd] = std::move(poll);
        }
        const uint64_t next = relay_->NextEventMs();
        if (next == KivoNetsim::Never) {
            uv_timer_stop(&timer_);
            return;
        }
        const uint64_t now = uv_now(loop_);
        // The timer is one-shot and set again by each Step. NextEventMs is on the same clock as
        // uv_now: an event at 1005 with now at 1000 waits 5 ms. One already past waits 0, where a
        // plain unsigned subtraction would wrap to a huge delay.
        uv_timer_start(&timer_, [](uv_timer_t* handle) { static_cast<UvRelay*>(handle->data)->Step(); },
                       next > now ? next - now : 0, 0);
    }
    // The polls stay in the map after uv_close, because libuv still uses their memory until the
    // loop has finished closing them. This object must therefore outlive uv_run.
    void Close() {
        uv_timer_stop(&timer_);
        uv_close(reinterpret_cast<uv_handle_t*>(&timer_), nullptr);
        for (auto& [fd, poll] : polls_) {
            uv_poll_stop(poll.get());
            uv_close(reinterpret_cast<uv_handle_t*>(poll.get()), nullptr);
        }
    }

private:
    uv_loop_t* loop_;
    KivoNetsim::Relay* relay_;
    uv_timer_t timer_{};
    std::map<int, std::unique_ptr<uv_poll_t>> polls_;
};

// A passing run goes through these in order, without skipping or repeating one.
enum class Phase { Connecting, Conversing, Transferring, Idling, Disconnecting, Done };

// Both hosts report into this one object, so connects and disconnects count the two ends together
// and reach 2 when both have seen the event. All callbacks run on the loop's thread, so the fields
// need no lock.
struct Test {
    KivoInstance* kivo = nullptr;
    const KivoExtensions* extensions = nullptr;
    uv_loop_t* loop = nullptr;
    uvexample::UvHost* server = nullptr;
    uvexample::UvHost* client = nullptr;
    UvRelay* relay = nullptr;
    Peer* clientPeer = nullptr;
    Phase phase = Phase::Connecting;
    unsigned connects = 0, disconnects = 0, echoes = 0;
    // Index of the transfer packet due next. It also feeds PayloadByte, so a missing, repeated or
    // swapped packet shows up as differing bytes.
    uint32 nextExpected = 0;
    std::string failure;
    bool finished = false;
    double idleCpuStart = 0;
    uv_timer_t phaseTimer{};
    uv_timer_t watchdog{};

    // Keeps only the first reason, as later ones may just follow from it. main takes a recorded
    // reason as the sign of a failed run.
    void Fail(const std::string& why) {
        if (failure.empty())
            failure = why;
        Finish();
    }
    // Can be reached more than once, for instance when a further event arrives in the same service
    // batch after a failure; the flag keeps the handles from being closed twice. Both timers are
    // closed here even if never started, which is why main initialises them before the loop runs.
    void Finish() {
        if (finished)
            return;
        finished = true;
        uv_timer_stop(&watchdog);
        uv_timer_stop(&phaseTimer);
        server->Close();
        client->Close();
        relay->Close();
        uv_close(reinterpret_cast<uv_handle_t*>(&phaseTimer), nullptr);
        uv_close(reinterpret_cast<uv_handle_t*>(&watchdog), nullptr);
    }
    void Send(Peer* peer, const void* data, uint32 length) {
        Packet* packet = kivo->CreatePacket(data, length, PacketFlagReliable);
        // A refused packet still belongs to the caller and has to be destroyed here; an accepted
        // one must not be touched again.
        const SendRefusal refusal = extensions->SendPacketChecked(peer, 0, packet);
        if (refusal != SendRefusal::None) {
            kivo->DestroyPacket(packet);
            Fail("a send was refused: " + std::to_string(int(refusal)));
        }
    }
    // May run inside the server's event handler, if its Connect is the second to arrive. The
    // client's host is not being serviced then, so the flush is what sends the queued lines at
    // once.
    void StartConversation() {
        phase = Phase::Conversing;
        for (uint32 i = 0; i < Lines; ++i) {
            const std::string line = "line " + std::to_string(i);
            Send(clientPeer, line.data(), uint32(line.size()));
        }
        client->Flush();
    }
    // Queues all 64 packets in one go, 256000 bytes, and leaves pacing and resending to the
    // library.
    void StartTransfer() {
        phase = Phase::Transferring;
        std::vector<uint8> bytes(TransferPacketLength);
        for (uint32 p = 0; p < TransferPackets; ++p) {
            for (uint32 i = 0; i < TransferPacketLength; ++i)
                bytes[i] = PayloadByte(p, i);
            Send(clientPeer, bytes.data(), TransferPacketLength);
        }
        client->Flush();
    }
    // Starts when the server has the last transfer packet, so the first moments of the measured
    // stretch can still include the transfer's closing acknowledgements.
    void StartIdling() {
        phase = Phase::Idling;
        idleCpuStart = CpuSeconds();
        phaseTimer.data = this;
        uv_timer_start(&phaseTimer, [](uv_timer_t* handle) { static_cast<Test*>(handle->data)->StopIdling(); },
                       IdleMs, 0);
    }
    // Turns the CPU seconds into a share of the idle time: 0.02 s over 10 s prints as 20.0 ms and
    // 0.200%. The wake-up counts cover the whole run, not just this stretch.
    void StopIdling() {
        const double cpu = CpuSeconds() - idleCpuStart;
        std::printf("idle: %.1f ms of CPU over %.1f s (%.3f%%), %lu server and %lu client wake-ups in all\n",
                    cpu * 1000, double(IdleMs) / 1000, 100.0 * cpu / (double(IdleMs) / 1000), server->wakeUps(),
                    client->wakeUps());
        PeerStatistics figures{};
        extensions->GetPeerStatistics(clientPeer, &figures, sizeof figures);
        // Both loss figures are fractions of 65536, so 6554 prints as 10.0%.
        std::printf("client: %llu datagrams out, %llu in, %llu commands resent, round trip %u ms, loss %.1f%% out "
                    "and %.1f%% in\n",
                    static_cast<unsigned long long>(figures.datagramsSent),
                    static_cast<unsigned long long>(figures.datagramsReceived),
                    static_cast<unsigned long long>(figures.commandsResent), figures.roundTripTime,
                    100.0 * figures.packetLoss / 65536, 100.0 * figures.incomingLoss / 65536);
        // The phase changes before the disconnect is asked for, because MaybeDone treats a
        // Disconnect event in an earlier phase as a failure.
        phase = Phase::Disconnecting;
        kivo->DisconnectPeer(clientPeer);
        client->Flush();
    }

    void OnServerEvent(const Event& event) {
        switch (event.type) {
        case EventType::Connect: ++connects; break;
        case EventType::Disconnect: ++disconnects; break;
        case EventType::Receive:
            // The client leaves Conversing only after the last echo is back, so the server has
            // seen every line by then and what follows is transfer data.
            if (phase == Phase::Conversing) {
                Send(event.peer, event.packet->data, event.packet->dataLength); // the echo
            } else if (phase == Phase::Transferring) {
                if (event.packet->dataLength != TransferPacketLength)
                    Fail("a transfer packet of the wrong length");
                // Stops at the first difference, since Fail records a reason and the loop
                // condition checks for it.
                for (uint32 i = 0; i < event.packet->dataLength && failure.empty(); ++i)
                    if (event.packet->data[i] != PayloadByte(nextExpected, i))
                        Fail("transfer packet " + std::to_string(nextExpected) + " differs at byte " +
                             std::to_string(i));
                if (++nextExpected == TransferPackets)
                    StartIdling();
            }
            kivo->DestroyPacket(event.packet);
            break;
        default: break;
        }
        MaybeDone();
    }
    void OnClientEvent(const Event& event) {
        switch (event.type) {
        case EventType::Connect: ++connects; break;
        case EventType::Disconnect: ++disconnects; break;
        case EventType::Receive: {
            const std::string expected = "line " + std::to_string(echoes);
            if (std::string(reinterpret_cast<const char*>(event.packet->data), event.packet->dataLength) != expected)
                Fail("echo " + std::to_string(echoes) + " is not " + expected);
            kivo->DestroyPacket(event.packet);
            if (++echoes == Lines)
                StartTransfer();
            break;
        }
        default: break;
        }
        MaybeDone();
    }
    // Called after each event of either host, so it does not matter which end connects or
    // disconnects last. One Disconnect while disconnecting changes nothing; the second ends the
    // run.
    void MaybeDone() {
        if (phase == Phase::Connecting && connects == 2)
            StartConversation();
        if (phase == Phase::Disconnecting && disconnects == 2) {
            phase = Phase::Done;
            Finish();
        } else if (disconnects > 0 && phase != Phase::Disconnecting && phase != Phase::Done) {
            Fail("a connection ended early");
        }
    }
};

} // namespace

// The interface object lives as long as the process, held here.
KivoInstance* instance = nullptr;

int main() {
    Test test;
    if (GetKivoInstance(&instance) != 1 || instance->Initialize() != 0)
        return 1;
    test.kivo = instance;
    test.extensions = GetKivoExtensions(test.kivo);
    if (!uvexample::UvHost::Usable(test.extensions) || !KIVO_HAS_EXTENSION(test.extensions, SendPacketChecked)) {
        std::fprintf(stderr, "the library has no event-loop operations\n");
        return 1;
    }
    // Port 0 lets the system choose, so the test does not collide with a port in use. The client's
    // host is bound to loopback in the same way.
    Address serverAddress{0, 0};
    if (test.kivo->SetAddressHost(&serverAddress, "127.0.0.1") != 0)
        return 1;
    Host* server = test.kivo->CreateHost(&serverAddress, 4, 0, 0);
    Host* client = test.kivo->CreateHost(&serverAddress, 1, 0, 0);
    if (server == nullptr || client == nullptr)
        return 1;
    Address bound{};
    // The relay needs the real port to forward to, so it is read back before the relay is
    // configured.
    if (test.extensions->GetHostAddress(server, &bound) != 0 || bound.port == 0) {
        std::fprintf(stderr, "the server's bound port is not known\n");
        return 1;
    }

    KivoNetsim::Config config;
    config.server = KivoNetsim::Endpoint{KivoNetsim::Loopback1, bound.port};
    config.seed = 28;
    // Loss applies to each direction separately, so a datagram and its answer both get through
    // about 81% of the time (0.9 x 0.9). The 5 ms delays add up to about 10 ms per round trip.
    config.toServer.lossPercent = 10;
    config.toClient.lossPercent = 10;
    config.toServer.delayMs = config.toClient.delayMs = 5;
    config.toServer.maxConsecutiveLosses = config.toClient.maxConsecutiveLosses = 4;
    KivoNetsim::Relay relay(config);
    std::string error;
    if (!relay.Open(&error)) {
        std::fprintf(stderr, "relay: %s\n", error.c_str());
        return 1;
    }

    test.loop = uv_default_loop();
    uvexample::UvHost serverLoop(test.kivo, test.extensions, server);
    uvexample::UvHost clientLoop(test.kivo, test.extensions, client);
    UvRelay relayLoop(test.loop, &relay);
    // Test has to hold these pointers before the hosts start, because Start services the host at
    // once and an event may already lead to Finish.
    test.server = &serverLoop;
    test.client = &clientLoop;
    test.relay = &relayLoop;
    uv_timer_init(test.loop, &test.phaseTimer);
    uv_timer_init(test.loop, &test.watchdog);
    test.watchdog.data = &test;
    uv_timer_start(&test.watchdog, [](uv_timer_t* handle) {
        static_cast<Test*>(handle->data)->Fail("the watchdog fired");
    }, WatchdogMs, 0);

    // The client is given the relay's port in place of the server's, so its traffic has to pass
    // through the relay.
    Address relayAddress = serverAddress;
    relayAddress.port = relay.ListenEndpoint().port;
    test.clientPeer = test.kivo->ConnectHost(client, &relayAddress, 1);
    if (test.clientPeer == nullptr)
        return 1;
    serverLoop.Start(test.loop, [&](const Event& event) { test.OnServerEvent(event); });
    clientLoop.Start(test.loop, [&](const Event& event) { test.OnClientEvent(event); });
    // The relay's sockets are open but not yet watched; this first Step registers them. Datagrams
    // the client has already sent wait in the socket until then.
    relayLoop.Step();
    // Returns once Finish has closed the handles. The hosts are destroyed only afterwards, as a
    // socket must not be closed while a poll handle still watches it.
    uv_run(test.loop, UV_RUN_DEFAULT);

    const KivoNetsim::Stats& stats = relay.stats();
    std::printf("relay: %llu of %llu datagrams to the server lost, %llu of %llu to the client\n",
                static_cast<unsigned long long>(stats.toServer.lost),
                static_cast<unsigned long long>(stats.toServer.received),
                static_cast<unsigned long long>(stats.toClient.lost),
                static_cast<unsigned long long>(stats.toClient.received));
    test.kivo->DestroyHost(client);
    test.kivo->DestroyHost(server);
    uv_loop_close(test.loop);
    test.kivo->Deinitialize();
    if (!test.failure.empty()) {
        std::printf("FAILED: %s\n", test.failure.c_str());
        return 1;
    }
    std::printf("passed: %u lines echoed, %u packets of %u bytes through loss, both ends disconnected\n", Lines,
                TransferPackets, TransferPacketLength);
    return 0;
}
