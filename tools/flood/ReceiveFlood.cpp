// kivo-flood: how long a service call with time-out 0 takes while other
// processes send garbage datagrams at a host as fast as they can, for several
// bounds on the datagrams one receive pass may handle; and whether a
// connected peer's packets still arrive meanwhile.
//
//   kivo-flood [--seconds S] [--flooders N] [--limits 8,16,32,...] [--ipv6]
//
// One forked client process connects and sends a small reliable packet every
// millisecond; N forked flooders send 64-byte datagrams of random bytes with
// sendmmsg in a loop. The server runs in this process and, for each limit in
// turn, calls the service loop with time-out 0 for S seconds, timing every
// call. Everything runs on 127.0.0.1, or with --ipv6 on ::1 (the server a
// dual-stack host); every loop is bounded in time.
#include "core/Packet.h"
#include "core/ServiceTime.h"
#include "host/Host.h"
#include "outgoing/Outgoing.h"
#include "peer/Peer.h"
#include "platform/Platform.h"
#include "service/Service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace Kivo;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Shared with the forked processes.
struct Shared {
    std::atomic<int> stop;
    std::atomic<int> flood;          // flooders send while set
    std::atomic<uint64_t> garbageSent;
    std::atomic<uint64_t> clientSent;
};

// The kernel's count of datagrams dropped on arrival at the socket (its
// receive buffer full), from /proc/net/udp (udp6 for an IPv6 socket); 0
// where it cannot be read.
uint64_t DroppedAt(int fd, bool ipv6) {
    struct stat status {};
    if (fstat(fd, &status) != 0)
        return 0;
    FILE* table = std::fopen(ipv6 ? "/proc/net/udp6" : "/proc/net/udp", "r");
    if (table == nullptr)
        return 0;
    char line[512];
    uint64_t dropped = 0;
    while (std::fgets(line, sizeof line, table) != nullptr) {
        unsigned long long inode = 0, drops = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
        if (std::sscanf(line, " %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %*s %*s %llu", &inode, &drops) == 2 &&
            inode == static_cast<unsigned long long>(status.st_ino))
            dropped = drops;
    }
    std::fclose(table);
    return dropped;
}

// A service call with time-out 0 whose receive pass handles at most `limit`
// datagrams: the stages ServiceHost runs when it may not wait, in its order,
// with the library's bound (ReceivePassLimit) replaced by the row's.
int32 ServiceWithLimit(Host* host, Event* event, uint32 limit) {
    event->type = EventType::None;
    event->peer = nullptr;
    event->packet = nullptr;
    if (DispatchIncomingCommands(host, event) == 1)
        return 1;
    serviceTime = GetTime();
    if (TimeDistance(serviceTime, host->bandwidthThrottleEpoch) >= BandwidthThrottleInterval)
        ThrottleHostBandwidth(host, serviceTime);
    int32 result = SendOutgoingCommands(host, event, 1);
    if (result == 0)
        result = ReceiveIncomingCommands(host, event, limit);
    if (result == 0)
        result = DeferAcknowledgement(host, event);
    if (result == 0)
        result = SendOutgoingCommands(host, event, 1);
    if (result == 0)
        result = DispatchIncomingCommands(host, event);
    return result;
}

uint16 PortOf(const Host* host) {
    Endpoint bound{};
    GetHostEndpoint(host, &bound);
    return bound.port;
}

// The server's loopback address of the run's family.
Endpoint ServerAt(bool ipv6, uint16 port) {
    Endpoint endpoint{};
    ParseEndpoint(ipv6 ? "::1" : "127.0.0.1", port, &endpoint);
    return endpoint;
}

[[noreturn]] void RunFlooder(Shared* shared, bool ipv6, uint16 port, unsigned seed) {
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 to6{};
    to6.sin6_family = AF_INET6;
    to6.sin6_addr = in6addr_loopback;
    to6.sin6_port = htons(port);
    sockaddr_in to4{};
    to4.sin_family = AF_INET;
    to4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to4.sin_port = htons(port);
    void* to = ipv6 ? static_cast<void*>(&to6) : static_cast<void*>(&to4);
    const socklen_t toLength = ipv6 ? sizeof to6 : sizeof to4;
    constexpr int Batch = 64;
    static uint8 data[Batch][64];
    std::mt19937 random(seed);
    for (auto& datagram : data)
        for (uint8& byte : datagram)
            byte = uint8(random());
    iovec pieces[Batch];
    mmsghdr messages[Batch];
    for (int i = 0; i < Batch; ++i) {
        pieces[i] = iovec{data[i], sizeof data[i]};
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_name = to;
        messages[i].msg_hdr.msg_namelen = toLength;
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    while (shared->stop.load() == 0) {
        if (shared->flood.load() == 0) {
            usleep(1000);
            continue;
        }
        int n = ::sendmmsg(fd, messages, Batch, 0);
        if (n > 0)
            shared->garbageSent.fetch_add(uint64_t(n), std::memory_order_relaxed);
    }
    _exit(0);
}

[[noreturn]] void RunClient(Shared* shared, bool ipv6, uint16 port) {
    const Endpoint local = ServerAt(ipv6, 0);
    Host* host = CreateHostAt(&local, 1, 0, 0);
    const Endpoint server = ServerAt(ipv6, port);
    Peer* peer = host != nullptr ? ConnectHostTo(host, &server, 1) : nullptr;
    if (peer == nullptr)
        _exit(1);
    Clock::time_point next = Clock::now();
    uint32 index = 0;
    while (shared->stop.load() == 0) {
        Event event;
        ServiceHost(host, &event, 1);
        if (event.type == EventType::Receive)
            DestroyPacket(event.packet);
        if (peer->state != PeerState::Connected || Clock::now() < next)
            continue;
        next += std::chrono::milliseconds(1);
        uint8 bytes[16] = {};
        std::memcpy(bytes, &index, sizeof index);
        ++index;
        if (SendPacket(peer, 0, CreatePacket(bytes, sizeof bytes, PacketFlagReliable)) == 0)
            shared->clientSent.fetch_add(1, std::memory_order_relaxed);
    }
    _exit(0);
}

struct Row {
    uint32 limit;
    uint64_t calls = 0;
    double p50 = 0, p99 = 0, p999 = 0, worst = 0; // microseconds
    uint64_t delivered = 0;
    uint64_t clientSent = 0;
    double garbageRate = 0; // datagrams per second sent by the flooders
    double handledRate = 0; // of them, read by the host (the rest the kernel dropped)
    uint32 disconnects = 0;
    bool connected = false;
};

std::vector<uint32> ParseLimits(const char* text) {
    std::vector<uint32> limits;
    for (const char* at = text; *at != '\0';) {
        char* end = nullptr;
        unsigned long value = std::strtoul(at, &end, 10);
        if (end == at)
            break;
        limits.push_back(value == 0 ? UINT32_MAX : uint32(value));
        at = *end == ',' ? end + 1 : end;
    }
    return limits;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 2.0;
    int flooders = 2;
    std::vector<uint32> limits = {8, 16, 32, 64, 128, 256, 1024, UINT32_MAX};
    bool ipv6 = false;
    for (int i = 1; i < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--ipv6") {
            ipv6 = true;
            --i; // a flag, with no value
            continue;
        }
        if (i + 1 >= argc)
            break;
        if (option == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (option == "--flooders")
            flooders = std::atoi(argv[i + 1]);
        else if (option == "--limits")
            limits = ParseLimits(argv[i + 1]);
    }
    seconds = std::clamp(seconds, 0.1, 60.0);
    flooders = std::clamp(flooders, 0, 8);

    if (Initialize() != 0)
        return 1;
    Address any{htonl(INADDR_LOOPBACK), 0};
    Host* server = ipv6 ? CreateHostAt(nullptr, 4, 0, 0) : CreateHost(&any, 4, 0, 0);
    if (server == nullptr)
        return 1;
    uint16 port = PortOf(server);
    auto* shared = static_cast<Shared*>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (shared) Shared{};

    std::vector<pid_t> children;
    pid_t client = fork();
    if (client == 0)
        RunClient(shared, ipv6, port);
    children.push_back(client);

    // The connection first, without a flood.
    Clock::time_point start = Clock::now();
    bool connected = false;
    while (!connected && SecondsSince(start) < 10) {
        Event event;
        if (ServiceHost(server, &event, 5) == 1 && event.type == EventType::Connect)
            connected = true;
    }
    if (!connected) {
        std::fprintf(stderr, "the client did not connect\n");
        shared->stop = 1;
        for (pid_t child : children)
            waitpid(child, nullptr, 0);
        return 1;
    }
    for (int i = 0; i < flooders; ++i) {
        pid_t flooder = fork();
        if (flooder == 0)
            RunFlooder(shared, ipv6, port, 1234u + unsigned(i));
        children.push_back(flooder);
    }

    std::printf("%d flooders of 64-byte garbage over %s, %.1f s per row, one client sending a reliable packet a ms\n",
                flooders, ipv6 ? "::1" : "127.0.0.1", seconds);
    std::printf("%6s %9s %8s %8s %9s %8s %11s %11s %13s %11s\n", "limit", "calls", "p50 us", "p99 us", "p99.9 us",
                "max us", "garbage/s", "read/s", "client pkts/s", "delivered");
    std::vector<double> durations;
    durations.reserve(1 << 22);
    for (uint32 limit : limits) {
        Row row;
        row.limit = limit;
        durations.clear();
        uint64_t sentBefore = shared->clientSent.load();
        uint64_t garbageBefore = shared->garbageSent.load();
        uint64_t droppedBefore = DroppedAt(server->socket, ipv6);
        shared->flood = 1;
        Clock::time_point rowStart = Clock::now();
        while (SecondsSince(rowStart) < seconds && durations.size() < durations.capacity()) {
            Event event;
            Clock::time_point callStart = Clock::now();
            int32 result = ServiceWithLimit(server, &event, limit);
            durations.push_back(std::chrono::duration<double, std::micro>(Clock::now() - callStart).count());
            if (result == 1 && event.type == EventType::Receive) {
                ++row.delivered;
                DestroyPacket(event.packet);
            } else if (result == 1 && event.type == EventType::Disconnect) {
                ++row.disconnects;
            }
        }
        double elapsed = SecondsSince(rowStart);
        shared->flood = 0;
        uint64_t garbage = shared->garbageSent.load() - garbageBefore;
        row.garbageRate = double(garbage) / elapsed;
        row.handledRate = double(garbage - std::min(garbage, DroppedAt(server->socket, ipv6) - droppedBefore)) / elapsed;
        // Between rows the flood pauses and the backlog is served, so each
        // row starts from an empty socket.
        Clock::time_point drainStart = Clock::now();
        while (SecondsSince(drainStart) < 0.3) {
            Event event;
            if (ServiceHost(server, &event, 5) == 1 && event.type == EventType::Receive) {
                ++row.delivered;
                DestroyPacket(event.packet);
            }
        }
        row.clientSent = shared->clientSent.load() - sentBefore;
        std::sort(durations.begin(), durations.end());
        auto at = [&](double q) { return durations.empty() ? 0.0 : durations[size_t(q * double(durations.size() - 1))]; };
        row.calls = durations.size();
        row.p50 = at(0.5);
        row.p99 = at(0.99);
        row.p999 = at(0.999);
        row.worst = durations.empty() ? 0.0 : durations.back();
        const Peer* peer = &server->peers[0];
        row.connected = peer->state == PeerState::Connected;
        std::string name = limit == UINT32_MAX ? "none" : std::to_string(limit);
        std::printf("%6s %9llu %8.1f %8.1f %9.1f %8.0f %11.0f %11.0f %13.0f %5llu/%-5llu%s\n", name.c_str(),
                    static_cast<unsigned long long>(row.calls), row.p50, row.p99, row.p999, row.worst,
                    row.garbageRate, row.handledRate, double(row.delivered) / (elapsed + 0.3),
                    static_cast<unsigned long long>(row.delivered), static_cast<unsigned long long>(row.clientSent),
                    row.disconnects > 0 || !row.connected ? " (connection lost)" : "");
        std::fflush(stdout);
    }

    shared->stop = 1;
    for (pid_t child : children) {
        int status = 0;
        pid_t reaped = 0;
        for (int i = 0; i < 200 && (reaped = waitpid(child, &status, WNOHANG)) == 0; ++i)
            usleep(10000);
        if (reaped == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
    }
    DestroyHost(server);
    Deinitialize();
    return 0;
}
