// The examples end to end, as a user runs them: programs on loopback with
// their input and output on pipes. Every wait is for a line of output, with
// a deadline; nothing sleeps.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A UDP port nobody holds right now, as the system hands them out.
std::string FreePort() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t length = sizeof sin;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &length);
    ::close(fd);
    return std::to_string(ntohs(sin.sin_port));
}

// A child with its input and output (error merged in) on pipes; killed if
// still running when the object goes.
class Process {
public:
    explicit Process(std::vector<std::string> arguments) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~Process() {
        CloseInput();
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0)
            ::close(output_);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void Write(const std::string& line) {
        std::string text = line + "\n";
        ASSERT_EQ(::write(input_, text.data(), text.size()), ssize_t(text.size()));
    }
    void CloseInput() {
        if (input_ >= 0)
            ::close(std::exchange(input_, -1));
    }

    // Waits up to ten seconds for the text in the output so far (in any
    // order with the other lines: unreliable positions overtake).
    bool WaitFor(const std::string& text) {
        auto until = Clock::now() + 10s;
        for (;;) {
            if (buffer_.find(text) != std::string::npos)
                return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd ready{output_, POLLIN, 0};
            if (::poll(&ready, 1, int(left)) <= 0)
                return false;
            char chunk[4096];
            ssize_t got = ::read(output_, chunk, sizeof chunk);
            if (got <= 0)
                return false;
            buffer_.append(chunk, std::size_t(got));
        }
    }

    // The exit status, waiting up to ten seconds; -1 when it did not end.
    int Exit() {
        auto until = Clock::now() + 10s;
        while (Clock::now() < until) {
            int status = 0;
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exited_ = true;
                char chunk[4096]; // what it wrote last
                for (ssize_t got; (got = ::read(output_, chunk, sizeof chunk)) > 0;)
                    buffer_.append(chunk, std::size_t(got));
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            pollfd ready{output_, POLLIN, 0};
            if (::poll(&ready, 1, 10) > 0) { // keep the pipe drained meanwhile
                char chunk[4096];
                ssize_t got = ::read(output_, chunk, sizeof chunk);
                if (got > 0)
                    buffer_.append(chunk, std::size_t(got));
            }
        }
        return -1;
    }

    const std::string& Output() const { return buffer_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    bool exited_ = false;
    std::string buffer_;
};

TEST(Examples, ChatRelaysLinesAndPositionsAndAnnouncesJoinAndLeave) {
    std::string port = FreePort();
    Process server({KIVO_CHAT_PATH, "server", "--port", port, "--until-empty"});
    ASSERT_TRUE(server.WaitFor("listening on 0.0.0.0:" + port)) << server.Output();

    Process alice({KIVO_CHAT_PATH, "client", "--name", "Alice", "--address", "127.0.0.1", "--port", port});
    ASSERT_TRUE(alice.WaitFor("* here: nobody")) << alice.Output();
    Process bob({KIVO_CHAT_PATH, "client", "--name", "Bob", "--port", port});
    ASSERT_TRUE(bob.WaitFor("* here: Alice")) << bob.Output();
    ASSERT_TRUE(alice.WaitFor("* Bob joined from 127.0.0.1:")) << alice.Output();

    bob.Write("hello from bob");
    ASSERT_TRUE(alice.WaitFor("<Bob> hello from bob")) << alice.Output();
    // Positions go unreliably; on loopback they arrive.
    ASSERT_TRUE(alice.WaitFor("* Bob is at (")) << alice.Output();
    ASSERT_TRUE(bob.WaitFor("* Alice is at (")) << bob.Output();

    bob.Write("last words");
    bob.Write("/quit");
    EXPECT_EQ(bob.Exit(), 0) << bob.Output();
    EXPECT_NE(bob.Output().find("disconnected"), std::string::npos) << bob.Output();
    ASSERT_TRUE(alice.WaitFor("<Bob> last words")) << alice.Output(); // sent before the goodbye, not dropped
    ASSERT_TRUE(alice.WaitFor("* Bob left")) << alice.Output();

    alice.CloseInput(); // the end of the input leaves too
    EXPECT_EQ(alice.Exit(), 0) << alice.Output();
    EXPECT_EQ(server.Exit(), 0) << server.Output();
    EXPECT_NE(server.Output().find("everyone left"), std::string::npos) << server.Output();
}

TEST(Examples, ChatRefusesBadOptions) {
    for (std::vector<std::string> arguments :
         {std::vector<std::string>{KIVO_CHAT_PATH}, {KIVO_CHAT_PATH, "client"}, {KIVO_CHAT_PATH, "server", "--port", "70000"},
          {KIVO_CHAT_PATH, "server", "--colour", "red"}}) {
        Process chat(arguments);
        EXPECT_EQ(chat.Exit(), 2) << chat.Output();
    }
}

TEST(Examples, TransferDeliversTheFileIntactWithProgress) {
    fs::path folder = fs::temp_directory_path() / ("kivo-transfer-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    fs::path sent = folder / "sent.bin";
    fs::path received = folder / "received.bin";
    std::vector<char> bytes(3 * 1024 * 1024 + 17); // not a whole number of chunks
    std::mt19937 random(16);
    for (char& b : bytes)
        b = char(random());
    std::ofstream(sent, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));

    std::string port = FreePort();
    Process receiver({KIVO_TRANSFER_PATH, "receive", "--port", port, "--output", received.string()});
    ASSERT_TRUE(receiver.WaitFor("waiting on 0.0.0.0:" + port)) << receiver.Output();
    Process sender({KIVO_TRANSFER_PATH, "send", "--port", port, "--file", sent.string(), "--chunk", "262144"});
    EXPECT_EQ(sender.Exit(), 0) << sender.Output();
    EXPECT_EQ(receiver.Exit(), 0) << receiver.Output();
    EXPECT_NE(sender.Output().find("(100%)"), std::string::npos) << sender.Output();
    EXPECT_NE(sender.Output().find("the receiver says the file matches"), std::string::npos) << sender.Output();
    EXPECT_NE(receiver.Output().find("matches"), std::string::npos) << receiver.Output();

    std::ifstream in(received, std::ios::binary);
    std::vector<char> back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(back == bytes);
    fs::remove_all(folder);
}

} // namespace
