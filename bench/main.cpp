// kivo-bench: runs every workload for Kivo and for its baselines, each end in
// its own process, repeats each, and prints medians with their range, the
// ratios to the baselines of the same run and whether each goal is met.
#include "Harness.h"
#include "Report.h"
#include "Workloads.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace Bench;

// One row of the table below: the name is what --only matches and what the progress lines print,
// the description appears only in the usage text, and the function adds its figures and failures
// to the Results it is handed.
struct Workload {
    const char* name;
    const char* what;
    void (*run)(const Settings&, Results&);
};

// The order here is the order of running as well as of the help text: --only picks rows but
// doesn't reorder them, so "--only micro,bulk" still runs bulk first. Usage, the check of --only
// names and the main loop all read this table, so a new row needs no other change in this file.
const Workload workloads[] = {
    {"bulk", "reliable 1356-byte packets, queue kept full: goodput", RunBulk},
    {"small", "reliable 64-byte packets, many in flight: messages/s", RunSmall},
    {"pingpong", "one 64-byte reliable message echoed: round trip", RunPingPong},
    {"unreliable", "64-byte unreliable packets: messages/s and throttle drops", RunUnreliable},
    {"large", "1 MiB reliable packets, fragmented: goodput", RunLarge},
    {"lossy", "16 KiB reliable packets through loss, duplication, reordering and delay: goodput", RunLossy},
    {"recovery", "bulk through 0%, 1% and 10% loss, no delay, with the transport and without: goodput", RunRecovery},
    {"bottleneck", "bulk through a 10 Mbit/s, 40 ms link: link use, game delay, sharing with Kivo and TCP",
     RunBottleneck},
    {"peers", "one server, N peers at 10 packets/s each: server CPU and RSS", RunManyPeers},
    {"load", "one server, N peers sharing 10,000 packets/s: server CPU per message", RunFixedLoad},
    {"idle", "one idle ServiceHost call against the peer table size", RunIdleService},
    {"fanin", "30, 300, 3000 peers streaming into one server: delivered, fairness, starved peers", RunFanIn},
    {"micro", "per-datagram build and parse cost, allocations", RunMicro},
    {"cppapi", "small and pingpong through the C++ API against the interface object, paired", RunCppApi},
};

// The caller picks the stream: stdout when help was asked for (exit 0), stderr after a bad option
// or workload name (exit 2).
void Usage(FILE* to) {
    std::fprintf(to,
                 "usage: kivo-bench [--quick] [--repeat N] [--only NAME[,NAME...]] [--json FILE]\n"
                 "                  [--time-scale X] [--clients N] [--verbose] [--kivo-only]\n"
                 "                  [--no-pin] [--codel]\n\n"
                 "  --quick        tiny sizes and one run each (a few seconds): a smoke check\n"
                 "  --repeat N     runs per workload and contender (default 9, pingpong three\n"
                 "                 times as many; recovery 5 and bottleneck 3 unless given;\n"
                 "                 1 with --quick)\n"
                 "  --only NAMES   run only these workloads, comma-separated\n"
                 "  --json FILE    also write the results as JSON\n"
                 "  --time-scale X multiply every measuring window by X (default 1)\n"
                 "  --clients N    client processes for the many-peers workload\n"
                 "  --verbose      print each run's figure as it completes\n"
                 "  --kivo-only    skip the baselines (for profiling the library alone)\n"
                 "  --no-pin       let the scheduler place the processes (default: the server\n"
                 "                 on the first CPU, client i on the (i+1)-th, for every contender)\n"
                 "  --codel        CoDel at the bottleneck workload's queue (default drop-tail alone)\n\nworkloads:\n");
    // The width of 11 pads short names but doesn't cut long ones; a name over 11 characters would
    // push its description out of the column.
    for (const Workload& w : workloads)
        std::fprintf(to, "  %-11s %s\n", w.name, w.what);
}

// Splits at commas and drops empty parts. For "bulk,,small" the commas at 4 and 5 give "bulk" and
// then nothing, and the rest from 6 to the end at 11 gives "small". Empty text gives an empty
// list, which main takes as no filter.
std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos)
            comma = text.size();
        if (comma > start)
            parts.push_back(text.substr(start, comma - start));
        // After the last part comma equals text.size(), so this puts start one past it, and that
        // ends the loop despite its <= test.
        start = comma + 1;
    }
    return parts;
}

} // namespace

int main(int argc, char** argv) {
    Settings settings;
    // Default by CPU count, held within 1 to 4: 2 CPUs give 0, raised to 1; 8 give 3; 16 give 7,
    // lowered to 4. --clients replaces it and has no upper bound here.
    settings.clientProcesses = std::max(1, std::min(4, (CpuCount() - 1) / 2));
    std::string jsonPath;
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        // Captures i by reference, so taking a value also moves the parsing loop past it. The next
        // argument is taken as it stands, even if it begins with dashes.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kivo-bench: %s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        if (option == "--quick") {
            settings.quick = true;
        } else if (option == "--repeat") {
            // atoi gives 0 for text that isn't a number, which the range check after the loop
            // rejects.
            settings.repeat = std::atoi(value("--repeat"));
            settings.repeatGiven = true;
        } else if (option == "--only") {
            only = Split(value("--only"));
        } else if (option == "--json") {
            jsonPath = value("--json");
        } else if (option == "--time-scale") {
            settings.timeScale = std::atof(value("--time-scale"));
        } else if (option == "--clients") {
            settings.clientProcesses = std::max(1, std::atoi(value("--clients")));
        } else if (option == "--kivo-only") {
            settings.kivoOnly = true;
        } else if (option == "--codel") {
            settings.codel = true;
        } else if (option == "--no-pin") {
            settings.pin = false;
        } else if (option == "--verbose") {
            settings.verbose = true;
        } else if (option == "--help" || option == "-h") {
            Usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "kivo-bench: unknown option %s\n", option.c_str());
            Usage(stderr);
            return 2;
        }
    }
    // Called once the options are all read, so --no-pin counts wherever it stands, and before the
    // first workload runs.
    PinRoles(settings.pin);
    // Decided after the loop so that the order of options doesn't matter: "--quick --repeat 5" and
    // "--repeat 5 --quick" both keep 5.
    if (settings.quick && !settings.repeatGiven)
        settings.repeat = 1;
    // The time scale is tested as a negated range because atof can return NaN: each comparison
    // with NaN is false, so the negation rejects it, where "<= 0 || > 100" would let it through.
    if (settings.repeat < 1 || settings.repeat > 1000 || !(settings.timeScale > 0 && settings.timeScale <= 100)) {
        std::fprintf(stderr, "kivo-bench: --repeat must be 1 to 1000 and --time-scale above 0 up to 100\n");
        return 2;
    }
    // Names are checked before anything runs, so a misspelt one ends the program at once instead
    // of after the workloads ahead of it.
    for (const std::string& name : only) {
        bool known = std::any_of(std::begin(workloads), std::end(workloads),
                                 [&](const Workload& w) { return name == w.name; });
        if (!known) {
            std::fprintf(stderr, "kivo-bench: no workload named %s\n", name.c_str());
            Usage(stderr);
            return 2;
        }
    }
    // A peer that has gone away must not end a sender by a signal.
    std::signal(SIGPIPE, SIG_IGN);

    Results results;
    double started = Now();
    for (const Workload& w : workloads) {
        // The list holds std::string, so find compares text, not pointers. A name given twice
        // still runs once, since the loop walks the table and not the list.
        if (!only.empty() && std::find(only.begin(), only.end(), w.name) == only.end())
            continue;
        std::fprintf(stderr, "kivo-bench: %s...\n", w.name);
        double before = Now();
        w.run(settings, results);
        if (settings.verbose)
            std::fprintf(stderr, "kivo-bench: %s took %.1f s\n", w.name, Now() - before);
    }
    int missed = 0;
    // The count of missed goals comes back through the pointer; it is printed below but doesn't
    // affect the exit code.
    PrintReport(settings, results, &missed);
    std::printf("%d goal%s missed; %zu failure%s; %.1f s in all.\n", missed, missed == 1 ? "" : "s",
                results.failures.size(), results.failures.size() == 1 ? "" : "s", Now() - started);
    // Written after the printed report, so a path that can't be written costs the file and the
    // exit code, but not the figures on screen.
    if (!jsonPath.empty() && !WriteJson(jsonPath, settings, results)) {
        std::fprintf(stderr, "kivo-bench: cannot write %s\n", jsonPath.c_str());
        return 1;
    }
    // Missed goals are findings, not failures; a workload that could not run is.
    return results.failures.empty() ? 0 : 1;
}
