// Bulk transfers through an impaired link: every reliable packet arrives
// once, in order per channel, with its bytes intact; unreliable packets are
// never reordered or repeated; the connection stays up.
#include "ScenarioSupport.h"

namespace KivoScenario {
namespace {

class TransferScenario : public ScenarioTest {};

struct LinkCase {
    std::string name;
    uint64_t seed;
    uint32 fullPackets;
    uint32 reducedPackets;
    KivoNetsim::Impairment link; // both directions
    uint32 maxLength = 65536;    // of a reliable packet
};

LinkCase ModerateLoss() {
    LinkCase c{"moderate loss", 20240601, 1000, 250, {}};
    c.link.lossPercent = 2;
    c.link.delayMs = 15;
    return c;
}

LinkCase HeavyMix(double lossPercent, double reorderPercent = 5) {
    LinkCase c{"heavy mix with " + std::to_string(int(lossPercent)) + "% loss", 20240602, 500, 150, {}};
    c.link.lossPercent = lossPercent;
    c.link.duplicatePercent = 5;
    c.link.reorderPercent = reorderPercent;
    c.link.reorderDelayMs = 30;
    c.link.delayMs = 20;
    c.link.jitterMs = 10;
    return c;
}

TransferOutcome RunLinkCase(const LinkCase& c, TransferSetup setup = TransferSetup()) {
    uint64_t seed = ScenarioSeed(c.seed);
    SCOPED_TRACE(c.name + ", " + SeedNote(seed));
    setup.plan.seed = seed;
    setup.relay.seed = seed;
    setup.relay.toServer = c.link;
    setup.relay.toClient = c.link;
    setup.plan.maxLength = c.maxLength;
    setup.reliablePackets = Sized(c.fullPackets, c.reducedPackets);
    setup.limitMs = Sized<uint64_t>(240000, 120000);

    TransferOutcome outcome = RunTransfer(setup);
    Report(c.name + ": " + outcome.Summary());
    Report(outcome.relayStats);

    EXPECT_EQ(outcome.firstFault, "");
    EXPECT_EQ(outcome.reliableReceived, outcome.reliableSent) << "not every reliable packet arrived in time";
    EXPECT_EQ(outcome.clientDisconnects, 0u);
    EXPECT_EQ(outcome.serverDisconnects, 0u);
    EXPECT_GT(outcome.unreliableReceived, 0u) << "no unreliable packet came through";
    EXPECT_TRUE(outcome.goodbye) << "the closing disconnect did not reach both sides";
    EXPECT_EQ(outcome.serverSlotsBusyAfter, 0u);
    EXPECT_EQ(outcome.serviceFailures, 0u);
    return outcome;
}

TEST_F(TransferScenario, ModerateLossDeliversEverythingInOrder) { RunLinkCase(ModerateLoss()); }

// 10% loss, 5% duplication, 5% reordering (+30 ms), 20 +- 10 ms delay. At
// this loss some command loses six transmissions in a row now and then; the
// connection survives it because the other commands keep being acknowledged.
TEST_F(TransferScenario, HeavyMixOfLossDuplicationAndReorderingDeliversEverythingInOrder) {
    RunLinkCase(HeavyMix(10));
}

// Harder still: 15% loss and 10% reordering, with 1,000 reliable packets of
// 1 B to 20 KB on four channels.
TEST_F(TransferScenario, FifteenPercentLossWithDuplicationAndReorderingDeliversEverythingInOrder) {
    LinkCase c = HeavyMix(15, 10);
    c.seed = 20240604;
    c.fullPackets = 1000;
    c.reducedPackets = 250;
    c.maxLength = 20000;
    RunLinkCase(c);
}

// The same mix with 3% loss, where the duplication, reordering and jitter
// are what is tested.
TEST_F(TransferScenario, HeavyMixWithLighterLossDeliversEverythingInOrder) { RunLinkCase(HeavyMix(3)); }

// Hosts with a transport set, between themselves and with plain hosts,
// through the heavy mix: everything arrives in order, the window is the one
// both sides can agree on, and the congestion control finds losses from
// acknowledgements rather than waiting for time-outs.
TEST_F(TransferScenario, TransportsDeliverEverythingInOrderWithEachOtherAndWithPlainHosts) {
    constexpr uint32 Large = 4u << 20;
    const TransportSettings modelled{Large, CongestionControl::Model, 0};
    const TransportSettings windowOnly{Large / 2, CongestionControl::None, 0};
    struct Case {
        const char* name;
        std::optional<TransportSettings> client, server;
        uint32 window;   // the client's agreed window
        bool findsEarly; // the client's congestion control resends before time-outs
    };
    const Case cases[] = {
        {"both modelled", modelled, modelled, Large, true},
        {"modelled client, plain server", modelled, std::nullopt, MaximumWindowSize, true},
        {"plain client, modelled server", std::nullopt, modelled, MaximumWindowSize, false},
        {"smaller window wins", modelled, windowOnly, Large / 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkCase link = HeavyMix(10);
        link.name += std::string(", ") + c.name;
        TransferSetup setup;
        setup.clientTransport = c.client;
        setup.serverTransport = c.server;
        const TransferOutcome outcome = RunLinkCase(link, setup);
        EXPECT_EQ(outcome.windowSize, c.window);
        if (c.findsEarly)
            EXPECT_GT(outcome.resentEarly, 0u);
        else
            EXPECT_EQ(outcome.resentEarly, 0u);
    }
}

// The wire format carries no checksum, so a changed byte can reach the
// application, or turn into another command altogether. This measures what
// gets through; it asserts only that the hosts neither crash nor hang.
TEST_F(TransferScenario, CorruptedDatagramsNeitherCrashNorHangTheHosts) {
    uint64_t seed = ScenarioSeed(20240603);
    SCOPED_TRACE(SeedNote(seed));
    TransferSetup setup;
    setup.plan.seed = seed;
    setup.relay.seed = seed;
    setup.relay.toServer.corruptPercent = 2;
    setup.relay.toServer.delayMs = 15;
    setup.relay.toClient = setup.relay.toServer;
    setup.reliablePackets = Sized(500u, 250u);
    setup.limitMs = 15000;
    setup.stopAtFirstFault = false;

    uint64_t start = RealMs();
    TransferOutcome outcome = RunTransfer(setup);
    const DeliveryChecker::Counts& counts = outcome.counts;
    Report("corruption: " + outcome.Summary());
    Report("corruption: at the application " + std::to_string(counts.intact) + " packets intact, " +
           std::to_string(counts.damaged) + " damaged, " + std::to_string(counts.repeated) + " repeated, " +
           std::to_string(counts.early) + " early, " + std::to_string(counts.unknown) +
           " on unused channels; reliable per channel (delivered/sent) " + outcome.perChannel +
           (outcome.firstFault.empty() ? "" : "; the first fault: " + outcome.firstFault) +
           "; longest service call " + std::to_string(outcome.longestServiceMs) + " ms");
    Report(outcome.relayStats);
    EXPECT_TRUE(outcome.connected);
    // Bounded by the harness: a hang would stop short of this line or show here.
    EXPECT_LT(outcome.longestServiceMs, 2000u) << "a service call with time-out 0 took seconds";
    EXPECT_LT(RealMs() - start, 15000u + 20000u);
}

} // namespace
} // namespace KivoScenario
