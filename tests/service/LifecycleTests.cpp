// The life of a connection: every end has its reason and comes on time, a
// peer that is heard from is kept, what arrived before a Disconnect is handed
// out first, and a Disconnect whose acknowledgement was lost still ends in a
// round trip. The library clock is stepped by hand, so that ten seconds of
// silence take no ten seconds of the test; what each case measured is
// printed.
#include "ServiceSupport.h"

#include "outgoing/Outgoing.h"

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace KivoTest {
namespace {

constexpr uint32 Step = 100; // milliseconds of library time per step

const KivoExtensions* Extensions() {
    static KivoInstance* kivo = nullptr; // kept: the library never releases it
    if (kivo == nullptr)
        GetKivoInstance(&kivo);
    return GetKivoExtensions(kivo);
}

// Moves the library clock on a step at a time, servicing the hosts given
// (the others are left alone, as if stopped), until `done` or `limitMs` of
// library time. Returns the library time that passed, or nothing.
std::optional<uint32> StepUntil(HostPair& pair, const std::vector<Host*>& serviced, const std::function<bool()>& done,
                                uint32 limitMs) {
    for (uint32 passed = 0; passed <= limitMs; passed += Step) {
        for (Host* host : serviced)
            for (int i = 0; i < 1000; ++i) {
                Event event;
                if (ServiceHost(host, &event, 0) <= 0)
                    break;
                pair.events.emplace_back(host, event);
            }
        if (done())
            return passed;
        SetTime(GetTime() + Step);
    }
    return std::nullopt;
}

std::optional<Event> LastOf(const HostPair& pair, Host* host, EventType type) {
    std::optional<Event> found;
    for (const auto& [on, event] : pair.events)
        if (on == host && event.type == type)
            found = event;
    return found;
}

PeerEnd EndOf(const Peer* peer) {
    PeerEnd end{};
    EXPECT_EQ(0, Extensions()->GetPeerEnd(peer, &end, sizeof end));
    return end;
}

// One cause of a connection's end, played between two connected hosts; the
// client's Disconnect event is the one looked at.
struct EndCase {
    const char* name;
    std::function<void(HostPair&)> end;
    std::vector<bool> serviced; // client, server
    DisconnectReason reason;
};

TEST(ConnectionLife, EveryEndHasItsReason) {
    const EndCase cases[] = {
        {"this side's DisconnectPeer", [](HostPair& pair) { DisconnectPeer(pair.clientPeer); }, {true, true},
         DisconnectReason::Local},
        {"this side's DisconnectPeerLater", [](HostPair& pair) {
             ASSERT_EQ(0, Extensions()->DisconnectPeerLater(pair.clientPeer));
         },
         {true, true}, DisconnectReason::Local},
        {"the other side's DisconnectPeer", [](HostPair& pair) { DisconnectPeer(pair.serverPeer); }, {true, true},
         DisconnectReason::Remote},
        {"the other side stopped answering", [](HostPair&) {}, {true, false}, DisconnectReason::Timeout},
    };
    for (const EndCase& row : cases) {
        SCOPED_TRACE(row.name);
        HostPair pair;
        ASSERT_TRUE(pair.Connect(2));
        const uint32 roundTrip = pair.clientPeer->roundTripTime;
        pair.events.clear();
        row.end(pair);
        std::vector<Host*> serviced;
        if (row.serviced[0])
            serviced.push_back(pair.client);
        if (row.serviced[1])
            serviced.push_back(pair.server);
        auto passed = StepUntil(pair, serviced, [&] { return LastOf(pair, pair.client, EventType::Disconnect).has_value(); },
                                30000);
        ASSERT_TRUE(passed.has_value());
        auto event = LastOf(pair, pair.client, EventType::Disconnect);
        EXPECT_EQ(pair.clientPeer, event->peer);
        const PeerEnd end = EndOf(pair.clientPeer);
        EXPECT_EQ(row.reason, end.reason);
        EXPECT_EQ(roundTrip, end.roundTripTime) << "the figures are those of the end, not of a reset slot";
        std::printf("[ figure ] %s: reason %u after %u ms of library time, round trip at the end %u ms\n", row.name,
                    unsigned(end.reason), *passed, end.roundTripTime);
    }
}

TEST(ConnectionLife, AnAttemptEndsWithItsReason) {
    // Nobody answers: six Connects in 31.5 s, then the attempt is given up.
    {
        SCOPED_TRACE("a Connect nobody answers");
        HostPair pair;
        RawSocket silent;
        Address to = silent.address();
        Peer* peer = ConnectHost(pair.client, &to, 1);
        const uint32 started = GetTime();
        auto passed = StepUntil(pair, {pair.client}, [&] { return peer->state == PeerState::Disconnected; }, 40000);
        ASSERT_TRUE(passed.has_value());
        EXPECT_EQ(DisconnectReason::ConnectTimeout, EndOf(peer).reason);
        EXPECT_TRUE(LastOf(pair, pair.client, EventType::Disconnect).has_value());
        size_t connects = 0;
        for (const auto& datagram : silent.Drain(20))
            WalkDatagram(datagram.data(), datagram.size(), [&](const WireCommandView& command) {
                connects += command.Is(ProtocolCommand::Connect) ? 1 : 0;
            });
        EXPECT_EQ(6u, connects);
        EXPECT_GE(GetTime() - started, DefaultConnectTimeout);
        EXPECT_LE(GetTime() - started, DefaultConnectTimeout + 2 * Step);
    }
    // The answer does not match the Connect.
    {
        SCOPED_TRACE("a VerifyConnect that does not match");
        WiredHost wired;
        Address to = wired.from();
        Peer* peer = ConnectHost(wired.host, &to, 2);
        FlushHost(wired.host);
        ConnectFields fields;
        fields.channelCount = 3; // the Connect asked for 2
        fields.outgoingPeerId = 0;
        DatagramBuilder verify(peer->incomingPeerId, serviceTime, peer->challenge);
        PutConnectCommand(verify, ProtocolCommand::VerifyConnect, 1, fields);
        wired.Send(verify);
        Event event;
        ASSERT_EQ(1, ServiceHost(wired.host, &event, 0));
        EXPECT_EQ(EventType::Disconnect, event.type);
        EXPECT_EQ(DisconnectReason::HandshakeFailed, EndOf(peer).reason);
    }
}

// A peer that dies at any moment of a session is given up about its
// time-out later, however long the session ran and whatever it had to say.
TEST(ConnectionLife, APeerThatDiesIsReportedWithinItsTimeout) {
    struct Case {
        const char* name;
        uint32 diesAfter; // library time of the session before the other side stops
        bool sending;     // the client has packets on their way when it does
    };
    const Case cases[] = {
        {"2 s into a quiet session", 2000, false},
        {"2 s into a session with data in flight", 2000, true},
        {"30 s into a quiet session", 30000, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        HostPair pair;
        ASSERT_TRUE(pair.Connect(2));
        ASSERT_TRUE(StepUntil(pair, {pair.client, pair.server}, [] { return false; }, row.diesAfter - Step) ==
                    std::nullopt);
        for (int i = 0; row.sending && i < 20; ++i) {
            ASSERT_EQ(0, SendPacket(pair.clientPeer, 0, CreatePacket("position", 8, PacketFlagReliable)));
        }
        auto passed = StepUntil(pair, {pair.client}, [&] { return LastOf(pair, pair.client, EventType::Disconnect).has_value(); },
                                30000);
        ASSERT_TRUE(passed.has_value());
        std::printf("[ figure ] a peer that died %s was reported %u ms later\n", row.name, *passed);
        EXPECT_GE(*passed, 8000u);
        EXPECT_LE(*passed, 16000u);
        EXPECT_EQ(DisconnectReason::Timeout, EndOf(pair.clientPeer).reason);
    }
}

// Stalls shorter than the time-out are bridged: the other side stops
// servicing for 6 s and comes back, and the connection carries on.
TEST(ConnectionLife, AStallShorterThanTheTimeOutIsBridged) {
    HostPair pair;
    ASSERT_TRUE(pair.Connect(2));
    ASSERT_EQ(0, SendPacket(pair.clientPeer, 0, CreatePacket("before", 6, PacketFlagReliable)));
    ASSERT_FALSE(StepUntil(pair, {pair.client}, [] { return false; }, 6000).has_value());
    ASSERT_EQ(0, SendPacket(pair.clientPeer, 0, CreatePacket("after", 5, PacketFlagReliable)));
    ASSERT_TRUE(pair.Pump([&] { return pair.Count(pair.server, EventType::Receive) == 2; }));
    EXPECT_EQ(0u, pair.Count(pair.client, EventType::Disconnect));
    EXPECT_EQ(0u, pair.Count(pair.server, EventType::Disconnect));
    EXPECT_EQ(PeerState::Connected, pair.clientPeer->state);
}

// A peer whose acknowledgements echo times from long ago measures nothing
// by them, and once it goes silent it is given up like any silent peer.
TEST(ConnectionLife, APoisonedEchoNeitherStretchesTheEstimateNorKeepsAPeer) {
    WiredHost wired;
    ASSERT_NE(nullptr, wired.Accept());
    const uint32 before = wired.peer->roundTripTime;
    const uint32 start = serviceTime;
    Event event;
    for (uint32 t = 0; t < 3000; t += Step) {
        serviceTime = start + t;
        ASSERT_EQ(0, SendOutgoingCommands(wired.host, &event, 1));
        for (OutgoingCommand* sent : SentReliable(wired.peer)) {
            DatagramBuilder echo = wired.ToPeer();
            PutAcknowledge(echo, sent->command.header.channelId, SequenceOf(sent), serviceTime - 80000000u);
            wired.Send(echo);
        }
    }
    EXPECT_EQ(before, wired.peer->roundTripTime);
    const uint32 silentFrom = serviceTime;
    uint32 givenUpAfter = 0;
    for (uint32 t = 0; t < 60000 && givenUpAfter == 0; t += 10) {
        serviceTime = silentFrom + t;
        if (SendOutgoingCommands(wired.host, &event, 1) == 1)
            givenUpAfter = t;
    }
    std::printf("[ figure ] a peer that echoed times 80,000,000 ms old for 3 s was given up %u ms after it went "
                "silent; round trip %u ms\n",
                givenUpAfter, before);
    EXPECT_GE(givenUpAfter, DefaultConnectedTimeout - 1000);
    EXPECT_LE(givenUpAfter, DefaultConnectedTimeout + ConnectedBackoffCap);
    EXPECT_EQ(EventType::Disconnect, event.type);
}

// What was sent before the end arrives before the end: 100 packets flushed
// and then a DisconnectPeer, or 100 packets left queued behind a
// DisconnectPeerLater, are all handed out before the Disconnect event.
TEST(ConnectionLife, PacketsSentBeforeTheEndAreHandedOutBeforeIt) {
    for (bool linger : {false, true}) {
        SCOPED_TRACE(linger ? "DisconnectPeerLater with the packets still queued" : "flushed, then DisconnectPeer");
        HostPair pair;
        ASSERT_TRUE(pair.Connect(2));
        pair.events.clear();
        for (uint32 i = 0; i < 100; ++i) {
            std::string text = "packet " + std::to_string(i);
            ASSERT_EQ(0, SendPacket(pair.clientPeer, uint8(i % 2),
                                    CreatePacket(text.data(), uint32(text.size()), PacketFlagReliable)));
        }
        if (linger) {
            ASSERT_EQ(0, Extensions()->DisconnectPeerLater(pair.clientPeer));
            Packet* late = CreatePacket("late", 4, PacketFlagReliable);
            EXPECT_EQ(-1, SendPacket(pair.clientPeer, 0, late)) << "a lingering connection takes nothing more";
            DestroyPacket(late);
        } else {
            FlushHost(pair.client);
            DisconnectPeer(pair.clientPeer);
        }
        ASSERT_TRUE(pair.Pump([&] { return pair.Count(pair.server, EventType::Disconnect) == 1; }));
        size_t handedOut = 0;
        bool disconnected = false;
        for (const auto& [host, event] : pair.events) {
            if (host != pair.server)
                continue;
            EXPECT_FALSE(disconnected) << "an event after the Disconnect";
            handedOut += event.type == EventType::Receive ? 1 : 0;
            disconnected = event.type == EventType::Disconnect;
        }
        EXPECT_EQ(100u, handedOut);
        EXPECT_EQ(DisconnectReason::Remote, EndOf(pair.serverPeer).reason);
    }
}

// The acknowledgement of a Disconnect was lost and the slot is already free:
// the repeated Disconnect is acknowledged again, so the other side is done in
// a round trip instead of trying until its time-out.
TEST(ConnectionLife, ARepeatedDisconnectIsAcknowledgedAfterTheSlotIsFree) {
    WiredHost wired;
    ASSERT_NE(nullptr, wired.Accept());
    DatagramBuilder bye = wired.ToPeer(4242);
    bye.Begin(ProtocolCommand::Disconnect, ConnectionChannelId, CommandFlagAcknowledge, 2).End();
    wired.remote.SendTo(wired.hostAddress(), bye.bytes());
    Event event;
    ASSERT_TRUE(PumpUntil({wired.host}, [](Host*, const Event&) {},
                          [&] { return wired.peer->state == PeerState::Disconnected; }));
    wired.DrainRemote(); // the first acknowledgement: lost, as far as the other side knows

    wired.remote.SendTo(wired.hostAddress(), bye.bytes());
    for (int i = 0; i < 3; ++i)
        ServiceHost(wired.host, &event, 0);
    uint32 acknowledged = 0;
    for (const WireDatagram& datagram : wired.ReadRemote())
        for (const WireCommand& command : datagram.commands)
            if (command.code() == uint8(ProtocolCommand::Acknowledge) && command.Field32(12) == 2 &&
                command.Field32(16) == 4242)
                ++acknowledged;
    EXPECT_EQ(1u, acknowledged);
    EXPECT_EQ(PeerState::Disconnected, wired.peer->state) << "the slot stays free";
}

// A datagram that completes a connection and carries its Disconnect: the
// Connect event's peer is whole, and its Disconnect follows.
TEST(ConnectionLife, ADatagramThatConnectsAndDisconnectsGivesBothEventsInOrder) {
    WiredHost wired;
    Peer* slot = wired.Offer();
    ASSERT_NE(nullptr, slot);
    DatagramBuilder both(slot->incomingPeerId, serviceTime, wired.challenge);
    PutAcknowledge(both, ConnectionChannelId, SequenceOf(SentReliable(slot).back()), serviceTime);
    both.Begin(ProtocolCommand::Disconnect, ConnectionChannelId, CommandFlagAcknowledge, 2).End();
    ASSERT_EQ(1, wired.Send(both));
    EXPECT_EQ(EventType::Connect, wired.event.type);
    EXPECT_EQ(ConnectFields().channelCount, slot->channelCount) << "the Connect event's peer is whole";
    Event event;
    ASSERT_EQ(1, ServiceHost(wired.host, &event, 0));
    EXPECT_EQ(EventType::Disconnect, event.type);
    EXPECT_EQ(DisconnectReason::Remote, EndOf(slot).reason);
}

TEST(ConnectionLife, TimeOutsAreSetPerHostAndPerPeer) {
    HostPair pair;
    EXPECT_EQ(-1, Extensions()->SetHostTimeouts(pair.client, 0, 3000));
    EXPECT_EQ(-1, Extensions()->SetHostTimeouts(pair.client, 2000, TimeWindow));
    ASSERT_EQ(0, Extensions()->SetHostTimeouts(pair.client, 2000, 3000));
    EXPECT_EQ(-1, Extensions()->SetPeerTimeout(&pair.client->peers[0], 5000)) << "a free slot";
    ASSERT_TRUE(pair.Connect(2));
    pair.events.clear();
    auto passed = StepUntil(pair, {pair.client}, [&] { return LastOf(pair, pair.client, EventType::Disconnect).has_value(); },
                            30000);
    ASSERT_TRUE(passed.has_value());
    EXPECT_GE(*passed, 2500u);
    EXPECT_LE(*passed, 3000u + ConnectedBackoffCap);

    ASSERT_TRUE(pair.Connect(2));
    ASSERT_EQ(0, Extensions()->SetPeerTimeout(pair.clientPeer, 6000));
    pair.events.clear();
    passed = StepUntil(pair, {pair.client}, [&] { return LastOf(pair, pair.client, EventType::Disconnect).has_value(); },
                       30000);
    ASSERT_TRUE(passed.has_value());
    EXPECT_GE(*passed, 5500u);
    EXPECT_LE(*passed, 6000u + ConnectedBackoffCap);
}

} // namespace
} // namespace KivoTest
