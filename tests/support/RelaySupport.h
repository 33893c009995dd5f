// The impairment relay (KivoNetsim) between Kivo hosts: endpoints in the
// library's address form, and a lossy link whose losses spare a command that
// has already been lost often enough, so long runs at high loss do not meet
// the give-up by chance.
#ifndef KIVO_TEST_RELAY_SUPPORT_H
#define KIVO_TEST_RELAY_SUPPORT_H

#include "support/TestSupport.h"
#include "support/WireFormat.h"

#include "Netsim.h"

#include <map>
#include <random>
#include <string>
#include <tuple>

namespace KivoTest {

inline KivoNetsim::Endpoint ServerEndpoint(const Host* server) {
    return KivoNetsim::Endpoint{KivoNetsim::Loopback1, HostPort(server)};
}

inline Address ToAddress(const KivoNetsim::Endpoint& endpoint) { return Address{htonl(endpoint.ip), endpoint.port}; }

struct LinkProfile {
    double loss = 0.10;
    double duplication = 0.05;
    double reordering = 0.05;
    int delayMs = 2;         // every datagram waits 0 to delayMs
    int reorderDelayMs = 12; // a reordered one waits this much longer, so later ones overtake it
    // The same reliable command (or its acknowledgement) is lost at most this
    // many times. Six losses in a row give a peer up by design, which a run of
    // thousands of commands at 10% loss would otherwise meet now and then.
    int lossesPerCommand = 2;
    // Every datagram that carries a Ping is lost besides (a path that strips them).
    bool dropPings = false;
};

struct LinkCounters {
    uint64_t received = 0, forwarded = 0, lost = 0, spared = 0, duplicated = 0, reordered = 0;
};

// One client and one server through the relay, on the system's monotonic
// clock, pumped on the test's own thread between the hosts' service calls.
// The relay delays, duplicates and reorders; losses are decided here, by
// the relay's drop filter, with their own seeded generator.
class LossyLink {
public:
    LossyLink(uint32 seed, const Host* server, const LinkProfile& profile) : profile_(profile), random_(seed) {
        KivoNetsim::Config config;
        config.seed = seed;
        config.server = ServerEndpoint(server);
        KivoNetsim::Impairment& each = config.toServer;
        each.duplicatePercent = profile.duplication * 100;
        each.reorderPercent = profile.reordering * 100;
        each.reorderDelayMs = uint32(profile.reorderDelayMs);
        each.delayMs = uint32(profile.delayMs) / 2; // with the jitter: 0 to delayMs
        each.jitterMs = uint32(profile.delayMs) - each.delayMs;
        config.toClient = config.toServer;
        relay_ = std::make_unique<KivoNetsim::Relay>(config);
        opened_ = relay_->Open(&error_);
        relay_->SetDropFilter([this](KivoNetsim::Direction direction, std::size_t, uint64_t, const uint8* data,
                                     std::size_t length) { return Drop(direction, data, length); });
    }

    bool opened() const { return opened_; }
    const std::string& error() const { return error_; }
    Address address() const { return ToAddress(relay_->ListenEndpoint()); }

    // Reads every waiting datagram and sends on those whose time has come.
    void Pump() { relay_->Step(KivoNetsim::SteadyMs()); }

    // Waits at most capMs for input on the hosts' sockets or the relay's,
    // or for the relay's next held datagram.
    void Wait(std::initializer_list<const Host*> hosts, int capMs) const {
        std::vector<pollfd> entries;
        for (const Host* host : hosts)
            entries.push_back(pollfd{host->socket, POLLIN, 0});
        for (int fd : relay_->Descriptors())
            entries.push_back(pollfd{fd, POLLIN, 0});
        uint64_t now = KivoNetsim::SteadyMs(), next = relay_->NextEventMs();
        int wait = next <= now ? 0 : next - now < uint64_t(capMs) ? int(next - now) : capMs;
        ::poll(entries.data(), entries.size(), wait);
    }

    LinkCounters counters() const {
        const KivoNetsim::Stats& stats = relay_->stats();
        LinkCounters counters = counters_;
        counters.received = stats.toServer.received + stats.toClient.received;
        counters.forwarded = stats.toServer.forwarded + stats.toClient.forwarded;
        counters.duplicated = stats.toServer.duplicated + stats.toClient.duplicated;
        counters.reordered = stats.toServer.reordered + stats.toClient.reordered;
        return counters;
    }

private:
    // (who sent the reliable command, channel, reliable sequence number)
    using CommandKey = std::tuple<bool, uint8, uint32>;

    bool Chance(double probability) { return std::uniform_real_distribution<double>(0, 1)(random_) < probability; }

    bool Drop(KivoNetsim::Direction direction, const uint8* data, std::size_t length) {
        if (profile_.dropPings) {
            bool ping = false;
            WalkDatagram(data, length, [&](const WireCommandView& command) { ping = ping || command.Is(ProtocolCommand::Ping); });
            if (ping) {
                ++counters_.lost;
                return true;
            }
        }
        if (!Chance(profile_.loss))
            return false;
        // The reliable commands the datagram carries, or acknowledges.
        bool fromServer = direction == KivoNetsim::Direction::ToClient;
        keys_.clear();
        WalkDatagram(data, length, [&](const WireCommandView& command) {
            if (command.Is(ProtocolCommand::Acknowledge) && command.length >= sizeof(AcknowledgeCommand))
                keys_.emplace_back(!fromServer, command.channelId(), command.Field32(12));
            else if ((command.flags() & CommandFlagAcknowledge) != 0)
                keys_.emplace_back(fromServer, command.channelId(), command.sequence());
        });
        for (const CommandKey& key : keys_)
            if (losses_[key] >= profile_.lossesPerCommand) {
                ++counters_.spared;
                return false;
            }
        for (const CommandKey& key : keys_)
            ++losses_[key];
        ++counters_.lost;
        return true;
    }

    LinkProfile profile_;
    std::mt19937 random_;
    std::unique_ptr<KivoNetsim::Relay> relay_;
    bool opened_ = false;
    std::string error_;
    LinkCounters counters_;
    std::vector<CommandKey> keys_;
    std::map<CommandKey, int> losses_;
};

} // namespace KivoTest

#endif
