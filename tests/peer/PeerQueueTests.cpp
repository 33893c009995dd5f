// The peer's command queues: how outgoing commands are numbered and filed,
// what they add to the data total, and how received data commands are filed
// in sequence order with duplicates and stale ones dropped.
#include "peer/PeerFixtures.h"

#include <algorithm>
#include <array>
#include <random>
#include <set>

namespace KivoTest {
namespace {

// Checks the lists behind a connected peer: the numbers given to outgoing commands, the bytes they
// add to outgoingDataTotal, and the filing of received data commands. SetUp connects one slot with
// two channels and leaves its counters at their starting values. Most tests queue something and
// then read the lists entry by entry, because the order of the entries is itself the result. Some
// tests set a channel's delivered numbers directly to reach a state that would otherwise take a
// long exchange. Packets refused while nobody holds them must be destroyed by the callee, which
// the leak checker watches.
class PeerQueue : public NetworkTest {
protected:
    void SetUp() override {
        host_ = MakeHost(2);
        ASSERT_NE(host_, nullptr);
        peer_ = &host_->peers[0];
        MakeConnected(peer_, 2);
    }

    // Returns the numbers in list order without sorting them, so a command filed in the wrong
    // place shows up in the comparison.
    std::vector<uint32> ReliableOrder(uint8 channelId) {
        std::vector<uint32> order;
        for (IncomingCommand* command : Incoming(&peer_->channels[channelId].incomingReliableCommands))
            order.push_back(command->reliableSequenceNumber);
        return order;
    }
    std::vector<uint32> UnreliableOrder(uint8 channelId) {
        std::vector<uint32> order;
        for (IncomingCommand* command : Incoming(&peer_->channels[channelId].incomingUnreliableCommands))
            order.push_back(command->unreliableSequenceNumber);
        return order;
    }

    HostPtr host_;
    Peer* peer_ = nullptr;
};

// Ping, BandwidthLimit and ThrottleConfigure draw on one connection-level
// counter whatever their kind, and never on a channel's counters.
TEST_F(PeerQueue, ConnectionLevelCommandsShareOneCounter) {
    PingPeer(peer_);
    // Built without the acknowledge flag, so it lands in the unreliable queue, yet it still draws
    // a reliable number.
    Command limit = MakeCommand(ProtocolCommand::BandwidthLimit, ConnectionChannelId, 0, sizeof(BandwidthLimitCommand));
    ASSERT_NE(QueueOutgoingCommand(peer_, &limit, nullptr, 0, 0), nullptr);
    ConfigurePeerThrottle(peer_, 5000, 2, 2);
    PingPeer(peer_);

    std::vector<OutgoingCommand*> reliable = Outgoing(&peer_->outgoingReliableCommands);
    std::vector<OutgoingCommand*> unreliable = Outgoing(&peer_->outgoingUnreliableCommands);
    ASSERT_EQ(reliable.size(), 2u);
    ASSERT_EQ(unreliable.size(), 2u);
    // The calls were ping, limit, throttle, ping. They took 1, 2, 3 and 4 in that order, although
    // the two queues split them into 1, 4 and 2, 3.
    EXPECT_EQ(reliable[0]->reliableSequenceNumber, 1u);
    EXPECT_EQ(unreliable[0]->reliableSequenceNumber, 2u);
    EXPECT_EQ(unreliable[1]->reliableSequenceNumber, 3u);
    EXPECT_EQ(reliable[1]->reliableSequenceNumber, 4u);
    for (OutgoingCommand* command : {reliable[0], reliable[1], unreliable[0], unreliable[1]}) {
        EXPECT_EQ(command->unreliableSequenceNumber, 0u);
        EXPECT_EQ(SequenceOf(command), command->reliableSequenceNumber) << "the copy holds it in wire order";
    }
    EXPECT_EQ(reliable[1]->command.header.command, uint8(ProtocolCommand::Ping));
    EXPECT_EQ(reliable[1]->command.header.commandLength, 12u);
    EXPECT_EQ(reliable[1]->command.header.flags, CommandFlagAcknowledge);
    EXPECT_EQ(peer_->outgoingReliableSequenceNumber, 4u);
    // Neither channel may have moved, or the next data packet would leave a gap that the receiver
    // waits on.
    for (uint32 i = 0; i < peer_->channelCount; ++i) {
        EXPECT_EQ(peer_->channels[i].outgoingReliableSequenceNumber, 0u);
        EXPECT_EQ(peer_->channels[i].outgoingUnreliableSequenceNumber, 0u);
    }
}

TEST_F(PeerQueue, CallersCommandIsNotChanged) {
    // The same command object is queued twice, which works only because each call numbers its own
    // copy.
    Command ping = MakeCommand(ProtocolCommand::Ping, ConnectionChannelId, CommandFlagAcknowledge, 12);
    OutgoingCommand* first = QueueOutgoingCommand(peer_, &ping, nullptr, 0, 0);
    OutgoingCommand* second = QueueOutgoingCommand(peer_, &ping, nullptr, 0, 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(ping.header.reliableSequenceNumber, 0u);
    EXPECT_EQ(SequenceOf(first), 1u);
    EXPECT_EQ(SequenceOf(second), 2u);
}

TEST_F(PeerQueue, PingOnlyOnAConnectedPeer) {
    const PeerState others[] = {PeerState::Disconnected, PeerState::Connecting, PeerState::AcknowledgingConnect,
                                PeerState::Disconnecting, PeerState::AcknowledgingDisconnect, PeerState::Zombie};
    for (PeerState state : others) {
        peer_->state = state;
        PingPeer(peer_);
        // Nothing is queued and, as checked after the loop, no number is used up; a skipped number
        // would stall the other side.
        EXPECT_TRUE(ListEmpty(&peer_->outgoingReliableCommands)) << "state " << uint32(state);
    }
    EXPECT_EQ(peer_->outgoingReliableSequenceNumber, 0u);
    EXPECT_EQ(peer_->outgoingDataTotal, 0u);
}

// On a data channel: reliable numbers count up; an unreliable packet carries
// the last reliable number given out and a count of its own.
TEST_F(PeerQueue, DataChannelNumbering) {
    struct Step {
        uint8 channelId;
        bool reliable;
        uint32 reliableSequenceNumber;
        uint32 unreliableSequenceNumber;
    };
    // Sending a reliable packet does not restart the unreliable count: channel 0 goes 1, 2, 3 and
    // then 4 after reliable packet 2. Channel 1 starts again from 0 and 1.
    const Step steps[] = {
        {0, false, 0, 1}, // before any reliable packet
        {0, true, 1, 0},  {0, false, 1, 2}, {0, false, 1, 3}, {0, true, 2, 0},
        {1, false, 0, 1}, // channels count on their own
        {0, false, 2, 4}, {1, true, 1, 0},  {1, false, 1, 2},
    };
    // Everything is sent before anything is checked, so the queues hold the complete run.
    for (const Step& step : steps) {
        ASSERT_EQ(SendPacket(peer_, step.channelId, CreatePacket("p", 1, step.reliable ? uint32(PacketFlagReliable) : 0u)), 0);
    }
    std::vector<OutgoingCommand*> reliable = Outgoing(&peer_->outgoingReliableCommands);
    std::vector<OutgoingCommand*> unreliable = Outgoing(&peer_->outgoingUnreliableCommands);
    // Each queue holds the commands of both channels in the order they were sent, so one read
    // position per queue is enough to match steps to entries.
    size_t r = 0, u = 0;
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& step = steps[i];
        std::vector<OutgoingCommand*>& queue = step.reliable ? reliable : unreliable;
        size_t& next = step.reliable ? r : u;
        ASSERT_LT(next, queue.size());
        OutgoingCommand* command = queue[next++];
        EXPECT_EQ(command->command.header.channelId, step.channelId);
        EXPECT_EQ(command->reliableSequenceNumber, step.reliableSequenceNumber);
        EXPECT_EQ(command->unreliableSequenceNumber, step.unreliableSequenceNumber);
        EXPECT_EQ(SequenceOf(command), step.reliableSequenceNumber);
        // Only an unreliable command has this field, so it is read for that kind alone.
        if (!step.reliable) {
            EXPECT_EQ(NetToHost32(command->command.sendUnreliable.unreliableSequenceNumber),
                      step.unreliableSequenceNumber);
        }
    }
    // Both queues must be used up exactly, which rules out extra entries that no step accounts
    // for.
    EXPECT_EQ(r, reliable.size());
    EXPECT_EQ(u, unreliable.size());
    EXPECT_EQ(peer_->outgoingReliableSequenceNumber, 0u) << "data commands leave the connection counter alone";
}

TEST_F(PeerQueue, OutgoingDataTotalCountsCommandAndPayload) {
    // queue performs one call on the peer; added is the growth in bytes expected from it.
    struct Case {
        const char* name;
        std::function<void()> queue;
        uint32 added;
    };
    // Declared outside the table because the acknowledgement case captures it by reference and
    // runs later.
    Command received = ReceivedReliable(0, 1, 4);
    // Each command adds its own length plus its payload. Two fragments count two 32-byte commands,
    // but the 1357 payload bytes only once, 1421 in all. An acknowledgement adds 20 whatever the
    // length of the command it answers, here 12 + 4 = 16.
    const Case cases[] = {
        {"ping", [&] { PingPeer(peer_); }, 12},
        {"unreliable of 10", [&] { SendPacket(peer_, 0, CreatePacket(nullptr, 10, 0)); }, 16 + 10},
        {"reliable of 10", [&] { SendPacket(peer_, 0, CreatePacket(nullptr, 10, PacketFlagReliable)); }, 12 + 10},
        {"empty unreliable", [&] { SendPacket(peer_, 0, CreatePacket(nullptr, 0, 0)); }, 16},
        {"two fragments", [&] { SendPacket(peer_, 0, CreatePacket(nullptr, 1357, 0)); }, 2 * 32 + 1357},
        {"throttle configure", [&] { ConfigurePeerThrottle(peer_, 1, 2, 3); }, 24},
        {"acknowledgement", [&] { QueueAcknowledgement(peer_, &received, 0); }, 20},
    };
    for (const Case& c : cases) {
        // The total keeps growing over the cases, so only the difference is compared.
        uint32 before = peer_->outgoingDataTotal;
        c.queue();
        EXPECT_EQ(peer_->outgoingDataTotal - before, c.added) << c.name;
    }
}

TEST_F(PeerQueue, AcknowledgementsQueueInArrivalOrder) {
    Command first = ReceivedReliable(1, 7, 3);
    Command second = ReceivedReliable(0, 8, 0);
    Acknowledgement* a = QueueAcknowledgement(peer_, &first, 1000);
    // The largest 32-bit time has to be stored unchanged.
    Acknowledgement* b = QueueAcknowledgement(peer_, &second, 0xFFFFFFFFu);
    std::vector<Acknowledgement*> all = Entries<Acknowledgement>(&peer_->acknowledgements);
    // The returned pointers are the list entries themselves, so comparing them checks both order
    // and identity.
    ASSERT_EQ(all, (std::vector<Acknowledgement*>{a, b}));
    EXPECT_EQ(a->sentTime, 1000u);
    EXPECT_EQ(a->command.header.channelId, 1);
    EXPECT_EQ(a->command.header.reliableSequenceNumber, 7u);
    // The received command is kept as it came, with its payload counted in: 12 + 3 = 15.
    EXPECT_EQ(a->command.header.commandLength, 15u);
    EXPECT_EQ(b->sentTime, 0xFFFFFFFFu);
}

TEST_F(PeerQueue, CommandsOnAMissingChannelAreRefused) {
    Packet* packet = CreatePacket("x", 1, PacketFlagReliable);
    // Channel 2 is the first id past the two channels that exist.
    Command send = MakeCommand(ProtocolCommand::SendReliable, 2, CommandFlagAcknowledge, 12);
    EXPECT_EQ(QueueOutgoingCommand(peer_, &send, packet, 0, 1), nullptr);
    // The refusal takes no reference, so the packet still belongs to the test, which destroys it
    // below.
    EXPECT_EQ(packet->referenceCount, 0u);
    EXPECT_EQ(peer_->outgoingDataTotal, 0u);
    EXPECT_TRUE(ListEmpty(&peer_->outgoingReliableCommands));
    DestroyPacket(packet);

    // Incoming: dropped, and the unheld packet destroyed (leak checker).
    EXPECT_EQ(FileReliable(peer_, 2, 1, "x"), nullptr);
    // An id far beyond the table must be caught before it is used as an index.
    EXPECT_EQ(FileUnreliable(peer_, 200, 1, 1, "y"), nullptr);
    // A held packet is left alone.
    Packet* held = TextPacket("held", PacketFlagReliable);
    Hold(held);
    Command received = ReceivedReliable(2, 1, 4);
    EXPECT_EQ(QueueIncomingCommand(peer_, &received, held, 0), nullptr);
    DropHold(held);
}

// Whatever order reliable commands arrive in, the queue ends up ascending.
TEST_F(PeerQueue, ReliableCommandsAreFiledInAscendingOrder) {
    // Starts in ascending order because next_permutation reports the end once it wraps back to it;
    // from any other start some orders would be skipped. The gaps after 3 and 5 check that filing
    // goes by comparison and not by position.
    std::array<uint32, 5> arrival = {1, 2, 3, 5, 9};
    int orders = 0;
    // SetUp has already attached a channel table, and MakeConnected in the loop replaces that
    // pointer, so the old one is released first.
    ResetPeerQueues(peer_);
    do {
        MakeConnected(peer_, 1);
        for (uint32 number : arrival)
            ASSERT_NE(FileReliable(peer_, 0, number, "r"), nullptr);
        EXPECT_EQ(ReliableOrder(0), (std::vector<uint32>{1, 2, 3, 5, 9}));
        // Clears the queue for the next order; leftover entries would turn the same numbers into
        // duplicates.
        ResetPeerQueues(peer_);
        ++orders;
    } while (std::next_permutation(arrival.begin(), arrival.end()) && orders < 200);
    // All 5! = 120 orders were tried, so the limit of 200 never cut the loop short.
    EXPECT_EQ(orders, 120);
}

TEST_F(PeerQueue, ReliableDuplicateIsDroppedAndItsPacketDestroyed) {
    ASSERT_NE(FileReliable(peer_, 0, 1, "one"), nullptr);
    ASSERT_NE(FileReliable(peer_, 0, 3, "three"), nullptr);
    EXPECT_EQ(FileReliable(peer_, 0, 3, "again"), nullptr); // leak checker: destroyed
    // Arrives after 3 and has to be placed in front of it, not appended.
    IncomingCommand* between = FileReliable(peer_, 0, 2, "two");
    ASSERT_NE(between, nullptr);
    EXPECT_EQ(between->packet->referenceCount, 1u);
    // A packet that came whole has no fragments to track, so the counts are 0 and no bitmap is
    // allocated.
    EXPECT_EQ(between->fragmentCount, 0u);
    EXPECT_EQ(between->fragmentsRemaining, 0u);
    EXPECT_EQ(between->fragments, nullptr);
    EXPECT_EQ(ReliableOrder(0), (std::vector<uint32>{1, 2, 3}));

    // A duplicate whose packet somebody still holds is refused without touching it.
    Packet* held = TextPacket("held", PacketFlagReliable);
    Hold(held);
    Command duplicate = ReceivedReliable(0, 2, 4);
    EXPECT_EQ(QueueIncomingCommand(peer_, &duplicate, held, 0), nullptr);
    DropHold(held);
    // The texts show that the first arrival of each number is the one kept: neither "again" nor
    // "held" took its place.
    EXPECT_EQ(TakeAll(peer_, 0), (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(PeerQueue, UnreliableFilingDropsStaleAndDuplicates) {
    // Sets the delivered numbers by hand, as if reliable packet 4 and unreliable packet 10 had
    // already been handed out.
    Channel* channel = &peer_->channels[1];
    channel->incomingReliableSequenceNumber = 4;
    channel->incomingUnreliableSequenceNumber = 10;
    // filed says whether the command should be accepted in the state left by the rows before it,
    // so the order of the rows matters.
    struct Case {
        uint32 reliableSequenceNumber;
        uint32 unreliableSequenceNumber;
        bool filed;
    };
    const Case cases[] = {
        {3, 20, false}, // follows a reliable packet older than the delivered one
        {4, 10, false}, // not above the last delivered unreliable number
        {4, 9, false},
        {4, 13, true},  // follows the delivered reliable packet
        {5, 11, true},  // follows one still to come
        {4, 15, true},
        {4, 13, false}, // duplicate
        {6, 12, true},
    };
    for (const Case& c : cases) {
        IncomingCommand* filed = FileUnreliable(peer_, 1, c.reliableSequenceNumber, c.unreliableSequenceNumber, "u");
        EXPECT_EQ(filed != nullptr, c.filed) << c.reliableSequenceNumber << "/" << c.unreliableSequenceNumber;
        if (filed != nullptr) {
            EXPECT_EQ(filed->reliableSequenceNumber, c.reliableSequenceNumber);
            EXPECT_EQ(filed->unreliableSequenceNumber, c.unreliableSequenceNumber) << "kept in host order";
        }
    }
    // The order follows the unreliable number alone: 5/11 and 6/12 stand before 4/13 although they
    // name later reliable packets.
    EXPECT_EQ(UnreliableOrder(1), (std::vector<uint32>{11, 12, 13, 15}));
    EXPECT_TRUE(ListEmpty(&channel->incomingReliableCommands));
}

// An unreliable number of 0 cannot be ordered among unreliable packets; the
// command is filed by its reliable number instead.
// After its wrap an unreliable number can be 0: the kind of the command, not
// the number, decides the queue, so it can never take a reliable packet's place.
TEST_F(PeerQueue, UnreliableNumberZeroStaysUnreliable) {
    // Makes 0 the next unreliable number: taken modulo 2^32, 0 - 0xFFFFFFFF is 1, so 0 counts as
    // newer and is not dropped as stale.
    peer_->channels[0].incomingUnreliableSequenceNumber = 0xFFFFFFFFu;
    ASSERT_NE(FileReliable(peer_, 0, 1, "r1"), nullptr);
    // Shares reliable number 1 with r1, so filing it in the reliable queue would make it look like
    // a duplicate.
    IncomingCommand* filed = FileUnreliable(peer_, 0, 1, 0, "u0");
    ASSERT_NE(filed, nullptr);
    EXPECT_EQ(filed->unreliableSequenceNumber, 0u);
    EXPECT_EQ(ReliableOrder(0), (std::vector<uint32>{1}));
    ASSERT_NE(FileReliable(peer_, 0, 2, "r2"), nullptr);
    // u0 follows reliable 1, so it may leave once r1 is out, and it goes ahead of r2.
    EXPECT_EQ(TakeAll(peer_, 0), (std::vector<std::string>{"r1", "u0", "r2"}));
}

// Against a model (a set in serial order): random arrivals within the window
// ahead of a channel started just below the wrap, with repeats and stale
// numbers, filed into queues long enough to be indexed, while deliveries take
// from the front. The queues keep exactly the model's order.
TEST_F(PeerQueue, RandomArrivalsKeepSerialOrderAcrossTheWrap) {
    Channel& channel = peer_->channels[0];
    // Leaves 3000 numbers before 0xFFFFFFFF; the 6000 deliveries below run through it and end at
    // 2999.
    const uint32 base = 0xFFFFFFFFu - 3000;
    channel.incomingReliableSequenceNumber = base;
    channel.incomingUnreliableSequenceNumber = base;
    // Orders by signed distance: for a = 0xFFFFFFFF and b = 0 the difference is -1, so a comes
    // first. That is a consistent order only while all numbers in a set lie less than 2^31 apart,
    // and here they span a few thousand.
    auto serialLess = [](uint32 a, uint32 b) { return int32_t(a - b) < 0; };
    std::set<uint32, decltype(serialLess)> reliable(serialLess), unreliable(serialLess);
    // A fixed seed makes every run produce the same arrivals, so a failure can be repeated.
    std::mt19937 random(20261222);
    uint32 delivered = base;
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 400; ++i) {
            uint32 ahead = random() % 6000; // 0 and a few beyond what is delivered are stale
            // Reaches from 50 below the last delivered number to 5949 above it; values of ahead up
            // to 50 are therefore not fresh.
            uint32 number = delivered - 50 + ahead;
            bool fresh = int32_t(number - delivered) > 0;
            if (random() % 2 == 0) {
                bool filed = FileReliable(peer_, 0, number, "r") != nullptr;
                // Accepted exactly when the number is newer than the last delivered one and not
                // already waiting.
                EXPECT_EQ(fresh && !reliable.count(number), filed) << number;
                if (filed)
                    reliable.insert(number);
            } else {
                // Unreliable ones wait behind a reliable number never sent.
                bool filed = FileUnreliable(peer_, 0, delivered + 100000, number, "u") != nullptr;
                // No unreliable packet is ever delivered in this test, so this stays at base.
                // Numbers that are stale for the reliable queue can therefore still be accepted
                // here.
                uint32 lastTaken = channel.incomingUnreliableSequenceNumber;
                EXPECT_EQ(int32_t(number - lastTaken) > 0 && !unreliable.count(number), filed) << number;
                if (filed)
                    unreliable.insert(number);
            }
        }
        // The set iterates in serial order, so its contents must match the queue entry by entry,
        // across the wrap as well.
        EXPECT_EQ(std::vector<uint32>(reliable.begin(), reliable.end()), ReliableOrder(0)) << "round " << round;
        EXPECT_EQ(std::vector<uint32>(unreliable.begin(), unreliable.end()), UnreliableOrder(0)) << "round " << round;
        // The next 150 numbers are delivered, each gap filled as it comes up.
        for (int i = 0; i < 150; ++i) {
            // When the front of the queue is not the next number, that number is filed now;
            // otherwise Take would find a gap and return nothing.
            if (reliable.empty() || *reliable.begin() != delivered + 1) {
                ASSERT_NE(FileReliable(peer_, 0, delivered + 1, "r"), nullptr);
                reliable.insert(delivered + 1);
            }
            // All reliable texts are "r", while a wrongly released unreliable packet would give
            // "u".
            ASSERT_EQ(Take(peer_, 0), "r");
            reliable.erase(reliable.begin());
            ++delivered;
        }
        ASSERT_EQ(channel.incomingReliableSequenceNumber, delivered);
    }
    // Holds in serial order while the plain comparison below runs the other way, and both can be
    // true only after a wrap.
    EXPECT_TRUE(SequenceIsBefore(base, delivered)) << "the run crossed the wrap: delivered " << delivered;
    EXPECT_LT(delivered, base) << "numerically past the wrap";
}

TEST_F(PeerQueue, FragmentedCommandStartsWithAClearBitmap) {
    struct Case {
        uint32 fragmentCount;
        uint32 words;
    };
    // One bit per fragment in 32-bit words, rounded up: 32 fragments fit in one word, 33 need two
    // and 65 need three.
    const Case cases[] = {{1, 1}, {32, 1}, {33, 2}, {64, 2}, {65, 3}};
    uint32 sequence = 1;
    for (const Case& c : cases) {
        Command fragment = MakeCommand(ProtocolCommand::SendFragment, 0, CommandFlagAcknowledge, 32);
        fragment.header.reliableSequenceNumber = sequence;
        Packet* packet = CreatePacket(nullptr, c.fragmentCount * 10, PacketFlagReliable);
        IncomingCommand* filed = QueueIncomingCommand(peer_, &fragment, packet, c.fragmentCount);
        ASSERT_NE(filed, nullptr);
        EXPECT_EQ(filed->fragmentCount, c.fragmentCount);
        // Filing marks no fragment as received, not even the one whose command was passed in, so
        // all of them are still outstanding.
        EXPECT_EQ(filed->fragmentsRemaining, c.fragmentCount);
        ASSERT_NE(filed->fragments, nullptr);
        for (uint32 word = 0; word < c.words; ++word) // the address checker bounds the array
            EXPECT_EQ(filed->fragments[word], 0u) << c.fragmentCount << " fragments, word " << word;
        EXPECT_EQ(packet->referenceCount, 1u);
        // Steps over all the numbers the entry covers, so the next one starts behind it: 1, 2, 34,
        // 67 and 131.
        sequence += c.fragmentCount;
    }
}

} // namespace
} // namespace KivoTest
