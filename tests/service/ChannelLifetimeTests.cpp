// What a long-lived channel meets: sequence numbers that wrap past 2^32,
// packets with no bytes, and a receiver that holds only so much per peer.
// Two real hosts on loopback (through a lossy relay for the bulk case).
#include "ServiceSupport.h"
#include "support/Payload.h"
#include "support/RelaySupport.h"

#include <poll.h>

#include <cstdio>
#include <string>
#include <vector>

namespace KivoTest {
namespace {

enum class Kind { Reliable, Unreliable, Fragmented, Mixed };

// Packet i of a run: its index in the first four bytes, then a fill, long
// enough to be cut into three fragments when the kind asks for it.
Packet* Numbered(Kind kind, uint32 index) {
    bool fragmented = kind == Kind::Fragmented || (kind == Kind::Mixed && index % 3 == 2);
    bool reliable = kind == Kind::Reliable || fragmented || (kind == Kind::Mixed && index % 3 == 0);
    std::vector<uint8> bytes(fragmented ? 3000 : 16, uint8('a' + index % 26));
    WriteBig32(bytes.data(), index);
    return CreatePacket(bytes.data(), uint32(bytes.size()), reliable ? uint32(PacketFlagReliable) : 0u);
}

// Sets both ends of channel 0 as if `start` packets of each kind had crossed.
void StartChannelsAt(HostPair& pair, uint32 start) {
    Channel& out = pair.clientPeer->channels[0];
    Channel& in = pair.serverPeer->channels[0];
    out.outgoingReliableSequenceNumber = in.incomingReliableSequenceNumber = start;
    out.outgoingUnreliableSequenceNumber = in.incomingUnreliableSequenceNumber = start;
}

std::vector<uint32> Indexes(const HostPair& pair, Host* host) {
    std::vector<uint32> indexes;
    for (const auto& [on, event] : pair.events)
        if (on == host && event.type == EventType::Receive)
            indexes.push_back(event.packet->dataLength >= 4 ? ReadBig32(event.packet->data) : 0xFFFFFFFFu);
    return indexes;
}

// Started just below 2^32, every kind of traffic crosses the wrap and keeps
// being delivered, in order, once each.
TEST(ChannelLifetime, EveryKindOfTrafficCrossesTheSequenceWrap) {
    constexpr uint32 Packets = 12;
    const Kind kinds[] = {Kind::Reliable, Kind::Unreliable, Kind::Fragmented, Kind::Mixed};
    const uint32 starts[] = {0xFFFFFFFFu - 5, 0xFFFFFFFEu, 0xFFFFFFFFu};
    for (Kind kind : kinds) {
        for (uint32 start : starts) {
            SCOPED_TRACE("kind " + std::to_string(int(kind)) + ", start " + std::to_string(start));
            HostPair pair;
            ASSERT_TRUE(pair.Connect(1));
            StartChannelsAt(pair, start);
            for (uint32 i = 0; i < Packets; ++i)
                ASSERT_EQ(0, SendPacket(pair.clientPeer, 0, Numbered(kind, i)));
            pair.Pump([&] { return Indexes(pair, pair.server).size() == Packets; });
            std::vector<uint32> expected(Packets);
            for (uint32 i = 0; i < Packets; ++i)
                expected[i] = i;
            EXPECT_EQ(expected, Indexes(pair, pair.server));
        }
    }
}

// A packet of no bytes is delivered as one, and holds nothing up behind it.
TEST(ChannelLifetime, EmptyPacketsArriveInPlaceAndStallNothing) {
    HostPair pair;
    ASSERT_TRUE(pair.Connect(1));
    struct Step {
        uint32 length;
        uint32 flags;
    };
    const Step steps[] = {{5, PacketFlagReliable}, {0, PacketFlagReliable}, {6, 0}, {0, 0},
                          {5000, 0},              {0, PacketFlagReliable}, {7, PacketFlagReliable}};
    std::vector<uint32> sent;
    for (const Step& step : steps) {
        std::vector<uint8> bytes(step.length, uint8('0' + sent.size()));
        ASSERT_EQ(0, SendPacket(pair.clientPeer, 0, CreatePacket(bytes.data(), step.length, step.flags)));
        sent.push_back(step.length);
    }
    auto lengths = [&] {
        std::vector<uint32> got;
        for (const auto& [on, event] : pair.events)
            if (on == pair.server && event.type == EventType::Receive)
                got.push_back(event.packet->dataLength);
        return got;
    };
    pair.Pump([&] { return lengths().size() == sent.size(); });
    EXPECT_EQ(sent, lengths());
}

// An honest sender of packets of up to the largest length meets the
// receiver's budget and window only as flow control: through 5% loss every
// packet still arrives, whole and in order, and the connection stays up.
TEST(ChannelLifetime, LargePacketsThroughLossCompleteWithTheBudgetInForce) {
    const uint32 lengths[] = {MaximumPacketLength, 1000, 3u << 20, MaximumPacketLength, 1};
    constexpr uint32 Count = sizeof lengths / sizeof lengths[0];
    NetworkScope network;
    Address any = Loopback(0);
    Host* server = CreateHost(&any, 2, 0, 0);
    Host* client = CreateHost(&any, 2, 0, 0);
    ASSERT_NE(nullptr, server);
    ASSERT_NE(nullptr, client);
    LinkProfile profile;
    profile.loss = 0.05;
    profile.duplication = 0.01;
    profile.reordering = 0.01;
    LossyLink relay(0xB0D6E7u, server, profile);
    ASSERT_TRUE(relay.opened()) << relay.error();
    Address relayAddress = relay.address();
    Peer* peer = ConnectHost(client, &relayAddress, 1);
    ASSERT_NE(nullptr, peer);

    bool connected = false, disconnected = false;
    uint32 delivered = 0;
    bool intact = true;
    uint64_t mostHeld = 0;
    auto keyOf = [](uint32 packet) { return PacketKey(0xB0D6E7u, 0, packet); };
    auto onEvent = [&](Host* host, Event& event) {
        if (event.type == EventType::Connect && host == client) {
            connected = true;
            for (uint32 i = 0; i < Count; ++i) {
                Packet* packet = CreatePacket(nullptr, lengths[i], PacketFlagReliable);
                FillPayload(keyOf(i), packet->data, lengths[i]);
                EXPECT_EQ(0, SendPacket(peer, 0, packet));
            }
        }
        if (event.type == EventType::Disconnect)
            disconnected = true;
        if (event.type == EventType::Receive) {
            bool whole = delivered < Count && event.packet->dataLength == lengths[delivered];
            whole = whole && PayloadMatches(keyOf(delivered), event.packet->data, event.packet->dataLength);
            intact = intact && whole;
            ++delivered;
            DestroyPacket(event.packet);
        }
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while (delivered < Count && !disconnected && std::chrono::steady_clock::now() < deadline) {
        for (Host* host : {client, server}) {
            Event event;
            for (int i = 0; i < 64 && ServiceHost(host, &event, 0) > 0; ++i)
                onEvent(host, event);
        }
        for (uint32 i = 0; i < server->peerCount; ++i)
            mostHeld = std::max(mostHeld, server->slots.holdings[i].bytes);
        relay.Pump();
        relay.Wait({client, server}, 1);
    }
    std::printf("[ figure ] %u packets up to %u bytes through 5%% loss: %u delivered, most held for the peer "
                "%.1f MiB of a %.1f MiB budget, %llu datagrams lost\n",
                Count, MaximumPacketLength, delivered, double(mostHeld) / (1 << 20),
                double(PeerReceiveBudget) / (1 << 20), (unsigned long long)relay.counters().lost);
    EXPECT_TRUE(connected);
    EXPECT_FALSE(disconnected);
    EXPECT_EQ(Count, delivered);
    EXPECT_TRUE(intact);
    EXPECT_LE(mostHeld, uint64_t(PeerReceiveBudget) + MaximumPacketLength + (1 << 20));
    DestroyHost(client);
    DestroyHost(server);
}

} // namespace
} // namespace KivoTest
