// A UDP relay on loopback that stands between two hosts and loses,
// duplicates, reorders and delays datagrams, driven by its own seeded
// generator. The client sends to the relay, the relay forwards to the server
// and sends the server's datagrams back to the client. It is pumped on the
// test's own thread between the hosts' service calls.
#ifndef KIVO_TEST_LOSSY_RELAY_H
#define KIVO_TEST_LOSSY_RELAY_H

#include "ServiceSupport.h"

#include <chrono>
#include <map>
#include <random>
#include <tuple>

namespace KivoTest {

struct LinkProfile {
    double loss = 0.10;
    double duplication = 0.05;
    double reordering = 0.05;
    int delayMs = 2;          // every datagram waits 0 to delayMs
    int reorderDelayMs = 12;  // a reordered one waits up to this much longer, so later ones overtake it
    // The same reliable command (or its acknowledgement) is lost at most this
    // many times. Six losses in a row give a peer up by design, which a run of
    // thousands of commands at 10% loss would otherwise meet now and then.
    int lossesPerCommand = 2;
};

struct LinkCounters {
    uint64_t received = 0, forwarded = 0, lost = 0, spared = 0, duplicated = 0, reordered = 0;
};

class LossyRelay {
public:
    using Clock = std::chrono::steady_clock;

    LossyRelay(uint32 seed, const Address& server, const LinkProfile& profile)
        : server_(server), profile_(profile), random_(seed) {}

    Address address() const { return socket_.address(); }
    // A clean link forwards everything at once, in order.
    void SetLossy(bool lossy) { lossy_ = lossy; }
    int fd() const { return socket_.fd(); }
    const LinkCounters& counters() const { return counters_; }

    // Reads every waiting datagram, then forwards those whose time has come.
    // Returns whether anything moved.
    bool Pump() {
        bool moved = false;
        std::vector<uint8> bytes;
        Address from{};
        for (int i = 0; i < 10000 && socket_.Receive(&bytes, 0, &from); ++i) {
            moved = true;
            ++counters_.received;
            bool fromServer = from.host == server_.host && from.port == server_.port;
            if (!fromServer)
                client_ = from;
            else if (client_.port == 0)
                continue;
            Schedule(fromServer ? client_ : server_, fromServer, bytes);
        }
        auto now = Clock::now();
        while (!queue_.empty() && queue_.begin()->first.first <= now) {
            const Pending& pending = queue_.begin()->second;
            socket_.SendTo(pending.to, pending.bytes);
            ++counters_.forwarded;
            queue_.erase(queue_.begin());
            moved = true;
        }
        return moved;
    }

    // Milliseconds until the next held datagram is due (at most cap).
    int MillisecondsToNext(int cap) const {
        if (queue_.empty())
            return cap;
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(queue_.begin()->first.first - Clock::now());
        return wait.count() <= 0 ? 0 : wait.count() < cap ? int(wait.count()) : cap;
    }

private:
    struct Pending {
        Address to;
        std::vector<uint8> bytes;
    };
    // (who sent the reliable command, channel, reliable sequence number)
    using CommandKey = std::tuple<bool, uint8, uint32>;

    // The reliable commands a datagram carries, or acknowledges.
    static std::vector<CommandKey> KeysOf(const std::vector<uint8>& bytes, bool fromServer) {
        std::vector<CommandKey> keys;
        WireDatagram datagram;
        if (!ParseDatagram(bytes, &datagram))
            return keys;
        for (const WireCommand& command : datagram.commands) {
            if (command.code == uint8(ProtocolCommand::Acknowledge) && command.length >= 20)
                keys.emplace_back(!fromServer, command.channelId, command.Field32(12));
            else if ((command.flags & CommandFlagAcknowledge) != 0)
                keys.emplace_back(fromServer, command.channelId, command.reliableSequenceNumber);
        }
        return keys;
    }

    bool Chance(double probability) { return std::uniform_real_distribution<double>(0, 1)(random_) < probability; }

    void Schedule(const Address& to, bool fromServer, const std::vector<uint8>& bytes) {
        if (!lossy_) {
            queue_.emplace(std::make_pair(Clock::now(), sequence_++), Pending{to, bytes});
            return;
        }
        if (Chance(profile_.loss)) {
            std::vector<CommandKey> keys = KeysOf(bytes, fromServer);
            bool spare = false;
            for (const CommandKey& key : keys)
                spare |= losses_[key] >= profile_.lossesPerCommand;
            if (!spare) {
                for (const CommandKey& key : keys)
                    ++losses_[key];
                ++counters_.lost;
                return;
            }
            ++counters_.spared;
        }
        int copies = Chance(profile_.duplication) ? 2 : 1;
        counters_.duplicated += uint64_t(copies - 1);
        for (int copy = 0; copy < copies; ++copy) {
            int delay = std::uniform_int_distribution<int>(0, profile_.delayMs)(random_);
            if (Chance(profile_.reordering)) {
                delay += std::uniform_int_distribution<int>(1, profile_.reorderDelayMs)(random_);
                ++counters_.reordered;
            }
            queue_.emplace(std::make_pair(Clock::now() + std::chrono::milliseconds(delay), sequence_++),
                           Pending{to, bytes});
        }
    }

    RawSocket socket_;
    Address server_;
    Address client_{0, 0};
    LinkProfile profile_;
    std::mt19937 random_;
    LinkCounters counters_;
    std::map<std::pair<Clock::time_point, uint64_t>, Pending> queue_;
    uint64_t sequence_ = 0;
    bool lossy_ = true;
    std::map<CommandKey, int> losses_;
};

} // namespace KivoTest

#endif
