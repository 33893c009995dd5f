// The impairment relay on its own, on a clock the tests move by hand: plain
// UDP sockets stand in for the client and the server. Loopback delivers a
// datagram to the receiving socket within sendto, so a Step right after a
// send sees it.
#include "Netsim.h"

#include "NetsimBench.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace KivoNetsim {
namespace {

// The server can tell the clients apart only by source port, so each reply goes back to the port
// its datagram came from. The reply repeats the text it answers, which makes a reply handed to the
// wrong client show up as the wrong text, in whatever order the two arrived.
TEST(NetsimRelay, GivesEachClientItsOwnServerFacingPortAndRoutesRepliesBack) {
    Bench bench({});
    UdpSocket first, second;
    first.SendTo(bench.relay.ListenEndpoint(), "from first");
    second.SendTo(bench.relay.ListenEndpoint(), "from second");
    bench.Advance(0);
    auto atServer = bench.server.ReceiveAll();
    ASSERT_EQ(atServer.size(), 2u);
    EXPECT_NE(atServer[0].second.port, atServer[1].second.port);
    for (const auto& [bytes, from] : atServer)
        bench.server.SendTo(from, "reply to " + bytes);
    bench.Advance(0);
    auto atFirst = first.ReceiveAll(), atSecond = second.ReceiveAll();
    ASSERT_EQ(atFirst.size(), 1u);
    ASSERT_EQ(atSecond.size(), 1u);
    EXPECT_EQ(atFirst[0].first, "reply to from first");
    EXPECT_EQ(atSecond[0].first, "reply to from second");
    // The client must see its answer come from the address it sent to, not from the relay's
    // server-facing port.
    EXPECT_EQ(atFirst[0].second.port, bench.relay.ListenEndpoint().port);
    EXPECT_EQ(bench.relay.stats().sessions, 2u);
}

// Builds a Relay directly, since Bench would replace the server address with its own loopback
// socket and expect Open to succeed.
TEST(NetsimRelay, RefusesAddressesOffLoopback) {
    Config config;
    config.server = Endpoint{0x0A000001, 9}; // 10.0.0.1
    Relay relay(config);
    std::string error;
    EXPECT_FALSE(relay.Open(&error));
    EXPECT_NE(error.find("loopback"), std::string::npos);
    EXPECT_FALSE(relay.RebindNow(0xC0A80001)); // 192.168.0.1
}

TEST(NetsimRelay, DelayAndJitterHoldDatagramsButKeepTheirOrder) {
    Config config;
    config.seed = 5;
    config.toServer.delayMs = 20;
    config.toServer.jitterMs = 10;
    Bench bench(config);
    UdpSocket client;
    for (int n = 0; n < 200; ++n)
        client.SendTo(bench.relay.ListenEndpoint(), Numbered(n));
    bench.Advance(0); // read now: held for 10 to 30 ms from here
    std::uint64_t readAt = bench.now;
    // With 200 datagrams held, the next event is the earliest one due, which lies between 20 - 10
    // and 20 + 10 ms after the read.
    EXPECT_GE(bench.relay.NextEventMs(), readAt + 10);
    EXPECT_LE(bench.relay.NextEventMs(), readAt + 30);
    bench.Advance(9);
    EXPECT_TRUE(bench.server.ReceiveAll().empty()) << "forwarded before the shortest delay";
    // 9 + 21 makes 30 ms, the longest hold possible, so by now each datagram is due whatever
    // jitter it drew.
    bench.Advance(21);
    auto got = bench.server.ReceiveAll();
    ASSERT_EQ(got.size(), 200u);
    // Never means that nothing is held and no timer is pending, so the one Step sent the whole
    // backlog.
    EXPECT_EQ(bench.relay.NextEventMs(), Never);
    for (int n = 0; n < 200; ++n)
        ASSERT_EQ(got[size_t(n)].first, Numbered(n)) << "jitter reordered";
}

TEST(NetsimRelay, ReorderingHoldsSomeDatagramsBackAndLetsLaterOnesPass) {
    Config config;
    config.seed = 6;
    config.toServer.reorderPercent = 25;
    config.toServer.reorderDelayMs = 30;
    Bench bench(config);
    UdpSocket client;
    for (int n = 0; n < 400; ++n)
        client.SendTo(bench.relay.ListenEndpoint(), Numbered(n));
    // No base delay is set, so what is not held back goes out in the same Step that reads it.
    bench.Advance(0);
    size_t onTime = bench.server.ReceiveAll().size();
    // The whole burst was read at one instant, so a single move of 30 ms releases all that was
    // held back.
    bench.Advance(30);
    size_t late = bench.server.ReceiveAll().size();
    EXPECT_EQ(onTime + late, 400u);
    EXPECT_EQ(late, bench.relay.stats().toServer.reordered);
    // A quarter of 400 is 100. The bounds leave 40 either way, more than four standard deviations,
    // and the fixed seed makes the result repeat.
    EXPECT_GT(late, 60u);
    EXPECT_LT(late, 140u);
}

// One row per impairment that decides per datagram: the counter it moves and
// the share it should reach within a tolerance.
struct RateCase {
    const char* name;
    Impairment impairment;
    // A pointer to member, so that one loop can read a different counter for each row.
    std::uint64_t DirectionStats::*counter;
    // A fraction of 1, while the impairment itself is set in percent.
    double expectedShare;
};

TEST(NetsimRelay, RandomImpairmentsHitTheirShareOfDatagrams) {
    Impairment loss, duplicate, corrupt;
    loss.lossPercent = 10;
    duplicate.duplicatePercent = 20;
    corrupt.corruptPercent = 5;
    const RateCase cases[] = {
        {"loss", loss, &DirectionStats::lost, 0.10},
        {"duplication", duplicate, &DirectionStats::duplicated, 0.20},
        {"corruption", corrupt, &DirectionStats::corrupted, 0.05},
    };
    for (const RateCase& c : cases) {
        Config config;
        config.seed = 7;
        config.toClient = c.impairment;
        Bench bench(config);
        UdpSocket client;
        // The impairment is on the way to the client, so the client has to speak first: its
        // datagram opens the session whose address the server then sends to. It travels the other
        // way and does not enter the toClient counters.
        client.SendTo(bench.relay.ListenEndpoint(), "hello");
        bench.Advance(0);
        Endpoint session = bench.server.ReceiveAll().at(0).second;
        const int count = 4000;
        std::vector<std::pair<std::string, Endpoint>> got;
        for (int n = 0; n < count; ++n) {
            bench.server.SendTo(session, Numbered(n));
            // 4000 is a multiple of 200, so the last batch ends at n = 3999 and nothing is left
            // unread after the loop.
            if (n % 200 == 199) { // in batches, so no socket buffer overflows
                bench.Advance(0);
                for (auto& one : client.ReceiveAll())
                    got.push_back(one);
            }
        }
        const DirectionStats& s = bench.relay.stats().toClient;
        double share = double(s.*c.counter) / count;
        // The tolerance is absolute: for corruption, 0.05 give or take 0.02 accepts 120 to 280 of
        // the 4000 datagrams.
        EXPECT_NEAR(share, c.expectedShare, 0.02) << c.name;
        // A lost datagram takes one away from the count and a duplicated one adds one; corruption
        // leaves the count alone.
        EXPECT_EQ(got.size(), count - s.lost + s.duplicated) << c.name;
        size_t damaged = 0;
        for (const auto& [bytes, from] : got)
            damaged += bytes.rfind("datagram ", 0) == 0 ? 0 : 1;
        // A changed byte inside the number part can still read as a datagram; most cannot.
        EXPECT_LE(damaged, s.corrupted) << c.name;
        if (c.counter == &DirectionStats::corrupted) {
            EXPECT_GT(damaged, 0u);
        }
    }
}

TEST(NetsimRelay, CorruptionChangesExactlyOneByte) {
    Config config;
    config.seed = 8;
    config.toServer.corruptPercent = 100;
    Bench bench(config);
    UdpSocket client;
    // Every byte is the same letter, so any position that no longer holds it was changed.
    const std::string original(64, 'a');
    for (int n = 0; n < 50; ++n)
        client.SendTo(bench.relay.ListenEndpoint(), original);
    bench.Advance(0);
    auto got = bench.server.ReceiveAll();
    ASSERT_EQ(got.size(), 50u);
    for (const auto& [bytes, from] : got) {
        ASSERT_EQ(bytes.size(), original.size());
        int changed = 0;
        for (size_t i = 0; i < bytes.size(); ++i)
            changed += bytes[i] != original[i] ? 1 : 0;
        // Zero would fail too: the byte put in must differ from the one it replaces.
        EXPECT_EQ(changed, 1);
    }
}

TEST(NetsimRelay, LossNeverDropsMoreInARowThanTheCap) {
    Config config;
    config.seed = 9;
    config.toServer.lossPercent = 90;
    // At 90 percent loss runs of two come up constantly, and the third datagram of such a run has
    // to pass.
    config.toServer.maxConsecutiveLosses = 2;
    Bench bench(config);
    std::vector<bool> droppedInOrder;
    bench.relay.SetObserver([&](const Decision& d) { droppedInOrder.push_back(d.dropped); });
    UdpSocket client;
    for (int n = 0; n < 600; ++n)
        client.SendTo(bench.relay.ListenEndpoint(), Numbered(n));
    bench.Advance(0);
    // One decision per datagram, dropped or not; a missing one would join two runs or shorten one.
    ASSERT_EQ(droppedInOrder.size(), 600u);
    int run = 0, longest = 0;
    for (bool dropped : droppedInOrder) {
        run = dropped ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    // Equality rather than an upper bound: the cap must also have been reached, or the test would
    // show nothing about it.
    EXPECT_EQ(longest, 2);
    EXPECT_EQ(bench.server.ReceiveAll().size(), 600u - bench.relay.stats().toServer.lost);
}

TEST(NetsimRelay, TheSameSeedMakesTheSameChoicesForEachClientWhateverTheOthersSend) {
    // Two runs with the same seed; in the second another client interleaves its own datagrams.
    auto decisionsOfFirstClient = [](bool noisyNeighbour) {
        Config config;
        config.seed = 10;
        config.toServer.lossPercent = 30;
        config.toServer.duplicatePercent = 20;
        config.toServer.corruptPercent = 20;
        config.toServer.jitterMs = 50;
        Bench bench(config);
        std::string decisions;
        // Writes each decision as three flags and the hold time: passed, duplicated, unchanged and
        // due 37 ms later gives "010:37 ". Using the difference keeps the clock's own value out of
        // the comparison.
        bench.relay.SetObserver([&](const Decision& d) {
            if (d.session == 0)
                decisions += std::to_string(d.dropped) + std::to_string(d.duplicated) + std::to_string(d.corrupted) +
                             ":" + std::to_string(d.dueMs - d.atMs) + " ";
        });
        UdpSocket first, neighbour;
        // Sent and read before the neighbour sends anything, so that this client is session 0 in
        // both kinds of run.
        first.SendTo(bench.relay.ListenEndpoint(), "first");
        bench.Advance(0);
        for (int n = 0; n < 300; ++n) {
            first.SendTo(bench.relay.ListenEndpoint(), Numbered(n));
            if (noisyNeighbour)
                neighbour.SendTo(bench.relay.ListenEndpoint(), Numbered(n));
        }
        bench.Advance(1);
        return decisions;
    };
    std::string quiet = decisionsOfFirstClient(false);
    // If the sessions drew from one shared random sequence, the neighbour's datagrams would shift
    // the first client's choices and the strings would differ.
    EXPECT_EQ(quiet, decisionsOfFirstClient(true));
    EXPECT_EQ(quiet, decisionsOfFirstClient(false));
    EXPECT_NE(quiet.find("1"), std::string::npos);
}

TEST(NetsimRelay, BlackholeDropsEverythingDuringEachOutageOnly) {
    Config config;
    config.toServer.blackholeOnMs = 100;
    config.toServer.blackholeOffMs = 200;
    Bench bench(config); // the schedule starts at the bench's first Step
    UdpSocket client;
    std::map<std::uint64_t, size_t> passedAt;
    const std::uint64_t start = bench.now;
    // Every 50 ms from the start: up until 200, out until 300, up until 500, out until 600.
    for (std::uint64_t at = 0; at < 650; at += 50) {
        client.SendTo(bench.relay.ListenEndpoint(), "probe");
        // The probe is sent before the clock moves and read after, so it is judged at the new
        // time. The first one is read at 0 ms without a move.
        bench.Advance(at == 0 ? 0 : 50);
        passedAt[bench.now - start] = bench.server.ReceiveAll().size();
    }
    for (const auto& [at, passed] : passedAt) {
        // One period is 200 ms up and 100 ms out. Probes at 200, 250, 500 and 550 ms fall in an
        // outage, the four counted below; 300 % 300 is 0, so that one passes.
        bool out = (at % 300) >= 200;
        EXPECT_EQ(passed, out ? 0u : 1u) << "at " << at << " ms";
    }
    EXPECT_EQ(bench.relay.stats().toServer.blackholed, 4u);

    // The clock stands at 600 ms, where the schedule is up again, so only the manual switch can
    // drop this probe.
    bench.relay.SetBlackholed(true); // by hand, whatever the schedule
    client.SendTo(bench.relay.ListenEndpoint(), "probe");
    bench.Advance(0);
    EXPECT_TRUE(bench.server.ReceiveAll().empty());
}

TEST(NetsimRelay, RebindingMovesTheServerFacingSourcePortAndCanChangeTheAddress) {
    Config config;
    config.rebindEveryMs = 1000;
    config.alternateSourceIp = Loopback2;
    Bench bench(config);
    UdpSocket client;
    // Sends a probe and returns the source address the server saw, or an empty Endpoint if nothing
    // arrived. It does not move the clock, so asking never brings a scheduled rebind closer.
    auto sourceSeenByServer = [&] {
        client.SendTo(bench.relay.ListenEndpoint(), "where from?");
        bench.Advance(0);
        auto got = bench.server.ReceiveAll();
        return got.empty() ? Endpoint{} : got[0].second;
    };
    Endpoint before = sourceSeenByServer();
    EXPECT_EQ(before.ip, Loopback1);
    bench.Advance(1000); // first scheduled rebind: to the alternate address
    Endpoint alternate = sourceSeenByServer();
    EXPECT_EQ(alternate.ip, Loopback2);
    bench.Advance(1000); // back to the usual address, on a new port
    Endpoint after = sourceSeenByServer();
    EXPECT_EQ(after.ip, Loopback1);
    EXPECT_NE(after.port, before.port);
    EXPECT_EQ(bench.relay.stats().rebinds, 2u);

    ASSERT_TRUE(bench.relay.RebindNow(Loopback1));
    Endpoint asked = sourceSeenByServer();
    EXPECT_EQ(asked.ip, Loopback1);
    // The address is the same as before, so the changed port is what shows that the rebind
    // happened.
    EXPECT_NE(asked.port, after.port);
    // A reply to the old port is lost: the relay no longer listens there.
    bench.server.SendTo(after, "too late");
    bench.server.SendTo(asked, "in time");
    bench.Advance(0);
    auto replies = client.ReceiveAll();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].first, "in time");
}

TEST(NetsimRelay, IdleSessionsCloseAndTheNextDatagramOpensANewOne) {
    Config config;
    config.sessionIdleMs = 500;
    Bench bench(config);
    UdpSocket client;
    client.SendTo(bench.relay.ListenEndpoint(), "one");
    bench.Advance(0);
    Endpoint first = bench.server.ReceiveAll().at(0).second;
    // One millisecond short of the 500 ms limit the session must still be open; the next step
    // reaches the limit exactly and closes it.
    bench.Advance(499);
    EXPECT_EQ(bench.relay.stats().sessionsExpired, 0u);
    bench.Advance(1);
    EXPECT_EQ(bench.relay.stats().sessionsExpired, 1u);
    client.SendTo(bench.relay.ListenEndpoint(), "two");
    bench.Advance(0);
    Endpoint second = bench.server.ReceiveAll().at(0).second;
    EXPECT_NE(first.port, second.port);
    // Counts the sessions ever opened, so the expired one is still included.
    EXPECT_EQ(bench.relay.stats().sessions, 2u);
}

TEST(NetsimRelay, DropFilterSeesEveryDatagramBeforeTheImpairments) {
    Bench bench({});
    std::vector<std::uint64_t> seen;
    bench.relay.SetDropFilter([&](Direction direction, std::size_t, std::uint64_t index, const std::uint8_t*, std::size_t) {
        if (direction == Direction::ToServer)
            seen.push_back(index);
        // Returning true drops the datagram: indexes 1, 3 and 5 go, and 0, 2 and 4 reach the
        // server.
        return index % 2 == 1;
    });
    UdpSocket client;
    for (int n = 0; n < 6; ++n)
        client.SendTo(bench.relay.ListenEndpoint(), Numbered(n));
    bench.Advance(0);
    auto got = bench.server.ReceiveAll();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].first, Numbered(2));
    // The index also advances over datagrams the filter dropped, and each is shown to it once, in
    // order.
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(bench.relay.stats().toServer.filtered, 3u);
}

TEST(NetsimRelay, ParsesEndpointsStrictly) {
    Endpoint endpoint;
    // 65535 is the highest port there is; the list below tries 65536, one past it.
    EXPECT_TRUE(ParseEndpoint("127.0.0.2:65535", &endpoint));
    EXPECT_EQ(endpoint.ip, Loopback2);
    EXPECT_EQ(endpoint.port, 65535);
    EXPECT_EQ(ToString(endpoint), "127.0.0.2:65535");
    // In turn: no colon, an empty port, a port out of range, digits followed by a letter, a host
    // name instead of an address, and no address at all.
    for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:12a", "localhost:5", ":5"})
        EXPECT_FALSE(ParseEndpoint(bad, &endpoint)) << bad;
}

} // namespace
} // namespace KivoNetsim
