// Counting hooks: the benchmark is linked with the shared heap and send
// accounting of tests/support (malloc, calloc, realloc, free and sendmsg
// wrapped), and reads its counters under these names.
#ifndef KIVO_BENCH_HOOKS_H
#define KIVO_BENCH_HOOKS_H

#include "support/Accounting.h"

namespace Bench {

using HookCounters = KivoTest::CallCounters;
inline HookCounters& hooks = KivoTest::calls;
// While set, sendmsg returns the datagram's length without sending it.
inline bool& sinkSends = KivoTest::sinkSends;
// While set, each datagram is read command by command, as it goes on the
// wire, and its SendUnreliable commands are counted.
inline bool& countUnreliable = KivoTest::countUnreliable;

} // namespace Bench

#endif
