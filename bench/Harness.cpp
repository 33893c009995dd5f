/*
 * Runs the ends of a benchmark as forked children and supplies what they share: clocks, loopback
 * sockets, a relay, sample statistics and readings of memory and CPU use. RunProcesses maps the
 * shared block, forks one child per role and polls for their exits. Inside the children a server
 * publishes its port, WaitForPort lets other ends pick it up, and Fail or SetValues leaves the
 * outcome for the parent. A port counts as published once it is non-zero, and a non-zero stop flag
 * ends the loops that wait on the block.
 */
#include "Harness.h"

#include "Netsim.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Bench {

namespace {

// Every end of every contender on the same fixed CPUs: placement by the
// scheduler otherwise moves round trips by a fifth from one run to the next.
bool pinRoles = true;

} // namespace


double Now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

uint64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

// Splits the time into whole seconds and nanoseconds: 2.25 becomes 2 s and 250000000 ns.
void SleepSeconds(double seconds) {
    if (seconds <= 0)
        return;
    timespec wait{};
    wait.tv_sec = time_t(seconds);
    wait.tv_nsec = long((seconds - double(wait.tv_sec)) * 1e9);
    // When a signal interrupts it, nanosleep writes the time still left into wait, so the next
    // turn sleeps for the remainder and not for the full time again.
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

bool RunProcesses(const std::vector<Role>& roles, double limitSeconds, Control* result) {
    // MAP_SHARED lets the children's writes reach the parent and one another; with a private
    // mapping they would change their own copies after the fork.
    void* memory = mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::snprintf(result->error, sizeof result->error, "mmap: %s", std::strerror(errno));
        return false;
    }
    auto* control = new (memory) Control();
    // Cleared before the first fork, because WaitForPort takes a non-zero port as published and
    // Fail takes a non-empty message as already recorded.
    control->port = 0;
    control->stop = 0;
    control->phase = 0;
    control->counter = 0;
    control->valueCount = 0;
    control->relayPort = 0;
    control->relayTcpPort = 0;
    control->tcpPort = 0;
    for (double& value : control->values)
        value = 0;
    control->error[0] = '\0';

    // Output still buffered here would be copied into the children by fork and printed again when
    // they flush.
    std::fflush(stdout);
    std::fflush(stderr);
    std::vector<pid_t> children;
    for (size_t index = 0; index < roles.size(); ++index) {
        const Role& role = roles[index];
        pid_t pid = fork();
        if (pid == 0) {
            if (pinRoles)
                PinToCpu(index);
            int code = role(*control);
            std::fflush(stdout);
            std::fflush(stderr);
            // _exit skips the atexit handlers and static destructors inherited from the parent. It
            // skips the stdio flush as well, hence the two flushes before it.
            _exit(code);
        }
        if (pid < 0) {
            Fail(*control, "fork: %s", std::strerror(errno));
            control->stop = 1;
            break;
        }
        children.push_back(pid);
    }

    // Fewer children than roles means a fork failed, so the run counts as failed even if those
    // that did start exit with 0.
    bool allGood = children.size() == roles.size();
    std::vector<bool> running(children.size(), true);
    size_t left = children.size();
    double deadline = Now() + limitSeconds;
    while (left > 0) {
        for (size_t i = 0; i < children.size(); ++i) {
            if (!running[i])
                continue;
            int status = 0;
            // WNOHANG returns 0 for a child still running, so a slow role does not hide the exit
            // of another.
            pid_t done = waitpid(children[i], &status, WNOHANG);
            if (done != children[i])
                continue;
            running[i] = false;
            --left;
            // A child ended by a signal has no exit code and fails the run too. The message shows
            // the raw wait status: exit code 1 reads 0x100, a SIGKILL reads 0x9. A message the
            // role recorded itself is kept.
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                allGood = false;
                if (control->error[0] == '\0')
                    Fail(*control, "role %zu ended with status 0x%x", i, unsigned(status));
                control->stop = 1;
            }
            if (i == 0)
                control->stop = 1; // the server is done: the clients stop
        }
        if (left == 0)
            break;
        if (Now() > deadline) {
            if (control->error[0] == '\0')
                Fail(*control, "time limit of %.0f s reached", limitSeconds);
            allGood = false;
            for (size_t i = 0; i < children.size(); ++i) {
                if (running[i]) {
                    kill(children[i], SIGKILL);
                    // Waiting without WNOHANG collects the killed child, so it can no longer write
                    // to the block when the figures are copied below.
                    waitpid(children[i], nullptr, 0);
                    running[i] = false;
                }
            }
            break;
        }
        SleepSeconds(0.001);
    }

    // The message, the figures and their marker go back to the caller; ports, phase and counter
    // vanish with the mapping.
    std::memcpy(static_cast<void*>(result->error), control->error, sizeof result->error);
    result->valueCount = control->valueCount.load();
    std::memcpy(result->values, control->values, sizeof result->values);
    munmap(memory, sizeof(Control));
    return allGood;
}

uint16_t WaitForPort(Control& control, double timeoutSeconds) {
    return WaitForPort(control, control.port, timeoutSeconds);
}

uint16_t WaitForPort(Control& control, const std::atomic<uint32_t>& port, double timeoutSeconds) {
    double deadline = Now() + timeoutSeconds;
    // The port is tested before the stop flag and the deadline, so one already published is
    // returned even after a stop.
    while (port.load() == 0) {
        if (control.stop.load() != 0 || Now() > deadline)
            return 0;
        SleepSeconds(0.0005);
    }
    return uint16_t(port.load());
}

int RunRelay(Control& control, const KivoNetsim::Config& given, double limitSeconds) {
    KivoNetsim::Config config = given;
    const uint16_t port = WaitForPort(control, 5.0);
    const uint16_t tcpPort = config.tcp.enabled ? WaitForPort(control, control.tcpPort, 5.0) : 0;
    if (port == 0 || (config.tcp.enabled && tcpPort == 0))
        return Fail(control, "relay: no port");
    config.server = KivoNetsim::Endpoint{KivoNetsim::Loopback1, port};
    config.tcp.server = KivoNetsim::Endpoint{KivoNetsim::Loopback1, tcpPort};
    KivoNetsim::Relay relay(config);
    std::string error;
    if (!relay.Open(&error))
        return Fail(control, "relay: %s", error.c_str());
    // Stored before relayPort, so an end that has seen relayPort set can read the TCP port without
    // a wait of its own.
    if (config.tcp.enabled)
        control.relayTcpPort = relay.TcpListenEndpoint().port;
    control.relayPort = relay.ListenEndpoint().port;
    const double hardEnd = Now() + limitSeconds;
    // RunProcesses raises stop when role 0 exits, which ends this loop in time for the figures to
    // be stored before the parent copies them.
    while (control.stop.load(std::memory_order_relaxed) == 0 && Now() < hardEnd) {
        relay.Wait(NowNs() / 1000000, 5);
        relay.Step(NowNs() / 1000000);
    }
    std::vector<double> figures;
    // Four figures per direction, in the order of RelayValue: towards the server they land in
    // values[64] to values[67], towards the client in values[68] to values[71].
    for (const KivoNetsim::DirectionStats* way : {&relay.stats().toServer, &relay.stats().toClient})
        for (uint64_t figure : {way->link.passed, way->link.droppedFull, way->link.droppedCodel, way->link.highWaterBytes})
            figures.push_back(double(figure));
    SetValues(control, figures, RelayValues);
    return 0;
}

// Keeps the first message, since later failures may just follow from it, but raises the stop flag
// on each call so that the other ends give up.
int Fail(Control& control, const char* format, ...) {
    if (control.error[0] == '\0') {
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(control.error, sizeof control.error, format, arguments);
        va_end(arguments);
    }
    control.stop = 1;
    return 1;
}

// Figures past the end of the block are dropped: of ten stored from offset 4090, the first six
// fit. valueCount becomes 1 however many were stored; it is a marker, not a count.
void SetValues(Control& control, const std::vector<double>& values, size_t offset) {
    for (size_t i = 0; i < values.size() && offset + i < MaximumValues; ++i)
        control.values[offset + i] = values[i];
    control.valueCount = 1;
}

double Median(std::vector<double> samples) {
    return Percentile(std::move(samples), 0.5);
}

// Nearest rank on the sorted samples; the median of an even count is the
// mean of the two middle ones.
double Percentile(std::vector<double> samples, double fraction) {
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    if (fraction == 0.5) {
        size_t n = samples.size();
        return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    }
    // The product is cut to a whole index: 8 samples at 0.25 give 2, the third smallest. A
    // fraction of 1 gives 8, one past the end, and is moved back to 7.
    size_t rank = size_t(fraction * double(samples.size()));
    if (rank >= samples.size())
        rank = samples.size() - 1;
    return samples[rank];
}

double Minimum(const std::vector<double>& samples) {
    return samples.empty() ? 0 : *std::min_element(samples.begin(), samples.end());
}

double Maximum(const std::vector<double>& samples) {
    return samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
}

// Shares of 3 and 1 give 16 / (2 * 10) = 0.8. The test on squares also covers an empty list, which
// would otherwise divide by zero.
double JainIndex(const std::vector<double>& shares) {
    double sum = 0, squares = 0;
    for (double x : shares) {
        sum += x;
        squares += x * x;
    }
    return squares > 0 ? sum * sum / (double(shares.size()) * squares) : 0;
}

// Takes the port in host byte order; 0 lets the kernel choose one at bind. The storage must hold a
// whole sockaddr_in.
void LoopbackAddress(uint16_t port, void* sockaddrIn) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(sockaddrIn, &sin, sizeof sin);
}

void SetNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Turns off Nagle's algorithm, which can hold back small writes while earlier data is
// unacknowledged and so lengthen round trips.
void SetNoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool HasIPv6Loopback() {
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_loopback;
    // Binding is the real test: an IPv6 socket can be created on a machine where ::1 is not
    // configured.
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6) == 0;
    close(fd);
    return bound;
}

uint16_t SocketPort(int fd) {
    sockaddr_in sin{};
    socklen_t length = sizeof sin;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &length) != 0)
        return 0;
    return ntohs(sin.sin_port);
}

int UdpSocket(bool nonBlocking) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int receiveBufferSize = 262144;
    // The kernel may cap this request at its own limit, and a refusal does not fail the socket.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferSize, sizeof receiveBufferSize);
    sockaddr_in sin{};
    LoopbackAddress(0, &sin);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        close(fd);
        return -1;
    }
    if (nonBlocking)
        SetNonBlocking(fd);
    return fd;
}

int TcpListener() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sin{};
    LoopbackAddress(0, &sin);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int TcpConnect(uint16_t port, double timeoutSeconds) {
    double deadline = Now() + timeoutSeconds;
    while (Now() < deadline) {
        // A new socket for each try, because POSIX leaves the state of a socket unspecified after
        // a failed connect.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        sockaddr_in sin{};
        LoopbackAddress(port, &sin);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) {
            // A blocked writer must come back now and then to see the stop flag.
            timeval wait{0, 200000};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
            return fd;
        }
        close(fd);
        SleepSeconds(0.001);
    }
    return -1;
}

int TcpAccept(int listener, Control& control, double timeoutSeconds) {
    double deadline = Now() + timeoutSeconds;
    while (Now() < deadline && control.stop.load() == 0) {
        pollfd entry{listener, POLLIN, 0};
        // Waiting 10 ms at a time brings the loop back to the stop flag and the deadline; a bare
        // accept could block past both.
        if (poll(&entry, 1, 10) > 0) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                return fd;
        }
    }
    return -1;
}

int ServeTcp(Control& control, std::atomic<uint32_t>& port, const char* who) {
    int listener = TcpListener();
    // Fail returns 1, which would pass for a descriptor; the comma drops it and returns -1.
    if (listener < 0)
        return Fail(control, "%s: no socket", who), -1;
    // Published after listen, so a client that connects at once is queued by the kernel until
    // TcpAccept takes it.
    port = SocketPort(listener);
    int fd = TcpAccept(listener, control, 5.0);
    close(listener);
    if (fd < 0)
        return Fail(control, "%s: no connection", who), -1;
    SetNonBlocking(fd);
    return fd;
}

double ResidentKiB() {
    FILE* file = std::fopen("/proc/self/statm", "r");
    if (file == nullptr)
        return 0;
    unsigned long size = 0, resident = 0;
    int got = std::fscanf(file, "%lu %lu", &size, &resident);
    std::fclose(file);
    if (got != 2)
        return 0;
    // statm counts in pages: 1000 pages of 4096 bytes make 4000 KiB.
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1024.0;
}

double PeakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss);
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) * 1e-6 +
           double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) * 1e-6;
}

// The cores this process may run on, which a container or taskset may hold
// below the machine's count.
msghdr OneBufferMessage(sockaddr_in* address, iovec* piece) {
    // The header keeps pointers to the address and the piece, so both must outlive its use.
    msghdr message{};
    message.msg_name = address;
    message.msg_namelen = sizeof *address;
    message.msg_iov = piece;
    message.msg_iovlen = 1;
    return message;
}

void PinRoles(bool on) {
    pinRoles = on;
}

// Counts through the allowed CPUs, whose numbers may have gaps: with 2, 3 and 6 allowed, index 5
// wraps to 2 and picks CPU 6. If the allowed set cannot be read, the process stays unpinned.
void PinToCpu(size_t index) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) == 0)
        return;
    size_t wanted = index % size_t(CPU_COUNT(&allowed));
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed))
            continue;
        if (wanted-- == 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            sched_setaffinity(0, sizeof one, &one);
            return;
        }
    }
}

// Inside a role that was pinned this gives 1, so the machine's share has to be read before
// pinning.
int CpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? int(count) : 1;
}

} // namespace Bench
