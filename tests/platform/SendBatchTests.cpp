// Batched sends, with sendmmsg and sendmsg seen through stand-ins (the program
// is linked with --wrap for both) that record what the library asked for and can
// refuse segmentation the way a system without it does. Whatever the system
// does, every datagram arrives whole, in order, at its own destination.
#include "support/TestSupport.h"

#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

struct Message {
    uint32_t pieces;    // datagrams in it
    bool segmented;     // carries a segment size for the kernel to cut at
};
std::vector<std::vector<Message>> calls; // what each call was asked to send
bool refuseSegmentation = false;

} // namespace

extern "C" int __real_sendmmsg(int socket, struct mmsghdr* messages, unsigned int count, int flags);
extern "C" int __wrap_sendmmsg(int socket, struct mmsghdr* messages, unsigned int count, int flags) {
    std::vector<Message> call;
    for (unsigned int i = 0; i < count; ++i)
        call.push_back({uint32_t(messages[i].msg_hdr.msg_iovlen), messages[i].msg_hdr.msg_controllen != 0});
    calls.push_back(call);
    if (refuseSegmentation && count > 0 && messages[0].msg_hdr.msg_controllen != 0) {
        errno = EIO; // what a path without checksum offload answers
        return -1;
    }
    return __real_sendmmsg(socket, messages, count, flags);
}

// A lone message goes by sendmsg: recorded as a call of one.
extern "C" ssize_t __real_sendmsg(int socket, const struct msghdr* message, int flags);
extern "C" ssize_t __wrap_sendmsg(int socket, const struct msghdr* message, int flags) {
    calls.push_back({{uint32_t(message->msg_iovlen), message->msg_controllen != 0}});
    if (refuseSegmentation && message->msg_controllen != 0) {
        errno = EIO;
        return -1;
    }
    return __real_sendmsg(socket, message, flags);
}

namespace KivoTest {
namespace {

using namespace Kivo;

struct Planned {
    int destination; // 0 or 1
    uint32 length;
};

class SendBatch : public ::testing::Test {
protected:
    void SetUp() override {
        socket_ = CreateSocket(SocketType::Datagram, nullptr);
        ASSERT_NE(socket_, InvalidSocket);
        calls.clear();
        refuseSegmentation = false;
    }
    void TearDown() override { DestroySocket(socket_); }

    // Sends the plan as one batch; each datagram's first byte is its index.
    void Send(const std::vector<Planned>& plan) {
        bytes_.assign(plan.size(), std::vector<uint8>());
        std::vector<SentDatagram> batch(plan.size());
        for (size_t i = 0; i < plan.size(); ++i) {
            bytes_[i].assign(plan[i].length, uint8(i));
            batch[i].address = receivers_[plan[i].destination].address();
            batch[i].buffer.data = bytes_[i].data();
            batch[i].buffer.dataLength = bytes_[i].size();
        }
        ASSERT_EQ(0, SendSocketBatch(socket_, batch.data(), uint32(batch.size())));
    }
    // What reached a destination: each datagram's index and length.
    std::vector<std::pair<int, size_t>> Arrived(int destination) {
        std::vector<std::pair<int, size_t>> got;
        for (const std::vector<uint8>& datagram : receivers_[destination].Drain(50))
            got.push_back({datagram.empty() ? -1 : int(datagram[0]), datagram.size()});
        return got;
    }
    static std::vector<std::pair<int, size_t>> Expected(const std::vector<Planned>& plan, int destination) {
        std::vector<std::pair<int, size_t>> expected;
        for (size_t i = 0; i < plan.size(); ++i)
            if (plan[i].destination == destination)
                expected.push_back({int(i), plan[i].length});
        return expected;
    }

    NetworkScope network_;
    Socket socket_ = InvalidSocket;
    RawSocket receivers_[2];
    std::vector<std::vector<uint8>> bytes_;
};

// Runs of equal-sized datagrams to one destination go as one message (the
// last of a run may be shorter); a change of destination or a longer
// datagram starts the next.
TEST_F(SendBatch, RunsToOneDestinationShareAMessageAndEveryDatagramArrives) {
    const std::vector<Planned> plan = {{0, 100}, {0, 100}, {0, 60}, {0, 100}, {1, 100},
                                       {1, 100}, {0, 100}, {0, 200}, {0, 200}};
    Send(plan);
    ASSERT_FALSE(calls.empty());
    const std::vector<Message>& asked = calls.front();
    std::vector<uint32_t> pieces;
    for (const Message& message : asked) {
        pieces.push_back(message.pieces);
        EXPECT_EQ(message.segmented, message.pieces > 1);
    }
    EXPECT_EQ((std::vector<uint32_t>{3, 1, 2, 1, 2}), pieces);
    EXPECT_EQ(Expected(plan, 0), Arrived(0));
    EXPECT_EQ(Expected(plan, 1), Arrived(1));

    // One run alone is one call of one message, still segmented.
    calls.clear();
    const std::vector<Planned> run = {{1, 100}, {1, 100}, {1, 40}};
    Send(run);
    ASSERT_EQ(1u, calls.size());
    ASSERT_EQ(1u, calls[0].size());
    EXPECT_EQ(3u, calls[0][0].pieces);
    EXPECT_TRUE(calls[0][0].segmented);
    EXPECT_EQ(Expected(run, 1), Arrived(1));
}

// Where the system refuses segmentation, the same datagrams go again one by
// one, and later batches do not ask for it any more.
TEST_F(SendBatch, RefusedSegmentationFallsBackToOneDatagramAtATime) {
    refuseSegmentation = true;
    const std::vector<Planned> lone = {{0, 80}, {0, 80}, {0, 80}}; // one message, by sendmsg
    Send(lone);
    EXPECT_EQ(Expected(lone, 0), Arrived(0));

    const std::vector<Planned> plan = {{0, 80}, {0, 80}, {0, 80}, {1, 30}, {1, 30}};
    Send(plan);
    EXPECT_EQ(Expected(plan, 0), Arrived(0));
    EXPECT_EQ(Expected(plan, 1), Arrived(1));

    calls.clear();
    Send(plan);
    ASSERT_FALSE(calls.empty());
    for (const std::vector<Message>& call : calls)
        for (const Message& message : call) {
            EXPECT_EQ(1u, message.pieces);
            EXPECT_FALSE(message.segmented);
        }
    EXPECT_EQ(Expected(plan, 0), Arrived(0));
    EXPECT_EQ(Expected(plan, 1), Arrived(1));
}

} // namespace
} // namespace KivoTest
