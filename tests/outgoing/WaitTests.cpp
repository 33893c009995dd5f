// A service call that waits still does the host's own timed work: a quiet
// peer is pinged and an unanswered command is sent again while the caller
// sits in one long call, so a peer that stopped answering is noticed without
// any datagram to wake the host.
#include "OutgoingSupport.h"

namespace OutgoingTest {
namespace {

using WaitingService = OutgoingFixture;

TEST_F(WaitingService, PingsAndRetransmitsDuringOneLongCall) {
    Connect(0, raw.address());
    Event event;
    // Ping due after 500 ms of quiet, sent again 500 ms later, then not
    // before another 1000 ms.
    ASSERT_EQ(ServiceHost(host, &event, 1600), 0);
    EXPECT_EQ(event.type, EventType::None);

    std::vector<WireDatagram> sent = Collect(raw);
    ASSERT_GE(sent.size(), 2u) << "the wait did not end for the host's own traffic";
    ASSERT_LE(sent.size(), 3u);
    for (const WireDatagram& datagram : sent) {
        ASSERT_EQ(datagram.commands.size(), 1u);
        EXPECT_TRUE(datagram.commands[0].Is(ProtocolCommand::Ping));
        EXPECT_EQ(datagram.commands[0].sequence(), sent[0].commands[0].sequence()) << "a resend, not a new ping";
    }
}

} // namespace
} // namespace OutgoingTest
