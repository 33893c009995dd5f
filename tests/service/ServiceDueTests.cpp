// When a host driven from an outside loop next needs a service call: at once
// with an event waiting, at the resend or ping due after the last send pass,
// never when nothing is pending. The rule is the service loop's own wait, so
// it is checked at given times, on the record of the last pass.
#include "ServiceSupport.h"

#include "host/Host.h"
#include "outgoing/Outgoing.h"

namespace KivoTest {
namespace {

TEST(ServiceDue, NothingIsDueOnAHostWithoutConnections) {
    NetworkScope network;
    Host* host = CreateHost(nullptr, 4, 0, 0);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(GetHostServiceDue(host), NoServiceDue);
    Event event;
    EXPECT_EQ(ServiceHost(host, &event, 0), 0);
    EXPECT_EQ(GetHostServiceDue(host), NoServiceDue);
    DestroyHost(host);
}

TEST(ServiceDue, AnEventWaitingIsDueNowUntilItIsHandedOut) {
    WiredHost wired;
    ASSERT_NE(wired.Accept(), nullptr);
    DatagramBuilder in = wired.ToPeer();
    PutReliable(in, 0, 1, "ready");
    ASSERT_EQ(wired.Send(in), 0);
    EXPECT_EQ(GetHostServiceDue(wired.host), 0u);
    Event event;
    ASSERT_EQ(ServiceHost(wired.host, &event, 0), 1);
    ASSERT_EQ(event.type, EventType::Receive);
    DestroyPacket(event.packet);
    while (ServiceHost(wired.host, &event, 0) > 0) {
    }
    EXPECT_NE(GetHostServiceDue(wired.host), 0u) << "nothing left to hand out";
}

// At the last send pass's time S, with a reliable command sent then and the
// bandwidth pass just run: the resend is due at S + its time-out, and the
// ping of a quiet peer 500 ms after it was last heard.
TEST(ServiceDue, TheNextResendOrPingComesFromTheLastPass) {
    WiredHost wired;
    Peer* peer = wired.Accept();
    ASSERT_NE(peer, nullptr);
    Host* host = wired.host;
    const uint32 start = serviceTime;
    ThrottleHostBandwidth(host, start);
    Event event{};
    ASSERT_EQ(DispatchIncomingCommands(host, &event), 0) << "the handshake left nothing to hand out";
    ASSERT_EQ(SendOutgoingCommands(host, &event, 0), 0); // nothing queued: the pass alone
    peer->lastReceiveTime = start;
    EXPECT_EQ(TimeUntilServiceDue(host, start, NoServiceDue), 500u) << "the ping";

    ASSERT_EQ(SendPacket(peer, 0, CreatePacket(nullptr, 10, PacketFlagReliable)), 0);
    ASSERT_EQ(SendOutgoingCommands(host, &event, 0), 0);
    const uint32 timeout = SentReliable(peer).front()->roundTripTimeout;
    ASSERT_LT(timeout, 500u);
    const struct {
        const char* name;
        uint32 now;
        uint32 limit;
        uint32 expected;
    } cases[] = {
        {"at the pass", start, NoServiceDue, timeout},
        {"a little later", start + timeout / 2, NoServiceDue, timeout - timeout / 2},
        {"passed since the pass", start + timeout + 5, NoServiceDue, 0},
        {"within a shorter limit", start, timeout / 2, timeout / 2},
        {"the clock moved back", start - 100, NoServiceDue, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TimeUntilServiceDue(host, c.now, c.limit), c.expected) << c.name;
    EXPECT_LE(GetHostServiceDue(host), timeout) << "on the clock, some of it has passed";
}

} // namespace
} // namespace KivoTest
