// Runs a fuzz target without libFuzzer, so any compiler's build exercises it:
//   Target FILE|DIRECTORY...      replays the named inputs (each file of a directory)
//   Target [--seed N] [--runs M]  the target's seeds, then M inputs made from
//                                 them by seeded random mutation
// A failed check aborts, with the input that did it written to
// ./crash-standalone so that it can be replayed.
#include "FuzzDriver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace {

// Points at the input only while the target runs, so an abort at any other moment saves nothing.
const FuzzInput* current = nullptr;

// Runs inside the abort, so only plain system calls.
void SaveCurrentInput(int) {
    if (current == nullptr)
        return;
    int fd = ::open("crash-standalone", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return;
    ssize_t written = ::write(fd, current->data(), current->size());
    ::close(fd);
    static const char note[] = "input written to ./crash-standalone\n";
    if (written >= 0)
        written = ::write(STDERR_FILENO, note, sizeof note - 1);
    (void)written;
}

// The pointer is set before the target is called and cleared once it returns, so the abort handler
// finds exactly the failing input. The input must outlive the call; a temporary argument does, as
// it lives to the end of the caller's full expression.
void Run(const FuzzInput& input) {
    current = &input;
    LLVMFuzzerTestOneInput(input.data(), input.size());
    current = nullptr;
}

// Values that sit on the edges of the checks a receiver makes.
constexpr uint32_t Interesting32[] = {0,          1,          11,         12,         13,         19,
                                      20,         31,         32,         33,         43,         44,
                                      531,        532,        533,        576,        4096,       0xFFFF,
                                      0x10000,    0x1FFFFFF,  0x2000000,  0x2000001,  0x7FFFFFFF, 0x80000000,
                                      0xFFFFFFFE, 0xFFFFFFFF};

class Mutator {
public:
    explicit Mutator(uint64_t seed) : random_(seed) {}

    // Copies a random seed, or starts empty when there are none, applies 1 to 8 steps and then
    // cuts the result to maxLength; between steps the input may be longer. Each draw advances the
    // one generator, so the same seed number, seed list and length limit give the same sequence of
    // inputs.
    FuzzInput Make(const std::vector<FuzzInput>& seeds, size_t maxLength) {
        FuzzInput input = seeds.empty() ? FuzzInput{} : seeds[Below(seeds.size())];
        uint32_t steps = 1 + uint32_t(Below(8));
        for (uint32_t i = 0; i < steps; ++i)
            Step(&input, seeds);
        if (input.size() > maxLength)
            input.resize(maxLength);
        return input;
    }

private:
    // A bound of 0 gives 0 without a draw, which avoids dividing by zero but is no valid index;
    // callers that index check for empty first.
    size_t Below(size_t bound) { return bound == 0 ? 0 : size_t(random_() % bound); }

    void Step(FuzzInput* input, const std::vector<FuzzInput>& seeds) {
        // An empty input leaves a bound of 1 and so always case 0; the cases that index a byte
        // need at least one.
        switch (Below(input->empty() ? 1 : 8)) {
        case 0: { // insert random bytes
            size_t at = Below(input->size() + 1);
            size_t count = 1 + Below(16);
            for (size_t i = 0; i < count; ++i)
                input->insert(input->begin() + std::ptrdiff_t(at), uint8_t(random_()));
            break;
        }
        case 1: (*input)[Below(input->size())] ^= uint8_t(1u << Below(8)); break;
        case 2: (*input)[Below(input->size())] = uint8_t(random_()); break;
        case 3: { // an edge value, big-endian, at any offset
            // 532 is written as 00 00 02 14; with only two bytes left from the offset, the loop
            // stops after 00 00, and the length never changes.
            uint32_t value = Interesting32[Below(std::size(Interesting32))];
            size_t at = Below(input->size());
            for (int shift = 24; shift >= 0 && at < input->size(); shift -= 8, ++at)
                (*input)[at] = uint8_t(value >> shift);
            break;
        }
        case 4: { // erase a range
            size_t at = Below(input->size());
            // Keeps the range inside the input: offset 7 of 10 bytes leaves 3, so count is 1 to 3.
            // The input may end up empty, and the next step then inserts.
            size_t count = 1 + Below(std::min<size_t>(input->size() - at, 64));
            input->erase(input->begin() + std::ptrdiff_t(at), input->begin() + std::ptrdiff_t(at + count));
            break;
        }
        case 5: { // repeat a range elsewhere
            size_t from = Below(input->size());
            size_t count = 1 + Below(std::min<size_t>(input->size() - from, 64));
            // Copied out first, since a vector cannot insert a range of its own elements.
            FuzzInput piece(input->begin() + std::ptrdiff_t(from), input->begin() + std::ptrdiff_t(from + count));
            input->insert(input->begin() + std::ptrdiff_t(Below(input->size() + 1)), piece.begin(), piece.end());
            break;
        }
        case 6: { // splice in part of another seed
            if (seeds.empty())
                break;
            const FuzzInput& other = seeds[Below(seeds.size())];
            if (other.empty())
                break;
            size_t from = Below(other.size());
            // The source is a seed and the target is Make's own copy, so the two never share
            // storage. The part may be the whole seed, as Make cuts the length at the end.
            size_t count = 1 + Below(other.size() - from);
            input->insert(input->begin() + std::ptrdiff_t(Below(input->size() + 1)), other.begin() + std::ptrdiff_t(from),
                          other.begin() + std::ptrdiff_t(from + count));
            break;
        }
        // Only the low byte is kept: 0x1FFFFFF gives FF and 0x10000 gives 00.
        default: (*input)[Below(input->size())] = uint8_t(Interesting32[Below(std::size(Interesting32))]); break;
        }
    }

    std::mt19937_64 random_;
};

FuzzInput ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return FuzzInput(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

int main(int argc, char** argv) {
    // Returning from the handler does not cancel the abort; the process still ends.
    std::signal(SIGABRT, SaveCurrentInput);
    uint64_t seed = 1;
    uint64_t runs = 10000;
    size_t maxLength = 4096;
    std::vector<std::filesystem::path> paths;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        // An option needs a value after it; given last, it falls through to the usage message.
        // Base 0 also reads 0x10 as 16 and 010 as 8.
        if (argument == "--seed" && i + 1 < argc)
            seed = std::strtoull(argv[++i], nullptr, 0);
        else if (argument == "--runs" && i + 1 < argc)
            runs = std::strtoull(argv[++i], nullptr, 0);
        else if (argument == "--max-len" && i + 1 < argc)
            maxLength = std::strtoull(argv[++i], nullptr, 0);
        else if (argument.rfind("-", 0) == 0) {
            std::fprintf(stderr, "usage: %s [--seed N] [--runs M] [--max-len L] [FILE|DIRECTORY...]\n", argv[0]);
            return 2;
        } else
            paths.emplace_back(argument);
    }

    auto started = std::chrono::steady_clock::now();
    uint64_t count = 0;
    if (!paths.empty()) {
        for (const auto& path : paths) {
            std::vector<std::filesystem::path> files;
            if (std::filesystem::is_directory(path)) {
                for (const auto& entry : std::filesystem::directory_iterator(path))
                    if (entry.is_regular_file())
                        files.push_back(entry.path());
                // Directory order is unspecified; sorting makes each replay run in the same order.
                std::sort(files.begin(), files.end());
            } else {
                files.push_back(path);
            }
            for (const auto& file : files) {
                Run(ReadFile(file));
                ++count;
            }
        }
        std::printf("replayed %llu inputs\n", static_cast<unsigned long long>(count));
    } else {
        std::vector<FuzzInput> seeds = FuzzSeedInputs();
        // The seeds run first, unchanged and not cut to maxLength, and they count too: 5 seeds and
        // 10000 runs report 10005.
        for (const FuzzInput& input : seeds) {
            Run(input);
            ++count;
        }
        Mutator mutator(seed);
        for (uint64_t i = 0; i < runs; ++i) {
            Run(mutator.Make(seeds, maxLength));
            ++count;
        }
        std::printf("seed %llu: %llu inputs\n", static_cast<unsigned long long>(seed),
                    static_cast<unsigned long long>(count));
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::printf("%lld ms\n", static_cast<long long>(elapsed.count()));
    return 0;
}
