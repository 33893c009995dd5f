// Where diagnostics go. The default handler writes what perror would for a
// failed system call, so that a program that never sets a handler sees the
// lines it always saw.
#include "platform/Log.h"

#include "platform/Platform.h"

#include <cstdarg>
#include <cstdio>

namespace Kivo {

namespace {

void WriteToStandardError(void*, LogLevel, int32 systemError, const char* message) {
    if (systemError == 0) {
        std::fprintf(stderr, "%s\n", message);
        return;
    }
    char text[256];
    SystemErrorText(systemError, text, sizeof text);
    std::fprintf(stderr, "%s: %s\n", message, text);
}

LogHandler handler = WriteToStandardError;
void* handlerContext = nullptr;
LogLevel wanted = LogLevel::Error;

} // namespace

void SetLogHandler(LogHandler newHandler, void* context, LogLevel level) {
    handler = newHandler != nullptr ? newHandler : WriteToStandardError;
    handlerContext = newHandler != nullptr ? context : nullptr;
    wanted = level;
}

bool LogWanted(LogLevel level) { return uint32(level) <= uint32(wanted); }

void Log(LogLevel level, int32 systemError, const char* message) {
    if (LogWanted(level))
        handler(handlerContext, level, systemError, message);
}

void LogFormatted(LogLevel level, int32 systemError, const char* format, ...) {
    if (!LogWanted(level))
        return;
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    handler(handlerContext, level, systemError, line);
}

} // namespace Kivo
