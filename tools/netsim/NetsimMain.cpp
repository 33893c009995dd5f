// kivo-netsim: runs the impairment relay between clients and one server on
// loopback until its duration passes or it is interrupted, then prints what
// it did to the traffic.
#include "Netsim.h"
#include "Pcap.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace KivoNetsim;

// Written by the signal handler and read by the running relay through the pointer main passes to
// RunFor. A volatile sig_atomic_t is the kind of object a handler may set at any moment without a
// torn write.
volatile std::sig_atomic_t stopRequested = 0;

// Only raises the flag. Printing the counters and closing the capture use stdio, which must not be
// called from a handler, so main does both once RunFor has returned.
void OnSignal(int) { stopRequested = 1; }

// Printed as it stands by --help. The names and defaults in it are plain text, not built from the
// code: 60000 for --session-idle repeats the value main puts in the config, and the option names
// repeat ImpairmentOptions and the strings compared below. A change on one side has to be made on
// the other by hand.
const char* const Usage = R"(Usage: kivo-netsim --server ADDR:PORT [options]

A UDP relay on loopback that impairs traffic between clients and a server.
Clients send to the listening address; for each client the relay opens its own
socket towards the server, so the server sees one source address per client.

Addresses:
  --listen ADDR:PORT        client-facing address (default 127.0.0.1:0, a free
                            port, printed at start)
  --server ADDR:PORT        the server (required)
  --source-ip ADDR          address the server-facing sockets bind to
                            (default 127.0.0.1)
Every address must be on loopback: 127.0.0.0/8, or [::1] for --listen and
--server (either side may be of either family: the relay carries a client's
datagrams between families; towards an IPv6 server it sends from [::1]).

Randomness:
  --seed N                  seed of the generator behind every random choice
                            (default: drawn from the system, printed at start)

Impairments. Each applies to both directions; add -c2s (client to server) or
-s2c (server to client) to the name to set one direction only, e.g.
--loss-c2s 5. Applied in this order: blackhole, loss, corruption, delay and
jitter, reordering, duplication.
  --loss PCT                drop this percentage of datagrams
  --max-consecutive-loss N  drop at most N datagrams of one client in a row by
                            --loss (0 = no cap, the default)
  --duplicate PCT           send this percentage of datagrams twice; the copy
                            gets its own jitter
  --reorder PCT             hold this percentage of datagrams back by
                            --reorder-delay; later datagrams overtake them
  --reorder-delay MS        how long a reordered datagram is held (default 0)
  --delay MS                fixed delay
  --jitter MS               delay varies uniformly by up to this much either
                            way; jitter alone never reorders one client's
                            datagrams
  --corrupt PCT             change one random byte of this percentage of
                            datagrams
  --blackhole-on MS         length of each outage, during which every datagram
                            is dropped (0 = no outages, the default)
  --blackhole-off MS        time the link passes traffic before each outage
                            (0 with --blackhole-on = always out)

Bottleneck (each option sets both directions, or one with -c2s or -s2c):
  --rate RATE               a link of this rate, e.g. 10mbit, 500kbit, 1gbit,
                            or bits per second; datagrams leave one after
                            another, each holding the link for size / rate
                            (UDP payload bytes). The delay and jitter apply
                            after it, as propagation.
  --queue SIZE              what may wait for the link: bytes (50000), or
                            N ms of the rate (50ms = 62500 bytes at 10mbit);
                            a datagram that does not fit is dropped
                            (drop-tail). Required with --rate.
  --codel                   CoDel at the head of the queue as well (RFC 8289)
  --codel-target MS         CoDel's target delay (default 5, fractions allowed)
  --codel-interval MS       CoDel's interval (default 100)
The bottleneck of a direction is one for the whole relay: every client and
TCP connection queues in it. A 10 Mbit/s link with 40 ms round trip:
  --rate 10mbit --queue 50ms --delay 20

TCP relay (its segments take the same bottleneck as the datagrams):
  --tcp-listen ADDR:PORT    accept TCP connections here (port 0: a free one,
                            printed) and relay each to --tcp-server
  --tcp-server ADDR:PORT    the TCP server
  --tcp-segment BYTES       the most bytes of a segment (default 1448)
  --tcp-share BYTES         the most bytes one connection may have waiting in
                            a direction's queue (default half of the queue)
A TCP relay cannot drop bytes: it reads from a socket only what fits in the
queue and in the connection's share, so the sender's window closes instead.
Loss, duplication, reordering, corruption and outages apply to UDP only.

Source port changes:
  --rebind-every MS         every MS replace each client's server-facing socket
                            by one on a new port, so the server sees the
                            client's source port change (0 = never, the default)
  --rebind-alternate-ip ADDR
                            every other rebind binds to ADDR (say 127.0.0.2)
                            instead of --source-ip, so the server sees another
                            source address half of the time

Sessions:
  --session-idle MS         close a client's session (and its socket towards the
                            server) after MS without a datagram from the client
                            (default 60000; 0 = never)

Capture:
  --pcap FILE               write every datagram the relay sends on, in both
                            directions, to FILE as a pcap capture: IPv4 and UDP
                            between the client's and the server's addresses
                            and ports, stamped with the relay's clock when the
                            datagram leaves. Datagrams the relay drops (loss,
                            outages) are not in the file; a corrupted datagram
                            is written as corrupted, a duplicate twice.

Running:
  --duration MS             stop after MS (default 0 = until interrupted)
  --stats-every MS          print the counters every MS (default 0 = only at
                            the end)
  --help                    this text

The relay prints its settings and seed at start and its counters at the end
(also on SIGINT or SIGTERM). Each client and direction draws from its own
generator, seeded from --seed, the client's number (clients are numbered in
order of first contact) and the direction: with the same seed, a client's n-th
datagram in a direction meets the same fate, whatever other clients send.
)";

// Accepts text only when strtod used all of it, so "5x" and an empty string fail while "2.5"
// passes. The comparison with zero refuses negative numbers and also NaN, which compares false
// with everything. Upper limits are left to the caller, as they differ per option.
bool ParseNumber(const char* text, double* value) {
    char* end = nullptr;
    *value = std::strtod(text, &end);
    return end != text && *end == '\0' && *value >= 0;
}

// A rate: a number of bits per second, or with a bit, kbit, mbit or gbit
// suffix (powers of 1000).
bool ParseRate(const std::string& text, std::uint64_t* bitsPerSecond) {
    // strtod leaves end at the first character it could not use, which splits "10mbit" into 10 and
    // "mbit".
    char* end = nullptr;
    double number = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || number <= 0)
        return false;
    // Whatever follows the number is the unit, including a space: "10 mbit" gives " mbit", which
    // matches no unit and is refused.
    std::string unit = end;
    // Lowercased so that "10Mbit" and "10mbit" mean the same. The cast to unsigned char is needed
    // because tolower is undefined for negative char values.
    for (char& c : unit)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    // Zero marks an unknown unit. A bare number counts as bits per second, so "10mbit" becomes 10
    // * 1e6 = 10000000 and "2500" stays 2500.
    double scale = unit.empty() || unit == "bit" ? 1 : unit == "kbit" ? 1e3 : unit == "mbit" ? 1e6 : unit == "gbit" ? 1e9 : 0;
    double rate = number * scale;
    // The limits apply after scaling, so "0.5kbit" passes as 500 while "0.5" is refused. At least
    // 1 bit per second also keeps a given rate distinct from 0, which main takes as no rate.
    if (scale == 0 || rate < 1 || rate > 1e12)
        return false;
    *bitsPerSecond = std::uint64_t(rate + 0.5);
    return true;
}

// A queue size: bytes, or a time at the link's rate ("50ms").
struct QueueSize {
    // Tells main whether --queue was given for this direction; when it is false, the direction's
    // queueBytes is left alone.
    bool set = false;
    bool inMs = false;
    // Bytes or milliseconds depending on inMs. It stays unconverted while options are read,
    // because --rate may come after --queue on the command line.
    double value = 0;
};

// Reads "50000" as bytes and "50ms" as a time. Unlike a rate's unit, the suffix is case-sensitive,
// so "50MS" is refused. *size is written only on success.
bool ParseQueue(const std::string& text, QueueSize* size) {
    char* end = nullptr;
    double number = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || number <= 0)
        return false;
    std::string unit = end;
    if (unit != "" && unit != "ms")
        return false;
    // Bytes must be whole: 1500.5 becomes 1500 in the cast, differs from the original and is
    // refused. A time may have a fraction, so "1.5ms" passes.
    if (unit == "" && number != double(std::uint64_t(number)))
        return false;
    *size = QueueSize{true, unit == "ms", number};
    return true;
}

// For values that must be whole and may need all 64 bits, such as a seed, which a double could not
// hold exactly above 2^53.
bool ParseUnsigned(const char* text, std::uint64_t* value) {
    // strtoull accepts a minus sign and wraps the result, turning "-1" into the largest 64-bit
    // value, so a leading minus is refused first. The empty string has to be caught here too,
    // since the check at the end would find its terminator and pass it.
    if (*text == '\0' || *text == '-')
        return false;
    char* end = nullptr;
    *value = std::strtoull(text, &end, 10);
    return *end == '\0';
}

// Links a row of ImpairmentOptions to the Impairment member SetField writes. A new impairment
// needs a value here, a row in the table and a case in SetField.
enum class Field { Loss, MaxLoss, Duplicate, Reorder, ReorderDelay, Delay, Jitter, Corrupt, BlackholeOn, BlackholeOff };

struct ImpairmentOption {
    const char* name;
    Field field;
    bool percent;
};

// Holds base names only; Directions adds -c2s and -s2c when it compares. Whole names are compared,
// so --reorder cannot swallow --reorder-delay and the order of the rows does not matter.
constexpr ImpairmentOption ImpairmentOptions[] = {
    {"--loss", Field::Loss, true},
    {"--max-consecutive-loss", Field::MaxLoss, false},
    {"--duplicate", Field::Duplicate, true},
    {"--reorder", Field::Reorder, true},
    {"--reorder-delay", Field::ReorderDelay, false},
    {"--delay", Field::Delay, false},
    {"--jitter", Field::Jitter, false},
    {"--corrupt", Field::Corrupt, true},
    {"--blackhole-on", Field::BlackholeOn, false},
    {"--blackhole-off", Field::BlackholeOff, false},
};

// Stores one value in one direction's settings after checking that it fits the member. A refused
// value leaves the member as it was. Values arrive through ParseNumber, so they are already known
// not to be negative.
bool SetField(Impairment* impairment, Field field, double value) {
    // For counts and milliseconds. The upper bound is tested first so that the cast behind it is
    // in range; then 2.5 is refused because it comes back from the cast as 2.
    auto whole = [&](std::uint32_t* target) {
        if (value > 4294967295.0 || value != double(std::uint64_t(value)))
            return false;
        *target = std::uint32_t(value);
        return true;
    };
    // Fractions are fine here, so 0.1 percent can be set. Only the upper end needs a test, as
    // ParseNumber has refused anything below 0.
    auto percent = [&](double* target) {
        if (value > 100)
            return false;
        *target = value;
        return true;
    };
    switch (field) {
    case Field::Loss: return percent(&impairment->lossPercent);
    case Field::MaxLoss: return whole(&impairment->maxConsecutiveLosses);
    case Field::Duplicate: return percent(&impairment->duplicatePercent);
    case Field::Reorder: return percent(&impairment->reorderPercent);
    case Field::ReorderDelay: return whole(&impairment->reorderDelayMs);
    case Field::Delay: return whole(&impairment->delayMs);
    case Field::Jitter: return whole(&impairment->jitterMs);
    case Field::Corrupt: return percent(&impairment->corruptPercent);
    case Field::BlackholeOn: return whole(&impairment->blackholeOnMs);
    case Field::BlackholeOff: return whole(&impairment->blackholeOffMs);
    }
    // Reached only with a value that is not one of the enumerators; the caller then reports a bad
    // value.
    return false;
}

// The directions `name` sets as `base`, with or without a direction
// suffix; none when it is another option.
std::vector<Impairment*> Directions(const std::string& name, const std::string& base, Config* config) {
    // The pointers lead into the caller's config, so writing through them changes the settings
    // directly, and they are good only as long as that config lives.
    if (name == base)
        return {&config->toServer, &config->toClient};
    if (name == base + "-c2s")
        return {&config->toServer};
    if (name == base + "-s2c")
        return {&config->toClient};
    // Callers take an empty result as "not this option" and go on to the next name.
    return {};
}

// Applies an impairment option (with or without a direction suffix); false
// when the name is not one of them. *bad is set when the value is wrong.
bool TryImpairment(const std::string& name, const char* value, Config* config, bool* bad) {
    for (const ImpairmentOption& option : ImpairmentOptions) {
        std::vector<Impairment*> targets = Directions(name, option.name, config);
        if (targets.empty())
            continue;
        double number = 0;
        // A missing or malformed value still returns true, because the name did match. Main then
        // reports a bad value for this option instead of an unknown option.
        if (value == nullptr || !ParseNumber(value, &number)) {
            *bad = true;
            return true;
        }
        // An option without a suffix writes the same number to both directions.
        for (Impairment* target : targets)
            if (!SetField(target, option.field, number))
                *bad = true;
        return true;
    }
    return false;
}

// Applies a bottleneck option; false when the name is not one of them,
// *consumed when it took the value, *bad when the value is wrong.
bool TryBottleneck(const std::string& name, const char* value, Config* config, QueueSize queues[2], bool* consumed,
                   bool* bad) {
    // Finds the queue entry for a direction by comparing addresses: index 0 is towards the server,
    // 1 towards the client. Main pairs the entries with its ways array in the same order.
    auto queueOf = [&](const Impairment* way) -> QueueSize& { return queues[way == &config->toServer ? 0 : 1]; };
    // --codel is the one option here without a value, so it clears *consumed and main does not
    // skip the next argument. --codel-target does not match, since Directions compares the whole
    // name.
    if (auto ways = Directions(name, "--codel", config); !ways.empty()) {
        for (Impairment* way : ways)
            way->bottleneck.codel = true;
        *consumed = false;
        return true;
    }
    *consumed = true;
    // A missing value becomes an empty string, which all the parsers below refuse, so they need no
    // null check of their own.
    std::string text = value == nullptr ? "" : value;
    if (auto ways = Directions(name, "--rate", config); !ways.empty()) {
        // Once one direction has failed, the || skips parsing for the next one. That loses
        // nothing, as main stops on *bad.
        for (Impairment* way : ways)
            *bad = *bad || !ParseRate(text, &way->bottleneck.rateBitsPerSecond);
        return true;
    }
    if (auto ways = Directions(name, "--queue", config); !ways.empty()) {
        // Only notes the size in queues; main turns it into bytes after the last option.
        for (Impairment* way : ways)
            *bad = *bad || !ParseQueue(text, &queueOf(way));
        return true;
    }
    const struct {
        const char* base;
        // A pointer to member, so one loop body can fill either the target or the interval.
        std::uint32_t Bottleneck::*field;
    } times[] = {{"--codel-target", &Bottleneck::codelTargetUs}, {"--codel-interval", &Bottleneck::codelIntervalUs}};
    for (const auto& option : times) {
        auto ways = Directions(name, option.base, config);
        if (ways.empty())
            continue;
        double ms = 0;
        // At least a microsecond, the unit they are kept in.
        if (!ParseNumber(text.c_str(), &ms) || ms < 0.001 || ms > 1e6) {
            *bad = true;
            return true;
        }
        // Milliseconds are rounded to whole microseconds: 5 gives 5000 and 0.001 gives 1. The
        // largest accepted value, 1e6 ms, gives 1000000000, which still fits in 32 bits.
        for (Impairment* way : ways)
            way->bottleneck.*option.field = std::uint32_t(ms * 1000 + 0.5);
        return true;
    }
    return false;
}

// Returns the exit code so that main can write "return Fail(...)". Code 2 stands for bad options
// or a relay that could not start; a capture that failed while running ends with 1.
int Fail(const std::string& message) {
    std::fprintf(stderr, "kivo-netsim: %s\nTry --help.\n", message.c_str());
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    Config config;
    // Set before the options are read, so --session-idle can replace it, also with 0.
    config.sessionIdleMs = 60000;
    bool haveServer = false;
    // A flag is needed because every 64-bit value, 0 included, is a valid seed and none can stand
    // for "not given".
    bool haveSeed = false;
    bool haveTcpServer = false;
    std::uint64_t durationMs = 0;
    std::uint64_t statsEveryMs = 0;
    // Empty means no capture, which is why --pcap refuses an empty file name below.
    std::string pcapPath;
    QueueSize queues[2];

    // Options are applied in the order given and later ones overwrite earlier ones. "--loss 5
    // --loss-s2c 1" ends with 5 towards the server and 1 towards the client; the other way round
    // both end at 5.
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            std::fputs(Usage, stdout);
            return 0;
        }
        // Only a look ahead: i moves past the value once an option has taken it. The value may be
        // null here, and both Try functions handle that.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool bad = false;
        if (TryImpairment(name, value, &config, &bad)) {
            if (bad)
                return Fail("bad value for " + name);
            ++i;
            continue;
        }
        bool consumed = false;
        if (TryBottleneck(name, value, &config, queues, &consumed, &bad)) {
            // Both outcomes stop before i moves, so the step below never skips a value that was
            // not there.
            if (bad || (consumed && value == nullptr))
                return Fail("bad value for " + name);
            i += consumed ? 1 : 0;
            continue;
        }
        // Every option from here on takes a value, so the chain below can use it without a null
        // check. At the end of the command line an unknown name and a missing value look the same,
        // hence the joint message.
        if (value == nullptr)
            return Fail("unknown option or missing value: " + name);
        std::uint64_t number = 0;
        if (name == "--listen") {
            if (!ParseEndpoint(value, &config.listen))
                return Fail("bad address for --listen: " + std::string(value));
        } else if (name == "--server") {
            if (!ParseEndpoint(value, &config.server))
                return Fail("bad address for --server: " + std::string(value));
            haveServer = true;
        } else if (name == "--source-ip") {
            if (!ParseIp(value, &config.sourceIp))
                return Fail("bad address for --source-ip: " + std::string(value));
        } else if (name == "--rebind-alternate-ip") {
            if (!ParseIp(value, &config.alternateSourceIp))
                return Fail("bad address for --rebind-alternate-ip: " + std::string(value));
        } else if (name == "--tcp-listen") {
            if (!ParseEndpoint(value, &config.tcp.listen))
                return Fail("bad address for --tcp-listen: " + std::string(value));
            // Giving the listening address is what switches the TCP relay on; the pair is checked
            // after the loop, so the two options may come in either order.
            config.tcp.enabled = true;
        } else if (name == "--tcp-server") {
            if (!ParseEndpoint(value, &config.tcp.server))
                return Fail("bad address for --tcp-server: " + std::string(value));
            haveTcpServer = true;
        } else if (name == "--tcp-segment") {
            if (!ParseUnsigned(value, &number) || number == 0 || number > 65536)
                return Fail("bad value for --tcp-segment (1 to 65536 bytes)");
            config.tcp.segmentBytes = std::uint32_t(number);
        } else if (name == "--tcp-share") {
            if (!ParseUnsigned(value, &number))
                return Fail("bad value for --tcp-share");
            config.tcp.queueShareBytes = number;
        } else if (name == "--seed") {
            if (!ParseUnsigned(value, &config.seed))
                return Fail("bad value for --seed");
            haveSeed = true;
        } else if (name == "--rebind-every") {
            // The limit is the largest 32-bit value, so the cast below cannot cut the number
            // short.
            if (!ParseUnsigned(value, &number) || number > 0xFFFFFFFFu)
                return Fail("bad value for --rebind-every");
            config.rebindEveryMs = std::uint32_t(number);
        } else if (name == "--session-idle") {
            if (!ParseUnsigned(value, &number) || number > 0xFFFFFFFFu)
                return Fail("bad value for --session-idle");
            config.sessionIdleMs = std::uint32_t(number);
        } else if (name == "--duration") {
            if (!ParseUnsigned(value, &durationMs))
                return Fail("bad value for --duration");
        } else if (name == "--pcap") {
            pcapPath = value;
            if (pcapPath.empty())
                return Fail("--pcap needs a file name");
        } else if (name == "--stats-every") {
            if (!ParseUnsigned(value, &statsEveryMs))
                return Fail("bad value for --stats-every");
        } else {
            return Fail("unknown option: " + name);
        }
        // Steps over the value that the matched branch has used.
        ++i;
    }
    if (!haveServer)
        return Fail("--server is required");
    // The two flags differ exactly when one option of the pair was given without the other.
    if (config.tcp.enabled != haveTcpServer)
        return Fail("--tcp-listen and --tcp-server go together");
    // Done after the loop because a queue in milliseconds needs the final rate of its direction,
    // wherever --rate stood. The order matches the indexes TryBottleneck uses for queues.
    Impairment* ways[2] = {&config.toServer, &config.toClient};
    for (int d = 0; d < 2; ++d) {
        Bottleneck& b = ways[d]->bottleneck;
        if (!queues[d].set)
            continue;
        // A time cannot be turned into bytes without a rate. This is checked per direction, so
        // "--rate-c2s 10mbit --queue 50ms" fails for the direction towards the client.
        if (queues[d].inMs && b.rateBitsPerSecond == 0)
            return Fail("--queue in milliseconds needs --rate");
        // Milliseconds times bits per second, divided by 8 bits and 1000 ms: 50 * 10000000 / 8000
        // = 62500 bytes.
        double bytes = queues[d].inMs ? queues[d].value * double(b.rateBitsPerSecond) / 8000.0 : queues[d].value;
        b.queueBytes = std::uint64_t(bytes + 0.5);
    }
    if (!haveSeed) {
        // random_device yields 32 bits a call, so two draws fill the 64-bit seed. It must be in
        // the config before the relay is built from it.
        std::random_device source;
        config.seed = (std::uint64_t(source()) << 32) | source();
    }

    Relay relay(config);
    std::string error;
    if (!relay.Open(&error))
        return Fail(error);
    if (!pcapPath.empty() && !relay.StartCapture(pcapPath, SteadyMs(), WallMicros(), &error))
        return Fail(error);

    // Installed before anything is printed, so whoever waits for the relay's output can interrupt
    // it from then on and still get the final counters.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::fputs(relay.Describe().c_str(), stdout);
    if (!pcapPath.empty())
        std::printf("  capturing relayed datagrams to %s\n", pcapPath.c_str());
    // Output to a pipe or file is buffered, so without the flush a script waiting for the printed
    // port could wait for the whole run.
    std::fflush(stdout);

    std::uint64_t startMs = SteadyMs();
    // With --stats-every 0, startMs + 0 would make a print due at once, so Never takes its place.
    std::uint64_t nextStats = statsEveryMs == 0 ? Never : startMs + statsEveryMs;
    relay.RunFor(durationMs, SteadyMs, &stopRequested, [&](std::uint64_t now) {
        if (now < nextStats)
            return;
        // Counted from now, not from the missed time: with 1000 ms and a call arriving at 1300,
        // the next print is due at 2300. A late call therefore causes no burst of prints to catch
        // up.
        nextStats = now + statsEveryMs;
        std::printf("after %llu ms:\n", static_cast<unsigned long long>(now - startMs));
        std::fputs(relay.FormatStats().c_str(), stdout);
        std::fflush(stdout);
    });
    std::fputs("final counters:\n", stdout);
    std::fputs(relay.FormatStats().c_str(), stdout);
    if (!pcapPath.empty()) {
        // Read while the capture is still open, so the number does not depend on what stopping it
        // leaves behind.
        std::uint64_t captured = relay.CapturedDatagrams();
        // The counters are already out at this point, so a failed capture costs only the file and
        // the exit code, not the statistics.
        if (!relay.StopCapture()) {
            std::fprintf(stderr, "kivo-netsim: writing %s failed\n", pcapPath.c_str());
            return 1;
        }
        std::printf("  captured %llu datagrams to %s\n", static_cast<unsigned long long>(captured), pcapPath.c_str());
    }
    return 0;
}
