// The 32-bit library clock wraps during a running connection: traffic goes
// on across the wrap in both directions, nobody is disconnected, and the
// round-trip estimates stay near the real round trip.
#include "ScenarioSupport.h"

namespace KivoScenario {
namespace {

// Starts the library clock shortly before its wrap, connects one client to one server through a
// relay, and sends the same planned stream both ways until the clock is well past zero. The
// per-round callback notices the wrap, records the highest round-trip figures and sends; the event
// handler feeds each side's checker. A last pump drains the reliable packets before the counts are
// compared.
TEST(ClockWrapScenario, TrafficRunsAcrossTheWrapOfTheLibraryClock) {
    NetworkScope network;
    uint64_t seed = ScenarioSeed(20240650);
    SCOPED_TRACE(SeedNote(seed));
    constexpr uint32 BeforeWrapMs = 10000;
    constexpr uint32 AfterWrapMs = 5000;
    // Unsigned arithmetic gives 2^32 - 10000 = 4294957296, which leaves ten seconds of library
    // time before zero.
    SetTime(uint32(0) - BeforeWrapMs); // before the relay's clock starts following it

    Host* server = CreateHost(nullptr, 4, 0, 0);
    Host* client = CreateHost(nullptr, 1, 0, 0);
    ASSERT_NE(server, nullptr);
    ASSERT_NE(client, nullptr);
    KivoNetsim::Config config;
    config.seed = seed;
    config.server = ServerEndpoint(server);
    config.toServer.delayMs = 15;
    config.toServer.jitterMs = 3;
    config.toServer.lossPercent = 1;
    config.toClient = config.toServer;
    KivoNetsim::Relay relay(config);
    std::string error;
    ASSERT_TRUE(relay.Open(&error)) << error;
    Address relayAddress = ToAddress(relay.ListenEndpoint());
    Peer* clientPeer = ConnectHost(client, &relayAddress, 3);
    Peer* serverPeer = nullptr;

    // Both directions carry a planned stream; each side checks what it gets.
    TrafficPlan plan;
    plan.seed = seed;
    plan.reliableChannels = 2;
    plan.unreliableChannels = 1;
    plan.maxLength = 4000;
    // Both sides receive the same indices, so each needs its own checker to keep its own progress.
    DeliveryChecker atServer(plan), atClient(plan);
    uint32 connects = 0, disconnects = 0;
    EventHandler onEvent = [&](Host* host, const Event& event) {
        if (event.type == EventType::Connect) {
            ++connects;
            if (host == server)
                serverPeer = event.peer;
        } else if (event.type == EventType::Disconnect) {
            ++disconnects;
        } else {
            (host == server ? atServer : atClient).OnReceive(event.channelId, event.packet);
        }
    };
    World world(&relay);
    // Two Connects mean one from each end, so serverPeer is set before traffic starts.
    ASSERT_TRUE(world.Pump({client, server}, onEvent, [&] { return connects == 2; }, 10000));

    uint32 sentReliable = 0, sentUnreliable = 0;
    std::vector<uint32> nextReliable(plan.reliableChannels, 0);
    uint32 highestClientRoundTrip = 0, highestServerRoundTrip = 0, highestVariance = 0;
    uint32 roundTripAtWrap = 0;
    bool wrapped = false;
    uint64_t nextSend = 0;
    auto eachRound = [&] {
        uint32 now = GetTime();
        // Before the wrap the clock reads at least 4294957296, so a reading below 10000 can only
        // come after it. The flag keeps the figure from the first such round.
        if (!wrapped && now < BeforeWrapMs) {
            wrapped = true;
            roundTripAtWrap = clientPeer->roundTripTime;
        }
        // Returning before any counter moves keeps the planned stream free of gaps while a side is
        // not connected.
        if (clientPeer->state != PeerState::Connected || serverPeer == nullptr ||
            serverPeer->state != PeerState::Connected)
            return;
        // Peaks are taken every round, ahead of the send pacing, because a smoothed estimate could
        // jump and settle again before the end.
        highestClientRoundTrip = std::max(highestClientRoundTrip, clientPeer->roundTripTime);
        highestServerRoundTrip = std::max(highestServerRoundTrip, serverPeer->roundTripTime);
        highestVariance = std::max({highestVariance, clientPeer->roundTripTimeVariance,
                                    serverPeer->roundTripTimeVariance});
        // The deadline is 64-bit real time; one in 32-bit library time would compare wrongly
        // across the wrap.
        if (RealMs() < nextSend)
            return;
        nextSend = RealMs() + 10;
        // The same stream each way: each side checks it against the plan.
        uint32 channel = plan.ReliableChannelOf(sentReliable++);
        // Indices count per channel, and one draw serves both peers, so sentReliable is the number
        // expected at each side.
        uint32 index = nextReliable[channel]++;
        uint32 unreliableIndex = sentUnreliable++;
        for (Peer* peer : {clientPeer, serverPeer}) {
            EXPECT_EQ(SendPacket(peer, uint8(channel), plan.MakeReliable(channel, index)), 0);
            Packet* unreliable = plan.MakeUnreliable(plan.reliableChannels, unreliableIndex);
            // A refused packet has to be destroyed here. Its index is used up, a gap that an
            // unreliable stream allows.
            if (SendPacket(peer, uint8(plan.reliableChannels), unreliable) != 0)
                DestroyPacket(unreliable);
        }
    };
    // The flag is needed because the clock's values before the wrap are also above 5000.
    auto pastTheWrap = [&] { return wrapped && GetTime() >= AfterWrapMs; };
    // A disconnect also ends this wait with a true result, so only the separate check for zero
    // disconnects catches it. The limit is 10000 + 5000 + 10000 = 25000 ms.
    bool crossed = world.Pump({client, server}, onEvent, [&] { return pastTheWrap() || disconnects > 0; },
                              BeforeWrapMs + AfterWrapMs + 10000, eachRound);
    // Let the last packets land.
    world.Pump({client, server}, onEvent,
               [&] { return atServer.ReliableReceived() == sentReliable && atClient.ReliableReceived() == sentReliable; },
               10000);
    Report("clock wrap: " + std::to_string(sentReliable) + " reliable packets each way, " +
           std::to_string(atServer.UnreliableReceived()) + "/" + std::to_string(atClient.UnreliableReceived()) +
           " unreliable; client round trip " + std::to_string(roundTripAtWrap) + " ms at the wrap, " +
           std::to_string(clientPeer->roundTripTime) + " ms at the end (highest " +
           std::to_string(highestClientRoundTrip) + "), server " +
           (serverPeer != nullptr ? std::to_string(serverPeer->roundTripTime) : "-") + " ms (highest " +
           std::to_string(highestServerRoundTrip) + "), highest variance " + std::to_string(highestVariance) +
           "; library clock now " + std::to_string(GetTime()));

    EXPECT_TRUE(crossed) << "the run did not get past the wrap";
    EXPECT_EQ(disconnects, 0u);
    EXPECT_EQ(atServer.FirstFault(), "");
    EXPECT_EQ(atClient.FirstFault(), "");
    EXPECT_EQ(atServer.ReliableReceived(), sentReliable);
    EXPECT_EQ(atClient.ReliableReceived(), sentReliable);
    // A sample taken across the wrap the wrong way would be some 2^32 ms and
    // throw the smoothed figures out by hundreds of millions.
    EXPECT_LE(highestClientRoundTrip, 600u);
    EXPECT_LE(highestServerRoundTrip, 600u);
    EXPECT_LE(highestVariance, 600u);
    EXPECT_LT(clientPeer->roundTripTime, 200u);
    // Two legs of 15 ms, each up to 3 ms shorter by jitter, give 2 * 15 - 2 * 3 = 24 ms; an
    // estimate that collapsed towards zero fails here.
    EXPECT_GE(clientPeer->roundTripTime, 2 * config.toServer.delayMs - 2 * config.toServer.jitterMs);
    DestroyHost(client);
    DestroyHost(server);
}

} // namespace
} // namespace KivoScenario
