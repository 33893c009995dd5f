// End-to-end runs of the test client and the test server. Each program runs
// as a child process with its output on pipes; the tests wait for lines to
// appear (poll with a deadline, never a fixed sleep) and compare them exactly.
// Where the programs alone cannot show a behaviour, the test loads the library
// itself and acts as a further client.
#include "Kivo.h"
#include "support/ChildProcess.h"
#include "support/ForgedSource.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr Kivo::uint16 ServerPort = 1234;

const std::vector<std::string> ServerStartLines = {
    "Starting server main...", "Kivo instance created !", "Kivo initialized !",
    "Host server created !",   "Polling for events...",
};

const std::vector<std::string> ClientSuccessLines = {
    "Starting client main...",
    "Kivo instance created !",
    "Kivo initialized !",
    "Connection to Kivo_Srv_Project:1234 succeeded.",
    "Sending reliable packet to peer",
    "END.",
};

const std::vector<std::string> ClientFailureLines = {
    "Starting client main...",
    "Kivo instance created !",
    "Kivo initialized !",
    "Connection to Kivo_Srv_Project:1234 failed.",
    "Sending reliable packet to peer",
    "END.",
};

// A temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "kivo-programs-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty())
            fs::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const fs::path& path() const { return path_; }

    // Copies a file in under the given name, keeping its permissions.
    fs::path Add(const fs::path& from, const std::string& name) const {
        fs::path to = path_ / name;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        fs::permissions(to, fs::status(from).permissions());
        return to;
    }

    fs::path Write(const std::string& name, const std::string& text) const {
        fs::path to = path_ / name;
        std::ofstream(to) << text;
        return to;
    }

private:
    fs::path path_;
};

// Under the sanitizers a child's leak check would turn the exit status into a
// failure for memory the programs keep by design: the interface object lives
// until the process ends, and the test client leaves the packet that a
// refused send hands back to it. Anything else still fails the run.
std::string LeakRules(bool refusedPacketIsKept) {
    static const TempFolder folder;
    static const fs::path instanceOnly = folder.Write("instance.supp", "leak:GetKivoInstance\n");
    static const fs::path withPacket = folder.Write(
        "packet.supp", "leak:GetKivoInstance\nleak:Kivo::CreatePacket\nleak:Kivo::ResizePacket\n");
    return "LSAN_OPTIONS=print_suppressions=0:suppressions=" +
           (refusedPacketIsKept ? withPacket : instanceOnly).string();
}

// The environment a program runs in: the library must be found the way the
// programs find it, so LD_LIBRARY_PATH is never passed on, and the leak
// rules are the test's own.
KivoTest::ChildOptions ProgramOptions(bool refusedPacketIsKept) {
    KivoTest::ChildOptions options;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        if (!text.starts_with("LD_LIBRARY_PATH=") && !text.starts_with("LSAN_OPTIONS="))
            options.environment.emplace_back(text);
    }
    options.environment.push_back(LeakRules(refusedPacketIsKept));
    return options;
}

// A program started with its standard output and error on pipes and its
// input on /dev/null.
class Process : public KivoTest::ChildProcess {
public:
    explicit Process(const fs::path& program, bool refusedPacketIsKept = false)
        : ChildProcess({program.string()}, ProgramOptions(refusedPacketIsKept)) {}
};

std::vector<std::string> Slice(const std::vector<std::string>& lines, size_t from, size_t count) {
    from = std::min(from, lines.size());
    count = std::min(count, lines.size() - from);
    return std::vector<std::string>(lines.begin() + from, lines.begin() + from + count);
}

// A plain UDP socket, for catching what the client sends and for waking the
// server.
class UdpSocket {
public:
    // Bound to 127.0.0.1:port; port 0 lets the system choose.
    explicit UdpSocket(Kivo::uint16 port = 0) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~UdpSocket() {
        if (fd_ >= 0)
            close(fd_);
    }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool bound() const { return bound_; }

    Kivo::uint16 port() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

    void SendTo(Kivo::uint16 port, const void* data, size_t length) const {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        sendto(fd_, data, length, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }

    // Every datagram already waiting.
    std::vector<std::string> Drain() const {
        std::vector<std::string> datagrams;
        char buffer[65536];
        for (ssize_t got; (got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;)
            datagrams.emplace_back(buffer, static_cast<size_t>(got));
        return datagrams;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

// The library itself, loaded and started once, for clients the test drives
// directly. The pointer is kept for the whole run, as the programs keep theirs.
Kivo::KivoInstance* Library() {
    static Kivo::KivoInstance* const instance = []() -> Kivo::KivoInstance* {
        void* module = dlopen(KIVO_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr)
            return nullptr;
        using Factory = Kivo::int32 (*)(Kivo::KivoInstance**);
        auto factory = reinterpret_cast<Factory>(dlsym(module, "GetKivoInstance"));
        Kivo::KivoInstance* made = nullptr;
        if (factory == nullptr || factory(&made) != 1 || made == nullptr || made->Initialize() != 0)
            return nullptr;
        return made;
    }();
    return instance;
}

// A host of the test's own on a port it knows, so the server's address line
// can be checked in full. The port is found free, then taken; a few tries
// cover the case where someone else takes it in between.
Kivo::Host* CreateClientHost(Kivo::KivoInstance* kivo, Kivo::uint16* port) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        Kivo::uint16 candidate = UdpSocket().port();
        Kivo::Address address{0, candidate};
        if (Kivo::Host* host = kivo->CreateHost(&address, 1, 0, 0)) {
            *port = candidate;
            return host;
        }
    }
    return nullptr;
}

Kivo::Address ServerAddress() { return Kivo::Address{htonl(INADDR_LOOPBACK), ServerPort}; }

// Services a host until an event of the given type comes, within the limit.
bool ServiceUntil(Kivo::KivoInstance* kivo, Kivo::Host* host, Kivo::EventType type,
                  Clock::duration limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        Kivo::Event event{};
        int result = kivo->ServiceHost(host, &event, 50);
        if (result < 0)
            return false;
        if (result > 0 && event.type == Kivo::EventType::Receive)
            kivo->DestroyPacket(event.packet);
        if (result > 0 && event.type == type)
            return true;
    }
    return false;
}

std::optional<unsigned long> AddressLinePort(const std::string& line) {
    static const std::regex shape("16777343 on port :([0-9]{1,5})");
    std::smatch match;
    if (!std::regex_match(line, match, shape))
        return std::nullopt;
    return std::stoul(match[1].str());
}

// Starts a server and waits for its start-up lines.
void StartServer(Process& server) {
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.WaitForLines(ServerStartLines.size(), 10s)) << server.Transcript();
    ASSERT_EQ(Slice(server.lines(), 0, ServerStartLines.size()), ServerStartLines) << server.Transcript();
}

void StopServer(Process& server) {
    EXPECT_FALSE(server.exited()) << "the server ended before it was told to\n" << server.Transcript();
    server.Signal(SIGTERM);
    ASSERT_TRUE(server.WaitForExit(10s)) << server.Transcript();
    EXPECT_EQ(server.TermSignal(), SIGTERM) << server.Transcript();
    EXPECT_EQ(server.errorText(), "");
}

// ------------------------------------------------------- client and server

// The test client against the test server: the client's whole run, the
// server's report of it, and, once the abandoned connection times out, its
// disconnection. A second connection is abandoned half-way through the
// handshake first, so the server's name for a peer it never reported as
// connected shows up in the same wait.
TEST(ProgramsClientAndServer, ClientRunIsReportedAndAbandonedConnectionsTimeOut) {
    Process server(KIVO_SERVER_PATH);
    StartServer(server);

    Kivo::KivoInstance* kivo = Library();
    ASSERT_NE(kivo, nullptr);
    Kivo::Host* halfOpen = kivo->CreateHost(nullptr, 1, 0, 0);
    ASSERT_NE(halfOpen, nullptr);
    const Kivo::Address serverAddress = ServerAddress();
    ASSERT_NE(kivo->ConnectHost(halfOpen, &serverAddress, 1), nullptr);
    kivo->FlushHost(halfOpen); // the Connect leaves; its answer is never taken in
    kivo->DestroyHost(halfOpen);

    Process client(KIVO_CLIENT_PATH);
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(client.WaitForExit(20s)) << client.Transcript();
    EXPECT_EQ(client.lines(), ClientSuccessLines) << client.Transcript();
    EXPECT_EQ(client.errorText(), "");
    EXPECT_EQ(client.ExitCode(), 0) << client.Transcript();

    const size_t first = ServerStartLines.size();
    ASSERT_TRUE(server.WaitForLines(first + 3, 10s)) << server.Transcript();
    EXPECT_EQ(server.lines()[first], "A new client connected from :");
    std::optional<unsigned long> port = AddressLinePort(server.lines()[first + 1]);
    ASSERT_TRUE(port.has_value()) << server.lines()[first + 1];
    EXPECT_GT(*port, 0u);
    EXPECT_LE(*port, 65535u);
    EXPECT_NE(*port, ServerPort);
    EXPECT_EQ(server.lines()[first + 2],
              "A packet of length 10 containing 'packetfoo' was received from Client information on channel 0");

    // The client left without a word: the server gives it up once it has
    // been silent for the connected time-out (10 s), noticing by itself, as
    // nothing wakes it meanwhile. The Connect that was never confirmed was
    // never the server's connection: its slot goes quietly, with no report.
    const Clock::time_point waitStart = Clock::now();
    ASSERT_TRUE(server.WaitForLines(first + 5, 60s)) << server.Transcript();
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - waitStart);
    EXPECT_EQ(Slice(server.lines(), first + 3, 2), (std::vector<std::string>{"Client information disconected.", ""}))
        << "after " << waited.count() << " s\n" << server.Transcript();
    // Long enough for the old 31.5 s give-up of the unconfirmed Connect.
    EXPECT_FALSE(server.WaitForLines(first + 6, 25s)) << server.Transcript();
    StopServer(server);
}

// Clients that choose their own packets: each connection is reported with its
// own port, a packet is printed up to its first zero byte and never past its
// length, the channel is a number, a graceful disconnection is reported at
// once, and a client that comes after it is reported and named afresh.
TEST(ProgramsClientAndServer, ServerReportsEachClientAndPacketInTurn) {
    Process server(KIVO_SERVER_PATH);
    StartServer(server);
    Kivo::KivoInstance* kivo = Library();
    ASSERT_NE(kivo, nullptr);

    const Kivo::uint8 noZero[] = {'a', 'b', 'c'};
    const Kivo::uint8 zeroInside[] = {'a', 'b', 0, 'c', 'd'};
    size_t seen = ServerStartLines.size();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("client " + std::to_string(round + 1));
        Kivo::uint16 port = 0;
        Kivo::Host* host = CreateClientHost(kivo, &port);
        ASSERT_NE(host, nullptr);
        const Kivo::Address serverAddress = ServerAddress();
        Kivo::Peer* peer = kivo->ConnectHost(host, &serverAddress, 2);
        ASSERT_NE(peer, nullptr);
        ASSERT_TRUE(ServiceUntil(kivo, host, Kivo::EventType::Connect, 5s)) << server.Transcript();

        for (const auto& [data, length] : {std::pair{noZero, sizeof noZero}, std::pair{zeroInside, sizeof zeroInside}}) {
            Kivo::Packet* packet = kivo->CreatePacket(data, static_cast<Kivo::uint32>(length), Kivo::PacketFlagReliable);
            ASSERT_EQ(kivo->SendPacket(peer, 1, packet), 0);
        }
        kivo->FlushHost(host);
        ASSERT_TRUE(server.WaitForLines(seen + 4, 10s)) << server.Transcript();

        kivo->DisconnectPeer(peer);
        EXPECT_TRUE(ServiceUntil(kivo, host, Kivo::EventType::Disconnect, 5s)) << server.Transcript();
        kivo->DestroyHost(host);
        ASSERT_TRUE(server.WaitForLines(seen + 6, 10s)) << server.Transcript();

        const std::vector<std::string> expected = {
            "A new client connected from :",
            "16777343 on port :" + std::to_string(port),
            "A packet of length 3 containing 'abc' was received from Client information on channel 1",
            "A packet of length 5 containing 'ab' was received from Client information on channel 1",
            "Client information disconected.",
            "",
        };
        EXPECT_EQ(Slice(server.lines(), seen, 6), expected) << server.Transcript();
        seen += 6;
    }
    EXPECT_EQ(server.lines().size(), seen) << server.Transcript();
    StopServer(server);
}

// Garbage on the server's port (datagrams longer than its receive area, and
// a Connect from port 0 where a raw socket can forge one) does not end its
// polling: a client that comes afterwards is reported as usual.
TEST(ProgramsServer, ServerKeepsPollingAfterGarbageDatagrams) {
    Process server(KIVO_SERVER_PATH);
    StartServer(server);
    Kivo::KivoInstance* kivo = Library();
    ASSERT_NE(kivo, nullptr);

    UdpSocket stranger;
    ASSERT_TRUE(stranger.bound());
    for (size_t length : {4097, 8192, 30000, 65000}) {
        std::vector<char> garbage(length, 'x');
        stranger.SendTo(ServerPort, garbage.data(), garbage.size());
    }
    // A Connect: header (no peer, no flags, one command), then the command.
    std::vector<uint8_t> connect = {0xFF, 0xFF, 0, 1, 0, 0, 0, 1, 1, 2, 3, 4};
    std::vector<uint8_t> command(48, 0);
    command[0] = 2;     // Connect
    command[1] = 0xFF;  // the connection's channel
    command[2] = 0x80;  // acknowledge
    command[7] = 48;    // length
    command[11] = 1;    // reliable sequence number
    command[14] = 0x05; // mtu 1400
    command[15] = 0x78;
    command[18] = 0x10; // window 4096
    command[23] = 1;    // channel count
    connect.insert(connect.end(), command.begin(), command.end());
    KivoTest::ForgedSourceSender forger;
    if (forger.available())
        forger.Send(0, ServerPort, connect);

    Kivo::uint16 port = 0;
    Kivo::Host* host = CreateClientHost(kivo, &port);
    ASSERT_NE(host, nullptr);
    const Kivo::Address serverAddress = ServerAddress();
    ASSERT_NE(kivo->ConnectHost(host, &serverAddress, 1), nullptr);
    EXPECT_TRUE(ServiceUntil(kivo, host, Kivo::EventType::Connect, 5s)) << server.Transcript();
    kivo->FlushHost(host); // the acknowledgement that completes the server's side
    ASSERT_TRUE(server.WaitForLines(ServerStartLines.size() + 2, 10s)) << server.Transcript();
    EXPECT_EQ(Slice(server.lines(), ServerStartLines.size(), 2),
              (std::vector<std::string>{"A new client connected from :", "16777343 on port :" + std::to_string(port)}))
        << server.Transcript();
    kivo->DestroyHost(host);
    StopServer(server);
}

// ------------------------------------------------------------- client alone

// The client run when nothing answers on the port: the failure line comes
// only after the whole wait, and the run still ends normally.
void ExpectFailedConnectionRun(Process& client) {
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(client.WaitForExit(30s)) << client.Transcript();
    EXPECT_EQ(client.lines(), ClientFailureLines) << client.Transcript();
    EXPECT_EQ(client.errorText(), "");
    EXPECT_EQ(client.ExitCode(), 0) << client.Transcript();
    if (client.lines().size() >= 4) {
        // The wait starts after "Kivo initialized !"; the clock counts whole
        // milliseconds, hence the small allowance.
        EXPECT_GE(client.LineTime(3) - client.LineTime(2), 4900ms);
    }
}

TEST(ProgramsClientAlone, NothingOnThePortFailsAfterTheWait) {
    Process client(KIVO_CLIENT_PATH, /*refusedPacketIsKept=*/true);
    ExpectFailedConnectionRun(client);
}

// With a socket on the port that never answers, the client's datagrams can
// be looked at: it tries to connect, and after the failure its packet is
// refused, so none of its bytes ever leave.
TEST(ProgramsClientAlone, SilentPortReceivesConnectionAttemptsButNoPacketData) {
    UdpSocket silent(ServerPort);
    ASSERT_TRUE(silent.bound()) << "port " << ServerPort << " is in use";
    Process client(KIVO_CLIENT_PATH, /*refusedPacketIsKept=*/true);
    ExpectFailedConnectionRun(client);

    std::vector<std::string> datagrams = silent.Drain();
    EXPECT_FALSE(datagrams.empty());
    for (const std::string& datagram : datagrams)
        EXPECT_EQ(datagram.find("packet"), std::string::npos) << "a datagram of " << datagram.size() << " bytes";
}

// --------------------------------------------------------- loading the library

// Either program copied into a folder of its own, with no library file, with
// a shared object that lacks the factory, or with one whose factory fails,
// stops right after its first line.
TEST(ProgramsLoading, ProgramsStopWhenTheLibraryCannotGiveAnInterface) {
    struct ProgramCase {
        const char* path;
        const char* firstLine;
    };
    const ProgramCase programs[] = {
        {KIVO_CLIENT_PATH, "Starting client main..."},
        {KIVO_SERVER_PATH, "Starting server main..."},
    };
    struct LibraryCase {
        const char* name;
        const char* stub; // copied in as the library file; none when missing
    };
    const LibraryCase libraries[] = {
        {"no library file", nullptr},
        {"no factory export", KIVO_NO_FACTORY_PATH},
        {"factory that fails", KIVO_FAILING_FACTORY_PATH},
    };
    for (const ProgramCase& program : programs) {
        for (const LibraryCase& library : libraries) {
            SCOPED_TRACE(fs::path(program.path).filename().string() + " with " + library.name);
            TempFolder folder;
            ASSERT_FALSE(folder.path().empty());
            fs::path copy = folder.Add(program.path, fs::path(program.path).filename().string());
            if (library.stub != nullptr)
                folder.Add(library.stub, "libKivo_d.so");

            Process run(copy);
            ASSERT_TRUE(run.started());
            ASSERT_TRUE(run.WaitForExit(10s)) << run.Transcript();
            const std::vector<std::string> expected = {program.firstLine,
                                                       "Error:Could not create Kivo instance!Exiting"};
            EXPECT_EQ(run.lines(), expected) << run.Transcript();
            EXPECT_EQ(run.errorText(), "");
            EXPECT_EQ(run.ExitCode(), 1) << run.Transcript();
        }
    }
}

// The counterpart of the cases above: the same copy finds the real library
// when it lies beside it, wherever that folder is.
TEST(ProgramsLoading, ServerFindsTheLibraryBesideItsOwnCopy) {
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    fs::path copy = folder.Add(KIVO_SERVER_PATH, "Kivo_Srv_Project");
    folder.Add(KIVO_LIBRARY_PATH, "libKivo_d.so");
    Process server(copy);
    StartServer(server);
    StopServer(server);
}

// ------------------------------------------------------------ second server

TEST(ProgramsServer, SecondServerCannotTakeThePort) {
    Process first(KIVO_SERVER_PATH);
    StartServer(first);

    Process second(KIVO_SERVER_PATH);
    ASSERT_TRUE(second.started());
    ASSERT_TRUE(second.WaitForExit(10s)) << second.Transcript();
    EXPECT_EQ(second.lines(), Slice(ServerStartLines, 0, 3)) << second.Transcript();
    EXPECT_EQ(second.errorText(), "An error occurred while trying to create an Kivo server host.\n");
    EXPECT_EQ(second.ExitCode(), 1) << second.Transcript();

    StopServer(first);
}

} // namespace
