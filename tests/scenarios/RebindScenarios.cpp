// The client's address as the server sees it changes under a running
// transfer: a new source port is followed, another source address is not.
#include "ScenarioSupport.h"

#include <set>

namespace KivoScenario {
namespace {

class RebindScenario : public ScenarioTest {};

TEST_F(RebindScenario, TransferCompletesWhileTheClientsSourcePortKeepsChanging) {
    uint64_t seed = ScenarioSeed(20240630);
    SCOPED_TRACE(SeedNote(seed));
    TransferSetup setup;
    setup.plan.seed = seed;
    setup.relay.seed = seed;
    setup.relay.toServer.delayMs = 15;
    setup.relay.toServer.lossPercent = 1;
    setup.relay.toClient = setup.relay.toServer;
    // Every 5 s over a longer transfer at full size, every second otherwise.
    setup.relay.rebindEveryMs = Sized(5000u, 1000u);
    setup.reliablePackets = Sized(2500u, 700u);
    setup.limitMs = 180000;
    std::set<uint16> serverSawPorts;
    setup.eachRound = [&](KivoNetsim::Relay&, Peer*, Peer* serverPeer) {
        if (serverPeer != nullptr && serverPeer->state == PeerState::Connected)
            serverSawPorts.insert(serverPeer->address.port);
    };

    TransferOutcome outcome = RunTransfer(setup);
    Report("rebinding: " + outcome.Summary() + "; the server saw " + std::to_string(serverSawPorts.size()) +
           " source ports");
    Report(outcome.relayStats);
    EXPECT_EQ(outcome.firstFault, "");
    EXPECT_EQ(outcome.reliableReceived, outcome.reliableSent);
    EXPECT_EQ(outcome.clientDisconnects + outcome.serverDisconnects, 0u);
    EXPECT_GE(serverSawPorts.size(), 3u) << "the transfer did not span two port changes";
}

// While the relay sends the client's datagrams from 127.0.0.2, they carry the
// right peer id and challenge but come from another address: the server must
// not take them (not even to update the peer's port or counters). Once they
// come from 127.0.0.1 again, on yet another port, the transfer completes.
TEST_F(RebindScenario, DatagramsFromAnotherAddressAreNotAccepted) {
    uint64_t seed = ScenarioSeed(20240631);
    SCOPED_TRACE(SeedNote(seed));
    TransferSetup setup;
    setup.plan.seed = seed;
    setup.relay.seed = seed;
    setup.relay.toServer.delayMs = 15;
    setup.relay.toClient.delayMs = 15;
    setup.reliablePackets = 400;
    setup.limitMs = 120000;

    enum class Phase { Before, Foreign, After } phase = Phase::Before;
    uint64_t phaseStart = 0;
    uint64_t forwardedAtSwitch = 0, forwardedWhileForeign = 0;
    uint32 lastTotal = 0, acceptedWhileForeign = 0;
    bool addressKept = true, rebound = true;
    constexpr uint64_t GraceMs = 40;    // datagrams already read from 127.0.0.1 may still be handled
    constexpr uint64_t ForeignMs = 400; // well inside the sender's give-up time
    setup.eachRound = [&](KivoNetsim::Relay& relay, Peer* clientPeer, Peer* serverPeer) {
        if (serverPeer == nullptr)
            return;
        uint64_t now = RealMs();
        if (phase == Phase::Before && clientPeer->channels != nullptr &&
            clientPeer->channels[0].outgoingReliableSequenceNumber > 0 && serverPeer->incomingDataTotal > 100000) {
            rebound = relay.RebindNow(KivoNetsim::Loopback2) && rebound;
            phase = Phase::Foreign;
            phaseStart = now;
            forwardedAtSwitch = relay.stats().toServer.forwarded;
            lastTotal = serverPeer->incomingDataTotal;
        } else if (phase == Phase::Foreign) {
            uint32 total = serverPeer->incomingDataTotal;
            // The total restarts from 0 once a second; only a rise means an accepted datagram.
            if (now - phaseStart >= GraceMs && total > lastTotal)
                ++acceptedWhileForeign;
            lastTotal = total;
            if (serverPeer->address.host != htonl(KivoNetsim::Loopback1))
                addressKept = false;
            if (now - phaseStart >= GraceMs + ForeignMs) {
                forwardedWhileForeign = relay.stats().toServer.forwarded - forwardedAtSwitch;
                rebound = relay.RebindNow(KivoNetsim::Loopback1) && rebound;
                phase = Phase::After;
            }
        }
    };

    TransferOutcome outcome = RunTransfer(setup);
    Report("foreign address: " + std::to_string(forwardedWhileForeign) + " datagrams sent from 127.0.0.2, " +
           std::to_string(acceptedWhileForeign) + " accepted; " + outcome.Summary());
    ASSERT_TRUE(rebound) << "cannot bind 127.0.0.2 here";
    ASSERT_EQ(phase, Phase::After) << "the transfer ended before the foreign phase did";
    EXPECT_GT(forwardedWhileForeign, 0u);
    EXPECT_EQ(acceptedWhileForeign, 0u) << "the server took datagrams from 127.0.0.2";
    EXPECT_TRUE(addressKept) << "the server moved the peer to 127.0.0.2";
    EXPECT_EQ(outcome.firstFault, "");
    EXPECT_EQ(outcome.reliableReceived, outcome.reliableSent);
    EXPECT_EQ(outcome.clientDisconnects + outcome.serverDisconnects, 0u);
}

} // namespace
} // namespace KivoScenario
