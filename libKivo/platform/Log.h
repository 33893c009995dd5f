// The library's diagnostics: one line each, with a level and the system's
// error code when a system call failed. They go to the handler the
// application set (SetLogHandler), or to the standard error stream, as
// "message" or, with a code, "message: the system's text for it" (the form
// perror writes). One handler serves the whole loaded library, like its
// clock. Every folder may log: this one is the bottom layer.
#ifndef KIVO_LOG_H
#define KIVO_LOG_H

#include "Kivo.h"

namespace Kivo {

// Hands on diagnostics at `level` and more important ones (Error is the
// most important); a null handler means the standard error stream. The
// start: the standard error stream, errors only.
void SetLogHandler(LogHandler handler, void* context, LogLevel level);
// Whether a diagnostic at `level` goes anywhere: a line that would be
// dropped need not be written.
bool LogWanted(LogLevel level);
// One diagnostic; message is one line without its line end.
void Log(LogLevel level, int32 systemError, const char* message);
// The same, written from a printf format first (cut at 512 bytes).
#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
void LogFormatted(LogLevel level, int32 systemError, const char* format, ...);

} // namespace Kivo

#endif
