// The summary table and its JSON twin.
#ifndef KIVO_BENCH_REPORT_H
#define KIVO_BENCH_REPORT_H

#include "Workloads.h"

#include <string>

namespace Bench {

// Prints the table of medians, ranges, ratios and goals; returns the number
// of goals evaluated and missed through *missed.
void PrintReport(const Settings& settings, const Results& results, int* missed);
bool WriteJson(const std::string& path, const Settings& settings, const Results& results);

} // namespace Bench

#endif
