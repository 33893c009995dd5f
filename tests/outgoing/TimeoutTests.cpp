// Retransmission and giving up: CheckTimeouts on its own with the service
// time set by hand, and the whole road through ServiceHost with the library
// clock moved by SetTime.
#include "OutgoingSupport.h"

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
        std::vector<Datagram> got = Collect(raw);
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
    std::vector<OutgoingCommand*> order;
    for (ListNode* node = ListBegin(&peer->outgoingReliableCommands); node != ListEnd(&peer->outgoingReliableCommands);
         node = node->next)
        order.push_back(reinterpret_cast<OutgoingCommand*>(node));
    EXPECT_EQ(order, (std::vector<OutgoingCommand*>{b, a, c}));
    EXPECT_EQ(Front<OutgoingCommand>(&peer->sentReliableCommands), d);
    EXPECT_EQ(peer->nextTimeout, kBase + 700);
    EXPECT_EQ(peer->packetsLost, 2u);
    EXPECT_EQ(peer->reliableDataInTransit, 100u) << "only A's bytes left the window";
    EXPECT_EQ(a->roundTripTimeout, 1000u);
    EXPECT_EQ(b->roundTripTimeout, 1000u);
    EXPECT_EQ(d->roundTripTimeout, 500u);
}

// Six transmissions after waits of T, 2T, 4T, 8T and 16T; the peer is given
// up once the sixth has waited 32T, 63T after the first. The clock is stepped
// to just before and then to each due time; the margin leaves room for the
// real milliseconds that pass between SetTime and the service call.
TEST_F(OutgoingTimeouts, PeerThatNeverAnswersIsGivenUpAfterSixTransmissions) {
    Peer* peer = Connect(0, raw.address());
    ASSERT_EQ(SendPacket(peer, 0, MakePacket(20, PacketFlagReliable)), 0);
    RewindClock();
    peer->lastReceiveTime = kBase;

    Event event{};
    ASSERT_EQ(ServiceHost(host, &event, 0), 0);
    std::vector<Datagram> got = Collect(raw, 5);
    ASSERT_EQ(got.size(), 1u);
    std::vector<uint32> sentTimes{got[0].sentTime()};

    const uint32 T = 500;
    const uint32 margin = 20;
    uint32 wait = T;
    bool givenUp = false;
    for (int step = 0; step < 6 && !givenUp; ++step) {
        SCOPED_TRACE(step);
        uint32 due = sentTimes.back() + wait;
        SetTime(due - margin);
        ASSERT_EQ(ServiceHost(host, &event, 0), 0);
        EXPECT_TRUE(Collect(raw, 5).empty()) << "not due yet";

        SetTime(due);
        int32 result = ServiceHost(host, &event, 0);
        got = Collect(raw, 5);
        if (step < 5) {
            ASSERT_EQ(result, 0);
            ASSERT_EQ(got.size(), 1u);
            ASSERT_EQ(got[0].commands.size(), 1u);
            EXPECT_EQ(got[0].commands[0].sequence(), 1u);
            EXPECT_GE(got[0].sentTime(), due);
            EXPECT_LT(got[0].sentTime(), due + 50);
            sentTimes.push_back(got[0].sentTime());
            wait *= 2;
        } else {
            ASSERT_EQ(result, 1);
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(event.type, EventType::Disconnect);
            EXPECT_EQ(event.peer, peer);
            EXPECT_GE(serviceTime - sentTimes.front(), 63 * T);
            EXPECT_LT(serviceTime - sentTimes.front(), 63 * T + 6 * 50);
            givenUp = true;
        }
    }
    EXPECT_TRUE(givenUp);
    EXPECT_EQ(sentTimes.size(), 6u);
    EXPECT_EQ(peer->state, PeerState::Disconnected);
    EXPECT_TRUE(ListEmpty(&peer->sentReliableCommands));
    EXPECT_TRUE(ListEmpty(&peer->outgoingReliableCommands));

    // The slot is free: nothing more leaves for it.
    SetTime(sentTimes.back() + 100000);
    EXPECT_EQ(ServiceHost(host, &event, 0), 0);
    EXPECT_TRUE(NothingArrives(raw));
}

TEST_F(OutgoingTimeouts, FlushNeverChecksTimeouts) {
    Peer* peer = PeerWithOneSent();
    auto* command = Front<OutgoingCommand>(&peer->sentReliableCommands);
    command->roundTripTimeout = command->roundTripTimeoutLimit; // next check gives up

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
