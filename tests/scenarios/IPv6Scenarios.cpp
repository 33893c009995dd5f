// Transfers over IPv6 through the impairment relay on ::1: through loss,
// between families (an IPv4 client reaching a dual-stack server's IPv6
// socket through the relay), and while the client's source port keeps
// changing.
#include "ScenarioSupport.h"

#include <cstring>
#include <map>
#include <set>

namespace KivoScenario {
namespace {

// Fixture for the tests below. Two of them adjust a LossySetup, let RunTransfer carry it out and
// judge the outcome with ExpectComplete; the third drives its hosts directly, with no relay
// between them.
class IPv6Scenario : public ScenarioTest {
protected:
    // Checked in SetUp because a skip or fatal failure there keeps the test body from running.
    void SetUp() override { KIVO_REQUIRE_IPV6(); }
};

// Builds the common setup that the transfer tests then adjust. One seed feeds both the traffic
// plan and the relay, so the seed in the trace stands for the whole run.
TransferSetup LossySetup(uint64_t seed) {
    TransferSetup setup;
    setup.plan.seed = seed;
    setup.relay.seed = seed;
    setup.relay.toServer.lossPercent = 3;
    setup.relay.toServer.delayMs = 10;
    setup.relay.toServer.reorderPercent = 3;
    setup.relay.toServer.reorderDelayMs = 20;
    // This is a copy: a later change to one direction does not reach the other, so a test that
    // wants both changed must set both.
    setup.relay.toClient = setup.relay.toServer;
    setup.reliablePackets = Sized(800u, 200u);
    setup.limitMs = Sized<uint64_t>(240000, 120000);
    setup.ipv6 = true;
    return setup;
}

// The checks are non-fatal, so one run shows every figure that is off. Reliable packets must all
// arrive, while for unreliable ones a single arrival is enough, since the relay drops some.
void ExpectComplete(const TransferOutcome& outcome) {
    EXPECT_EQ(outcome.firstFault, "");
    EXPECT_EQ(outcome.reliableReceived, outcome.reliableSent);
    EXPECT_EQ(outcome.clientDisconnects + outcome.serverDisconnects, 0u);
    EXPECT_GT(outcome.unreliableReceived, 0u);
    EXPECT_TRUE(outcome.goodbye);
}

TEST_F(IPv6Scenario, TransferThroughLossOverIPv6AndBetweenFamilies) {
    for (bool clientOnIPv4 : {false, true}) {
        const uint64_t seed = ScenarioSeed(clientOnIPv4 ? 20250611 : 20250610);
        SCOPED_TRACE(std::string(clientOnIPv4 ? "IPv4 client, IPv6 server" : "both on ::1") + ", " + SeedNote(seed));
        TransferSetup setup = LossySetup(seed);
        setup.clientOnIPv4 = clientOnIPv4;
        // Gathered over the whole transfer: a match with a one-element set shows that the endpoint
        // was read at least once and never had another family.
        std::set<AddressFamily> clientFamilies, serverFamilies;
        setup.eachRound = [&](KivoNetsim::Relay&, Peer* clientPeer, Peer* serverPeer) {
            Endpoint endpoint{};
            if (GetPeerEndpoint(clientPeer, &endpoint) == 0)
                clientFamilies.insert(endpoint.family);
            if (serverPeer != nullptr && GetPeerEndpoint(serverPeer, &endpoint) == 0)
                serverFamilies.insert(endpoint.family);
        };
        TransferOutcome outcome = RunTransfer(setup);
        Report(std::string(clientOnIPv4 ? "IPv4 to IPv6: " : "over ::1: ") + outcome.Summary());
        Report(outcome.relayStats);
        ExpectComplete(outcome);
        // Each side sees the relay's end in the family it talks to it in.
        EXPECT_EQ(std::set<AddressFamily>{clientOnIPv4 ? AddressFamily::IPv4 : AddressFamily::IPv6}, clientFamilies);
        // IPv6 in both passes, because only the client's leg changes family.
        EXPECT_EQ(std::set<AddressFamily>{AddressFamily::IPv6}, serverFamilies);
    }
}

TEST_F(IPv6Scenario, TransferCompletesWhileTheIPv6SourcePortKeepsChanging) {
    const uint64_t seed = ScenarioSeed(20250612);
    SCOPED_TRACE(SeedNote(seed));
    TransferSetup setup = LossySetup(seed);
    setup.relay.toServer.lossPercent = 1;
    setup.relay.toClient.lossPercent = 1;
    // At 1% loss the transfer can finish within ten seconds: a port change
    // every 2.5 s makes sure it spans two of them.
    setup.relay.rebindEveryMs = Sized(2500u, 1000u);
    setup.reliablePackets = Sized(2500u, 700u);
    std::set<uint16> serverSawPorts;
    setup.eachRound = [&](KivoNetsim::Relay&, Peer*, Peer* serverPeer) {
        Endpoint endpoint{};
        if (serverPeer != nullptr && serverPeer->state == PeerState::Connected &&
            GetPeerEndpoint(serverPeer, &endpoint) == 0) {
            serverSawPorts.insert(endpoint.port);
            EXPECT_EQ(endpoint.port, serverPeer->address.port) << "the IPv4 record follows the port too";
        }
    };
    TransferOutcome outcome = RunTransfer(setup);
    Report("rebinding over ::1: " + outcome.Summary() + "; the server saw " + std::to_string(serverSawPorts.size()) +
           " source ports");
    ExpectComplete(outcome);
    // Two changes give three distinct ports: the first one and a new one after each change.
    EXPECT_GE(serverSawPorts.size(), 3u) << "the transfer did not span two port changes";
}

// The goal of a dual-stack server: a hundred IPv4 clients and a hundred IPv6
// ones at once on its one socket, every packet of each delivered in order,
// and nobody disconnected.
TEST_F(IPv6Scenario, ADualStackServerCarriesAHundredClientsOfEachFamily) {
    const uint32 perFamily = Sized(100u, 40u);
    const uint32 packetsEach = 20;
    // One slot per client and none to spare: 2 * 100 = 200 with a hundred per family.
    Host* server = CreateHostAt(nullptr, 2 * perFamily, 0, 0);
    ASSERT_NE(nullptr, server);
    Endpoint bound{};
    ASSERT_EQ(0, GetHostEndpoint(server, &bound));
    std::vector<Host*> clients;
    std::vector<Peer*> peers;
    for (uint32 i = 0; i < 2 * perFamily; ++i) {
        // Even clients use IPv4 and odd ones IPv6, which gives equal halves and mixes the families
        // in the order they connect.
        const bool six = i % 2 == 1;
        const Endpoint local = six ? KivoTest::Loopback6(0) : EndpointFromAddress(KivoTest::Loopback(0));
        Host* client = CreateHostAt(&local, 1, 0, 0);
        ASSERT_NE(nullptr, client);
        clients.push_back(client);
        // Both families aim at the same port number, read back from the server's one socket.
        const Endpoint to = six ? KivoTest::Loopback6(bound.port) : EndpointFromAddress(KivoTest::Loopback(bound.port));
        peers.push_back(ConnectHostTo(client, &to, 1));
        ASSERT_NE(nullptr, peers.back());
    }
    std::vector<Host*> all = clients;
    all.push_back(server);
    // A peer without an entry starts at 0, which is the first index each client sends.
    std::map<Peer*, uint32> next; // the index each server-side peer expects next
    uint32 disconnects = 0, outOfOrder = 0, delivered = 0, families[2] = {0, 0};
    auto onEvent = [&](Host* host, const Event& event) {
        // Counted before the client's events are left out, so a disconnect on either side fails
        // the test.
        if (event.type == EventType::Disconnect)
            ++disconnects;
        if (host != server)
            return;
        if (event.type == EventType::Connect) {
            Endpoint endpoint{};
            GetPeerEndpoint(event.peer, &endpoint);
            ++families[endpoint.family == AddressFamily::IPv6 ? 1 : 0];
        }
        if (event.type == EventType::Receive) {
            uint32 index = 0;
            std::memcpy(&index, event.packet->data, sizeof index);
            outOfOrder += index == next[event.peer] ? 0 : 1;
            // Going on from the index that came counts a gap once: 0, 2, 3 gives one fault, at 2.
            next[event.peer] = index + 1;
            ++delivered;
            DestroyPacket(event.packet);
        }
    };
    // Waits for both views: a client can be connected before the server has reported its Connect,
    // and the family counts come from the server's events.
    ASSERT_TRUE(KivoTest::PumpUntil(all, onEvent, [&] {
        for (Peer* peer : peers)
            if (peer->state != PeerState::Connected)
                return false;
        return families[0] + families[1] == 2 * perFamily;
    }, 30000));
    EXPECT_EQ(perFamily, families[0]);
    EXPECT_EQ(perFamily, families[1]);
    // No pump runs inside these loops, so with a hundred clients per family all 2 * 100 * 20 =
    // 4000 packets are sent off before the hosts are serviced again.
    for (uint32 n = 0; n < packetsEach; ++n) {
        for (Peer* peer : peers) {
            uint8 bytes[64] = {};
            // The index goes in the machine's own byte order, which works because the same process
            // reads it back.
            std::memcpy(bytes, &n, sizeof n);
            ASSERT_EQ(0, SendPacket(peer, 0, CreatePacket(bytes, sizeof bytes, PacketFlagReliable)));
        }
    }
    ASSERT_TRUE(KivoTest::PumpUntil(all, onEvent, [&] { return delivered == 2 * perFamily * packetsEach; }, 60000))
        << delivered << " delivered";
    Report("dual stack: " + std::to_string(perFamily) + " IPv4 and " + std::to_string(perFamily) + " IPv6 clients, " +
           std::to_string(delivered) + " packets delivered");
    // With no index out of order, no peer can have gone past index 19, so the full total means
    // that each peer got all 20 of its packets.
    EXPECT_EQ(0u, outOfOrder);
    EXPECT_EQ(0u, disconnects);
    for (Host* client : clients)
        DestroyHost(client);
    DestroyHost(server);
}

} // namespace
} // namespace KivoScenario
