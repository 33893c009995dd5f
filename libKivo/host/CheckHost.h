// A consistency check of a host's bookkeeping, for the sanitizer build
// (KIVO_CHECK_HOST, set with KIVO_SANITIZE): every count, bit and due time
// kept beside a list is worked out again from the list, and the first one
// that disagrees ends the process with a message naming it. ServiceHost and
// FlushHost run it before they return, so the whole test suite runs it after
// every call. In other builds it is an empty inline and costs nothing.
#ifndef KIVO_CHECK_HOST_H
#define KIVO_CHECK_HOST_H

#include "Kivo.h"

namespace Kivo {

struct Host;

#if defined(KIVO_CHECK_HOST)
void CheckHost(const Host* host);
#else
inline void CheckHost(const Host*) {}
#endif

} // namespace Kivo

#endif
