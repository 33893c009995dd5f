// Tests that speak to the library only through its interface object, loaded
// at run time as the test programs load it. They build for every platform, so
// the same cases check the POSIX backend natively and the Winsock backend
// under Wine.
#include "LoadInterface.h"
#include "support/Payload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace Kivo;
using KivoTest::PayloadBytes;

// Shared by the helpers and tests below. Library() fills it, and the fixture's SetUp calls that
// before a test body uses the pointer.
KivoInstance* kivo = nullptr;

// The first call loads the library and later calls return the same pointer, so the tests of one
// process share one interface object. After a failed load the pointer is null again, and the next
// call makes a fresh attempt.
KivoInstance* Library() {
    if (kivo == nullptr) {
        ModuleHandle module = nullptr;
        // Success is a positive result; zero counts as failure just as a negative one does. The
        // reset drops whatever a failed call may have left in the pointer.
        if (LoadInterface(&module, &kivo) <= 0)
            kivo = nullptr;
    }
    return kivo;
}

// The host field holds network byte order. Copying the four bytes puts 127 first in memory on any
// processor, where a shifted integer would depend on its endianness; a little-endian machine reads
// the field as 16777343. The port stays an ordinary number.
Address LoopbackAddress(uint16 port) {
    const unsigned char loopback[4] = {127, 0, 0, 1};
    Address address{0, port};
    std::memcpy(&address.host, loopback, sizeof address.host);
    return address;
}

class Portable : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs. That is
    // why TearDown checks the pointer before using it.
    void SetUp() override {
        ASSERT_NE(Library(), nullptr) << "libKivo_d could not be loaded";
        ASSERT_EQ(kivo->Initialize(), 0);
    }
    void TearDown() override {
        if (kivo != nullptr)
            kivo->Deinitialize();
    }

    // A datagram socket on a free loopback port, found by trying ports from
    // a random start: a taken port makes CreateSocket fail.
    Socket FreeSocket(uint16* port) {
        // Seeding from the random device gives each call its own sequence, so test processes
        // running side by side are unlikely to try the same ports in step.
        std::mt19937 random(std::random_device{}());
        for (int attempt = 0; attempt < 200; ++attempt) {
            // The remainder is 0 to 29999, so candidates run from 20000 to 49999: above the
            // privileged ports and within 16 bits.
            uint16 candidate = uint16(20000 + random() % 30000);
            Address address = LoopbackAddress(candidate);
            Socket socket = kivo->CreateSocket(SocketType::Datagram, &address);
            if (socket != InvalidSocket) {
                *port = candidate;
                // The socket now belongs to the caller, who must pass it to DestroySocket. If all
                // 200 attempts fail, the caller gets InvalidSocket and the port variable is not
                // written.
                return socket;
            }
        }
        return InvalidSocket;
    }

    // Searches as FreeSocket does, but the bind is made by CreateHost, whose null result means
    // "try another port". The caller owns the host and must destroy it.
    Host* FreeHost(uint16* port, uint32 peerCount) {
        std::mt19937 random(std::random_device{}());
        for (int attempt = 0; attempt < 200; ++attempt) {
            uint16 candidate = uint16(20000 + random() % 30000);
            Address address = LoopbackAddress(candidate);
            Host* host = kivo->CreateHost(&address, peerCount, 0, 0);
            if (host != nullptr) {
                *port = candidate;
                return host;
            }
        }
        return nullptr;
    }
};

// Wraps the memory without copying it, so the bytes must outlive each call that uses the Buffer.
// The cast takes its type from the field itself and so follows whatever pointer type Buffer
// declares.
Buffer MakeBuffer(void* data, uint32 length) {
    Buffer buffer;
    buffer.data = static_cast<decltype(buffer.data)>(data);
    buffer.dataLength = length;
    return buffer;
}

// Waits for a datagram on socket, bounded by the time-out.
bool WaitReadable(Socket socket, uint32 timeout) {
    // The condition goes in as what to wait for and comes back as what happened. A time-out also
    // returns 0, with the condition cleared, so the return value alone would not show that a
    // datagram is there.
    WaitCondition condition = WaitCondition::Receive;
    return kivo->WaitSocket(socket, &condition, timeout) == 0 && HasCondition(condition, WaitCondition::Receive);
}

TEST_F(Portable, SetTimeMovesTheClockAtOnce) {
    // Going from 1000 to 0 proves that the clock can be set backwards, and 0xF0000000 lies above
    // the signed 32-bit range, so signed arithmetic on the way would show up.
    for (uint32 start : {1000u, 0u, 123456789u, 0xF0000000u}) {
        kivo->SetTime(start);
        uint32 now = kivo->GetTime();
        EXPECT_GE(now, start) << "set to " << start;
        // The subtraction is unsigned: a clock that reads below the start gives a huge difference
        // and fails here too.
        EXPECT_LT(now - start, 100u) << "set to " << start;
    }
}

// Set just below 2^32 the clock must run over to small values, not stop or
// jump: the count is unsigned 32-bit arithmetic on the time base.
TEST_F(Portable, ClockWrapsToSmallValues) {
    // This is 0xFFFFFFFD, three counts before zero: 0xFFFFFFFD, 0xFFFFFFFE, 0xFFFFFFFF, 0.
    kivo->SetTime(0xFFFFFFFFu - 2);
    uint32 now = kivo->GetTime();
    // The wrap may already have happened between the two calls, so either side of it is accepted.
    EXPECT_TRUE(now >= 0xFFFFFFFFu - 2 || now < 100) << now;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // A value in the upper half means the wrap is still to come. The separate steady clock ends
    // the loop if the library's clock stands still, and the check below then fails instead of the
    // test hanging.
    while (now >= 0x80000000u && std::chrono::steady_clock::now() < deadline)
        now = kivo->GetTime();
    EXPECT_LT(now, 1000u) << "the clock did not run over the wrap";
}

// Gives the address as it lies in memory in network order, the form in which Address keeps its
// host.
uint32 HostOf(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    const unsigned char bytes[4] = {a, b, c, d};
    uint32 host = 0;
    std::memcpy(&host, bytes, sizeof host);
    return host;
}

TEST_F(Portable, SetAddressHostResolvesOrLeavesTheAddressAlone) {
    struct Case {
        const char* name;
        int32 result;
        uint32 host; // network order; the untouched value when result is -1
    };
    const uint32 untouched = 0xDEADBEEFu;
    // The first three cases must replace the marker value, and the last must leave it. The
    // .invalid domain is reserved and never resolves in the public DNS, so the failing case needs
    // no particular network set-up.
    const Case cases[] = {
        {"localhost", 0, HostOf(127, 0, 0, 1)},
        {"127.0.0.1", 0, HostOf(127, 0, 0, 1)},
        {"10.1.2.3", 0, HostOf(10, 1, 2, 3)},
        {"no-such-host.invalid", -1, untouched},
    };
    for (const Case& c : cases) {
        Address address{untouched, 4321};
        EXPECT_EQ(c.result, kivo->SetAddressHost(&address, c.name)) << c.name;
        EXPECT_EQ(c.host, address.host) << c.name;
        EXPECT_EQ(4321, address.port) << c.name << ": the port is never touched";
    }
}

// The copy is bounded by the buffer's size: the name's characters, zero
// bytes up to the bound, and no terminating zero when the name fills it.
TEST_F(Portable, GetAddressHostCopiesWithinTheBound) {
    const Address loopback = LoopbackAddress(0);
    char full[256];
    ASSERT_EQ(0, kivo->GetAddressHost(&loopback, full, sizeof full));
    // The zero must be found inside the array before the next line builds a string from it, which
    // would otherwise read past the end.
    ASSERT_NE(nullptr, std::memchr(full, '\0', sizeof full));
    const std::string name = full;
    // With two characters or more, the size one below the name's length is still at least 1 and
    // cuts the name.
    ASSERT_GE(name.size(), 2u) << "the resolver names 127.0.0.1 \"" << name << "\"";

    const char canary = '#';
    // For a name of 9 characters such as "localhost" the sizes are 1, 8, 9, 10 and 15. They copy
    // 1, 8, 9, 9 and 9 characters and leave 0, 0, 0, 1 and 6 bytes of zero padding.
    const uint32 sizes[] = {1, uint32(name.size() - 1), uint32(name.size()), uint32(name.size() + 1),
                            uint32(name.size() + 6)};
    for (uint32 size : sizes) {
        // One byte more than the call is told about, to hold the canary. The '?' fill makes
        // padding that was never written differ from a zero byte.
        std::string buffer(size + 1, '?');
        buffer[size] = canary;
        ASSERT_EQ(0, kivo->GetAddressHost(&loopback, buffer.data(), size)) << "size " << size;
        uint32 copied = size < name.size() ? size : uint32(name.size());
        EXPECT_EQ(name.substr(0, copied), buffer.substr(0, copied)) << "size " << size;
        for (uint32 i = copied; i < size; ++i)
            EXPECT_EQ('\0', buffer[i]) << "size " << size << ", byte " << i << " is not padding";
        EXPECT_EQ(canary, buffer[size]) << "size " << size << ": wrote past the buffer";
    }

    char untouched[8];
    std::memset(untouched, '?', sizeof untouched);
    EXPECT_EQ(0, kivo->GetAddressHost(&loopback, untouched, 0));
    EXPECT_EQ(std::string(8, '?'), std::string(untouched, 8)) << "a zero bound writes nothing";
}

TEST_F(Portable, GetAddressHostWithoutAnswerLeavesTheBufferAlone) {
    const Address unnamed{HostOf(192, 0, 2, 1), 0}; // documentation range
    char buffer[16];
    std::memset(buffer, '?', sizeof buffer);
    EXPECT_EQ(-1, kivo->GetAddressHost(&unnamed, buffer, sizeof buffer));
    EXPECT_EQ(std::string(16, '?'), std::string(buffer, 16));
}

TEST_F(Portable, DatagramsGatherScatterAndReportWhatIsWaiting) {
    // One pair of sockets serves the whole test, so each step has to take in what it sent before
    // the next one begins.
    uint16 receiverPort = 0;
    uint16 senderPort = 0;
    Socket receiver = FreeSocket(&receiverPort);
    Socket sender = FreeSocket(&senderPort);
    ASSERT_NE(receiver, InvalidSocket);
    ASSERT_NE(sender, InvalidSocket);

    // Nothing waiting: 0, and the address and the buffer are left alone.
    char space[64];
    std::memset(space, '?', sizeof space);
    Buffer one = MakeBuffer(space, sizeof space);
    Address from{0xAAAAAAAAu, 1};
    EXPECT_EQ(kivo->ReceiveSocket(receiver, &from, &one, 1), 0);
    EXPECT_EQ(from.host, 0xAAAAAAAAu);
    EXPECT_EQ(from.port, 1);
    EXPECT_EQ(std::string(space, sizeof space), std::string(sizeof space, '?'));
    WaitCondition condition = WaitCondition::Receive;
    // Running out of time is not a failure: the call returns 0 and reports it by clearing the
    // condition.
    ASSERT_EQ(kivo->WaitSocket(receiver, &condition, 20), 0);
    EXPECT_EQ(condition, WaitCondition::None);

    char a[] = "head", b[] = "-middle-", c[] = "tail";
    // The lengths leave out the terminating zeros of the arrays. The pieces of 4, 8 and 4 bytes
    // leave as one datagram of 16.
    Buffer pieces[3] = {MakeBuffer(a, 4), MakeBuffer(b, 8), MakeBuffer(c, 4)};
    Address to = LoopbackAddress(receiverPort);
    ASSERT_EQ(kivo->SendSocket(sender, &to, pieces, 3), 16);
    ASSERT_TRUE(WaitReadable(receiver, 2000));

    char first[6], second[32];
    // The first buffer is filled before the second is used: "head-m" goes into the first and the
    // remaining 10 bytes, "iddle-tail", into the second.
    Buffer parts[2] = {MakeBuffer(first, sizeof first), MakeBuffer(second, sizeof second)};
    ASSERT_EQ(kivo->ReceiveSocket(receiver, &from, parts, 2), 16);
    EXPECT_EQ(std::string(first, 6) + std::string(second, 10), "head-middle-tail");
    EXPECT_EQ(from.host, LoopbackAddress(0).host);
    EXPECT_EQ(from.port, senderPort);

    // Cut differently on the way in, inside a piece: one stream of bytes.
    char d[] = "abc", e[] = "defg", f[] = "hijkl";
    Buffer three[3] = {MakeBuffer(d, 3), MakeBuffer(e, 4), MakeBuffer(f, 5)};
    ASSERT_EQ(kivo->SendSocket(sender, &to, three, 3), 12);
    ASSERT_TRUE(WaitReadable(receiver, 2000));
    char x[5] = {}, y[2] = {}, z[10] = {};
    // Sent as abc, defg, hijkl and received as abcde, fg, hijkl: the first cut falls inside the
    // second piece. The last buffer has room for 10 bytes and gets 5, so the returned length, not
    // the buffer sizes, tells how much is valid.
    Buffer cuts[3] = {MakeBuffer(x, sizeof x), MakeBuffer(y, sizeof y), MakeBuffer(z, sizeof z)};
    ASSERT_EQ(kivo->ReceiveSocket(receiver, &from, cuts, 3), 12);
    EXPECT_EQ(std::string(x, 5) + std::string(y, 2) + std::string(z, 5), "abcdefghijkl");

    // A datagram longer than the buffers is a failure, not a cut success; it
    // is consumed, so the next one is read whole.
    struct LengthCase {
        uint32 length;
        int32 expected;
    };
    // The two receive buffers hold 8 bytes together: 8 just fits and 9 is one too many. The final
    // 1 comes straight after two failures and shows that nothing of the long datagrams is left in
    // the way.
    const LengthCase lengths[] = {{8, 8}, {9, -1}, {100, -1}, {1, 1}};
    for (const LengthCase& c : lengths) {
        std::string text(c.length, 'q');
        Buffer out = MakeBuffer(text.data(), c.length);
        ASSERT_EQ(kivo->SendSocket(sender, &to, &out, 1), int32(c.length));
        ASSERT_TRUE(WaitReadable(receiver, 2000)) << "length " << c.length;
        char p[4], q[4];
        Buffer in[2] = {MakeBuffer(p, 4), MakeBuffer(q, 4)};
        // A null address is accepted when the sender is of no interest.
        EXPECT_EQ(kivo->ReceiveSocket(receiver, nullptr, in, 2), c.expected) << "length " << c.length;
    }
    EXPECT_EQ(kivo->ReceiveSocket(receiver, nullptr, &one, 1), 0) << "every datagram was consumed";

    kivo->DestroySocket(sender);
    kivo->DestroySocket(receiver);
}

// The port searches in FreeSocket and FreeHost rest on this refusal. If a second bind succeeded,
// they could hand out a port that is already in use.
TEST_F(Portable, TakenPortIsRefused) {
    uint16 port = 0;
    Socket first = FreeSocket(&port);
    ASSERT_NE(first, InvalidSocket);
    Address address = LoopbackAddress(port);
    EXPECT_EQ(kivo->CreateSocket(SocketType::Datagram, &address), InvalidSocket);
    EXPECT_EQ(kivo->CreateHost(&address, 4, 0, 0), nullptr);
    kivo->DestroySocket(first);
}

TEST_F(Portable, StreamSocketsConnectAndAccept) {
    uint16 port = 0;
    std::mt19937 random(std::random_device{}());
    Socket listener = InvalidSocket;
    // The same search as in FreeSocket, written out here because that helper creates datagram
    // sockets.
    for (int attempt = 0; attempt < 200 && listener == InvalidSocket; ++attempt) {
        port = uint16(20000 + random() % 30000);
        Address address = LoopbackAddress(port);
        listener = kivo->CreateSocket(SocketType::Stream, &address);
    }
    ASSERT_NE(listener, InvalidSocket);
    // No address is given, so the client is tied to no port of the test's choosing.
    Socket client = kivo->CreateSocket(SocketType::Stream, nullptr);
    ASSERT_NE(client, InvalidSocket);
    Address to = LoopbackAddress(port);
    // One thread can connect first and accept afterwards, because the system completes the
    // connection into the listener's queue. No separate listen call is made: creating a stream
    // socket with an address is enough.
    ASSERT_EQ(kivo->ConnectSocket(client, &to), 0);
    Address remote{0, 0};
    Socket accepted = kivo->AcceptSocket(listener, &remote);
    ASSERT_NE(accepted, InvalidSocket);
    EXPECT_EQ(remote.host, LoopbackAddress(0).host);

    char text[] = "stream";
    Buffer out = MakeBuffer(text, 6);
    // A connected stream already knows its other end, so no address is passed.
    ASSERT_EQ(kivo->SendSocket(client, nullptr, &out, 1), 6);
    char back[16];
    Buffer in = MakeBuffer(back, sizeof back);
    ASSERT_EQ(kivo->ReceiveSocket(accepted, nullptr, &in, 1), 6);
    EXPECT_EQ(std::string(back, 6), "stream");
    kivo->DestroySocket(accepted);
    kivo->DestroySocket(client);
    kivo->DestroySocket(listener);
}

// Two hosts in one process, serviced in turn.
class TwoHosts : public Portable {
protected:
    void SetUp() override {
        Portable::SetUp();
        // A failed assertion in the base SetUp returns from that function alone. Without this
        // check the code would go on to use a library that is not loaded or not initialized.
        if (HasFatalFailure())
            return;
        server_ = FreeHost(&serverPort_, 8);
        ASSERT_NE(server_, nullptr);
        client_ = kivo->CreateHost(nullptr, 2, 0, 0);
        ASSERT_NE(client_, nullptr);
    }
    // The hosts go before the base class deinitializes the library they depend on. Either may be
    // null when SetUp stopped half-way.
    void TearDown() override {
        if (client_ != nullptr)
            kivo->DestroyHost(client_);
        if (server_ != nullptr)
            kivo->DestroyHost(server_);
        Portable::TearDown();
    }

    // Services both hosts until done() holds, at most limitMs.
    bool Pump(const std::function<void(Host*, Event&)>& onEvent, const std::function<bool()>& done,
              int limitMs = 5000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!done()) {
            // The limit is looked at after done(), so a condition met during the last round still
            // counts as success.
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // Both ends live in one thread and make progress only while they are serviced, so the
            // loop has to alternate between them.
            for (Host* host : {server_, client_}) {
                Event event;
                // At most 100 events are taken from a host per round, so a busy one can hold up
                // neither the other host nor the check of the time limit.
                for (int i = 0; i < 100 && kivo->ServiceHost(host, &event, 1) > 0; ++i) {
                    onEvent(host, event);
                    // The packet is destroyed as soon as the callback returns. A callback must
                    // copy the bytes it needs and must neither keep nor destroy the packet.
                    if (event.type == EventType::Receive)
                        kivo->DestroyPacket(event.packet);
                }
            }
        }
        return true;
    }

    // Returns with both peer pointers set. The server's peer is learned from its Connect event,
    // while the client's is known from the call and watched through its state; waiting for both
    // means that either side can send afterwards.
    void Connect(uint32 channels) {
        Address to = LoopbackAddress(serverPort_);
        clientPeer_ = kivo->ConnectHost(client_, &to, channels);
        ASSERT_NE(clientPeer_, nullptr);
        ASSERT_TRUE(Pump(
            [&](Host* host, Event& event) {
                if (event.type == EventType::Connect && host == server_)
                    serverPeer_ = event.peer;
            },
            [&] { return serverPeer_ != nullptr && clientPeer_->state == PeerState::Connected; }));
    }

    // Null means "not created", which TearDown relies on.
    Host* server_ = nullptr;
    Host* client_ = nullptr;
    uint16 serverPort_ = 0;
    // Both peers come from the hosts above. The tests never free them and must not use them once
    // the hosts are destroyed.
    Peer* clientPeer_ = nullptr;
    Peer* serverPeer_ = nullptr;
};

TEST_F(TwoHosts, ConnectExchangeAndDisconnect) {
    Connect(3);
    EXPECT_EQ(serverPeer_->channelCount, 3u);
    EXPECT_EQ(clientPeer_->channelCount, 3u);

    // Reliable on two channels, one of them fragmented, and one unreliable.
    const std::vector<uint32> sizes = {1, 500, 1356, 1357, 20000};
    // Channels alternate: packets 0, 2 and 4 (1, 1356 and 20000 bytes) go on channel 0, packets 1
    // and 3 (500 and 1357 bytes) on channel 1.
    for (uint32 i = 0; i < sizes.size(); ++i) {
        std::vector<uint8> bytes = PayloadBytes(i, sizes[i]);
        Packet* packet = kivo->CreatePacket(bytes.data(), sizes[i], PacketFlagReliable);
        ASSERT_EQ(kivo->SendPacket(clientPeer_, uint8(i % 2), packet), 0);
    }
    std::vector<uint8> small = PayloadBytes(99, 40);
    // Flags of 0 make this packet unreliable. It has channel 2 to itself, so it plays no part in
    // the order checked on the other two.
    ASSERT_EQ(kivo->SendPacket(clientPeer_, 2, kivo->CreatePacket(small.data(), 40, 0)), 0);

    std::vector<std::vector<uint8>> received[3];
    ASSERT_TRUE(Pump(
        [&](Host* host, Event& event) {
            if (host == server_ && event.type == EventType::Receive)
                received[event.channelId].emplace_back(event.packet->data,
                                                       event.packet->data + event.packet->dataLength);
        },
        [&] { return received[0].size() + received[1].size() == sizes.size() && received[2].size() == 1; }));
    // Order is promised within a channel, not between channels, so each channel has its own
    // counter. Packets 0 to 4 are looked up as [0][0], [1][0], [0][1], [1][1] and [0][2].
    for (uint32 i = 0, seen[2] = {0, 0}; i < sizes.size(); ++i) {
        const auto& got = received[i % 2][seen[i % 2]++];
        EXPECT_EQ(got, PayloadBytes(i, sizes[i])) << "packet " << i;
    }
    EXPECT_EQ(received[2][0], small);

    bool clientSawDisconnect = false, serverSawDisconnect = false;
    // This starts an exchange that needs both hosts serviced, and each side reports its end with
    // an event of its own.
    kivo->DisconnectPeer(clientPeer_);
    ASSERT_TRUE(Pump(
        [&](Host* host, Event& event) {
            if (event.type == EventType::Disconnect)
                (host == client_ ? clientSawDisconnect : serverSawDisconnect) = true;
        },
        [&] { return clientSawDisconnect && serverSawDisconnect; }));
    EXPECT_EQ(clientPeer_->state, PeerState::Disconnected);
    EXPECT_EQ(serverPeer_->state, PeerState::Disconnected);
}

// Datagrams longer than a host's receive area and a send to port 0 are
// garbage and one peer's trouble, not failures of the service call: on every
// backend the calls go on and the connection still carries a packet.
TEST_F(TwoHosts, GarbageAndAnUnreachablePeerFailNoServiceCall) {
    Connect(1);
    uint16 strangerPort = 0;
    Socket stranger = FreeSocket(&strangerPort);
    ASSERT_NE(stranger, InvalidSocket);
    Address to = LoopbackAddress(serverPort_);
    // The largest length stays below 65507 bytes, the most a UDP datagram can carry over IPv4, so
    // the sends themselves succeed.
    for (uint32 length : {4097u, 8192u, 30000u, 65000u}) {
        std::vector<uint8> bytes(length, 0x5A);
        Buffer buffer = MakeBuffer(bytes.data(), length);
        ASSERT_EQ(kivo->SendSocket(stranger, &to, &buffer, 1), int32(length));
    }
    kivo->DestroySocket(stranger);
    Address nowhere = LoopbackAddress(0);
    // A non-null peer shows just that the attempt was set up; sending to the unusable port is left
    // to the service calls below.
    ASSERT_NE(kivo->ConnectHost(server_, &nowhere, 1), nullptr);

    uint32 failures = 0;
    // Pump is not used here because it takes a negative result for "no more events" and would hide
    // the very failures being counted.
    for (int call = 0; call < 20; ++call) {
        Event event;
        failures += kivo->ServiceHost(server_, &event, 5) < 0 ? 1 : 0;
        if (event.type == EventType::Receive)
            kivo->DestroyPacket(event.packet);
    }
    EXPECT_EQ(failures, 0u);

    const char text[] = "still here";
    // The length includes the terminating zero, 11 bytes in all, and the receiving side compares
    // against the same number.
    ASSERT_EQ(kivo->SendPacket(clientPeer_, 0, kivo->CreatePacket(text, sizeof text, PacketFlagReliable)), 0);
    bool delivered = false;
    EXPECT_TRUE(Pump(
        [&](Host* host, Event& event) {
            // The flag is only ever raised, so a later event cannot undo a delivery already seen.
            delivered = delivered || (host == server_ && event.type == EventType::Receive &&
                                      event.packet->dataLength == sizeof text);
        },
        [&] { return delivered; }));
}

TEST_F(TwoHosts, ImmediateDisconnectReachesTheOtherSide) {
    Connect(1);
    kivo->DisconnectPeerNow(clientPeer_);
    // The state has changed before any host is serviced, unlike the graceful disconnection, which
    // needs the exchange to finish first.
    EXPECT_EQ(clientPeer_->state, PeerState::Disconnected);
    bool serverSawDisconnect = false;
    ASSERT_TRUE(Pump(
        [&](Host* host, Event& event) {
            EXPECT_NE(host, client_) << "no event for an immediate disconnection";
            if (event.type == EventType::Disconnect)
                serverSawDisconnect = true;
        },
        [&] { return serverSawDisconnect; }));
}

} // namespace

namespace {

// A dual-stack host on [::] through the extension table, reached by an IPv6
// client on ::1 and by a plain IPv4 one at once: each converses and is seen
// in its own family, on either backend. Skipped where the system gives no
// IPv6 socket on ::1.
TEST_F(Portable, ADualStackHostServesBothFamilies) {
    const KivoExtensions* table = GetKivoExtensions(kivo);
    ASSERT_TRUE(KIVO_HAS_EXTENSION(table, ConnectHostSecureTo));
    Endpoint six{};
    // Port 0 leaves the choice to the system, so the same endpoint can serve the probe and later
    // the client host.
    ASSERT_EQ(0, table->ParseEndpoint("::1", 0, &six));
    // A trial host separates "this machine has no IPv6" from a real fault: failure here skips the
    // test, while the same call failing later is an error.
    Host* probe = table->CreateHostAt(&six, 1, 0, 0);
    if (probe == nullptr)
        GTEST_SKIP() << "no IPv6 socket on ::1 here";
    kivo->DestroyHost(probe);

    Host* server = table->CreateHostAt(nullptr, 4, 0, 0);
    ASSERT_NE(server, nullptr);
    Endpoint bound{};
    // The server was created without a chosen port, so the one it got has to be read back for the
    // clients.
    ASSERT_EQ(0, table->GetHostEndpoint(server, &bound));
    Host* v6 = table->CreateHostAt(&six, 1, 0, 0);
    Host* v4 = kivo->CreateHost(nullptr, 1, 0, 0);
    ASSERT_TRUE(v6 != nullptr && v4 != nullptr);
    // The port is set after the client host has been created from the same endpoint. Set earlier,
    // it would make the client try to bind the server's port.
    six.port = bound.port;
    Address four = LoopbackAddress(bound.port);
    Peer* peers[2] = {table->ConnectHostTo(v6, &six, 1), kivo->ConnectHost(v4, &four, 1)};
    ASSERT_TRUE(peers[0] != nullptr && peers[1] != nullptr);

    std::vector<std::string> families;
    uint32 received = 0;
    bool sent = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (received < 2 && std::chrono::steady_clock::now() < deadline) {
        for (Host* host : {server, v6, v4}) {
            Event event;
            while (kivo->ServiceHost(host, &event, 1) > 0) {
                if (host == server && event.type == EventType::Connect) {
                    Endpoint from{};
                    char text[EndpointTextLength];
                    ASSERT_EQ(0, table->GetPeerEndpoint(event.peer, &from));
                    ASSERT_GT(table->FormatEndpoint(&from, text, sizeof text), 0);
                    families.push_back(std::string(text).substr(0, 5));
                    // The plain Address has room for a 32-bit host, so a peer reached over IPv6
                    // carries a fixed placeholder there, and an IPv4 peer its real address.
                    EXPECT_EQ(from.family == AddressFamily::IPv6 ? IPv6PeerPlaceholder : four.host,
                              event.peer->address.host);
                }
                if (event.type == EventType::Receive) {
                    received += host == server ? 1 : 0;
                    kivo->DestroyPacket(event.packet);
                }
            }
        }
        // Sending waits until both clients are connected, which proves that the server holds the
        // two connections at once. The flag keeps later rounds from sending again.
        if (!sent && peers[0]->state == PeerState::Connected && peers[1]->state == PeerState::Connected) {
            for (Peer* peer : peers)
                ASSERT_EQ(0, kivo->SendPacket(peer, 0, kivo->CreatePacket("hi", 2, PacketFlagReliable)));
            sent = true;
        }
    }
    EXPECT_EQ(2u, received);
    // Either client may connect first, so the list is sorted before comparing; '1' comes before
    // '[' in ASCII. A repeated or missing Connect event would change the list's length and fail
    // the comparison.
    std::sort(families.begin(), families.end());
    EXPECT_EQ((std::vector<std::string>{"127.0", "[::1]"}), families);
    kivo->DestroyHost(v4);
    kivo->DestroyHost(v6);
    kivo->DestroyHost(server);
}

} // namespace
