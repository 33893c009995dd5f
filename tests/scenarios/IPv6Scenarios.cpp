// Transfers over IPv6 through the impairment relay on ::1: through loss,
// between families (an IPv4 client reaching a dual-stack server's IPv6
// socket through the relay), and while the client's source port keeps
// changing.
#include "ScenarioSupport.h"

#include <set>

namespace KivoScenario {
namespace {

class IPv6Scenario : public ScenarioTest {
protected:
    void SetUp() override { KIVO_REQUIRE_IPV6(); }
};

TransferSetup LossySetup(uint64_t seed) {
    TransferSetup setup;
    setup.plan.seed = seed;
    setup.relay.seed = seed;
    setup.relay.toServer.lossPercent = 3;
    setup.relay.toServer.delayMs = 10;
    setup.relay.toServer.reorderPercent = 3;
    setup.relay.toServer.reorderDelayMs = 20;
    setup.relay.toClient = setup.relay.toServer;
    setup.reliablePackets = Sized(800u, 200u);
    setup.limitMs = Sized<uint64_t>(240000, 120000);
    setup.ipv6 = true;
    return setup;
}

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
        EXPECT_EQ(std::set<AddressFamily>{AddressFamily::IPv6}, serverFamilies);
    }
}

TEST_F(IPv6Scenario, TransferCompletesWhileTheIPv6SourcePortKeepsChanging) {
    const uint64_t seed = ScenarioSeed(20250612);
    SCOPED_TRACE(SeedNote(seed));
    TransferSetup setup = LossySetup(seed);
    setup.relay.toServer.lossPercent = 1;
    setup.relay.toClient.lossPercent = 1;
    setup.relay.rebindEveryMs = Sized(5000u, 1000u);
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
    EXPECT_GE(serverSawPorts.size(), 3u) << "the transfer did not span two port changes";
}

} // namespace
} // namespace KivoScenario
