// The descriptors this process has open, to show that a failed call closed
// what it opened.
#ifndef KIVO_TEST_DESCRIPTORS_H
#define KIVO_TEST_DESCRIPTORS_H

#include <dirent.h>

namespace KivoTest {

// -1 when the count cannot be read.
inline int OpenDescriptorCount() {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr)
        return -1;
    int count = 0;
    while (readdir(directory) != nullptr)
        ++count;
    closedir(directory);
    return count;
}

} // namespace KivoTest

#endif
