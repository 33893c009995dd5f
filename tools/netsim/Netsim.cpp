// The impairment relay. One listening socket faces the clients; each client
// address gets a session with its own socket towards the server. Datagrams
// are read without blocking and run through the direction's impairments;
// where the direction has a bottleneck they wait in its one queue for the
// link, then go with their delay into one time-ordered queue of held
// datagrams, which Step empties as their times come. The TCP relay's
// segments take the same bottleneck and the same held queue. Only Step's
// caller moves time, so the same code serves tests that drive it beside
// other hosts and the program that runs it alone.
#include "Netsim.h"
#include "Bottleneck.h"
#include "Pcap.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <queue>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace KivoNetsim {

namespace {

// The size of the shared read buffer. A UDP length field has 16 bits, so a payload is always
// shorter than this and recvfrom cannot cut one off. Open also uses it as the upper bound of a TCP
// segment.
constexpr std::size_t MaximumDatagram = 65536;
// Bounds the datagrams read from one socket in one Step, so one flooding
// sender cannot keep Step from sending what is due.
constexpr int ReadsPerSocket = 4096;
// The same for one TCP socket's reads and the TCP listener's accepts.
constexpr int TcpReadsPerStep = 64;
// What is not accepted in one Step stays in the kernel's listen backlog and is reported again by
// the next poll.
constexpr int AcceptsPerStep = 16;
// Asked for in both directions: OpenSocket uses it for the send buffer as well as the receive
// buffer.
constexpr int ReceiveBufferBytes = 4 * 1024 * 1024;

// A socket address of either family.
struct SocketName {
    // The family field lies at the same place in all three views, so `any` can be asked for the
    // family before v4 or v6 is read.
    union {
        sockaddr any;
        sockaddr_in v4;
        sockaddr_in6 v6;
    };
    // Starts at the largest size because recvfrom and getsockname take it as the room available
    // and then overwrite it with the length used. A SocketName that has received an address must
    // therefore not be reused for another receive.
    socklen_t length = sizeof v6;
    SocketName() { std::memset(&v6, 0, sizeof v6); }
};

// Endpoint keeps address and port in host byte order; the swap to network order happens here and
// is undone in FromSocketAddress. For IPv6 the ip field is ignored and the address is ::1.
SocketName ToSocketAddress(const Endpoint& endpoint) {
    SocketName name;
    if (endpoint.ipv6) {
        name.v6.sin6_family = AF_INET6;
        name.v6.sin6_addr = in6addr_loopback;
        name.v6.sin6_port = htons(endpoint.port);
        name.length = sizeof name.v6;
    } else {
        name.v4.sin_family = AF_INET;
        name.v4.sin_addr.s_addr = htonl(endpoint.ip);
        name.v4.sin_port = htons(endpoint.port);
        name.length = sizeof name.v4;
    }
    return name;
}

// A sender: every IPv6 address reads as ::1, as the relay's sockets are
// bound to loopback alone.
Endpoint FromSocketAddress(const SocketName& name) {
    if (name.any.sa_family == AF_INET6)
        return Loopback6(ntohs(name.v6.sin6_port));
    return Endpoint{ntohl(name.v4.sin_addr.s_addr), ntohs(name.v4.sin_port)};
}

// The ip field does not count for IPv6, where each address is taken as ::1 and the port alone
// tells two endpoints apart.
bool SameEndpoint(const Endpoint& a, const Endpoint& b) {
    return a.ipv6 == b.ipv6 && (a.ipv6 || a.ip == b.ip) && a.port == b.port;
}

std::uint64_t EndpointKey(const Endpoint& endpoint) {
    return endpoint.ipv6 ? (std::uint64_t(1) << 48) | endpoint.port : (std::uint64_t(endpoint.ip) << 16) | endpoint.port;
}

// A non-blocking datagram socket bound to ip:port, or -1 with errno set.
int OpenSocket(const Endpoint& bindTo) {
    int fd = ::socket(bindTo.ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int size = ReceiveBufferBytes;
    // Forcing past the system cap needs privileges; the plain request is the fallback.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    SocketName name = ToSocketAddress(bindTo);
    if (::bind(fd, &name.any, name.length) != 0) {
        // close may overwrite errno, and Open builds its error text from it after this function
        // has returned.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Asks the kernel, so a socket bound to port 0 reports the port it was really given. On failure
// the result is a default Endpoint.
Endpoint BoundEndpoint(int fd) {
    SocketName name;
    if (::getsockname(fd, &name.any, &name.length) != 0)
        return Endpoint{};
    return FromSocketAddress(name);
}

// Draws from the seeded generator without the standard distributions, whose
// results differ between library implementations: a seed means the same
// choices everywhere.
class Dice {
public:
    explicit Dice(std::uint64_t seed) : engine_(seed) {}
    // True with the given chance in percent.
    bool Percent(double percent) {
        // A chance of zero takes no number from the generator. Switching an impairment on or off
        // therefore shifts the draws that follow it in the same stream, even with the same seed.
        if (percent <= 0)
            return false;
        // Unit stays below 1, so 100 percent hits each time.
        return Unit() * 100.0 < percent;
    }
    // Uniform in [0, bound); bound above 0.
    std::uint64_t Below(std::uint64_t bound) { return engine_() % bound; }
    // Uniform in [-spread, +spread].
    std::int64_t Around(std::uint32_t spread) {
        if (spread == 0)
            return 0;
        // With spread 5, Below(11) gives 0 to 10 and the result is -5 to +5. The sum is made in 64
        // bits, so the largest 32-bit spread does not wrap.
        return std::int64_t(Below(2 * std::uint64_t(spread) + 1)) - std::int64_t(spread);
    }

private:
    // The top 53 bits of the draw, scaled by 2 to the power of -53. A double holds each such value
    // exactly, so the result lies in [0, 1) and is not rounded up to 1.
    double Unit() { return double(engine_() >> 11) * (1.0 / 9007199254740992.0); }
    std::mt19937_64 engine_;
};

void SetNoDelay(int fd) {
    int one = 1;
    // The relay cuts its own segments; the kernel must not hold them back.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Closes with a reset, so the other end sees an error and not a clean end of
// its stream.
void ResetAndClose(int fd) {
    // Lets callers pass a socket that was not opened or is already marked closed with -1.
    if (fd < 0)
        return;
    // Linger switched on with a time of zero makes close discard unsent data and send a reset.
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
}

// IPv4 only; Open refuses IPv6 addresses for the TCP relay before it calls this. Returns -1 with
// errno set, as OpenSocket does.
int OpenTcpListener(const Endpoint& bindTo) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    SocketName name = ToSocketAddress(bindTo);
    if (::bind(fd, &name.any, name.length) != 0 || ::listen(fd, 64) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// A non-blocking connection towards `server` from sourceIp, or -1;
// *connected says whether it is already up (else it completes later).
int ConnectTcp(std::uint32_t sourceIp, const Endpoint& server, bool* connected) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    SetNoDelay(fd);
    // Port 0 lets the kernel choose the source port; only the source address is fixed.
    SocketName from = ToSocketAddress(Endpoint{sourceIp, 0});
    SocketName to = ToSocketAddress(server);
    if (::bind(fd, &from.any, from.length) != 0) {
        ::close(fd);
        return -1;
    }
    int result = ::connect(fd, &to.any, to.length);
    // EINPROGRESS is the normal answer of a non-blocking connect. The socket then becomes writable
    // when the attempt is decided, and FinishConnect reads the outcome.
    if (result != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    *connected = result == 0;
    return fd;
}

// A datagram or TCP segment that has passed all impairments and waits for its time to be written.
// Hold creates it and SendDue consumes it.
struct Held {
    std::uint64_t due;
    std::uint64_t order; // ties leave in arrival order
    Direction direction;
    bool tcp;
    std::uint64_t owner; // the session, or the TCP connection's number
    std::vector<std::uint8_t> bytes;
};

// std::priority_queue keeps the greatest element on top, so the comparison is turned round to
// bring the earliest to the top. Of entries due at 120, 110 and 110, the 110 with the lower order
// number leaves first.
struct LaterFirst {
    bool operator()(const Held& a, const Held& b) const {
        return a.due != b.due ? a.due > b.due : a.order > b.order;
    }
};

// splitmix64's finaliser: spreads a seed, session and direction into
// unrelated generator seeds.
std::uint64_t MixSeed(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The stream number is mixed before it meets the seed. With a plain exclusive or, seed 1 with
// stream 2 and seed 2 with stream 1 would both give 3 and so the same draws.
Dice StreamDice(std::uint64_t seed, std::uint64_t stream) { return Dice(MixSeed(seed ^ MixSeed(stream))); }

// One client address as the relay sees it. The number is the session's index in Impl::sessions,
// and it picks the two random streams: session 3 draws from streams 6 and 7. The same seed and the
// same order of arrival of the clients thus give the same dice.
struct Session {
    Session(std::uint64_t seed, std::size_t number)
        : dice{StreamDice(seed, 2 * std::uint64_t(number)), StreamDice(seed, 2 * std::uint64_t(number) + 1)} {}
    Endpoint client;
    // One generator per direction, so the fate of a client's n-th datagram
    // does not depend on how other clients' datagrams interleave with it.
    Dice dice[2];
    // The socket the server sees as this client. It is -1 when it could not be opened or the
    // session has expired; datagrams due for the server are then counted as send failures.
    int serverSocket = -1;
    // Index into Impl::flows, where the link counters of this session are kept.
    std::size_t flow = 0;
    std::uint64_t datagrams[2] = {0, 0};       // read so far, per direction
    // Losses since the last datagram that got past the loss test, per direction. Impair compares
    // it with maxConsecutiveLosses.
    std::uint32_t consecutiveLosses[2] = {0, 0};
    std::uint64_t lastDue[2] = {0, 0};         // keeps jittered datagrams in order
    std::uint64_t lastHeardMs = 0;             // when the client last sent
    // An expired session keeps its slot but has left sessionIndex, so the same client address gets
    // a new session when it sends again.
    bool expired = false;
};

// What the dice decided for a datagram as it was read. It travels with the
// datagram through the bottleneck, so a client's draws keep their order
// whatever the queue does to it.
struct Fate {
    std::uint64_t index = 0; // the session's datagrams in this direction, from 0
    std::uint64_t atMs = 0;  // when it was read
    std::uint64_t latencyMs = 0;
    // The duplicate's own delay, drawn separately; stays 0 when there is no duplicate.
    std::uint64_t copyLatencyMs = 0;
    bool reordered = false;
    bool duplicated = false;
    bool corrupted = false;
    // Offset of the one byte that Release changes, below the datagram's length. It means something
    // only while `corrupted` is set.
    std::size_t corruptAt = 0;
    std::uint8_t corruptMask = 0;
};

// A datagram or TCP segment in a bottleneck's queue.
struct Queued {
    std::vector<std::uint8_t> bytes;
    std::size_t flow;
    bool tcp;
    std::uint64_t owner; // the session, or the TCP connection's number
    Fate fate;           // datagrams only
};

// One direction of a relayed TCP connection: read from its source socket,
// written to its sink.
struct TcpWay {
    std::deque<std::vector<std::uint8_t>> out; // arrived, not yet written on
    std::size_t outOffset = 0;                 // of out.front(), already written
    // Counts a byte from the moment ReadTcp has it, so it covers the bottleneck queue and the held
    // queue as well as `out`. TcpAllowance limits it and PassEnd waits for it to reach 0.
    std::uint64_t pending = 0;                 // read and not yet written on
    std::uint64_t lastDue = 0;                 // keeps jittered segments in order
    bool ended = false;                        // the source has sent its end
    bool shutDown = false;                     // and the end was passed on
};

// The stream numbers are inverted and so count down from the top of the 64-bit range, while those
// of sessions count up from 0. Connection 0 uses the two highest numbers, so datagram and TCP
// draws do not share a generator.
struct TcpConnection {
    TcpConnection(std::uint64_t seed, std::uint64_t n)
        : number(n), dice{StreamDice(seed, ~(2 * n)), StreamDice(seed, ~(2 * n + 1))} {}
    std::uint64_t number;
    Dice dice[2];
    std::size_t flow = 0;
    int client = -1;
    int server = -1;
    bool connected = false; // the connection towards the server is up
    bool closed = false;
    TcpWay way[2]; // by Index(direction)
    // Way 0 reads from the client and writes to the server; way 1 is the reverse. Each socket is
    // thus the source of one way and the sink of the other, which ServiceTcp relies on.
    int Source(int way) const { return way == 0 ? client : server; }
    int Sink(int way) const { return way == 0 ? server : client; }
};

// The index used for `dice`, `way` and `links` alike. Way is its inverse, and the two must agree
// with Source and Sink.
int Index(Direction direction) { return direction == Direction::ToServer ? 0 : 1; }
Direction Way(int index) { return index == 0 ? Direction::ToServer : Direction::ToClient; }

std::uint64_t Latency(const Impairment& impairment, Dice& dice) {
    std::int64_t ms = std::int64_t(impairment.delayMs) + dice.Around(impairment.jitterMs);
    // Jitter greater than the delay could give a negative time. With delay 10 and a draw of -25
    // the sum is -15, and the item leaves without delay.
    return std::uint64_t(ms < 0 ? 0 : ms);
}

// Later items never leave before earlier ones of the same stream.
std::uint64_t InOrder(std::uint64_t* lastDue, std::uint64_t due) {
    // If the previous item is due at 120 and this one at 112, this one is moved to 120 as well.
    // The order number in Held then keeps the two apart.
    if (due < *lastDue)
        due = *lastDue;
    *lastDue = due;
    return due;
}

// Picks the largest unit that needs at most two decimals. 2500000 becomes "2.5 Mbit/s"; 1234567
// divides evenly for none of the units and is printed as "1234567 bit/s".
std::string RateText(std::uint64_t bitsPerSecond) {
    char text[64];
    if (bitsPerSecond >= 1000000000 && bitsPerSecond % 10000000 == 0)
        std::snprintf(text, sizeof text, "%g Gbit/s", double(bitsPerSecond) / 1e9);
    else if (bitsPerSecond >= 1000000 && bitsPerSecond % 10000 == 0)
        std::snprintf(text, sizeof text, "%g Mbit/s", double(bitsPerSecond) / 1e6);
    else if (bitsPerSecond >= 1000 && bitsPerSecond % 10 == 0)
        std::snprintf(text, sizeof text, "%g kbit/s", double(bitsPerSecond) / 1e3);
    else
        std::snprintf(text, sizeof text, "%" PRIu64 " bit/s", bitsPerSecond);
    return text;
}

void AppendDirection(std::string* out, const char* name, const Impairment& i) {
    std::string cap = i.maxConsecutiveLosses == 0 ? "no cap" : "at most " + std::to_string(i.maxConsecutiveLosses) + " in a row";
    // The same cases as InOutage: no outage length means none, an outage with no time up between
    // means always.
    std::string outage = i.blackholeOnMs == 0   ? "none"
                         : i.blackholeOffMs == 0 ? "always"
                                                 : "out " + std::to_string(i.blackholeOnMs) + " ms after every " +
                                                       std::to_string(i.blackholeOffMs) + " ms up";
    char line[512];
    std::snprintf(line, sizeof line,
                  "  %s: loss %.2f%% (%s), duplicate %.2f%%, reorder %.2f%% (+%u ms), delay %u +- %u ms, "
                  "corrupt %.2f%%, blackhole %s\n",
                  name, i.lossPercent, cap.c_str(), i.duplicatePercent, i.reorderPercent, i.reorderDelayMs, i.delayMs,
                  i.jitterMs, i.corruptPercent, outage.c_str());
    *out += line;
    const Bottleneck& b = i.bottleneck;
    if (b.rateBitsPerSecond == 0)
        return;
    std::string discipline = b.codel ? "CoDel (target " + std::to_string(b.codelTargetUs) + " us, interval " +
                                           std::to_string(b.codelIntervalUs) + " us) and drop-tail"
                                     : "drop-tail";
    std::snprintf(line, sizeof line, "  %s bottleneck: %s, queue %" PRIu64 " bytes, %s\n", name,
                  RateText(b.rateBitsPerSecond).c_str(), b.queueBytes, discipline.c_str());
    *out += line;
}

// Adds no line end, since the callers put it after a prefix of their own, for a direction's total
// and for single flows.
void AppendLink(std::string* out, const LinkStats& s) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "passed %" PRIu64 " (%" PRIu64 " bytes), dropped full %" PRIu64 ", dropped by CoDel %" PRIu64
                  ", marked %" PRIu64 ", queued %" PRIu64 " bytes (high water %" PRIu64 ")",
                  s.passed, s.bytesPassed, s.droppedFull, s.droppedCodel, s.markedCodel, s.queuedBytes,
                  s.highWaterBytes);
    *out += line;
}

// The TCP and bottleneck lines appear only when those parts are configured, so a plain datagram
// relay prints one line per direction.
void AppendStats(std::string* out, const char* name, const DirectionStats& s, bool bottleneck, bool tcp) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "  %s: received %" PRIu64 ", forwarded %" PRIu64 " (%" PRIu64 " bytes), lost %" PRIu64
                  ", blackholed %" PRIu64 ", filtered %" PRIu64 ", duplicated %" PRIu64 ", reordered %" PRIu64
                  ", corrupted %" PRIu64 ", send failures %" PRIu64 "\n",
                  name, s.received, s.forwarded, s.bytesForwarded, s.lost, s.blackholed, s.filtered, s.duplicated,
                  s.reordered, s.corrupted, s.sendFailures);
    *out += line;
    if (tcp) {
        std::snprintf(line, sizeof line, "  %s TCP: read %" PRIu64 " bytes, %" PRIu64 " segments, written %" PRIu64 " bytes\n",
                      name, s.tcpBytesRead, s.tcpSegments, s.tcpBytesWritten);
        *out += line;
    }
    if (bottleneck) {
        *out += std::string("  ") + name + " bottleneck: ";
        AppendLink(out, s.link);
        *out += "\n";
    }
}

} // namespace

const char* DirectionName(Direction direction) {
    return direction == Direction::ToServer ? "client->server" : "server->client";
}

bool ParseIp(const std::string& text, std::uint32_t* ip) {
    // inet_pton takes only the full dotted form with four numbers, so names and short forms are
    // refused. *ip is in host byte order and is written only on success.
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1)
        return false;
    *ip = ntohl(address.s_addr);
    return true;
}

bool ParseEndpoint(const std::string& text, Endpoint* endpoint) {
    // The last colon separates the port, so the colons inside [::1] do no harm. A text without a
    // colon or with nothing after it is refused.
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size())
        return false;
    std::uint32_t ip = 0;
    // The bracketed loopback address is the only IPv6 form accepted; anything else has to parse as
    // IPv4.
    const bool ipv6 = text.substr(0, colon) == "[::1]";
    if (!ipv6 && !ParseIp(text.substr(0, colon), &ip))
        return false;
    unsigned long port = 0;
    for (std::size_t i = colon + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        port = port * 10 + unsigned(text[i] - '0');
        // Checked after each digit, so a long row of digits is refused before the number can
        // overflow. Port 0 passes here; Open refuses it for the two server addresses, while for a
        // listening address it means any free port.
        if (port > 65535)
            return false;
    }
    *endpoint = Endpoint{ip, std::uint16_t(port), ipv6};
    return true;
}

std::string IpToString(std::uint32_t ip) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr address{};
    address.s_addr = htonl(ip);
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::string ToString(const Endpoint& endpoint) {
    return (endpoint.ipv6 ? std::string("[::1]") : IpToString(endpoint.ip)) + ":" + std::to_string(endpoint.port);
}

// A monotonic count with an arbitrary starting point: good for differences, unrelated to the time
// of day. Packet times in a capture need the wall-clock anchor given to StartCapture.
std::uint64_t SteadyMs() {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count());
}

// All the relay's state, used without locks, so calls into one relay must not overlap. Sessions
// and flows live in vectors that grow while sockets are read; code that may cause such growth must
// carry an index and not a reference.
struct Relay::Impl {
    explicit Impl(const Config& c)
        : config(c), currentSourceIp(c.sourceIp),
          links{LinkQueue<Queued>(c.toServer.bottleneck), LinkQueue<Queued>(c.toClient.bottleneck)} {}
    ~Impl() {
        if (listenSocket >= 0)
            ::close(listenSocket);
        for (Session& session : sessions)
            if (session.serverSocket >= 0)
                ::close(session.serverSocket);
        if (tcpListenSocket >= 0)
            ::close(tcpListenSocket);
        for (auto& [number, connection] : tcp) {
            // Streams still open here are cut off in the middle, so both ends get a reset and
            // cannot take the cut for a complete transfer.
            ResetAndClose(connection.client);
            ResetAndClose(connection.server);
        }
    }

    const Impairment& Of(Direction direction) const {
        return direction == Direction::ToServer ? config.toServer : config.toClient;
    }
    DirectionStats& StatsOf(Direction direction) {
        return direction == Direction::ToServer ? stats.toServer : stats.toClient;
    }
    LinkStats& FlowOf(std::size_t flow, Direction direction) {
        return direction == Direction::ToServer ? flows[flow].toServer : flows[flow].toClient;
    }

    // Only Impair asks this, as a datagram is read. What already waits in a bottleneck or in the
    // held queue still goes out during an outage.
    bool InOutage(const Impairment& impairment, std::uint64_t now) const {
        if (manualBlackhole)
            return true;
        if (impairment.blackholeOnMs == 0)
            return false;
        // A cycle begins with the time up. With 900 ms up and 100 ms out, positions 0 to 899 pass
        // and 900 to 999 are lost, counted from the first Step. With no time up, each position is
        // in the outage.
        std::uint64_t cycle = std::uint64_t(impairment.blackholeOnMs) + impairment.blackholeOffMs;
        return (now - startMs) % cycle >= impairment.blackholeOffMs;
    }

    // Flows are added and never removed, so an index taken here stays valid for a queued item
    // after its connection has gone.
    std::size_t NewFlow(bool isTcp, std::size_t number, const Endpoint& client) {
        FlowStats flow;
        flow.tcp = isTcp;
        flow.number = number;
        flow.client = client;
        flows.push_back(flow);
        return flows.size() - 1;
    }

    // Where a server-facing socket binds: the source address, or ::1 towards
    // an IPv6 server.
    Endpoint SourceEndpoint(std::uint32_t sourceIp) const {
        return config.server.ipv6 ? Loopback6(0) : Endpoint{sourceIp, 0};
    }

    // Finds the client's live session or makes one. A new one may move the whole sessions vector,
    // so references into it must not be held across this call.
    std::size_t SessionFor(const Endpoint& client) {
        auto found = sessionIndex.find(EndpointKey(client));
        if (found != sessionIndex.end())
            return found->second;
        // The number given here has to equal the slot that push_back fills below, because dice,
        // flow number and owner all go by it.
        Session session(config.seed, sessions.size());
        session.client = client;
        session.lastHeardMs = lastNowMs;
        // A failure is not fatal: the session exists with socket -1, its datagrams to the server
        // count as send failures, and a later Rebind tries to open a socket again.
        session.serverSocket = OpenSocket(SourceEndpoint(currentSourceIp));
        session.flow = NewFlow(false, sessions.size(), client);
        sessions.push_back(session);
        ++stats.sessions;
        sessionIndex[EndpointKey(client)] = sessions.size() - 1;
        return sessions.size() - 1;
    }

    void Hold(std::uint64_t due, Direction direction, bool isTcp, std::uint64_t owner, std::vector<std::uint8_t> bytes) {
        // The order number is handed out on entry, from one counter for datagrams and TCP, so
        // entries due in the same millisecond leave in the order of these calls.
        held.push(Held{due, nextOrder++, direction, isTcp, owner, std::move(bytes)});
    }

    // Tells the observer the fate of a datagram that got past Impair: an empty reason means it
    // goes on, any other that it was dropped. TCP segments are not reported. The observer gets a
    // pointer into q.bytes, so this must run before the bytes are moved.
    void Report(Direction direction, const Queued& q, const char* reason, std::uint64_t dueMs) {
        if (!observer || q.tcp)
            return;
        const Fate& f = q.fate;
        observer(Decision{direction, std::size_t(q.owner), f.index, f.atMs, q.bytes.size(), reason[0] != '\0', reason,
                          dueMs, f.corrupted, f.duplicated, f.reordered, q.bytes.data()});
    }

    // One datagram as read: the filter and the impairments that decide at
    // once, then the bottleneck if there is one.
    void Impair(std::uint64_t now, Direction direction, std::size_t sessionId, const std::uint8_t* data,
                std::size_t length) {
        const Impairment& impairment = Of(direction);
        DirectionStats& counters = StatsOf(direction);
        Session& session = sessions[sessionId];
        int d = Index(direction);
        Dice& dice = session.dice[d];
        ++counters.received;
        // Counts each datagram read, dropped ones included, so an index names the same datagram to
        // the filter and to the observer.
        std::uint64_t index = session.datagrams[d]++;

        // Filled in as dropped from the start because only `drop` below sends it. Datagrams that
        // survive are reported later from the Queued item.
        Decision decision{direction, sessionId, index, now, length, true, "", 0, false, false, false, data};
        auto drop = [&](const char* reason, std::uint64_t* counter) {
            ++*counter;
            decision.reason = reason;
            if (observer)
                observer(decision);
        };
        // The filter and the outage come before the dice. A datagram stopped by them takes no draw
        // and leaves the count of consecutive losses as it was.
        if (filter && filter(direction, sessionId, index, data, length))
            return drop("filter", &counters.filtered);
        if (InOutage(impairment, now))
            return drop("blackhole", &counters.blackholed);
        if (dice.Percent(impairment.lossPercent)) {
            // The loss was already drawn, but the cap overrules it. With a cap of 2, a third hit
            // in a row passes and resets the count below, after which two more may be lost.
            bool capped = impairment.maxConsecutiveLosses != 0 &&
                          session.consecutiveLosses[d] >= impairment.maxConsecutiveLosses;
            if (!capped) {
                ++session.consecutiveLosses[d];
                return drop("loss", &counters.lost);
            }
        }
        session.consecutiveLosses[d] = 0;

        // Every draw happens here, in the client's own order.
        Fate fate;
        fate.index = index;
        fate.atMs = now;
        // An empty datagram has no byte to change, and Below(0) would divide by zero. The length
        // is tested first, so such a datagram takes no draw for corruption.
        if (length > 0 && dice.Percent(impairment.corruptPercent)) {
            fate.corrupted = true;
            fate.corruptAt = std::size_t(dice.Below(length));
            fate.corruptMask = std::uint8_t(1 + dice.Below(255)); // never 0: the byte always changes
        }
        fate.latencyMs = Latency(impairment, dice);
        fate.reordered = dice.Percent(impairment.reorderPercent);
        fate.duplicated = dice.Percent(impairment.duplicatePercent);
        if (fate.duplicated)
            fate.copyLatencyMs = Latency(impairment, dice);
        // The bytes are copied because the read buffer is reused by the next read, while this item
        // may wait in queues over many Steps.
        Queued queued{std::vector<std::uint8_t>(data, data + length), session.flow, false, sessionId, fate};
        // Enter's result is not needed for datagrams: a refusal has already been counted and
        // reported there, and loss is a normal outcome.
        if (links[d].enabled())
            Enter(now, direction, std::move(queued));
        else
            Release(now, direction, std::move(queued));
    }

    // A datagram on its way from fromMs (past the bottleneck, or read):
    // corruption, delay and jitter, reordering, duplication.
    void Release(std::uint64_t fromMs, Direction direction, Queued&& q) {
        const Impairment& impairment = Of(direction);
        DirectionStats& counters = StatsOf(direction);
        Session& session = sessions[q.owner];
        int d = Index(direction);
        const Fate& fate = q.fate;
        // fromMs is the time of reading or, behind a bottleneck, the millisecond in which the last
        // bit left the link. The latency therefore comes on top of the time spent queueing.
        std::uint64_t due = fromMs + fate.latencyMs;
        if (fate.reordered) {
            // Held back without moving the queue's tail: later datagrams pass it.
            ++counters.reordered;
            // With latency 20 and a reorder delay of 30, a datagram read at 100 is due at 150. The
            // next one, read at 105, is due at 125 and overtakes it, since lastDue was not raised.
            due += impairment.reorderDelayMs;
        } else {
            due = InOrder(&session.lastDue[d], due);
        }
        Report(direction, q, "", due); // before corruption: the observer sees what was read
        if (fate.corrupted) {
            q.bytes[fate.corruptAt] ^= fate.corruptMask;
            ++counters.corrupted;
        }
        if (fate.duplicated) {
            ++counters.duplicated;
            // The duplicate is made behind the bottleneck and takes no link time. It needs its own
            // copy of the bytes, because the line after moves them away. Unless the original was
            // held back for reordering, lastDue already contains its time, so the duplicate is not
            // due before it.
            Hold(InOrder(&session.lastDue[d], fromMs + fate.copyLatencyMs), direction, false, q.owner, q.bytes);
        }
        Hold(due, direction, false, q.owner, std::move(q.bytes));
    }

    // A TCP segment on its way from fromMs: the delay and jitter only.
    void Propagate(std::uint64_t fromMs, Direction direction, Queued&& q) {
        // Looked up by number, not by pointer, because the connection may have been removed while
        // the segment waited in the bottleneck.
        auto found = tcp.find(q.owner);
        if (found == tcp.end())
            return; // the connection has ended: nobody to write to
        TcpConnection& connection = found->second;
        int d = Index(direction);
        // The jitter is drawn here and not at reading. The queue is first in, first out and
        // segments are not dropped by CoDel, so the draws still follow the stream's order. InOrder
        // is essential: the receiver gets a plain byte stream and could not repair a swap.
        std::uint64_t due = InOrder(&connection.way[d].lastDue, fromMs + Latency(Of(direction), connection.dice[d]));
        Hold(due, direction, true, q.owner, std::move(q.bytes));
    }

    // Puts what was read at `now` in the direction's queue; false when it
    // found no room there and was dropped.
    bool Enter(std::uint64_t now, Direction direction, Queued&& q) {
        std::uint64_t nowNs = now * NsPerMs;
        // Items that have left by now are handed on and free their room before the new one is
        // measured against it.
        AdvanceLink(direction, nowNs);
        // Taken before the move below, which leaves q without its bytes when the item is accepted.
        std::size_t size = q.bytes.size();
        LinkStats& total = StatsOf(direction).link;
        LinkStats& mine = FlowOf(q.flow, direction);
        // A refused item is not moved from, so Report can still read its bytes.
        if (!links[Index(direction)].Offer(nowNs, size, q.tcp, std::move(q))) {
            ++total.droppedFull;
            ++mine.droppedFull;
            Report(direction, q, "queue", 0);
            return false;
        }
        // Counted in before the second AdvanceLink, which may take the item out again at once. The
        // other way round, the subtraction there would run below zero and the high-water mark
        // would miss the item.
        for (LinkStats* s : {&total, &mine}) {
            s->queuedBytes += size;
            s->highWaterBytes = std::max(s->highWaterBytes, s->queuedBytes);
        }
        // An idle link starts on the item now, so its finishing time and delay are fixed in this
        // Step and not in the next.
        AdvanceLink(direction, nowNs);
        return true;
    }

    // Moves the direction's link on to nowNs: what crosses it goes on its
    // way, what CoDel drops is counted.
    void AdvanceLink(Direction direction, std::uint64_t nowNs) {
        // Runs at the start of a Step and before and after each Enter. A second call for the same
        // time with nothing new in the queue has no effect.
        LinkQueue<Queued>& link = links[Index(direction)];
        if (!link.enabled())
            return;
        LinkStats& total = StatsOf(direction).link;
        // Takes an item out of both byte counts, the reverse of what Enter added. It reads the
        // size from the item and so must run before the bytes are moved.
        auto leave = [&](const Queued& q) -> LinkStats& {
            LinkStats& mine = FlowOf(q.flow, direction);
            total.queuedBytes -= q.bytes.size();
            mine.queuedBytes -= q.bytes.size();
            return mine;
        };
        link.Advance(
            nowNs,
            [&](Queued&& q, std::uint64_t finishMs, bool marked) {
                LinkStats& mine = leave(q);
                for (LinkStats* s : {&total, &mine}) {
                    ++s->passed;
                    s->bytesPassed += q.bytes.size();
                    // A mark is only counted; the segment itself goes on unchanged.
                    s->markedCodel += marked ? 1 : 0;
                }
                // finishMs may lie after the time advanced to. 1250 bytes at 1 Mbit/s take 10 ms,
                // so an item that starts at 100 is passed on with 110, and with a latency of 20 a
                // datagram is due at 130.
                if (q.tcp)
                    Propagate(finishMs, direction, std::move(q));
                else
                    Release(finishMs, direction, std::move(q));
            },
            [&](Queued&& q) {
                // Only datagrams come here, as Enter offers TCP segments as markable. They already
                // took their draws when read, so a drop does not shift the fate of later ones.
                LinkStats& mine = leave(q);
                ++total.droppedCodel;
                ++mine.droppedCodel;
                Report(direction, q, "codel", 0);
            });
    }

    void ReadListenSocket(std::uint64_t now) {
        for (int i = 0; i < ReadsPerSocket; ++i) {
            // A fresh name for each turn, because recvfrom shortens `length` to the size of the
            // address it stored.
            SocketName from;
            ssize_t got = ::recvfrom(listenSocket, buffer.data(), buffer.size(), 0, &from.any, &from.length);
            if (got < 0) {
                // A refused earlier send (the client is gone) is reported here; go on.
                if (errno == ECONNREFUSED || errno == EINTR)
                    continue;
                // Usually the socket is just empty. A result of 0 is not an end but an empty
                // datagram, and is relayed like any other.
                return;
            }
            Endpoint client = FromSocketAddress(from);
            std::size_t session = SessionFor(client);
            // Only the client's own datagrams keep a session alive; traffic from the server does
            // not count for the idle time.
            sessions[session].lastHeardMs = now;
            Impair(now, Direction::ToServer, session, buffer.data(), std::size_t(got));
        }
    }

    void ReadServerSocket(std::uint64_t now, std::size_t s) {
        for (int i = 0; i < ReadsPerSocket && sessions[s].serverSocket >= 0; ++i) {
            SocketName from;
            ssize_t got = ::recvfrom(sessions[s].serverSocket, buffer.data(), buffer.size(), 0, &from.any, &from.length);
            if (got < 0) {
                if (errno == ECONNREFUSED || errno == EINTR)
                    continue;
                return;
            }
            // The socket is not connected, so anything on loopback can send to it. What does not
            // come from the server is counted and skipped before it could use up an index or a
            // draw.
            if (!SameEndpoint(FromSocketAddress(from), config.server)) {
                ++stats.strayDatagrams;
                continue;
            }
            Impair(now, Direction::ToClient, s, buffer.data(), std::size_t(got));
        }
    }

    // --- The TCP relay ---

    std::uint64_t TcpShare(int way) const {
        // A share of 0 means half the queue. Open checks the same value, so a share that cannot
        // hold one segment is refused there.
        const Bottleneck& b = Of(Way(way)).bottleneck;
        return config.tcp.queueShareBytes != 0 ? config.tcp.queueShareBytes : b.queueBytes / 2;
    }

    // How many bytes a connection may read in a direction now: what its
    // buffer has room for and, through a bottleneck, whole segments that fit
    // both in the queue and in the connection's share of it.
    std::size_t TcpAllowance(const TcpConnection& connection, int way) const {
        const TcpWay& w = connection.way[way];
        // Not reading is how the relay passes back pressure on: the kernel's receive buffer fills
        // and TCP slows the sender down.
        if (!connection.connected || connection.closed || w.ended || w.pending >= config.tcp.bufferBytes)
            return 0;
        std::uint64_t allowed = std::min<std::uint64_t>(buffer.size(), config.tcp.bufferBytes - w.pending);
        const LinkQueue<Queued>& link = links[way];
        if (link.enabled()) {
            std::uint64_t share = TcpShare(way);
            // Counts only what this connection has waiting in the bottleneck, not what is held for
            // its delay or waits to be written.
            std::uint64_t mine = flows[connection.flow].Of(Way(way)).queuedBytes;
            // Both operands are unsigned, so the comparison keeps the difference from wrapping.
            // With a share of 30000, 12000 queued and room for 10000, fit is 10000.
            std::uint64_t fit = std::min(share > mine ? share - mine : 0, link.room());
            // Only whole segments are allowed, so ReadTcp can queue all that it reads. With fit
            // 10000 and segments of 1448, 8688 bytes or six segments remain; less than one segment
            // gives 0, and Watch then does not wait for input.
            allowed = std::min(allowed, fit - fit % config.tcp.segmentBytes);
        }
        return std::size_t(allowed);
    }

    void CloseTcp(TcpConnection& connection, bool reset) {
        if (connection.closed)
            return;
        if (reset) {
            ResetAndClose(connection.client);
            ResetAndClose(connection.server);
        } else {
            ::close(connection.client);
            ::close(connection.server);
        }
        // The entry stays in the map, so references held by callers remain valid. They must look
        // at `closed` before touching a socket again.
        connection.client = connection.server = -1;
        connection.closed = true; // removed at the end of the Step
    }

    void AbortTcp(TcpConnection& connection) {
        // Keeps tcpAborted from counting a connection twice when several steps run into the same
        // error.
        if (connection.closed)
            return;
        ++stats.tcpAborted;
        CloseTcp(connection, true);
    }

    // Passes a direction's end on once every byte before it is written.
    void PassEnd(TcpConnection& connection, int way) {
        TcpWay& w = connection.way[way];
        // pending also covers bytes in the bottleneck and in the held queue, so the end cannot
        // overtake data still on its way. Called both when the end is read and after writing, as
        // either can be the last condition to be met.
        if (connection.closed || !w.ended || w.pending != 0 || w.shutDown)
            return;
        ::shutdown(connection.Sink(way), SHUT_WR);
        w.shutDown = true;
        // Each direction ends by itself, as TCP allows. The sockets are closed only once both ends
        // have been passed on.
        if (connection.way[1 - way].shutDown) {
            ++stats.tcpFinished;
            CloseTcp(connection, false);
        }
    }

    void FlushTcp(TcpConnection& connection, int way) {
        TcpWay& w = connection.way[way];
        DirectionStats& counters = StatsOf(Way(way));
        while (!w.out.empty() && !connection.closed) {
            const std::vector<std::uint8_t>& front = w.out.front();
            // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
            // the SIGPIPE signal would end the process by default. The send may take only part of
            // the block, which outOffset remembers.
            ssize_t sent = ::send(connection.Sink(way), front.data() + w.outOffset, front.size() - w.outOffset,
                                  MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR)
                    continue;
                // A full send buffer is no error: the rest stays in `out`, and Watch asks for
                // POLLOUT as long as something is there.
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    AbortTcp(connection);
                return;
            }
            w.outOffset += std::size_t(sent);
            // Lowering pending is what reopens TcpAllowance for the source of this direction.
            w.pending -= std::uint64_t(sent);
            counters.tcpBytesWritten += std::uint64_t(sent);
            if (w.outOffset == front.size()) {
                w.out.pop_front();
                w.outOffset = 0;
            }
        }
        PassEnd(connection, way);
    }

    void ReadTcp(TcpConnection& connection, int way, std::uint64_t now) {
        TcpWay& w = connection.way[way];
        Direction direction = Way(way);
        const std::size_t segment = config.tcp.segmentBytes;
        for (int i = 0; i < TcpReadsPerStep; ++i) {
            // Asked again on each turn, since the segments queued by the turn before have used up
            // part of the room.
            std::size_t allowed = TcpAllowance(connection, way);
            if (allowed == 0)
                return;
            ssize_t got = ::recv(connection.Source(way), buffer.data(), allowed, 0);
            // The end of the stream. A recv asked for 0 bytes would also return 0, so the test of
            // the allowance above must come first.
            if (got == 0) {
                w.ended = true;
                PassEnd(connection, way);
                return;
            }
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    AbortTcp(connection);
                return;
            }
            // Raised before the bytes go on their way, so that each later write has something to
            // subtract from.
            w.pending += std::uint64_t(got);
            StatsOf(direction).tcpBytesRead += std::uint64_t(got);
            for (std::size_t at = 0; at < std::size_t(got); at += segment) {
                // 3000 bytes with segments of 1448 become 1448, 1448 and 104. The last may be
                // short, as the relay does not wait for more data to fill it.
                std::size_t length = std::min(segment, std::size_t(got) - at);
                Queued q{std::vector<std::uint8_t>(buffer.data() + at, buffer.data() + at + length), connection.flow,
                         true, connection.number, {}};
                ++StatsOf(direction).tcpSegments;
                if (!links[way].enabled()) {
                    Propagate(now, direction, std::move(q));
                } else if (!Enter(now, direction, std::move(q))) {
                    // The allowance left room, so this does not happen; if it
                    // did, a gap in the stream must not pass unnoticed.
                    AbortTcp(connection);
                    return;
                }
            }
        }
    }

    void Deliver(Direction direction, std::uint64_t number, std::vector<std::uint8_t>&& bytes) {
        auto found = tcp.find(number);
        // Held segments can outlive their connection; their bytes are then dropped here.
        if (found == tcp.end() || found->second.closed)
            return;
        int way = Index(direction);
        found->second.way[way].out.push_back(std::move(bytes));
        // Tries to write at once. Only what the socket does not take has to wait for a poll.
        FlushTcp(found->second, way);
    }

    void AcceptTcp() {
        for (int i = 0; i < AcceptsPerStep; ++i) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            int fd = ::accept4(tcpListenSocket, reinterpret_cast<sockaddr*>(&from), &fromLength,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // ECONNABORTED means that this one client gave up before it was accepted; others
                // may still be waiting.
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            // Connections closed earlier in this Step still count, as they leave the map only at
            // its end.
            if (tcp.size() >= config.tcp.maxConnections) {
                ++stats.tcpRefused;
                ResetAndClose(fd);
                continue;
            }
            SetNoDelay(fd);
            ++stats.tcpConnections;
            TcpConnection connection(config.seed, nextTcpNumber);
            connection.client = fd;
            // Always from the configured source address: Rebind changes currentSourceIp and the
            // sessions' sockets but not TCP connections.
            connection.server = ConnectTcp(config.sourceIp, config.tcp.server, &connection.connected);
            if (connection.server < 0) {
                ++stats.tcpConnectFailures;
                ResetAndClose(fd);
                // The number is not used up here, so numbers and the dice derived from them follow
                // only the connections that were entered in the map.
                continue;
            }
            connection.flow = NewFlow(true, std::size_t(nextTcpNumber), Endpoint{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)});
            tcp.emplace(nextTcpNumber, std::move(connection));
            ++nextTcpNumber;
        }
    }

    void FinishConnect(TcpConnection& connection) {
        int error = 0;
        socklen_t length = sizeof error;
        // Once a non-blocking connect is decided, SO_ERROR holds its result, with 0 for success.
        if (::getsockopt(connection.server, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error == 0) {
            connection.connected = true;
            return;
        }
        ++stats.tcpConnectFailures;
        // CloseTcp and not AbortTcp, so that a failed connection attempt is counted under connect
        // failures alone.
        CloseTcp(connection, true);
    }

    void ServiceTcp(std::uint64_t number, bool serverSide, short events, std::uint64_t now) {
        auto found = tcp.find(number);
        // Client and server socket have separate poll entries, and handling the first may have
        // closed the connection before the second has its turn.
        if (found == tcp.end() || found->second.closed)
            return;
        TcpConnection& connection = found->second;
        if (serverSide && !connection.connected) {
            FinishConnect(connection);
            return; // what waits to be read is seen at the next poll
        }
        // The server's socket is read for way 1 and written for way 0; the client's the other way
        // round.
        int readWay = serverSide ? 1 : 0; // the direction this socket is the source of
        if ((events & (POLLOUT | POLLERR | POLLHUP)) != 0)
            FlushTcp(connection, 1 - readWay);
        // The flush above may have aborted the connection. Errors and hang-ups are reported by
        // poll unasked and lead into both calls, where send or recv brings out the actual error.
        if ((events & (POLLIN | POLLERR | POLLHUP)) != 0 && !connection.closed)
            ReadTcp(connection, readWay, now);
    }

    // The only place that erases connections. It runs last in a Step, when no method still holds a
    // reference to one.
    void RemoveClosedTcp() {
        for (auto it = tcp.begin(); it != tcp.end();)
            it = it->second.closed ? tcp.erase(it) : std::next(it);
    }

    // --- Polling ---

    enum class Role { Listen, Session, TcpListen, TcpClient, TcpServer };
    // Names the owner of the poll entry with the same index. The two vectors must be filled in
    // step, which is why Watch adds to them in one place.
    struct Target {
        Role role;
        std::uint64_t id; // the session, or the TCP connection's number
    };

    // Every socket with something to wait for, and what for.
    void Watch(std::vector<pollfd>* entries, std::vector<Target>* targets) const {
        // ReadReady, Wait and Descriptors all use this list, so what wakes the caller is also what
        // the next Step handles.
        entries->clear();
        targets->clear();
        auto add = [&](int fd, short events, Role role, std::uint64_t id) {
            // A socket with nothing to wait for is left out entirely. poll reports errors and
            // hang-ups even with no events asked for, and would return again and again while the
            // relay cannot act on them.
            if (fd < 0 || events == 0)
                return;
            entries->push_back(pollfd{fd, events, 0});
            targets->push_back(Target{role, id});
        };
        add(listenSocket, POLLIN, Role::Listen, 0);
        for (std::size_t s = 0; s < sessions.size(); ++s)
            add(sessions[s].serverSocket, POLLIN, Role::Session, s);
        add(tcpListenSocket, POLLIN, Role::TcpListen, 0);
        for (const auto& entry : tcp) {
            // Not a structured binding: clang before 16 cannot capture one in the lambda below.
            const auto number = entry.first;
            const auto& c = entry.second;
            if (c.closed)
                continue;
            auto wants = [&](int readWay) {
                short events = TcpAllowance(c, readWay) > 0 ? POLLIN : 0;
                // POLLOUT is asked for only while bytes wait for this socket. An idle connection
                // is nearly always writable and would otherwise end each wait at once.
                return short(events | (c.way[1 - readWay].out.empty() ? 0 : POLLOUT));
            };
            add(c.client, wants(0), Role::TcpClient, number);
            // Until the connection is up, becoming writable is the sign that the attempt has been
            // decided; ServiceTcp then calls FinishConnect.
            add(c.server, c.connected ? wants(1) : short(POLLOUT), Role::TcpServer, number);
        }
    }

    // One poll finds the sockets with input, so a relay with many sessions
    // does not pay a read per idle socket on every Step.
    void ReadReady(std::uint64_t now) {
        // The poll below has a timeout of 0, so a Step does not block. Waiting is left to Wait or
        // to the caller.
        Watch(&ready, &targets);
        if (ready.empty() || ::poll(ready.data(), ready.size(), 0) <= 0)
            return;
        // Sessions and connections opened by the reads below are not in this
        // poll; the next Step sees them.
        for (std::size_t i = 0; i < ready.size(); ++i) {
            short events = ready[i].revents;
            if (events == 0)
                continue;
            // An error counts as input because a receive call is what fetches and clears it, such
            // as the refusal of an earlier send.
            bool input = (events & (POLLIN | POLLERR)) != 0;
            switch (targets[i].role) {
            case Role::Listen:
                if (input)
                    ReadListenSocket(now);
                break;
            case Role::Session:
                if (input)
                    ReadServerSocket(now, std::size_t(targets[i].id));
                break;
            case Role::TcpListen:
                AcceptTcp();
                break;
            case Role::TcpClient:
            case Role::TcpServer:
                ServiceTcp(targets[i].id, targets[i].role == Role::TcpServer, events, now);
                break;
            }
        }
    }

    void SendDue(std::uint64_t now) {
        // Nothing called in this loop may push to `held`: `next` refers to the entry on top, and
        // the pop must remove that same entry.
        while (!held.empty() && held.top().due <= now) {
            // Only the bytes move out; the order of the heap rests on due and order.
            Held& next = const_cast<Held&>(held.top());
            if (next.tcp) {
                Deliver(next.direction, next.owner, std::move(next.bytes));
                held.pop();
                continue;
            }
            Session& session = sessions[next.owner];
            DirectionStats& counters = StatsOf(next.direction);
            // Replies leave through the listening socket, so the client sees them come from the
            // address it sent to.
            int fd = next.direction == Direction::ToServer ? session.serverSocket : listenSocket;
            SocketName to = ToSocketAddress(next.direction == Direction::ToServer ? config.server : session.client);
            ssize_t sent = fd < 0 ? -1 : ::sendto(fd, next.bytes.data(), next.bytes.size(), 0, &to.any, to.length);
            // A failure is counted and the datagram is gone, without a second attempt.
            if (sent < 0) {
                ++counters.sendFailures;
            } else {
                ++counters.forwarded;
                counters.bytesForwarded += next.bytes.size();
                // Only datagrams that were really sent are captured, with corruption applied and
                // at the time of sending.
                if (capture.IsOpen())
                    Capture(now, next.direction, session.client, next.bytes);
            }
            held.pop();
        }
    }

    void Capture(std::uint64_t now, Direction direction, const Endpoint& client, const std::vector<std::uint8_t>& bytes) {
        // The signed difference also serves times before the anchor: 990 against an anchor of 1000
        // gives -10, which moves the wall-clock time back by 10000 microseconds.
        std::int64_t sinceAnchorMs = std::int64_t(now - captureAnchorMs);
        std::uint64_t micros = captureAnchorMicros + std::uint64_t(sinceAnchorMs * 1000);
        if (direction == Direction::ToServer)
            capture.Write(micros, client, config.server, bytes.data(), bytes.size());
        else
            capture.Write(micros, config.server, client, bytes.data(), bytes.size());
        captureUnflushed = true;
    }

    // Gives each live session a new server-facing socket, so to the server the same client
    // suddenly has another address or port. Input not yet read from the old socket is lost when it
    // closes.
    bool Rebind(std::uint32_t sourceIp) {
        bool allBound = true;
        for (Session& session : sessions) {
            if (session.expired)
                continue;
            // The new socket is bound before the old one closes, so its port differs.
            int fd = OpenSocket(SourceEndpoint(sourceIp));
            if (fd < 0) {
                // A session whose new socket cannot be opened keeps the old one and goes on
                // working.
                allBound = false;
                continue;
            }
            if (session.serverSocket >= 0)
                ::close(session.serverSocket);
            session.serverSocket = fd;
        }
        // Sessions made later also start from this address, even when some of the present ones
        // could not move.
        currentSourceIp = sourceIp;
        ++stats.rebinds;
        // At most one failure per call, however many sessions stayed behind.
        if (!allBound)
            ++stats.rebindFailures;
        return allBound;
    }

    void ExpireIdleSessions(std::uint64_t now) {
        if (config.sessionIdleMs == 0)
            return;
        for (Session& session : sessions) {
            // Step does not let time go back, so lastHeardMs is not after `now` and the unsigned
            // difference cannot wrap.
            if (session.expired || now - session.lastHeardMs < config.sessionIdleMs)
                continue;
            // The slot stays, so held datagrams still name a valid session;
            // they are dropped when their time comes.
            if (session.serverSocket >= 0)
                ::close(session.serverSocket);
            session.serverSocket = -1;
            session.expired = true;
            // The next datagram from this client finds no entry and opens a new session, with a
            // new server-facing port and new dice.
            sessionIndex.erase(EndpointKey(session.client));
            ++stats.sessionsExpired;
        }
    }

    void MaybeRebind(std::uint64_t now) {
        if (config.rebindEveryMs == 0 || now < nextRebindMs)
            return;
        ++scheduledRebinds;
        // Odd rebinds go to the alternate address and even ones back: the first to the alternate,
        // the second to sourceIp. Without an alternate, only the port changes.
        bool alternate = config.alternateSourceIp != 0 && scheduledRebinds % 2 == 1;
        Rebind(alternate ? config.alternateSourceIp : config.sourceIp);
        // Counted from the planned time and not from now, so late Steps do not add up: due at 1000
        // with a period of 1000 and run at 1003, the next one is due at 2000.
        nextRebindMs += config.rebindEveryMs;
        if (nextRebindMs <= now) // the clock jumped: keep the period from now on
            nextRebindMs = now + config.rebindEveryMs;
    }

    Config config;
    std::uint32_t currentSourceIp;
    int listenSocket = -1;
    // Slots are never removed or reordered, because queued and held datagrams name their session
    // by index.
    std::vector<Session> sessions;
    // Live sessions only, from EndpointKey to the slot in `sessions`.
    std::map<std::uint64_t, std::size_t> sessionIndex;
    std::priority_queue<Held, std::vector<Held>, LaterFirst> held;
    std::uint64_t nextOrder = 0;
    bool started = false;
    std::uint64_t startMs = 0;
    // The time of the latest Step, used as a floor for the next one.
    std::uint64_t lastNowMs = 0;
    std::uint64_t nextRebindMs = Never;
    std::uint64_t scheduledRebinds = 0;
    bool manualBlackhole = false;
    DropFilter filter;
    Observer observer;
    PcapWriter capture;
    // This and captureAnchorMicros name the same moment on the relay's clock and on the wall
    // clock; Capture converts between the two.
    std::uint64_t captureAnchorMs = 0;
    std::uint64_t captureAnchorMicros = 0;
    bool captureUnflushed = false;
    Stats stats;
    // Working space for all sockets. Its content is valid only until the next read, so whatever is
    // to be kept must be copied out.
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(MaximumDatagram);
    std::vector<pollfd> ready;
    std::vector<Target> targets;
    LinkQueue<Queued> links[2]; // by Index(direction), shared by every flow
    std::vector<FlowStats> flows;
    int tcpListenSocket = -1;
    // References into a std::map survive insertions and the erasing of other entries, so a
    // connection can be held by reference while others are accepted.
    std::map<std::uint64_t, TcpConnection> tcp; // by number
    std::uint64_t nextTcpNumber = 0;
};

// Opens no sockets and checks nothing; both are done by Open.
Relay::Relay(const Config& config) : impl_(std::make_unique<Impl>(config)) {}
Relay::~Relay() = default;

// Checks the whole configuration before it opens a socket. A later call keeps the sockets that are
// already open and tries only those still absent.
bool Relay::Open(std::string* error) {
    const Config& c = impl_->config;
    auto fail = [&](const std::string& why) {
        if (error != nullptr)
            *error = why;
        return false;
    };
    if (!IsLoopback(c.listen) || !IsLoopback(c.server) || !IsLoopback(c.sourceIp) ||
        (c.alternateSourceIp != 0 && !IsLoopback(c.alternateSourceIp)))
        return fail("every address must be on loopback (127.0.0.0/8 or ::1)");
    if (c.server.port == 0)
        return fail("the server address needs a port");
    for (Direction direction : {Direction::ToServer, Direction::ToClient}) {
        const Bottleneck& b = impl_->Of(direction).bottleneck;
        std::string name = DirectionName(direction);
        if (b.rateBitsPerSecond == 0 && (b.queueBytes != 0 || b.codel))
            return fail(name + ": a queue or CoDel needs a rate");
        // An unlimited direction has no link, so the checks below do not apply to it.
        if (b.rateBitsPerSecond == 0)
            continue;
        // Above that the link's clock could overflow; no loopback test needs it.
        if (b.rateBitsPerSecond > 1000000000000ull)
            return fail(name + ": the rate can be at most 1 Tbit/s");
        if (b.queueBytes == 0)
            return fail(name + ": a bottleneck needs a queue size");
        if (b.codel && (b.codelTargetUs == 0 || b.codelIntervalUs == 0))
            return fail(name + ": CoDel's target and interval must be above 0");
        // With less room than one segment, TcpAllowance would always round down to 0 and the
        // connection would stand still for good.
        if (c.tcp.enabled && (b.queueBytes < c.tcp.segmentBytes || impl_->TcpShare(Index(direction)) < c.tcp.segmentBytes))
            return fail(name + ": the queue and the TCP relay's share of it must hold a segment");
    }
    if (c.tcp.enabled) {
        if (!IsLoopback(c.tcp.listen.ip) || !IsLoopback(c.tcp.server.ip) || c.tcp.listen.ipv6 || c.tcp.server.ipv6)
            return fail("the TCP relay's addresses must be on IPv4 loopback (127.0.0.0/8)");
        if (c.tcp.server.port == 0)
            return fail("the TCP server address needs a port");
        if (c.tcp.segmentBytes == 0 || c.tcp.segmentBytes > MaximumDatagram || c.tcp.bufferBytes < c.tcp.segmentBytes)
            return fail("a TCP segment must be 1 to 65536 bytes and fit in the relay's buffer");
    }
    if (impl_->listenSocket < 0) {
        impl_->listenSocket = OpenSocket(c.listen);
        if (impl_->listenSocket < 0)
            return fail("cannot bind " + ToString(c.listen) + ": " + std::strerror(errno));
    }
    if (c.tcp.enabled && impl_->tcpListenSocket < 0) {
        impl_->tcpListenSocket = OpenTcpListener(c.tcp.listen);
        if (impl_->tcpListenSocket < 0)
            return fail("cannot listen on " + ToString(c.tcp.listen) + ": " + std::strerror(errno));
    }
    return true;
}

// After Open this gives the port really bound, which matters when port 0 was asked for; before
// that, the address as configured.
Endpoint Relay::ListenEndpoint() const {
    return impl_->listenSocket >= 0 ? BoundEndpoint(impl_->listenSocket) : impl_->config.listen;
}

Endpoint Relay::TcpListenEndpoint() const {
    return impl_->tcpListenSocket >= 0 ? BoundEndpoint(impl_->tcpListenSocket) : impl_->config.tcp.listen;
}

// One round of work without blocking: expire and rebind, move the links, read, then send what is
// due. The clock is the caller's; it must be called again by the time NextEventMs gives, or when a
// socket is ready, for datagrams to leave on time.
void Relay::Step(std::uint64_t nowMs) {
    Impl& r = *impl_;
    if (!r.started) {
        r.started = true;
        r.startMs = nowMs;
        if (r.config.rebindEveryMs != 0)
            r.nextRebindMs = nowMs + r.config.rebindEveryMs;
    }
    // Later code subtracts earlier times from nowMs without a sign, and a step back would turn
    // into a huge difference.
    if (nowMs < r.lastNowMs)
        nowMs = r.lastNowMs; // time never runs backwards here
    r.lastNowMs = nowMs;
    // Before any reading, so a client that returns after too long a pause gets a new session even
    // if its datagram is already waiting.
    r.ExpireIdleSessions(nowMs);
    r.MaybeRebind(nowMs);
    // The links first, so what has left by now has made room for what is read.
    r.AdvanceLink(Direction::ToServer, nowMs * NsPerMs);
    r.AdvanceLink(Direction::ToClient, nowMs * NsPerMs);
    // Reading comes before sending, so a datagram without delay or bottleneck is read and
    // forwarded within the same Step.
    r.ReadReady(nowMs);
    r.SendDue(nowMs);
    r.RemoveClosedTcp();
    if (r.captureUnflushed) {
        // Once per step, so a reader of the file sees what has been relayed.
        r.capture.Flush();
        r.captureUnflushed = false;
    }
}

// The earliest of the next held item, the next start on either link, and the next planned rebind;
// Never if there is none. The end of a session's idle time is not included and is acted on by
// whichever Step comes next.
std::uint64_t Relay::NextEventMs() const {
    const Impl& r = *impl_;
    std::uint64_t next = r.held.empty() ? Never : r.held.top().due;
    for (const LinkQueue<Queued>& link : r.links)
        next = std::min(next, link.NextStartMs());
    return std::min(next, r.nextRebindMs);
}

// Only sockets waited on for input. The list depends on buffers and connections and changes from
// Step to Step, so it should be fetched anew before each wait.
std::vector<int> Relay::Descriptors() const {
    std::vector<pollfd> entries;
    std::vector<Impl::Target> targets;
    impl_->Watch(&entries, &targets);
    std::vector<int> all;
    for (const pollfd& entry : entries)
        if ((entry.events & POLLIN) != 0)
            all.push_back(entry.fd);
    return all;
}

bool Relay::Wait(std::uint64_t nowMs, int maxWaitMs) const {
    std::uint64_t next = NextEventMs();
    int timeout = maxWaitMs;
    // An event already due gives a timeout of 0. The smaller value is chosen in 64 bits before the
    // cast, so an event far in the future does not overflow the int.
    if (next != Never)
        timeout = next <= nowMs ? 0 : int(std::min<std::uint64_t>(next - nowMs, std::uint64_t(maxWaitMs)));
    std::vector<pollfd> entries;
    std::vector<Impl::Target> targets;
    impl_->Watch(&entries, &targets);
    int ready = ::poll(entries.data(), entries.size(), timeout);
    // True only if a socket is ready. False covers both the timeout and a failed poll, and a Step
    // may be due in either case.
    return ready > 0;
}

// Repeats Step and Wait until the duration has passed or the stop flag is set; a duration of 0
// sets no limit of time.
void Relay::RunFor(std::uint64_t durationMs, const std::function<std::uint64_t()>& clock,
                   const volatile std::sig_atomic_t* stop, const std::function<void(std::uint64_t)>& onIdle) {
    std::uint64_t start = clock();
    for (;;) {
        if (stop != nullptr && *stop != 0)
            return;
        std::uint64_t now = clock();
        if (durationMs != 0 && now - start >= durationMs)
            return;
        Step(now);
        if (onIdle)
            onIdle(now);
        // Bounds a wait to 100 ms, so a stop flag that does not interrupt the poll is still
        // noticed soon.
        int cap = 100;
        // The last wait is cut to the time left: with a duration of 1000 and 960 already gone, it
        // is 40 ms.
        if (durationMs != 0 && start + durationMs - now < std::uint64_t(cap))
            cap = int(start + durationMs - now);
        Wait(now, cap);
    }
}

// Stops datagrams in both directions, whatever outage cycle is configured. TCP goes on.
void Relay::SetBlackholed(bool blackholed) { impl_->manualBlackhole = blackholed; }

bool Relay::RebindNow(std::uint32_t sourceIp) {
    // False here means that nothing was changed; false from Rebind means that at least one session
    // kept its old socket.
    if (!IsLoopback(sourceIp))
        return false;
    return impl_->Rebind(sourceIp);
}

// The filter is asked as each datagram is read, before outage and loss; returning true drops it.
void Relay::SetDropFilter(DropFilter filter) { impl_->filter = std::move(filter); }
void Relay::SetObserver(Observer observer) { impl_->observer = std::move(observer); }

bool Relay::StartCapture(const std::string& path, std::uint64_t nowMs, std::uint64_t wallMicros, std::string* error) {
    if (!impl_->capture.Open(path, error))
        return false;
    // The anchors change only after the file has been opened. nowMs has to come from the same
    // clock as the times given to Step.
    impl_->captureAnchorMs = nowMs;
    impl_->captureAnchorMicros = wallMicros;
    return true;
}

bool Relay::StopCapture() { return impl_->capture.Close(); }

std::uint64_t Relay::CapturedDatagrams() const { return impl_->capture.records(); }

const Stats& Relay::stats() const { return impl_->stats; }
const std::vector<FlowStats>& Relay::Flows() const { return impl_->flows; }
const Config& Relay::config() const { return impl_->config; }

std::vector<Endpoint> Relay::SessionEndpoints() const {
    std::vector<Endpoint> all;
    for (const Session& session : impl_->sessions)
        all.push_back(session.serverSocket >= 0 ? BoundEndpoint(session.serverSocket) : Endpoint{});
    return all;
}

std::string Relay::Describe() const {
    const Config& c = impl_->config;
    std::string out = "relay " + ToString(ListenEndpoint()) + " -> " + ToString(c.server) +
                      ", seed " + std::to_string(c.seed) + "\n";
    AppendDirection(&out, DirectionName(Direction::ToServer), c.toServer);
    AppendDirection(&out, DirectionName(Direction::ToClient), c.toClient);
    if (c.rebindEveryMs != 0) {
        out += "  rebind every " + std::to_string(c.rebindEveryMs) + " ms from " + IpToString(c.sourceIp);
        if (c.alternateSourceIp != 0)
            out += ", every other time from " + IpToString(c.alternateSourceIp);
        out += "\n";
    } else if (c.sourceIp != Loopback1) {
        out += "  server-facing sockets on " + IpToString(c.sourceIp) + "\n";
    }
    if (c.tcp.enabled) {
        out += "  TCP relay " + ToString(TcpListenEndpoint()) + " -> " + ToString(c.tcp.server) + ", segments of " +
               std::to_string(c.tcp.segmentBytes) + " bytes";
        for (Direction direction : {Direction::ToServer, Direction::ToClient})
            if (impl_->Of(direction).bottleneck.rateBitsPerSecond != 0)
                out += std::string(", ") + DirectionName(direction) + " share of the queue " +
                       std::to_string(impl_->TcpShare(Index(direction))) + " bytes";
        out += "\n";
    }
    return out;
}

std::string Relay::FormatStats() const {
    const Stats& s = impl_->stats;
    const Config& c = impl_->config;
    std::string out;
    for (Direction direction : {Direction::ToServer, Direction::ToClient})
        AppendStats(&out, DirectionName(direction), s.Of(direction), impl_->Of(direction).bottleneck.rateBitsPerSecond != 0,
                    c.tcp.enabled);
    out += "  sessions " + std::to_string(s.sessions) + " (expired " + std::to_string(s.sessionsExpired) + "), rebinds " + std::to_string(s.rebinds) +
           " (failed " + std::to_string(s.rebindFailures) + "), stray datagrams " +
           std::to_string(s.strayDatagrams) + "\n";
    if (c.tcp.enabled)
        out += "  TCP connections " + std::to_string(s.tcpConnections) + " (finished " + std::to_string(s.tcpFinished) +
               ", aborted " + std::to_string(s.tcpAborted) + ", refused " + std::to_string(s.tcpRefused) +
               ", could not connect " + std::to_string(s.tcpConnectFailures) + ")\n";
    // Each flow's share of the links, for the first few flows: enough to
    // compare a handful of competing flows without flooding the output.
    bool bottleneck = c.toServer.bottleneck.rateBitsPerSecond != 0 || c.toClient.bottleneck.rateBitsPerSecond != 0;
    // The limit applies to flows, and each can fill two lines, one per direction with a
    // bottleneck.
    const std::size_t shown = 16;
    // Flows carry link counters only, so without a bottleneck there is nothing to show and the
    // loop does not start.
    for (std::size_t i = 0; bottleneck && i < impl_->flows.size() && i < shown; ++i) {
        const FlowStats& flow = impl_->flows[i];
        for (Direction direction : {Direction::ToServer, Direction::ToClient}) {
            if (impl_->Of(direction).bottleneck.rateBitsPerSecond == 0)
                continue;
            out += std::string("    ") + (flow.tcp ? "tcp " : "udp ") + std::to_string(flow.number) + " (" +
                   ToString(flow.client) + ") " + DirectionName(direction) + ": ";
            AppendLink(&out, flow.Of(direction));
            out += "\n";
        }
    }
    if (bottleneck && impl_->flows.size() > shown)
        out += "    (" + std::to_string(impl_->flows.size() - shown) + " more flows)\n";
    return out;
}

} // namespace KivoNetsim
