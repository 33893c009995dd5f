// A memory soak: sixteen clients keep reconnecting through a lossy link
// while they send. Resident memory must stay flat once the host has warmed
// up, and nothing may leak (the sanitizer build checks that). Two minutes in
// the optimised build; KIVO_SOAK_SECONDS sets another length (600 for the
// ten-minute local run).
#include "ScenarioSupport.h"

#include <cstdlib>
#include <random>
#include <unistd.h>

namespace KivoScenario {
namespace {

uint64_t ResidentBytes() {
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE));
}

uint64_t SoakMs() {
    if (const char* seconds = std::getenv("KIVO_SOAK_SECONDS"))
        return uint64_t(std::strtoull(seconds, nullptr, 10)) * 1000;
    return Sized<uint64_t>(120000, 30000);
}

struct Client {
    Host* host = nullptr;
    Peer* peer = nullptr;
    uint64_t reconnectAt = 0;
    uint64_t nextSendAt = 0;
    uint32 sent = 0;
};

TEST(MemorySoak, SixteenPeersReconnectingThroughLossKeepResidentMemoryFlat) {
    NetworkScope network;
    uint64_t seed = ScenarioSeed(20241222);
    SCOPED_TRACE(SeedNote(seed));
    std::mt19937_64 random(seed);
    const uint64_t soakMs = SoakMs();
    const uint64_t warmUpMs = soakMs / 4;

    Host* server = CreateHost(nullptr, 64, 0, 0);
    ASSERT_NE(server, nullptr);
    KivoNetsim::Relay relay(ReconnectingClientsRelay(seed, server));
    std::string error;
    ASSERT_TRUE(relay.Open(&error)) << error;
    Report(relay.Describe());
    Address relayAddress = ToAddress(relay.ListenEndpoint());
    World world(&relay);

    std::vector<Client> clients(16);
    uint32 connections = 0, received = 0;
    EventHandler onEvent = [&](Host* host, const Event& event) {
        if (host == server && event.type == EventType::Receive)
            ++received;
    };

    const uint64_t start = RealMs();
    uint64_t lowest = ~uint64_t(0), highest = 0, nextSample = start + warmUpMs;
    std::vector<Host*> hosts;
    while (RealMs() - start < soakMs) {
        uint64_t now = RealMs();
        for (Client& client : clients) {
            if (client.host != nullptr && now >= client.reconnectAt) {
                // Leave at once or just vanish; the server sees a Disconnect or
                // gives the slot up, and a new connection takes its place.
                if (random() % 2 == 0)
                    DisconnectPeerNow(client.peer);
                DestroyHost(client.host);
                client = Client{};
            }
            if (client.host == nullptr) {
                client.host = CreateHost(nullptr, 1, 0, 0);
                ASSERT_NE(client.host, nullptr);
                client.peer = ConnectHost(client.host, &relayAddress, 2);
                client.reconnectAt = now + 4000 + random() % 2000;
                ++connections;
            }
            if (client.peer->state == PeerState::Connected && now >= client.nextSendAt) {
                uint32 length = 16 + uint32(random() % 2000);
                Packet* packet = CreatePacket(nullptr, length, random() % 4 == 0 ? 0u : uint32(PacketFlagReliable));
                FillPayload(random(), packet->data, length);
                if (SendPacket(client.peer, uint8(client.sent % 2), packet) != 0)
                    DestroyPacket(packet);
                ++client.sent;
                client.nextSendAt = now + 20;
            }
        }
        hosts.assign(1, server);
        for (const Client& client : clients)
            hosts.push_back(client.host);
        world.Round(hosts, onEvent);
        if (now >= nextSample) {
            uint64_t resident = ResidentBytes();
            lowest = std::min(lowest, resident);
            highest = std::max(highest, resident);
            nextSample = now + 1000;
        }
    }
    for (Client& client : clients)
        DestroyHost(client.host);
    DestroyHost(server);

    Report("soak: " + std::to_string(soakMs / 1000) + " s, " + std::to_string(connections) + " connections, " +
           std::to_string(received) + " packets received, resident after warm-up " +
           std::to_string(lowest / 1024) + " to " + std::to_string(highest / 1024) + " KiB");
    EXPECT_GT(received, 0u);
    EXPECT_EQ(0u, world.ServiceFailures());
    // The sanitizers hold freed memory back on purpose, so only the plain
    // build's resident size says anything.
    if (!Sanitized) {
        EXPECT_LE(highest - lowest, uint64_t(2) << 20) << "resident memory grew after warm-up";
    }
}

} // namespace
} // namespace KivoScenario
