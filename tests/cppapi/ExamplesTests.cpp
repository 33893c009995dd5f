// The examples end to end, as a user runs them: programs on loopback with
// their input and output on pipes. Every wait is for a line of output, with
// a deadline; nothing sleeps.
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A UDP port nobody holds right now, as the system hands them out.
std::string FreePort() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    // getsockname reads this as the room available and writes back the length used. The call has
    // to come before the close, while the socket still holds its port.
    socklen_t length = sizeof sin;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &length);
    ::close(fd);
    // The port is stored in network byte order. Port 8080 is the bytes 1F 90, which a
    // little-endian machine would read as 36895 without ntohs. It is returned as text because the
    // tests put it into command lines and expected output.
    return std::to_string(ntohs(sin.sin_port));
}

// A function, so that the filled-in options can be passed straight to the base class in Example's
// initialiser list.
KivoTest::ChildOptions InputAndMergedOutput() {
    KivoTest::ChildOptions options;
    options.input = true;
    options.mergeErrors = true;
    return options;
}

// An example with its input and output (error merged in) on pipes; each
// wait lasts up to ten seconds.
class Example : public KivoTest::ChildProcess {
public:
    // The first argument is the program's path and the rest are its command line.
    explicit Example(std::vector<std::string> arguments)
        : ChildProcess(std::move(arguments), InputAndMergedOutput()) {}
    // The text in the output so far (in any order with the other lines:
    // unreliable positions overtake).
    bool WaitFor(const std::string& text) { return WaitForText(text, 10s); }
    // The exit code; -1 when it did not end by itself in time.
    int Exit() { return WaitForExit(10s) ? ExitCode() : -1; }
};

TEST(Examples, ChatRelaysLinesAndPositionsShowsFiguresAndAnnouncesJoinAndLeave) {
    std::string port = FreePort();
    // With --until-empty the server ends by itself after the last client leaves, which is what
    // lets the test check its exit code.
    Example server({KIVO_CHAT_PATH, "server", "--port", port, "--until-empty"});
    // The port is known to be bound once this line appears, so no client starts before there is a
    // server to answer it.
    ASSERT_TRUE(server.WaitFor("listening on 0.0.0.0:" + port)) << server.output();

    Example alice({KIVO_CHAT_PATH, "client", "--name", "Alice", "--address", "127.0.0.1", "--port", port});
    // This wait fixes the order of joining: Alice is in before Bob starts, so Bob's list must name
    // her and she must see him arrive.
    ASSERT_TRUE(alice.WaitFor("* here: nobody")) << alice.output();
    // Bob passes no --address, so the client's default has to reach the same server.
    Example bob({KIVO_CHAT_PATH, "client", "--name", "Bob", "--port", port});
    ASSERT_TRUE(bob.WaitFor("* here: Alice")) << bob.output();
    // The expected text stops at the colon because the test does not know Bob's own port.
    ASSERT_TRUE(alice.WaitFor("* Bob joined from 127.0.0.1:")) << alice.output();

    ASSERT_TRUE(bob.Write("hello from bob"));
    ASSERT_TRUE(alice.WaitFor("<Bob> hello from bob")) << alice.output();
    // Positions go unreliably; on loopback they arrive.
    ASSERT_TRUE(alice.WaitFor("* Bob is at (")) << alice.output();
    ASSERT_TRUE(bob.WaitFor("* Alice is at (")) << bob.output();

    // Figures once a second while /stats is on.
    ASSERT_TRUE(alice.Write("/stats"));
    ASSERT_TRUE(alice.WaitFor("* stats: rtt ")) << alice.output();
    ASSERT_TRUE(alice.Write("/stats"));

    // The two lines are written back to back, with no wait for the first to reach Alice, so
    // quitting must still deliver what was typed before it.
    ASSERT_TRUE(bob.Write("last words"));
    ASSERT_TRUE(bob.Write("/quit"));
    EXPECT_EQ(bob.Exit(), 0) << bob.output();
    EXPECT_NE(bob.output().find("disconnected"), std::string::npos) << bob.output();
    ASSERT_TRUE(alice.WaitFor("<Bob> last words")) << alice.output(); // sent before the goodbye, not dropped
    ASSERT_TRUE(alice.WaitFor("* Bob left")) << alice.output();

    alice.CloseInput(); // the end of the input leaves too
    EXPECT_EQ(alice.Exit(), 0) << alice.output();
    // Both clients are gone by now, Bob by command and Alice by end of input. A server that missed
    // either departure would keep running, and Exit would give -1.
    EXPECT_EQ(server.Exit(), 0) << server.output();
    EXPECT_NE(server.output().find("everyone left"), std::string::npos) << server.output();
}

// Probes by binding a UDP socket to ::1 with port 0, so the answer depends on the address being
// usable and not on a particular port being free.
bool HasIPv6Loopback() {
    int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_loopback;
    // When the socket call fails, the && skips the bind and the result is false.
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6) == 0;
    if (fd >= 0)
        ::close(fd);
    return bound;
}

// One server on "::" serves clients over IPv6 ("::1", "[::1]:port"), over
// IPv4, and by a host name, whichever family it resolves to.
TEST(Examples, ChatOverIPv6AndByNameOnOneDualStackServer) {
    if (!HasIPv6Loopback())
        GTEST_SKIP() << "this machine has no IPv6 loopback (::1) to test on";
    std::string port = FreePort();
    Example server({KIVO_CHAT_PATH, "server", "--address", "::", "--port", port, "--until-empty"});
    ASSERT_TRUE(server.WaitFor("listening on [::]:" + port)) << server.output();

    Example six({KIVO_CHAT_PATH, "client", "--name", "Six", "--address", "::1", "--port", port});
    ASSERT_TRUE(six.WaitFor("connected to [::1]:" + port)) << six.output();
    ASSERT_TRUE(six.WaitFor("* here: nobody")) << six.output();
    // The port is part of the address here, so --port is left out. The brackets keep the address's
    // own colons apart from the one before the port.
    Example bracketed({KIVO_CHAT_PATH, "client", "--name", "Bracketed", "--address", "[::1]:" + port});
    // Six joined first and sees every later arrival, so waiting on its output also confirms that
    // each client is in before the next one starts.
    ASSERT_TRUE(six.WaitFor("* Bracketed joined from [::1]:")) << six.output();
    Example four({KIVO_CHAT_PATH, "client", "--name", "Four", "--address", "127.0.0.1", "--port", port});
    ASSERT_TRUE(six.WaitFor("* Four joined from 127.0.0.1:")) << six.output();
    Example named({KIVO_CHAT_PATH, "client", "--name", "Named", "--address", "localhost", "--port", port});
    // No address is expected here, since localhost may resolve to either family.
    ASSERT_TRUE(six.WaitFor("* Named joined from ")) << six.output();

    ASSERT_TRUE(four.Write("to both families"));
    ASSERT_TRUE(six.WaitFor("<Four> to both families")) << six.output();
    ASSERT_TRUE(named.WaitFor("<Four> to both families")) << named.output();
    // Each client is seen to end before the next one leaves, and the server can end only after the
    // last.
    for (Example* client : {&six, &bracketed, &four, &named}) {
        client->CloseInput();
        EXPECT_EQ(client->Exit(), 0) << client->output();
    }
    EXPECT_EQ(server.Exit(), 0) << server.output();
}

TEST(Examples, ChatRefusesBadOptions) {
    // The cases are no mode, a client with no options, a port above 65535 and an unknown option.
    // The first entry spells out its type because the loop deduces the list's element type from
    // it; bare braces give nothing to deduce from.
    for (std::vector<std::string> arguments :
         {std::vector<std::string>{KIVO_CHAT_PATH}, {KIVO_CHAT_PATH, "client"}, {KIVO_CHAT_PATH, "server", "--port", "70000"},
          {KIVO_CHAT_PATH, "server", "--colour", "red"}}) {
        Example chat(arguments);
        // Code 2 is distinct from the 1 of a refused connection and from the -1 Exit gives for a
        // program still running after ten seconds.
        EXPECT_EQ(chat.Exit(), 2) << chat.output();
    }
}

TEST(Examples, TransferDeliversTheFileIntactWithProgress) {
    // The process id keeps test runs going on at the same time out of each other's folder.
    fs::path folder = fs::temp_directory_path() / ("kivo-transfer-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    fs::path sent = folder / "sent.bin";
    fs::path received = folder / "received.bin";
    // That is 3145745 bytes: with the sender's --chunk of 262144, twelve full chunks and a last
    // one of 17 bytes.
    std::vector<char> bytes(3 * 1024 * 1024 + 17); // not a whole number of chunks
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(16);
    for (char& b : bytes)
        b = char(random());
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the sender opens it.
    std::ofstream(sent, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));

    std::string port = FreePort();
    Example receiver({KIVO_TRANSFER_PATH, "receive", "--port", port, "--output", received.string()});
    ASSERT_TRUE(receiver.WaitFor("waiting on 0.0.0.0:" + port)) << receiver.output();
    Example sender({KIVO_TRANSFER_PATH, "send", "--port", port, "--file", sent.string(), "--chunk", "262144"});
    EXPECT_EQ(sender.Exit(), 0) << sender.output();
    EXPECT_EQ(receiver.Exit(), 0) << receiver.output();
    EXPECT_NE(sender.output().find("(100%) at "), std::string::npos) << sender.output();
    EXPECT_NE(sender.output().find(" s left"), std::string::npos) << sender.output(); // rate and time to go
    EXPECT_NE(sender.output().find("the receiver says the file matches"), std::string::npos) << sender.output();
    EXPECT_NE(receiver.output().find("matches"), std::string::npos) << receiver.output();

    std::ifstream in(received, std::ios::binary);
    // The extra parentheses around the first iterator stop this from being parsed as a function
    // declaration.
    std::vector<char> back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Checks the result independently of what the programs report. Vector equality covers the
    // length too, so a truncated or padded file fails.
    EXPECT_TRUE(back == bytes);
    fs::remove_all(folder);
}

TEST(Examples, TransferOverIPv6) {
    if (!HasIPv6Loopback())
        GTEST_SKIP() << "this machine has no IPv6 loopback (::1) to test on";
    // The prefix differs from the IPv4 transfer test's, so the two do not share a folder when they
    // run in one process.
    fs::path folder = fs::temp_directory_path() / ("kivo-transfer6-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    fs::path sent = folder / "sent.bin";
    fs::path received = folder / "received.bin";
    std::vector<char> bytes(300 * 1024 + 5);
    std::mt19937 random(6);
    for (char& b : bytes)
        b = char(random());
    std::ofstream(sent, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));

    std::string port = FreePort();
    // The receiver takes the address in brackets and the sender takes it bare, so both spellings
    // are covered with a separate --port.
    Example receiver({KIVO_TRANSFER_PATH, "receive", "--address", "[::1]", "--port", port, "--output", received.string()});
    ASSERT_TRUE(receiver.WaitFor("waiting on [::1]:" + port)) << receiver.output();
    Example sender({KIVO_TRANSFER_PATH, "send", "--address", "::1", "--port", port, "--file", sent.string()});
    EXPECT_EQ(sender.Exit(), 0) << sender.output();
    EXPECT_EQ(receiver.Exit(), 0) << receiver.output();
    EXPECT_NE(receiver.output().find("sender connected from [::1]:"), std::string::npos) << receiver.output();
    EXPECT_NE(sender.output().find("the receiver says the file matches"), std::string::npos) << sender.output();
    fs::remove_all(folder);
}

// The README's secure mode: a key pair from kivo-keygen, the server proving
// it, clients pinning it, and a client pinning another key refused with the
// reason.
TEST(Examples, SecureChatAndTransferPinTheServersKey) {
#if !defined(KIVO_KEYGEN_PATH)
    GTEST_SKIP() << "built without the secure mode";
#else
    fs::path folder = fs::temp_directory_path() / ("kivo-secure-examples-" + std::to_string(::getpid()));
    // Clears anything left under the same name, so the key files come from this run. A folder that
    // does not exist is not an error here.
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string key = (folder / "server.key").string(), pub = (folder / "server.pub").string();
    const std::string otherKey = (folder / "other.key").string(), otherPub = (folder / "other.pub").string();
    Example keygen({KIVO_KEYGEN_PATH, key, pub});
    // The key generator must have finished before its files are handed to the server and the
    // clients.
    ASSERT_EQ(keygen.Exit(), 0) << keygen.output();
    Example otherKeygen({KIVO_KEYGEN_PATH, otherKey, otherPub});
    ASSERT_EQ(otherKeygen.Exit(), 0) << otherKeygen.output();

    std::string port = FreePort();
    // The server is given the private key file, while clients get only the public one through
    // --server-key.
    Example server({KIVO_CHAT_PATH, "server", "--port", port, "--until-empty", "--secure", key});
    ASSERT_TRUE(server.WaitFor("listening securely on 0.0.0.0:" + port)) << server.output();
    Example alice({KIVO_CHAT_PATH, "client", "--name", "Alice", "--port", port, "--server-key", pub});
    ASSERT_TRUE(alice.WaitFor("* here: nobody")) << alice.output();
    // Mallory pins the second pair's public key while the server holds the first pair's private
    // key, so the proof cannot match. Alice is still connected, which keeps the --until-empty
    // server running during the attempt.
    Example mallory({KIVO_CHAT_PATH, "client", "--name", "Mallory", "--port", port, "--server-key", otherPub});
    EXPECT_EQ(mallory.Exit(), 1) << mallory.output();
    EXPECT_NE(mallory.output().find("refused: the server did not prove the pinned key"), std::string::npos)
        << mallory.output();
    ASSERT_TRUE(alice.Write("/quit"));
    EXPECT_EQ(alice.Exit(), 0) << alice.output();
    EXPECT_EQ(server.Exit(), 0) << server.output();

    fs::path sent = folder / "sent.bin", received = folder / "received.bin";
    std::ofstream(sent, std::ios::binary) << std::string(300000, 'k');
    port = FreePort();
    // The receiver is the listening side here, so it holds the private key and the sender pins the
    // public one.
    Example receiver({KIVO_TRANSFER_PATH, "receive", "--port", port, "--output", received.string(), "--secure", key});
    ASSERT_TRUE(receiver.WaitFor("waiting on 0.0.0.0:" + port)) << receiver.output();
    Example sender({KIVO_TRANSFER_PATH, "send", "--port", port, "--file", sent.string(), "--server-key", pub});
    EXPECT_EQ(sender.Exit(), 0) << sender.output();
    EXPECT_EQ(receiver.Exit(), 0) << receiver.output();
    EXPECT_NE(sender.output().find("the receiver says the file matches"), std::string::npos) << sender.output();
    fs::remove_all(folder);
#endif
}

} // namespace
