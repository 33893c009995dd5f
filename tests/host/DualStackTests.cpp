// Hosts of either family on loopback: one dual-stack socket serving IPv4 and
// IPv6 clients at once, each seen as its own family; which families a host
// can reach; and a connection by name that races its addresses.
#include "peer/PeerFixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace KivoTest {
namespace {

std::string Text(const Endpoint& endpoint) {
    char text[EndpointTextLength];
    return FormatEndpoint(&endpoint, text, sizeof text) >= 0 ? std::string(text) : std::string("(none)");
}

Endpoint PeerEndpoint(const Peer* peer) {
    Endpoint endpoint{};
    EXPECT_EQ(0, GetPeerEndpoint(peer, &endpoint));
    return endpoint;
}

uint16 BoundPortOf(const Host* host) {
    Endpoint bound{};
    EXPECT_EQ(0, GetHostEndpoint(host, &bound));
    return bound.port;
}

class DualStack : public NetworkTest {
protected:
    void SetUp() override { KIVO_REQUIRE_IPV6(); }
    void TearDown() override {
        for (Host* host : hosts_)
            DestroyHost(host);
    }
    Host* Keep(Host* host) {
        EXPECT_NE(nullptr, host);
        if (host != nullptr)
            hosts_.push_back(host);
        return host;
    }
    // Services the hosts until done(); every event is noted, packets freed.
    bool Pump(const std::vector<Host*>& hosts, const std::function<bool()>& done, int limitMs = 5000) {
        return PumpUntil(
            hosts,
            [&](Host* host, const Event& event) {
                seen_.push_back({host, event.type, event.peer, event.type == EventType::Receive
                                                                    ? std::string(reinterpret_cast<char*>(event.packet->data),
                                                                                  event.packet->dataLength)
                                                                    : std::string()});
                if (event.packet != nullptr)
                    DestroyPacket(event.packet);
            },
            done, limitMs);
    }
    const Peer* ConnectedOn(const Host* host, EventType type = EventType::Connect, size_t nth = 0) const {
        for (const Seen& seen : seen_)
            if (seen.host == host && seen.type == type && nth-- == 0)
                return seen.peer;
        return nullptr;
    }
    std::vector<std::string> Received(const Host* host) const {
        std::vector<std::string> texts;
        for (const Seen& seen : seen_)
            if (seen.host == host && seen.type == EventType::Receive)
                texts.push_back(seen.text);
        return texts;
    }
    static void SendText(Peer* peer, const std::string& text) {
        Packet* packet = CreatePacket(text.data(), uint32(text.size()), PacketFlagReliable);
        ASSERT_EQ(0, SendPacket(peer, 0, packet));
    }

    struct Seen {
        Host* host;
        EventType type;
        Peer* peer;
        std::string text;
    };
    std::vector<Host*> hosts_;
    std::vector<Seen> seen_;
};

// One socket on [::] takes an IPv4 client (a plain CreateHost host) and an
// IPv6 one at once; each converses, and everything the application reads
// shows each in its own family: no mapped address, and the IPv4 record of the
// IPv6 peer holds the placeholder.
TEST_F(DualStack, OneSocketServesBothFamiliesEachSeenAsItself) {
    Host* server = Keep(CreateHostAt(nullptr, 4, 0, 0));
    Address v4Bind = Loopback(0);
    Host* v4 = Keep(CreateHost(&v4Bind, 1, 0, 0));
    const Endpoint v6Bind = Loopback6(0);
    Host* v6 = Keep(CreateHostAt(&v6Bind, 1, 0, 0));
    ASSERT_TRUE(server && v4 && v6);
    const uint16 port = BoundPortOf(server);
    Address serverAddress{0, 0};
    ASSERT_EQ(0, GetHostAddress(server, &serverAddress));
    EXPECT_EQ(0u, serverAddress.host) << "bound to any address of both families";
    EXPECT_EQ(port, serverAddress.port);

    Address toServer = Loopback(port);
    Peer* v4Peer = ConnectHost(v4, &toServer, 1);
    const Endpoint toServer6 = Loopback6(port);
    Peer* v6Peer = ConnectHostTo(v6, &toServer6, 1);
    ASSERT_TRUE(v4Peer && v6Peer);
    ASSERT_TRUE(Pump({server, v4, v6}, [&] {
        return ConnectedOn(server, EventType::Connect, 1) != nullptr && v4Peer->state == PeerState::Connected &&
               v6Peer->state == PeerState::Connected;
    }));
    SendText(v4Peer, "over IPv4");
    SendText(v6Peer, "over IPv6");
    ASSERT_TRUE(Pump({server, v4, v6}, [&] { return Received(server).size() == 2; }));

    for (size_t n = 0; n < 2; ++n) {
        Peer* peer = const_cast<Peer*>(ConnectedOn(server, EventType::Connect, n));
        const Endpoint endpoint = PeerEndpoint(peer);
        const bool six = endpoint.family == AddressFamily::IPv6;
        SCOPED_TRACE(Text(endpoint));
        EXPECT_EQ(six ? "[::1]:" + std::to_string(BoundPortOf(v6)) : "127.0.0.1:" + std::to_string(HostPort(v4)),
                  Text(endpoint));
        EXPECT_EQ(six ? IPv6PeerPlaceholder : Loopback(0).host, peer->address.host);
        EXPECT_EQ(endpoint.port, peer->address.port);
        SendText(peer, six ? "back over IPv6" : "back over IPv4");
    }
    ASSERT_TRUE(Pump({server, v4, v6}, [&] { return Received(v4).size() == 1 && Received(v6).size() == 1; }));
    EXPECT_EQ("back over IPv4", Received(v4)[0]);
    EXPECT_EQ("back over IPv6", Received(v6)[0]);
    EXPECT_EQ("[::1]:" + std::to_string(port), Text(PeerEndpoint(v6Peer)));
    EXPECT_EQ(IPv6PeerPlaceholder, v6Peer->address.host);

    DisconnectPeer(v6Peer);
    ASSERT_TRUE(Pump({server, v4, v6}, [&] { return v6Peer->state == PeerState::Disconnected; }));
    Endpoint freed{};
    EXPECT_EQ(-1, GetPeerEndpoint(v6Peer, &freed));
    EXPECT_EQ(AddressFamily::None, freed.family);
    EXPECT_EQ(0u, v6Peer->address.host);
    EXPECT_EQ(0, v6Peer->address.port);
}

// A host reaches only the families its socket can: an IPv4 host no IPv6
// address, a host bound to ::1 no IPv4 one. Records that name no address
// are refused as well.
TEST_F(DualStack, AHostConnectsOnlyToFamiliesItsSocketReaches) {
    Address v4Bind = Loopback(0);
    Host* v4 = Keep(CreateHost(&v4Bind, 4, 0, 0));
    const Endpoint v6Bind = Loopback6(0);
    Host* v6 = Keep(CreateHostAt(&v6Bind, 4, 0, 0));
    Host* dual = Keep(CreateHostAt(nullptr, 4, 0, 0));
    const Endpoint four = EndpointFromAddress(Loopback(9));
    Endpoint noFamily = Loopback6(9);
    noFamily.family = AddressFamily::None;
    Endpoint badFamily = Loopback6(9);
    badFamily.family = AddressFamily(3);
    struct Case {
        Host* host;
        Endpoint to;
        bool connects;
    };
    const Case cases[] = {
        {v4, four, true},       {v4, Loopback6(9), false}, {v6, Loopback6(9), true}, {v6, four, false},
        {dual, four, true},     {dual, Loopback6(9), true}, {dual, noFamily, false}, {dual, badFamily, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Text(c.to) + (c.host == v4 ? " from IPv4" : c.host == v6 ? " from ::1" : " from [::]"));
        Peer* peer = ConnectHostTo(c.host, &c.to, 1);
        EXPECT_EQ(c.connects, peer != nullptr);
        if (peer != nullptr)
            ResetPeer(peer);
    }
    Endpoint unknown = Loopback6(0);
    unknown.family = AddressFamily(9);
    EXPECT_EQ(nullptr, CreateHostAt(&unknown, 1, 0, 0));
    EXPECT_EQ(nullptr, ConnectHostToCandidates(v4, &cases[1].to, 1, 1)) << "no candidate it can reach";
}

class ConnectRace : public DualStack {
protected:
    // The library clock moved on past the next candidate's turn.
    static void SkipToNextTurn() { SetTime(GetTime() + ConnectRaceDelay); }
};

// The first candidate never answers; the second, on the other family, does
// once its turn comes. The slot takes the second's address, and a late
// reply from the first (its id and challenge right) is dropped.
TEST_F(ConnectRace, TheFirstAddressThatAnswersIsTaken) {
    Host* server = Keep(CreateHostAt(nullptr, 4, 0, 0));
    Host* client = Keep(CreateHostAt(nullptr, 1, 0, 0));
    RawSocket6 silent;
    const Endpoint candidates[] = {silent.address(), EndpointFromAddress(Loopback(BoundPortOf(server)))};
    Peer* peer = ConnectHostToCandidates(client, candidates, 2, 1);
    ASSERT_NE(nullptr, peer);
    EXPECT_TRUE(SameEndpoint(candidates[0], EndpointOf(peer))) << "the first candidate until one answers";
    EXPECT_LE(TimeUntilServiceDue(client, GetTime(), NoServiceDue), ConnectRaceDelay)
        << "the next turn is due work";

    Event event;
    ASSERT_EQ(0, ServiceHost(client, &event, 0));
    std::vector<uint8> connect;
    ASSERT_TRUE(silent.Receive(&connect, 1000)) << "the first candidate is sent the Connect at once";
    ASSERT_GE(connect.size(), 14u);
    EXPECT_EQ(uint8(ProtocolCommand::Connect), connect[12] & 0x0F);

    SkipToNextTurn();
    ASSERT_TRUE(Pump({server, client}, [&] { return peer->state == PeerState::Connected; }));
    EXPECT_EQ("127.0.0.1:" + std::to_string(BoundPortOf(server)), Text(PeerEndpoint(peer)));
    EXPECT_EQ(Loopback(0).host, peer->address.host);
    EXPECT_EQ(nullptr, AddressOf(peer)->race) << "decided";

    // The first candidate's answer comes too late.
    const uint64_t badBefore = client->counters.droppedBadChallenge;
    DatagramBuilder late(peer->incomingPeerId, 1, peer->challenge);
    late.Begin(ProtocolCommand::Ping, ConnectionChannelId, CommandFlagAcknowledge, 1).End();
    silent.SendTo(Loopback6(BoundPortOf(client)), late.bytes());
    ASSERT_TRUE(Pump({client}, [&] { return client->counters.droppedBadChallenge > badBefore; }));
    EXPECT_EQ(PeerState::Connected, peer->state);
    EXPECT_EQ(AddressFamily::IPv4, PeerEndpoint(peer).family);
}

// Two servers both receive the Connect; the one serviced first answers and
// wins. The other's VerifyConnect is dropped by the client, and its slot,
// a half-open Connect, is given up unseen once its life is over.
TEST_F(ConnectRace, TheServerThatLostGivesItsHalfOpenSlotUpUnseen) {
    Host* winner = Keep(CreateHostAt(nullptr, 2, 0, 0));
    Host* loser = Keep(CreateHostAt(nullptr, 2, 0, 0));
    Host* client = Keep(CreateHostAt(nullptr, 1, 0, 0));
    const Endpoint candidates[] = {Loopback6(BoundPortOf(loser)), EndpointFromAddress(Loopback(BoundPortOf(winner)))};
    Peer* peer = ConnectHostToCandidates(client, candidates, 2, 1);
    ASSERT_NE(nullptr, peer);
    SkipToNextTurn(); // both are started before the Connect first leaves
    ASSERT_TRUE(Pump({winner, client}, [&] { return peer->state == PeerState::Connected; }));
    EXPECT_TRUE(SameEndpoint(candidates[1], EndpointOf(peer)));

    const uint64_t badBefore = client->counters.droppedBadChallenge;
    ASSERT_TRUE(Pump({loser, client}, [&] {
        return loser->peers[0].state == PeerState::AcknowledgingConnect &&
               client->counters.droppedBadChallenge > badBefore;
    }));
    SetTime(GetTime() + HalfOpenLife + 1000);
    ASSERT_TRUE(Pump({loser}, [&] { return loser->peers[0].state == PeerState::Disconnected; }));
    EXPECT_EQ(nullptr, ConnectedOn(loser)) << "the application never saw the attempt";
    EXPECT_EQ(nullptr, ConnectedOn(loser, EventType::Disconnect));
    EXPECT_EQ(PeerState::Connected, peer->state);
}

// A name that resolves to nothing the host reaches, or to nothing at all,
// starts no connection; a literal needs no resolver.
TEST_F(ConnectRace, ByNameResolvesOrRefuses) {
    Host* server = Keep(CreateHostAt(nullptr, 2, 0, 0));
    Host* client = Keep(CreateHostAt(nullptr, 2, 0, 0));
    Address v4Bind = Loopback(0);
    Host* v4 = Keep(CreateHost(&v4Bind, 1, 0, 0));
    EXPECT_EQ(nullptr, ConnectHostByName(client, "no-such-host.invalid", 9, 1));
    EXPECT_EQ(nullptr, ConnectHostByName(v4, "::1", BoundPortOf(server), 1));
    const std::string name = "[::1]:" + std::to_string(BoundPortOf(server));
    Peer* peer = ConnectHostByName(client, name.c_str(), 9, 1);
    ASSERT_NE(nullptr, peer);
    ASSERT_TRUE(Pump({server, client}, [&] { return peer->state == PeerState::Connected; }));
    EXPECT_EQ(name, Text(PeerEndpoint(peer)));
}

} // namespace
} // namespace KivoTest
