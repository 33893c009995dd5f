// The packet throttle: one round-trip sample against the previous interval's
// reference, and the configuration a peer announces to the remote side.
#include "peer/PeerFixtures.h"

#include <algorithm>
#include <cstring>

namespace KivoTest {
namespace {

using PeerThrottle = NetworkTest;

// One row of the table: the first six figures are written into the slot, sample is passed to
// ThrottlePeer, and the last two are what must come out.
struct ThrottleCase {
    const char* name;
    uint32 lastRoundTripTime;
    uint32 lastRoundTripTimeVariance;
    uint32 throttle;
    uint32 limit;
    uint32 acceleration;
    uint32 deceleration;
    uint32 sample;
    // 1 for a faster sample, -1 for one that is too slow, 0 otherwise. It doesn't always tell how
    // the throttle moved: the noisy rows give 0 while the throttle goes straight to its limit, and
    // a rise at the limit gives 1 with no change.
    int32 result;
    uint32 throttleAfter;
};

// Reset values: reference 500, variance 0, throttle and limit 32, steps 2.
constexpr ThrottleCase kThrottleCases[] = {
    {"fresh, faster", 500, 0, 32, 32, 2, 2, 400, 1, 32},
    {"fresh, equal", 500, 0, 32, 32, 2, 2, 500, 0, 32},
    {"fresh, slower", 500, 0, 32, 32, 2, 2, 501, -1, 30},
    {"fresh, sample 0", 500, 0, 20, 32, 2, 2, 0, 1, 22},
    {"variance 20, just faster", 100, 20, 20, 32, 2, 2, 99, 1, 22},
    {"variance 20, at reference", 100, 20, 20, 32, 2, 2, 100, 0, 20},
    {"variance 20, inside", 100, 20, 20, 32, 2, 2, 120, 0, 20},
    {"variance 20, at twice the variance", 100, 20, 20, 32, 2, 2, 140, 0, 20},
    {"variance 20, just past", 100, 20, 20, 32, 2, 2, 141, -1, 18},
    {"noisy: reference equal to variance", 10, 10, 5, 20, 2, 2, 1000, 0, 20},
    {"noisy: reference below variance", 10, 11, 5, 20, 2, 2, 1, 0, 20},
    {"noisy: both 0", 0, 0, 32, 12, 2, 2, 0, 0, 12},
    {"falls to 0, not below", 500, 0, 1, 32, 2, 2, 600, -1, 0},
    {"falls exactly to 0", 500, 0, 2, 32, 2, 2, 600, -1, 0},
    {"falls by the step", 500, 0, 3, 32, 2, 2, 600, -1, 1},
    {"at 0 stays 0", 500, 0, 0, 32, 2, 2, 600, -1, 0},
    {"rises to the limit", 500, 0, 31, 32, 2, 2, 100, 1, 32},
    {"rises by the step", 500, 0, 10, 32, 3, 2, 100, 1, 13},
    {"rise capped by a lowered limit", 500, 0, 10, 12, 3, 2, 100, 1, 12},
    {"above a lowered limit", 500, 0, 32, 16, 2, 2, 100, 1, 16},
    {"custom deceleration", 500, 0, 32, 32, 2, 7, 900, -1, 25},
};

// The rows pin down the order of the decisions. A reference no greater than its variance sets the
// throttle to the limit. Otherwise a sample below the reference adds the acceleration up to the
// limit, and one above the reference plus twice the variance subtracts the deceleration down to 0.
// With reference 100 and variance 20, 140 changes nothing, while 141 takes 20 to 18.
TEST_F(PeerThrottle, OneSampleMovesTheThrottle) {
    HostPtr host = MakeHost(1);
    Peer* peer = &host->peers[0];
    // Every row writes all six inputs, so the slot can be reused and the rows don't depend on
    // their order.
    for (const ThrottleCase& c : kThrottleCases) {
        peer->lastRoundTripTime = c.lastRoundTripTime;
        peer->lastRoundTripTimeVariance = c.lastRoundTripTimeVariance;
        peer->packetThrottle = c.throttle;
        peer->packetThrottleLimit = c.limit;
        peer->packetThrottleAcceleration = c.acceleration;
        peer->packetThrottleDeceleration = c.deceleration;
        EXPECT_EQ(ThrottlePeer(peer, c.sample), c.result) << c.name;
        EXPECT_EQ(peer->packetThrottle, c.throttleAfter) << c.name;
        EXPECT_EQ(peer->packetThrottleLimit, c.limit) << c.name << ": the limit is not the throttle's to move";
    }
}

// Sets no field, so it ties the table's "fresh" rows to what a new slot really holds. The samples
// also show that the reference stays at 500 between calls: had 400 replaced it, the sample of 500
// would count as slower.
TEST_F(PeerThrottle, FreshSlotUsesItsResetReference) {
    HostPtr host = MakeHost(1);
    Peer* peer = &host->peers[0];
    EXPECT_EQ(ThrottlePeer(peer, 400), 1);
    EXPECT_EQ(peer->packetThrottle, 32u);
    EXPECT_EQ(ThrottlePeer(peer, 500), 0);
    EXPECT_EQ(ThrottlePeer(peer, 501), -1);
    EXPECT_EQ(peer->packetThrottle, 30u);
}

// Values change at once, whatever the state, and one unacknowledged
// ThrottleConfigure is queued to tell the remote side.
TEST_F(PeerThrottle, ConfigureChangesValuesAndQueuesOneCommand) {
    HostPtr host = MakeHost(2);
    Peer* peer = &host->peers[1]; // never connected
    ConfigurePeerThrottle(peer, 1000, 3, 4);
    EXPECT_EQ(peer->packetThrottleInterval, 1000u);
    EXPECT_EQ(peer->packetThrottleAcceleration, 3u);
    EXPECT_EQ(peer->packetThrottleDeceleration, 4u);
    EXPECT_EQ(peer->state, PeerState::Disconnected);

    // The command asks for no acknowledgement, so it waits in the unreliable queue, yet it takes
    // its number from the reliable sequence, as the checks below show.
    EXPECT_TRUE(ListEmpty(&peer->outgoingReliableCommands));
    std::vector<OutgoingCommand*> queued = Outgoing(&peer->outgoingUnreliableCommands);
    ASSERT_EQ(queued.size(), 1u);
    const OutgoingCommand* command = queued[0];
    EXPECT_EQ(command->packet, nullptr);
    EXPECT_EQ(command->reliableSequenceNumber, 1u);
    EXPECT_EQ(command->unreliableSequenceNumber, 0u);
    // Twelve bytes of header, then three 32-bit values in wire order: 0x03E8 is 1000, followed by
    // 3 and 4. The reserved byte is copied from the command itself, so its value is not checked.
    const uint8 expected[24] = {
        uint8(ProtocolCommand::ThrottleConfigure), 0xFF, 0x00, command->command.header.reserved,
        24, 0, 0, 0, // length in host order until the datagram is built
        0, 0, 0, 1,  // reliable sequence number, wire order
        0, 0, 0x03, 0xE8, 0, 0, 0, 3, 0, 0, 0, 4,
    };
    // The length is the one field in host order, so its bytes are overwritten with the machine's
    // own layout; the literal 24, 0, 0, 0 fits only little-endian machines.
    uint8 lengthBytes[4];
    uint32 length = 24;
    std::memcpy(lengthBytes, &length, 4);
    std::vector<uint8> expectedBytes(expected, expected + 24);
    std::copy(lengthBytes, lengthBytes + 4, expectedBytes.begin() + 4);
    const uint8* queuedBytes = reinterpret_cast<const uint8*>(&command->command);
    EXPECT_EQ(std::vector<uint8>(queuedBytes, queuedBytes + 24), expectedBytes);
    // The total grows when the command is queued, by its full 24 bytes; nothing has been flushed
    // here.
    EXPECT_EQ(peer->outgoingDataTotal, 24u);

    // The local values are what the throttle then works with.
    peer->packetThrottle = 10;
    peer->lastRoundTripTime = 100;
    // The configured steps are at work: 50 is below the reference of 100, so 10 + 3 = 13. Then 150
    // is above it with a variance of 0, so 13 - 4 = 9.
    EXPECT_EQ(ThrottlePeer(peer, 50), 1);
    EXPECT_EQ(peer->packetThrottle, 13u);
    EXPECT_EQ(ThrottlePeer(peer, 150), -1);
    EXPECT_EQ(peer->packetThrottle, 9u);
}

} // namespace
} // namespace KivoTest
