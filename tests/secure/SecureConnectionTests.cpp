// Secure connections end to end on loopback: the handshake with and without
// a pinned key and connect tokens, data both ways, and attackers that write
// bytes on the wire: a flood of hellos and forged initiates from many
// loopback sources, and a man in the middle who replays, flips bits, swaps
// in another connection's datagrams and forges a plain Disconnect.
#include "secure/SecureSupport.h"
#include "support/TestSupport.h"

#include "core/Packet.h"
#include "host/Host.h"
#include "host/SecureHost.h"
#include "outgoing/Outgoing.h"
#include "peer/Peer.h"
#include "platform/Endpoint.h"
#include "protocol/SecureWire.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace Kivo;
using KivoSecureTest::TemporaryFolder;
using KivoTest::HostPort;
using KivoTest::Loopback;
using Bytes = std::vector<uint8>;

// A UDP socket bound to one loopback address (any of 127.0.0.0/8), port
// chosen by the system.
class Udp {
public:
    // The socket does not block, which is what lets Receive return at once when nothing waits. A
    // failed socket or bind only leaves bound_ false, so a test that needs an unusual address has
    // to ask bound().
    explicit Udp(uint32 host = INADDR_LOOPBACK) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(host);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    }
    ~Udp() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // The destructor closes fd_, so a copy would close the same descriptor twice. This is also why
    // the flood test keeps its sockets behind unique_ptr.
    Udp(const Udp&) = delete;
    Udp& operator=(const Udp&) = delete;
    bool bound() const { return bound_; }
    int fd() const { return fd_; }
    uint16 port() const { return KivoTest::BoundPort(fd_); }
    void SendTo(uint16 port, const Bytes& bytes) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // One datagram, if any is waiting: its bytes and its source port.
    bool Receive(Bytes* bytes, uint16* fromPort) const {
        uint8 buffer[4096];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        // A negative result covers the empty socket as well as a real error. An empty datagram
        // gives 0 and counts as received, with no bytes.
        if (got < 0)
            return false;
        bytes->assign(buffer, buffer + got);
        *fromPort = ntohs(from.sin_port);
        return true;
    }

private:
    int fd_;
    bool bound_ = false;
};

// A man in the middle: the client talks to it, it talks to the server, and
// it keeps what the client sent.
class Middle {
public:
    explicit Middle(uint16 serverPort) : serverPort_(serverPort) {}
    uint16 port() const { return socket_.port(); }
    // Passes on whatever has arrived and returns when the socket is empty. The source port gives
    // the direction: what comes from serverPort_ goes to the client, and all else is taken to be
    // the client. One Middle therefore serves one client.
    void Pump() {
        Bytes bytes;
        uint16 from = 0;
        while (socket_.Receive(&bytes, &from)) {
            if (from == serverPort_) {
                socket_.SendTo(clientPort_, bytes);
            } else {
                // Learnt from the client's own datagrams, since its port is chosen by the system.
                // The client speaks first, so the port is known before the server has anything to
                // answer.
                clientPort_ = from;
                if (hold)
                    held.push_back(bytes);
                else
                    socket_.SendTo(serverPort_, bytes);
            }
        }
    }
    // As the client, to the server.
    void Inject(const Bytes& bytes) const { socket_.SendTo(serverPort_, bytes); }
    int fd() const { return socket_.fd(); }

    // Only the client's direction is held back; answers from the server still pass. Held datagrams
    // are not sent on when this is cleared, so a test must inject those it wants delivered.
    bool hold = false;       // keep what the client sends instead of passing it on
    std::vector<Bytes> held;

private:
    Udp socket_;
    uint16 serverPort_;
    uint16 clientPort_ = 0;
};

// The fixture owns every host in hosts and drives them all from one thread: a test starts
// something, then calls Pump with a condition. Pump services the hosts and OnEvent records what
// they report, and the conditions read those records or the figures of a host. Nothing moves
// between two Pump calls unless the test services a host itself.
class SecureConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SecureResult::Ok, MakeSigningKeyFiles(folder.Path("server.key").c_str(),
                                                        folder.Path("server.pub").c_str(), &serverKey));
    }
    // Runs before the members are destroyed, so the hosts go while network and the key folder
    // still exist. A host made directly in a test must be pushed to hosts, or it is never
    // destroyed.
    void TearDown() override {
        for (Host* host : hosts)
            DestroyHost(host);
    }

    Host* MakeHost(uint32 peers, const SecureHostSettings* settings) {
        Address any = Loopback(0);
        Host* host = CreateHost(&any, peers, 0, 0);
        EXPECT_NE(nullptr, host);
        hosts.push_back(host);
        // Zeroed settings turn the secure protocol on without a signing key, a backend key or a
        // public address. That is all a client needs, and it also makes a server that cannot prove
        // who it is.
        SecureHostSettings plainClient{};
        EXPECT_EQ(0, SetHostSecure(host, settings != nullptr ? settings : &plainClient, sizeof(SecureHostSettings)));
        return host;
    }
    Host* MakeServer(const uint8* backendKey = nullptr) {
        // Kept in a variable because settings holds a bare pointer into it until SetHostSecure has
        // run; a temporary would be gone by then.
        std::string keyFile = folder.Path("server.key");
        SecureHostSettings settings{};
        settings.secretKeyFile = keyFile.c_str();
        Address any = Loopback(0);
        Host* server = CreateHost(&any, 8, 0, 0);
        hosts.push_back(server);
        settings.backendKey = backendKey;
        // The system picks the port when the host is created, so the address can be filled in only
        // afterwards. Connect tokens are checked against it: one that lists another port is
        // refused as TokenWrongServer.
        settings.publicAddress = EndpointFromAddress(Loopback(HostPort(server)));
        EXPECT_EQ(0, SetHostSecure(server, &settings, sizeof settings));
        return server;
    }

    // Services every host (and the middle) until done() or the limit.
    bool Pump(const std::function<bool()>& done, Middle* middle = nullptr, int limitMs = 5000) {
        // The steady clock is used so that a change of the system time cannot stretch or cut the
        // limit.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (done())
                return true;
            std::vector<pollfd> entries;
            for (Host* host : hosts) {
                Event event;
                // The cap of 1000 events keeps one busy host from holding up the others, the
                // middle and the deadline check. The zero timeout makes the call return at once;
                // the waiting is done by poll below, for at most 2 ms, so resends and timeouts in
                // the hosts still get their turn.
                for (int i = 0; i < 1000 && ServiceHost(host, &event, 0) > 0; ++i)
                    OnEvent(host, event);
                entries.push_back(pollfd{host->socket, POLLIN, 0});
            }
            if (middle != nullptr) {
                middle->Pump();
                entries.push_back(pollfd{middle->fd(), POLLIN, 0});
            }
            ::poll(entries.data(), entries.size(), 2);
        }
        // Asked once more, because the last pass may have met the condition just as the time ran
        // out.
        return done();
    }
    void OnEvent(Host* host, const Event& event) {
        events.push_back({host, event.type, event.peer});
        if (event.type == EventType::Receive) {
            // The bytes are copied first because the packet belongs to the receiver of the event
            // and is destroyed here. received and receivedBy must grow together: ReceivedBy pairs
            // them by index.
            received.emplace_back(event.packet->data, event.packet->data + event.packet->dataLength);
            receivedBy.push_back(host);
            DestroyPacket(event.packet);
        }
    }
    // Looks through all events since the last clear. A test that waits twice for the same event on
    // one host must clear events in between, or the second wait ends at once on the old one.
    bool Saw(Host* host, EventType type) const {
        for (const auto& seen : events)
            if (seen.host == host && seen.type == type)
                return true;
        return false;
    }
    // Gives the first connected slot, so it is clear which peer is meant only while the host has a
    // single connection.
    Peer* ConnectedPeer(Host* host) const {
        for (uint32 i = 0; i < host->peerCount; ++i)
            if (host->peers[i].state == PeerState::Connected)
                return &host->peers[i];
        return nullptr;
    }
    // A peer that is not null means only that the attempt has begun. Whether it was admitted or
    // refused shows later, as a Connect or Disconnect event. An empty token is passed as null with
    // length 0.
    Peer* Connect(Host* client, uint16 port, const uint8* pinned, const Bytes& token = {}) {
        Address to = Loopback(port);
        SecureConnectSettings settings{pinned, token.empty() ? nullptr : token.data(), uint32(token.size())};
        return ConnectHostSecure(client, &to, 2, &settings, sizeof settings);
    }
    SecureFigures Figures(const Host* host) const {
        SecureFigures figures{};
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void. If the call
        // fails, the figures stay zero.
        EXPECT_EQ(0, GetHostSecureFigures(host, &figures, sizeof figures));
        return figures;
    }
    static bool Send(Peer* peer, const Bytes& bytes, uint32 flags) {
        Packet* packet = CreatePacket(bytes.data(), uint32(bytes.size()), flags);
        // A result of 0 means the host has taken the packet over. On failure it still belongs to
        // the caller, so it is destroyed here.
        if (SendPacket(peer, 0, packet) == 0)
            return true;
        DestroyPacket(packet);
        return false;
    }

    struct Seen {
        Host* host;
        EventType type;
        Peer* peer;
    };
    // Declared first, so it is constructed before the other members and destroyed after them.
    KivoTest::NetworkScope network;
    TemporaryFolder folder;
    SigningKey serverKey{};
    std::vector<Host*> hosts;
    std::vector<Seen> events;
    std::vector<Bytes> received;
    std::vector<Host*> receivedBy;
    // What one host received, in order.
    std::vector<Bytes> ReceivedBy(Host* host) const {
        std::vector<Bytes> mine;
        for (size_t i = 0; i < received.size(); ++i)
            if (receivedBy[i] == host)
                mine.push_back(received[i]);
        return mine;
    }
};

TEST_F(SecureConnectionTest, PinnedServerConnectsAndCarriesEveryKindOfPacket) {
    Host* server = MakeServer();
    Host* client = MakeHost(1, nullptr);
    Peer* peer = Connect(client, HostPort(server), serverKey.publicKey);
    ASSERT_NE(nullptr, peer);
    ASSERT_TRUE(Pump([&] { return Saw(client, EventType::Connect) && Saw(server, EventType::Connect); }));
    Peer* accepted = ConnectedPeer(server);
    ASSERT_NE(nullptr, accepted);

    const Bytes small = {'s', 'e', 'c', 'r', 'e', 't'};
    const Bytes large(20000, 0x5a); // fragments
    ASSERT_TRUE(Send(peer, small, PacketFlagReliable));
    ASSERT_TRUE(Send(peer, large, PacketFlagReliable));
    // Sent with no flags and so not resent if lost; the test counts on loopback to deliver a
    // single small datagram.
    ASSERT_TRUE(Send(accepted, small, 0));
    ASSERT_TRUE(Pump([&] { return received.size() == 3; }));
    // Both packets are reliable and on one channel, so the order is checked too: the small one
    // must come first although the large one takes many datagrams.
    EXPECT_EQ((std::vector<Bytes>{small, large}), ReceivedBy(server));
    EXPECT_EQ((std::vector<Bytes>{small}), ReceivedBy(client));

    DisconnectPeer(peer);
    ASSERT_TRUE(Pump([&] { return Saw(client, EventType::Disconnect) && Saw(server, EventType::Disconnect); }));
    const SecureFigures figures = Figures(server);
    EXPECT_EQ(1u, figures.handshakesAccepted);
    // Honest traffic, fragments and disconnect included, must not be counted as forged.
    EXPECT_EQ(0u, figures.forgedDropped);
}

TEST_F(SecureConnectionTest, AClientPinningAnotherKeyIsRefusedWithAReason) {
    Host* server = MakeServer();
    Host* client = MakeHost(1, nullptr);
    SigningKey other;
    ASSERT_EQ(SecureResult::Ok, MakeSigningKey(&other));
    Peer* peer = Connect(client, HostPort(server), other.publicKey);
    ASSERT_NE(nullptr, peer);
    ASSERT_TRUE(Pump([&] { return Saw(client, EventType::Disconnect); }));
    EXPECT_FALSE(Saw(client, EventType::Connect));
    // The reason is read from the record behind LifeOf, which is still there after the peer has
    // been disconnected.
    PeerEnd end = LifeOf(peer)->end;
    EXPECT_EQ(DisconnectReason::Refused, end.reason);
    EXPECT_EQ(SecureRefusal::ServerNotVerified, end.refusal);
    // A server without an identity is refused the same way by a pinning client.
    Host* anonymous = MakeHost(2, nullptr);
    // Without this the wait below would end at once on the Disconnect of the first attempt.
    events.clear();
    peer = Connect(client, HostPort(anonymous), serverKey.publicKey);
    ASSERT_TRUE(Pump([&] { return Saw(client, EventType::Disconnect); }));
    end = LifeOf(peer)->end;
    EXPECT_EQ(SecureRefusal::ServerNotVerified, end.refusal);
}

TEST_F(SecureConnectionTest, ConnectTokensAdmitOnlyWhatTheBackendIssued) {
    uint8 backend[SecureKeyLength];
    uint8 otherBackend[SecureKeyLength];
    ASSERT_EQ(0, MakeBackendKeyFor(backend));
    ASSERT_EQ(0, MakeBackendKeyFor(otherBackend));
    Host* server = MakeServer(backend);
    const uint64 now = SecureWallSeconds();
    // Issues a token that differs from the valid one in a single argument, so each refusal can be
    // put down to the key, the expiry or the address alone.
    auto token = [&](const uint8* key, uint64 expiry, uint16 port) {
        ConnectTokenSettings settings{};
        settings.expiry = expiry;
        settings.clientId = 4242;
        settings.addressCount = 1;
        settings.addresses[0] = EndpointFromAddress(Loopback(port));
        settings.userData[0] = 7;
        // Made at the largest size and then cut to the length the issuer reports, because the
        // exact length is what gets sent.
        Bytes bytes(ConnectTokenMaximumLength);
        uint32 length = 0;
        EXPECT_EQ(0, IssueConnectTokenFor(key, &settings, bytes.data(), uint32(bytes.size()), &length));
        bytes.resize(length);
        return bytes;
    };
    struct Case {
        const char* name;
        Bytes token;
        SecureRefusal refusal;
    };
    // The wrong server in the table is this port plus one. The cast wraps 65535 to 0, which still
    // differs from the real port.
    const uint16 port = HostPort(server);
    const Case cases[] = {
        {"none", {}, SecureRefusal::TokenRequired},
        {"other backend", token(otherBackend, now + 60, port), SecureRefusal::TokenInvalid},
        {"expired", token(backend, now - 1, port), SecureRefusal::TokenExpired},
        {"other server", token(backend, now + 60, uint16(port + 1)), SecureRefusal::TokenWrongServer},
        {"valid", token(backend, now + 60, port), SecureRefusal::None},
    };
    // One peer slot serves all five cases, so a refused attempt must free it or the next Connect
    // gives null. The valid case comes last because its connection keeps the slot.
    Host* client = MakeHost(1, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        Peer* peer = Connect(client, port, serverKey.publicKey, c.token);
        ASSERT_NE(nullptr, peer);
        if (c.refusal == SecureRefusal::None) {
            // Waits for the server's event, not the client's, because the token is then read from
            // the server's side of the connection.
            ASSERT_TRUE(Pump([&] { return Saw(server, EventType::Connect); }));
            uint64 clientId = 0;
            uint8 userData[ConnectTokenUserDataLength];
            ASSERT_EQ(0, GetPeerToken(ConnectedPeer(server), &clientId, userData));
            EXPECT_EQ(4242u, clientId);
            EXPECT_EQ(7, userData[0]);
            continue;
        }
        ASSERT_TRUE(Pump([&] { return Saw(client, EventType::Disconnect); }));
        PeerEnd end = LifeOf(peer)->end;
        EXPECT_EQ(DisconnectReason::Refused, end.reason);
        EXPECT_EQ(c.refusal, end.refusal);
    }
    // One for each case that expects a refusal; the valid one must not add to it.
    EXPECT_EQ(4u, Figures(server).handshakesRefused);
}

// Hellos from many loopback sources take nothing but a cookie each; forged
// cookies take nothing at all; a real client still gets in at once.
TEST_F(SecureConnectionTest, AFloodFromManySourcesTakesNoSlot) {
    Host* server = MakeServer();
    const uint16 port = HostPort(server);
    // A fixed seed gives the same source addresses and the same bytes on every run.
    std::mt19937 random(7);
    std::vector<std::unique_ptr<Udp>> sources;
    for (int i = 0; i < 64; ++i) {
        // Puts 24 random bits behind 127 and sets the lowest bit, so the last octet is odd and can
        // be neither 0 nor a network address. For example, the bits 0x0a0b0c give 0x7f0a0b0d,
        // which is 127.10.11.13.
        sources.push_back(std::make_unique<Udp>(0x7f000000u | (random() & 0xffffff) | 1));
        if (!sources.back()->bound())
            GTEST_SKIP() << "cannot bind across 127.0.0.0/8";
    }
    Bytes hello(HelloSize);
    Bytes initiate(InitiateMinimumSize);
    uint64 sent = 0;
    for (int round = 0; round < 80; ++round) {
        for (auto& source : sources) {
            for (auto& byte : hello)
                byte = uint8(random());
            hello[2] = uint8(SecureKind::Hello);
            hello[3] = SecureVersion;
            hello[ProtocolHeaderSize + 1 + KeyShareSize] = uint8(ProtocolCommand::Connect);
            // The forged initiate repeats the hello it follows, then gets random bytes where the
            // cookie belongs. The fill stops two bytes short of the end: those stay zero from
            // resize and say that there is no token.
            initiate.assign(hello.begin(), hello.end());
            initiate.resize(InitiateMinimumSize);
            initiate[2] = uint8(SecureKind::Initiate);
            for (uint32 i = HelloSize; i < InitiateMinimumSize - 2; ++i)
                initiate[i] = uint8(random());
            source->SendTo(port, hello);
            source->SendTo(port, initiate);
            sent += 2;
        }
        // Each call reads a bounded number: enough calls drain the socket.
        Event event;
        for (int call = 0; call < 16; ++call)
            ServiceHost(server, &event, 0);
    }
    ASSERT_TRUE(Pump([&] {
        // The random bytes decide which of the three counters a datagram ends in, so only their
        // sum can be foretold. 80 rounds of 64 sources with 2 datagrams make 10240 sent; 9216 are
        // enough, since UDP may drop some when the socket is full.
        const SecureFigures figures = Figures(server);
        return figures.cookiesSent + figures.badCookies + figures.plainDropped >= sent * 9 / 10;
    }));
    // NextActiveSlot gives peerCount when it finds no active slot.
    EXPECT_EQ(server->peerCount, NextActiveSlot(&server->slots, 0, server->peerCount)); // no slot taken
    EXPECT_EQ(0u, Figures(server).handshakesAccepted);

    Host* client = MakeHost(1, nullptr);
    ASSERT_NE(nullptr, Connect(client, port, serverKey.publicKey));
    // Allows 2 seconds where other waits have 5: the flood must not leave the server slow to admit
    // a real client.
    ASSERT_TRUE(Pump([&] { return Saw(client, EventType::Connect); }, nullptr, 2000));
}

TEST_F(SecureConnectionTest, AManInTheMiddleGetsNowhere) {
    Host* server = MakeServer();
    Host* client = MakeHost(1, nullptr);
    Host* second = MakeHost(1, nullptr);
    Middle middle(HostPort(server));
    // Only this client goes through the middle. The second connects directly and lends its session
    // keys to the foreign datagram below.
    Peer* peer = Connect(client, middle.port(), serverKey.publicKey);
    Peer* other = Connect(second, HostPort(server), serverKey.publicKey);
    ASSERT_NE(nullptr, peer);
    ASSERT_NE(nullptr, other);
    ASSERT_TRUE(Pump([&] { return Saw(client, EventType::Connect) && Saw(second, EventType::Connect); }, &middle));
    // The client's next data datagram, held back: the server has not seen
    // its packet number.
    const Bytes payload = {1, 2, 3, 4};
    middle.hold = true;
    ASSERT_TRUE(Send(peer, payload, PacketFlagReliable));
    Bytes sealed;
    ASSERT_TRUE(Pump([&] {
        // Other kinds may be held as well, so the kind byte is checked. If several data datagrams
        // wait, the last is taken.
        for (const Bytes& bytes : middle.held)
            if (bytes.size() > ProtocolHeaderSize && bytes[2] == uint8(SecureKind::Data))
                sealed = bytes;
        return !sealed.empty();
    }, &middle));
    middle.hold = false;
    // A datagram begins with the receiver's slot number, high byte first, so bytes 0 and 3 mean
    // peers[3]. It leads to the server's side of this connection.
    Peer* serverSide = &server->peers[ReadBig16(sealed.data())];
    Bytes flipped = sealed;
    flipped[ProtocolHeaderSize + 1] ^= 0x01;
    Bytes flippedHeader = sealed;
    flippedHeader[5] ^= 0x80; // sentTime: clear, but authenticated
    Bytes foreign;
    {
        // Sealed under the second connection's keys, with a number the first
        // has not seen, readdressed to the first one's slot.
        SecureSlot* slot = &second->slots.secureSlots[other->incomingPeerId];
        // The jump makes sure the number is new to the first connection. The datagram must then
        // fail on its keys and cannot pass for a replay, which would go to the other counter.
        slot->session.sendNumber += 100;
        uint8 datagram[64] = {};
        WriteBig16(datagram, serverSide->incomingPeerId);
        uint32 length = 0;
        ASSERT_EQ(SecureResult::Ok, SealDatagram(&slot->session, &DataLayout, datagram, 0, sizeof datagram, &length));
        datagram[2] = uint8(SecureKind::Data);
        foreign.assign(datagram, datagram + length);
    }
    // A plain Disconnect with the connection's right challenge, from the
    // client's own (the middle's) address.
    Bytes disconnect(ProtocolHeaderSize + sizeof(DisconnectCommand), 0);
    // Slot and challenge are both right, so nothing but its being unsealed can get this Disconnect
    // dropped.
    WriteBig16(disconnect.data(), serverSide->incomingPeerId);
    disconnect[3] = 1;
    std::memcpy(disconnect.data() + 8, &serverSide->challenge, 4);
    disconnect[ProtocolHeaderSize] = uint8(ProtocolCommand::Disconnect);
    disconnect[ProtocolHeaderSize + 1] = ConnectionChannelId;
    WriteBig32(disconnect.data() + ProtocolHeaderSize + 4, sizeof(DisconnectCommand));

    // Taken after the handshakes, so only the six injected datagrams count. The order matters:
    // flippedHeader bears the same packet number as sealed, and if a forgery marked its number as
    // seen, the real datagram would be dropped as a replay.
    const SecureFigures before = Figures(server);
    // The forgeries first, then the real datagram, then the real one again.
    for (const Bytes* attack : {&flipped, &flippedHeader, &foreign, &disconnect, &sealed, &sealed})
        middle.Inject(*attack);
    const bool dropped = Pump([&] {
        const SecureFigures now = Figures(server);
        // The two flipped datagrams and the foreign one are forged, the Disconnect is plain, and
        // the second copy of sealed is a replay. The first copy is accepted and adds to none of
        // them. The counts are compared for equality, so one drop too many fails as well.
        return now.replayDropped - before.replayDropped == 1 && now.forgedDropped - before.forgedDropped == 3 &&
               now.plainDropped - before.plainDropped == 1;
    }, &middle);
    const SecureFigures after = Figures(server);
    ASSERT_TRUE(dropped) << "replayed " << after.replayDropped - before.replayDropped << ", forged "
                         << after.forgedDropped - before.forgedDropped << ", plain "
                         << after.plainDropped - before.plainDropped;
    EXPECT_EQ(PeerState::Connected, serverSide->state);
    EXPECT_FALSE(Saw(server, EventType::Disconnect));
    // The payload arrives once although its datagram was injected twice.
    ASSERT_TRUE(Pump([&] { return ReceivedBy(server).size() == 1; }, &middle));

    // The connection goes on.
    ASSERT_TRUE(Send(peer, payload, PacketFlagReliable));
    ASSERT_TRUE(Pump([&] { return ReceivedBy(server).size() == 2; }, &middle));
}

} // namespace

namespace {

// The secure handshake over IPv6: a cookie is bound to the IPv6 source that
// asked for it, so an Initiate carrying it from another port is refused and
// takes no slot, while from the source it was made for it is admitted; a
// real client then connects to [::1] with the server's key pinned.
TEST_F(SecureConnectionTest, OverIPv6TheCookieIsBoundToTheIPv6Source) {
    KIVO_REQUIRE_IPV6();
    const std::string keyFile = folder.Path("server.key");
    SecureHostSettings settings{};
    settings.secretKeyFile = keyFile.c_str();
    const Endpoint onIPv6 = KivoTest::Loopback6(0);
    // Built by hand because MakeServer binds an IPv4 address. Port 0 lets the system choose, so
    // the real endpoint is read back into bound.
    Host* server = CreateHostAt(&onIPv6, 4, 0, 0);
    ASSERT_NE(nullptr, server);
    hosts.push_back(server);
    ASSERT_EQ(0, SetHostSecure(server, &settings, sizeof settings));
    Endpoint bound{};
    ASSERT_EQ(0, GetHostEndpoint(server, &bound));

    std::mt19937 random(11);
    Bytes hello(HelloSize);
    for (auto& byte : hello)
        byte = uint8(random());
    hello[0] = hello[1] = 0xFF;
    hello[2] = uint8(SecureKind::Hello);
    hello[3] = SecureVersion;
    hello[ProtocolHeaderSize] = SupportedCiphers();
    uint8* connect = &hello[ProtocolHeaderSize + 1 + KeyShareSize];
    // The random fill is cleared from the Connect command, and only the fields set next carry a
    // value; random counts could get the hello refused for another reason than the one under test.
    std::memset(connect, 0, sizeof(ConnectCommand));
    connect[0] = uint8(ProtocolCommand::Connect);
    // The field is written high byte first, so its fourth byte is the lowest and the count reads
    // as 1.
    connect[offsetof(ConnectCommand, channelCount) + 3] = 1;
    KivoTest::RawSocket6 asker, other;
    asker.SendTo(bound, hello);
    Bytes cookie;
    // The condition itself takes the datagram off the socket. Pump stops at the first true answer,
    // so cookie is not asked for again.
    ASSERT_TRUE(Pump([&] { return asker.Receive(&cookie, 0); }));
    ASSERT_EQ(CookieReplySize, cookie.size());
    // Repeats the hello, key share and Connect command included, then adds the cookie reply
    // without its header and a token length of zero.
    Bytes initiate = hello;
    initiate[2] = uint8(SecureKind::Initiate);
    initiate.insert(initiate.end(), cookie.begin() + ProtocolHeaderSize, cookie.end());
    initiate.push_back(0); // no token
    initiate.push_back(0);

    // The wrong source goes first. The same bytes are then accepted from asker, which proves that
    // the datagram was well formed and only its source was at fault.
    other.SendTo(bound, initiate);
    ASSERT_TRUE(Pump([&] { return Figures(server).badCookies == 1; }));
    EXPECT_EQ(server->peerCount, NextActiveSlot(&server->slots, 0, server->peerCount)) << "no slot taken";
    asker.SendTo(bound, initiate);
    ASSERT_TRUE(Pump([&] { return Figures(server).handshakesAccepted == 1; }));

    Host* client = CreateHostAt(nullptr, 1, 0, 0);
    ASSERT_NE(nullptr, client);
    hosts.push_back(client);
    SecureHostSettings plainClient{};
    ASSERT_EQ(0, SetHostSecure(client, &plainClient, sizeof plainClient));
    SecureConnectSettings pin{serverKey.publicKey, nullptr, 0};
    Peer* peer = ConnectHostSecureTo(client, &bound, 2, &pin, sizeof pin);
    ASSERT_NE(nullptr, peer);
    ASSERT_TRUE(Pump([&] { return Saw(client, EventType::Connect) && ConnectedPeer(server) != nullptr; }));
    ASSERT_TRUE(Send(peer, Bytes{'s', 'i', 'x'}, PacketFlagReliable));
    ASSERT_TRUE(Pump([&] { return ReceivedBy(server).size() == 1; }));
    EXPECT_EQ((Bytes{'s', 'i', 'x'}), ReceivedBy(server)[0]);
    Endpoint seen{};
    ASSERT_EQ(0, GetPeerEndpoint(ConnectedPeer(server), &seen));
    EXPECT_EQ(AddressFamily::IPv6, seen.family);
    // One for the hand-made initiate from asker and one for the real client.
    EXPECT_EQ(2u, Figures(server).handshakesAccepted);
}

// A server that takes connect tokens, reached over IPv6: the token lists its
// IPv6 address, and a token for the same port on IPv4 is for another server.
TEST_F(SecureConnectionTest, OverIPv6ATokenNamesTheServersIPv6Address) {
    KIVO_REQUIRE_IPV6();
    uint8 backend[SecureKeyLength];
    ASSERT_EQ(0, MakeBackendKeyFor(backend));
    const Endpoint onIPv6 = KivoTest::Loopback6(0);
    Host* server = CreateHostAt(&onIPv6, 4, 0, 0);
    ASSERT_NE(nullptr, server);
    hosts.push_back(server);
    Endpoint bound{};
    ASSERT_EQ(0, GetHostEndpoint(server, &bound));
    SecureHostSettings settings{};
    // There is no secretKeyFile here, so the server has no signing key and both clients' settings
    // pin null.
    settings.backendKey = backend;
    settings.publicAddress = bound;
    ASSERT_EQ(0, SetHostSecure(server, &settings, sizeof settings));

    auto token = [&](const Endpoint& listed) {
        ConnectTokenSettings content{};
        content.expiry = SecureWallSeconds() + 60;
        content.clientId = 66;
        content.addressCount = 1;
        content.addresses[0] = listed;
        Bytes bytes(ConnectTokenMaximumLength);
        uint32 length = 0;
        EXPECT_EQ(0, IssueConnectTokenFor(backend, &content, bytes.data(), uint32(bytes.size()), &length));
        bytes.resize(length);
        return bytes;
    };
    Host* client = CreateHostAt(nullptr, 2, 0, 0);
    ASSERT_NE(nullptr, client);
    hosts.push_back(client);
    SecureHostSettings plainClient{};
    ASSERT_EQ(0, SetHostSecure(client, &plainClient, sizeof plainClient));

    // Has the server's real port, so only the address and its family can make it a token for
    // another server.
    const Bytes onIPv4 = token(EndpointFromAddress(Loopback(bound.port)));
    SecureConnectSettings wrong{nullptr, onIPv4.data(), uint32(onIPv4.size())};
    Peer* refused = ConnectHostSecureTo(client, &bound, 2, &wrong, sizeof wrong);
    ASSERT_NE(nullptr, refused);
    ASSERT_TRUE(Pump([&] { return Saw(client, EventType::Disconnect); }));
    EXPECT_EQ(SecureRefusal::TokenWrongServer, LifeOf(refused)->end.refusal);

    const Bytes right = token(bound);
    SecureConnectSettings admitted{nullptr, right.data(), uint32(right.size())};
    ASSERT_NE(nullptr, ConnectHostSecureTo(client, &bound, 2, &admitted, sizeof admitted));
    // Connect has not been seen on this client before, so events need not be cleared after the
    // refusal.
    ASSERT_TRUE(Pump([&] { return Saw(client, EventType::Connect) && ConnectedPeer(server) != nullptr; }));
    uint64 clientId = 0;
    // The user data is not wanted here, and null is accepted in its place.
    ASSERT_EQ(0, GetPeerToken(ConnectedPeer(server), &clientId, nullptr));
    EXPECT_EQ(66u, clientId);
}

// A secure connection by name races its addresses as a plain one does: the
// first candidate never answers, the second's cookie decides the server,
// and the handshake completes with it.
TEST_F(SecureConnectionTest, ASecureConnectionRaceTakesTheServerThatReplies) {
    KIVO_REQUIRE_IPV6();
    Host* server = MakeServer();
    // Created without an address of its own, so that it can try an IPv6 candidate and an IPv4 one
    // in the same race.
    Host* client = CreateHostAt(nullptr, 1, 0, 0);
    ASSERT_NE(nullptr, client);
    hosts.push_back(client);
    SecureHostSettings plainClient{};
    ASSERT_EQ(0, SetHostSecure(client, &plainClient, sizeof plainClient));
    // Takes what it is sent and never answers, so the race cannot be won by the first candidate.
    KivoTest::RawSocket6 silent;
    const Endpoint candidates[] = {silent.address(), EndpointFromAddress(Loopback(HostPort(server)))};
    Peer* peer = ConnectHostToCandidates(client, candidates, 2, 2);
    ASSERT_NE(nullptr, peer);
    // Moves the hosts' clock ahead by the race delay, so the second candidate is due at once and
    // the test need not wait for it.
    SetTime(GetTime() + ConnectRaceDelay);
    ASSERT_TRUE(Pump([&] { return Saw(client, EventType::Connect); }));
    Endpoint seen{};
    ASSERT_EQ(0, GetPeerEndpoint(peer, &seen));
    // The peer must have settled on the address that answered, not on the first in the list.
    EXPECT_TRUE(SameEndpoint(candidates[1], seen));
    Bytes hello;
    ASSERT_TRUE(silent.Receive(&hello, 0)) << "the first candidate was sent the hello too";
    EXPECT_EQ(uint8(SecureKind::Hello), hello[2]);
    EXPECT_EQ(1u, Figures(server).handshakesAccepted);
}

} // namespace
