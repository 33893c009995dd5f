// What a fuzz target shares with its drivers: the entry point libFuzzer calls,
// the seed inputs each target starts from (written out as its corpus, and
// mutated by the standalone driver), and a check that stays on in every build.
#ifndef KIVO_FUZZ_DRIVER_H
#define KIVO_FUZZ_DRIVER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

using FuzzInput = std::vector<uint8_t>;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// The seeds of the target this program was built from.
std::vector<FuzzInput> FuzzSeedInputs();

// Seed sets by target, for the corpus generator.
std::vector<FuzzInput> IncomingSeedInputs();
std::vector<FuzzInput> FragmentSeedInputs();

// A broken invariant ends the run with a report; the fuzzer keeps the input.
#define FUZZ_CHECK(condition, ...)                                                          \
    do {                                                                                    \
        if (!(condition)) {                                                                 \
            std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #condition); \
            std::fprintf(stderr, __VA_ARGS__);                                              \
            std::fprintf(stderr, "\n");                                                     \
            std::abort();                                                                   \
        }                                                                                   \
    } while (0)

#endif
