/*
 * Collects benchmark samples into series and turns them into a Markdown table on standard output
 * and a JSON file. Workloads add samples through Get and report failed runs through Failure;
 * PrintReport and WriteJson then walk the series in the order they were first recorded. Both
 * outputs take their ratios from BaselineRatio and their verdicts from GoalFor, so they agree for
 * the same Results. The order of samples within a series matters, because sample i of two
 * contenders is treated as the same round, and so does the wording of a failure, which HasFailure
 * searches by prefix.
 */
#include "Report.h"

#include "Harness.h"

#include <cmath>
#include <cstdio>
#include <optional>

namespace Bench {

// Looks a series up by workload, contender and metric, and appends an empty one when there is
// none. The unit and higherIsBetter count only on that first call; later calls for the same three
// names leave them as they were. A later call may append to the same container, so use the
// reference at once, as by pushing a sample.
Series& Results::Get(const std::string& workload, const std::string& contender, const std::string& metric,
                     const std::string& unit, bool higherIsBetter) {
    for (Series& s : series)
        if (s.workload == workload && s.contender == contender && s.metric == metric)
            return s;
    series.push_back(Series{workload, contender, metric, unit, higherIsBetter, {}});
    return series.back();
}

// A series without samples is treated as absent, so callers can take a median of whatever comes
// back without checking for emptiness.
const Series* Results::Find(const std::string& workload, const std::string& contender,
                            const std::string& metric) const {
    for (const Series& s : series)
        if (s.workload == workload && s.contender == contender && s.metric == metric && !s.samples.empty())
            return &s;
    return nullptr;
}

void Results::Failure(const std::string& what) {
    failures.push_back(what);
}

// Relies on failures being worded "workload / contender: error", as RunContenders writes them. The
// " / " in the prefix keeps a workload from matching another whose name merely begins the same
// way.
bool Results::HasFailure(const std::string& workload) const {
    std::string prefix = workload + " / ";
    for (const std::string& failure : failures)
        if (failure.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

namespace {

// Keeps fewer decimals as the magnitude grows: 1234.56 gives "1235", 123.456 gives "123.5",
// 12.3456 gives "12.35" and 0.012345 gives "0.0123". The magnitude picks the format, so negative
// values are treated like positive ones.
std::string Number(double value) {
    char text[64];
    double magnitude = std::fabs(value);
    // Also catches negative zero, which would otherwise print with a minus sign.
    if (value == 0)
        return "0";
    if (magnitude >= 1000)
        std::snprintf(text, sizeof text, "%.0f", value);
    else if (magnitude >= 100)
        std::snprintf(text, sizeof text, "%.1f", value);
    else if (magnitude >= 1)
        std::snprintf(text, sizeof text, "%.2f", value);
    else
        std::snprintf(text, sizeof text, "%.3g", value);
    return text;
}

std::string Ratio(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", value);
    return text;
}

// Where a workload has no baselines of its own, it is compared with the
// baselines of the workload that sends the same bytes one way.
struct Reference {
    // Null stands for the series' own workload, and is also what allows BaselineRatio to pair the
    // runs.
    const char* workload;
    // Null stands for the series' own metric, as in each Reference that BaselineFor builds.
    const char* metric;
};
// A workload not named here yields nothing, so its rows show no ratios and a goal that needs one
// cannot be met.
std::optional<Reference> BaselineFor(const Series& s) {
    if (s.workload == "bulk" || s.workload == "small" || s.workload == "pingpong")
        return Reference{nullptr, nullptr};
    if (s.workload == "unreliable")
        return Reference{"small", nullptr};
    if (s.workload == "large")
        return Reference{"bulk", nullptr};
    return std::nullopt;
}

// Divides a Kivo series by the named baseline, giving nothing for other contenders or where no
// usable baseline exists. The baseline can itself be a Kivo contender: the IPv6 goals pass plain
// Kivo.
std::optional<double> BaselineRatio(const Results& results, const Series& s, const char* baseline) {
    if (s.contender != ContenderKivo && s.contender != ContenderKivoSecure && s.contender != ContenderKivoIPv6 &&
        s.contender != ContenderKivoLarge)
        return std::nullopt;
    std::optional<Reference> reference = BaselineFor(s);
    if (!reference)
        return std::nullopt;
    // For example, the goodput of "large" is looked up as the goodput of "bulk", while "small"
    // looks among its own contenders.
    const Series* other = results.Find(reference->workload ? reference->workload : s.workload, baseline,
                                       reference->metric ? reference->metric : s.metric);
    if (other == nullptr)
        return std::nullopt;
    // Run i of each contender of a workload ran next to run i of the others,
    // so the ratio of each such pair cancels most of the machine's drift
    // between runs; the median of those ratios repeats far better than the
    // ratio of two medians. Without a full set of pairs (a run failed, or the
    // baseline belongs to another workload's loop) the medians are compared.
    bool paired = reference->workload == nullptr && s.samples.size() == other->samples.size() &&
                  !results.HasFailure(s.workload);
    // Equal sample counts alone do not prove that the runs line up: if one contender failed its
    // first run and the other its second, both are one short, yet sample 0 of each comes from a
    // different round. That is why a failure anywhere in the workload rules pairing out.
    if (paired) {
        std::vector<double> ratios;
        // With samples 100, 60, 90 against 50, 40, 90 the ratios are 2, 1.5 and 1, so the result
        // is 1.5, where the medians would give 90 / 50 = 1.8.
        for (size_t i = 0; i < s.samples.size(); ++i)
            if (other->samples[i] != 0)
                ratios.push_back(s.samples[i] / other->samples[i]);
        // A zero baseline sample was left out above, which makes the list shorter; the medians
        // then decide instead of an incomplete set of pairs.
        if (ratios.size() == s.samples.size())
            return Median(ratios);
    }
    double denominator = Median(other->samples);
    if (denominator == 0)
        return std::nullopt;
    return Median(s.samples) / denominator;
}

// The verdict on one row. When there is nothing to compare with, outcome says so, as in "no
// baseline", and met is false, so PrintReport counts the goal as missed.
struct Goal {
    std::string text;    // what is asked
    std::string outcome; // "met (...)" or "NOT met (...)"
    bool met = false;
};

// The goal a row carries, if any.
std::optional<Goal> GoalFor(const Results& results, const Series& s) {
    // atLeast picks the direction: true for figures that should be high, such as goodput, false
    // for those that should be low, such as round trips. A missing baseline counts as a miss, so a
    // run with kivoOnly set, which leaves out raw UDP, misses these goals.
    auto ratioGoal = [&](const char* baseline, bool atLeast, double bound, const char* text) -> std::optional<Goal> {
        std::optional<double> ratio = BaselineRatio(results, s, baseline);
        if (!ratio)
            return Goal{text, "no baseline", false};
        // The unrounded ratio is tested but two decimals are shown, so 1.0996 against a bound of
        // 1.1 reads "NOT met (1.10x)".
        bool met = atLeast ? *ratio >= bound : *ratio <= bound;
        return Goal{text, std::string(met ? "met" : "NOT met") + " (" + Ratio(*ratio) + ")", met};
    };
    // Against another contender of the same workload and metric, medians.
    auto siblingGoal = [&](const char* sibling, bool atLeast, double bound, const char* text) -> std::optional<Goal> {
        const Series* other = results.Find(s.workload.c_str(), sibling, s.metric);
        // The zero check keeps the division below finite; a missing sibling and a zero median are
        // reported alike.
        if (other == nullptr || Median(other->samples) == 0)
            return Goal{text, std::string("no ") + sibling + " figure", false};
        double ratio = Median(s.samples) / Median(other->samples);
        bool met = atLeast ? ratio >= bound : ratio <= bound;
        return Goal{text, std::string(met ? "met" : "NOT met") + " (" + Ratio(ratio) + ")", met};
    };
    auto boundGoal = [&](double bound, const char* text) -> std::optional<Goal> {
        bool met = Median(s.samples) <= bound;
        return Goal{text, met ? "met" : "NOT met", met};
    };
    // Whether the median passes the test.
    auto medianGoal = [&](bool (*test)(double), const char* text) -> std::optional<Goal> {
        // The test is a plain function pointer, so the lambdas passed to it cannot capture; their
        // bounds have to be written inside them.
        bool met = test(Median(s.samples));
        return Goal{text, met ? "met" : "NOT met", met};
    };
    if (s.contender == ContenderKivo) {
        if ((s.workload == "bulk" || s.workload == "large") && s.metric == "goodput")
            return ratioGoal(ContenderUdp, true, 1.1, ">= 1.1x raw UDP");
        if (s.workload == "small" && s.metric == "delivered")
            return ratioGoal(ContenderUdp, true, 13.0, ">= 13x raw UDP");
        if (s.workload == "small" && s.metric == "sender CPU per message")
            return boundGoal(0.45, "<= 0.45 us");
        if (s.workload == "small" && s.metric == "receiver CPU per message")
            return boundGoal(0.12, "<= 0.12 us");
        if (s.workload == "pingpong" && s.metric == "median round trip")
            return ratioGoal(ContenderUdp, false, 1.1, "<= 1.1x raw UDP");
    }
    if (s.contender == ContenderKivoIPv6) {
        if (s.workload == "bulk" && s.metric == "goodput")
            return ratioGoal(ContenderKivo, true, 0.95, ">= 0.95x Kivo on IPv4");
        if (s.workload == "pingpong" && s.metric == "median round trip")
            return ratioGoal(ContenderKivo, false, 1.05, "<= 1.05x Kivo on IPv4");
    }
    // Both bounds must hold, and the outcome shows both ratios, the UDP limit first. For "large"
    // the two baselines come from "bulk".
    if (s.contender == ContenderKivoLarge && (s.workload == "bulk" || s.workload == "large") &&
        s.metric == "goodput") {
        const char* text = ">= 0.5x UDP limit, >= 1.2x TCP";
        std::optional<double> limit = BaselineRatio(results, s, ContenderUdpLimit);
        std::optional<double> tcp = BaselineRatio(results, s, ContenderTcp);
        if (!limit || !tcp)
            return Goal{text, "no baseline", false};
        bool met = *limit >= 0.5 && *tcp >= 1.2;
        return Goal{text, std::string(met ? "met" : "NOT met") + " (" + Ratio(*limit) + ", " + Ratio(*tcp) + ")", met};
    }
    if (s.workload == "bottleneck") {
        // Compares just the first 13 characters, the length of "bulk and game", so contenders with
        // something added after that name carry the goal too.
        if (s.metric == "link used" && s.contender.compare(0, 13, "bulk and game") == 0)
            return medianGoal([](double m) { return m >= 0.8; }, ">= 0.8");
        if (s.metric == "game p99 growth")
            return medianGoal([](double m) { return m < 16.0; }, "< 16 ms");
        if (s.metric == "Jain's fairness index")
            return medianGoal([](double m) { return m >= 0.95; }, ">= 0.95");
        if (s.metric == "share to TCP's")
            return medianGoal([](double m) { return m >= 0.5 && m <= 2.0; }, "0.5x to 2x");
    }
    // These samples are already ratios, which RunRecovery computed round by round, so the median
    // is tested directly. The contender names must equal those in its table of cases, or the goal
    // silently disappears from the row.
    if (s.workload == "recovery" && s.metric == "paired ratio to lossless") {
        if (s.contender == std::string(ContenderKivoLarge) + ", 1% loss")
            return medianGoal([](double m) { return m >= 0.5; }, ">= 0.5x");
        if (s.contender == std::string(ContenderKivoLarge) + ", 10% loss")
            return medianGoal([](double m) { return m >= 0.2; }, ">= 0.2x");
    }
    if (s.contender == ContenderKivoSecure) {
        if (s.workload == "bulk" && s.metric == "goodput")
            return ratioGoal(ContenderUdp, true, 2.0, ">= 2x raw UDP");
        if (s.workload == "small" && s.metric == "delivered")
            return ratioGoal(ContenderUdp, true, 20.0, ">= 20x raw UDP");
    }
    if (s.workload == "peers" && s.contender == "Kivo N=1000" && s.metric == "server CPU per message")
        return siblingGoal("Kivo N=100", false, 1.5, "<= 1.5x N=100");
    if (s.workload == "load" && s.contender == "Kivo N=4000" && s.metric == "server CPU per message")
        return siblingGoal("Kivo N=100", false, 1.2, "<= 1.2x N=100");
    if (s.workload == "idle" && s.contender == "Kivo 4095 slots, all connected" && s.metric == "idle ServiceHost") {
        bool met = Median(s.samples) < 2.0;
        return Goal{"< 2 us", met ? "met" : "NOT met", met};
    }
    if (s.workload == "fanin" && (s.contender == "Kivo N=300" || s.contender == "Kivo N=3000")) {
        if (s.metric == "peers that delivered nothing") {
            // The maximum makes the goal hold for every run: with samples 0, 0, 1 the median would
            // be 0 and hide the run in which a peer delivered nothing.
            bool met = Maximum(s.samples) == 0;
            return Goal{"0", met ? "met" : "NOT met", met};
        }
        if (s.metric == "Jain's fairness index") {
            bool met = Median(s.samples) >= 0.9;
            return Goal{">= 0.9", met ? "met" : "NOT met", met};
        }
        if (s.metric == "delivered")
            return siblingGoal("Kivo N=30", true, 0.8, ">= 0.8x N=30");
    }
    if (s.workload == "idle" && s.contender == "Kivo 4095 slots" && s.metric == "idle ServiceHost") {
        bool met = Median(s.samples) < 10.0;
        return Goal{"< 10 us", met ? "met" : "NOT met", met};
    }
    // Again the maximum, so one run with an allocation is enough to miss the goal.
    if (s.workload == "micro" &&
        ((s.metric == "allocations per datagram" &&
          (s.contender == "send/datagram" || s.contender == "send/assembly" || s.contender == "receive/walk")) ||
         (s.metric == "allocations per read" && s.contender == "statistics/peer"))) {
        bool met = Maximum(s.samples) == 0;
        return Goal{"0", met ? "met" : "NOT met", met};
    }
    if (s.workload == "micro" && s.contender == "statistics/peer" && s.metric == "time per read") {
        bool met = Median(s.samples) < 100.0;
        return Goal{"< 100 ns", met ? "met" : "NOT met", met};
    }
    // The samples are in nanoseconds while the text speaks of microseconds: a second divided by
    // 5,000 is 200 us, or 200000 ns.
    if (s.workload == "micro" && s.contender == "secure/handshake" && s.metric == "time per handshake") {
        // 5,000 handshakes a second on one core.
        bool met = Median(s.samples) <= 200000.0;
        return Goal{"<= 200 us (5,000/s)", met ? "met" : "NOT met", met};
    }
    // No goal shows as "-" in the table, leaves the goal keys out of the JSON and never counts as
    // missed.
    return std::nullopt;
}

void JsonString(FILE* file, const std::string& text) {
    std::fputc('"', file);
    for (char c : text) {
        if (c == '"' || c == '\\')
            std::fprintf(file, "\\%c", c);
        else if (static_cast<unsigned char>(c) < 0x20)
            std::fprintf(file, "\\u%04x", c);
        else
            std::fputc(c, file);
    }
    std::fputc('"', file);
}

// JSON has no notation for NaN or infinity, so these become null. Finite values keep six
// significant digits.
void JsonNumber(FILE* file, double value) {
    if (std::isfinite(value))
        std::fprintf(file, "%.6g", value);
    else
        std::fputs("null", file);
}

} // namespace

// Requires a non-null missed, which is written once, after all output.
void PrintReport(const Settings& settings, const Results& results, int* missed) {
    std::printf("\nKivo benchmark: medians of %d run%s (pingpong: %d), min and max; ratios are Kivo / baseline, median over runs side by side%s.\n\n",
                settings.repeat, settings.repeat == 1 ? "" : "s", PingPongRuns(settings),
                settings.pin ? "; each process pinned to its own CPU" : "");
    std::printf("| workload | contender | metric | unit | median | min | max | vs raw UDP | vs TCP | vs UDP limit | goal | met |\n");
    std::printf("|---|---|---|---|---:|---:|---:|---:|---:|---:|---|---|\n");
    int missedGoals = 0;
    for (const Series& s : results.series) {
        if (s.samples.empty())
            continue;
        std::optional<double> udp = BaselineRatio(results, s, ContenderUdp);
        std::optional<double> tcp = BaselineRatio(results, s, ContenderTcp);
        std::optional<double> limit = BaselineRatio(results, s, ContenderUdpLimit);
        std::optional<Goal> goal = GoalFor(results, s);
        // Counts goals that had no baseline as well as those that fell short.
        if (goal && !goal->met)
            ++missedGoals;
        // The strings made by Number and Ratio are temporaries that live until the end of this
        // full expression, so their c_str() pointers stay valid for the call but must not be
        // stored beyond it.
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", s.workload.c_str(),
                    s.contender.c_str(), s.metric.c_str(), s.unit.c_str(), Number(Median(s.samples)).c_str(),
                    Number(Minimum(s.samples)).c_str(), Number(Maximum(s.samples)).c_str(),
                    udp ? Ratio(*udp).c_str() : "-", tcp ? Ratio(*tcp).c_str() : "-",
                    limit ? Ratio(*limit).c_str() : "-", goal ? goal->text.c_str() : "-",
                    goal ? goal->outcome.c_str() : "-");
    }
    if (!results.failures.empty()) {
        std::printf("\nFailures:\n");
        for (const std::string& failure : results.failures)
            std::printf("  %s\n", failure.c_str());
    }
    std::printf("\n");
    *missed = missedGoals;
}

// Replaces an existing file. Returns false when the file cannot be opened or when closing it
// fails, since fclose flushes what is still buffered and can be where a full disk shows.
bool WriteJson(const std::string& path, const Settings& settings, const Results& results) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
        return false;
    std::fprintf(file, "{\n  \"settings\": {\"quick\": %s, \"repeat\": %d, \"timeScale\": ", settings.quick ? "true" : "false",
                 settings.repeat);
    JsonNumber(file, settings.timeScale);
    std::fprintf(file, ", \"clientProcesses\": %d, \"cpus\": %d, \"pinned\": %s},\n  \"rows\": [", settings.clientProcesses,
                 CpuCount(), settings.pin ? "true" : "false");
    // A flag rather than an index decides on the comma, because empty series are skipped and the
    // first row written need not be series 0.
    bool first = true;
    for (const Series& s : results.series) {
        if (s.samples.empty())
            continue;
        std::fprintf(file, "%s\n    {\"workload\": ", first ? "" : ",");
        first = false;
        JsonString(file, s.workload);
        std::fprintf(file, ", \"contender\": ");
        JsonString(file, s.contender);
        std::fprintf(file, ", \"metric\": ");
        JsonString(file, s.metric);
        std::fprintf(file, ", \"unit\": ");
        JsonString(file, s.unit);
        std::fprintf(file, ", \"higherIsBetter\": %s, \"median\": ", s.higherIsBetter ? "true" : "false");
        JsonNumber(file, Median(s.samples));
        std::fprintf(file, ", \"min\": ");
        JsonNumber(file, Minimum(s.samples));
        std::fprintf(file, ", \"max\": ");
        JsonNumber(file, Maximum(s.samples));
        std::fprintf(file, ", \"samples\": [");
        for (size_t i = 0; i < s.samples.size(); ++i) {
            if (i > 0)
                std::fprintf(file, ", ");
            JsonNumber(file, s.samples[i]);
        }
        std::fprintf(file, "]");
        std::optional<double> udp = BaselineRatio(results, s, ContenderUdp);
        std::optional<double> tcp = BaselineRatio(results, s, ContenderTcp);
        std::optional<double> limit = BaselineRatio(results, s, ContenderUdpLimit);
        std::fprintf(file, ", \"vsRawUdp\": ");
        // Both branches of the conditional need the same type; JsonNumber returns void, hence the
        // cast on fputs.
        udp ? JsonNumber(file, *udp) : (void)std::fputs("null", file);
        std::fprintf(file, ", \"vsTcp\": ");
        tcp ? JsonNumber(file, *tcp) : (void)std::fputs("null", file);
        std::fprintf(file, ", \"vsUdpLimit\": ");
        limit ? JsonNumber(file, *limit) : (void)std::fputs("null", file);
        std::optional<Goal> goal = GoalFor(results, s);
        // Unlike the ratios, which are written as null when absent, a row without a goal has no
        // goal, outcome or met key at all.
        if (goal) {
            std::fprintf(file, ", \"goal\": ");
            JsonString(file, goal->text);
            std::fprintf(file, ", \"outcome\": ");
            JsonString(file, goal->outcome);
            std::fprintf(file, ", \"met\": %s", goal->met ? "true" : "false");
        }
        std::fprintf(file, "}");
    }
    std::fprintf(file, "\n  ],\n  \"failures\": [");
    for (size_t i = 0; i < results.failures.size(); ++i) {
        std::fprintf(file, "%s\n    ", i > 0 ? "," : "");
        JsonString(file, results.failures[i]);
    }
    // Without failures the bracket closes at once, giving "[]" on one line.
    std::fprintf(file, "%s]\n}\n", results.failures.empty() ? "" : "\n  ");
    return std::fclose(file) == 0;
}

} // namespace Bench
