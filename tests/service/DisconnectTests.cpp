// Ending connections: graceful and immediate disconnection from either side
// between two real hosts, a Disconnect that overtakes undelivered packets,
// simultaneous disconnection, and a peer given up because it went silent.
#include "ServiceSupport.h"

namespace KivoTest {
namespace {

// A way of ending the connection: which host starts, and whether it waits for the other side's
// answer.
struct SideCase {
    const char* name;
    bool clientStarts;
    bool immediate;
};
const SideCase kSideCases[] = {
    {"graceful from the client", true, false},
    {"graceful from the server", false, false},
    {"immediate from the client", true, true},
    {"immediate from the server", false, true},
};

// The same checks serve all four rows because the hosts are first sorted into starter and other. A
// graceful starter gets a Disconnect event once the exchange is over; an immediate one gets none,
// as its slot is already free when the call returns.
TEST(ServiceDisconnect, EitherSideEndsTheConnectionAndEachSeesItsEvents) {
    for (const SideCase& row : kSideCases) {
        SCOPED_TRACE(row.name);
        HostPair pair;
        ASSERT_TRUE(pair.Connect(2));
        Host* starter = row.clientStarts ? pair.client : pair.server;
        Host* other = row.clientStarts ? pair.server : pair.client;
        Peer* starterPeer = row.clientStarts ? pair.clientPeer : pair.serverPeer;
        Peer* otherPeer = row.clientStarts ? pair.serverPeer : pair.clientPeer;
        // Drops the Connect events, so that the total counted below covers the disconnection
        // alone.
        pair.events.clear();

        if (row.immediate) {
            DisconnectPeerNow(starterPeer);
            EXPECT_EQ(PeerState::Disconnected, starterPeer->state) << "freed at once";
        } else {
            DisconnectPeer(starterPeer);
            // The slot is still in use here; it becomes free during the pumping below, when the
            // other side has answered.
            EXPECT_EQ(PeerState::Disconnecting, starterPeer->state);
        }
        size_t starterEvents = row.immediate ? 0 : 1;
        // Waits for the exact counts of both sides, so a graceful row does not stop while the
        // starter's event is still outstanding.
        ASSERT_TRUE(pair.Pump([&] {
            return pair.Count(other, EventType::Disconnect) == 1 &&
                   pair.Count(starter, EventType::Disconnect) == starterEvents;
        }));
        // Give a stray second event the chance to show up.
        pair.Pump([] { return false; }, 100);
        EXPECT_EQ(1u, pair.Count(other, EventType::Disconnect));
        EXPECT_EQ(starterEvents, pair.Count(starter, EventType::Disconnect));
        // Two events for a graceful end and one for an immediate end. The total also catches
        // events of other types, which the two counts above would miss.
        EXPECT_EQ(starterEvents + 1, pair.events.size());
        for (const auto& [host, event] : pair.events)
            EXPECT_EQ(host == starter ? starterPeer : otherPeer, event.peer);
        EXPECT_EQ(PeerState::Disconnected, starterPeer->state);
        EXPECT_EQ(PeerState::Disconnected, otherPeer->state);
    }
}

// What arrived before the Disconnect, in order, is handed out before the
// Disconnect event; nothing goes the other way but the Disconnect's
// acknowledgement.
TEST(ServiceDisconnect, WhatArrivedBeforeADisconnectIsHandedOutFirst) {
    // All four commands share one datagram, with the Disconnect last. By the time anything is
    // handed out the slot already knows that the connection is ending, yet the three packets must
    // not be lost.
    WiredHost wired;
    ASSERT_NE(nullptr, wired.Accept());
    DatagramBuilder data = wired.ToPeer(3000);
    PutReliable(data, 0, 1, "one");
    PutReliable(data, 1, 1, "two");
    PutUnreliable(data, 2, 0, 1, "three");
    data.Begin(ProtocolCommand::Disconnect, ConnectionChannelId, CommandFlagAcknowledge, 2).End();
    // Sent through the bare socket, so the loop below is what reads the datagram and its list
    // holds all events from the first on.
    wired.remote.SendTo(wired.hostAddress(), data.bytes());

    std::vector<EventType> events;
    Event event;
    // A call hands out at most one event, so four calls return something and the next returns 0.
    // The limit of 20 ends the loop if events keep coming.
    for (int i = 0; i < 20; ++i) {
        int32 result = ServiceHost(wired.host, &event, 0);
        ASSERT_GE(result, 0);
        if (result == 0)
            break;
        events.push_back(event.type);
        if (event.type == EventType::Receive)
            DestroyPacket(event.packet);
    }
    EXPECT_EQ((std::vector<EventType>{EventType::Receive, EventType::Receive, EventType::Receive,
                                      EventType::Disconnect}),
              events);
    EXPECT_EQ(PeerState::Disconnected, wired.peer->state);
    EXPECT_EQ(DisconnectReason::Remote, LifeOf(wired.peer)->end.reason);

    // The only acknowledgement that left is the Disconnect's.
    std::vector<WireCommand> acknowledgements;
    // Looks through all commands in all datagrams that came back, as an acknowledgement for "one"
    // or "two" could have left in a datagram of its own.
    for (const WireDatagram& datagram : wired.ReadRemote())
        for (const WireCommand& command : datagram.commands)
            if (command.code() == uint8(ProtocolCommand::Acknowledge))
                acknowledgements.push_back(command);
    ASSERT_EQ(1u, acknowledgements.size());
    EXPECT_EQ(ConnectionChannelId, acknowledgements[0].channelId());
    // Field 12 is the number being acknowledged, 2 for the Disconnect where the data commands had
    // 1. Field 16 returns the 3000 given to ToPeer as the time of sending.
    EXPECT_EQ(2u, acknowledgements[0].Field32(12));
    EXPECT_EQ(3000u, acknowledgements[0].Field32(16));
}

// Without the acknowledge flag there is no answer to send first, so the slot skips
// AcknowledgingDisconnect and turns Zombie on arrival. Send reports no event; the next ServiceHost
// call does, and it also resets the slot, which is why the channel count is 0 afterwards.
TEST(ServiceDisconnect, AnUnacknowledgedDisconnectMakesAZombieAtOnce) {
    WiredHost wired;
    ASSERT_NE(nullptr, wired.Accept());
    DatagramBuilder bye = wired.ToPeer();
    bye.Begin(ProtocolCommand::Disconnect, ConnectionChannelId, 0, 2).End();
    EXPECT_EQ(0, wired.Send(bye));
    EXPECT_EQ(PeerState::Zombie, wired.peer->state);
    EXPECT_TRUE(Acks(wired.peer).empty());
    Event event;
    ASSERT_EQ(1, ServiceHost(wired.host, &event, 0));
    EXPECT_EQ(EventType::Disconnect, event.type);
    EXPECT_EQ(0u, wired.peer->channelCount);
}

// A Disconnect that arrives again before its acknowledgement has gone out
// (resent, or duplicated on the way) must not reset the slot: the
// application would never hear that the connection ended.
TEST(ServiceDisconnect, ARepeatedDisconnectStillEndsInOneDisconnectEvent) {
    WiredHost wired;
    ASSERT_NE(nullptr, wired.Accept());
    DatagramBuilder bye = wired.ToPeer();
    bye.Begin(ProtocolCommand::Disconnect, ConnectionChannelId, CommandFlagAcknowledge, 2).End();
    wired.Send(bye);
    ASSERT_EQ(PeerState::AcknowledgingDisconnect, wired.peer->state);
    // The very same bytes again, with no flush in between, so the first acknowledgement is still
    // queued when the copy arrives.
    wired.Send(bye);
    EXPECT_EQ(PeerState::AcknowledgingDisconnect, wired.peer->state);
    EXPECT_EQ(2u, Acks(wired.peer).size()) << "each copy is acknowledged";

    Event event;
    ASSERT_EQ(1, ServiceHost(wired.host, &event, 0));
    EXPECT_EQ(EventType::Disconnect, event.type);
    EXPECT_EQ(wired.peer, event.peer);
    EXPECT_EQ(PeerState::Disconnected, wired.peer->state);
    // A further pass finds nothing: two copies and two acknowledgements still make one event.
    EXPECT_EQ(0, ServiceHost(wired.host, &event, 0));
}

// Two states with different rules. A slot that asked for the disconnection itself acknowledges
// nothing more, while one told to disconnect still owes an answer to that one command.
TEST(ServiceDisconnect, WhileDisconnectingOnlyTheRemoteDisconnectIsAcknowledged) {
    {
        SCOPED_TRACE("Disconnecting acknowledges nothing");
        WiredHost wired;
        ASSERT_NE(nullptr, wired.Accept());
        DisconnectPeer(wired.peer);
        DatagramBuilder builder = wired.ToPeer();
        // Both commands in this datagram ask for an acknowledgement, so an empty list shows that
        // the state held them back, not a missing flag.
        builder.Begin(ProtocolCommand::Ping, ConnectionChannelId, CommandFlagAcknowledge, 2).End();
        PutReliable(builder, 0, 1, "late");
        wired.Send(builder);
        EXPECT_TRUE(Acks(wired.peer).empty());
        EXPECT_EQ(PeerState::Disconnecting, wired.peer->state);
    }
    {
        SCOPED_TRACE("AcknowledgingDisconnect acknowledges the Disconnect alone");
        WiredHost wired;
        ASSERT_NE(nullptr, wired.Accept());
        DatagramBuilder builder = wired.ToPeer();
        builder.Begin(ProtocolCommand::Disconnect, ConnectionChannelId, CommandFlagAcknowledge, 2).End();
        // The Ping comes after the Disconnect in the same datagram, so the state has to change
        // between two commands of one datagram for the Ping to go unanswered.
        builder.Begin(ProtocolCommand::Ping, ConnectionChannelId, CommandFlagAcknowledge, 3).End();
        wired.Send(builder);
        EXPECT_EQ(PeerState::AcknowledgingDisconnect, wired.peer->state);
        ASSERT_EQ(1u, Acks(wired.peer).size());
        EXPECT_EQ(uint8(ProtocolCommand::Disconnect), Acks(wired.peer)[0]->command.header.command);

        FlushHost(wired.host);
        EXPECT_EQ(PeerState::Zombie, wired.peer->state) << "once its acknowledgement has gone out";
        std::vector<WireDatagram> sent = wired.ReadRemote();
        ASSERT_EQ(1u, sent.size());
        ASSERT_EQ(1u, sent[0].commands.size());
        EXPECT_EQ(uint8(ProtocolCommand::Acknowledge), sent[0].commands[0].code());
        // Number 2 is the Disconnect's; an answer to the Ping would carry 3.
        EXPECT_EQ(2u, sent[0].commands[0].Field32(12));
    }
}

// Both calls are made before either host is serviced, so each Disconnect finds a slot that is
// itself disconnecting. Both applications asked for the end, and neither is told of it: the slots
// just become free.
TEST(ServiceDisconnect, SimultaneousDisconnectionResetsBothWithoutEvents) {
    HostPair pair;
    ASSERT_TRUE(pair.Connect(1));
    pair.events.clear();
    DisconnectPeer(pair.clientPeer);
    DisconnectPeer(pair.serverPeer);
    ASSERT_TRUE(pair.Pump([&] {
        return pair.clientPeer->state == PeerState::Disconnected && pair.serverPeer->state == PeerState::Disconnected;
    }));
    // The wait above ends as soon as both slots are free, so this extra time lets a late event
    // still appear.
    pair.Pump([] { return false; }, 100);
    EXPECT_TRUE(pair.events.empty()) << pair.events.size() << " events";
}

} // namespace
} // namespace KivoTest
