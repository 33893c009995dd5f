// Data and control commands over an established connection: reliable and
// unreliable sequencing, fragment reassembly and its bounds, the length and
// state checks of the data handlers, BandwidthLimit and ThrottleConfigure.
#include "ServiceSupport.h"

#include <map>

namespace KivoTest {
namespace {

// Everything the host's dispatch hands out now, as (channel, text) pairs.
std::vector<std::pair<uint8, std::string>> DispatchAll(Host* host) {
    std::vector<std::pair<uint8, std::string>> all;
    Event event{};
    // The cap of 1000 turns keeps a dispatch that never runs dry from hanging the test. Events
    // other than Receive are taken and dropped, so callers see packets alone.
    for (int i = 0; i < 1000 && DispatchIncomingCommands(host, &event) == 1; ++i) {
        if (event.type == EventType::Receive) {
            // The text has to be read out before the packet is destroyed, since the returned pair
            // outlives it.
            all.emplace_back(event.channelId, PacketText(event.packet));
            DestroyPacket(event.packet);
        }
        // Clearing the event keeps the pointer to the destroyed packet from being carried into the
        // next turn.
        event = Event{};
    }
    return all;
}

using Delivered = std::vector<std::pair<uint8, std::string>>;

// Sends are interleaved, one packet to channels 0, 1 and 2 in turn, 120 in all. Order is checked
// within a channel alone; how packets of different channels mix on arrival is left open.
TEST(ServiceData, ReliablePacketsBetweenTwoHostsArriveInOrderPerChannel) {
    HostPair pair;
    ASSERT_TRUE(pair.Connect(3));
    const int perChannel = 40;
    for (int i = 0; i < perChannel; ++i)
        for (uint8 channel = 0; channel < 3; ++channel) {
            std::string text = "c" + std::to_string(channel) + "#" + std::to_string(i);
            ASSERT_EQ(0, SendPacket(pair.clientPeer, channel, CreatePacket(text.data(), uint32(text.size()),
                                                                               PacketFlagReliable)));
        }
    ASSERT_TRUE(pair.Pump([&] { return pair.Count(pair.server, EventType::Receive) == 3 * perChannel; }));

    // The map creates a missing entry as zero, so a channel not met before starts at 0. The first
    // Receive on channel 2 must read "c2#0" and the next one there "c2#1"; a lost, repeated or
    // swapped packet breaks the match.
    std::map<uint8, int> next;
    for (const auto& [host, event] : pair.events) {
        if (host != pair.server || event.type != EventType::Receive)
            continue;
        EXPECT_EQ(pair.serverPeer, event.peer);
        uint8 channel = event.channelId;
        EXPECT_EQ("c" + std::to_string(channel) + "#" + std::to_string(next[channel]), PacketText(event.packet));
        ++next[channel];
    }
}

TEST(ServiceData, AFragmentedPacketOfHundredsOfKibibytesArrivesWhole) {
    HostPair pair;
    ASSERT_TRUE(pair.Connect(2));
    const uint32 length = 300 * 1024 + 17;
    std::vector<uint8> bytes(length);
    for (uint32 i = 0; i < length; ++i)
        bytes[i] = uint8((i * 2654435761u) >> 13);
    ASSERT_EQ(0, SendPacket(pair.clientPeer, 1, CreatePacket(bytes.data(), length, PacketFlagReliable)));
    ASSERT_TRUE(pair.Pump([&] { return pair.Count(pair.server, EventType::Receive) == 1; }, 20000));
    for (const auto& [host, event] : pair.events) {
        if (host != pair.server || event.type != EventType::Receive)
            continue;
        EXPECT_EQ(1u, event.channelId);
        // A wrong length has to stop the test here, or the memcmp below could read past the end of
        // a shorter packet.
        ASSERT_EQ(length, event.packet->dataLength);
        EXPECT_EQ(0, std::memcmp(bytes.data(), event.packet->data, length)) << "the bytes differ";
        EXPECT_NE(0u, event.packet->flags & PacketFlagReliable);
    }
}

// One row of arrivals. Numbers may repeat, but whatever the order, the same three packets have to
// come out.
struct ArrivalCase {
    const char* name;
    std::vector<uint32> order; // reliable sequence numbers as they arrive, one datagram each
};
const ArrivalCase kArrivalCases[] = {
    {"in order", {1, 2, 3}},
    {"reversed", {3, 2, 1}},
    {"gap filled last", {1, 3, 2}},
    {"duplicates", {2, 2, 1, 1, 3, 2}},
};

// Dispatching after each datagram exposes a packet released too early. For 3, 2, 1 the first two
// dispatches must give nothing and the arrival of 1 frees all three. For 2, 2, 1, 1, 3, 2 the
// first 1 frees r1 and r2, the 3 frees r3, and the other arrivals add nothing.
TEST(ServiceData, ReliableCommandsAreDeliveredInSequenceAndOnce) {
    for (const ArrivalCase& row : kArrivalCases) {
        SCOPED_TRACE(row.name);
        WiredHost wired;
        ASSERT_NE(nullptr, wired.Accept());
        Delivered got;
        for (uint32 sequence : row.order) {
            DatagramBuilder builder = wired.ToPeer();
            PutReliable(builder, 1, sequence, "r" + std::to_string(sequence));
            wired.Send(builder);
            for (auto& one : DispatchAll(wired.host))
                got.push_back(one);
        }
        EXPECT_EQ((Delivered{{1, "r1"}, {1, "r2"}, {1, "r3"}}), got);
        // The duplicates row expects 6, counting the 2 that comes after r2 was delivered. The
        // count relies on the acknowledgements still waiting in the peer's queue.
        EXPECT_EQ(row.order.size(), Acks(wired.peer).size()) << "every copy is acknowledged";
    }
}

// An unreliable command carries the reliable number it follows and a number of its own. Gaps
// between the unreliable numbers are not waited for: 3 is handed out although 2 is missing, and
// that makes the 2 that comes later too old to deliver.
TEST(ServiceData, UnreliablePacketsAreSequencedAndLateOnesDropped) {
    WiredHost wired;
    ASSERT_NE(nullptr, wired.Accept());
    // Sends one packet and returns what can be delivered straight after it, so an expectation
    // below speaks about that datagram alone.
    auto send = [&](uint32 reliable, uint32 unreliable) {
        DatagramBuilder builder = wired.ToPeer();
        PutUnreliable(builder, 0, reliable, unreliable, "u" + std::to_string(unreliable));
        wired.Send(builder);
        return DispatchAll(wired.host);
    };
    EXPECT_EQ((Delivered{{0, "u1"}}), send(0, 1));
    EXPECT_EQ((Delivered{{0, "u3"}}), send(0, 3));
    EXPECT_EQ(Delivered{}, send(0, 2)) << "late: after 3";
    EXPECT_EQ(Delivered{}, send(0, 3)) << "a repeat";

    // Two waiting at once come out sorted.
    DatagramBuilder both = wired.ToPeer();
    // Number 6 goes in ahead of 5 so that the sorting has something to do. They share a datagram
    // because a dispatch between them would hand out 6 and make 5 late.
    PutUnreliable(both, 0, 0, 6, "u6");
    PutUnreliable(both, 0, 0, 5, "u5");
    wired.Send(both);
    EXPECT_EQ((Delivered{{0, "u5"}, {0, "u6"}}), DispatchAll(wired.host));

    // One that follows reliable 1 waits for it.
    EXPECT_EQ(Delivered{}, send(1, 7));
    DatagramBuilder reliable = wired.ToPeer();
    PutReliable(reliable, 0, 1, "r1");
    wired.Send(reliable);
    // One arrival frees two packets, and r1 must lead because u7 was sent as following it.
    EXPECT_EQ((Delivered{{0, "r1"}, {0, "u7"}}), DispatchAll(wired.host));
    EXPECT_EQ(1u, Acks(wired.peer).size()) << "only the reliable command asks for acknowledgement";
}

// A 1300-byte packet in three fragments of 500, 500 and 300 bytes.
struct ThreeFragments {
    std::string whole = PayloadText('A', 1300);
    // Sets the number and the offset, so Fields(2) starts at byte 1000. The other fields keep the
    // defaults of FragmentFields, which the test below expects to mean first number 1, three
    // fragments and 1300 bytes in total.
    FragmentFields Fields(uint32 number) const {
        FragmentFields fields;
        fields.fragmentNumber = number;
        fields.fragmentOffset = number * 500;
        return fields;
    }
    // Uses the same step of 500 as Fields, so the two have to change together. Piece(2) is the 300
    // bytes from offset 1000.
    std::string Piece(uint32 number) const { return whole.substr(number * 500, number == 2 ? 300 : 500); }
};

TEST(ServiceData, FragmentsOutOfOrderAndRepeatedAreAssembledOnce) {
    WiredHost wired;
    ASSERT_NE(nullptr, wired.Accept());
    ThreeFragments packet;
    // Fragment 0 is held back, so the packet stays incomplete through the loop and its queue entry
    // can be examined.
    for (uint32 number : {1u, 2u, 1u}) {
        DatagramBuilder builder = wired.ToPeer();
        PutFragment(builder, 0, packet.Fields(number), packet.Piece(number));
        wired.Send(builder);
    }
    std::vector<IncomingCommand*> queued = IncomingReliable(wired.peer, 0);
    ASSERT_EQ(1u, queued.size());
    EXPECT_EQ(1u, queued[0]->reliableSequenceNumber) << "filed under its first fragment";
    EXPECT_EQ(3u, queued[0]->fragmentCount);
    // Three fragments less numbers 1 and 2 leaves one. Were the repeat counted, the packet would
    // pass as complete with its first 500 bytes missing.
    EXPECT_EQ(1u, queued[0]->fragmentsRemaining) << "the repeat counts once";
    EXPECT_EQ(1300u, queued[0]->packet->dataLength);
    EXPECT_EQ(Delivered{}, DispatchAll(wired.host));

    DatagramBuilder last = wired.ToPeer();
    PutFragment(last, 0, packet.Fields(0), packet.Piece(0));
    wired.Send(last);
    EXPECT_EQ((Delivered{{0, packet.whole}}), DispatchAll(wired.host));
    EXPECT_EQ(3u, wired.peer->channels[0].incomingReliableSequenceNumber) << "the packet uses up numbers 1 to 3";

    // Every fragment was acknowledged under its own number.
    std::vector<uint32> acknowledged;
    for (Acknowledgement* ack : Acks(wired.peer))
        acknowledged.push_back(ack->command.header.reliableSequenceNumber);
    // Fragment n travels as reliable number 1 + n, so the arrivals 1, 2, 1, 0 give 2, 3, 2, 1.
    EXPECT_EQ((std::vector<uint32>{2, 3, 2, 1}), acknowledged);

    // A fragment of the delivered packet is ignored (but acknowledged).
    DatagramBuilder late = wired.ToPeer();
    PutFragment(late, 0, packet.Fields(2), packet.Piece(2));
    wired.Send(late);
    // An entry opened for this fragment would wait for pieces 0 and 1, which were already
    // acknowledged.
    EXPECT_TRUE(IncomingReliable(wired.peer, 0).empty());
    EXPECT_EQ(5u, Acks(wired.peer).size());

    // The next reliable packet follows on number 4.
    DatagramBuilder next = wired.ToPeer();
    PutReliable(next, 0, 4, "after");
    wired.Send(next);
    EXPECT_EQ((Delivered{{0, "after"}}), DispatchAll(wired.host));
}

// Fragments that contradict the packet they claim to belong to are tried in
// tests/attacks (ForgedFragments), one table of every contradiction.

struct LengthCase {
    const char* name;
    ProtocolCommand code;
    uint32 payload; // bytes behind the command's fixed part
    bool delivered;
    size_t acknowledgements;
};
// An empty data command is an empty packet; only a fragment needs bytes.
const LengthCase kLengthCases[] = {
    {"reliable of 12", ProtocolCommand::SendReliable, 0, true, 1},
    {"reliable of 13", ProtocolCommand::SendReliable, 1, true, 1},
    {"unreliable of 16", ProtocolCommand::SendUnreliable, 0, true, 0},
    {"unreliable of 17", ProtocolCommand::SendUnreliable, 1, true, 0},
    {"fragment of 32", ProtocolCommand::SendFragment, 0, false, 1},
    {"fragment of 33", ProtocolCommand::SendFragment, 1, true, 1},
};

// A row's name gives the command's whole length, so the rows come in pairs: the bare fixed part of
// 12, 16 or 32 bytes, then one byte more.
TEST(ServiceData, DataCommandsTakeAnEmptyPayloadButFragmentsNeedBytes) {
    for (const LengthCase& row : kLengthCases) {
        SCOPED_TRACE(row.name);
        WiredHost wired;
        ASSERT_NE(nullptr, wired.Accept());
        DatagramBuilder builder = wired.ToPeer();
        std::string payload(row.payload, 'x');
        if (row.code == ProtocolCommand::SendReliable)
            PutReliable(builder, 0, 1, payload);
        else if (row.code == ProtocolCommand::SendUnreliable)
            PutUnreliable(builder, 0, 0, 1, payload);
        else {
            // One fragment and one byte in total: the row with a payload completes the packet at
            // once, and the row without fails for want of bytes, not for want of another fragment.
            FragmentFields fields;
            fields.fragmentCount = 1;
            fields.totalLength = 1;
            PutFragment(builder, 0, fields, payload);
        }
        wired.Send(builder);
        EXPECT_EQ(row.delivered ? (Delivered{{0, payload}}) : Delivered(), DispatchAll(wired.host));
        // Acknowledgement does not follow delivery. The empty fragment is refused but
        // acknowledged, while the unreliable packets are delivered without any.
        EXPECT_EQ(row.acknowledgements, Acks(wired.peer).size());
    }
}

// An acknowledgement says that a command arrived, not that it was accepted; without one the sender
// would go on resending a command that cannot succeed. With two channels the valid ids are 0 and
// 1, so 2 is the first one outside.
TEST(ServiceData, ReliableCommandsTheHandlerRefusesAreStillAcknowledged) {
    {
        SCOPED_TRACE("channel equal to the channel count");
        WiredHost wired;
        ConnectFields fields;
        fields.channelCount = 2;
        ASSERT_NE(nullptr, wired.Accept(fields));
        DatagramBuilder builder = wired.ToPeer();
        PutReliable(builder, 2, 1, "nowhere");
        wired.Send(builder);
        EXPECT_EQ(Delivered{}, DispatchAll(wired.host));
        ASSERT_EQ(1u, Acks(wired.peer).size());
        EXPECT_EQ(2u, Acks(wired.peer)[0]->command.header.channelId);
    }
}

// The remote side is connected once it has the VerifyConnect and may send at
// once. When the acknowledgement of the VerifyConnect is lost, its data is
// the first thing to reach the slot: it completes the connection and is
// delivered after the Connect event.
TEST(ServiceData, DataBeforeTheVerifyConnectAcknowledgementCompletesTheConnection) {
    WiredHost wired;
    Peer* slot = wired.Offer();
    ASSERT_NE(nullptr, slot);
    ASSERT_EQ(PeerState::AcknowledgingConnect, slot->state);

    // The time of 2000 is what ties the queued acknowledgement checked below to this datagram.
    DatagramBuilder early(slot->incomingPeerId, 2000, wired.challenge);
    PutReliable(early, 0, 1, "early");
    // The 1 stands for the Connect event. The packet itself stays queued until DispatchAll, which
    // gives the order the application sees.
    ASSERT_EQ(1, wired.Send(early));
    EXPECT_EQ(EventType::Connect, wired.event.type);
    EXPECT_EQ(PeerState::Connected, slot->state);
    ASSERT_EQ(1u, Acks(slot).size()) << "the flush took the Connect's; the data's is queued";
    EXPECT_EQ(uint8(ProtocolCommand::SendReliable), Acks(slot)[0]->command.header.command);
    EXPECT_EQ(2000u, Acks(slot)[0]->sentTime);
    EXPECT_EQ((Delivered{{0, "early"}}), DispatchAll(wired.host));
}

struct BandwidthCase {
    uint32 hostOutgoing, limitIncoming, window;
};
// With both bandwidths 0 the window is 32768. Otherwise the smaller one buys 4096 bytes per 65536,
// held between 4096 and 32768. For 655360 and 327680 that is 5 * 4096 = 20480; two of 1048576
// would give 65536 and are cut to 32768. A single 0 counts as the smaller value, hence 4096.
const BandwidthCase kBandwidthCases[] = {
    {0, 0, 32768}, {0, 65536, 4096}, {0, 327680, 4096}, {655360, 327680, 20480}, {655360, 0, 4096},
    {1048576, 1048576, 32768},
};

TEST(ServiceData, BandwidthLimitAdoptsTheBandwidthsAndSetsTheWindow) {
    for (const BandwidthCase& row : kBandwidthCases) {
        SCOPED_TRACE("host out " + std::to_string(row.hostOutgoing) + ", limit in " +
                     std::to_string(row.limitIncoming));
        WiredHost wired(4, 0, row.hostOutgoing);
        ASSERT_NE(nullptr, wired.Accept());
        // A value no row expects, so the rows that end at 32768 cannot pass on a window left over
        // from the handshake.
        wired.peer->windowSize = 12345;
        DatagramBuilder builder = wired.ToPeer();
        builder.Begin(ProtocolCommand::BandwidthLimit, ConnectionChannelId, 0, 2)
            .Put32(row.limitIncoming)
            .Put32(4321)
            .End();
        wired.Send(builder);
        EXPECT_EQ(row.window, wired.peer->windowSize);
        EXPECT_EQ(row.limitIncoming, wired.peer->incomingBandwidth);
        EXPECT_EQ(4321u, wired.peer->outgoingBandwidth);
        EXPECT_TRUE(Acks(wired.peer).empty());
    }
}

TEST(ServiceData, ControlCommandsShorterThanTheirBodyAreIgnored) {
    WiredHost wired;
    ASSERT_NE(nullptr, wired.Accept());
    // Twelve header bytes and three values of 4 bytes make 24, the shortest length accepted. The
    // three values are sent whichever length is declared, so the declared length alone decides.
    auto throttle = [&](uint32 length) {
        DatagramBuilder builder = wired.ToPeer();
        builder.Begin(ProtocolCommand::ThrottleConfigure, ConnectionChannelId, 0, 2)
            .Put32(1000)
            .Put32(7)
            .Put32(9)
            .EndWithLength(length);
        wired.Send(builder);
    };
    // One byte short, so the interval of 5000 and the two factors of 2 from the handshake must
    // survive.
    throttle(23);
    EXPECT_EQ(5000u, wired.peer->packetThrottleInterval);
    EXPECT_EQ(2u, wired.peer->packetThrottleAcceleration);
    EXPECT_EQ(2u, wired.peer->packetThrottleDeceleration);
    throttle(24);
    EXPECT_EQ(1000u, wired.peer->packetThrottleInterval);
    EXPECT_EQ(7u, wired.peer->packetThrottleAcceleration);
    EXPECT_EQ(9u, wired.peer->packetThrottleDeceleration);

    DatagramBuilder limit = wired.ToPeer();
    // Two values of 4 bytes behind the 12-byte header need 20, so 19 is again one short. Had it
    // been applied, the window would have dropped to 4096.
    limit.Begin(ProtocolCommand::BandwidthLimit, ConnectionChannelId, 0, 3).Put32(65536).Put32(5).EndWithLength(19);
    wired.Send(limit);
    EXPECT_EQ(0u, wired.peer->incomingBandwidth);
    EXPECT_EQ(32768u, wired.peer->windowSize);
}

} // namespace
} // namespace KivoTest
