// Diagnostics: the service loop's socket failures reach the handler with the
// system's code, and without a handler they are the lines perror writes;
// levels below the one asked for are dropped.
#include "ServiceSupport.h"
#include "support/LogCapture.h"

#include "platform/Log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace KivoTest {
namespace {

// A connected host whose socket is swapped for a descriptor that is no
// socket, with a packet to send: its next service call fails.
class FailingSocket : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(wired.Accept(), nullptr);
        ASSERT_EQ(SendPacket(wired.peer, 0, CreatePacket("x", 1, PacketFlagReliable)), 0);
        socket_ = wired.host->socket;
        wired.host->socket = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    }
    void TearDown() override {
        SetLogHandler(nullptr, nullptr, LogLevel::Error);
        ::close(wired.host->socket);
        wired.host->socket = socket_;
    }
    WiredHost wired;
    Socket socket_ = InvalidSocket;
};

TEST_F(FailingSocket, TheHandlerHearsTheSendFailureWithTheSystemsCode) {
    std::vector<Heard> heard;
    SetLogHandler(Hear, &heard, LogLevel::Error);
    Event event;
    EXPECT_EQ(ServiceHost(wired.host, &event, 0), -1);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].level, LogLevel::Error);
    EXPECT_EQ(heard[0].systemError, ENOTSOCK);
    EXPECT_EQ(heard[0].message, "Error sending outgoing packets");
    EXPECT_EQ(GetLastSystemError(), ENOTSOCK);
}

TEST_F(FailingSocket, WithoutAHandlerTheLineIsWhatPerrorWrites) {
    std::FILE* capture = std::tmpfile();
    ASSERT_NE(capture, nullptr);
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(capture), STDERR_FILENO);
    Event event;
    const int32 result = ServiceHost(wired.host, &event, 0);
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    EXPECT_EQ(result, -1);
    std::rewind(capture);
    char text[256] = {};
    const size_t length = std::fread(text, 1, sizeof text - 1, capture);
    std::fclose(capture);
    EXPECT_EQ(std::string(text, length), std::string("Error sending outgoing packets: ") + std::strerror(ENOTSOCK) + "\n");
}

TEST(LogLevels, OnlyTheLevelsAskedForAreHandedOn) {
    std::vector<Heard> heard;
    SetLogHandler(Hear, &heard, LogLevel::Warning);
    const struct {
        LogLevel level;
        bool handedOn;
    } cases[] = {{LogLevel::Error, true}, {LogLevel::Warning, true}, {LogLevel::Info, false}, {LogLevel::Debug, false}};
    for (const auto& c : cases) {
        heard.clear();
        LogFormatted(c.level, 0, "level %u", unsigned(c.level));
        EXPECT_EQ(heard.size(), c.handedOn ? 1u : 0u) << unsigned(c.level);
        EXPECT_EQ(LogWanted(c.level), c.handedOn) << unsigned(c.level);
    }
    SetLogHandler(nullptr, nullptr, LogLevel::Error);
    heard.clear();
    Log(LogLevel::Warning, 0, "to nobody");
    EXPECT_TRUE(heard.empty()) << "the handler is gone";
}

} // namespace
} // namespace KivoTest
