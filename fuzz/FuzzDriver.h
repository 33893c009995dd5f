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
std::vector<FuzzInput> LinkSeedInputs();
std::vector<FuzzInput> SecureSeedInputs();

// Reads an input front to back; a byte read past the end is 0, so every
// input, however short, is a whole program.
class FuzzReader {
public:
    FuzzReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Done() const { return at_ >= size_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    // Big-endian.
    uint32_t Word() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value = (value << 8) | Byte();
        return value;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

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
