// Datagram assembly: what SendOutgoingCommands and FlushHost put on the wire,
// decoded byte for byte from a plain socket on the other end.
#include "OutgoingSupport.h"

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

namespace OutgoingTest {
namespace {

// Drives the sending side of the library against peers whose address is usually the plain socket
// raw, then decodes what arrives there and compares it with the peer's queues and counters. A test
// fills the queues through calls such as SendPacket or QueueAcknowledgement, sets serviceTime or
// peer fields, and runs Send or FlushHost; Collect then turns the received bytes into datagrams
// and commands. The host, raw and serviceTime are shared by the rows of a table, so a row has to
// put the time back where it matters, drain raw and call ResetPeer before the next one reuses the
// slot.
class OutgoingAssembly : public OutgoingFixture {};

TEST_F(OutgoingAssembly, ConnectLeavesOnFlushWithEveryFieldBigEndian) {
    host->incomingBandwidth = 7200;
    host->outgoingBandwidth = 1800;
    host->peers[0].state = PeerState::Connecting; // so the connect takes slot 1
    ActivateSlot(&host->peers[0]);
    Address to = raw.address();
    Peer* peer = ConnectHost(host, &to, 2);
    ASSERT_EQ(peer, &host->peers[1]);
    EXPECT_TRUE(NothingArrives(raw)) << "queued only; nothing leaves before a flush";

    FlushHost(host);
    std::vector<WireDatagram> got = Collect(raw);
    ASSERT_EQ(got.size(), 1u);

    // Built after the flush because it reads serviceTime, which has to be the value the flush
    // worked with; lastSendTime is checked against the same value below. The header carries
    // NoPeerId, while the slot index travels inside the command. Slot 1 rather than 0 makes that
    // index distinguishable from a field that was left empty.
    DatagramBuilder expected(NoPeerId, serviceTime, peer->challenge);
    expected.Begin(ProtocolCommand::Connect, ConnectionChannelId, CommandFlagAcknowledge, 1)
        .Put16(1)      // outgoingPeerId: the slot index
        .Put16(1400)   // mtu
        .Put32(4096)   // windowSize for 1800 B/s
        .Put32(2)      // channelCount
        .Put32(7200)   // incomingBandwidth
        .Put32(1800)   // outgoingBandwidth
        .Put32(5000)   // packetThrottleInterval
        .Put32(2)      // packetThrottleAcceleration
        .Put32(2)      // packetThrottleDeceleration
        .End();
    // The comparison covers the whole datagram, so the one byte without a defined value is zeroed
    // in a copy first. It is the fourth byte of the command, which starts right after the protocol
    // header.
    std::vector<uint8> bytes = got[0].bytes;
    bytes[ProtocolHeaderSize + 3] = 0; // the reserved byte carries nothing
    EXPECT_EQ(bytes, expected.bytes());
    EXPECT_EQ(got[0].challenge(), ChallengeBytes(peer));

    // Sending moves an acknowledged command from the outgoing list to the sent list, where it
    // waits for its acknowledgement.
    EXPECT_TRUE(ListEmpty(&peer->outgoingReliableCommands));
    EXPECT_EQ(CountList(&peer->sentReliableCommands), 1u);
    EXPECT_EQ(peer->lastSendTime, serviceTime);
}

TEST_F(OutgoingAssembly, FortyAcknowledgementsGoThirtyTwoThenEight) {
    Peer* peer = Connect(0, raw.address(), 3);
    for (uint32 i = 0; i < 40; ++i) {
        Command received = ReceivedCommand(ProtocolCommand::SendReliable, uint8(i % 3), 1000 + i);
        // Each acknowledgement gets its own channel, sequence number and sent time, so a lost,
        // repeated or reordered one shows up. The sent times start at 70000, above 65535, so a
        // value cut to 16 bits would fail as well.
        QueueAcknowledgement(peer, &received, 70000 + i);
    }
    serviceTime = kBase + 17;
    // No quiet time has passed, so no ping is due. A ping would find room in the second datagram
    // and turn its eight commands into nine.
    peer->lastReceiveTime = serviceTime;
    ASSERT_EQ(Send(), 0);

    std::vector<WireDatagram> got = Collect(raw);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].commands.size(), 32u);
    EXPECT_EQ(got[1].commands.size(), 8u);
    // The index runs on across both datagrams, so the second must continue with acknowledgement
    // 32, not merely hold eight of them.
    uint32 i = 0;
    for (const WireDatagram& datagram : got) {
        EXPECT_EQ(datagram.peerId(), peer->outgoingPeerId);
        EXPECT_EQ(datagram.flags(), 0);
        EXPECT_EQ(datagram.sentTime(), kBase + 17);
        EXPECT_EQ(datagram.challenge(), ChallengeBytes(peer));
        EXPECT_EQ(datagram.bytes.size(), ProtocolHeaderSize + 20 * datagram.commands.size());
        for (const WireCommand& ack : datagram.commands) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(ack.Is(ProtocolCommand::Acknowledge));
            EXPECT_EQ(ack.channelId(), i % 3);
            EXPECT_EQ(ack.flags(), 0);
            EXPECT_EQ(ack.length(), 20u);
            EXPECT_EQ(ack.Field32(12), 1000 + i); // receivedReliableSequenceNumber
            EXPECT_EQ(ack.Field32(16), 70000 + i); // receivedSentTime
            ++i;
        }
    }
    EXPECT_EQ(i, 40u);
    EXPECT_TRUE(ListEmpty(&peer->acknowledgements));
}

TEST_F(OutgoingAssembly, PeersTakeTurnsDatagramByDatagram) {
    // Both peers share one receiving socket, so the order of arrival is the order of sending, and
    // peerId tells whose datagram it is. This test connects nothing in slot 1, so the turn also
    // has to pass over a slot between them.
    Peer* first = Connect(0, raw.address());
    Peer* second = Connect(2, raw.address());
    for (uint32 i = 0; i < 70; ++i) {
        Command received = ReceivedCommand(ProtocolCommand::Ping, ConnectionChannelId, i + 1);
        QueueAcknowledgement(first, &received, i);
        QueueAcknowledgement(second, &received, i);
    }
    ASSERT_EQ(Send(), 0);
    // Each pass gives each peer one datagram: 32, 32 and 6 acknowledgements
    // for each, in turn.
    std::vector<WireDatagram> got = Collect(raw);
    ASSERT_EQ(got.size(), 6u);
    const size_t sizes[] = {32, 32, 32, 32, 6, 6};
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].peerId(), (i % 2 == 0 ? first : second)->outgoingPeerId);
        EXPECT_EQ(got[i].commands.size(), sizes[i]);
    }
}

struct FragmentCase {
    uint16 mtu;
    uint32 expectedFragments;
};

TEST_F(OutgoingAssembly, LongReliablePacketLeavesInFragmentsOfMtuLessFortyFour) {
    // The count is 5000 divided by the fragment size, rounded up. For 1400: 3 x 1356 = 4068, and
    // 932 left makes 4. For 576: 9 x 532 = 4788, and 212 left makes 10. For 4096: 4052, and 948
    // left makes 2.
    const FragmentCase cases[] = {{1400, 4}, {576, 10}, {4096, 2}};
    const std::vector<uint8> source = PayloadBytes(9, 5000);
    for (const FragmentCase& c : cases) {
        SCOPED_TRACE(c.mtu);
        Peer* peer = Connect(0, raw.address());
        peer->mtu = c.mtu;
        // The pointer is kept to read the reference count later. It stays valid only while the
        // sent fragments hold the packet, so it must not be used after ResetPeer.
        Packet* packet = CreatePacket(source.data(), 5000, PacketFlagReliable);
        ASSERT_EQ(SendPacket(peer, 1, packet), 0);
        ASSERT_EQ(Send(), 0);

        // Of the 44 bytes, 32 are the header of the fragment command, as the length check below
        // shows. The other 12 have to cover the datagram header, or a full fragment would break
        // the mtu check.
        const uint32 fragmentSize = c.mtu - 44u;
        std::vector<WireCommand> fragments;
        for (const WireDatagram& datagram : Collect(raw)) {
            EXPECT_LE(datagram.bytes.size(), c.mtu);
            for (const WireCommand& command : datagram.commands)
                fragments.push_back(command);
        }
        ASSERT_EQ(fragments.size(), c.expectedFragments);
        for (uint32 i = 0; i < fragments.size(); ++i) {
            SCOPED_TRACE(i);
            const WireCommand& f = fragments[i];
            uint32 offset = i * fragmentSize;
            // The last fragment carries the rest: at mtu 1400, fragment 3 starts at 4068 and holds
            // 932 bytes. The ASSERT on the fragment count keeps the subtraction from wrapping,
            // since a fifth fragment would start at 5424, beyond 5000.
            uint32 length = std::min(fragmentSize, 5000 - offset);
            EXPECT_TRUE(f.Is(ProtocolCommand::SendFragment));
            EXPECT_EQ(f.channelId(), 1);
            EXPECT_EQ(f.flags(), CommandFlagAcknowledge);
            EXPECT_EQ(f.length(), 32 + length);
            // Every fragment takes a reliable sequence number of its own, while
            // startSequenceNumber stays at that of the first one and so ties the group together.
            EXPECT_EQ(f.sequence(), 1 + i);
            EXPECT_EQ(f.Field32(12), 1u);                 // startSequenceNumber
            EXPECT_EQ(f.Field32(16), c.expectedFragments); // fragmentCount
            EXPECT_EQ(f.Field32(20), i);                  // fragmentNumber
            EXPECT_EQ(f.Field32(24), 5000u);              // totalLength
            EXPECT_EQ(f.Field32(28), offset);             // fragmentOffset
            // This has to stop the test on a mismatch, because std::equal takes its length from
            // the fragment and could otherwise read past the end of source.
            ASSERT_EQ(f.bytes.size(), 32 + length);
            EXPECT_TRUE(std::equal(f.bytes.begin() + 32, f.bytes.end(), source.begin() + offset));
        }
        EXPECT_EQ(peer->reliableDataInTransit, 5000u);
        EXPECT_EQ(packet->referenceCount, c.expectedFragments) << "each sent fragment still holds it";
        EXPECT_EQ(CountList(&peer->sentReliableCommands), c.expectedFragments);
        ResetPeer(peer); // releases the packet
    }
}

// The window stops reliable data, and everything reliable behind it, while
// acknowledgements and unreliable packets still leave; an acknowledgement
// opens it again.
TEST_F(OutgoingAssembly, WindowHoldsBackReliableDataOnly) {
    Peer* peer = Connect(0, raw.address());
    // Three fragments bring the data in transit to 3 x 1356 = 4068, which 4096 allows; the fourth
    // would bring it to 5000.
    peer->windowSize = 4096;
    ASSERT_EQ(SendPacket(peer, 0, MakePacket(5000, PacketFlagReliable, 3)), 0); // 1356 x 3 + 932
    // Ten bytes would still fit the window (4068 + 10 = 4078), and the packet is on another
    // channel. It waits only because the reliable queue keeps its order across channels.
    ASSERT_EQ(SendPacket(peer, 1, MakePacket(10, PacketFlagReliable, 4)), 0);   // small, behind it
    ASSERT_EQ(SendPacket(peer, 0, MakePacket(50, 0, 5)), 0);                    // unreliable
    for (uint32 i = 0; i < 2; ++i) {
        Command received = ReceivedCommand(ProtocolCommand::SendReliable, 0, 40 + i);
        QueueAcknowledgement(peer, &received, 123);
    }
    ASSERT_EQ(Send(), 0);

    size_t acks = 0, unreliable = 0;
    std::vector<uint32> fragmentNumbers;
    for (const WireDatagram& datagram : Collect(raw)) {
        acks += datagram.CountOf(ProtocolCommand::Acknowledge);
        unreliable += datagram.CountOf(ProtocolCommand::SendUnreliable);
        EXPECT_EQ(datagram.CountOf(ProtocolCommand::SendReliable), 0u) << "the small packet must wait";
        for (const WireCommand& command : datagram.commands)
            if (command.Is(ProtocolCommand::SendFragment))
                fragmentNumbers.push_back(command.Field32(20));
    }
    EXPECT_EQ(acks, 2u);
    EXPECT_EQ(unreliable, 1u);
    EXPECT_EQ(fragmentNumbers, (std::vector<uint32>{0, 1, 2}));
    EXPECT_EQ(peer->reliableDataInTransit, 3u * 1356u);
    ASSERT_EQ(CountList(&peer->outgoingReliableCommands), 2u);
    // The rest of the long packet must still be in front of the small one, or the order on the
    // wire would change once the window opens.
    auto* waiting = Front<OutgoingCommand>(&peer->outgoingReliableCommands);
    EXPECT_EQ(waiting->fragmentLength, 932);

    // Nothing more leaves until something is acknowledged.
    ASSERT_EQ(Send(), 0);
    EXPECT_TRUE(NothingArrives(raw));

    // Plays the remote side: an acknowledgement on channel 0 for reliable sequence number 1, which
    // is the first fragment, with the sent time after it. Delivering it takes 1356 bytes out of
    // transit, from 4068 to 2712.
    DatagramBuilder ack(peer->incomingPeerId, serviceTime, peer->challenge);
    ack.Begin(ProtocolCommand::Acknowledge, 0, 0, 0).Put32(1).Put32(serviceTime).End();
    Event event{};
    ASSERT_EQ(Deliver(host, ack.bytes(), raw.address(), &event), 0);
    ASSERT_EQ(peer->reliableDataInTransit, 2u * 1356u);

    ASSERT_EQ(Send(), 0);
    std::vector<WireDatagram> after = Collect(raw);
    size_t lastFragment = 0, small = 0;
    for (const WireDatagram& datagram : after) {
        lastFragment += datagram.CountOf(ProtocolCommand::SendFragment);
        small += datagram.CountOf(ProtocolCommand::SendReliable);
    }
    EXPECT_EQ(lastFragment, 1u);
    EXPECT_EQ(small, 1u);
    // With one fragment acknowledged both waiting commands fit: 2712 + 932 + 10 = 3654, below
    // 4096.
    EXPECT_EQ(peer->reliableDataInTransit, 2u * 1356u + 932u + 10u);
    EXPECT_TRUE(ListEmpty(&peer->outgoingReliableCommands));
}

TEST_F(OutgoingAssembly, NoDatagramExceedsTheMtuOrThirtyTwoCommands) {
    Peer* peer = Connect(0, raw.address(), 2);
    // With this mtu the byte limit binds before the command limit for the acknowledgements: 32 of
    // them at 20 bytes would need 640 bytes.
    peer->mtu = 576;
    for (uint32 i = 0; i < 60; ++i) {
        Command received = ReceivedCommand(ProtocolCommand::SendReliable, 1, i + 1);
        QueueAcknowledgement(peer, &received, i);
    }
    // The payload lengths jump about between 1 and 200 (1, 38, 75 and so on), so datagrams fill up
    // at uneven points instead of in a regular pattern.
    for (uint32 i = 0; i < 50; ++i)
        ASSERT_EQ(SendPacket(peer, i % 2, MakePacket(1 + (i * 37) % 200, 0, uint8(i))), 0);
    // The first payload is 576 - 44 = 532 bytes, the largest that still goes out whole; one byte
    // more would make it fragments and the count of 20 would fail. Together the payloads are 532 +
    // 19 x 100 = 2432 bytes, which must stay within the window because a single Send has to
    // release them all.
    for (uint32 i = 0; i < 20; ++i)
        ASSERT_EQ(SendPacket(peer, 0, MakePacket(i == 0 ? 532 : 100, PacketFlagReliable, uint8(i))), 0);
    ASSERT_EQ(Send(), 0);

    size_t acks = 0, unreliable = 0, reliable = 0;
    for (const WireDatagram& datagram : Collect(raw)) {
        EXPECT_LE(datagram.bytes.size(), 576u);
        EXPECT_LE(datagram.commands.size(), 32u);
        EXPECT_GE(datagram.commands.size(), 1u);
        acks += datagram.CountOf(ProtocolCommand::Acknowledge);
        unreliable += datagram.CountOf(ProtocolCommand::SendUnreliable);
        reliable += datagram.CountOf(ProtocolCommand::SendReliable);
    }
    EXPECT_EQ(acks, 60u);
    // This count relies on the peer's packet throttle being fully open, since a lower one would
    // drop some of the unreliable packets.
    EXPECT_EQ(unreliable, 50u);
    EXPECT_EQ(reliable, 20u);
}

struct PingCase {
    const char* name;
    PeerState state;
    // Time between the last receipt and the send. A ping is due from 500 ms on, so the first two
    // rows sit on either side of the limit.
    uint32 quietMs;
    bool commandInFlight;
    bool expectPing;
};

TEST_F(OutgoingAssembly, QuietConnectedPeerGetsOneLonePing) {
    const PingCase cases[] = {
        {"quiet for 500 ms", PeerState::Connected, 500, false, true},
        {"quiet for 499 ms", PeerState::Connected, 499, false, false},
        {"waiting for an acknowledgement", PeerState::Connected, 5000, true, false},
        {"not connected", PeerState::Connecting, 5000, false, false},
    };
    for (const PingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous row moved the time forward, by up to 5000 ms, so it is put back before the
        // peer is connected.
        serviceTime = kBase;
        Peer* peer = Connect(0, raw.address());
        // Leaves a reliable command sent but not acknowledged, and drains it from the socket so
        // that it is not mistaken for a ping. The row then expects silence even after 5000 ms,
        // which rules out a retransmission in this Send too.
        if (c.commandInFlight) {
            ASSERT_EQ(SendPacket(peer, 0, MakePacket(8, PacketFlagReliable)), 0);
            ASSERT_EQ(Send(), 0);
            Collect(raw);
        }
        peer->state = c.state;
        peer->lastReceiveTime = kBase;
        serviceTime = kBase + c.quietMs;
        ASSERT_EQ(Send(), 0);
        std::vector<WireDatagram> got = Collect(raw);
        if (!c.expectPing) {
            EXPECT_TRUE(got.empty());
            ResetPeer(peer);
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        DatagramBuilder expected(peer->outgoingPeerId, serviceTime, peer->challenge);
        expected.Begin(ProtocolCommand::Ping, ConnectionChannelId, CommandFlagAcknowledge, 1).End();
        std::vector<uint8> bytes = got[0].bytes;
        bytes[ProtocolHeaderSize + 3] = 0;
        EXPECT_EQ(bytes, expected.bytes());
        EXPECT_EQ(CountList(&peer->sentReliableCommands), 1u) << "the ping waits for its acknowledgement";
        ResetPeer(peer);
    }
}

struct ThrottleCase {
    uint32 packetThrottle;
    uint32 expectedSent;
};

// The counter steps by 7 modulo 32, so of 32 packets exactly throttle + 1
// leave (all at 32); the dropped ones are released, which the leak check of
// the sanitizer build sees. Packetless unreliable commands are never dropped.
TEST_F(OutgoingAssembly, PacketThrottleCounterPicksThrottlePlusOneOfThirtyTwo) {
    // From 0 the counter goes 7, 14, 21, 28, 3, 10 and so on. As 7 and 32 share no factor, it
    // meets each of 0 to 31 once in 32 packets, and a packet leaves when the value is not above
    // the throttle. With 7 the first packet leaves, the next three are dropped and the fifth
    // leaves, 8 in total.
    const ThrottleCase cases[] = {{0, 1}, {7, 8}, {31, 32}, {32, 32}};
    for (const ThrottleCase& c : cases) {
        SCOPED_TRACE(c.packetThrottle);
        Peer* peer = Connect(0, raw.address());
        peer->packetThrottle = c.packetThrottle;
        ConfigurePeerThrottle(peer, 5000, 2, 2);
        for (uint32 i = 0; i < 32; ++i)
            ASSERT_EQ(SendPacket(peer, 0, MakePacket(10, 0, uint8(i))), 0);
        ASSERT_EQ(Send(), 0);

        std::vector<uint32> sentNumbers;
        size_t configures = 0;
        for (const WireDatagram& datagram : Collect(raw)) {
            configures += datagram.CountOf(ProtocolCommand::ThrottleConfigure);
            for (const WireCommand& command : datagram.commands)
                if (command.Is(ProtocolCommand::SendUnreliable))
                    sentNumbers.push_back(command.Field32(12));
        }
        EXPECT_EQ(configures, 1u);
        EXPECT_EQ(sentNumbers.size(), c.expectedSent);
        if (c.packetThrottle == 0) {
            EXPECT_EQ(sentNumbers, std::vector<uint32>{32}) << "only the counter's visit to 0 passes";
        }
        // After 32 steps the counter is back at its start, as 32 x 7 is a multiple of 32. It would
        // stand at 7 had the packetless ThrottleConfigure moved it too.
        EXPECT_EQ(peer->packetThrottleCounter, 0u);
        EXPECT_TRUE(ListEmpty(&peer->outgoingUnreliableCommands));
        EXPECT_TRUE(ListEmpty(&peer->sentUnreliableCommands));
        ResetPeer(peer);
    }
}

struct TimeoutCase {
    uint32 roundTripTime, roundTripTimeVariance;
    uint32 expectedTimeout, expectedLimit;
};

TEST_F(OutgoingAssembly, FirstTransmissionTakesItsTimeoutFromTheRoundTrip) {
    // The timeout is the round trip plus four times its variance, and the limit is 32 times the
    // timeout: 100 + 4 x 25 = 200 and 200 x 32 = 6400.
    const TimeoutCase cases[] = {{500, 0, 500, 16000}, {100, 25, 200, 6400}};
    uint32 row = 0;
    for (const TimeoutCase& c : cases) {
        SCOPED_TRACE(c.roundTripTime);
        // Each row sends at a different time, so sentTime and nextTimeout must follow the current
        // service time.
        serviceTime = kBase + 40 * row++;
        Peer* peer = Connect(0, raw.address());
        peer->roundTripTime = c.roundTripTime;
        peer->roundTripTimeVariance = c.roundTripTimeVariance;
        ASSERT_EQ(SendPacket(peer, 0, MakePacket(64, PacketFlagReliable)), 0);
        ASSERT_EQ(Send(), 0);
        Collect(raw);
        auto* sent = Front<OutgoingCommand>(&peer->sentReliableCommands);
        ASSERT_NE(sent, nullptr);
        EXPECT_EQ(sent->roundTripTimeout, c.expectedTimeout);
        EXPECT_EQ(sent->roundTripTimeoutLimit, c.expectedLimit);
        EXPECT_EQ(sent->sentTime, serviceTime);
        EXPECT_EQ(peer->nextTimeout, serviceTime + c.expectedTimeout);
        EXPECT_EQ(peer->packetsSent, 1u);
        EXPECT_EQ(peer->reliableDataInTransit, 64u);
        ResetPeer(peer);
    }
}

struct LossCase {
    const char* name;
    uint32 epochAge; // milliseconds before the send; kNoEpoch for "not started"
    uint32 packetsSent, packetsLost, packetLoss, packetLossVariance;
    bool expectPeriodClosed;
    uint32 expectedLoss, expectedVariance;
};

// Marks a row without a running period and is not an age to subtract; the test turns it into an
// epoch of 0.
constexpr uint32 kNoEpoch = 0xFFFFFFFFu;

TEST_F(OutgoingAssembly, PacketLossIsFoldedInOncePerTenSeconds) {
    // Loss is a fraction of 65536, and each division truncates. The variance is formed from the
    // loss already updated: the rising row uses 21845 - 2730, not 21845 - 0, which would give 5461
    // instead of 4778.
    const LossCase cases[] = {
        // 1 of 3 lost: 21845; loss 0 + 21845/8; variance + (21845 - 2730)/4.
        {"rising", 10000, 3, 1, 0, 0, true, 2730, 4778},
        // none of 5 lost: loss 8192 - 1024; variance 1000 - 250 + 7168/4.
        {"falling", 20000, 5, 0, 8192, 1000, true, 7168, 2542},
        {"period not over", 9999, 3, 1, 0, 0, false, 0, 0},
        {"nothing sent in the period", 10000, 0, 0, 500, 40, false, 500, 40},
        {"first datagram starts the period", kNoEpoch, 3, 1, 0, 0, false, 0, 0},
    };
    for (const LossCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Far enough on that subtracting the largest age, 20000, does not reach 0, which would
        // read as a period not yet started.
        serviceTime = kBase + 50000;
        Peer* peer = Connect(0, raw.address());
        peer->packetLossEpoch = c.epochAge == kNoEpoch ? 0 : serviceTime - c.epochAge;
        peer->packetsSent = c.packetsSent;
        peer->packetsLost = c.packetsLost;
        peer->packetLoss = c.packetLoss;
        peer->packetLossVariance = c.packetLossVariance;
        uint32 epochBefore = peer->packetLossEpoch;
        ASSERT_EQ(SendPacket(peer, 0, MakePacket(4, 0)), 0); // unreliable: not counted as sent
        ASSERT_EQ(Send(), 0);
        ASSERT_EQ(Collect(raw).size(), 1u);

        EXPECT_EQ(peer->packetLoss, c.expectedLoss);
        EXPECT_EQ(peer->packetLossVariance, c.expectedVariance);
        // The epoch moves in two cases: closing a period, which also clears the counts, and
        // starting the first one, which leaves them alone. With nothing sent there is no ratio to
        // form, so the epoch stays although 10000 ms have passed.
        if (c.expectPeriodClosed || c.epochAge == kNoEpoch) {
            EXPECT_EQ(peer->packetLossEpoch, serviceTime);
        } else {
            EXPECT_EQ(peer->packetLossEpoch, epochBefore);
        }
        EXPECT_EQ(peer->packetsSent, c.expectPeriodClosed ? 0u : c.packetsSent);
        EXPECT_EQ(peer->packetsLost, c.expectPeriodClosed ? 0u : c.packetsLost);
        ResetPeer(peer);
    }
}

struct StateCase {
    PeerState state;
    bool expectDatagram;
};

TEST_F(OutgoingAssembly, OnlyDisconnectedAndZombiePeersAreSkipped) {
    // AcknowledgingDisconnect sends its ordinary commands here because no acknowledgement of a
    // Disconnect is queued; the next test covers the case where one is.
    const StateCase cases[] = {
        {PeerState::Disconnected, false},         {PeerState::Zombie, false},
        {PeerState::Connecting, true},            {PeerState::AcknowledgingConnect, true},
        {PeerState::Disconnecting, true},         {PeerState::AcknowledgingDisconnect, true},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(int(c.state));
        Peer* peer = Connect(0, raw.address());
        Command ping = MakeCommand(ProtocolCommand::Ping, ConnectionChannelId, CommandFlagAcknowledge,
                                   sizeof(PingCommand));
        QueueOutgoingCommand(peer, &ping, nullptr, 0, 0);
        ConfigurePeerThrottle(peer, 5000, 2, 2);
        // Set after both commands are queued, so only the sending pass meets the state under test.
        peer->state = c.state;
        ASSERT_EQ(Send(), 0);
        std::vector<WireDatagram> got = Collect(raw);
        if (c.expectDatagram) {
            ASSERT_EQ(got.size(), 1u);
            ASSERT_EQ(got[0].commands.size(), 2u);
            EXPECT_TRUE(got[0].commands[0].Is(ProtocolCommand::Ping)) << "acknowledged kind first";
            EXPECT_TRUE(got[0].commands[1].Is(ProtocolCommand::ThrottleConfigure));
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(CountList(&peer->outgoingReliableCommands), 1u);
            EXPECT_EQ(CountList(&peer->outgoingUnreliableCommands), 1u);
        }
        ResetPeer(peer);
    }
}

// The acknowledgement of a received Disconnect is the last thing such a peer
// is told; the datagram carrying it turns the peer into a zombie.
TEST_F(OutgoingAssembly, AcknowledgingADisconnectSendsOnlyThatAcknowledgement) {
    Peer* peer = Connect(0, raw.address());
    Command data = ReceivedCommand(ProtocolCommand::SendReliable, 0, 5);
    Command ping = ReceivedCommand(ProtocolCommand::Ping, ConnectionChannelId, 2);
    Command disconnect = ReceivedCommand(ProtocolCommand::Disconnect, ConnectionChannelId, 3);
    QueueAcknowledgement(peer, &data, 111);
    QueueAcknowledgement(peer, &ping, 333);
    // Queued last, so the pass has to step over two older acknowledgements to reach it. The ping
    // shares its channel, so the channel alone cannot pick it out, and the sent time 222
    // identifies it on the wire.
    QueueAcknowledgement(peer, &disconnect, 222);
    peer->state = PeerState::AcknowledgingDisconnect;
    ASSERT_EQ(Send(), 0);

    std::vector<WireDatagram> got = Collect(raw);
    ASSERT_EQ(got.size(), 1u) << "later passes skip the zombie";
    ASSERT_EQ(got[0].commands.size(), 1u);
    const WireCommand& ack = got[0].commands[0];
    EXPECT_TRUE(ack.Is(ProtocolCommand::Acknowledge));
    EXPECT_EQ(ack.channelId(), ConnectionChannelId);
    EXPECT_EQ(ack.Field32(12), 3u);
    EXPECT_EQ(ack.Field32(16), 222u);
    EXPECT_EQ(peer->state, PeerState::Zombie);
    EXPECT_EQ(CountList(&peer->acknowledgements), 2u) << "the others stay queued, never sent";

    ASSERT_EQ(Send(), 0);
    EXPECT_TRUE(NothingArrives(raw));
}

// A send its destination refuses (a broadcast address without
// SO_BROADCAST, or port 0) costs that peer alone: what was put into the
// datagram counts as sent and the peer behind it is still served. A failure of
// the socket itself (here: a descriptor that is not a socket) stops the pass
// with -1. FlushHost swallows either without a word.
TEST_F(OutgoingAssembly, FailedSendCostsItsPeerAloneUnlessTheSocketFailed) {
    struct Case {
        const char* name;
        Address failing;
        bool socketFails;
    };
    const Case cases[] = {
        {"broadcast address", Address{htonl(INADDR_BROADCAST), raw.port()}, false},
        {"port 0", Loopback(0), false},
        {"not a socket", raw.address(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The failing peer takes the lower slot, so its datagram comes before that of the peer
        // behind it. It gets one acknowledgement, one reliable and one unreliable command, to show
        // what becomes of each kind.
        Peer* failing = Connect(0, c.failing);
        Peer* behind = Connect(1, raw.address());
        Command received = ReceivedCommand(ProtocolCommand::SendReliable, 0, 9);
        QueueAcknowledgement(failing, &received, 1);
        ASSERT_EQ(SendPacket(failing, 0, MakePacket(30, PacketFlagReliable)), 0);
        ASSERT_EQ(SendPacket(failing, 1, MakePacket(30, 0)), 0);
        ASSERT_EQ(SendPacket(behind, 0, MakePacket(30, 0)), 0);

        const Socket socket = host->socket;
        // An open descriptor that is not a socket makes the send fail for what it is, not because
        // the descriptor is closed. It is opened in each row but put in place only in the last.
        const int notASocket = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(notASocket, 0);
        if (c.socketFails)
            host->socket = notASocket;
        RewindClock();
        // Keeps both peers from counting as quiet for 500 ms, which would add a ping to what is
        // sent.
        failing->lastReceiveTime = behind->lastReceiveTime = kBase;
        ::testing::internal::CaptureStderr();
        FlushHost(host);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

        // The failed send is treated like a successful one: the acknowledgement and the unreliable
        // packet are gone, and the reliable command waits in the sent list for its
        // acknowledgement.
        EXPECT_TRUE(ListEmpty(&failing->acknowledgements));
        EXPECT_EQ(CountList(&failing->sentReliableCommands), 1u);
        EXPECT_TRUE(ListEmpty(&failing->outgoingUnreliableCommands));
        EXPECT_TRUE(ListEmpty(&failing->sentUnreliableCommands));
        // The pass's datagrams leave together: a socket that fails loses
        // them all, as it loses everything after it.
        EXPECT_TRUE(ListEmpty(&behind->outgoingUnreliableCommands));
        if (!c.socketFails) {
            std::vector<WireDatagram> got = Collect(raw);
            ASSERT_EQ(got.size(), 1u) << "the peer behind the failing one is served";
            EXPECT_EQ(got[0].peerId(), behind->outgoingPeerId);
        }

        // The flush emptied the queues, so a new packet is needed to make Send try again and
        // return the result that FlushHost hides. Only the failing peer gets one, so nothing may
        // arrive in any row.
        ASSERT_EQ(SendPacket(failing, 1, MakePacket(30, 0)), 0);
        EXPECT_EQ(Send(), c.socketFails ? -1 : 0);
        EXPECT_TRUE(NothingArrives(raw));
        // The real socket goes back before the replacement is closed, because the host and the
        // rows that follow need it.
        host->socket = socket;
        ::close(notASocket);
        ResetPeer(failing);
        ResetPeer(behind);
    }
}

} // namespace
} // namespace OutgoingTest
