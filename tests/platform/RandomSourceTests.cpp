// The random source behind connection challenges, with getrandom replaced
// (the program is linked with --wrap=getrandom) by one that fails as a test
// tells it to. A source that keeps failing means no connection, never one
// with a predictable challenge.
#include "support/TestSupport.h"

#include "core/List.h"
#include "host/Host.h"
#include "peer/Peer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/random.h>

namespace {

int failuresLeft = 0;    // calls that fail before the real source answers
int failWith = EIO;
size_t shortBy = 0;      // bytes the first successful call leaves unfilled
int calls = 0;

} // namespace

extern "C" ssize_t __real_getrandom(void* buffer, size_t length, unsigned int flags);
extern "C" ssize_t __wrap_getrandom(void* buffer, size_t length, unsigned int flags) {
    ++calls;
    if (failuresLeft > 0) {
        --failuresLeft;
        errno = failWith;
        return -1;
    }
    if (shortBy > 0 && length > shortBy) {
        length -= shortBy;
        shortBy = 0;
    }
    return __real_getrandom(buffer, length, flags);
}

namespace KivoTest {
namespace {

struct Case {
    const char* name;
    int failures;
    int error;
    size_t shortBy;
    bool filled;
};

class RandomSource : public ::testing::Test {
protected:
    void Arm(const Case& c) {
        failuresLeft = c.failures;
        failWith = c.error;
        shortBy = c.shortBy;
        calls = 0;
    }
    void TearDown() override { failuresLeft = 0; }
};

const Case cases[] = {
    {"answers at once", 0, 0, 0, true},
    {"a short read is completed", 0, 0, 3, true},
    {"interrupted calls are made again", 50, EINTR, 0, true},
    {"a few failures are retried", 3, EIO, 0, true},
    {"a source that keeps failing", 1000, EIO, 0, false},
    {"no such call", 1000, ENOSYS, 0, false},
};

TEST_F(RandomSource, RetriesThenReportsFailure) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arm(c);
        uint32 value = 0;
        EXPECT_EQ(c.filled ? 0 : -1, RandomUint32(&value));
        EXPECT_LT(calls, 100) << "bounded";
    }
}

TEST_F(RandomSource, ConnectHostFailsWithoutARandomChallenge) {
    NetworkScope network;
    Address any = Loopback(0);
    Host* host = CreateHost(&any, 2, 0, 0);
    ASSERT_NE(nullptr, host);
    const Address to = Loopback(9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arm(c);
        Peer* peer = ConnectHost(host, &to, 1);
        if (c.filled) {
            ASSERT_NE(nullptr, peer);
            EXPECT_EQ(PeerState::Connecting, peer->state);
            ResetPeer(peer);
        } else {
            EXPECT_EQ(nullptr, peer);
            for (uint32 i = 0; i < host->peerCount; ++i) {
                EXPECT_EQ(PeerState::Disconnected, host->peers[i].state);
                EXPECT_TRUE(ListEmpty(&host->peers[i].outgoingReliableCommands)) << "no Connect queued";
            }
        }
    }
    DestroyHost(host);
}

} // namespace
} // namespace KivoTest
