// Teardown in odd places, for the sanitizers to watch: a peer reset inside
// its own event, commands behind a Disconnect in one datagram, a connection
// given up with fragments in flight, and hosts destroyed with full queues.
// Each ends with the heap back where it started.
#include "AttackSupport.h"

#include <cinttypes>
#include <string>

namespace KivoAttack {
namespace {

Packet* Filled(uint32 length, uint32 flags) {
    Packet* packet = CreatePacket(nullptr, length, flags);
    for (uint32 i = 0; i < length; ++i)
        packet->data[i] = uint8(i * 13u);
    return packet;
}

enum class Action { ResetPeer, DisconnectPeerNow, DisconnectPeer };

struct InsideEvent {
    const char* name;
    EventType when;
    Action action;
};

void Apply(Action action, Peer* peer) {
    switch (action) {
    case Action::ResetPeer: ResetPeer(peer); break;
    case Action::DisconnectPeerNow: DisconnectPeerNow(peer); break;
    case Action::DisconnectPeer: DisconnectPeer(peer); break;
    }
}

TEST(Teardown, APeerEndedInsideItsOwnEvent) {
    const InsideEvent cases[] = {
        {"reset at Connect", EventType::Connect, Action::ResetPeer},
        {"dropped at Connect", EventType::Connect, Action::DisconnectPeerNow},
        {"disconnected at Connect", EventType::Connect, Action::DisconnectPeer},
        {"reset at the first Receive", EventType::Receive, Action::ResetPeer},
        {"dropped at the first Receive", EventType::Receive, Action::DisconnectPeerNow},
        {"disconnected at the first Receive", EventType::Receive, Action::DisconnectPeer},
        {"reset again at Disconnect", EventType::Disconnect, Action::ResetPeer},
        {"dropped again at Disconnect", EventType::Disconnect, Action::DisconnectPeerNow},
        {"disconnected again at Disconnect", EventType::Disconnect, Action::DisconnectPeer},
    };
    for (const InsideEvent& row : cases) {
        Initialize();
        int64_t baseline = Heap().live;
        Address any = Loopback(0);
        Host* server = CreateHost(&any, 2, 0, 0);
        Host* client = CreateHost(&any, 1, 0, 0);
        Address to = Loopback(HostPort(server));
        Peer* clientPeer = ConnectHost(client, &to, 2);
        bool acted = false, sent = false;
        Peer* actedOn = nullptr;
        auto onEvent = [&](Host* host, const Event& event) {
            if (host == client && event.type == EventType::Connect && !sent) {
                // Queued at once: small reliable and unreliable packets, and
                // one in fragments, so the server holds all kinds when it acts.
                sent = true;
                for (uint32 i = 0; i < 3; ++i)
                    SendPacket(clientPeer, 0, Filled(100, PacketFlagReliable));
                SendPacket(clientPeer, 1, Filled(100, 0));
                SendPacket(clientPeer, 1, Filled(6000, PacketFlagReliable));
            }
            // The client ends the connection once the server holds it (a
            // Disconnect right at the client's own Connect would drop the
            // acknowledgement that completes the server's side).
            if (host == server && event.type == EventType::Receive && row.when == EventType::Disconnect &&
                clientPeer->state == PeerState::Connected)
                DisconnectPeer(clientPeer);
            if (host == server && event.type == row.when && !acted) {
                acted = true;
                actedOn = event.peer;
                Apply(row.action, event.peer);
            }
            if (event.type == EventType::Receive)
                DestroyPacket(event.packet);
        };
        bool done = PumpUntil({client, server}, onEvent, [&] { return acted; });
        EXPECT_TRUE(done) << row.name;
        // Whatever follows from the action plays out.
        PumpUntil({client, server}, onEvent, [] { return false; }, 300);
        if (actedOn != nullptr && row.action != Action::DisconnectPeer) {
            EXPECT_EQ(PeerState::Disconnected, actedOn->state) << row.name;
        }
        DestroyHost(client);
        DestroyHost(server);
        Deinitialize();
        EXPECT_EQ(baseline, Heap().live) << row.name << ": heap not back where it was";
    }
}

struct BehindDisconnect {
    const char* name;
    uint8 disconnectFlags;
    PeerState after;
};

TEST(Teardown, CommandsBehindADisconnectInOneDatagram) {
    const BehindDisconnect cases[] = {
        {"acknowledged Disconnect", CommandFlagAcknowledge, PeerState::AcknowledgingDisconnect},
        {"unacknowledged Disconnect", 0, PeerState::Zombie},
    };
    for (const BehindDisconnect& row : cases) {
        int64_t baseline;
        {
            ForgedPeer forged;
            ASSERT_TRUE(forged.connected());
            DatagramBuilder held = forged.Datagram();
            PutFragment(held, 1, 1, 3, 0, 1300, 0, 532); // a packet being assembled when the Disconnect comes
            PutReliable(held, 2, 2, 40);                 // one waiting for its predecessor
            forged.Send(held);
            baseline = Heap().live;

            DatagramBuilder datagram = forged.Datagram();
            PutPlain(datagram, ProtocolCommand::Disconnect, row.disconnectFlags, 2);
            PutReliable(datagram, 0, 1, 50);
            PutFragment(datagram, 0, 1, MostFragments(MaximumPacketLength), 0, MaximumPacketLength, 0, 64);
            PutFragment(datagram, 1, 1, 3, 1, 1300, 532, 532);
            datagram.Begin(ProtocolCommand::SendUnreliable, 1, 0, 0).Put32(1).Put8('u').End();
            PutPlain(datagram, ProtocolCommand::Ping, CommandFlagAcknowledge, 3);
            datagram.Begin(ProtocolCommand::BandwidthLimit, ConnectionChannelId, 0, 4).Put32(65536).Put32(65536).End();
            datagram.Begin(ProtocolCommand::ThrottleConfigure, ConnectionChannelId, 0, 5).Put32(1).Put32(99).Put32(99).End();
            datagram.Begin(ProtocolCommand::Acknowledge, ConnectionChannelId, 0, 0).Put32(1).Put32(FixedTime).End();
            datagram.Begin(ProtocolCommand(11), ConnectionChannelId, CommandFlagAcknowledge, 6).End();
            ResetPeak();
            Event event;
            EXPECT_EQ(0, forged.Send(datagram, &event)) << row.name;
            Peer* peer = forged.peer();
            EXPECT_EQ(row.after, peer->state) << row.name;
            // Only the Disconnect itself is acknowledged, and only when it asked.
            EXPECT_EQ(row.disconnectFlags != 0 ? 1u : 0u, CountList(&peer->acknowledgements)) << row.name;
            EXPECT_LT(Heap().peak - Heap().live, int64_t(64 * 1024)) << row.name << ": a packet was allocated";

            // Its acknowledgement goes out, then the application hears of it once.
            SendOutgoingCommands(forged.host(), &event, 0);
            std::vector<Event> events = forged.Dispatch();
            ASSERT_EQ(1u, events.size()) << row.name;
            EXPECT_EQ(EventType::Disconnect, events[0].type) << row.name;
            EXPECT_EQ(PeerState::Disconnected, peer->state) << row.name;
            // Nothing that arrived could be handed out: it went with the slot.
            EXPECT_EQ(nullptr, peer->channels) << row.name;
            EXPECT_LT(Heap().live, baseline) << row.name << ": the queued packets were not freed";
            EXPECT_TRUE(forged.Dispatch().empty()) << row.name;
        }
    }
}

// The sender gives up with a fragmented packet half sent; the receiver, left
// with half of it, gives up in turn. The library clock is moved on by hand.
TEST(Teardown, GiveUpWithFragmentsInFlight) {
    int64_t baseline = Heap().live;
    {
        LoopbackPair pair;
        ASSERT_TRUE(pair.connected());
        constexpr uint32 Length = 300000;
        int64_t beforePacket = Heap().live;
        ASSERT_EQ(0, SendPacket(pair.clientPeer(), 0, Filled(Length, PacketFlagReliable)));
        // Let part of it across: the window holds about two dozen fragments.
        Peer* receiver = pair.serverPeer();
        auto partial = [&] {
            List* queue = &receiver->channels[0].incomingReliableCommands;
            if (ListEmpty(queue))
                return false;
            auto* assembling = reinterpret_cast<IncomingCommand*>(ListFront(queue));
            return assembling->fragmentsRemaining > 0 && assembling->fragmentsRemaining < assembling->fragmentCount - 4;
        };
        auto drop = [](Host*, const Event& event) {
            if (event.type == EventType::Receive)
                DestroyPacket(event.packet);
        };
        ASSERT_TRUE(PumpUntil({pair.client(), pair.server()}, drop, partial));
        std::printf("[ figure ] a %u-byte packet partly across: heap +%" PRId64 " bytes (the sender's packet and the "
                    "receiver's buffer); receiver has %u of %u fragments\n",
                    Length, Heap().live - beforePacket,
                    reinterpret_cast<IncomingCommand*>(ListFront(&receiver->channels[0].incomingReliableCommands))->fragmentCount -
                        reinterpret_cast<IncomingCommand*>(ListFront(&receiver->channels[0].incomingReliableCommands))->fragmentsRemaining,
                    reinterpret_cast<IncomingCommand*>(ListFront(&receiver->channels[0].incomingReliableCommands))->fragmentCount);

        // The receiver goes silent: only the sender is serviced.
        uint32 senderGaveUpAt = 0, receiverGaveUpAt = 0;
        for (uint32 elapsed = 500; elapsed <= 120000 && senderGaveUpAt == 0; elapsed += 500) {
            SetTime(GetTime() + 500);
            ServiceUntilIdle({pair.client()}, [&](Host*, Event& event) {
                if (event.type == EventType::Disconnect)
                    senderGaveUpAt = elapsed;
            });
        }
        EXPECT_NE(0u, senderGaveUpAt);
        EXPECT_EQ(PeerState::Disconnected, pair.clientPeer()->state);
        // Then the receiver, whose pings now go unanswered.
        pair.DestroyClient();
        for (uint32 elapsed = 500; elapsed <= 120000 && receiverGaveUpAt == 0; elapsed += 500) {
            SetTime(GetTime() + 500);
            ServiceUntilIdle({pair.server()}, [&](Host*, Event& event) {
                if (event.type == EventType::Disconnect)
                    receiverGaveUpAt = elapsed;
                if (event.type == EventType::Receive)
                    DestroyPacket(event.packet);
            });
        }
        EXPECT_NE(0u, receiverGaveUpAt);
        EXPECT_EQ(PeerState::Disconnected, receiver->state);
        std::printf("[ figure ] sender gave up after %u ms of silence, receiver %u ms after the sender vanished\n",
                    senderGaveUpAt, receiverGaveUpAt);
    }
    EXPECT_EQ(baseline, Heap().live);
}

// Both hosts destroyed mid-exchange, every queue holding something: packets
// shared by several commands, sent and unsent, acknowledgements owed, a
// packet half reassembled, packets received and never collected.
TEST(Teardown, DestroyingHostsWithFullQueues) {
    int64_t baseline = Heap().live;
    {
        LoopbackPair pair(4, 4);
        ASSERT_TRUE(pair.connected());
        Peer* peer = pair.clientPeer();
        for (uint32 i = 0; i < 50; ++i) {
            SendPacket(peer, uint8(i % 4), Filled(200 + i, PacketFlagReliable));
            SendPacket(peer, uint8(i % 4), Filled(100 + i, 0));
        }
        for (uint32 i = 0; i < 3; ++i)
            SendPacket(peer, 3, Filled(100000, PacketFlagReliable));
        BroadcastPacket(pair.client(), 1, Filled(5000, 0));
        PingPeer(peer);
        ConfigurePeerThrottle(peer, 1000, 3, 3);
        // Part of it goes out and is received but never collected; the rest
        // stays queued, sent or owed.
        FlushHost(pair.client());
        for (int i = 0; i < 3; ++i) {
            Event event;
            ReceiveIncomingCommands(pair.server(), &event);
        }
        uint32 queued = CountList(&peer->outgoingReliableCommands) + CountList(&peer->outgoingUnreliableCommands);
        std::printf("[ figure ] destroyed with %u commands queued, %u sent, %u acknowledgements owed by the server, "
                    "heap +%" PRId64 " bytes\n",
                    queued, CountList(&peer->sentReliableCommands),
                    CountList(&pair.serverPeer()->acknowledgements), Heap().live - baseline);
        EXPECT_GT(queued, 0u);
    }
    EXPECT_EQ(baseline, Heap().live);
}

} // namespace
} // namespace KivoAttack
