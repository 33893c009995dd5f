// The relay's bottleneck on a clock the tests move by hand: departures at the
// link's rate, drop-tail, CoDel, one queue shared by every flow, and the TCP
// relay's stream through the same link.
#include "Netsim.h"

#include "NetsimBench.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace KivoNetsim {
namespace {

constexpr std::uint64_t TenMbit = 10000000;

Bottleneck Link(std::uint64_t rate, std::uint64_t queueBytes, bool codel = false) {
    Bottleneck b;
    b.rateBitsPerSecond = rate;
    b.queueBytes = queueBytes;
    b.codel = codel;
    return b;
}

// A datagram of `size` bytes that starts with its number.
std::string Sized(int n, std::size_t size) {
    std::string bytes = Numbered(n) + ":";
    bytes.resize(size, 'x');
    return bytes;
}

int NumberOf(const std::string& bytes) { return std::stoi(bytes.substr(bytes.find(' ') + 1)); }

struct DepartureCase {
    const char* name;
    std::size_t size;
    std::uint64_t rate;
    std::uint32_t delayMs;
    int count;
    std::uint64_t stepMs; // 0: the clock jumps to NextEventMs each time
};

TEST(NetsimBottleneck, ABurstLeavesAtTheLinkRateOnTheSimulatedClock) {
    const DepartureCase cases[] = {
        {"1 ms each", 1250, TenMbit, 0, 50, 0},
        {"0.8 ms each, then 20 ms of propagation", 1000, TenMbit, 20, 50, 0},
        {"full-sized segments, 1.1584 ms each", 1448, TenMbit, 0, 40, 0},
        {"a rate that does not divide a millisecond", 333, 7000000, 5, 60, 0},
        // 1.0000001 ms each: rounding the link's time to the nanosecond
        // would lose the fraction and send each one a millisecond early.
        {"a rate a hair under 10 Mbit/s", 1250, TenMbit - 1, 0, 20, 0},
        {"one datagram on an idle link", 1000, TenMbit, 0, 1, 0},
        {"ten per millisecond", 1250, 10 * TenMbit, 0, 100, 0},
        {"a caller that steps late does not slow the link", 1250, TenMbit, 0, 50, 7},
    };
    for (const DepartureCase& c : cases) {
        Config config;
        config.toServer.bottleneck = Link(c.rate, 1000000);
        config.toServer.delayMs = c.delayMs;
        Bench bench(config);
        UdpSocket client;
        for (int n = 0; n < c.count; ++n)
            client.SendTo(bench.relay.ListenEndpoint(), Sized(n, c.size));
        bench.Advance(0);
        const std::uint64_t start = bench.now;
        std::vector<std::uint64_t> arrivals;
        for (int steps = 0; int(arrivals.size()) < c.count && steps < 10000; ++steps) {
            for (const auto& [bytes, from] : bench.server.ReceiveAll()) {
                ASSERT_EQ(NumberOf(bytes), int(arrivals.size())) << c.name;
                arrivals.push_back(bench.now - start);
            }
            if (int(arrivals.size()) == c.count)
                break;
            std::uint64_t next = bench.relay.NextEventMs();
            ASSERT_GT(next, bench.now) << c.name << ": a Step left work it could do";
            bench.Advance(c.stepMs == 0 ? next - bench.now : c.stepMs);
        }
        ASSERT_EQ(int(arrivals.size()), c.count) << c.name;
        for (int n = 0; n < c.count; ++n) {
            // The n-th datagram's last bit leaves (n + 1) * size * 8 / rate after the start.
            std::uint64_t bitsTimesMs = std::uint64_t(n + 1) * c.size * 8 * 1000;
            std::uint64_t expected = (bitsTimesMs + c.rate - 1) / c.rate + c.delayMs;
            if (c.stepMs != 0)
                expected = (expected + c.stepMs - 1) / c.stepMs * c.stepMs; // the first step at or after it
            ASSERT_EQ(arrivals[std::size_t(n)], expected) << c.name << ", datagram " << n;
        }
        EXPECT_EQ(bench.relay.stats().toServer.link.bytesPassed, c.size * std::size_t(c.count)) << c.name;
        EXPECT_EQ(bench.relay.stats().toClient.link.passed, 0u) << c.name << ": the other way has no bottleneck";
    }
}

TEST(NetsimBottleneck, AFullQueueDropsTheTailAndCountsIt) {
    Config config;
    config.toServer.bottleneck = Link(TenMbit, 10000);
    Bench bench(config);
    std::vector<std::string> reasons;
    bench.relay.SetObserver([&](const Decision& d) { reasons.push_back(d.reason); });
    UdpSocket client;
    // One goes on the link at once, ten fill the queue, nine find it full.
    for (int n = 0; n < 20; ++n)
        client.SendTo(bench.relay.ListenEndpoint(), Sized(n, 1000));
    bench.Advance(0);
    const LinkStats& link = bench.relay.stats().toServer.link;
    EXPECT_EQ(link.droppedFull, 9u);
    EXPECT_EQ(link.queuedBytes, 10000u);
    EXPECT_EQ(link.highWaterBytes, 10000u);
    EXPECT_EQ(bench.relay.Flows().at(0).toServer.droppedFull, 9u);
    std::vector<std::string> expected(10, "queue");
    expected[0] = ""; // the one on the link
    EXPECT_EQ(reasons, expected) << "the drops are reported as they happen, the rest as they go on the link";
    bench.Advance(9); // 8.8 ms: all eleven have left
    auto got = bench.server.ReceiveAll();
    ASSERT_EQ(got.size(), 11u);
    for (int n = 0; n < 11; ++n)
        EXPECT_EQ(NumberOf(got[std::size_t(n)].first), n) << "the tail is what was dropped";
    EXPECT_EQ(link.queuedBytes, 0u);
    // Once it has drained, the queue takes datagrams again.
    client.SendTo(bench.relay.ListenEndpoint(), Sized(20, 1000));
    bench.Advance(1); // read: on the link at once, for 0.8 ms
    bench.Advance(1);
    EXPECT_EQ(bench.server.ReceiveAll().size(), 1u);
    EXPECT_EQ(link.passed, 12u);
    EXPECT_EQ(link.droppedFull, 9u);
}

struct CodelCase {
    const char* name;
    std::uint64_t rate;
    int standing;        // datagrams queued behind the first at the start
    std::uint64_t feedMs; // one more every feedMs after (0 = none)
    bool codel;
    std::vector<std::uint64_t> dropsAtMs; // after the start
};

// 1250 bytes at 10 Mbit/s take the link for 1 ms each, so a standing queue
// of n datagrams fed at that pace holds each one for n ms.
TEST(NetsimBottleneck, CodelDropsOnlyWhenTheQueueStaysAboveTargetForAnInterval) {
    const CodelCase cases[] = {
        {"a standing queue below the target", TenMbit, 3, 1, true, {}},
        {"a burst above the target for less than an interval", TenMbit, 40, 0, true, {}},
        // 10 ms each: the one datagram waiting is older than the target, but
        // one datagram is no standing queue.
        {"a slow link with one datagram waiting", TenMbit / 10, 1, 10, true, {}},
        // The queue's delay reaches 5 ms when the fifth datagram leaves; an
        // interval later the first drop; then one 100 / sqrt(count) ms after
        // the one before (at the next departure), each a millisecond off the
        // queue, until it is below 5 ms.
        {"a standing queue of 12 ms is cut to below the target", TenMbit, 12, 1, true,
         {105, 205, 276, 334, 384, 429, 469, 507}},
        {"the same queue under drop-tail alone", TenMbit, 12, 1, false, {}},
    };
    for (const CodelCase& c : cases) {
        Config config;
        config.toServer.bottleneck = Link(c.rate, 1000000, c.codel);
        Bench bench(config);
        const std::uint64_t start = bench.now;
        std::vector<std::uint64_t> dropsAt;
        bench.relay.SetObserver([&](const Decision& d) {
            if (d.dropped)
                dropsAt.push_back(bench.now - start);
        });
        UdpSocket client;
        int sent = 0;
        for (; sent <= c.standing; ++sent)
            client.SendTo(bench.relay.ListenEndpoint(), Sized(sent, 1250));
        bench.Advance(0);
        std::size_t received = 0;
        for (int ms = 1; ms <= 1000; ++ms) {
            if (c.feedMs != 0 && ms % c.feedMs == 0)
                client.SendTo(bench.relay.ListenEndpoint(), Sized(sent++, 1250));
            bench.Advance(1);
            received += bench.server.ReceiveAll().size();
        }
        const LinkStats& link = bench.relay.stats().toServer.link;
        EXPECT_EQ(dropsAt, c.dropsAtMs) << c.name;
        EXPECT_EQ(link.droppedCodel, c.dropsAtMs.size()) << c.name;
        EXPECT_EQ(link.droppedFull, 0u) << c.name;
        EXPECT_EQ(link.passed + link.droppedCodel + link.queuedBytes / 1250, std::uint64_t(sent))
            << c.name << ": every datagram passed, was dropped or waits";
        EXPECT_GE(received + 1, link.passed) << c.name << ": all but the one on the link have arrived";
    }
}

TEST(NetsimBottleneck, ClientsShareOneQueueAndOneRate) {
    Config config;
    config.toServer.bottleneck = Link(TenMbit, 12500);
    Bench bench(config);
    UdpSocket first, second;
    // The first client's burst takes the link and 7 places in the queue; the
    // second's finds 3 left and waits behind the first's.
    for (int n = 0; n < 8; ++n)
        first.SendTo(bench.relay.ListenEndpoint(), Sized(n, 1250));
    for (int n = 100; n < 108; ++n)
        second.SendTo(bench.relay.ListenEndpoint(), Sized(n, 1250));
    bench.Advance(0);
    std::vector<int> order;
    for (int ms = 1; ms <= 12; ++ms) {
        bench.Advance(1);
        auto got = bench.server.ReceiveAll();
        ASSERT_EQ(got.size(), ms <= 11 ? 1u : 0u) << "one datagram a millisecond between them, at " << ms;
        for (const auto& [bytes, from] : got)
            order.push_back(NumberOf(bytes));
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 100, 101, 102}));
    const std::vector<FlowStats>& flows = bench.relay.Flows();
    ASSERT_EQ(flows.size(), 2u);
    EXPECT_EQ(flows[0].toServer.passed, 8u);
    EXPECT_EQ(flows[0].toServer.droppedFull, 0u);
    EXPECT_EQ(flows[0].toServer.highWaterBytes, 8750u);
    EXPECT_EQ(flows[1].toServer.passed, 3u);
    EXPECT_EQ(flows[1].toServer.droppedFull, 5u);
    EXPECT_EQ(bench.relay.stats().toServer.link.highWaterBytes, 12500u);
}

TEST(NetsimBottleneck, RefusesSettingsThatCannotWork) {
    struct Bad {
        const char* name;
        Bottleneck link;
        bool tcp;
    } cases[] = {
        {"a rate without a queue", Link(TenMbit, 0), false},
        {"a queue without a rate", Link(0, 10000), false},
        {"CoDel without a rate", Link(0, 0, true), false},
        {"a queue smaller than a TCP segment's share", Link(TenMbit, 2000), true},
    };
    for (const Bad& c : cases) {
        Config config;
        config.server = Endpoint{Loopback1, 9};
        config.toClient.bottleneck = c.link;
        config.tcp.enabled = c.tcp;
        config.tcp.server = Endpoint{Loopback1, 9};
        Relay relay(config);
        std::string error;
        EXPECT_FALSE(relay.Open(&error)) << c.name;
        EXPECT_NE(error.find("server->client"), std::string::npos) << c.name << ": " << error;
    }
}

// A non-blocking TCP socket on loopback.
class TcpSocket {
public:
    explicit TcpSocket(int fd = -1) : fd_(fd) {}
    ~TcpSocket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    static int Listening() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sin = Address(Endpoint{Loopback1, 0});
        ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        ::listen(fd, 4);
        return fd;
    }
    static int Connecting(const Endpoint& to) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sin = Address(to);
        ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        return fd;
    }
    int fd() const { return fd_; }
    void Reset(int fd) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    Endpoint endpoint() const {
        sockaddr_in sin{};
        socklen_t length = sizeof sin;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &length);
        return Endpoint{ntohl(sin.sin_addr.s_addr), ntohs(sin.sin_port)};
    }
    // Writes what the socket takes of bytes from *offset on.
    void SendSome(const std::string& bytes, std::size_t* offset) const {
        while (*offset < bytes.size()) {
            ssize_t sent = ::send(fd_, bytes.data() + *offset, bytes.size() - *offset, MSG_NOSIGNAL);
            if (sent <= 0)
                return;
            *offset += std::size_t(sent);
        }
    }
    // Appends what is waiting; true once the other side's end has come.
    bool ReceiveSome(std::string* into) const {
        char chunk[16384];
        for (;;) {
            ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got == 0)
                return true;
            if (got < 0)
                return false;
            into->append(chunk, std::size_t(got));
        }
    }

private:
    static sockaddr_in Address(const Endpoint& endpoint) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(endpoint.ip);
        sin.sin_port = htons(endpoint.port);
        return sin;
    }
    int fd_;
};

std::string Pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed;
    for (char& byte : bytes) {
        x = x * 1664525u + 1013904223u;
        byte = char(x >> 24);
    }
    return bytes;
}

// A TCP stream each way through a 10 Mbit/s bottleneck while UDP datagrams
// arrive at twice the link's rate in the same direction: the datagrams are
// dropped, the stream's bytes never are.
TEST(NetsimBottleneck, TcpRelayCarriesAStreamIntactThroughTheSharedLink) {
    for (bool codel : {false, true}) {
        SCOPED_TRACE(codel ? "CoDel" : "drop-tail");
        TcpSocket listener(TcpSocket::Listening());
        Config config;
        config.toServer.bottleneck = Link(TenMbit, 30000, codel);
        config.toClient.bottleneck = Link(TenMbit, 30000, codel);
        config.toServer.delayMs = config.toClient.delayMs = 10;
        config.tcp.enabled = true;
        config.tcp.server = listener.endpoint();
        Bench bench(config);
        const std::uint64_t share = 15000; // half the queue, the default

        const std::string request = Pattern(100000, 1), reply = Pattern(20000, 2);
        TcpSocket client(TcpSocket::Connecting(bench.relay.TcpListenEndpoint())), server;
        UdpSocket udp;
        std::string atServer, atClient;
        std::size_t requestSent = 0, replySent = 0;
        bool requestEnded = false, replyEnded = false, clientShut = false, serverShut = false;
        const std::uint64_t start = bench.now;
        std::uint64_t requestDoneAt = 0;
        for (int ms = 0; ms < 20000 && !replyEnded; ++ms) {
            if (ms < 300)
                for (int n = 0; n < 2; ++n)
                    udp.SendTo(bench.relay.ListenEndpoint(), Sized(ms * 2 + n, 1250));
            bench.Advance(1);
            bench.server.ReceiveAll();
            if (server.fd() < 0)
                server.Reset(::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            client.SendSome(request, &requestSent);
            if (requestSent == request.size() && !clientShut)
                clientShut = ::shutdown(client.fd(), SHUT_WR) == 0;
            if (server.fd() >= 0 && !requestEnded && server.ReceiveSome(&atServer)) {
                requestEnded = true;
                requestDoneAt = bench.now;
            }
            if (requestEnded) {
                server.SendSome(reply, &replySent);
                if (replySent == reply.size() && !serverShut)
                    serverShut = ::shutdown(server.fd(), SHUT_WR) == 0;
            }
            replyEnded = client.ReceiveSome(&atClient);
        }
        ASSERT_TRUE(replyEnded);
        EXPECT_TRUE(atServer == request) << "the request arrived changed: " << atServer.size() << " bytes";
        EXPECT_TRUE(atClient == reply) << "the reply arrived changed: " << atClient.size() << " bytes";
        // 100000 bytes take the link for at least 80 ms, then 10 ms on the way.
        EXPECT_GE(requestDoneAt - start, 90u);

        bench.Advance(1);
        const Stats& stats = bench.relay.stats();
        EXPECT_EQ(stats.tcpFinished, 1u);
        EXPECT_EQ(stats.tcpAborted, 0u);
        EXPECT_EQ(stats.toServer.tcpBytesWritten, request.size());
        EXPECT_EQ(stats.toClient.tcpBytesWritten, reply.size());
        const std::vector<FlowStats>& flows = bench.relay.Flows();
        ASSERT_EQ(flows.size(), 2u);
        const FlowStats& stream = flows[0].tcp ? flows[0] : flows[1];
        const FlowStats& datagrams = flows[0].tcp ? flows[1] : flows[0];
        EXPECT_EQ(stream.toServer.bytesPassed, request.size());
        EXPECT_EQ(stream.toServer.droppedFull + stream.toServer.droppedCodel, 0u);
        EXPECT_LE(stream.toServer.highWaterBytes, share);
        EXPECT_GT(datagrams.toServer.droppedFull + datagrams.toServer.droppedCodel, 0u);
        EXPECT_GT(datagrams.toServer.passed, 0u) << "the stream left the datagrams no room";
        if (codel) {
            EXPECT_GT(stream.toServer.markedCodel, 0u) << "CoDel would have dropped some of the stream";
        }
    }
}

// Without a bottleneck the relay's buffer is all that bounds a connection: a
// receiver that stops reading holds the relay to it, and once it reads again
// nothing is missing.
TEST(NetsimBottleneck, TcpRelayHoldsAtMostItsBufferWhileTheReceiverStopsReading) {
    TcpSocket listener(TcpSocket::Listening());
    Config config;
    config.tcp.enabled = true;
    config.tcp.server = listener.endpoint();
    config.tcp.bufferBytes = 65536;
    Bench bench(config);
    // More than the kernel's buffers on the way take, so the relay's fills.
    const std::string stream = Pattern(8 << 20, 3);
    TcpSocket client(TcpSocket::Connecting(bench.relay.TcpListenEndpoint())), server;
    const DirectionStats& way = bench.relay.stats().toServer;
    std::size_t sent = 0;
    std::string received;
    bool shut = false, ended = false;
    std::uint64_t mostHeld = 0;
    for (int ms = 0; ms < 20000 && !ended; ++ms) {
        bench.Advance(1);
        if (server.fd() < 0)
            server.Reset(::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        client.SendSome(stream, &sent);
        if (sent == stream.size() && !shut)
            shut = ::shutdown(client.fd(), SHUT_WR) == 0;
        mostHeld = std::max(mostHeld, way.tcpBytesRead - way.tcpBytesWritten);
        if (ms >= 200 && server.fd() >= 0) // the receiver wakes up
            ended = server.ReceiveSome(&received);
    }
    EXPECT_EQ(mostHeld, config.tcp.bufferBytes) << "the relay filled its buffer and read no further";
    ASSERT_TRUE(ended);
    EXPECT_TRUE(received == stream) << received.size() << " bytes of " << stream.size();
    EXPECT_EQ(way.tcpBytesRead, stream.size());
}

} // namespace
} // namespace KivoNetsim
