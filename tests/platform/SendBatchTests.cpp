// Batched sends, with sendmmsg and sendmsg seen through the accounting
// shim's stand-in, which records what the library asked for and can refuse
// segmentation the way a system without it does. Whatever the system does,
// every datagram arrives whole, in order, at its own destination.
#include "support/Accounting.h"
#include "support/TestSupport.h"

#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace KivoTest {
namespace {

using namespace Kivo;

struct Message {
    uint32_t pieces; // datagrams in it
    bool segmented;  // carries a segment size for the kernel to cut at
};
std::vector<std::vector<Message>> sendCalls; // what each call was asked to send
bool refuseSegmentation = false;

// A lone message goes by sendmsg: recorded as a call of one.
int Record(const struct msghdr* message, unsigned index, unsigned) {
    if (index == 0)
        sendCalls.emplace_back();
    sendCalls.back().push_back({uint32_t(message->msg_iovlen), message->msg_controllen != 0});
    // What a path without checksum offload answers, for the whole call.
    return refuseSegmentation && index == 0 && message->msg_controllen != 0 ? EIO : 0;
}

struct Planned {
    int destination; // 0 or 1
    uint32 length;
};

class SendBatch : public ::testing::Test {
protected:
    void SetUp() override {
        socket_ = CreateSocket(SocketType::Datagram, nullptr);
        ASSERT_NE(socket_, InvalidSocket);
        sendCalls.clear();
        refuseSegmentation = false;
        sendWatch = Record;
    }
    void TearDown() override {
        sendWatch = nullptr;
        DestroySocket(socket_);
    }

    // Sends the plan as one batch; each datagram's first byte is its index.
    void Send(const std::vector<Planned>& plan) {
        bytes_.assign(plan.size(), std::vector<uint8>());
        std::vector<SentDatagram> batch(plan.size());
        for (size_t i = 0; i < plan.size(); ++i) {
            bytes_[i].assign(plan[i].length, uint8(i));
            batch[i].address = EndpointFromAddress(receivers_[plan[i].destination].address());
            batch[i].buffer.data = bytes_[i].data();
            batch[i].buffer.dataLength = bytes_[i].size();
        }
        ASSERT_EQ(0, SendSocketBatch(socket_, SocketFamily::IPv4, batch.data(), uint32(batch.size())));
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
    ASSERT_FALSE(sendCalls.empty());
    const std::vector<Message>& first = sendCalls.front();
    std::vector<uint32_t> pieces;
    for (const Message& message : first) {
        pieces.push_back(message.pieces);
        EXPECT_EQ(message.segmented, message.pieces > 1);
    }
    EXPECT_EQ((std::vector<uint32_t>{3, 1, 2, 1, 2}), pieces);
    EXPECT_EQ(Expected(plan, 0), Arrived(0));
    EXPECT_EQ(Expected(plan, 1), Arrived(1));

    // One run alone is one call of one message, still segmented.
    sendCalls.clear();
    const std::vector<Planned> run = {{1, 100}, {1, 100}, {1, 40}};
    Send(run);
    ASSERT_EQ(1u, sendCalls.size());
    ASSERT_EQ(1u, sendCalls[0].size());
    EXPECT_EQ(3u, sendCalls[0][0].pieces);
    EXPECT_TRUE(sendCalls[0][0].segmented);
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

    sendCalls.clear();
    Send(plan);
    ASSERT_FALSE(sendCalls.empty());
    for (const std::vector<Message>& call : sendCalls)
        for (const Message& message : call) {
            EXPECT_EQ(1u, message.pieces);
            EXPECT_FALSE(message.segmented);
        }
    EXPECT_EQ(Expected(plan, 0), Arrived(0));
    EXPECT_EQ(Expected(plan, 1), Arrived(1));
}

} // namespace
} // namespace KivoTest
