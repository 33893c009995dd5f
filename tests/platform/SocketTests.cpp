// Sockets of the POSIX backend over loopback: what only this backend can
// show (descriptors, blocking modes, descriptors past FD_SETSIZE, a refused
// earlier send read as 0) and what the interface object does not reach (the
// batch read). Datagram contents, the clock and the resolver are checked
// through the interface object on every platform, in tests/portable.
#include "support/Descriptors.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>

namespace {

using namespace Kivo;
using namespace KivoTest;

in_addr_t BoundHost(int fd) {
    sockaddr_in sin{};
    socklen_t length = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &length);
    return sin.sin_addr.s_addr;
}

bool Listening(int fd) {
    int value = 0;
    socklen_t length = sizeof value;
    getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length);
    return value != 0;
}

Buffer MakeBuffer(void* data, size_t length) {
    Buffer buffer;
    buffer.data = data;
    buffer.dataLength = length;
    return buffer;
}

// A wait as this thread saw it: how long it took on the library's clock, and
// whether the thread slept in it (gave up the processor of its own accord),
// which a call that finds the socket ready, or is told not to wait, never
// does, however fast or slow the machine.
struct WaitSeen {
    int32 result;
    uint32 milliseconds;
    bool slept;
};
WaitSeen TimedWait(Socket socket, WaitCondition* condition, uint32 timeout) {
    rusage before{};
    rusage after{};
    getrusage(RUSAGE_THREAD, &before);
    const uint32 start = GetTime();
    const int32 result = WaitSocket(socket, condition, timeout);
    const uint32 took = GetTime() - start;
    getrusage(RUSAGE_THREAD, &after);
    return WaitSeen{result, took, after.ru_nvcsw != before.ru_nvcsw};
}

// Waits for a datagram on socket; false when none arrives within a second.
bool AwaitDatagram(Socket socket) {
    WaitCondition condition = WaitCondition::Receive;
    return WaitSocket(socket, &condition, 1000) == 0 && condition == WaitCondition::Receive;
}

class PlatformSockets : public ::testing::Test {
protected:
    // A datagram socket on 127.0.0.1 with a system-chosen port.
    Socket MakeLoopbackDatagram() {
        Address address = Loopback(0);
        Socket socket = CreateSocket(SocketType::Datagram, &address);
        EXPECT_NE(InvalidSocket, socket);
        return socket;
    }
    int32 SendText(Socket from, Socket to, const std::string& text) {
        Address destination = Loopback(BoundPort(to));
        Buffer buffer = MakeBuffer(const_cast<char*>(text.data()), text.size());
        return SendSocket(from, &destination, &buffer, 1);
    }

    NetworkScope network;
};

TEST_F(PlatformSockets, DatagramWithoutAddressIsNonBlockingOnASystemPort) {
    Socket socket = CreateSocket(SocketType::Datagram, nullptr);
    ASSERT_NE(InvalidSocket, socket);
    EXPECT_NE(0, fcntl(socket, F_GETFL) & O_NONBLOCK);
    EXPECT_NE(0, BoundPort(socket));
    EXPECT_EQ(htonl(INADDR_ANY), BoundHost(socket));
    DestroySocket(socket);
}

TEST_F(PlatformSockets, StreamListensOnlyWhenGivenAnAddress) {
    Address address = Loopback(0);
    Socket listener = CreateSocket(SocketType::Stream, &address);
    Socket plain = CreateSocket(SocketType::Stream, nullptr);
    ASSERT_NE(InvalidSocket, listener);
    ASSERT_NE(InvalidSocket, plain);
    EXPECT_TRUE(Listening(listener));
    EXPECT_FALSE(Listening(plain));
    EXPECT_NE(0, BoundPort(plain)) << "bound even without an address";
    // Stream sockets stay blocking; only datagram sockets are switched over.
    EXPECT_EQ(0, fcntl(listener, F_GETFL) & O_NONBLOCK);
    DestroySocket(listener);
    DestroySocket(plain);
}

TEST_F(PlatformSockets, TakenPortFailsWithoutLeakingADescriptor) {
    for (SocketType type : {SocketType::Datagram, SocketType::Stream}) {
        Address address = Loopback(0);
        Socket holder = CreateSocket(type, &address);
        ASSERT_NE(InvalidSocket, holder);
        Address taken = Loopback(BoundPort(holder));
        int before = OpenDescriptorCount();
        EXPECT_EQ(InvalidSocket, CreateSocket(type, &taken)) << "type " << uint32(type);
        EXPECT_EQ(before, OpenDescriptorCount()) << "type " << uint32(type) << ": the failed socket was left open";
        DestroySocket(holder);
    }
}

// Initialize and Deinitialize nest: sockets can be made only while at least
// one start is outstanding, and a surplus Deinitialize does not go below zero.
TEST(PlatformNetworkLayer, SocketsNeedAnOutstandingStart) {
    auto canCreate = [] {
        Socket socket = CreateSocket(SocketType::Datagram, nullptr);
        DestroySocket(socket);
        return socket != InvalidSocket;
    };
    EXPECT_FALSE(canCreate()) << "not started yet";
    EXPECT_EQ(0, Initialize());
    EXPECT_EQ(0, Initialize());
    EXPECT_TRUE(canCreate());
    Deinitialize();
    EXPECT_TRUE(canCreate()) << "one start is still outstanding";
    Deinitialize();
    EXPECT_FALSE(canCreate());
    Deinitialize(); // surplus
    EXPECT_EQ(0, Initialize());
    EXPECT_TRUE(canCreate()) << "a surplus Deinitialize must not swallow the next start";
    Deinitialize();
}

TEST_F(PlatformSockets, StreamConnectAcceptRoundTrip) {
    Address address = Loopback(0);
    Socket listener = CreateSocket(SocketType::Stream, &address);
    Socket client = CreateSocket(SocketType::Stream, nullptr);
    ASSERT_NE(InvalidSocket, listener);
    ASSERT_NE(InvalidSocket, client);
    Address server = Loopback(BoundPort(listener));
    ASSERT_EQ(0, ConnectSocket(client, &server));

    Address remote{0, 0};
    Socket accepted = AcceptSocket(listener, &remote);
    ASSERT_NE(InvalidSocket, accepted);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), remote.host);
    EXPECT_EQ(BoundPort(client), remote.port);

    char text[] = "stream";
    Buffer out = MakeBuffer(text, sizeof text);
    EXPECT_EQ(int32(sizeof text), SendSocket(client, nullptr, &out, 1));
    char got[sizeof text] = {};
    Buffer in = MakeBuffer(got, sizeof got);
    ASSERT_TRUE(AwaitDatagram(accepted));
    EXPECT_EQ(int32(sizeof text), ReceiveSocket(accepted, nullptr, &in, 1));
    EXPECT_STREQ("stream", got);

    DestroySocket(accepted);
    DestroySocket(client);
    DestroySocket(listener);
}

TEST_F(PlatformSockets, ConnectToAClosedPortFails) {
    Address address = Loopback(0);
    Socket listener = CreateSocket(SocketType::Stream, &address);
    ASSERT_NE(InvalidSocket, listener);
    Address closed = Loopback(BoundPort(listener));
    DestroySocket(listener);
    Socket client = CreateSocket(SocketType::Stream, nullptr);
    ASSERT_NE(InvalidSocket, client);
    EXPECT_EQ(-1, ConnectSocket(client, &closed));
    DestroySocket(client);
}

TEST_F(PlatformSockets, SendWithoutAnyDestinationFails) {
    Socket socket = MakeLoopbackDatagram();
    char text[] = "x";
    Buffer out = MakeBuffer(text, 1);
    EXPECT_EQ(-1, SendSocket(socket, nullptr, &out, 1)) << "unconnected and no address";
    DestroySocket(socket);
}

// A batch read takes what is waiting in arrival order, each datagram with its
// length and sender; one cut short is marked and the ones after it are kept.
TEST_F(PlatformSockets, BatchReadTakesWaitingDatagramsInOrder) {
    Socket sender = MakeLoopbackDatagram();
    Socket receiver = MakeLoopbackDatagram();
    ReceivedDatagram entries[4];
    uint8 areas[4][8];
    for (int i = 0; i < 4; ++i)
        entries[i] = ReceivedDatagram{areas[i], sizeof areas[i], 0, Endpoint{}, 0};
    bool emptied = true;
    EXPECT_EQ(0, ReceiveSocketBatch(receiver, entries, 4, &emptied)) << "nothing waiting";

    for (const char* text : {"a", "bb", "too long for it", "dddd", "e"})
        ASSERT_GT(SendText(sender, receiver, text), 0);
    ASSERT_TRUE(AwaitDatagram(receiver));
    const std::vector<int32> lengths{1, 2, -1, 4};
    ASSERT_EQ(4, ReceiveSocketBatch(receiver, entries, 4, &emptied));
    EXPECT_FALSE(emptied) << "a full batch cannot know what is behind it";
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(lengths[size_t(i)], entries[i].length) << "entry " << i;
        EXPECT_EQ(BoundPort(sender), entries[i].address.port);
        EXPECT_EQ(Loopback(0).host, AddressFromEndpoint(entries[i].address).host);
    }
    EXPECT_EQ("bb", std::string(reinterpret_cast<char*>(areas[1]), 2));
    EXPECT_EQ("dddd", std::string(reinterpret_cast<char*>(areas[3]), 4));
    ASSERT_EQ(1, ReceiveSocketBatch(receiver, entries, 4, &emptied)) << "the fifth stayed in the socket";
    EXPECT_EQ('e', char(areas[0][0]));
    EXPECT_TRUE(emptied);
    EXPECT_EQ(0, ReceiveSocketBatch(receiver, entries, 4, &emptied));
    DestroySocket(sender);
    DestroySocket(receiver);
}

// A segmented run reaches a coalescing socket as one entry that says how
// long each of its datagrams is, and any other socket as one entry per
// datagram: either way the same datagrams, in order, from the same sender.
TEST_F(PlatformSockets, ARunArrivesWholeOnlyWhereCoalescingIsOn) {
    std::vector<std::vector<uint8>> run;
    for (uint8 i = 0; i < 5; ++i)
        run.push_back(std::vector<uint8>(100, uint8('a' + i)));
    run.push_back(std::vector<uint8>(40, 'z'));
    for (bool coalescing : {true, false}) {
        SCOPED_TRACE(coalescing ? "coalescing" : "plain");
        RawSocket sender;
        Socket receiver = MakeLoopbackDatagram();
        if (coalescing && !EnableReceiveCoalescing(receiver))
            GTEST_SKIP() << "no receive coalescing on this system";
        if (!sender.SendRun(Loopback(BoundPort(receiver)), run))
            GTEST_SKIP() << "no segmentation offload on this system";
        ASSERT_TRUE(AwaitDatagram(receiver));
        std::vector<std::vector<uint8>> areas(8, std::vector<uint8>(CoalescedBufferSize));
        ReceivedDatagram entries[8];
        for (int i = 0; i < 8; ++i)
            entries[i] = ReceivedDatagram{areas[size_t(i)].data(), CoalescedBufferSize, 0, Endpoint{}, 0};
        std::vector<std::vector<uint8>> datagrams;
        bool emptied = false;
        int32 reads = 0;
        for (int call = 0; call < 8 && !emptied; ++call) {
            int32 count = ReceiveSocketBatch(receiver, entries, 8, &emptied);
            ASSERT_GE(count, 0);
            reads += count;
            for (int32 i = 0; i < count; ++i) {
                EXPECT_EQ(sender.port(), entries[i].address.port);
                const uint32 length = uint32(entries[i].length);
                const uint32 step = entries[i].segment != 0 ? entries[i].segment : length;
                for (uint32 at = 0; at < length; at += step) {
                    const uint8* start = entries[i].data + at;
                    datagrams.emplace_back(start, start + std::min(step, length - at));
                }
            }
        }
        EXPECT_EQ(run, datagrams);
        EXPECT_EQ(coalescing ? 1 : 6, reads);
        if (coalescing) {
            EXPECT_EQ(100u, entries[0].segment);
        }
        DestroySocket(receiver);
    }
}

// What is ready is reported without sleeping, whatever the time-out; with
// nothing ready the wait sleeps out its time-out on the library's clock. A
// time-out of 0 only looks.
TEST_F(PlatformSockets, WaitReportsWhatIsReadyOrTimesOut) {
    struct Case {
        const char* name;
        bool dataWaiting;
        WaitCondition asked;
        uint32 timeout;
        WaitCondition expected;
        bool sleeps;
    };
    const Case cases[] = {
        {"data waiting", true, WaitCondition::Receive, 60000, WaitCondition::Receive, false},
        {"time-out", false, WaitCondition::Receive, 100, WaitCondition::None, true},
        {"poll only", false, WaitCondition::Receive, 0, WaitCondition::None, false},
        {"writable", false, WaitCondition::Send | WaitCondition::Receive, 60000, WaitCondition::Send, false},
        {"both", true, WaitCondition::Send | WaitCondition::Receive, 60000,
         WaitCondition::Send | WaitCondition::Receive, false},
    };
    for (const Case& c : cases) {
        Socket sender = MakeLoopbackDatagram();
        Socket receiver = MakeLoopbackDatagram();
        if (c.dataWaiting) {
            ASSERT_EQ(4, SendText(sender, receiver, "ping"));
            ASSERT_TRUE(AwaitDatagram(receiver)) << c.name;
        }
        WaitCondition condition = c.asked;
        const WaitSeen seen = TimedWait(receiver, &condition, c.timeout);
        EXPECT_EQ(0, seen.result) << c.name;
        EXPECT_EQ(c.expected, condition) << c.name;
        EXPECT_EQ(c.sleeps, seen.slept) << c.name;
        if (c.sleeps) {
            EXPECT_GE(seen.milliseconds, c.timeout) << c.name << ": woke before its time-out";
            // A bound no scheduling delay comes near, against a wrong unit.
            EXPECT_LT(seen.milliseconds, 100 * c.timeout) << c.name;
        }
        DestroySocket(sender);
        DestroySocket(receiver);
    }
}

TEST_F(PlatformSockets, WaitOnABadSocketFailsAndKeepsTheCondition) {
    Socket closed = MakeLoopbackDatagram();
    DestroySocket(closed);
    for (Socket socket : {InvalidSocket, closed}) {
        WaitCondition condition = WaitCondition::Receive;
        EXPECT_EQ(-1, WaitSocket(socket, &condition, 0)) << "socket " << socket;
        EXPECT_EQ(WaitCondition::Receive, condition) << "socket " << socket;
    }
}

// select() cannot watch a descriptor at or above FD_SETSIZE (1024); a busy
// process has such descriptors, so the wait must not depend on the number.
TEST_F(PlatformSockets, WaitAndReceiveOnAHighDescriptor) {
    const int high = 2000;
    rlimit limit{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    if (limit.rlim_cur <= rlim_t(high)) {
        if (limit.rlim_max <= rlim_t(high))
            GTEST_SKIP() << "descriptor limit " << limit.rlim_max << " is too low";
        limit.rlim_cur = high + 1;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
    }
    Socket sender = MakeLoopbackDatagram();
    Socket original = MakeLoopbackDatagram();
    ASSERT_EQ(high, ::dup2(original, high));
    DestroySocket(original);

    WaitCondition condition = WaitCondition::Receive;
    EXPECT_EQ(0, WaitSocket(high, &condition, 0));
    EXPECT_EQ(WaitCondition::None, condition);

    ASSERT_EQ(4, SendText(sender, high, "high"));
    condition = WaitCondition::Receive;
    EXPECT_EQ(0, WaitSocket(high, &condition, 1000));
    EXPECT_EQ(WaitCondition::Receive, condition);
    char data[8] = {};
    Buffer in = MakeBuffer(data, sizeof data);
    EXPECT_EQ(4, ReceiveSocket(high, nullptr, &in, 1));
    EXPECT_STREQ("high", data);

    DestroySocket(high);
    DestroySocket(sender);
}

// Linux reports a datagram refused by its destination (ICMP port
// unreachable) on the next receive of a connected socket as ECONNREFUSED;
// like the Winsock reset it is not a failure, and the socket goes on working.
TEST_F(PlatformSockets, RefusedEarlierSendIsNotAFailure) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    uint16 unused;
    {
        RawSocket probe; // borrow a free port, then give it back
        unused = probe.port();
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(unused);
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer));
    ASSERT_EQ(1, ::send(fd, "x", 1, 0));

    pollfd entry{fd, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&entry, 1, 1000)) << "no refusal reported";
    ASSERT_NE(0, entry.revents & POLLERR) << "no refusal reported";
    char data[8] = {};
    Buffer in = MakeBuffer(data, sizeof data);
    Address from{0x01020304u, 99};
    EXPECT_EQ(0, ReceiveSocket(fd, &from, &in, 1));
    EXPECT_EQ(0x01020304u, from.host);

    // Someone takes the port and answers: the next receive gets it normally.
    int answer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(0, ::bind(answer, reinterpret_cast<sockaddr*>(&peer), sizeof peer));
    sockaddr_in self{};
    socklen_t length = sizeof self;
    getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length);
    ASSERT_EQ(2, ::sendto(answer, "ok", 2, 0, reinterpret_cast<sockaddr*>(&self), sizeof self));
    ASSERT_TRUE(AwaitDatagram(fd));
    EXPECT_EQ(2, ReceiveSocket(fd, &from, &in, 1));
    EXPECT_EQ(unused, from.port);
    ::close(answer);
    ::close(fd);
}

} // namespace
