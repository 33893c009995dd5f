// Many clients coming and going at random through one server: connect, send,
// then leave gracefully, at once, or by vanishing. Every event must belong to
// a connection, every connection must end, and every slot must be free.
#include "ScenarioSupport.h"

#include <algorithm>
#include <map>
#include <random>

namespace KivoScenario {
namespace {

enum class Leaving { Gracefully, AtOnce, Vanishing };

struct Client {
    Host* host = nullptr;
    Peer* peer = nullptr;
    uint32 connection = 0; // which connection this host carries, from 1
    bool connected = false;
    bool leaving = false;  // DisconnectPeer called, waiting for the Disconnect event
    bool finished = false; // the Disconnect came; the host goes before the next round
    uint32 toSend = 0;
    uint32 sent = 0;
    uint64_t leaveAt = 0;
    Leaving how = Leaving::Gracefully;
};

// What the server knows of the connection in one slot (Peer::data points here).
struct ServerSide {
    uint32 connection = 0; // learnt from the first packet
    uint32 nextIndex = 0;
};

constexpr uint8 DataChannel = 0;

Packet* ChurnPacket(uint64_t seed, uint32 connection, uint32 index) {
    uint32 length = 8 + uint32(PacketKey(seed, connection, index) % 600);
    Packet* packet = CreatePacket(nullptr, length, PacketFlagReliable);
    WriteBig32(packet->data, connection);
    WriteBig32(packet->data + 4, index);
    FillPayload(PacketKey(seed, connection, index), packet->data + 8, length - 8);
    return packet;
}

TEST(ChurnScenario, SixtyFourClientsComeAndGoAndEverySlotEndsFree) {
    NetworkScope network;
    uint64_t seed = ScenarioSeed(20240640);
    SCOPED_TRACE(SeedNote(seed));
    std::mt19937_64 random(seed);
    auto below = [&](uint64_t n) { return random() % n; };
    const uint32 clientCount = 64;
    const uint64_t churnMs = Sized<uint64_t>(20000, 10000);

    // Vanished clients keep their server slots until the server gives them
    // up, so the server has room for several generations.
    Host* server = CreateHost(nullptr, 512, 0, 0);
    ASSERT_NE(server, nullptr);
    KivoNetsim::Relay relay(ReconnectingClientsRelay(seed, server));
    std::string error;
    ASSERT_TRUE(relay.Open(&error)) << error;
    Report(relay.Describe());
    Address relayAddress = ToAddress(relay.ListenEndpoint());

    std::vector<Client> clients(clientCount);
    std::map<Host*, Client*> byHost;
    std::vector<ServerSide*> liveServerSides;
    uint32 connections = 0, serverConnects = 0, serverDisconnects = 0, abandonedHandshakes = 0;
    uint32 packetsReceived = 0, leftBy[3] = {0, 0, 0};
    std::string firstFault;
    auto fault = [&](const std::string& what) {
        if (firstFault.empty())
            firstFault = what;
    };

    auto destroy = [&](Client& c) {
        byHost.erase(c.host);
        DestroyHost(c.host);
        c = Client{};
    };
    auto leave = [&](Client& c) {
        ++leftBy[int(c.how)];
        switch (c.how) {
        case Leaving::Gracefully:
            if (c.peer->state == PeerState::Connected) {
                DisconnectPeer(c.peer);
                c.leaving = true; // the host goes once the Disconnect event comes
                return;
            }
            DisconnectPeer(c.peer); // still connecting: no event follows
            destroy(c);
            return;
        case Leaving::AtOnce:
            DisconnectPeerNow(c.peer);
            destroy(c);
            return;
        case Leaving::Vanishing:
            destroy(c);
            return;
        }
    };

    EventHandler onEvent = [&](Host* host, const Event& event) {
        if (host == server) {
            auto* side = static_cast<ServerSide*>(event.peer->data);
            if (event.type == EventType::Connect) {
                ++serverConnects;
                if (side != nullptr)
                    fault("server slot " + std::to_string(event.peer->incomingPeerId) + " connected twice");
                side = new ServerSide;
                liveServerSides.push_back(side);
                event.peer->data = side;
            } else if (event.type == EventType::Disconnect) {
                ++serverDisconnects;
                if (side == nullptr) {
                    ++abandonedHandshakes; // a handshake the server gave up, reported without a Connect
                    return;
                }
                liveServerSides.erase(std::find(liveServerSides.begin(), liveServerSides.end(), side));
                delete side;
                event.peer->data = nullptr;
            } else if (event.type == EventType::Receive) {
                ++packetsReceived;
                const Packet* packet = event.packet;
                if (side == nullptr) {
                    fault("server received a packet on slot " + std::to_string(event.peer->incomingPeerId) +
                          " without a Connect");
                    return;
                }
                uint32 connection = packet->dataLength >= 8 ? ReadBig32(packet->data) : 0;
                uint32 index = packet->dataLength >= 8 ? ReadBig32(packet->data + 4) : 0;
                if (side->connection == 0)
                    side->connection = connection;
                uint32 wrong = 0;
                std::string name = "connection " + std::to_string(connection) + " packet #" + std::to_string(index);
                if (connection != side->connection)
                    fault(name + " arrived on the slot of connection " + std::to_string(side->connection));
                else if (index != side->nextIndex)
                    fault(name + " arrived when #" + std::to_string(side->nextIndex) + " was due");
                else if (event.channelId != DataChannel ||
                         !PayloadMatches(PacketKey(seed, connection, index), packet->data + 8,
                                         packet->dataLength - 8, &wrong))
                    fault(name + ": channel or bytes differ");
                side->nextIndex = index + 1;
            }
            return;
        }
        Client& c = *byHost.at(host);
        std::string name = "client host of connection " + std::to_string(c.connection);
        if (event.type == EventType::Connect) {
            if (c.connected)
                fault(name + " connected twice");
            c.connected = true;
        } else if (event.type == EventType::Disconnect) {
            if (!c.leaving)
                fault(name + " was disconnected without leaving");
            c.finished = true; // not destroyed here: the host is in the round being serviced
        } else {
            fault(name + " received a packet");
        }
    };

    World world(&relay);
    uint64_t start = RealMs();
    uint64_t churnEnd = start + churnMs;
    auto eachRound = [&] {
        uint64_t now = RealMs();
        bool churning = now < churnEnd;
        // Visit the clients in a new random order every round.
        std::vector<uint32> order(clientCount);
        for (uint32 i = 0; i < clientCount; ++i)
            order[i] = i;
        std::shuffle(order.begin(), order.end(), random);
        for (uint32 i : order) {
            Client& c = clients[i];
            if (c.finished)
                destroy(c);
            if (c.host == nullptr) {
                if (!churning || below(20) != 0)
                    continue;
                c.host = CreateHost(nullptr, 1, 0, 0);
                if (c.host == nullptr) {
                    fault("cannot create a client host");
                    continue;
                }
                byHost[c.host] = &c;
                c.connection = ++connections;
                c.peer = ConnectHost(c.host, &relayAddress, 1);
                c.toSend = uint32(below(40));
                c.how = Leaving(below(3));
                // Some leave before the handshake is done, most some time after.
                c.leaveAt = now + (below(10) == 0 ? below(100) : 200 + below(1500));
                continue;
            }
            if (c.leaving)
                continue;
            if (c.connected && c.sent < c.toSend && c.peer->state == PeerState::Connected) {
                if (SendPacket(c.peer, DataChannel, ChurnPacket(seed, c.connection, c.sent)) == 0)
                    ++c.sent;
            }
            if (now >= c.leaveAt || !churning)
                leave(c);
        }
    };
    auto clientHosts = [&] {
        std::vector<Host*> hosts;
        for (Client& c : clients)
            if (c.host != nullptr)
                hosts.push_back(c.host);
        hosts.push_back(server);
        return hosts;
    };

    // Churn, then let the last graceful goodbyes finish. Hosts are made and
    // destroyed between rounds, never inside one.
    while (RealMs() < churnEnd + 5000) {
        eachRound();
        if (RealMs() >= churnEnd && byHost.empty())
            break;
        world.Round(clientHosts(), onEvent);
    }
    Report("churn: " + std::to_string(connections) + " connections in " + std::to_string(churnMs) +
           " ms; left gracefully " + std::to_string(leftBy[0]) + ", at once " + std::to_string(leftBy[1]) +
           ", by vanishing " + std::to_string(leftBy[2]) + "; server saw " + std::to_string(serverConnects) +
           " connects, " + std::to_string(packetsReceived) + " packets; " + std::to_string(BusySlots(server)) +
           " slots busy at the end of the churn");
    // A client still waiting for its goodbye vanishes now.
    for (Client& c : clients)
        if (c.host != nullptr)
            destroy(c);

    // The server gives the vanished clients up; clock jumps make that quick.
    auto allFree = [&] { return BusySlots(server) == 0; };
    bool freed = PumpWithClockJumps(world, {server}, onEvent, allFree, 500, 240000);
    world.PumpFor({server}, onEvent, 100);
    Report("after the churn: " + std::to_string(serverDisconnects) + " disconnects (" +
           std::to_string(abandonedHandshakes) + " of handshakes the server gave up), " +
           std::to_string(BusySlots(server)) + " slots busy\n" + relay.FormatStats());

    EXPECT_EQ(firstFault, "");
    EXPECT_TRUE(freed) << BusySlots(server) << " server slots still busy";
    EXPECT_EQ(serverDisconnects - abandonedHandshakes, serverConnects)
        << "every connection the server reported must end in one Disconnect";
    EXPECT_TRUE(liveServerSides.empty());
    EXPECT_GT(serverConnects, clientCount) << "too little churn to mean anything";
    EXPECT_EQ(world.ServiceFailures(), 0u);

    for (ServerSide* side : liveServerSides)
        delete side;
    DestroyHost(server);
}

} // namespace
} // namespace KivoScenario
