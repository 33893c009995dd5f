// The workloads and the record of their results.
#ifndef KIVO_BENCH_WORKLOADS_H
#define KIVO_BENCH_WORKLOADS_H

#include <string>
#include <vector>

namespace Bench {

struct Settings {
    bool quick = false;
    int repeat = 9;
    bool repeatGiven = false; // --repeat was given
    double timeScale = 1.0;   // multiplies every measuring window
    int clientProcesses = 1;  // client processes of the many-peers workload
    bool verbose = false;
    bool kivoOnly = false;    // skip the baselines (for profiling)
    bool pin = true;          // each process of a run on its own fixed CPU
    bool codel = false;       // CoDel at the bottleneck workload's queue, beside drop-tail
};

// Ping-pong is the shortest workload, and the one the machine's state moves
// most from pair to pair: three times the pairs keep its median from
// following a few disturbed ones.
inline int PingPongRuns(const Settings& settings) { return settings.quick ? settings.repeat : 3 * settings.repeat; }
// The relayed workloads run for seconds at a time: fewer runs unless asked.
inline int RelayedRuns(const Settings& settings, int runs) {
    return settings.quick || settings.repeatGiven ? settings.repeat : runs;
}

// One figure of one contender in one workload, over the repeats.
struct Series {
    std::string workload;
    std::string contender;
    std::string metric;
    std::string unit;
    bool higherIsBetter = true;
    std::vector<double> samples;
};

struct Results {
    std::vector<Series> series;
    std::vector<std::string> failures;

    Series& Get(const std::string& workload, const std::string& contender, const std::string& metric,
                const std::string& unit, bool higherIsBetter);
    const Series* Find(const std::string& workload, const std::string& contender, const std::string& metric) const;
    void Failure(const std::string& what);
    bool HasFailure(const std::string& workload) const;
};

inline constexpr const char* ContenderKivo = "Kivo";
// Kivo with both hosts in the secure mode: every datagram sealed.
inline constexpr const char* ContenderKivoSecure = "Kivo secure";
// Kivo with both ends on ::1 (the hosts dual-stack), beside plain Kivo on
// 127.0.0.1 in the same rounds.
inline constexpr const char* ContenderKivoIPv6 = "Kivo IPv6";
// Kivo with both hosts on the larger window (4 MiB) and congestion control.
inline constexpr const char* ContenderKivoLarge = "Kivo large window";
inline constexpr const char* ContenderUdp = "raw UDP";
// Plain sockets blasting segmented runs of the library's datagrams, read
// coalesced: what the kernel carries with the offloads the library uses.
inline constexpr const char* ContenderUdpLimit = "offloaded UDP limit";
inline constexpr const char* ContenderTcp = "TCP";

void RunBulk(const Settings& settings, Results& results);
void RunSmall(const Settings& settings, Results& results);
void RunPingPong(const Settings& settings, Results& results);
void RunUnreliable(const Settings& settings, Results& results);
void RunLarge(const Settings& settings, Results& results);
void RunLossy(const Settings& settings, Results& results);
void RunRecovery(const Settings& settings, Results& results);
void RunBottleneck(const Settings& settings, Results& results);
void RunManyPeers(const Settings& settings, Results& results);
void RunIdleService(const Settings& settings, Results& results);
void RunFixedLoad(const Settings& settings, Results& results);
void RunFanIn(const Settings& settings, Results& results);
void RunMicro(const Settings& settings, Results& results);
void RunCppApi(const Settings& settings, Results& results);

} // namespace Bench

#endif
