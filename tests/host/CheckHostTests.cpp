// The bookkeeping check of the sanitizer build: silent on a host in a state
// the library makes, and it ends the process, naming what disagrees, for each
// count, bit and due time put out of step with its list.
#include "peer/PeerFixtures.h"

#include "core/ServiceTime.h"
#include "host/CheckHost.h"
#include "host/Host.h"

#include <functional>

namespace KivoTest {
namespace {

using CheckHostTest = NetworkTest;

TEST_F(CheckHostTest, EachPieceOfBookkeepingOutOfStepIsNamed) {
#if !defined(KIVO_CHECK_HOST)
    GTEST_SKIP() << "the check is built with the sanitizers only";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RawSocket remote;
    HostPtr host = MakeHost(2);
    ASSERT_NE(host, nullptr);
    Peer* peer = &host->peers[0];
    Peer* free = &host->peers[1];
    MakeConnected(peer, 2, remote.address());
    // Two reliable packets sent and waiting for their acknowledgements, and a
    // received one filed behind a gap (nothing to hand out, the slot marked).
    serviceTime = GetTime();
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(0, SendPacket(peer, 0, CreatePacket(nullptr, 100, PacketFlagReliable)));
    ASSERT_EQ(0, SendOutgoingCommands(host.get(), nullptr, 0));
    ASSERT_EQ(200u, peer->reliableDataInTransit);
    ASSERT_NE(nullptr, FileReliable(peer, 1, 2, "later"));
    ASSERT_EQ(1u, host->slots.markedSlots);
    CheckHost(host.get()); // the state as the library made it passes

    Host* h = host.get();
    SlotHoldings* holdings = HoldingsOf(peer);
    struct Case {
        const char* name;
        std::function<void()> upset;
        const char* message;
    };
    const Case cases[] = {
        {"one mark too many counted", [&] { ++h->slots.markedSlots; }, "markedSlots is 2, but 1 dispatch marks"},
        {"a slot in use without its active bit", [&] { DeactivateSlot(peer); }, "slot 0\\): active bit clear"},
        {"a free slot with its active bit", [&] { ActivateSlot(free); }, "slot 1\\): active bit set"},
        {"resendDue after a sent command's due time", [&] { holdings->resendDue = peer->nextTimeout + 1; },
         "resendDue is [0-9]+, but sent command 1 falls due"},
        {"nextTimeout not the first command's", [&] { ++peer->nextTimeout; }, "nextTimeout is [0-9]+, but the first"},
        {"bytes in transit", [&] { ++peer->reliableDataInTransit; },
         "reliableDataInTransit is 201, but the sent commands carry 200 bytes"},
        {"receive holdings", [&] { --holdings->bytes; }, "holdings of [0-9]+ bytes, but the queued entries cost"},
        {"the host's total of holdings", [&] { ++h->slots.held.bytes; }, "the host holds [0-9]+ bytes"},
        {"a ready packet on an unmarked slot",
         [&] {
             FileReliable(peer, 1, 1, "first");
             ClearDispatchMark(peer);
         },
         "channel 1 has a packet ready but the slot has no dispatch mark"},
        {"an unmarked Zombie",
         [&] {
             peer->state = PeerState::Zombie;
             ClearDispatchMark(peer);
         },
         "a Zombie without a dispatch mark"},
        {"a free slot owing an acknowledgement",
         [&] {
             Command received = ReceivedReliable(0, 1, 0);
             QueueAcknowledgement(free, &received, 0);
         },
         "slot 1\\): a free slot has an acknowledgement queued"},
        {"a list whose links do not agree",
         [&] { ListFront(&peer->sentReliableCommands)->next->previous = ListEnd(&peer->sentReliableCommands); },
         "sent reliable: entry 0 is not linked back"},
        {"the socket taken as empty with datagrams left", [&] {
             h->receivePass.socketEmpty = true;
             h->receivedCount = 1;
         },
         "taken as empty with 1 datagrams"},
        {"a record pool's count", [&] { ++h->slots.outgoingRecords.count; }, "a record pool counts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The upset happens in the child the death test forks, so each case
        // starts from the same state.
        EXPECT_DEATH(
            {
                c.upset();
                CheckHost(h);
            },
            c.message);
    }
    CheckHost(h);
#endif
}

} // namespace
} // namespace KivoTest
