// An impairment relay for UDP on loopback.
//
// The relay sits between clients and one server: clients send to its
// listening socket, and for every client address it opens a socket of its own
// towards the server (as a NAT would), so the server sees one source address
// per client. Each direction (client to server, server to client) has its own
// loss, duplication, reordering, delay with jitter, corruption and blackhole
// settings. Random choices come from std::mt19937_64 generators, one per
// client and direction, seeded from Config::seed, the client's number (its
// order of first contact) and the direction: a client's n-th datagram in a
// direction meets the same fate whatever the other clients send.
//
// Each direction may also have a bottleneck: one link of a fixed rate behind
// one bounded queue, shared by every client and by the TCP relay's
// connections, with drop-tail or CoDel. The delay and jitter apply after it,
// as the link's propagation time.
//
// The relay owns no thread and reads no clock: the caller hands it the time
// in every Step(nowMs), so it can be serviced in turn with other code on one
// thread and follow whatever clock that code uses (including one that jumps).
// RunFor drives it alone from a clock function, for the command-line program.
#ifndef KIVO_NETSIM_H
#define KIVO_NETSIM_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace KivoNetsim {

// An endpoint on loopback. An IPv4 one has ip in host byte order (127.0.0.1
// is 0x7F000001); an IPv6 one is the IPv6 loopback ::1, the only IPv6
// address the relay binds or sends to (ip is then unused). Either side of
// the relay may be of either family: a client of one family reaches a server
// of the other through it.
struct Endpoint {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    bool ipv6 = false;
};

inline constexpr std::uint32_t Loopback1 = 0x7F000001; // 127.0.0.1
inline constexpr std::uint32_t Loopback2 = 0x7F000002; // 127.0.0.2
// [::1]:port.
inline Endpoint Loopback6(std::uint16_t port) { return Endpoint{0, port, true}; }

bool ParseIp(const std::string& text, std::uint32_t* ip);
// "127.0.0.1:1234" or "[::1]:1234"; the port may be 0 where a system-chosen
// one is meant.
bool ParseEndpoint(const std::string& text, Endpoint* endpoint);
std::string ToString(const Endpoint& endpoint);
std::string IpToString(std::uint32_t ip);
// 127.0.0.0/8: the only IPv4 addresses the relay will bind or send to.
constexpr bool IsLoopback(std::uint32_t ip) { return (ip >> 24) == 127; }
constexpr bool IsLoopback(const Endpoint& endpoint) { return endpoint.ipv6 || IsLoopback(endpoint.ip); }

enum class Direction : int { ToServer = 0, ToClient = 1 };
const char* DirectionName(Direction direction);

// One direction's bottleneck. Datagrams (and TCP segments) leave one after
// another at the rate: each holds the link for its size / rate, counted in
// UDP payload bytes (no header overhead). Those that find the link busy wait
// in a FIFO queue of at most queueBytes (not counting the one being sent);
// one that does not fit is dropped (drop-tail). With codel, CoDel also drops
// at the head of the queue once the time datagrams spend in it has stayed at
// or above the target for an interval.
struct Bottleneck {
    std::uint64_t rateBitsPerSecond = 0; // 0 = no bottleneck
    std::uint64_t queueBytes = 0;        // must be above 0 with a rate
    bool codel = false;
    std::uint32_t codelTargetUs = 5000;
    std::uint32_t codelIntervalUs = 100000;
};

// What happens to the datagrams of one direction, applied in this order:
// blackhole, loss, corruption, the bottleneck, delay and jitter, reordering,
// duplication (a copy does not take the link twice).
struct Impairment {
    double lossPercent = 0;
    // Most datagrams of one client in this direction dropped in a row by
    // `lossPercent` (blackholes do not count); 0 = no cap.
    std::uint32_t maxConsecutiveLosses = 0;
    double duplicatePercent = 0;   // a second copy, with its own jitter
    double reorderPercent = 0;     // held back by reorderDelayMs; later datagrams overtake it
    std::uint32_t reorderDelayMs = 0;
    std::uint32_t delayMs = 0;
    // Uniform in [-jitter, +jitter] around delayMs. Jitter alone keeps the
    // order of a client's datagrams (a queue whose latency varies); only
    // reorderPercent reorders.
    std::uint32_t jitterMs = 0;
    double corruptPercent = 0;     // one random byte changed (never to itself)
    // Periodic outage, from the relay's first Step: offMs passing, then
    // onMs dropping everything, repeated. onMs 0 = none; offMs 0 = always.
    std::uint32_t blackholeOnMs = 0;
    std::uint32_t blackholeOffMs = 0;
    Bottleneck bottleneck;
};

// The TCP relay: connections accepted on `listen` are relayed to `server`,
// their bytes cut into segments that take the same bottleneck as
// the datagrams, then the delay and jitter (no loss, corruption, reordering,
// duplication or outage: a relay cannot drop bytes of a stream). It never
// drops a segment: it reads from a socket only what fits in the queue and in
// the connection's share of it, so a sender that outruns the link finds its
// window closed instead.
struct TcpRelay {
    bool enabled = false;
    Endpoint listen{Loopback1, 0}; // port 0 = system-chosen
    Endpoint server{Loopback1, 0};
    std::uint32_t segmentBytes = 1448;
    // Most bytes one connection may have waiting in a direction's queue;
    // 0 = half of that queue.
    std::uint64_t queueShareBytes = 0;
    // Most bytes of one connection and direction inside the relay (queued,
    // on the way, not yet written on): bounds memory, and the window of a
    // connection through a direction without a bottleneck.
    std::uint64_t bufferBytes = 4 * 1024 * 1024;
    std::size_t maxConnections = 64; // more are refused (reset at once)
};

struct Config {
    Endpoint listen{Loopback1, 0}; // client-facing; port 0 = system-chosen
    Endpoint server{Loopback1, 0};
    std::uint64_t seed = 0;
    Impairment toServer;
    Impairment toClient;
    // Every rebindEveryMs (0 = never) each client's server-facing socket is
    // replaced by a new one on a new port, so the server sees the client's
    // source port change. Datagrams the server sends to the old port are lost.
    std::uint32_t rebindEveryMs = 0;
    // Address the server-facing sockets bind to, towards an IPv4 server
    // (towards an IPv6 one they bind to ::1, and the two below do not apply).
    std::uint32_t sourceIp = Loopback1;
    // When not 0, every other rebind binds to this address instead of
    // sourceIp (say 127.0.0.2), so the server sees another source address.
    std::uint32_t alternateSourceIp = 0;
    // A session whose client has sent nothing for this long is closed (its
    // socket towards the server too); the client's next datagram opens a new
    // one. 0 = sessions live as long as the relay.
    std::uint32_t sessionIdleMs = 0;
    TcpRelay tcp;
};

// What a direction's bottleneck did, on the whole or for one flow.
struct LinkStats {
    std::uint64_t passed = 0;       // datagrams and TCP segments that crossed the link
    std::uint64_t bytesPassed = 0;
    std::uint64_t droppedFull = 0;  // drop-tail: no room in the queue
    std::uint64_t droppedCodel = 0;
    std::uint64_t markedCodel = 0;  // TCP segments CoDel would have dropped; sent
    std::uint64_t queuedBytes = 0;  // waiting now
    std::uint64_t highWaterBytes = 0;
};

struct DirectionStats {
    std::uint64_t received = 0;     // datagrams read in this direction
    std::uint64_t forwarded = 0;    // datagrams written, duplicates included
    std::uint64_t bytesForwarded = 0;
    std::uint64_t lost = 0;         // dropped by lossPercent
    std::uint64_t blackholed = 0;   // dropped by an outage
    std::uint64_t filtered = 0;     // dropped by the drop filter
    std::uint64_t duplicated = 0;
    std::uint64_t reordered = 0;
    std::uint64_t corrupted = 0;
    std::uint64_t sendFailures = 0; // the system refused the datagram
    LinkStats link;                 // the bottleneck, when there is one
    std::uint64_t tcpSegments = 0;  // cut from the TCP relay's streams
    std::uint64_t tcpBytesRead = 0;
    std::uint64_t tcpBytesWritten = 0; // on to the far side
};

// A client of the UDP relay or a connection of the TCP relay, with what the
// bottleneck did to its traffic.
struct FlowStats {
    bool tcp = false;
    std::size_t number = 0; // the session's, or the TCP connection's from 0
    Endpoint client;
    LinkStats toServer;
    LinkStats toClient;
    const LinkStats& Of(Direction direction) const { return direction == Direction::ToServer ? toServer : toClient; }
};

struct Stats {
    DirectionStats toServer;
    DirectionStats toClient;
    std::uint64_t sessions = 0;       // sessions opened
    std::uint64_t sessionsExpired = 0;
    std::uint64_t rebinds = 0;        // rebinds of all sessions (periodic or asked for)
    std::uint64_t rebindFailures = 0;
    std::uint64_t strayDatagrams = 0; // arrived on a server-facing socket from elsewhere
    std::uint64_t tcpConnections = 0;    // accepted
    std::uint64_t tcpRefused = 0;        // over maxConnections
    std::uint64_t tcpConnectFailures = 0; // the server could not be reached
    std::uint64_t tcpAborted = 0;        // ended by an error on either side (reset to the other)
    std::uint64_t tcpFinished = 0;       // ended by both sides, every byte passed on
    const DirectionStats& Of(Direction direction) const {
        return direction == Direction::ToServer ? toServer : toClient;
    }
};

// Sees every datagram as it is read, before any impairment; returning true
// drops it. session counts clients from 0 in order of first contact; index
// counts that session's datagrams in this direction from 0.
using DropFilter = std::function<bool(Direction direction, std::size_t session, std::uint64_t index,
                                      const std::uint8_t* data, std::size_t length)>;

// What the relay decided for one datagram, as reported to an observer.
struct Decision {
    Direction direction;
    std::size_t session;
    std::uint64_t index;      // the session's datagrams in this direction, from 0
    std::uint64_t atMs;       // when it was read
    std::size_t length;
    bool dropped;             // by the filter, an outage, loss or the bottleneck
    // "filter", "blackhole", "loss", "queue" (no room at the bottleneck),
    // "codel", or "" when it goes on. A datagram that meets a bottleneck is
    // reported when it goes on the link or is dropped there.
    const char* reason;
    std::uint64_t dueMs;      // when it leaves the relay (not meaningful when dropped)
    bool corrupted;
    bool duplicated;
    bool reordered;
    const std::uint8_t* data; // as read, before any corruption
};
// Sees UDP datagrams only, not the TCP relay's segments.
using Observer = std::function<void(const Decision& decision)>;

inline constexpr std::uint64_t Never = ~std::uint64_t(0);

class Relay {
public:
    explicit Relay(const Config& config);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Binds the listening socket. false with a reason when it cannot, or when
    // an address is not on loopback.
    bool Open(std::string* error);
    // The listening address, with the port the system chose.
    Endpoint ListenEndpoint() const;
    // The TCP relay's listening address (after Open, with the chosen port).
    Endpoint TcpListenEndpoint() const;

    // Reads every datagram waiting, impairs it, and sends every held datagram
    // whose time has come. Times are milliseconds on the caller's clock and
    // must not go backwards; the first call starts the blackhole and rebind
    // schedules.
    void Step(std::uint64_t nowMs);
    // The earliest time at which Step has something to do without new input
    // (a held datagram to send, one to put on a bottleneck link, a rebind),
    // or Never.
    std::uint64_t NextEventMs() const;
    // The sockets to watch for input, for the caller's own poll. A TCP
    // socket that must wait for room at the bottleneck is left out (the room
    // comes by NextEventMs); one waiting to be written to or to connect is
    // not watched for that here (Wait does), so a caller's own poll wakes
    // for it only at its next Step.
    std::vector<int> Descriptors() const;
    // Waits on the relay's sockets for input, at most maxWaitMs and not past
    // NextEventMs. True when a socket became readable.
    bool Wait(std::uint64_t nowMs, int maxWaitMs) const;
    // Services the relay alone for durationMs (0 = until *stop) of clock().
    void RunFor(std::uint64_t durationMs, const std::function<std::uint64_t()>& clock,
                const volatile std::sig_atomic_t* stop = nullptr,
                const std::function<void(std::uint64_t nowMs)>& onIdle = nullptr);

    // A manual outage in both directions, on top of the schedules.
    void SetBlackholed(bool blackholed);
    // Replaces every session's server-facing socket now, bound to sourceIp,
    // and makes sourceIp the address for sessions opened later. False when a
    // socket could not be bound (the old one is then kept).
    bool RebindNow(std::uint32_t sourceIp);
    void SetDropFilter(DropFilter filter);
    // Told about every datagram once its fate is decided (for tracing a run).
    void SetObserver(Observer observer);

    // Writes every datagram the relay sends on from now on into a pcap file,
    // as it leaves (after corruption and delay; each copy of a duplicate),
    // between the client's address and the server's: the relay's own sockets
    // do not appear. Datagrams it drops are not in the file. The datagram
    // sent at relay time nowMs is stamped wallMicros (microseconds since the
    // Unix epoch) and later ones by their distance from it. false with a
    // reason when the file cannot be written.
    bool StartCapture(const std::string& path, std::uint64_t nowMs, std::uint64_t wallMicros, std::string* error);
    // Closes the capture file; false when writing it failed.
    bool StopCapture();
    std::uint64_t CapturedDatagrams() const;

    const Stats& stats() const;
    // Every flow so far (UDP sessions and TCP connections, in order of first
    // contact), with its share of the bottlenecks.
    const std::vector<FlowStats>& Flows() const;
    const Config& config() const;
    // The current server-facing address of each session, in session order.
    std::vector<Endpoint> SessionEndpoints() const;
    // The settings and seed on one line per direction.
    std::string Describe() const;
    std::string FormatStats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Milliseconds of the system's monotonic clock.
std::uint64_t SteadyMs();

} // namespace KivoNetsim

#endif
