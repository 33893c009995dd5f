// Real sessions between two hosts on loopback, relayed and recorded by the
// kivo-netsim program with --pcap, then decoded by tshark with the Kivo
// dissector. The relay and the server listen on ports the system picks, so
// every datagram is recognised by the dissector's heuristic, not by port.
#include "WireSupport.h"

#include "support/TestSupport.h"

#include "core/List.h"
#include "core/Packet.h"
#include "core/ServiceTime.h"
#include "host/Host.h"
#include "host/SecureHost.h"
#include "host/Transport.h"
#include "outgoing/Outgoing.h"
#include "peer/Peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace KivoWire {
namespace {

using namespace Kivo;
using KivoTest::HostPort;
using KivoTest::Loopback;
using KivoTest::NetworkScope;
using KivoTest::PumpUntil;

const std::string Packetfoo("packetfoo\0", 10); // what the test client sends

// A server (32 slots, unlimited bandwidths) and a client shaped like the
// test client (one slot, 7200 and 1800 bytes per second, two channels),
// connected through kivo-netsim, which captures to `capture`; all on
// 127.0.0.1, or on ::1.
class RelayedSession {
public:
    // With `transport`, both hosts have it and the client no bandwidth limit.
    explicit RelayedSession(const std::string& capture, bool ipv6 = false,
                            const TransportSettings* transport = nullptr)
        : ipv6_(ipv6) {
        Address any = Loopback(0);
        const Endpoint onIPv6 = KivoTest::Loopback6(0);
        const uint32 incoming = transport != nullptr ? 0 : 7200, outgoing = transport != nullptr ? 0 : 1800;
        server = ipv6 ? CreateHostAt(&onIPv6, 32, 0, 0) : CreateHost(&any, 32, 0, 0);
        client = ipv6 ? CreateHostAt(&onIPv6, 1, incoming, outgoing) : CreateHost(nullptr, 1, incoming, outgoing);
        for (Host* host : {server, client})
            if (transport != nullptr && SetHostTransport(host, transport, sizeof *transport) != 0)
                ADD_FAILURE() << "the transport was refused";
        relay = std::make_unique<NetsimProcess>(HostPort(server), capture, ipv6);
    }
    ~RelayedSession() {
        for (Packet* packet : pending)
            DestroyPacket(packet);
        DestroyHost(client);
        DestroyHost(server);
    }

    // Both hosts secure: the server proves the key in keyFile, which the
    // client pins.
    bool MakeSecure(const std::string& keyFile, const uint8* publicKey) {
        SecureHostSettings serverSettings{};
        serverSettings.secretKeyFile = keyFile.c_str();
        SecureHostSettings clientSettings{};
        pinned = publicKey;
        return SetHostSecure(server, &serverSettings, sizeof serverSettings) == 0 &&
               SetHostSecure(client, &clientSettings, sizeof clientSettings) == 0;
    }

    bool Connect() {
        if (relay->port() == 0)
            return false;
        const Endpoint to = ipv6_ ? KivoTest::Loopback6(relay->port()) : EndpointFromAddress(Loopback(relay->port()));
        SecureConnectSettings settings{pinned, nullptr, 0};
        clientPeer = pinned != nullptr ? ConnectHostSecureTo(client, &to, 2, &settings, sizeof settings)
                                       : ConnectHostTo(client, &to, 2);
        return Pump([&] { return serverPeer != nullptr && clientConnected; });
    }

    bool Pump(const std::function<bool()>& done, int limitMs = 10000) {
        return PumpUntil(
            {client, server},
            [&](Host* host, const Event& event) {
                if (event.type == EventType::Connect && host == server)
                    serverPeer = event.peer;
                if (event.type == EventType::Connect && host == client)
                    clientConnected = true;
                if (event.type == EventType::Disconnect)
                    ++(host == server ? serverDisconnects : clientDisconnects);
                if (event.type == EventType::Receive) {
                    received.push_back({event.channelId, std::string(reinterpret_cast<const char*>(event.packet->data),
                                                                     event.packet->dataLength)});
                    DestroyPacket(event.packet);
                }
            },
            done, limitMs);
    }

    void Send(uint8 channel, const std::string& bytes, uint32 flags) {
        Packet* packet = CreatePacket(bytes.data(), uint32(bytes.size()), flags);
        if (SendPacket(clientPeer, channel, packet) != 0)
            pending.push_back(packet);
    }

    // Every packet the server received and every reliable command the client
    // sent acknowledged.
    bool Delivered(std::size_t count) {
        return Pump([&] { return received.size() >= count && ListEmpty(&clientPeer->sentReliableCommands); });
    }

    bool Disconnect() {
        DisconnectPeer(clientPeer);
        return Pump([&] { return clientDisconnects == 1 && serverDisconnects == 1; });
    }

    Host* server = nullptr;
    Host* client = nullptr;
    std::unique_ptr<NetsimProcess> relay;
    bool ipv6_ = false;
    Peer* clientPeer = nullptr;
    Peer* serverPeer = nullptr;
    bool clientConnected = false;
    int clientDisconnects = 0;
    int serverDisconnects = 0;
    std::vector<std::pair<uint8, std::string>> received;
    std::vector<Packet*> pending;
    const uint8* pinned = nullptr;

private:
    NetworkScope network;
};

// One command as tshark decoded it, with the header of its datagram.
struct Decoded {
    int frame = 0;
    bool fromClient = false;
    std::string info; // this command's part of the Info column
    int code = 0;
    int channel = 0;
    int flags = 0;
    uint32 length = 0;
    uint32 seq = 0;
    uint32 sentTime = 0;
    std::string challenge;
    int peerId = 0;
};

uint32 Number(const std::string& text) { return uint32(std::stoul(text, nullptr, 0)); }

// Fields of the session's own datagrams only: a host of another test that
// still sends to a port the system has since given the relay shows up too.
std::vector<std::vector<std::string>> SessionFields(const std::string& capture, uint16 clientPort,
                                                    const std::string& filter,
                                                    const std::vector<std::string>& fields) {
    return Fields(capture, "udp.port == " + std::to_string(clientPort) + " && (" + filter + ")", fields);
}

// Every command of the capture in order. The per-command fields occur once in
// every command, so their lists line up; the Info column joins one entry per
// command with ", " (none of the entries holds a comma).
std::vector<Decoded> DecodeCommands(const std::string& capture, uint16 clientPort) {
    std::vector<Decoded> commands;
    auto rows = SessionFields(capture, clientPort, "kivo", {"frame.number", "udp.srcport", "_ws.col.Info", "kivo.command",
                                         "kivo.channel", "kivo.flags", "kivo.length", "kivo.reliable_seq",
                                         "kivo.sent_time", "kivo.challenge", "kivo.peer_id"});
    for (const auto& row : rows) {
        std::vector<std::string> infos;
        std::string info = row[2];
        for (std::size_t at = 0;;) {
            std::size_t comma = info.find(", ", at);
            infos.push_back(info.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
            if (comma == std::string::npos)
                break;
            at = comma + 2;
        }
        auto codes = Split(row[3], ',');
        auto channels = Split(row[4], ',');
        auto flags = Split(row[5], ',');
        auto lengths = Split(row[6], ',');
        auto seqs = Split(row[7], ',');
        EXPECT_EQ(infos.size(), codes.size()) << "frame " << row[0] << ": " << info;
        for (std::size_t i = 0; i < codes.size(); ++i) {
            Decoded command;
            command.frame = int(Number(row[0]));
            command.fromClient = Number(row[1]) == clientPort;
            command.info = i < infos.size() ? infos[i] : "";
            command.code = int(Number(codes[i]));
            command.channel = int(Number(channels.at(i)));
            command.flags = int(Number(flags.at(i)));
            command.length = Number(lengths.at(i));
            command.seq = Number(seqs.at(i));
            command.sentTime = Number(row[8]);
            command.challenge = row[9];
            command.peerId = int(Number(row[10]));
            commands.push_back(command);
        }
    }
    return commands;
}

std::string Describe(const std::vector<Decoded>& commands) {
    std::string all;
    for (const Decoded& command : commands)
        all += "  frame " + std::to_string(command.frame) + (command.fromClient ? " c>s " : " s>c ") + command.info +
               "\n";
    return all;
}

// Whether `expected` ("c>s Connect", "s>c Ack #1", ...) occur in this order,
// with anything between them.
bool InOrder(const std::vector<Decoded>& commands, const std::vector<std::string>& expected) {
    std::size_t next = 0;
    for (const Decoded& command : commands)
        if (next < expected.size() && (command.fromClient ? "c>s " : "s>c ") + command.info == expected[next])
            ++next;
    return next == expected.size();
}

// Every acknowledgement names a command the other side sent and echoes the
// sent time of the datagram that carried it; one challenge for the whole
// session; the Connect travels without a peer id.
void ExpectConsistentSession(const std::string& capture, uint16 clientPort, const std::vector<Decoded>& commands) {
    ASSERT_FALSE(commands.empty());
    for (const Decoded& command : commands)
        EXPECT_EQ(command.challenge, commands[0].challenge) << "frame " << command.frame;
    for (const Decoded& command : commands) {
        if (command.code == 2) {
            EXPECT_EQ(command.peerId, 0xFFFF) << "frame " << command.frame;
        }
    }

    auto acks = SessionFields(capture, clientPort, "kivo.command == 1", {"frame.number", "kivo.ack.seq", "kivo.ack.sent_time"});
    std::size_t checked = 0;
    for (const auto& row : acks) {
        int frame = int(Number(row[0]));
        auto seqs = Split(row[1], ',');
        auto times = Split(row[2], ',');
        std::vector<const Decoded*> inFrame;
        for (const Decoded& command : commands)
            if (command.frame == frame && command.code == 1)
                inFrame.push_back(&command);
        ASSERT_EQ(inFrame.size(), seqs.size()) << "frame " << frame;
        for (std::size_t i = 0; i < seqs.size(); ++i) {
            bool matched = false;
            for (const Decoded& sent : commands)
                matched |= sent.frame < frame && sent.fromClient != inFrame[i]->fromClient && sent.code != 1 &&
                           sent.channel == inFrame[i]->channel && sent.seq == Number(seqs[i]) &&
                           sent.sentTime == Number(times.at(i));
            EXPECT_TRUE(matched) << "frame " << frame << ": " << inFrame[i]->info << " acknowledges nothing sent";
            ++checked;
        }
    }
    EXPECT_GT(checked, 0u);
}

// A secure session decodes as the handshake's four datagrams and then sealed
// data only: no plain datagram, and the payload nowhere in the clear.
// Connects, sends "packetfoo" reliably on channel 0, disconnects and stops
// the relay, capturing into `capture`: the client's port, or 0 (a failure
// recorded) when a step did not complete.
uint16 CaptureFooSession(const std::string& capture, bool ipv6, const TransportSettings* transport) {
    RelayedSession session(capture, ipv6, transport);
    if (!session.Connect()) {
        ADD_FAILURE() << "no connection";
        return 0;
    }
    const uint16 clientPort = HostPort(session.client);
    session.Send(0, Packetfoo, PacketFlagReliable);
    const bool done = session.Delivered(1) && session.Disconnect() && session.relay->Stop();
    EXPECT_TRUE(done) << "the packet, the disconnect or the relay's stop did not complete";
    return done ? clientPort : 0;
}

TEST(WireSessionTest, SecureSessionShowsTheHandshakeAndOnlySealedData) {
    KIVO_REQUIRE_TSHARK();
    if (!SecureAvailable())
        GTEST_SKIP() << "built without the secure mode";
    std::string capture = CapturePath("secure");
    std::string keyFile = CaptureDir() + "/secure-server.key";
    std::remove(keyFile.c_str());
    std::remove((keyFile + ".pub").c_str());
    SigningKey key;
    ASSERT_EQ(SecureResult::Ok, MakeSigningKeyFiles(keyFile.c_str(), (keyFile + ".pub").c_str(), &key));
    uint16 clientPort = 0;
    const std::string secret = "a secret nobody on the path may read";
    {
        RelayedSession session(capture);
        ASSERT_TRUE(session.MakeSecure(keyFile, key.publicKey));
        ASSERT_TRUE(session.Connect());
        clientPort = HostPort(session.client);
        session.Send(0, secret, PacketFlagReliable);
        ASSERT_TRUE(session.Delivered(1));
        ASSERT_EQ(session.received.at(0), std::make_pair(uint8(0), secret));
        ASSERT_TRUE(session.Disconnect());
        ASSERT_TRUE(session.relay->Stop());
    }

    // Sealed data looks like random bytes: it is decoded by its port.
    const std::vector<std::string> byPort = {"-d", "udp.port==" + std::to_string(clientPort) + ",kivo"};
    auto rows = Fields(capture, "udp.port == " + std::to_string(clientPort) + " && kivo",
                       {"udp.srcport", "kivo.secure.kind", "_ws.col.Info"}, byPort);
    std::vector<std::string> kinds;
    for (const auto& row : rows)
        kinds.push_back((Number(row[0]) == clientPort ? "c>s " : "s>c ") + row[1]);
    ASSERT_GE(kinds.size(), 6u);
    const std::vector<std::string> handshake = {"c>s 0x81", "s>c 0x82", "c>s 0x83", "s>c 0x84"};
    EXPECT_EQ(handshake, std::vector<std::string>(kinds.begin(), kinds.begin() + 4));
    for (std::size_t i = 4; i < kinds.size(); ++i)
        EXPECT_EQ("0x80", kinds[i].substr(4)) << "datagram " << i << ": " << rows[i][2];
    EXPECT_NE(std::string::npos, rows[3][2].find("server proved its key")) << rows[3][2];
    EXPECT_EQ(0u, Fields(capture, "kivo.command", {"frame.number"}, byPort).size()) << "a command decoded in the clear";
    EXPECT_EQ(std::string::npos, ReadFile(capture).find(secret));
    EXPECT_TRUE(WarningsAndLuaErrors(capture).empty());
}

TEST(WireSessionTest, DemoSessionShowsTheHandshakePacketfooOnChannelZeroAndTheDisconnect) {
    KIVO_REQUIRE_TSHARK();
    std::string capture = CapturePath("demo");
    uint16 clientPort = 0;
    {
        RelayedSession session(capture);
        ASSERT_TRUE(session.Connect());
        clientPort = HostPort(session.client);
        session.Send(0, Packetfoo, PacketFlagReliable);
        ASSERT_TRUE(session.Delivered(1));
        ASSERT_EQ(session.received.at(0), std::make_pair(uint8(0), Packetfoo));
        ASSERT_TRUE(session.Disconnect());
        ASSERT_TRUE(session.relay->Stop());
    }

    std::vector<Decoded> commands = DecodeCommands(capture, clientPort);
    ASSERT_EQ(SessionFields(capture, clientPort, "!kivo", {"frame.number"}).size(), 0u) << "frames the heuristic did not claim";
    // Pings and bandwidth limits may come between, depending on timing.
    EXPECT_TRUE(InOrder(commands, {"c>s Connect", "s>c Ack #1", "s>c VerifyConnect", "c>s Ack #1",
                                   "c>s SendReliable ch0 #1 (10 B)", "s>c Ack ch0 #1", "c>s Disconnect"}))
        << Describe(commands);
    uint32 disconnectSeq = 0;
    for (const Decoded& command : commands) {
        if (command.code == 4) {
            EXPECT_EQ(command.flags, 1) << "the Disconnect of a connected peer asks for acknowledgement";
            disconnectSeq = command.seq;
        }
    }
    EXPECT_TRUE(InOrder(commands, {"c>s Disconnect", "s>c Ack #" + std::to_string(disconnectSeq)}))
        << Describe(commands);
    ExpectConsistentSession(capture, clientPort, commands);

    // Every field by name, as the test client and the server fill them.
    auto connect = SessionFields(capture, clientPort, "kivo.command == 2",
                          {"kivo.connect.peer_id", "kivo.connect.mtu", "kivo.connect.window",
                           "kivo.connect.channel_count", "kivo.connect.incoming_bandwidth",
                           "kivo.connect.outgoing_bandwidth", "kivo.connect.throttle_interval",
                           "kivo.connect.throttle_acceleration", "kivo.connect.throttle_deceleration",
                           "kivo.length", "kivo.channel", "kivo.flags.acknowledge", "kivo.reliable_seq"});
    ASSERT_GE(connect.size(), 1u);
    EXPECT_EQ(connect[0], (std::vector<std::string>{"0", "1400", "4096", "2", "7200", "1800", "5000", "2", "2", "44",
                                                    "255", "1", "1"}));
    auto verify = SessionFields(capture, clientPort, "kivo.command == 3",
                         {"kivo.connect.peer_id", "kivo.connect.mtu", "kivo.connect.window",
                          "kivo.connect.channel_count", "kivo.connect.incoming_bandwidth",
                          "kivo.connect.outgoing_bandwidth", "kivo.connect.throttle_interval",
                          "kivo.connect.throttle_acceleration", "kivo.connect.throttle_deceleration",
                          "kivo.peer_id"});
    ASSERT_GE(verify.size(), 1u);
    EXPECT_EQ(verify[0], (std::vector<std::string>{"0", "1400", "4096", "2", "0", "0", "5000", "2", "2", "0"}));
    auto data = SessionFields(capture, clientPort, "kivo.command == 6 && kivo.channel == 0",
                       {"kivo.payload", "kivo.payload_length", "kivo.payload_text"});
    ASSERT_GE(data.size(), 1u);
    EXPECT_EQ(data[0][0], "7061636b6574666f6f00"); // "packetfoo" and its terminating zero
    EXPECT_EQ(data[0][1], "10");
    EXPECT_EQ(data[0][2], "packetfoo\\0");

    EXPECT_EQ(WarningsAndLuaErrors(capture), std::vector<std::string>{});
}

// A transport on both hosts: the handshake's windows are announcements.
TEST(WireSessionTest, LargeWindowAnnouncementsDecodeWithTheirWindowAndVersion) {
    KIVO_REQUIRE_TSHARK();
    std::string capture = CapturePath("transport");
    const TransportSettings transport{(4u << 20) + 100, CongestionControl::Model, 0};
    const uint16 clientPort = CaptureFooSession(capture, false, &transport);
    ASSERT_NE(clientPort, 0u);
    // The window in whole 256-byte units, version 1 in the low byte, both ways.
    for (const char* kind : {"kivo.command == 2", "kivo.command == 3"}) {
        auto window = SessionFields(capture, clientPort, kind, {"kivo.connect.window"});
        ASSERT_GE(window.size(), 1u) << kind;
        EXPECT_EQ(window[0], std::vector<std::string>{std::to_string((4u << 20) | 1)}) << kind;
    }
    EXPECT_TRUE(WarningsAndLuaErrors(capture).empty());
}

// The same session over IPv6: netsim writes IPv6 records, and tshark decodes
// them with the dissector as it does IPv4 ones.
TEST(WireSessionTest, AnIPv6SessionDecodesAsAnIPv4OneDoes) {
    KIVO_REQUIRE_TSHARK();
    KIVO_REQUIRE_IPV6();
    std::string capture = CapturePath("ipv6");
    const uint16 clientPort = CaptureFooSession(capture, true, nullptr);
    ASSERT_NE(clientPort, 0u);
    std::vector<Decoded> commands = DecodeCommands(capture, clientPort);
    ASSERT_EQ(SessionFields(capture, clientPort, "!kivo", {"frame.number"}).size(), 0u) << "frames the heuristic did not claim";
    EXPECT_TRUE(InOrder(commands, {"c>s Connect", "s>c VerifyConnect", "c>s SendReliable ch0 #1 (10 B)",
                                   "s>c Ack ch0 #1", "c>s Disconnect"}))
        << Describe(commands);
    auto addresses = SessionFields(capture, clientPort, "kivo", {"ipv6.src", "ipv6.dst"});
    ASSERT_FALSE(addresses.empty());
    for (const auto& row : addresses)
        EXPECT_EQ(row, (std::vector<std::string>{"::1", "::1"}));
    ExpectConsistentSession(capture, clientPort, commands);
}

TEST(WireSessionTest, ScriptedSessionShowsEveryCommandKindWithItsFields) {
    KIVO_REQUIRE_TSHARK();
    std::string capture = CapturePath("every-command");
    std::string fragmented(3000, '\0');
    for (std::size_t i = 0; i < fragmented.size(); ++i)
        fragmented[i] = char('a' + i % 26);
    uint16 clientPort = 0;
    {
        RelayedSession session(capture);
        ASSERT_TRUE(session.Connect());
        clientPort = HostPort(session.client);
        session.Send(1, "unreliable one", 0);
        session.Send(1, "reliable one", PacketFlagReliable);
        session.Send(0, fragmented, PacketFlagReliable); // three fragments at mtu 1400
        ASSERT_TRUE(session.Delivered(3));
        ConfigurePeerThrottle(session.clientPeer, 3000, 3, 4);
        ASSERT_TRUE(session.Pump([&] { return session.serverPeer->packetThrottleInterval == 3000; }));
        // The server's next bandwidth pass tells the client.
        LimitHostBandwidth(session.server, 100000, 50000);
        ASSERT_TRUE(session.Pump([&] { return session.clientPeer->outgoingBandwidth == 50000; }));
        // Half a second without an acknowledgement makes the client ping.
        uint32 quietSince = session.clientPeer->lastReceiveTime;
        ASSERT_TRUE(session.Pump([&] {
            return ListEmpty(&session.clientPeer->sentReliableCommands) &&
                   TimeDistance(session.clientPeer->lastReceiveTime, quietSince) >= 500;
        }));
        ASSERT_TRUE(session.Disconnect());
        ASSERT_TRUE(session.relay->Stop());
    }

    std::vector<Decoded> commands = DecodeCommands(capture, clientPort);
    ASSERT_EQ(SessionFields(capture, clientPort, "!kivo", {"frame.number"}).size(), 0u) << "frames the heuristic did not claim";
    std::set<int> kinds;
    for (const Decoded& command : commands)
        kinds.insert(command.code);
    EXPECT_EQ(kinds, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10})) << Describe(commands);
    EXPECT_TRUE(InOrder(commands, {"c>s Connect", "s>c VerifyConnect", "c>s SendReliable ch1 #1 (12 B)",
                                   "c>s SendFragment ch0 #1 [1/3] (1356 B)", "c>s SendFragment ch0 #2 [2/3] (1356 B)",
                                   "c>s SendFragment ch0 #3 [3/3] (288 B)", "s>c Ack ch0 #3",
                                   "c>s ThrottleConfigure 3000/3/4", "s>c BandwidthLimit in 1800 out 50000",
                                   "c>s Disconnect"}))
        << Describe(commands);
    ExpectConsistentSession(capture, clientPort, commands);

    // The header fields of each kind as its sender writes them.
    for (const Decoded& command : commands) {
        SCOPED_TRACE("frame " + std::to_string(command.frame) + ": " + command.info);
        switch (command.code) {
        case 5: // Ping
            EXPECT_EQ(command.length, 12u);
            EXPECT_EQ(command.flags, 1);
            EXPECT_EQ(command.channel, 255);
            break;
        case 7: // SendUnreliable, numbered after the last reliable packet of its channel (none)
            EXPECT_EQ(command.info, "SendUnreliable ch1 #0.1 (14 B)");
            EXPECT_EQ(command.length, 16u + 14u);
            EXPECT_EQ(command.flags, 0);
            break;
        case 8: // SendFragment
            EXPECT_EQ(command.length, command.seq == 3 ? 32u + 288u : 32u + 1356u);
            EXPECT_EQ(command.flags, 1);
            break;
        case 9: // BandwidthLimit
        case 10: // ThrottleConfigure
            EXPECT_EQ(command.length, command.code == 9 ? 20u : 24u);
            EXPECT_EQ(command.flags, 0);
            EXPECT_EQ(command.channel, 255);
            break;
        }
    }

    // Body fields by name; each belongs to one kind, so their lists line up
    // whatever else shares the datagram.
    auto unreliable = SessionFields(capture, clientPort, "kivo.command == 7", {"kivo.unreliable_seq", "kivo.payload"});
    ASSERT_EQ(unreliable.size(), 1u);
    EXPECT_EQ(unreliable[0][0], "1");
    EXPECT_NE(unreliable[0][1].find("756e72656c6961626c65206f6e65"), std::string::npos) << "\"unreliable one\"";

    // Filterable by kind and channel: the three fragments, one per datagram.
    std::vector<std::vector<std::string>> fragments;
    for (const auto& row : SessionFields(capture, clientPort, "kivo.command == 8 && kivo.channel == 0",
                                  {"kivo.fragment.start_seq", "kivo.fragment.count", "kivo.fragment.number",
                                   "kivo.fragment.total_length", "kivo.fragment.offset"}))
        if (std::find(fragments.begin(), fragments.end(), row) == fragments.end())
            fragments.push_back(row);
    EXPECT_EQ(fragments, (std::vector<std::vector<std::string>>{{"1", "3", "0", "3000", "0"},
                                                                {"1", "3", "1", "3000", "1356"},
                                                                {"1", "3", "2", "3000", "2712"}}));

    auto throttle = SessionFields(capture, clientPort, "kivo.command == 10",
                           {"kivo.throttle.interval", "kivo.throttle.acceleration", "kivo.throttle.deceleration"});
    ASSERT_GE(throttle.size(), 1u);
    EXPECT_EQ(throttle[0], (std::vector<std::string>{"3000", "3", "4"}));
    // The server tells the client the client's own outgoing figure as its
    // share, which is below the server's incoming bandwidth.
    auto bandwidth = SessionFields(capture, clientPort, "kivo.bandwidth_limit.outgoing == 50000", {"kivo.bandwidth_limit.incoming"});
    ASSERT_GE(bandwidth.size(), 1u);
    EXPECT_EQ(bandwidth[0][0], "1800");

    EXPECT_EQ(WarningsAndLuaErrors(capture), std::vector<std::string>{});
}

} // namespace
} // namespace KivoWire
