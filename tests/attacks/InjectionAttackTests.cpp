// Attacks from outside a connection: datagrams forged without the challenge
// or from the wrong address, and a flood of Connects that takes the slots.
// Real hosts on loopback; every figure is printed.
#include "AttackSupport.h"
#include "support/ForgedSource.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cinttypes>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace KivoAttack {
namespace {

// A UDP socket bound to any loopback address, port chosen by the system.
class BoundSocket {
public:
    explicit BoundSocket(uint32 host) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = host;
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    }
    ~BoundSocket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;

    bool bound() const { return bound_; }
    bool SendTo(const Address& to, const std::vector<uint8>& bytes) const {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = to.host;
        sin.sin_port = htons(to.port);
        return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sin), sizeof sin) ==
               ssize_t(bytes.size());
    }
    // Datagrams waiting now, without waiting for more.
    uint32 Pending() const {
        uint32 count = 0;
        uint8 buffer[4096];
        while (count < 1000000 && ::recv(fd_, buffer, sizeof buffer, 0) >= 0)
            ++count;
        return count;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

uint32 Ipv4(uint8 a, uint8 b, uint8 c, uint8 d) { return htonl(uint32(a) << 24 | uint32(b) << 16 | uint32(c) << 8 | d); }

// The kernel's count of datagrams dropped on arrival at a socket (a full
// receive buffer), from /proc/net/udp.
uint64_t DroppedAt(int fd) {
    struct stat status{};
    if (fstat(fd, &status) != 0)
        return 0;
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string field;
        std::vector<std::string> all;
        while (fields >> field)
            all.push_back(field);
        if (all.size() >= 13 && std::stoull(all[9]) == status.st_ino)
            return std::stoull(all[12]);
    }
    return 0;
}

// Everything a forged datagram would like to do to a connection.
std::vector<uint8> Payload(uint16 peerId, uint32 challenge, uint32 n) {
    DatagramBuilder datagram(peerId, 1000 + n, challenge);
    PutPlain(datagram, ProtocolCommand::Disconnect, CommandFlagAcknowledge, 2 + n);
    PutReliable(datagram, 0, 1 + n % 7, 5);
    PutPlain(datagram, ProtocolCommand::Ping, CommandFlagAcknowledge, 3 + n);
    PutFragment(datagram, 0, 1, MostFragments(MaximumPacketLength), 0, MaximumPacketLength, 0, 16);
    return datagram.bytes();
}

struct PeerSnapshot {
    PeerState state;
    uint32 challenge;
    uint32 host;
    uint16 port;
    uint32 lastReceiveTime;
    uint32 acknowledgements;
    uint32 incoming;
    bool operator==(const PeerSnapshot&) const = default;
};

PeerSnapshot Snapshot(Peer* peer) {
    uint32 incoming = 0;
    for (uint32 i = 0; i < peer->channelCount; ++i)
        incoming += CountList(&peer->channels[i].incomingReliableCommands) +
                    CountList(&peer->channels[i].incomingUnreliableCommands);
    return PeerSnapshot{peer->state,           peer->challenge, peer->address.host,
                        peer->address.port,    peer->lastReceiveTime, CountList(&peer->acknowledgements),
                        incoming};
}

constexpr uint32 InjectedDatagrams = 100000;

// 100,000 datagrams naming the connection's slot: half with a wrong
// challenge, half with the right one from 127.0.0.2. Run straight through the
// incoming path, where every effect can be checked exactly.
TEST(BlindInjection, NoForgedDatagramIsTakenAtTheIncomingPath) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.connected());
    Peer* peer = pair.serverPeer();
    const PeerSnapshot before = Snapshot(peer);
    int64_t heapBefore = Heap().live;
    uint32 accepted = 0;
    for (uint32 n = 0; n < InjectedDatagrams; ++n) {
        bool wrongChallenge = n % 2 == 0;
        uint32 challenge = wrongChallenge ? peer->challenge ^ (n + 1) : peer->challenge;
        Address from = wrongChallenge ? Loopback(40000) : Address{Ipv4(127, 0, 0, 2), peer->address.port};
        Event event;
        accepted += Deliver(pair.server(), Payload(peer->incomingPeerId, challenge, n), from, &event) != 0 ? 1 : 0;
        if (n % 10000 == 0) {
            ASSERT_EQ(before, Snapshot(peer)) << "after datagram " << n;
        }
    }
    std::printf("[ figure ] %u forged datagrams (%zu bytes each): %u accepted, heap %+" PRId64 " bytes\n",
                InjectedDatagrams, Payload(0, 0, 0).size(), accepted, Heap().live - heapBefore);
    EXPECT_EQ(0u, accepted);
    EXPECT_EQ(before, Snapshot(peer));
    EXPECT_EQ(heapBefore, Heap().live);
}

// The same over the wire: nothing comes back to either attacker, the
// connection is untouched and still carries packets.
TEST(BlindInjection, ForgedDatagramsOverTheWireGetNoReply) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.connected());
    Peer* peer = pair.serverPeer();
    BoundSocket sameHost(Ipv4(127, 0, 0, 1));
    BoundSocket otherHost(Ipv4(127, 0, 0, 2));
    ASSERT_TRUE(sameHost.bound() && otherHost.bound());
    const Address server = Loopback(HostPort(pair.server()));
    const PeerSnapshot before = Snapshot(peer);
    ResetSends();
    uint64_t droppedBefore = DroppedAt(pair.server()->socket);

    // Bursts small enough for the receive buffer, each read before the next.
    // The client is serviced too, so the connection stays alive however long
    // this takes; it sends no data, so nothing real lands in the slot's queues.
    uint32 sent = 0, receiveEvents = 0, otherEvents = 0;
    auto start = std::chrono::steady_clock::now();
    while (sent < InjectedDatagrams) {
        for (uint32 burst = 0; burst < 100 && sent < InjectedDatagrams; ++burst, ++sent) {
            bool wrongChallenge = sent % 2 == 0;
            const BoundSocket& from = wrongChallenge ? sameHost : otherHost;
            from.SendTo(server, Payload(peer->incomingPeerId, wrongChallenge ? peer->challenge ^ (sent + 1) : peer->challenge, sent));
        }
        ServiceUntilIdle({pair.server(), pair.client()}, [&](Host* host, Event& event) {
            if (event.type == EventType::Receive)
                DestroyPacket(event.packet);
            if (host != pair.server())
                return;
            ++(event.type == EventType::Receive ? receiveEvents : otherEvents);
        });
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    uint64_t dropped = DroppedAt(pair.server()->socket) - droppedBefore;
    uint32 repliesHere = sameHost.Pending();
    uint32 repliesThere = otherHost.Pending();
    std::printf("[ figure ] %u forged datagrams in %.2f s: %" PRIu64 " read by the server, %" PRIu64
                " dropped by the kernel; replies: %u to 127.0.0.1, %u to 127.0.0.2 (%" PRIu64 " bytes sent there)\n",
                sent, seconds, uint64_t(sent) - dropped, dropped, repliesHere, repliesThere,
                SentTo(Ipv4(127, 0, 0, 2)).bytes);
    EXPECT_EQ(0u, receiveEvents);
    EXPECT_EQ(0u, otherEvents);
    EXPECT_EQ(0u, repliesHere);
    EXPECT_EQ(0u, repliesThere);
    EXPECT_EQ(0u, SentTo(Ipv4(127, 0, 0, 2)).datagrams);
    PeerSnapshot after = Snapshot(peer);
    EXPECT_EQ(before.state, after.state);
    EXPECT_EQ(before.challenge, after.challenge);
    EXPECT_EQ(before.port, after.port);
    EXPECT_EQ(before.incoming, after.incoming);

    // The real connection still carries a packet.
    EXPECT_TRUE(pair.Carries("still here"));
    EXPECT_EQ(PeerState::Connected, peer->state);
}

// Garbage from anyone: datagrams longer than the receive area and a Connect
// from port 0 (forged through a raw socket, where the test may open one). No
// service call fails, no slot is taken, a Connect from a real source is still
// answered and the connection still carries packets.
TEST(GarbageDatagrams, FailNoServiceCallAndTakeNoSlot) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.connected());
    BoundSocket stranger(Ipv4(127, 0, 0, 3));
    ASSERT_TRUE(stranger.bound());
    const Address server = Loopback(HostPort(pair.server()));
    auto serviceServer = [&] {
        uint32 failures = 0;
        for (int call = 0; call < 20; ++call) {
            Event event;
            int32 result = ServiceHost(pair.server(), &event, 5);
            failures += result < 0 ? 1 : 0;
            if (result > 0 && event.type == EventType::Receive)
                DestroyPacket(event.packet);
        }
        return failures;
    };

    const uint32 lengths[] = {ReceiveBufferSize + 1, 8192, 30000, 65000};
    for (uint32 length : lengths)
        ASSERT_TRUE(stranger.SendTo(server, std::vector<uint8>(length, 0x5A)));
    ::testing::internal::CaptureStderr();
    uint32 overlongFailures = serviceServer();
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());

    DatagramBuilder connect(NoPeerId, 1000, 0xC0DE0001u);
    PutConnectCommand(connect, ProtocolCommand::Connect, 1, ConnectFields());
    ForgedSourceSender forger;
    bool forged = forger.available() && forger.Send(0, server.port, connect.bytes());
    uint32 portZeroFailures = serviceServer();
    uint32 busy = 0;
    for (uint32 i = 0; i < pair.server()->peerCount; ++i)
        busy += pair.server()->peers[i].state != PeerState::Disconnected ? 1 : 0;
    std::printf("[ figure ] %zu datagrams of %u to %u bytes: %u failed service calls; a Connect from port 0%s: "
                "%u failed service calls, %u slots busy (1 connection)\n",
                std::size(lengths), lengths[0], lengths[3], overlongFailures,
                forged ? "" : " (not sent: no raw socket here)", portZeroFailures, busy);
    EXPECT_EQ(0u, overlongFailures);
    EXPECT_EQ(0u, portZeroFailures);
    EXPECT_EQ(1u, busy) << "the Connect from port 0 took a slot";

    ASSERT_TRUE(stranger.SendTo(server, connect.bytes()));
    serviceServer();
    EXPECT_EQ(1u, stranger.Pending()) << "a real Connect after the garbage is answered";
    EXPECT_TRUE(pair.Carries("after"));
}

// A host with 32 slots, two of them held by real connections, receives 1,000
// Connects from 1,000 loopback addresses that never confirm. A client that
// answers still connects at once; the library clock is then moved on in steps
// of 100 ms to see how long the forged slots stay taken, and none of them is
// ever reported to the application.
TEST(ConnectionSlotFlood, ForgedConnectsNeverLockTheTableOut) {
    constexpr uint32 Slots = 32;
    constexpr uint32 Sources = 1000;
    Initialize();
    Address any = Loopback(0);
    Host* server = CreateHost(&any, Slots, 0, 0);
    Host* client = CreateHost(&any, 2, 0, 0);
    ASSERT_NE(nullptr, server);
    ASSERT_NE(nullptr, client);
    const Address serverAddress = Loopback(HostPort(server));
    Peer* established[2] = {ConnectHost(client, &serverAddress, 1), ConnectHost(client, &serverAddress, 1)};
    uint32 serverConnects = 0;
    auto onEvent = [&](Host* host, Event& event) {
        if (event.type == EventType::Receive)
            DestroyPacket(event.packet);
        if (host == server && event.type == EventType::Connect)
            ++serverConnects;
    };
    ASSERT_TRUE(PumpUntil({client, server}, [&](Host* host, const Event& event) { Event copy = event; onEvent(host, copy); },
                          [&] {
                              return serverConnects == 2 && established[0]->state == PeerState::Connected &&
                                     established[1]->state == PeerState::Connected;
                          }));

    ResetSends();
    int64_t heapBefore = Heap().live;
    std::vector<uint32> sources;
    uint64_t receivedBytes = 0;
    for (uint32 i = 0; i < Sources; ++i)
        sources.push_back(Ipv4(127, 1, uint8(i / 250), uint8(i % 250 + 1)));
    for (uint32 first = 0; first < Sources; first += 50) {
        std::vector<std::unique_ptr<BoundSocket>> batch;
        for (uint32 i = first; i < first + 50; ++i) {
            batch.push_back(std::make_unique<BoundSocket>(sources[i]));
            ASSERT_TRUE(batch.back()->bound()) << "cannot bind a socket to a 127.1.x.y address";
            DatagramBuilder connect(NoPeerId, 1000, 0xC0DE0000u + i);
            ConnectFields fields;
            fields.outgoingPeerId = 0;
            fields.channelCount = 255;
            PutConnectCommand(connect, ProtocolCommand::Connect, 1, fields);
            batch.back()->SendTo(serverAddress, connect.bytes());
            receivedBytes += connect.bytes().size();
        }
        ServiceUntilIdle({server, client}, onEvent);
    }

    std::vector<uint32> forgedSlots;
    for (uint32 i = 0; i < Slots; ++i)
        if (server->peers[i].state == PeerState::AcknowledgingConnect)
            forgedSlots.push_back(i);
    uint32 answered = 0;
    for (uint32 source : sources)
        answered += SentTo(source).datagrams > 0 ? 1 : 0;
    std::printf("[ figure ] %u Connects (%" PRIu64 " bytes) against %u slots, 2 held: %zu slots taken, %u sources "
                "answered, heap +%" PRId64 " bytes (255 channels asked for in each)\n",
                Sources, receivedBytes, Slots, forgedSlots.size(), answered, Heap().live - heapBefore);
    EXPECT_EQ(size_t(Slots - 2), forgedSlots.size()) << "the forged Connects fill the free slots";
    EXPECT_GE(answered, Slots - 2);

    // A client that answers gets a slot at once: the oldest forged one gives way.
    Host* newcomer = CreateHost(&any, 1, 0, 0);
    ASSERT_NE(nullptr, newcomer);
    Peer* late = ConnectHost(newcomer, &serverAddress, 1);
    ASSERT_TRUE(PumpUntil({newcomer, server}, [&](Host* host, const Event& event) { Event copy = event; onEvent(host, copy); },
                          [&] { return late->state == PeerState::Connected && serverConnects == 3; }));
    std::erase_if(forgedSlots, [&](uint32 slot) { return server->peers[slot].state != PeerState::AcknowledgingConnect; });

    // Move the clock on and note when the forged slots come free.
    std::vector<uint32> heldFor(Slots, 0);
    uint32 freed = 0, reported = 0;
    uint32 elapsed = 0;
    auto onTimedEvent = [&](Host* host, Event& event) {
        if (host == server && event.type == EventType::Disconnect)
            ++reported;
        onEvent(host, event);
    };
    auto forgedLeft = [&] {
        uint32 left = 0;
        for (uint32 slot : forgedSlots)
            if (server->peers[slot].state == PeerState::AcknowledgingConnect) {
                ++left;
            } else if (heldFor[slot] == 0) {
                heldFor[slot] = elapsed;
                ++freed;
            }
        return left;
    };
    for (; elapsed < 60000 && forgedLeft() > 0; elapsed += 100) {
        SetTime(GetTime() + 100);
        ServiceUntilIdle({server, client}, onTimedEvent);
    }
    uint32 shortest = UINT32_MAX, longest = 0;
    for (uint32 slot : forgedSlots) {
        shortest = std::min(shortest, heldFor[slot]);
        longest = std::max(longest, heldFor[slot]);
    }
    SendFigures replies = SentToNetwork(Ipv4(127, 1, 0, 0), Ipv4(255, 255, 0, 0));
    std::printf("[ figure ] forged slots held for %u to %u ms of library time; %" PRIu64 " datagrams, %" PRIu64
                " bytes sent in reply: %.2f bytes per byte received, %.1f per byte of an answered Connect\n",
                shortest, longest, replies.datagrams, replies.bytes, double(replies.bytes) / double(receivedBytes),
                double(replies.bytes) / double((Slots - 2) * 56));
    EXPECT_EQ(forgedSlots.size(), size_t(freed)) << "slots still taken after 60 s";
    EXPECT_LE(longest, HalfOpenLife + 1000);
    EXPECT_EQ(0u, reported) << "a Disconnect for a slot the application never saw connect";
    EXPECT_EQ(PeerState::Connected, established[0]->state);
    EXPECT_EQ(PeerState::Connected, established[1]->state);
    uint32 serverConnected = 0;
    for (uint32 i = 0; i < Slots; ++i)
        serverConnected += server->peers[i].state == PeerState::Connected ? 1 : 0;
    EXPECT_EQ(3u, serverConnected);
    EXPECT_EQ(PeerState::Connected, late->state);

    DestroyHost(newcomer);
    DestroyHost(client);
    DestroyHost(server);
    Deinitialize();
}

} // namespace
} // namespace KivoAttack
