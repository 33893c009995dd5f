// A service call that waits still does the host's own timed work: a quiet
// peer is pinged and an unanswered command is sent again while the caller
// sits in one long call, so a peer that stopped answering is noticed without
// any datagram to wake the host. Each datagram carries the library's clock
// at its sending, so the schedule is checked on that clock, not on how
// quickly this machine runs.
#include "OutgoingSupport.h"

namespace OutgoingTest {
namespace {

using WaitingService = OutgoingFixture;

TEST_F(WaitingService, PingsAndRetransmitsDuringOneLongCall) {
    Connect(0, raw.address()); // quiet since kBase
    const uint32 start = GetTime();
    Event event;
    ASSERT_EQ(ServiceHost(host, &event, 1600), 0);
    const uint32 end = GetTime();
    EXPECT_EQ(event.type, EventType::None);
    EXPECT_GE(end - start, 1600u) << "the call ended before its time-out";

    // The ping after 500 ms of quiet, sent again 500 ms later, then not
    // before another 1000 ms: each no earlier than due and all within the
    // call. Both of the first two fall due with 600 ms of the call to spare.
    std::vector<WireDatagram> sent = Collect(raw);
    ASSERT_GE(sent.size(), 2u) << "the wait did not end for the host's own traffic";
    uint32 due = kBase + 500;
    uint32 timeout = 500;
    for (const WireDatagram& datagram : sent) {
        ASSERT_EQ(datagram.commands.size(), 1u);
        EXPECT_TRUE(datagram.commands[0].Is(ProtocolCommand::Ping));
        EXPECT_EQ(datagram.commands[0].sequence(), sent[0].commands[0].sequence()) << "a resend, not a new ping";
        EXPECT_GE(datagram.sentTime(), due) << "sent before it was due";
        EXPECT_LE(datagram.sentTime(), end) << "sent after the call";
        due = datagram.sentTime() + timeout;
        timeout *= 2;
    }
}

} // namespace
} // namespace OutgoingTest
