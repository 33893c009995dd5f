// Helpers for the scenario tests: real hosts talking through the impairment
// relay on loopback, serviced in turn on one thread; payloads whose bytes
// derive from (seed, channel, index) so the receiver checks every packet
// without a copy; and a transfer harness shared by the scenarios.
#ifndef KIVO_SCENARIO_SUPPORT_H
#define KIVO_SCENARIO_SUPPORT_H

#include "support/Payload.h"
#include "support/RelaySupport.h"
#include "support/TestSupport.h"
#include "support/WireFormat.h"

#include "Netsim.h"
#include "core/Packet.h"
#include "core/ServiceTime.h"
#include "host/Transport.h"
#include "outgoing/Outgoing.h"
#include "peer/Peer.h"
#include "protocol/Protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace KivoScenario {

using namespace Kivo;
using KivoTest::HostPort;
using KivoTest::Loopback;
using KivoTest::NetworkScope;
using KivoTest::ServerEndpoint;
using KivoTest::ToAddress;

// Every scenario owns the network layer for its duration.
class ScenarioTest : public ::testing::Test {
protected:
    NetworkScope network;
};

// ------------------------------------------------------------ sizing, seeds

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool Sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool Sanitized = true;
#else
inline constexpr bool Sanitized = false;
#endif
#else
inline constexpr bool Sanitized = false;
#endif

// Sanitized builds run smaller versions unless KIVO_SCENARIO_FULL=1.
inline bool FullSize() {
    const char* full = std::getenv("KIVO_SCENARIO_FULL");
    if (full != nullptr && *full != '\0')
        return std::string(full) != "0";
    return !Sanitized;
}

template <typename T>
T Sized(T full, T reduced) {
    return FullSize() ? full : reduced;
}

// The test's own seed, or KIVO_SCENARIO_SEED when set.
inline uint64_t ScenarioSeed(uint64_t fallback) {
    const char* text = std::getenv("KIVO_SCENARIO_SEED");
    if (text != nullptr && *text != '\0')
        return std::strtoull(text, nullptr, 0);
    return fallback;
}

inline std::string SeedNote(uint64_t seed) {
    return "seed " + std::to_string(seed) + " (repeat with KIVO_SCENARIO_SEED=" + std::to_string(seed) + ")";
}

// Lines the scenarios print about what they saw.
inline void Report(const std::string& line) {
    std::printf("[ scenario ] %s\n", line.c_str());
    std::fflush(stdout);
}

inline uint64_t RealMs() { return KivoNetsim::SteadyMs(); }

// ------------------------------------------------------------------ clock

// The library clock widened to 64 bits, for the relay: it follows SetTime
// jumps forward and the wrap of the 32-bit clock. Make it after any SetTime
// that moves the clock back.
class LibraryClock {
public:
    LibraryClock() : last_(GetTime()) {}
    uint64_t Now() {
        uint32 now = GetTime();
        total_ += uint32(now - last_);
        last_ = now;
        return total_;
    }

private:
    uint32 last_;
    uint64_t total_ = 1000000; // well away from 0, so "never" and "start" cannot collide
};

// ---------------------------------------------------------------- payload

using KivoTest::FillPayload;
using KivoTest::LogUniformLength;
using KivoTest::Mix;
using KivoTest::PacketKey;
using KivoTest::PayloadMatches;

// What flows: reliable packets spread over the first reliableChannels
// channels (lengths log-uniform up to maxLength, or all fixedLength), and
// unreliable ones on the channels after them. Unreliable packets start with
// their big-endian index, so the receiver can tell order from loss.
struct TrafficPlan {
    uint64_t seed = 1;
    uint32 reliableChannels = 4;
    uint32 unreliableChannels = 2;
    uint32 maxLength = 65536;
    uint32 fixedLength = 0;

    uint32 ChannelCount() const { return reliableChannels + unreliableChannels; }
    // The channel of the n-th reliable packet queued.
    uint32 ReliableChannelOf(uint32 n) const { return uint32(Mix(seed ^ (uint64_t(n) << 20)) % reliableChannels); }
    uint32 ReliableLength(uint32 channel, uint32 index) const {
        return fixedLength != 0 ? fixedLength : LogUniformLength(PacketKey(seed, channel, index), maxLength);
    }
    uint32 UnreliableLength(uint32 channel, uint32 index) const {
        return 8 + uint32(PacketKey(seed, channel, index) % 300); // fits one datagram: never fragmented
    }

    Packet* MakeReliable(uint32 channel, uint32 index) const {
        uint32 length = ReliableLength(channel, index);
        Packet* packet = CreatePacket(nullptr, length, PacketFlagReliable);
        FillPayload(PacketKey(seed, channel, index), packet->data, length);
        return packet;
    }
    Packet* MakeUnreliable(uint32 channel, uint32 index) const {
        uint32 length = UnreliableLength(channel, index);
        Packet* packet = CreatePacket(nullptr, length, 0);
        WriteBig32(packet->data, index);
        FillPayload(PacketKey(seed, channel, index), packet->data + 4, length - 4);
        return packet;
    }
};

// Checks every delivered packet against the plan: reliable ones exactly
// once, in order per channel, bytes intact; unreliable ones never twice and
// never out of order, bytes intact. Keeps the first fault in words, and
// counts the kinds of fault so a damaging link can be measured: after a
// misplaced packet it carries on from the packet it recognised.
class DeliveryChecker {
public:
    explicit DeliveryChecker(const TrafficPlan& plan)
        : plan_(plan), nextReliable_(plan.ChannelCount(), 0), delivered_(plan.ChannelCount(), 0),
          lastUnreliable_(plan.ChannelCount(), 0), sawUnreliable_(plan.ChannelCount(), false) {}

    struct Counts {
        uint32 intact = 0;     // reliable, in its place, bytes right
        uint32 damaged = 0;    // reliable or unreliable, bytes or length wrong
        uint32 repeated = 0;   // reliable delivered again, unreliable at or before the last one
        uint32 early = 0;      // reliable delivered before one it should follow
        uint32 unknown = 0;    // on a channel that carries nothing
    };

    void OnReceive(uint8 channel, const Packet* packet) {
        bytes_ += packet->dataLength;
        if (channel >= plan_.ChannelCount()) {
            ++counts_.unknown;
            Fault("packet on channel " + std::to_string(channel) + ", which carries no traffic");
        } else if (channel < plan_.reliableChannels) {
            ++delivered_[channel];
            CheckReliable(channel, packet);
        } else {
            ++unreliable_;
            CheckUnreliable(channel, packet);
        }
    }

    // Reliable packets delivered on a channel (or on all), whatever their state.
    uint32 ReliableReceived(uint32 channel) const { return delivered_[channel]; }
    uint32 ReliableReceived() const {
        uint32 total = 0;
        for (uint32 c = 0; c < plan_.reliableChannels; ++c)
            total += delivered_[c];
        return total;
    }
    uint64_t BytesReceived() const { return bytes_; }
    uint32 UnreliableReceived() const { return unreliable_; }
    const std::string& FirstFault() const { return firstFault_; }
    uint32 Faults() const { return faults_; }
    const Counts& counts() const { return counts_; }

private:
    void Fault(const std::string& what) {
        if (faults_++ == 0)
            firstFault_ = what;
    }

    bool Matches(uint32 channel, uint32 index, const Packet* packet) const {
        uint32 wrong = 0;
        return plan_.ReliableLength(channel, index) == packet->dataLength &&
               PayloadMatches(PacketKey(plan_.seed, channel, index), packet->data, packet->dataLength, &wrong);
    }

    void CheckReliable(uint8 channel, const Packet* packet) {
        uint32 expected = nextReliable_[channel];
        if (Matches(channel, expected, packet)) {
            ++counts_.intact;
            nextReliable_[channel] = expected + 1;
            return;
        }
        std::string name = "reliable packet on channel " + std::to_string(channel) + " where #" +
                           std::to_string(expected) + " was due";
        // Which nearby packet these bytes are, to tell a reorder or a repeat from damage.
        uint32 low = expected > 64 ? expected - 64 : 0;
        for (uint32 index = low; index < expected + 64; ++index) {
            if (index == expected || !Matches(channel, index, packet))
                continue;
            if (index < expected) {
                ++counts_.repeated;
                Fault(name + ": a repeat of #" + std::to_string(index));
            } else {
                ++counts_.early;
                Fault(name + ": #" + std::to_string(index) + ", early");
                nextReliable_[channel] = index + 1;
            }
            return;
        }
        ++counts_.damaged;
        uint32 length = plan_.ReliableLength(channel, expected);
        uint32 wrong = 0;
        if (packet->dataLength != length)
            Fault(name + ": " + std::to_string(packet->dataLength) + " bytes, expected " + std::to_string(length));
        else if (!PayloadMatches(PacketKey(plan_.seed, channel, expected), packet->data, length, &wrong))
            Fault(name + ": byte " + std::to_string(wrong) + " of " + std::to_string(length) + " differs");
        nextReliable_[channel] = expected + 1;
    }

    void CheckUnreliable(uint8 channel, const Packet* packet) {
        if (packet->dataLength < 8) {
            ++counts_.damaged;
            Fault("unreliable packet of " + std::to_string(packet->dataLength) + " bytes on channel " +
                  std::to_string(channel));
            return;
        }
        uint32 index = ReadBig32(packet->data);
        std::string name = "unreliable packet #" + std::to_string(index) + " on channel " + std::to_string(channel);
        uint32 wrong = 0;
        if (packet->dataLength != plan_.UnreliableLength(channel, index) ||
            !PayloadMatches(PacketKey(plan_.seed, channel, index), packet->data + 4, packet->dataLength - 4, &wrong)) {
            ++counts_.damaged;
            Fault(name + ": length or bytes differ");
            return;
        }
        if (sawUnreliable_[channel] && index <= lastUnreliable_[channel]) {
            ++counts_.repeated;
            Fault(name + " after #" + std::to_string(lastUnreliable_[channel]) +
                  (index == lastUnreliable_[channel] ? " (duplicated)" : " (reordered)"));
            return;
        }
        ++counts_.intact;
        sawUnreliable_[channel] = true;
        lastUnreliable_[channel] = index;
    }

    TrafficPlan plan_;
    std::vector<uint32> nextReliable_;
    std::vector<uint32> delivered_;
    std::vector<uint32> lastUnreliable_;
    std::vector<bool> sawUnreliable_;
    uint64_t bytes_ = 0;
    uint32 unreliable_ = 0;
    uint32 faults_ = 0;
    Counts counts_;
    std::string firstFault_;
};

// ------------------------------------------------------------- the world

// The relay of the scenarios where clients come and go: 2 % loss and 5 ms
// each way, and every connection a session of its own, closed after 3 s
// without traffic.
inline KivoNetsim::Config ReconnectingClientsRelay(uint64_t seed, const Host* server) {
    KivoNetsim::Config config;
    config.seed = seed;
    config.server = ServerEndpoint(server);
    config.toServer.lossPercent = 2;
    config.toServer.delayMs = 5;
    config.toClient = config.toServer;
    config.sessionIdleMs = 3000;
    return config;
}

// A four-slot server and a one-slot client, the client's traffic through a
// relay with the same delay each way. The hosts and the relay last as long
// as the record; check opened (and error) before use.
struct RelayedPair {
    Host* server = nullptr;
    Host* client = nullptr;
    std::unique_ptr<KivoNetsim::Relay> relay;
    Address relayAddress{};
    bool opened = false;
    std::string error;

    explicit RelayedPair(uint32 delayMs) {
        server = CreateHost(nullptr, 4, 0, 0);
        client = CreateHost(nullptr, 1, 0, 0);
        if (server == nullptr || client == nullptr) {
            error = "no host";
            return;
        }
        KivoNetsim::Config config;
        config.server = ServerEndpoint(server);
        config.toServer.delayMs = delayMs;
        config.toClient.delayMs = delayMs;
        relay = std::make_unique<KivoNetsim::Relay>(config);
        opened = relay->Open(&error);
        if (opened)
            relayAddress = ToAddress(relay->ListenEndpoint());
    }
    ~RelayedPair() {
        if (client != nullptr)
            DestroyHost(client);
        if (server != nullptr)
            DestroyHost(server);
    }
    RelayedPair(const RelayedPair&) = delete;
    RelayedPair& operator=(const RelayedPair&) = delete;
};

inline uint32 BusySlots(const Host* host) {
    uint32 busy = 0;
    for (uint32 i = 0; i < host->peerCount; ++i)
        busy += host->peers[i].state != PeerState::Disconnected ? 1 : 0;
    return busy;
}

using EventHandler = std::function<void(Host* host, const Event& event)>;

// Hosts and a relay serviced in turn on one thread, the relay on the
// library clock. Handlers see each event; Receive packets are destroyed
// after the handler returns.
class World {
public:
    explicit World(KivoNetsim::Relay* relay) : relay_(relay) {}

    // Services every host until it has no event, then the relay, until done()
    // holds or limitMs of real time pass. Returns whether done() held.
    bool Pump(const std::vector<Host*>& hosts, const EventHandler& onEvent, const std::function<bool()>& done,
              uint64_t limitMs, const std::function<void()>& eachRound = nullptr) {
        uint64_t deadline = RealMs() + limitMs;
        while (RealMs() < deadline) {
            if (done())
                return true;
            if (eachRound)
                eachRound();
            Round(hosts, onEvent);
        }
        return done();
    }

    // One round: each host serviced until it has no event, then the relay;
    // when nothing happened, a short wait for input on any socket (or for the
    // relay's next held datagram). Handlers must not destroy hosts of the round.
    bool Round(const std::vector<Host*>& hosts, const EventHandler& onEvent) {
        bool any = false;
        for (Host* host : hosts)
            any = ServiceAll(host, onEvent) || any;
        if (relay_ != nullptr)
            relay_->Step(clock_.Now());
        if (any)
            return true;
        entries_.clear();
        for (Host* host : hosts)
            entries_.push_back(pollfd{host->socket, POLLIN, 0});
        int timeout = 2;
        if (relay_ != nullptr) {
            for (int fd : relay_->Descriptors())
                entries_.push_back(pollfd{fd, POLLIN, 0});
            uint64_t now = clock_.Now();
            uint64_t next = relay_->NextEventMs();
            if (next <= now)
                timeout = 0;
            else if (next - now < uint64_t(timeout))
                timeout = int(next - now);
        }
        ::poll(entries_.data(), entries_.size(), timeout);
        return false;
    }

    // Pumps for a stretch of real time.
    void PumpFor(const std::vector<Host*>& hosts, const EventHandler& onEvent, uint64_t ms) {
        Pump(hosts, onEvent, [] { return false; }, ms);
    }

    uint64_t LongestServiceMs() const { return longestServiceMs_; }
    uint32 ServiceFailures() const { return serviceFailures_; }

private:
    bool ServiceAll(Host* host, const EventHandler& onEvent) {
        bool any = false;
        for (int i = 0; i < 10000; ++i) {
            Event event;
            uint64_t start = RealMs();
            int32 result = ServiceHost(host, &event, 0);
            longestServiceMs_ = std::max(longestServiceMs_, RealMs() - start);
            if (result < 0)
                ++serviceFailures_;
            if (result <= 0)
                break;
            any = true;
            onEvent(host, event);
            if (event.type == EventType::Receive)
                DestroyPacket(event.packet);
        }
        return any;
    }

    KivoNetsim::Relay* relay_;
    LibraryClock clock_;
    std::vector<pollfd> entries_;
    uint64_t longestServiceMs_ = 0;
    uint32 serviceFailures_ = 0;
};

// Services hosts while moving the library clock on in steps, so timeouts
// that take tens of seconds (a goodbye whose acknowledgement was lost waits
// for the give-up) run out in a few seconds of real time. The relay follows
// the library clock, so its delays shrink with the jumps.
inline bool PumpWithClockJumps(World& world, const std::vector<Host*>& hosts, const EventHandler& onEvent,
                               const std::function<bool()>& done, uint32 stepMs, uint32 libraryLimitMs) {
    for (uint32 jumped = 0; jumped < libraryLimitMs && !done(); jumped += stepMs) {
        SetTime(GetTime() + stepMs);
        world.Pump(hosts, onEvent, done, 30);
    }
    return done();
}

// Keeps what the relay decided for each session's datagrams, so a failure
// can show the fate of the datagrams of the connection concerned.
class RelayTrace {
public:
    explicit RelayTrace(KivoNetsim::Relay* relay, size_t keepPerSession = 80) : keep_(keepPerSession) {
        relay->SetObserver([this](const KivoNetsim::Decision& d) { Record(d); });
    }

    // One line per datagram: direction, index, time, fate, command count and first command codes.
    std::string Of(size_t session) const {
        if (session >= lines_.size())
            return "  (no datagrams)\n";
        std::string out;
        for (const std::string& line : lines_[session])
            out += line;
        return out;
    }

private:
    void Record(const KivoNetsim::Decision& d) {
        if (d.session >= lines_.size())
            lines_.resize(d.session + 1);
        std::string codes;
        uint32 count = d.length >= ProtocolHeaderSize ? d.data[3] : 0, listed = 0;
        KivoTest::WalkDatagram(d.data, d.length, [&](const KivoTest::WireCommandView& command) {
            if (listed++ < 4)
                codes += (codes.empty() ? "" : ",") + std::to_string(command.code());
        });
        char line[160];
        std::snprintf(line, sizeof line, "  %s #%llu at %llu ms: %s, %u commands (%s)\n",
                      d.direction == KivoNetsim::Direction::ToServer ? "to server" : "to client",
                      static_cast<unsigned long long>(d.index), static_cast<unsigned long long>(d.atMs % 10000000),
                      d.dropped ? d.reason : "passed", count, codes.c_str());
        std::deque<std::string>& lines = lines_[d.session];
        lines.push_back(line);
        if (lines.size() > keep_)
            lines.pop_front();
    }

    size_t keep_;
    std::vector<std::deque<std::string>> lines_;
};

// The sent command closest to its give-up, sampled while the peer is
// connected, so a peer that was given up can be explained afterwards (the
// give-up empties its queues).
class GiveUpWatch {
public:
    void Sample(const Peer* peer) {
        worst_ = Snapshot{};
        const ListNode* end = &peer->sentReliableCommands.sentinel;
        int seen = 0;
        for (const ListNode* node = end->next; node != end && seen < 4096; node = node->next, ++seen)
            Consider(reinterpret_cast<const OutgoingCommand*>(node));
        // Commands that timed out wait at the front of the outgoing queue.
        end = &peer->outgoingReliableCommands.sentinel;
        seen = 0;
        for (const ListNode* node = end->next; node != end && seen < 64; node = node->next, ++seen)
            Consider(reinterpret_cast<const OutgoingCommand*>(node));
    }

    std::string Describe() const {
        if (worst_.limit == 0)
            return "no sent command was waiting";
        return "the command closest to giving up was code " + std::to_string(worst_.code) + " on channel " +
               std::to_string(worst_.channel) + ", reliable number " + std::to_string(worst_.sequence) +
               ", with its time-out at " + std::to_string(worst_.timeout) + " of its " +
               std::to_string(worst_.limit) + " ms limit";
    }

private:
    struct Snapshot {
        uint32 code = 0, channel = 0, sequence = 0, timeout = 0, limit = 0;
    };
    void Consider(const OutgoingCommand* command) {
        if (command->roundTripTimeoutLimit == 0)
            return;
        // Compare how far each is through its doublings: timeout / limit.
        if (worst_.limit != 0 &&
            uint64_t(command->roundTripTimeout) * worst_.limit <= uint64_t(worst_.timeout) * command->roundTripTimeoutLimit)
            return;
        worst_ = Snapshot{command->command.header.command, command->command.header.channelId,
                          NetToHost32(command->command.header.reliableSequenceNumber), command->roundTripTimeout,
                          command->roundTripTimeoutLimit};
    }
    Snapshot worst_;
};

// Retransmissions as the sender's packetsLost grows; it restarts every loss
// period, so a drop to a smaller value counts from 0.
class RetransmissionCounter {
public:
    void Sample(const Peer* peer) {
        uint32 now = peer->packetsLost;
        total_ += now >= last_ ? now - last_ : now;
        last_ = now;
    }
    uint64_t total() const { return total_; }

private:
    uint32 last_ = 0;
    uint64_t total_ = 0;
};

// ---------------------------------------------------------- one transfer

// One client host sends a planned stream to one server host through the
// relay; the server checks it.
struct TransferSetup {
    TrafficPlan plan;
    KivoNetsim::Config relay;        // listen and server filled in by RunTransfer
    uint32 reliablePackets = 100;
    uint32 unreliableEveryMs = 5;    // one unreliable packet per channel this often while sending
    uint64_t limitMs = 60000;        // real time for the whole transfer
    // Called every round once connected, with the relay and the two peers.
    std::function<void(KivoNetsim::Relay&, Peer* client, Peer* server)> eachRound;
    // Whether the server is serviced this round (false stalls the receiver),
    // told how many reliable packets it has received so far.
    std::function<bool(uint32 reliableReceived)> serverServiced;
    // Off to measure a link that damages data: the transfer then runs on
    // past wrong packets until every packet is counted or time runs out.
    bool stopAtFirstFault = true;
    // The server on [::1] (made as a dual-stack host), and the client too
    // unless clientOnIPv4: the relay then carries the client's IPv4
    // datagrams to the server's IPv6 socket and back.
    bool ipv6 = false;
    bool clientOnIPv4 = false;
    // The transport each side sets (SetHostTransport), or none for plain.
    std::optional<TransportSettings> clientTransport;
    std::optional<TransportSettings> serverTransport;
};

struct TransferOutcome {
    bool connected = false;
    uint32 reliableSent = 0;
    uint32 reliableReceived = 0;
    uint64_t bytesReceived = 0;
    uint32 unreliableSent = 0;
    uint32 unreliableReceived = 0;
    uint32 clientDisconnects = 0;    // during the transfer
    uint32 serverDisconnects = 0;
    bool goodbye = false;            // the closing DisconnectPeer ended in a Disconnect on both sides
    uint32 serverSlotsBusyAfter = 0;
    uint32 faults = 0;
    std::string firstFault;
    uint64_t connectMs = 0;
    uint64_t transferMs = 0;
    uint64_t retransmissions = 0;
    uint32 roundTripTime = 0;
    uint32 roundTripTimeVariance = 0;
    uint32 highestRoundTripTime = 0;
    uint32 serviceFailures = 0;
    uint64_t longestServiceMs = 0;
    uint64_t blackholed = 0;         // datagrams the relay dropped in outages, both directions
    std::string perChannel;          // "received/sent" of each reliable channel
    DeliveryChecker::Counts counts;
    std::string relayStats;
    // The client's figures at the end of the transfer.
    uint32 windowSize = 0;
    uint64_t resentEarly = 0;
    uint64_t commandsResent = 0;

    std::string Summary() const {
        char line[512];
        std::snprintf(line, sizeof line,
                      "connected in %llu ms; %u/%u reliable packets (%.2f MiB) in %.2f s, %u/%u unreliable, "
                      "%llu retransmissions, round trip %u ms (variance %u, highest %u), disconnects client %u "
                      "server %u",
                      static_cast<unsigned long long>(connectMs), reliableReceived, reliableSent, double(bytesReceived) / 1048576.0, double(transferMs) / 1000.0,
                      unreliableReceived, unreliableSent, static_cast<unsigned long long>(retransmissions),
                      roundTripTime, roundTripTimeVariance, highestRoundTripTime, clientDisconnects,
                      serverDisconnects);
        return line;
    }
};
// What every transfer that must survive its link checks: no fault seen, the
// connection kept, every reliable packet delivered.
inline void ExpectIntactTransfer(const TransferOutcome& outcome) {
    EXPECT_EQ(outcome.firstFault, "");
    EXPECT_EQ(outcome.clientDisconnects + outcome.serverDisconnects, 0u) << "the connection was given up";
    EXPECT_EQ(outcome.reliableReceived, outcome.reliableSent);
}

inline TransferOutcome RunTransfer(TransferSetup setup) {
    TransferOutcome outcome;
    const TrafficPlan& plan = setup.plan;
    const Endpoint onIPv6 = KivoTest::Loopback6(0);
    const bool clientOnIPv6 = setup.ipv6 && !setup.clientOnIPv4;
    Host* server = setup.ipv6 ? CreateHostAt(&onIPv6, 4, 0, 0) : CreateHost(nullptr, 4, 0, 0);
    Host* client = clientOnIPv6 ? CreateHostAt(&onIPv6, 1, 0, 0) : CreateHost(nullptr, 1, 0, 0);
    if (server == nullptr || client == nullptr) {
        ADD_FAILURE() << "cannot create hosts";
        return outcome;
    }
    for (auto [host, transport] : {std::pair{client, &setup.clientTransport}, std::pair{server, &setup.serverTransport}})
        if (transport->has_value() && SetHostTransport(host, &transport->value(), sizeof(TransportSettings)) != 0)
            ADD_FAILURE() << "the transport was refused";
    setup.relay.listen = clientOnIPv6 ? KivoNetsim::Loopback6(0) : KivoNetsim::Endpoint{KivoNetsim::Loopback1, 0};
    setup.relay.server = setup.ipv6 ? KivoNetsim::Loopback6(HostPort(server)) : ServerEndpoint(server);
    KivoNetsim::Relay relay(setup.relay);
    std::string error;
    if (!relay.Open(&error)) {
        ADD_FAILURE() << error;
        DestroyHost(client);
        DestroyHost(server);
        return outcome;
    }
    Report(relay.Describe());
    World world(&relay);
    DeliveryChecker checker(plan);

    const Endpoint relayAddress = clientOnIPv6 ? KivoTest::Loopback6(relay.ListenEndpoint().port)
                                               : EndpointFromAddress(ToAddress(relay.ListenEndpoint()));
    Peer* clientPeer = ConnectHostTo(client, &relayAddress, plan.ChannelCount());
    Peer* serverPeer = nullptr;
    bool clientConnected = false;
    uint32 clientDisconnects = 0;
    uint32 serverDisconnects = 0;
    EventHandler onEvent = [&](Host* host, const Event& event) {
        if (event.type == EventType::Connect) {
            if (host == client)
                clientConnected = true;
            else
                serverPeer = event.peer;
        } else if (event.type == EventType::Disconnect) {
            ++(host == client ? clientDisconnects : serverDisconnects);
        } else if (event.type == EventType::Receive) {
            if (host == server)
                checker.OnReceive(event.channelId, event.packet);
        }
    };

    uint64_t start = RealMs();
    outcome.connected = world.Pump({client, server}, onEvent, [&] { return clientConnected && serverPeer != nullptr; },
                                   20000);
    outcome.connectMs = RealMs() - start;
    if (!outcome.connected) {
        ADD_FAILURE() << "no connection within 20 s";
        DestroyHost(client);
        DestroyHost(server);
        return outcome;
    }

    // Every reliable packet is queued at once: the library's queues and
    // window decide the pace.
    std::vector<uint32> queued(plan.reliableChannels, 0);
    for (uint32 n = 0; n < setup.reliablePackets; ++n) {
        uint32 channel = plan.ReliableChannelOf(n);
        Packet* packet = plan.MakeReliable(channel, queued[channel]++);
        if (SendPacket(clientPeer, uint8(channel), packet) != 0) {
            DestroyPacket(packet);
            ADD_FAILURE() << "SendPacket refused reliable packet " << n;
            break;
        }
        ++outcome.reliableSent;
    }

    std::vector<uint32> unreliableNext(plan.ChannelCount(), 0);
    uint64_t nextUnreliable = RealMs();
    RetransmissionCounter retransmissions;
    GiveUpWatch giveUp;
    start = RealMs();
    auto done = [&] {
        return checker.ReliableReceived() >= outcome.reliableSent || clientDisconnects > 0 || serverDisconnects > 0 ||
               (setup.stopAtFirstFault && checker.Faults() > 0);
    };
    auto eachRound = [&] {
        if (clientPeer->state == PeerState::Connected) {
            retransmissions.Sample(clientPeer);
            giveUp.Sample(clientPeer);
            outcome.highestRoundTripTime = std::max(outcome.highestRoundTripTime, clientPeer->roundTripTime);
            // Kept while connected: a peer given up reads its reset values.
            outcome.roundTripTime = clientPeer->roundTripTime;
            outcome.roundTripTimeVariance = clientPeer->roundTripTimeVariance;
        }
        if (setup.eachRound)
            setup.eachRound(relay, clientPeer, serverPeer);
        if (setup.unreliableEveryMs == 0 || plan.unreliableChannels == 0 || RealMs() < nextUnreliable ||
            clientPeer->state != PeerState::Connected)
            return;
        nextUnreliable = RealMs() + setup.unreliableEveryMs;
        for (uint32 c = plan.reliableChannels; c < plan.ChannelCount(); ++c) {
            Packet* packet = plan.MakeUnreliable(c, unreliableNext[c]++);
            if (SendPacket(clientPeer, uint8(c), packet) != 0)
                DestroyPacket(packet);
            else
                ++outcome.unreliableSent;
        }
    };
    // The stalled-receiver case leaves the server out of some rounds.
    uint64_t deadline = RealMs() + setup.limitMs;
    while (!done() && RealMs() < deadline) {
        bool serviceServer = !setup.serverServiced || setup.serverServiced(checker.ReliableReceived());
        std::vector<Host*> hosts = serviceServer ? std::vector<Host*>{client, server} : std::vector<Host*>{client};
        uint64_t slice = std::min<uint64_t>(50, deadline - RealMs());
        uint64_t sliceEnd = RealMs() + slice;
        world.Pump(hosts, onEvent, [&] { return done() || RealMs() >= sliceEnd; }, slice, eachRound);
    }
    outcome.transferMs = RealMs() - start;
    PeerStatistics figures{};
    if (GetPeerStatistics(clientPeer, &figures, sizeof figures) == 0) {
        outcome.windowSize = figures.windowSize;
        outcome.resentEarly = figures.commandsResentEarly;
        outcome.commandsResent = figures.commandsResent;
    }
    outcome.longestServiceMs = world.LongestServiceMs();
    outcome.counts = checker.counts();
    for (uint32 c = 0; c < plan.reliableChannels; ++c)
        outcome.perChannel += (c == 0 ? "" : " ") + std::to_string(checker.ReliableReceived(c)) + "/" +
                              std::to_string(queued[c]);
    outcome.reliableReceived = checker.ReliableReceived();
    outcome.bytesReceived = checker.BytesReceived();
    outcome.unreliableReceived = checker.UnreliableReceived();
    outcome.faults = checker.Faults();
    outcome.firstFault = checker.FirstFault();
    outcome.retransmissions = retransmissions.total();
    outcome.clientDisconnects = clientDisconnects;
    outcome.serverDisconnects = serverDisconnects;
    if (clientDisconnects > 0)
        outcome.firstFault += (outcome.firstFault.empty() ? "" : "; ") +
                              std::string("the client gave the connection up after ") +
                              std::to_string(outcome.transferMs) + " ms: " + giveUp.Describe();

    // A graceful goodbye, so both sides end with a Disconnect and free slots.
    if (clientPeer->state == PeerState::Connected) {
        DisconnectPeer(clientPeer);
        auto bothGone = [&] {
            return clientDisconnects > outcome.clientDisconnects && serverDisconnects > outcome.serverDisconnects;
        };
        // A goodbye whose acknowledgement is lost ends when the client gives
        // it up; clock jumps keep that wait short.
        outcome.goodbye = world.Pump({client, server}, onEvent, bothGone, 3000) ||
                          PumpWithClockJumps(world, {client, server}, onEvent, bothGone, 500, 120000);
    }
    outcome.serverSlotsBusyAfter = BusySlots(server);
    outcome.serviceFailures = world.ServiceFailures();
    outcome.relayStats = relay.FormatStats();
    outcome.blackholed = relay.stats().toServer.blackholed + relay.stats().toClient.blackholed;
    DestroyHost(client);
    DestroyHost(server);
    return outcome;
}

} // namespace KivoScenario

#endif
