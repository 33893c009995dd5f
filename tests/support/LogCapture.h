// A log handler for tests: every diagnostic the library hands on, kept in
// the vector given as the handler's context.
#ifndef KIVO_TEST_LOG_CAPTURE_H
#define KIVO_TEST_LOG_CAPTURE_H

#include "Kivo.h"

#include <string>
#include <vector>

namespace KivoTest {

struct Heard {
    Kivo::LogLevel level;
    Kivo::int32 systemError;
    std::string message;
};

inline void Hear(void* context, Kivo::LogLevel level, Kivo::int32 systemError, const char* message) {
    static_cast<std::vector<Heard>*>(context)->push_back({level, systemError, message});
}

} // namespace KivoTest

#endif
