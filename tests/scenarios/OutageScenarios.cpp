// Links that stop working for a while: periodic outages during a transfer,
// an outage that outlasts the give-up time, and a receiver that stops
// servicing its host.
#include "ScenarioSupport.h"

#include "outgoing/Outgoing.h"

namespace KivoScenario {
namespace {

class OutageScenario : public ScenarioTest {};

// A transfer of 16 KiB reliable packets over a link with 15 ms of delay
// each way that goes dark for outageMs after every 2 s up.
TransferSetup OutageTransfer(uint64_t seed, uint32 outageMs, uint32 packets) {
    TransferSetup setup;
    setup.plan.seed = seed;
    setup.plan.fixedLength = 16384;
    setup.plan.unreliableChannels = 0;
    setup.relay.seed = seed;
    setup.relay.toServer.delayMs = 15;
    setup.relay.toServer.blackholeOnMs = outageMs;
    setup.relay.toServer.blackholeOffMs = 2000;
    setup.relay.toClient = setup.relay.toServer;
    setup.reliablePackets = packets;
    setup.limitMs = 120000;
    return setup;
}

// A multi-MiB transfer over a link that is out for 5 s after every 2 s up:
// the outages are shorter than the silence after which a peer is given up,
// however short the round trip.
TEST_F(OutageScenario, TransferCompletesAcrossFiveSecondOutages) {
    uint64_t seed = ScenarioSeed(20240620);
    SCOPED_TRACE(SeedNote(seed));
    TransferOutcome outcome = RunTransfer(OutageTransfer(seed, 5000, 256)); // 4 MiB
    Report("5 s outages: " + outcome.Summary());
    Report(outcome.relayStats);
    ExpectIntactTransfer(outcome);
}

// The same transfer across outages short enough for the retransmission
// schedule to bridge at this round trip: 800 ms out after every 2 s up.
TEST_F(OutageScenario, TransferCompletesAcrossShortOutages) {
    uint64_t seed = ScenarioSeed(20240621);
    SCOPED_TRACE(SeedNote(seed));
    TransferOutcome outcome = RunTransfer(OutageTransfer(seed, 800, Sized(256u, 160u))); // 4 MiB, or 2.5 MiB
    Report("800 ms outages: " + outcome.Summary());
    Report(outcome.relayStats);
    ExpectIntactTransfer(outcome);
    EXPECT_GT(outcome.blackholed, 0u) << "the transfer ended before an outage could hit it";
}

TEST_F(OutageScenario, OutageLongerThanTheGiveUpTimeEndsInDisconnectAndFreeSlots) {
    RelayedPair pair(15);
    ASSERT_TRUE(pair.opened) << pair.error;
    Host* server = pair.server;
    Host* client = pair.client;
    KivoNetsim::Relay& relay = *pair.relay;
    Peer* clientPeer = ConnectHost(client, &pair.relayAddress, 2);

    uint32 connects = 0, clientDisconnects = 0, serverDisconnects = 0, received = 0;
    EventHandler onEvent = [&](Host* host, const Event& event) {
        connects += event.type == EventType::Connect ? 1 : 0;
        received += event.type == EventType::Receive ? 1 : 0;
        if (event.type == EventType::Disconnect)
            ++(host == client ? clientDisconnects : serverDisconnects);
    };
    World world(&relay);
    ASSERT_TRUE(world.Pump({client, server}, onEvent, [&] { return connects == 2; }, 10000));
    // Some traffic first, so both sides have round-trip estimates of the link.
    TrafficPlan plan;
    for (uint32 i = 0; i < 64; ++i)
        ASSERT_EQ(SendPacket(clientPeer, 0, plan.MakeReliable(0, i)), 0);
    ASSERT_TRUE(world.Pump({client, server}, onEvent, [&] { return received == 64; }, 30000));
    uint32 clientRoundTrip = clientPeer->roundTripTime;

    // Out for good, with a reliable packet in flight.
    ASSERT_EQ(SendPacket(clientPeer, 0, plan.MakeReliable(0, 64)), 0);
    world.PumpFor({client, server}, onEvent, 5);
    relay.SetBlackholed(true);
    uint32 outageStart = GetTime();
    uint32 clientGaveUpAfter = 0, serverGaveUpAfter = 0;
    auto bothGone = [&] {
        if (clientDisconnects > 0 && clientGaveUpAfter == 0)
            clientGaveUpAfter = GetTime() - outageStart;
        if (serverDisconnects > 0 && serverGaveUpAfter == 0)
            serverGaveUpAfter = GetTime() - outageStart;
        return clientDisconnects > 0 && serverDisconnects > 0;
    };
    bool gone = PumpWithClockJumps(world, {client, server}, onEvent, bothGone, 250, 180000);
    Report("outage: round trip before it " + std::to_string(clientRoundTrip) + " ms; the client gave up after " +
           std::to_string(clientGaveUpAfter) + " ms, the server after " + std::to_string(serverGaveUpAfter) +
           " ms of library time");

    EXPECT_TRUE(gone) << "client disconnects " << clientDisconnects << ", server " << serverDisconnects;
    EXPECT_EQ(clientDisconnects, 1u);
    EXPECT_EQ(serverDisconnects, 1u);
    EXPECT_EQ(BusySlots(client), 0u);
    EXPECT_EQ(BusySlots(server), 0u);
}

// The receiving application stops servicing its host for stallMs while
// 2,000 packets of 1 KiB are queued towards it. The stall begins once the
// first 200 packets are through, so the sender has measured the link.
TransferOutcome RunStalledReceiver(uint64_t seed, uint64_t stallMs) {
    TransferSetup setup;
    setup.plan.seed = seed;
    setup.plan.fixedLength = 1024;
    setup.plan.unreliableChannels = 0;
    setup.relay.seed = seed;
    setup.relay.toServer.delayMs = 15;
    setup.relay.toClient.delayMs = 15;
    setup.reliablePackets = 2200;
    setup.limitMs = 60000;
    uint64_t stallStart = 0;
    setup.serverServiced = [&](uint32 received) {
        if (received < 200)
            return true;
        if (stallStart == 0)
            stallStart = RealMs();
        return RealMs() - stallStart >= stallMs;
    };
    TransferOutcome outcome = RunTransfer(setup);
    Report("receiver stalled for " + std::to_string(stallMs) + " ms: " + outcome.Summary());
    return outcome;
}

// Six seconds without service are well inside the silence a peer is given.
TEST_F(OutageScenario, ReceiverThatStopsServicingForSixSecondsStaysConnected) {
    uint64_t seed = ScenarioSeed(20240622);
    SCOPED_TRACE(SeedNote(seed));
    TransferOutcome outcome = RunStalledReceiver(seed, 6000);
    ExpectIntactTransfer(outcome);
}

// A receiver that stops servicing for 12 s, once the sender's round-trip
// estimate is small: the sender gives it up after about the 10 s of silence
// (not after the 63 short time-outs of a fast link), and the receiver, when
// it services again, learns of the end too: from the Disconnect the sender
// sent as it gave up, or by giving up itself.
TEST_F(OutageScenario, ReceiverThatStopsServicingForTwelveSecondsIsGivenUpAfterTheSilence) {
    RelayedPair pair(15);
    ASSERT_TRUE(pair.opened) << pair.error;
    Host* server = pair.server;
    Host* client = pair.client;
    Peer* clientPeer = ConnectHost(client, &pair.relayAddress, 1);
    uint32 connects = 0, received = 0, clientDisconnects = 0, serverDisconnects = 0;
    uint64_t clientGaveUpAt = 0, serverGaveUpAt = 0;
    EventHandler onEvent = [&](Host* host, const Event& event) {
        connects += event.type == EventType::Connect ? 1 : 0;
        received += event.type == EventType::Receive ? 1 : 0;
        if (event.type == EventType::Disconnect) {
            ++(host == client ? clientDisconnects : serverDisconnects);
            (host == client ? clientGaveUpAt : serverGaveUpAt) = RealMs();
        }
    };
    World world(pair.relay.get());
    ASSERT_TRUE(world.Pump({client, server}, onEvent, [&] { return connects == 2; }, 10000));
    TrafficPlan plan;
    plan.fixedLength = 1024;
    for (uint32 i = 0; i < 64; ++i)
        ASSERT_EQ(SendPacket(clientPeer, 0, plan.MakeReliable(0, i)), 0);
    ASSERT_TRUE(world.Pump({client, server}, onEvent, [&] { return received == 64; }, 30000));
    uint32 roundTrip = clientPeer->roundTripTime;
    uint32 firstTimeout = FirstRoundTripTimeout(clientPeer);

    // The receiver stops; the sender has more to say all along.
    for (uint32 i = 64; i < 128; ++i)
        ASSERT_EQ(SendPacket(clientPeer, 0, plan.MakeReliable(0, i)), 0);
    const uint64_t stallStart = RealMs();
    const uint64_t stallMs = 12000;
    world.Pump({client}, onEvent, [&] { return RealMs() - stallStart >= stallMs; }, stallMs + 1000);
    const uint64_t resumed = RealMs();
    bool serverGone = world.Pump({client, server}, onEvent, [&] { return serverDisconnects > 0; }, 20000);
    Report("stalled receiver: round trip " + std::to_string(roundTrip) + " ms, first time-out " +
           std::to_string(firstTimeout) + " ms; the sender gave up " +
           (clientDisconnects > 0 ? std::to_string(clientGaveUpAt - stallStart) + " ms" : std::string("never")) +
           " into the 12 s stall; the receiver learnt " +
           (serverGone ? std::to_string(serverGaveUpAt - resumed) + " ms" : std::string("nothing in 20 s")) +
           " after it resumed");

    ASSERT_EQ(clientDisconnects, 1u);
    EXPECT_LT(63 * firstTimeout, DefaultConnectedTimeout) << "the link is too slow to tell the rules apart";
    EXPECT_GE(clientGaveUpAt - stallStart, DefaultConnectedTimeout - 500);
    EXPECT_LE(clientGaveUpAt - stallStart, DefaultConnectedTimeout + ConnectedBackoffCap + 500);
    EXPECT_EQ(serverDisconnects, 1u);
    EXPECT_EQ(BusySlots(client), 0u);
    EXPECT_EQ(BusySlots(server), 0u);
}

// A one-second stall, which the retransmission schedule bridges.
TEST_F(OutageScenario, ReceiverThatStopsServicingForOneSecondStaysConnected) {
    uint64_t seed = ScenarioSeed(20240623);
    SCOPED_TRACE(SeedNote(seed));
    TransferOutcome outcome = RunStalledReceiver(seed, 1000);
    ExpectIntactTransfer(outcome);
}

} // namespace
} // namespace KivoScenario
