// Process plumbing for the benchmark: every end of a workload runs in its own
// forked process (the library's service time is process-wide), and the ends
// meet through one block of shared memory that carries the server's port, a
// stop flag, a few phase counters and the measured figures.
#ifndef KIVO_BENCH_HARNESS_H
#define KIVO_BENCH_HARNESS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace KivoNetsim {
struct Config;
}

namespace Bench {

// Monotonic clock, seconds and nanoseconds.
double Now();
uint64_t NowNs();
void SleepSeconds(double seconds);

inline constexpr size_t MaximumValues = 4096;

struct Control {
    std::atomic<uint32_t> port;     // the server's UDP or TCP port, 0 until bound
    std::atomic<uint32_t> stop;     // set when the measuring end is done
    std::atomic<uint32_t> phase;    // progress marker, its meaning up to the workload
    std::atomic<uint32_t> counter;  // a tally, its meaning up to the workload (e.g. peers connected)
    std::atomic<uint32_t> valueCount; // non-zero once any end stored figures
    // A relayed run's relay: its client-facing UDP port and its TCP relay's
    // port, and the TCP server of a run that has one beside the library's.
    std::atomic<uint32_t> relayPort;
    std::atomic<uint32_t> relayTcpPort;
    std::atomic<uint32_t> tcpPort;
    char error[256];
    double values[MaximumValues];   // figures written by the measuring end
};

// Role 0 is the server; the others are clients. Each runs in a child process
// and returns its exit code. The run ends when every role has exited, and any
// role still alive after limitSeconds is killed. When the server exits the
// others are told to stop. Role i runs on the i-th allowed CPU unless
// PinRoles(false) was called. Returns true when every role exited with 0; the
// shared block is copied into *result either way.
using Role = std::function<int(Control&)>;
bool RunProcesses(const std::vector<Role>& roles, double limitSeconds, Control* result);

// Which contender runs in the given position of a round. The first two (the
// library and the baseline its ratio is taken against) swap places every
// other round: a run starts on a machine the run before it has just left, so
// a fixed order would give every pair the same lean. Those two stay next to
// each other, so each pair still cancels the machine's drift; the others keep
// their places.
inline size_t ContenderAt(int round, size_t position, size_t count) {
    return count >= 2 && position < 2 && round % 2 == 1 ? 1 - position : position;
}

// Bounded wait for the server's port (0 on time-out or stop).
uint16_t WaitForPort(Control& control, double timeoutSeconds);
// The same for another of the block's ports.
uint16_t WaitForPort(Control& control, const std::atomic<uint32_t>& port, double timeoutSeconds);
// The relay of a relayed run, in a process of its own: once the server's
// port (and with config.tcp enabled, the TCP server's) is known it relays to
// it, publishes its own ports in relayPort and relayTcpPort, and runs until
// the run stops or limitSeconds have passed. Then it stores what its
// bottleneck did towards the server from values[RelayValues] on: datagrams
// and segments that crossed the link, dropped for a full queue, dropped by
// CoDel, the queue's high-water mark in bytes; then the same towards the
// client.
int RunRelay(Control& control, const KivoNetsim::Config& config, double limitSeconds);
inline constexpr size_t RelayValues = 64;
enum RelayValue : size_t { LinkPassed, LinkDroppedFull, LinkDroppedCodel, LinkHighWater, LinkValuesPerWay };
// Records a failure message once; returns 1 for use as an exit code.
int Fail(Control& control, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Stores figures from values[offset] on; each end of a run writes its own range.
void SetValues(Control& control, const std::vector<double>& values, size_t offset = 0);

// Statistics over repeated samples.
double Median(std::vector<double> samples);
double Percentile(std::vector<double> samples, double fraction);
double Minimum(const std::vector<double>& samples);
double Maximum(const std::vector<double>& samples);
// Jain's fairness index, (sum x)^2 / (n sum x^2): 1 when all are equal, 1/n
// when one has everything; 0 when all are 0.
double JainIndex(const std::vector<double>& shares);

// Plain sockets for the baselines, on the loopback address, with the same
// 256 KiB receive buffer the library asks for.
int UdpSocket(bool nonBlocking);
int TcpListener();
int TcpConnect(uint16_t port, double timeoutSeconds);
int TcpAccept(int listener, Control& control, double timeoutSeconds);
// The server's end of one TCP connection: listens on loopback, publishes its
// port in *port, accepts one connection within 5 s and makes it
// non-blocking; the listener is closed. -1, with "<who>: ..." recorded, when
// any of it fails.
int ServeTcp(Control& control, std::atomic<uint32_t>& port, const char* who);
uint16_t SocketPort(int fd);
void SetNonBlocking(int fd);
void SetNoDelay(int fd);
// A message header for one datagram through one buffer, to or from *address.
msghdr OneBufferMessage(sockaddr_in* address, iovec* piece);
// Whether this machine has an IPv6 loopback (::1) to run on.
bool HasIPv6Loopback();
// Loopback address and port as a sockaddr_in in the storage given.
void LoopbackAddress(uint16_t port, void* sockaddrIn);

// Resident set of this process now, and its peak so far, in KiB.
double ResidentKiB();
double PeakResidentKiB();
// User plus system CPU time of this process, seconds.
double CpuSeconds();

int CpuCount();
// Keeps this process on the index-th CPU it may run on (wrapping).
void PinToCpu(size_t index);
// Whether RunProcesses pins role i to the i-th CPU (the default).
void PinRoles(bool on);

} // namespace Bench

#endif
