// Per-datagram costs, with Google Benchmark: building one full datagram of 32
// small reliable commands, and handling one received datagram of 32 commands
// in three shapes. Each figure comes with the allocations counted inside the
// measured calls, per datagram.
//
// The peer is made connected by hand (no handshake, no second process): the
// send path writes to a loopback socket nobody reads, or to the sink, and the
// receive path is fed from the host's receive area with no system call.
#include "Hooks.h"
#include "KivoSide.h"
#include "Workloads.h"

#include "core/List.h"
#include "core/Memory.h"
#include "core/ServiceTime.h"
#include "host/Host.h"
#include "host/SecureHost.h"
#include "outgoing/Outgoing.h"
#include "peer/Peer.h"
#include "platform/Endpoint.h"
#include "platform/Platform.h"
#include "protocol/ByteOrder.h"
#include "protocol/Protocol.h"
#include "protocol/SecureWire.h"
#include "service/Service.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <unistd.h>

namespace Bench {

namespace {

using namespace Kivo;

inline constexpr uint32_t CommandsPerDatagram = 32;
// 32 commands of 12 + 16 bytes and the header fit one 1400-byte datagram.
inline constexpr uint32_t SmallPayload = 16;
inline constexpr uint32_t TestChallenge = 0x12345678;

struct Fixture {
    Host* host = nullptr;
    Peer* peer = nullptr;
    int sinkSocket = -1;

    Fixture() = default;
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;
    ~Fixture() {
        if (host != nullptr)
            DestroyHost(host);
        if (sinkSocket >= 0)
            close(sinkSocket);
    }
};

// A host with one slot, made connected to a loopback socket that is never
// read. The slot is taken the library's way (ConnectHost), then its Connect
// is dropped and the record finished by hand, as the handshake would leave it.
// False, with the benchmark marked skipped, when it cannot be made.
bool MakeFixture(benchmark::State& state, Fixture& fixture) {
    fixture.host = CreateLoopbackHost(1);
    fixture.sinkSocket = UdpSocket(true);
    Peer* peer = nullptr;
    if (fixture.host != nullptr && fixture.sinkSocket >= 0) {
        serviceTime = GetTime();
        Address sink = LoopbackPeerAddress(SocketPort(fixture.sinkSocket));
        peer = ConnectHost(fixture.host, &sink, 1);
    }
    if (peer == nullptr) {
        state.SkipWithError("no fixture");
        return false;
    }
    ResetOutgoingCommands(SlotsOf(peer), &peer->outgoingReliableCommands);
    peer->state = PeerState::Connected;
    peer->outgoingPeerId = 0;
    peer->challenge = TestChallenge;
    peer->lastReceiveTime = serviceTime;
    fixture.peer = peer;
    fixture.host->receivedAddress = EndpointOf(peer);
    return true;
}

// Moves every sent reliable command back to the outgoing queue, in order, so
// the same 32 commands make the next datagram too.
void Requeue(Peer* peer) {
    List* from = &peer->sentReliableCommands;
    List* to = &peer->outgoingReliableCommands;
    if (ListEmpty(from))
        return;
    ListNode* first = ListFront(from);
    ListNode* last = ListBack(from);
    ListNode* tail = ListBack(to);
    tail->next = first;
    first->previous = tail;
    last->next = ListEnd(to);
    to->sentinel.previous = last;
    ClearList(from);
    peer->reliableDataInTransit = 0;
    // As a queued command would: the send pass visits only marked slots.
    MarkForVisit(peer);
}

void QueueSmallReliable(Peer* peer, uint32_t count) {
    uint8_t payload[SmallPayload] = {};
    for (uint32_t i = 0; i < count; ++i) {
        Packet* packet = CreatePacket(payload, SmallPayload, PacketFlagReliable);
        SendPacket(peer, 0, packet);
    }
}

void SendDatagram(benchmark::State& state, bool sink) {
    Fixture fixture;
    if (!MakeFixture(state, fixture))
        return;
    QueueSmallReliable(fixture.peer, CommandsPerDatagram);
    Event event;
    sinkSends = sink;
    uint64_t allocations = hooks.allocations;
    uint64_t datagrams = hooks.datagrams;
    for (auto _ : state) {
        SendOutgoingCommands(fixture.host, &event, 1);
        Requeue(fixture.peer);
    }
    sinkSends = false;
    double iterations = double(state.iterations());
    state.counters["allocations"] = double(hooks.allocations - allocations) / iterations;
    state.counters["datagrams"] = double(hooks.datagrams - datagrams) / iterations;
    state.counters["commands"] = double(hooks.lastCommandCount);
}

// A received datagram: header naming slot 0, then the commands that Add
// lays down one after another.
class Datagram {
public:
    explicit Datagram(const Peer* peer) : bytes_(ProtocolHeaderSize, 0) {
        WriteBig16(bytes_.data(), 0);
        bytes_[3] = 0;
        WriteBig32(bytes_.data() + 4, serviceTime);
        std::memcpy(bytes_.data() + 8, &peer->challenge, 4);
    }
    // Appends one command; returns its offset.
    size_t Add(ProtocolCommand code, uint8_t channel, uint8_t flags, uint32_t fixedSize, uint32_t payload) {
        size_t at = bytes_.size();
        bytes_.resize(at + fixedSize + payload, 0);
        bytes_[at] = uint8_t(code);
        bytes_[at + 1] = channel;
        bytes_[at + 2] = flags;
        WriteBig32(bytes_.data() + at + 4, fixedSize + payload);
        ++bytes_[3];
        return at;
    }
    uint8_t* At(size_t offset) { return bytes_.data() + offset; }
    void Deliver(Host* host) const {
        std::memcpy(host->receivedData, bytes_.data(), bytes_.size());
        host->receivedDataLength = uint32_t(bytes_.size());
    }
    size_t Size() const { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
};

// Delivers the datagram and times only the receive path's handling of it,
// counting what that call allocates.
void HandleTimed(benchmark::State& state, Fixture& fixture, const Datagram& datagram, Event* event,
                 uint64_t* allocations) {
    datagram.Deliver(fixture.host);
    uint64_t before = hooks.allocations;
    uint64_t begin = NowNs();
    HandleDatagram(fixture.host, event, fixture.host->receivedData);
    uint64_t took = NowNs() - begin;
    *allocations += hooks.allocations - before;
    state.SetIterationTime(double(took) * 1e-9);
}

// Back to the host's pool, as sending them would.
void FreeAcknowledgements(Peer* peer) {
    while (!ListEmpty(&peer->acknowledgements))
        GiveRecord(&SlotsOf(peer)->acknowledgementRecords, RemoveListNode(ListFront(&peer->acknowledgements)));
}

// 32 reliable 16-byte packets: each one becomes a packet, a queued incoming
// command and a queued acknowledgement; only the packet is a new allocation.
void ReceiveReliable(benchmark::State& state) {
    Fixture fixture;
    if (!MakeFixture(state, fixture))
        return;
    Datagram datagram(fixture.peer);
    std::vector<size_t> commands;
    for (uint32_t i = 0; i < CommandsPerDatagram; ++i)
        commands.push_back(datagram.Add(ProtocolCommand::SendReliable, 0, CommandFlagAcknowledge,
                                        sizeof(SendReliableCommand), SmallPayload));
    Event event{};
    uint32_t sequence = 1;
    uint64_t allocations = 0;
    for (auto _ : state) {
        for (size_t offset : commands)
            WriteBig32(datagram.At(offset) + 8, sequence++);
        HandleTimed(state, fixture, datagram, &event, &allocations);
        while (Packet* packet = ReceivePacket(fixture.peer, 0))
            DestroyPacket(packet);
        FreeAcknowledgements(fixture.peer);
    }
    state.counters["allocations"] = double(allocations) / double(state.iterations());
}

// 32 unacknowledged data commands for a channel the connection does not
// have: the walk and the handler's first check, nothing queued.
void ReceiveWalk(benchmark::State& state) {
    Fixture fixture;
    if (!MakeFixture(state, fixture))
        return;
    Datagram datagram(fixture.peer);
    for (uint32_t i = 0; i < CommandsPerDatagram; ++i) {
        size_t at = datagram.Add(ProtocolCommand::SendUnreliable, 5, 0, sizeof(SendUnreliableCommand), SmallPayload);
        WriteBig32(datagram.At(at) + 12, i + 1);
    }
    Event event{};
    uint64_t allocations = 0;
    for (auto _ : state) {
        HandleTimed(state, fixture, datagram, &event, &allocations);
    }
    state.counters["allocations"] = double(allocations) / double(state.iterations());
}

// 32 acknowledgements retiring 32 sent reliable commands: round-trip
// updates, throttle, and the frees of the retired commands and packets.
void ReceiveAcknowledgements(benchmark::State& state) {
    Fixture fixture;
    if (!MakeFixture(state, fixture))
        return;
    Datagram datagram(fixture.peer);
    std::vector<size_t> commands;
    for (uint32_t i = 0; i < CommandsPerDatagram; ++i)
        commands.push_back(datagram.Add(ProtocolCommand::Acknowledge, 0, 0, sizeof(AcknowledgeCommand), 0));
    Event event{};
    uint32_t sequence = 1;
    uint64_t allocations = 0;
    for (auto _ : state) {
        QueueSmallReliable(fixture.peer, CommandsPerDatagram);
        sinkSends = true;
        SendOutgoingCommands(fixture.host, &event, 0);
        sinkSends = false;
        for (size_t offset : commands) {
            WriteBig32(datagram.At(offset) + 12, sequence++);
            WriteBig32(datagram.At(offset) + 16, serviceTime);
        }
        HandleTimed(state, fixture, datagram, &event, &allocations);
        if (!ListEmpty(&fixture.peer->sentReliableCommands)) {
            state.SkipWithError("acknowledgements did not retire the sent commands");
            break;
        }
    }
    state.counters["allocations"] = double(allocations) / double(state.iterations());
}

// One read of a connected peer's figures, as a program would each frame,
// with commands waiting in both queues (the read looks at their fronts).
void ReadPeerStatistics(benchmark::State& state) {
    Fixture fixture;
    if (!MakeFixture(state, fixture))
        return;
    QueueSmallReliable(fixture.peer, 4);
    for (uint32_t i = 0; i < 4; ++i)
        SendPacket(fixture.peer, 0, CreatePacket(nullptr, SmallPayload, 0));
    PeerStatistics figures{};
    uint64_t allocations = hooks.allocations;
    for (auto _ : state) {
        GetPeerStatistics(fixture.peer, &figures, sizeof figures);
        benchmark::DoNotOptimize(figures);
    }
    state.counters["allocations"] = double(hooks.allocations - allocations) / double(state.iterations());
}

// What a secure server does for one client's handshake, start to end: the
// hello answered with a cookie, the Initiate checked, a slot taken, its
// share made, the keys derived, the transcript signed and the Accept sent
// (both replies go to a socket nobody reads). The slot is freed again
// outside the timing.
void SecureHandshake(benchmark::State& state) {
    Fixture fixture;
    fixture.host = CreateLoopbackHost(1);
    fixture.sinkSocket = UdpSocket(true);
    SecureHostSettings settings{};
    KeyShare client{};
    if (fixture.host == nullptr || fixture.sinkSocket < 0 || !SecureAvailable() ||
        SetHostSecure(fixture.host, &settings, sizeof settings) != 0 || MakeKeyShare(&client) != SecureResult::Ok ||
        MakeSigningKey(&fixture.host->secure->signing) != SecureResult::Ok) {
        state.SkipWithError("no secure host");
        return;
    }
    Host* host = fixture.host;
    host->secure->proves = true;
    const Address from = LoopbackPeerAddress(SocketPort(fixture.sinkSocket));
    const SecureAddress source = SecureAddressFrom(&from);
    uint8_t initiate[InitiateMinimumSize] = {};
    WriteBig16(initiate, NoPeerId);
    initiate[2] = uint8_t(SecureKind::Hello);
    initiate[3] = SecureVersion;
    initiate[ProtocolHeaderSize] = SupportedCiphers();
    std::memcpy(initiate + ProtocolHeaderSize + 1, client.publicKey, KeyShareSize);
    ResetPeer(&host->peers[0]);
    const Command connect = MakeConnectCommand(ProtocolCommand::Connect, &host->peers[0], MaximumWindowSize, 0, 0);
    std::memcpy(initiate + ProtocolHeaderSize + 1 + KeyShareSize, &connect, sizeof(ConnectCommand));
    WriteBig32(initiate + ProtocolHeaderSize + 1 + KeyShareSize + offsetof(CommandHeader, commandLength),
               sizeof(ConnectCommand));
    WriteBig32(initiate + ProtocolHeaderSize + 1 + KeyShareSize + offsetof(ConnectCommand, channelCount), 2);
    uint64_t allocations = 0;
    uint32_t challenge = 1;
    Event event{};
    for (auto _ : state) {
        WriteBig32(initiate + 8, ++challenge);
        initiate[2] = uint8_t(SecureKind::Hello);
        std::memcpy(host->receivedData, initiate, HelloSize);
        host->receivedDataLength = HelloSize;
        host->receivedAddress = EndpointFromAddress(from);
        uint64_t before = hooks.allocations;
        uint64_t begin = NowNs();
        HandleDatagram(host, &event, host->receivedData);
        uint64_t took = NowNs() - begin;
        // The client's part: the cookie it was sent.
        initiate[2] = uint8_t(SecureKind::Initiate);
        MakeCookie(&host->secure->cookies, SecureSeconds(), &source, initiate + 8, HelloBoundSize,
                   initiate + HelloSize);
        std::memcpy(host->receivedData, initiate, sizeof initiate);
        host->receivedDataLength = sizeof initiate;
        begin = NowNs();
        HandleDatagram(host, &event, host->receivedData);
        took += NowNs() - begin;
        allocations += hooks.allocations - before;
        if (host->peers[0].state != PeerState::AcknowledgingConnect) {
            state.SkipWithError("the handshake took no slot");
            return;
        }
        ResetPeer(&host->peers[0]);
        state.SetIterationTime(double(took) * 1e-9);
    }
    WipeBytes(&client, sizeof client);
    state.counters["allocations"] = double(allocations) / double(state.iterations());
}

struct MicroCase {
    const char* name;
    const char* metric;
    void (*run)(benchmark::State&);
    bool manualTime;
    const char* unit = "datagram"; // what one iteration handles
};

void SendToSocket(benchmark::State& state) { SendDatagram(state, false); }
void SendToSink(benchmark::State& state) { SendDatagram(state, true); }

const MicroCase microCases[] = {
    {"send/datagram", "build + send one datagram (32 reliable)", SendToSocket, false},
    {"send/assembly", "build one datagram, sink send (32 reliable)", SendToSink, false},
    {"receive/reliable", "handle one datagram of 32 reliable", ReceiveReliable, true},
    {"receive/walk", "walk one datagram of 32 (handlers refuse)", ReceiveWalk, true},
    {"receive/acknowledge", "handle one datagram of 32 acknowledgements", ReceiveAcknowledgements, true},
    {"statistics/peer", "read one peer's statistics", ReadPeerStatistics, false, "read"},
    {"secure/handshake", "a secure server's side of one handshake, signed", SecureHandshake, true, "handshake"},
};
inline constexpr size_t MicroCaseCount = sizeof microCases / sizeof microCases[0];
inline constexpr size_t ValuesPerCase = 256;

class Collector : public benchmark::BenchmarkReporter {
public:
    explicit Collector(Control& control) : control_(control) {}
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration)
                continue;
            if (run.error_occurred) {
                Fail(control_, "%s: %s", run.run_name.function_name.c_str(), run.error_message.c_str());
                continue;
            }
            for (size_t i = 0; i < MicroCaseCount; ++i) {
                if (run.run_name.function_name != microCases[i].name)
                    continue;
                size_t& next = next_[i];
                size_t base = i * ValuesPerCase;
                if (3 + 3 * (next + 1) > ValuesPerCase)
                    break;
                auto allocations = run.counters.find("allocations");
                auto datagrams = run.counters.find("datagrams");
                auto commands = run.counters.find("commands");
                if (commands != run.counters.end() && commands->second.value != CommandsPerDatagram)
                    Fail(control_, "%s: %g commands per datagram, expected %u", microCases[i].name,
                         commands->second.value, CommandsPerDatagram);
                control_.values[base + 3 + 3 * next] = run.GetAdjustedRealTime();
                control_.values[base + 4 + 3 * next] = allocations != run.counters.end() ? allocations->second.value : 0;
                control_.values[base + 5 + 3 * next] = datagrams != run.counters.end() ? datagrams->second.value : 1;
                ++next;
                control_.values[base] = double(next);
                control_.valueCount = 1;
            }
        }
    }

private:
    Control& control_;
    std::map<size_t, size_t> next_;
};

int MicroProcess(Control& control, const Settings& settings) {
    int argc = 1;
    char name[] = "kivo-bench";
    char* argv[] = {name, nullptr};
    benchmark::Initialize(&argc, argv);
    int repetitions = std::min(settings.repeat, int((ValuesPerCase - 3) / 3));
    double minimumTime = settings.quick ? 0.002 : 0.1 * settings.timeScale;
    for (const MicroCase& micro : microCases) {
        auto* registered = benchmark::RegisterBenchmark(micro.name, micro.run);
        registered->Unit(benchmark::kNanosecond)->Repetitions(repetitions)->MinTime(minimumTime);
        if (micro.manualTime)
            registered->UseManualTime();
    }
    Collector collector(control);
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    return control.error[0] == '\0' ? 0 : 1;
}

} // namespace

void RunMicro(const Settings& settings, Results& results) {
    Control* control = new Control();
    bool ok = RunProcesses({[&settings](Control& c) { return MicroProcess(c, settings); }}, 120.0, control);
    if (!ok)
        results.Failure(std::string("micro: ") + control->error);
    for (size_t i = 0; i < MicroCaseCount; ++i) {
        size_t base = i * ValuesPerCase;
        size_t count = size_t(control->values[base]);
        for (size_t r = 0; r < count; ++r) {
            double nanoseconds = control->values[base + 3 + 3 * r];
            double allocations = control->values[base + 4 + 3 * r];
            double datagrams = control->values[base + 5 + 3 * r];
            const std::string unit = microCases[i].unit;
            results.Get("micro", microCases[i].name, "time per " + unit, "ns", false).samples.push_back(nanoseconds);
            results.Get("micro", microCases[i].name, "allocations per " + unit, "count", false)
                .samples.push_back(allocations);
            if (datagrams != 1)
                results.Failure(std::string("micro / ") + microCases[i].name + ": " + std::to_string(datagrams) +
                                " datagrams per call, expected 1");
        }
        if (settings.verbose && count > 0)
            std::fprintf(stderr, "  micro / %s: %.0f ns\n", microCases[i].name, control->values[base + 3]);
    }
    delete control;
}

} // namespace Bench
