// Retransmission and giving up: CheckTimeouts on its own with the service
// time set by hand, and the whole road through ServiceHost with the library
// clock moved by SetTime.
#include "OutgoingSupport.h"

#include <algorithm>

namespace OutgoingTest {
namespace {

class OutgoingTimeouts : public OutgoingFixture {
protected:
    // A connected peer with one 100-byte reliable packet sent at kBase.
    Peer* PeerWithOneSent() {
        serviceTime = kBase;
        Peer* peer = Connect(0, raw.address());
        EXPECT_EQ(SendPacket(peer, 0, MakePacket(100, PacketFlagReliable)), 0);
        EXPECT_EQ(Send(), 0);
        EXPECT_EQ(Collect(raw).size(), 1u);
        return peer;
    }
};

struct DueCase {
    uint32 after;
    bool due;
};

TEST_F(OutgoingTimeouts, SentCommandFallsDueAtExactlyItsTimeout) {
    const DueCase cases[] = {{499, false}, {500, true}};
    for (const DueCase& c : cases) {
        SCOPED_TRACE(c.after);
        Peer* peer = PeerWithOneSent();
        auto* command = Front<OutgoingCommand>(&peer->sentReliableCommands);
        ASSERT_NE(command, nullptr);
        ASSERT_EQ(command->roundTripTimeout, 500u);

        serviceTime = kBase + c.after;
        Event event{};
        EXPECT_EQ(CheckTimeouts(peer, &event), 0);
        EXPECT_EQ(event.type, EventType::None);
        if (c.due) {
            EXPECT_TRUE(ListEmpty(&peer->sentReliableCommands));
            EXPECT_EQ(Front<OutgoingCommand>(&peer->outgoingReliableCommands), command);
            EXPECT_EQ(command->roundTripTimeout, 1000u);
            EXPECT_EQ(command->roundTripTimeoutLimit, 16000u) << "the limit never changes";
            EXPECT_EQ(peer->packetsLost, 1u);
            EXPECT_EQ(peer->reliableDataInTransit, 0u);
        } else {
            EXPECT_EQ(Front<OutgoingCommand>(&peer->sentReliableCommands), command);
            EXPECT_EQ(command->roundTripTimeout, 500u);
            EXPECT_EQ(peer->packetsLost, 0u);
            EXPECT_EQ(peer->reliableDataInTransit, 100u);
        }

        // The next send carries it again, with its doubled time-out kept.
        ASSERT_EQ(Send(1), 0);
        std::vector<WireDatagram> got = Collect(raw);
        if (c.due) {
            ASSERT_EQ(got.size(), 1u);
            ASSERT_EQ(got[0].commands.size(), 1u);
            EXPECT_TRUE(got[0].commands[0].Is(ProtocolCommand::SendReliable));
            EXPECT_EQ(got[0].commands[0].sequence(), 1u);
            EXPECT_EQ(got[0].sentTime(), kBase + 500);
            EXPECT_EQ(command->sentTime, kBase + 500);
            EXPECT_EQ(command->roundTripTimeout, 1000u);
            EXPECT_EQ(peer->nextTimeout, kBase + 1500);
            EXPECT_EQ(peer->reliableDataInTransit, 100u);
            EXPECT_EQ(peer->packetsSent, 2u);
        } else {
            EXPECT_TRUE(got.empty());
        }
        ResetPeer(peer);
    }
}

// Overdue commands go to the front of the outgoing queue one by one, so they
// leave again in reverse order and ahead of anything never sent; nextTimeout
// follows the first command left waiting. A command without a packet leaves
// the data in transit alone.
TEST_F(OutgoingTimeouts, OverdueCommandsGoBackInFrontInReverseOrder) {
    serviceTime = kBase;
    Peer* peer = Connect(0, raw.address());
    ASSERT_EQ(SendPacket(peer, 0, MakePacket(100, PacketFlagReliable)), 0); // A at t
    ASSERT_EQ(Send(), 0);
    serviceTime = kBase + 100;
    PingPeer(peer); // B at t + 100
    ASSERT_EQ(Send(), 0);
    serviceTime = kBase + 200;
    ASSERT_EQ(SendPacket(peer, 0, MakePacket(100, PacketFlagReliable)), 0); // D at t + 200
    ASSERT_EQ(Send(), 0);
    ASSERT_EQ(SendPacket(peer, 1, MakePacket(10, PacketFlagReliable)), 0); // C, never sent
    ASSERT_EQ(Collect(raw).size(), 3u);
    ASSERT_EQ(CountList(&peer->sentReliableCommands), 3u);
    EXPECT_EQ(peer->nextTimeout, kBase + 500);
    EXPECT_EQ(peer->reliableDataInTransit, 200u);

    auto* a = Front<OutgoingCommand>(&peer->sentReliableCommands);
    auto* b = reinterpret_cast<OutgoingCommand*>(a->node.next);
    auto* d = reinterpret_cast<OutgoingCommand*>(b->node.next);
    auto* c = Front<OutgoingCommand>(&peer->outgoingReliableCommands);
    ASSERT_EQ(b->command.header.command, uint8(ProtocolCommand::Ping));

    serviceTime = kBase + 650; // A and B are due, D not yet
    Event event{};
    ASSERT_EQ(CheckTimeouts(peer, &event), 0);
    EXPECT_EQ(Entries<OutgoingCommand>(&peer->outgoingReliableCommands), (std::vector<OutgoingCommand*>{b, a, c}));
    EXPECT_EQ(Front<OutgoingCommand>(&peer->sentReliableCommands), d);
    EXPECT_EQ(peer->nextTimeout, kBase + 700);
    EXPECT_EQ(peer->packetsLost, 2u);
    EXPECT_EQ(peer->reliableDataInTransit, 100u) << "only A's bytes left the window";
    EXPECT_EQ(a->roundTripTimeout, 1000u);
    EXPECT_EQ(b->roundTripTimeout, 1000u);
    EXPECT_EQ(d->roundTripTimeout, 500u);
}

// The oldest command is not always the first due: one sent again waits twice
// as long, and a command sent after it can fall due sooner. That command is
// sent again at its own due time, not held until the oldest falls due, and a
// waiting call wakes for it; nextTimeout still tells the oldest one's.
TEST_F(OutgoingTimeouts, ALaterCommandDueFirstIsResentAtItsOwnTime) {
    Peer* peer = PeerWithOneSent();                     // A at t, due t + 500
    serviceTime = kBase + 500;
    ASSERT_EQ(Send(1), 0);                              // A again, due t + 1500
    ASSERT_EQ(Collect(raw).size(), 1u);
    serviceTime = kBase + 600;
    ASSERT_EQ(SendPacket(peer, 0, MakePacket(50, PacketFlagReliable)), 0);
    ASSERT_EQ(Send(1), 0);                              // B at t + 600, due t + 1100
    ASSERT_EQ(Collect(raw).size(), 1u);
    EXPECT_EQ(peer->nextTimeout, kBase + 1500) << "the oldest command's due time";
    EXPECT_EQ(TimeUntilServiceDue(host, serviceTime, 10000), 500u) << "a wait ends when B falls due";

    serviceTime = kBase + 1099;
    ASSERT_EQ(Send(1), 0);
    EXPECT_TRUE(Collect(raw).empty()) << "nothing is due yet";
    serviceTime = kBase + 1100;
    ASSERT_EQ(Send(1), 0);
    std::vector<WireDatagram> got = Collect(raw);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].commands.size(), 1u);
    EXPECT_EQ(got[0].commands[0].sequence(), 2u) << "B, while A waits for its own time";
    EXPECT_EQ(peer->packetsLost, 2u);
    EXPECT_EQ(peer->nextTimeout, kBase + 1500);
    ResetPeer(peer);
}

// A connected peer that never answers: its command is sent again after T,
// then after twice the last wait up to ConnectedBackoffCap, and the peer is
// given up once nothing has been heard from it for its connected time-out,
// at that moment and not at the next due time. The clock is stepped to just
// before and then to each due time; the margin leaves room for the real
// milliseconds that pass between SetTime and the service call. The command
// that goes unanswered is a data packet, or the ping a quiet connection sends
// after 500 ms: one sequence number throughout either way.
TEST_F(OutgoingTimeouts, ConnectedPeerThatNeverAnswersIsGivenUpAtItsTimeout) {
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "the ping of a quiet connection" : "a reliable packet");
        const uint32 slot = quiet ? 1 : 0;
        RewindClock();
        // The clock went back: a first call sees it, so that the timers of
        // the connection made next start where the case sets them.
        Event event{};
        ASSERT_EQ(ServiceHost(host, &event, 0), 0);
        serviceTime = kBase;
        Peer* peer = Connect(slot, raw.address());
        if (!quiet) {
            ASSERT_EQ(SendPacket(peer, 0, MakePacket(20, PacketFlagReliable)), 0);
        }

        ASSERT_EQ(ServiceHost(host, &event, 0), 0);
        if (quiet) {
            EXPECT_TRUE(Collect(raw, 5).empty()) << "no ping before 500 ms of quiet";
            SetTime(kBase + 500);
            ASSERT_EQ(ServiceHost(host, &event, 0), 0);
        }
        std::vector<WireDatagram> got = Collect(raw, 5);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].commands.size(), 1u);
        const ProtocolCommand kind = quiet ? ProtocolCommand::Ping : ProtocolCommand::SendReliable;
        EXPECT_TRUE(got[0].commands[0].Is(kind));
        const uint32 sequence = got[0].commands[0].sequence();
        std::vector<uint32> sentTimes{got[0].sentTime()};

        const uint32 T = 500;
        const uint32 margin = 20;
        const uint32 deadline = kBase + DefaultConnectedTimeout;
        uint32 wait = T;
        bool givenUp = false;
        for (int step = 0; step < 40 && !givenUp; ++step) {
            SCOPED_TRACE(step);
            uint32 due = sentTimes.back() + wait;
            SetTime(due - margin);
            ASSERT_EQ(ServiceHost(host, &event, 0), 0);
            EXPECT_TRUE(Collect(raw, 5).empty()) << "not due yet";

            SetTime(due);
            int32 result = ServiceHost(host, &event, 0);
            got = Collect(raw, 5);
            if (due < deadline) {
                ASSERT_EQ(result, 0);
                ASSERT_EQ(got.size(), 1u);
                ASSERT_EQ(got[0].commands.size(), 1u);
                EXPECT_TRUE(got[0].commands[0].Is(kind));
                EXPECT_EQ(got[0].commands[0].sequence(), sequence);
                EXPECT_GE(got[0].sentTime(), due);
                EXPECT_LT(got[0].sentTime(), due + 50);
                sentTimes.push_back(got[0].sentTime());
                wait = std::min({2 * wait, ConnectedBackoffCap, deadline - sentTimes.back()});
            } else {
                ASSERT_EQ(result, 1);
                // The peer is told, once and unacknowledged, before its slot goes.
                ASSERT_EQ(got.size(), 1u);
                ASSERT_EQ(got[0].commands.size(), 1u);
                EXPECT_TRUE(got[0].commands[0].Is(ProtocolCommand::Disconnect));
                EXPECT_EQ(got[0].commands[0].flags(), 0u);
                EXPECT_EQ(got[0].commands[0].length(), sizeof(DisconnectCommand));
                EXPECT_EQ(got[0].peerId(), 0x0100u + slot);
                EXPECT_EQ(got[0].challenge(), (std::array<uint8, 4>{uint8(0xD4 + slot), 0xC3, 0xB2, 0xA1}));
                EXPECT_EQ(event.type, EventType::Disconnect);
                EXPECT_EQ(event.peer, peer);
                EXPECT_GE(serviceTime, deadline);
                EXPECT_LT(serviceTime, deadline + 50);
                givenUp = true;
            }
        }
        EXPECT_TRUE(givenUp);
        // 0 (or 500), then every second up to 9.5 s (or 9 s).
        EXPECT_EQ(sentTimes.size(), quiet ? 10u : 11u);
        EXPECT_EQ(peer->state, PeerState::Disconnected);
        EXPECT_TRUE(ListEmpty(&peer->sentReliableCommands));
        EXPECT_TRUE(ListEmpty(&peer->outgoingReliableCommands));

        // The slot is free: nothing more leaves for it, and nothing more is reported.
        SetTime(sentTimes.back() + 100000);
        EXPECT_EQ(ServiceHost(host, &event, 0), 0);
        EXPECT_TRUE(NothingArrives(raw));
    }
}

// One reliable command that is never acknowledged, sent at kBase to a peer
// last heard from at kBase, with the send pass run every millisecond of
// service time. Whatever the round trip, the peer is given up when it has been
// silent for its connected time-out, and the command is sent again at least
// every ConnectedBackoffCap (or round-trip time-out, when that is longer)
// until then. Datagrams heard from the peer (every 500 ms until heardUntil)
// keep it however long the one command waits.
TEST_F(OutgoingTimeouts, PeerIsGivenUpForSilenceWhateverItsRoundTrip) {
    struct Case {
        uint32 roundTripTime;
        uint32 heardUntil; // ms after kBase; 0: never
        uint32 givenUpAt;  // ms after kBase
    };
    const Case cases[] = {
        {500, 0, 10000}, {100, 0, 10000}, {20, 0, 10000}, {3000, 0, 10000}, {20, 30000, 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("round trip " + std::to_string(c.roundTripTime) + ", heard until " +
                     std::to_string(c.heardUntil));
        serviceTime = kBase;
        Peer* peer = Connect(0, raw.address());
        peer->roundTripTime = c.roundTripTime;
        peer->roundTripTimeVariance = 0;
        ASSERT_EQ(SendPacket(peer, 0, MakePacket(20, PacketFlagReliable)), 0);
        ASSERT_EQ(Send(1), 0);
        auto* command = Front<OutgoingCommand>(&peer->sentReliableCommands);
        ASSERT_NE(command, nullptr);
        const uint32 longestWait = std::max(ConnectedBackoffCap, c.roundTripTime);

        uint32 transmissions = 1, lastSent = command->sentTime, givenUpAt = 0;
        for (uint32 t = 1; t <= 60000 && givenUpAt == 0; ++t) {
            serviceTime = kBase + t;
            if (t <= c.heardUntil && t % 500 == 0)
                LifeOf(peer)->lastHeard = serviceTime;
            int32 result = Send(1);
            if (result == 1) {
                givenUpAt = t;
                break;
            }
            ASSERT_EQ(result, 0);
            if (command->sentTime != lastSent) {
                EXPECT_LE(command->sentTime - lastSent, longestWait);
                ++transmissions;
                lastSent = command->sentTime;
            }
        }
        EXPECT_EQ(givenUpAt, c.givenUpAt);
        EXPECT_EQ(peer->state, PeerState::Disconnected);
        std::vector<WireDatagram> got = Collect(raw);
        ASSERT_EQ(got.size(), transmissions + 1u);
        EXPECT_TRUE(got.back().commands.at(0).Is(ProtocolCommand::Disconnect)) << "the last word is a Disconnect";
    }
}

// The limit is 32 first time-outs, but neither wraps: a remote side can push
// the round-trip estimate up to a day. Both stop where the time comparisons
// still see, and a command with them still falls due and gives a silent peer up.
TEST_F(OutgoingTimeouts, TimeoutsSaturateInsteadOfWrapping) {
    struct Case {
        uint32 roundTripTime, variance, first, limit;
    };
    const uint32 most = LongestRoundTripTimeout;
    const Case cases[] = {
        {500, 0, 500, 16000},
        {0, 0, ShortestRoundTripTimeout, 32 * ShortestRoundTripTimeout},
        {2000000, 0, 2000000, 64000000},
        {10000000, 0, 10000000, most},             // 32 x T would pass a day
        {TimeWindow - 1, TimeWindow - 1, most, most}, // T alone would pass a day; 32 x T would wrap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.roundTripTime) + " + 4 x " + std::to_string(c.variance));
        serviceTime = kBase;
        Peer* peer = Connect(0, raw.address());
        peer->roundTripTime = c.roundTripTime;
        peer->roundTripTimeVariance = c.variance;
        ASSERT_EQ(SendPacket(peer, 0, MakePacket(20, PacketFlagReliable)), 0);
        ASSERT_EQ(Send(1), 0);
        auto* command = Front<OutgoingCommand>(&peer->sentReliableCommands);
        ASSERT_NE(command, nullptr);
        EXPECT_EQ(command->roundTripTimeout, c.first);
        EXPECT_EQ(command->roundTripTimeoutLimit, c.limit);

        command->roundTripTimeout = command->roundTripTimeoutLimit;
        Event event{};
        serviceTime = kBase + c.limit - 1;
        EXPECT_EQ(CheckTimeouts(peer, &event), 0) << "not due yet";
        serviceTime = kBase + c.limit;
        EXPECT_EQ(CheckTimeouts(peer, &event), c.limit >= DefaultConnectedTimeout ? 1 : 0);
        ResetPeer(peer);
        Collect(raw);
    }
}

// After the clock jumps on by more than the day the time comparisons see,
// the first pass of any kind, a flush too, starts the connection's timers
// again from then: sent commands count as sent then, and a peer that never
// answers is given up one time-out later instead of never.
TEST_F(OutgoingTimeouts, TimersStartAgainAfterTheClockJumpsMoreThanADay) {
    Peer* peer = PeerWithOneSent();
    const uint32 jumped = kBase + 0x80000000u;
    RewindClock(jumped);
    ASSERT_EQ(SendPacket(peer, 0, MakePacket(10, PacketFlagReliable)), 0);
    FlushHost(host);
    EXPECT_EQ(Collect(raw).size(), 1u);
    for (OutgoingCommand* sent : Entries<OutgoingCommand>(&peer->sentReliableCommands))
        EXPECT_EQ(sent->sentTime, serviceTime) << "command " << sent->reliableSequenceNumber;
    EXPECT_FALSE(TimeIsEarlier(serviceTime, HoldingsOf(peer)->resendDue));

    uint32 givenUpAt = 0;
    for (uint32 t = 0; t <= 20000 && givenUpAt == 0; t += 10) {
        serviceTime = jumped + t;
        if (Send(1) == 1)
            givenUpAt = t;
    }
    EXPECT_GE(givenUpAt, DefaultConnectedTimeout - 100);
    EXPECT_LE(givenUpAt, DefaultConnectedTimeout + 100);
}

TEST_F(OutgoingTimeouts, FlushNeverChecksTimeouts) {
    Peer* peer = PeerWithOneSent();
    auto* command = Front<OutgoingCommand>(&peer->sentReliableCommands);
    command->roundTripTimeout = command->roundTripTimeoutLimit; // next check gives up
    peer->nextTimeout = command->sentTime + command->roundTripTimeout;

    RewindClock(kBase + 100000);
    FlushHost(host);
    EXPECT_TRUE(NothingArrives(raw));
    EXPECT_EQ(peer->state, PeerState::Connected);
    EXPECT_EQ(Front<OutgoingCommand>(&peer->sentReliableCommands), command);
    EXPECT_EQ(command->sentTime, kBase);
    EXPECT_EQ(peer->packetsLost, 0u);

    // The same moment with timeout checking on gives the peer up.
    Event event{};
    EXPECT_EQ(SendOutgoingCommands(host, &event, 1), 1);
    EXPECT_EQ(event.type, EventType::Disconnect);
    EXPECT_EQ(event.peer, peer);
    EXPECT_EQ(peer->state, PeerState::Disconnected);
}

} // namespace
} // namespace OutgoingTest
