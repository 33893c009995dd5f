// The impairment relay. One listening socket faces the clients; each client
// address gets a session with its own socket towards the server. Datagrams
// are read without blocking, run through the direction's impairments and put
// in one time-ordered queue of held datagrams, which Step empties as their
// times come. Only Step's caller moves time, so the same code serves tests
// that drive it beside other hosts and the program that runs it alone.
#include "Netsim.h"
#include "Pcap.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <queue>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace KivoNetsim {

namespace {

constexpr std::size_t MaximumDatagram = 65536;
// Bounds the datagrams read from one socket in one Step, so one flooding
// sender cannot keep Step from sending what is due.
constexpr int ReadsPerSocket = 4096;
constexpr int ReceiveBufferBytes = 4 * 1024 * 1024;

sockaddr_in ToSocketAddress(const Endpoint& endpoint) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(endpoint.ip);
    sin.sin_port = htons(endpoint.port);
    return sin;
}

Endpoint FromSocketAddress(const sockaddr_in& sin) {
    return Endpoint{ntohl(sin.sin_addr.s_addr), ntohs(sin.sin_port)};
}

bool SameEndpoint(const Endpoint& a, const Endpoint& b) { return a.ip == b.ip && a.port == b.port; }

std::uint64_t EndpointKey(const Endpoint& endpoint) { return (std::uint64_t(endpoint.ip) << 16) | endpoint.port; }

// A non-blocking datagram socket bound to ip:port, or -1 with errno set.
int OpenSocket(const Endpoint& bindTo) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int size = ReceiveBufferBytes;
    // Forcing past the system cap needs privileges; the plain request is the fallback.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in sin = ToSocketAddress(bindTo);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

Endpoint BoundEndpoint(int fd) {
    sockaddr_in sin{};
    socklen_t length = sizeof sin;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &length) != 0)
        return Endpoint{};
    return FromSocketAddress(sin);
}

// Draws from the seeded generator without the standard distributions, whose
// results differ between library implementations: a seed means the same
// choices everywhere.
class Dice {
public:
    explicit Dice(std::uint64_t seed) : engine_(seed) {}
    // True with the given chance in percent.
    bool Percent(double percent) {
        if (percent <= 0)
            return false;
        return Unit() * 100.0 < percent;
    }
    // Uniform in [0, bound); bound above 0.
    std::uint64_t Below(std::uint64_t bound) { return engine_() % bound; }
    // Uniform in [-spread, +spread].
    std::int64_t Around(std::uint32_t spread) {
        if (spread == 0)
            return 0;
        return std::int64_t(Below(2 * std::uint64_t(spread) + 1)) - std::int64_t(spread);
    }

private:
    double Unit() { return double(engine_() >> 11) * (1.0 / 9007199254740992.0); }
    std::mt19937_64 engine_;
};

struct Held {
    std::uint64_t due;
    std::uint64_t order; // ties leave in arrival order
    Direction direction;
    std::size_t session;
    std::vector<std::uint8_t> bytes;
};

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

struct Session {
    Session(std::uint64_t seed, std::size_t number)
        : dice{Dice(MixSeed(seed ^ MixSeed(2 * std::uint64_t(number)))),
               Dice(MixSeed(seed ^ MixSeed(2 * std::uint64_t(number) + 1)))} {}
    Endpoint client;
    // One generator per direction, so the fate of a client's n-th datagram
    // does not depend on how other clients' datagrams interleave with it.
    Dice dice[2];
    int serverSocket = -1;
    std::uint64_t datagrams[2] = {0, 0};       // read so far, per direction
    std::uint32_t consecutiveLosses[2] = {0, 0};
    std::uint64_t lastDue[2] = {0, 0};         // keeps jittered datagrams in order
    std::uint64_t lastHeardMs = 0;             // when the client last sent
    bool expired = false;
};

int Index(Direction direction) { return direction == Direction::ToServer ? 0 : 1; }

void AppendDirection(std::string* out, const char* name, const Impairment& i) {
    std::string cap = i.maxConsecutiveLosses == 0 ? "no cap" : "at most " + std::to_string(i.maxConsecutiveLosses) + " in a row";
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
}

void AppendStats(std::string* out, const char* name, const DirectionStats& s) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "  %s: received %" PRIu64 ", forwarded %" PRIu64 " (%" PRIu64 " bytes), lost %" PRIu64
                  ", blackholed %" PRIu64 ", filtered %" PRIu64 ", duplicated %" PRIu64 ", reordered %" PRIu64
                  ", corrupted %" PRIu64 ", send failures %" PRIu64 "\n",
                  name, s.received, s.forwarded, s.bytesForwarded, s.lost, s.blackholed, s.filtered, s.duplicated,
                  s.reordered, s.corrupted, s.sendFailures);
    *out += line;
}

} // namespace

const char* DirectionName(Direction direction) {
    return direction == Direction::ToServer ? "client->server" : "server->client";
}

bool ParseIp(const std::string& text, std::uint32_t* ip) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1)
        return false;
    *ip = ntohl(address.s_addr);
    return true;
}

bool ParseEndpoint(const std::string& text, Endpoint* endpoint) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size())
        return false;
    std::uint32_t ip = 0;
    if (!ParseIp(text.substr(0, colon), &ip))
        return false;
    unsigned long port = 0;
    for (std::size_t i = colon + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        port = port * 10 + unsigned(text[i] - '0');
        if (port > 65535)
            return false;
    }
    *endpoint = Endpoint{ip, std::uint16_t(port)};
    return true;
}

std::string IpToString(std::uint32_t ip) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr address{};
    address.s_addr = htonl(ip);
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::string ToString(const Endpoint& endpoint) { return IpToString(endpoint.ip) + ":" + std::to_string(endpoint.port); }

std::uint64_t SteadyMs() {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count());
}

struct Relay::Impl {
    explicit Impl(const Config& c) : config(c), currentSourceIp(c.sourceIp) {}
    ~Impl() {
        if (listenSocket >= 0)
            ::close(listenSocket);
        for (Session& session : sessions)
            if (session.serverSocket >= 0)
                ::close(session.serverSocket);
    }

    const Impairment& Of(Direction direction) const {
        return direction == Direction::ToServer ? config.toServer : config.toClient;
    }
    DirectionStats& StatsOf(Direction direction) {
        return direction == Direction::ToServer ? stats.toServer : stats.toClient;
    }

    bool InOutage(const Impairment& impairment, std::uint64_t now) const {
        if (manualBlackhole)
            return true;
        if (impairment.blackholeOnMs == 0)
            return false;
        std::uint64_t cycle = std::uint64_t(impairment.blackholeOnMs) + impairment.blackholeOffMs;
        return (now - startMs) % cycle >= impairment.blackholeOffMs;
    }

    std::size_t SessionFor(const Endpoint& client) {
        auto found = sessionIndex.find(EndpointKey(client));
        if (found != sessionIndex.end())
            return found->second;
        Session session(config.seed, sessions.size());
        session.client = client;
        session.lastHeardMs = lastNowMs;
        session.serverSocket = OpenSocket(Endpoint{currentSourceIp, 0});
        sessions.push_back(session);
        ++stats.sessions;
        sessionIndex[EndpointKey(client)] = sessions.size() - 1;
        return sessions.size() - 1;
    }

    void Hold(std::uint64_t due, Direction direction, std::size_t session, std::vector<std::uint8_t> bytes) {
        held.push(Held{due, nextOrder++, direction, session, std::move(bytes)});
    }

    // One datagram as read: the filter, then every impairment of its direction.
    void Impair(std::uint64_t now, Direction direction, std::size_t sessionId, const std::uint8_t* data,
                std::size_t length) {
        const Impairment& impairment = Of(direction);
        DirectionStats& counters = StatsOf(direction);
        Session& session = sessions[sessionId];
        int d = Index(direction);
        Dice& dice = session.dice[d];
        ++counters.received;
        std::uint64_t index = session.datagrams[d]++;

        Decision decision{direction, sessionId, index, now, length, true, "", 0, false, false, false, data};
        auto drop = [&](const char* reason, std::uint64_t* counter) {
            ++*counter;
            decision.reason = reason;
            if (observer)
                observer(decision);
        };
        if (filter && filter(direction, sessionId, index, data, length))
            return drop("filter", &counters.filtered);
        if (InOutage(impairment, now))
            return drop("blackhole", &counters.blackholed);
        if (dice.Percent(impairment.lossPercent)) {
            bool capped = impairment.maxConsecutiveLosses != 0 &&
                          session.consecutiveLosses[d] >= impairment.maxConsecutiveLosses;
            if (!capped) {
                ++session.consecutiveLosses[d];
                return drop("loss", &counters.lost);
            }
        }
        session.consecutiveLosses[d] = 0;
        decision.dropped = false;

        std::vector<std::uint8_t> bytes(data, data + length);
        if (length > 0 && dice.Percent(impairment.corruptPercent)) {
            std::size_t at = std::size_t(dice.Below(length));
            bytes[at] ^= std::uint8_t(1 + dice.Below(255)); // never 0: the byte always changes
            ++counters.corrupted;
            decision.corrupted = true;
        }

        auto latency = [&]() {
            std::int64_t ms = std::int64_t(impairment.delayMs) + dice.Around(impairment.jitterMs);
            return std::uint64_t(ms < 0 ? 0 : ms);
        };
        std::uint64_t due = now + latency();
        if (dice.Percent(impairment.reorderPercent)) {
            // Held back without moving the queue's tail: later datagrams pass it.
            ++counters.reordered;
            decision.reordered = true;
            due += impairment.reorderDelayMs;
        } else {
            if (due < session.lastDue[d])
                due = session.lastDue[d];
            session.lastDue[d] = due;
        }
        decision.dueMs = due;
        if (dice.Percent(impairment.duplicatePercent)) {
            ++counters.duplicated;
            decision.duplicated = true;
            std::uint64_t copyDue = now + latency();
            if (copyDue < session.lastDue[d])
                copyDue = session.lastDue[d];
            session.lastDue[d] = copyDue;
            Hold(copyDue, direction, sessionId, bytes);
        }
        if (observer)
            observer(decision);
        Hold(due, direction, sessionId, std::move(bytes));
    }

    void ReadListenSocket(std::uint64_t now) {
        for (int i = 0; i < ReadsPerSocket; ++i) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            ssize_t got = ::recvfrom(listenSocket, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got < 0) {
                // A refused earlier send (the client is gone) is reported here; go on.
                if (errno == ECONNREFUSED || errno == EINTR)
                    continue;
                return;
            }
            Endpoint client = FromSocketAddress(from);
            std::size_t session = SessionFor(client);
            sessions[session].lastHeardMs = now;
            Impair(now, Direction::ToServer, session, buffer.data(), std::size_t(got));
        }
    }

    void ReadServerSocket(std::uint64_t now, std::size_t s) {
        for (int i = 0; i < ReadsPerSocket && sessions[s].serverSocket >= 0; ++i) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            ssize_t got = ::recvfrom(sessions[s].serverSocket, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got < 0) {
                if (errno == ECONNREFUSED || errno == EINTR)
                    continue;
                return;
            }
            if (!SameEndpoint(FromSocketAddress(from), config.server)) {
                ++stats.strayDatagrams;
                continue;
            }
            Impair(now, Direction::ToClient, s, buffer.data(), std::size_t(got));
        }
    }

    // One poll finds the sockets with input, so a relay with many sessions
    // does not pay a read per idle socket on every Step.
    void ReadReady(std::uint64_t now) {
        ready.clear();
        if (listenSocket >= 0)
            ready.push_back(pollfd{listenSocket, POLLIN, 0});
        for (const Session& session : sessions)
            ready.push_back(pollfd{session.serverSocket, POLLIN, 0}); // -1 is ignored by poll
        if (ready.empty() || ::poll(ready.data(), ready.size(), 0) <= 0)
            return;
        std::size_t first = 0;
        if (listenSocket >= 0) {
            first = 1;
            if ((ready[0].revents & (POLLIN | POLLERR)) != 0)
                ReadListenSocket(now);
        }
        // Sessions opened by the reads above are not in this poll; the next Step sees them.
        for (std::size_t i = first; i < ready.size(); ++i)
            if ((ready[i].revents & (POLLIN | POLLERR)) != 0)
                ReadServerSocket(now, i - first);
    }

    void SendDue(std::uint64_t now) {
        while (!held.empty() && held.top().due <= now) {
            const Held& next = held.top();
            Session& session = sessions[next.session];
            DirectionStats& counters = StatsOf(next.direction);
            int fd = next.direction == Direction::ToServer ? session.serverSocket : listenSocket;
            sockaddr_in to = ToSocketAddress(next.direction == Direction::ToServer ? config.server : session.client);
            ssize_t sent = fd < 0 ? -1
                                  : ::sendto(fd, next.bytes.data(), next.bytes.size(), 0,
                                             reinterpret_cast<sockaddr*>(&to), sizeof to);
            if (sent < 0) {
                ++counters.sendFailures;
            } else {
                ++counters.forwarded;
                counters.bytesForwarded += next.bytes.size();
                if (capture.IsOpen())
                    Capture(now, next.direction, session.client, next.bytes);
            }
            held.pop();
        }
    }

    void Capture(std::uint64_t now, Direction direction, const Endpoint& client, const std::vector<std::uint8_t>& bytes) {
        std::int64_t sinceAnchorMs = std::int64_t(now - captureAnchorMs);
        std::uint64_t micros = captureAnchorMicros + std::uint64_t(sinceAnchorMs * 1000);
        if (direction == Direction::ToServer)
            capture.Write(micros, client, config.server, bytes.data(), bytes.size());
        else
            capture.Write(micros, config.server, client, bytes.data(), bytes.size());
        captureUnflushed = true;
    }

    bool Rebind(std::uint32_t sourceIp) {
        bool allBound = true;
        for (Session& session : sessions) {
            if (session.expired)
                continue;
            // The new socket is bound before the old one closes, so its port differs.
            int fd = OpenSocket(Endpoint{sourceIp, 0});
            if (fd < 0) {
                allBound = false;
                continue;
            }
            if (session.serverSocket >= 0)
                ::close(session.serverSocket);
            session.serverSocket = fd;
        }
        currentSourceIp = sourceIp;
        ++stats.rebinds;
        if (!allBound)
            ++stats.rebindFailures;
        return allBound;
    }

    void ExpireIdleSessions(std::uint64_t now) {
        if (config.sessionIdleMs == 0)
            return;
        for (Session& session : sessions) {
            if (session.expired || now - session.lastHeardMs < config.sessionIdleMs)
                continue;
            // The slot stays, so held datagrams still name a valid session;
            // they are dropped when their time comes.
            if (session.serverSocket >= 0)
                ::close(session.serverSocket);
            session.serverSocket = -1;
            session.expired = true;
            sessionIndex.erase(EndpointKey(session.client));
            ++stats.sessionsExpired;
        }
    }

    void MaybeRebind(std::uint64_t now) {
        if (config.rebindEveryMs == 0 || now < nextRebindMs)
            return;
        ++scheduledRebinds;
        bool alternate = config.alternateSourceIp != 0 && scheduledRebinds % 2 == 1;
        Rebind(alternate ? config.alternateSourceIp : config.sourceIp);
        nextRebindMs += config.rebindEveryMs;
        if (nextRebindMs <= now) // the clock jumped: keep the period from now on
            nextRebindMs = now + config.rebindEveryMs;
    }

    Config config;
    std::uint32_t currentSourceIp;
    int listenSocket = -1;
    std::vector<Session> sessions;
    std::map<std::uint64_t, std::size_t> sessionIndex;
    std::priority_queue<Held, std::vector<Held>, LaterFirst> held;
    std::uint64_t nextOrder = 0;
    bool started = false;
    std::uint64_t startMs = 0;
    std::uint64_t lastNowMs = 0;
    std::uint64_t nextRebindMs = Never;
    std::uint64_t scheduledRebinds = 0;
    bool manualBlackhole = false;
    DropFilter filter;
    Observer observer;
    PcapWriter capture;
    std::uint64_t captureAnchorMs = 0;
    std::uint64_t captureAnchorMicros = 0;
    bool captureUnflushed = false;
    Stats stats;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(MaximumDatagram);
    std::vector<pollfd> ready;
};

Relay::Relay(const Config& config) : impl_(std::make_unique<Impl>(config)) {}
Relay::~Relay() = default;

bool Relay::Open(std::string* error) {
    const Config& c = impl_->config;
    auto fail = [&](const std::string& why) {
        if (error != nullptr)
            *error = why;
        return false;
    };
    if (!IsLoopback(c.listen.ip) || !IsLoopback(c.server.ip) || !IsLoopback(c.sourceIp) ||
        (c.alternateSourceIp != 0 && !IsLoopback(c.alternateSourceIp)))
        return fail("every address must be on loopback (127.0.0.0/8)");
    if (c.server.port == 0)
        return fail("the server address needs a port");
    if (impl_->listenSocket >= 0)
        return true;
    impl_->listenSocket = OpenSocket(c.listen);
    if (impl_->listenSocket < 0)
        return fail("cannot bind " + ToString(c.listen) + ": " + std::strerror(errno));
    return true;
}

Endpoint Relay::ListenEndpoint() const {
    return impl_->listenSocket >= 0 ? BoundEndpoint(impl_->listenSocket) : impl_->config.listen;
}

void Relay::Step(std::uint64_t nowMs) {
    Impl& r = *impl_;
    if (!r.started) {
        r.started = true;
        r.startMs = nowMs;
        if (r.config.rebindEveryMs != 0)
            r.nextRebindMs = nowMs + r.config.rebindEveryMs;
    }
    if (nowMs < r.lastNowMs)
        nowMs = r.lastNowMs; // time never runs backwards here
    r.lastNowMs = nowMs;
    r.ExpireIdleSessions(nowMs);
    r.MaybeRebind(nowMs);
    r.ReadReady(nowMs);
    r.SendDue(nowMs);
    if (r.captureUnflushed) {
        // Once per step, so a reader of the file sees what has been relayed.
        r.capture.Flush();
        r.captureUnflushed = false;
    }
}

std::uint64_t Relay::NextEventMs() const {
    const Impl& r = *impl_;
    std::uint64_t next = r.held.empty() ? Never : r.held.top().due;
    return r.nextRebindMs < next ? r.nextRebindMs : next;
}

std::vector<int> Relay::Descriptors() const {
    std::vector<int> all;
    if (impl_->listenSocket >= 0)
        all.push_back(impl_->listenSocket);
    for (const Session& session : impl_->sessions)
        if (session.serverSocket >= 0)
            all.push_back(session.serverSocket);
    return all;
}

bool Relay::Wait(std::uint64_t nowMs, int maxWaitMs) const {
    std::uint64_t next = NextEventMs();
    int timeout = maxWaitMs;
    if (next != Never)
        timeout = next <= nowMs ? 0 : int(std::min<std::uint64_t>(next - nowMs, std::uint64_t(maxWaitMs)));
    std::vector<pollfd> entries;
    for (int fd : Descriptors())
        entries.push_back(pollfd{fd, POLLIN, 0});
    int ready = ::poll(entries.data(), entries.size(), timeout);
    return ready > 0;
}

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
        int cap = 100;
        if (durationMs != 0 && start + durationMs - now < std::uint64_t(cap))
            cap = int(start + durationMs - now);
        Wait(now, cap);
    }
}

void Relay::SetBlackholed(bool blackholed) { impl_->manualBlackhole = blackholed; }

bool Relay::RebindNow(std::uint32_t sourceIp) {
    if (!IsLoopback(sourceIp))
        return false;
    return impl_->Rebind(sourceIp);
}

void Relay::SetDropFilter(DropFilter filter) { impl_->filter = std::move(filter); }
void Relay::SetObserver(Observer observer) { impl_->observer = std::move(observer); }

bool Relay::StartCapture(const std::string& path, std::uint64_t nowMs, std::uint64_t wallMicros, std::string* error) {
    if (!impl_->capture.Open(path, error))
        return false;
    impl_->captureAnchorMs = nowMs;
    impl_->captureAnchorMicros = wallMicros;
    return true;
}

bool Relay::StopCapture() { return impl_->capture.Close(); }

std::uint64_t Relay::CapturedDatagrams() const { return impl_->capture.records(); }

const Stats& Relay::stats() const { return impl_->stats; }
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
    return out;
}

std::string Relay::FormatStats() const {
    const Stats& s = impl_->stats;
    std::string out;
    AppendStats(&out, DirectionName(Direction::ToServer), s.toServer);
    AppendStats(&out, DirectionName(Direction::ToClient), s.toClient);
    out += "  sessions " + std::to_string(s.sessions) + " (expired " + std::to_string(s.sessionsExpired) + "), rebinds " + std::to_string(s.rebinds) +
           " (failed " + std::to_string(s.rebindFailures) + "), stray datagrams " +
           std::to_string(s.strayDatagrams) + "\n";
    return out;
}

} // namespace KivoNetsim
