// Writes the seed corpus of every fuzz target: DIRECTORY/incoming,
// DIRECTORY/fragments and DIRECTORY/link, one file per seed, named by its
// index.
#include "FuzzDriver.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

// Makes the directory, parents included, and writes seed i as "seed-00i". Files already there
// under the same names are overwritten, but leftovers from a longer earlier run stay.
bool Write(const std::filesystem::path& directory, const std::vector<FuzzInput>& seeds) {
    std::filesystem::create_directories(directory);
    for (size_t i = 0; i < seeds.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "seed-%03zu", i);
        std::ofstream out(directory / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(seeds[i].data()), std::streamsize(seeds[i].size()));
        // Tested after each file, so the first failed open or write ends the run with the later
        // seeds unwritten.
        if (!out)
            return false;
    }
    std::printf("%zu seeds in %s\n", seeds.size(), directory.c_str());
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    std::filesystem::path root = argv[1];
    // The && chain stops at the first directory that fails, and the exit status is then 1.
    return Write(root / "incoming", IncomingSeedInputs()) && Write(root / "fragments", FragmentSeedInputs()) &&
                   Write(root / "link", LinkSeedInputs()) && Write(root / "secure", SecureSeedInputs())
               ? 0
               : 1;
}
