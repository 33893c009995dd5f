// A connection's figures on a scripted exchange: what the host counts sent
// and received against the bytes the wire carried, resends, refusals, the
// queue figures of the slot and of each channel, incoming loss, and the
// figures' life (kept after the Disconnect, started afresh by a new
// connection). The remote side is a plain socket, so every byte is known.
#include "service/ServiceSupport.h"

#include "outgoing/Outgoing.h"

#include <gtest/gtest.h>

namespace KivoTest {
namespace {

// Returns a snapshot by value, so figures read before and after a step can be compared. It uses
// EXPECT because a fatal ASSERT can't be used in a function that returns a value; after a failed
// call the test goes on with the zeroed struct.
PeerStatistics Figures(const Peer* peer) {
    PeerStatistics figures{};
    EXPECT_EQ(GetPeerStatistics(peer, &figures, sizeof figures), 0);
    return figures;
}

ChannelStatistics Queues(const Peer* peer, uint8 channelId) {
    ChannelStatistics queues{};
    EXPECT_EQ(GetChannelStatistics(peer, channelId, &queues, sizeof queues), 0);
    return queues;
}

uint64_t Bytes(const std::vector<std::vector<uint8>>& datagrams) {
    uint64_t bytes = 0;
    for (const auto& datagram : datagrams)
        bytes += datagram.size();
    return bytes;
}

class PeerStatisticsTest : public ::testing::Test {
protected:
    // The fatal check keeps the test bodies from running with a null peer.
    void SetUp() override { ASSERT_NE(wired.Accept(), nullptr); }
    Peer* peer() { return wired.peer; }
    // Sends what is queued and reads it off the wire.
    std::vector<std::vector<uint8>> Flush() {
        // The remote socket is emptied each time, so a later call returns only what was sent
        // since.
        FlushHost(wired.host);
        return wired.DrainRemote();
    }
    WiredHost wired;
};

TEST_F(PeerStatisticsTest, SentAndReceivedMatchWhatTheWireCarried) {
    // Later checks use differences from this snapshot, so traffic from setting up the connection
    // doesn't count.
    const PeerStatistics before = Figures(peer());
    ASSERT_EQ(SendPacket(peer(), 0, CreatePacket(nullptr, 100, PacketFlagReliable)), 0);
    ASSERT_EQ(SendPacket(peer(), 1, CreatePacket(nullptr, 50, 0)), 0);
    PeerStatistics queued = Figures(peer());
    // A packet counts as sent once it is queued: nothing has been flushed yet.
    EXPECT_EQ(queued.packetsSent - before.packetsSent, 2u);
    EXPECT_EQ(queued.reliableBytesQueued, 100u);
    EXPECT_EQ(queued.unreliableBytesQueued, 50u);

    // Taken just before the flush, so the host's difference covers exactly the datagrams read
    // below.
    HostStatistics hostBefore{};
    ASSERT_EQ(GetHostStatistics(wired.host, &hostBefore, sizeof hostBefore), 0);
    const std::vector<std::vector<uint8>> wire = Flush();
    ASSERT_FALSE(wire.empty());
    const PeerStatistics sent = Figures(peer());
    EXPECT_EQ(sent.datagramsSent - before.datagramsSent, wire.size());
    EXPECT_EQ(sent.bytesSent - before.bytesSent, Bytes(wire));
    EXPECT_EQ(sent.reliableBytesQueued, 0u);
    EXPECT_EQ(sent.unreliableBytesQueued, 0u);
    // Only reliable payload counts as in flight. The 50 unreliable bytes left the queue for good,
    // since no acknowledgement is awaited for them.
    EXPECT_EQ(sent.bytesInFlight, 100u);
    HostStatistics hostAfter{};
    ASSERT_EQ(GetHostStatistics(wired.host, &hostAfter, sizeof hostAfter), 0);
    EXPECT_EQ(hostAfter.datagramsSent - hostBefore.datagramsSent, wire.size());
    EXPECT_EQ(hostAfter.bytesSent - hostBefore.bytesSent, Bytes(wire));
    // Every byte sent went within the last second.
    const uint32 window = 7 * 128 + (serviceTime & 127) + 1;
    // The rate covers seven full steps of 128 ms plus the part of the current step that has
    // passed, so the window runs from 897 to 1024 ms. With 200 bytes and a window of 897, the
    // result is 200 * 1000 / 897 = 222, rounded down. The whole total is used, not the difference,
    // because the connection's first datagrams fall in the window too.
    EXPECT_EQ(sent.sendRate, sent.bytesSent * 1000 / window);

    DatagramBuilder in = wired.ToPeer();
    PutReliable(in, 0, 1, "hello");
    PutUnreliable(in, 2, 0, 1, "xy");
    ASSERT_EQ(wired.Send(in), 0);
    const PeerStatistics received = Figures(peer());
    EXPECT_EQ(received.datagramsReceived - before.datagramsReceived, 1u);
    // Whole datagrams are counted, headers included, not just the seven bytes of text.
    EXPECT_EQ(received.bytesReceived - before.bytesReceived, in.bytes().size());
    for (uint8 channel : {uint8(0), uint8(2)})
        DestroyPacket(ReceivePacket(peer(), channel));
    EXPECT_EQ(Figures(peer()).packetsReceived - before.packetsReceived, 2u);

    // A second later nothing has gone either way in the last second.
    serviceTime += 2000;
    // Moving the clock is enough: the rate is worked out against serviceTime when it is read, and
    // 2000 ms lies beyond the longest window of 1024.
    EXPECT_EQ(Figures(peer()).sendRate, 0u);
    EXPECT_EQ(Figures(peer()).receiveRate, 0u);
}

TEST_F(PeerStatisticsTest, AResentCommandIsCountedAndWaitsFromItsFirstQueueing) {
    ASSERT_EQ(SendPacket(peer(), 0, CreatePacket(nullptr, 100, PacketFlagReliable)), 0);
    serviceTime += 250;
    EXPECT_EQ(Figures(peer()).oldestQueuedAge, 250u) << "queued at the last service time, read 250 ms later";
    Event event{};
    ASSERT_EQ(SendOutgoingCommands(wired.host, &event, 1), 0);
    ASSERT_EQ(wired.DrainRemote().size(), 1u);
    // The command has moved to the sent queue. It still waits for its acknowledgement, but it no
    // longer counts as queued.
    EXPECT_EQ(Figures(peer()).oldestQueuedAge, 0u);
    EXPECT_EQ(Figures(peer()).commandsResent, 0u);

    // No acknowledgement: the command falls due and goes again.
    serviceTime += 2000;
    ASSERT_EQ(SendOutgoingCommands(wired.host, &event, 1), 0);
    ASSERT_EQ(wired.DrainRemote().size(), 1u);
    const PeerStatistics figures = Figures(peer());
    EXPECT_EQ(figures.commandsResent, 1u);
    // The payload alone is counted, without headers.
    EXPECT_EQ(figures.bytesResent, 100u);
    // Still 100, not 200: a resend replaces the earlier copy in flight instead of adding to it.
    EXPECT_EQ(figures.bytesInFlight, 100u);
}

TEST_F(PeerStatisticsTest, EachRefusalSaysWhyAndLeavesThePacketAlone) {
    Packet* longest = CreatePacket(nullptr, 16, PacketFlagReliable);
    // The buffer holds only 16 bytes, so the refusal must come before any data is read.
    longest->dataLength = MaximumPacketLength + 1; // never sent: its length alone is looked at
    const struct {
        const char* name;
        Peer* peer;
        uint8 channel;
        Packet* packet;
        SendRefusal expected;
    } cases[] = {
        {"free slot", &wired.host->peers[3], 0, CreatePacket("x", 1, 0), SendRefusal::NotConnected},
        {"channel past the count", peer(), 4, CreatePacket("x", 1, 0), SendRefusal::InvalidChannel},
        {"too long", peer(), 0, longest, SendRefusal::PacketTooLong},
    };
    // The accepted connection has channels 0 to 3, which makes 4 the first invalid one.
    // SendPacketChecked and SendPacket must agree on each case: the first names the reason, the
    // second just returns -1.
    for (const auto& c : cases) {
        EXPECT_EQ(SendPacketChecked(c.peer, c.channel, c.packet), c.expected) << c.name;
        EXPECT_EQ(SendPacket(c.peer, c.channel, c.packet), -1) << c.name;
        // A refused packet gains no reference, so it still belongs to the caller, who has to
        // destroy it.
        EXPECT_EQ(c.packet->referenceCount, 0u) << c.name;
    }
    // The true length is put back before the packet is destroyed, so that it matches its buffer
    // again.
    longest->dataLength = 16;
    for (const auto& c : cases)
        DestroyPacket(c.packet);

    // Runs last because it changes the connection: from here on a valid send is refused as well,
    // with a reason of its own.
    ASSERT_EQ(DisconnectPeerLater(peer()), 0);
    Packet* late = CreatePacket("x", 1, 0);
    EXPECT_EQ(SendPacketChecked(peer(), 0, late), SendRefusal::Closing);
    DestroyPacket(late);
    EXPECT_EQ(Figures(peer()).packetsSent, 0u) << "refused packets are not counted as sent";
}

TEST_F(PeerStatisticsTest, CommandsPastTheWindowAreCountedForTheSlotAndTheHost) {
    DatagramBuilder in = wired.ToPeer();
    // The first reliable number expected on a new channel is 1, so this one lies
    // ReliableSequenceWindow + 1 ahead of it.
    PutReliable(in, 0, 2 + ReliableSequenceWindow, "far");
    ASSERT_EQ(wired.Send(in), 0);
    EXPECT_EQ(Figures(peer()).windowRefused, 1u);
    // The two causes of refusal have separate counters, and a window refusal must not show up in
    // the other.
    EXPECT_EQ(Figures(peer()).budgetRefused, 0u);
    HostStatistics host{};
    ASSERT_EQ(GetHostStatistics(wired.host, &host, sizeof host), 0);
    EXPECT_EQ(host.refusedCommands, 1u);
}

TEST_F(PeerStatisticsTest, ChannelsCountWhatWaitsEachWay) {
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(SendPacket(peer(), 0, CreatePacket(nullptr, 10, PacketFlagReliable)), 0);
    // The fragments wait as reliable commands although the packet has no flags, which is why
    // channel 1 expects 3 reliable and 0 unreliable below.
    ASSERT_EQ(SendPacket(peer(), 1, CreatePacket(nullptr, 3000, 0)), 0); // three fragments
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(SendPacket(peer(), 2, CreatePacket(nullptr, 10, 0)), 0);
    DatagramBuilder in = wired.ToPeer();
    // Numbers 2 and 3 come without number 1, so both are held back on channel 3 until the gap is
    // filled.
    PutReliable(in, 3, 2, "behind a gap");
    PutReliable(in, 3, 3, "and another");
    PutUnreliable(in, 2, 0, 1, "now");
    ASSERT_EQ(wired.Send(in), 0);

    // The four expected figures are, in order, reliable and unreliable commands still to be sent,
    // then reliable and unreliable ones received and waiting.
    const struct {
        uint8 channel;
        ChannelStatistics expected;
    } cases[] = {
        {0, {3, 0, 0, 0}},
        {1, {3, 0, 0, 0}},
        {2, {0, 2, 0, 1}},
        {3, {0, 0, 2, 0}},
    };
    for (const auto& c : cases) {
        const ChannelStatistics got = Queues(peer(), c.channel);
        EXPECT_EQ(got.reliableQueued, c.expected.reliableQueued) << "channel " << int(c.channel);
        EXPECT_EQ(got.unreliableQueued, c.expected.unreliableQueued) << "channel " << int(c.channel);
        EXPECT_EQ(got.reliableWaiting, c.expected.reliableWaiting) << "channel " << int(c.channel);
        EXPECT_EQ(got.unreliableWaiting, c.expected.unreliableWaiting) << "channel " << int(c.channel);
    }
    ChannelStatistics none{};
    // Channel 4 is one past the last, and a size of 2 is too small to be accepted; both are
    // refused with -1.
    EXPECT_EQ(GetChannelStatistics(peer(), 4, &none, sizeof none), -1);
    EXPECT_EQ(GetChannelStatistics(peer(), 0, &none, 2), -1);

    Flush();
    EXPECT_EQ(Queues(peer(), 0).reliableQueued, 0u);
    EXPECT_EQ(Queues(peer(), 2).unreliableQueued, 0u);
    DatagramBuilder missing = wired.ToPeer();
    // Number 1 closes the gap, so channel 3 can now hand out 1, 2 and 3 and its count falls to 0.
    PutReliable(missing, 3, 1, "first");
    wired.Send(missing);
    // ReceivePacket returns null once nothing more can be delivered, which ends the loop. Each
    // packet it returns is the caller's to destroy.
    for (uint8 channel : {uint8(2), uint8(3)})
        for (Packet* packet; (packet = ReceivePacket(peer(), channel)) != nullptr;)
            DestroyPacket(packet);
    EXPECT_EQ(Queues(peer(), 3).reliableWaiting, 0u);
    EXPECT_EQ(Queues(peer(), 2).unreliableWaiting, 0u);
}

// Unreliable numbers 1, 2 and 5 skip two; a reliable command that comes
// again is one more lost. The period's share is smoothed in as packetLoss is.
TEST_F(PeerStatisticsTest, IncomingLossCountsGapsAndRepeats) {
    DatagramBuilder in = wired.ToPeer();
    for (uint32 number : {1u, 2u, 5u})
        PutUnreliable(in, 1, 0, number, "u");
    PutReliable(in, 0, 1, "r");
    // The same number again: the repeat is not delivered a second time, but it counts as one lost
    // and one expected.
    PutReliable(in, 0, 1, "r");
    wired.Send(in);
    for (uint8 channel : {uint8(0), uint8(1)})
        for (Packet* packet; (packet = ReceivePacket(peer(), channel)) != nullptr;)
            DestroyPacket(packet);
    EXPECT_EQ(Figures(peer()).incomingLoss, 0u) << "not before the period ends";

    serviceTime += 10000;
    ASSERT_EQ(SendPacket(peer(), 0, CreatePacket(nullptr, 1, 0)), 0);
    Event event{};
    ASSERT_EQ(SendOutgoingCommands(wired.host, &event, 0), 0);
    // 3 lost of 7 expected (five unreliable numbers, two reliable commands).
    const uint32 sample = uint32(3ull * 65536 / 7);
    // The sample is 3 * 65536 / 7 = 28086. Smoothing moves the figure an eighth of the way from
    // its old value, here 0, so 28086 / 8 = 3510 is expected, both divisions rounding down.
    EXPECT_EQ(Figures(peer()).incomingLoss, sample / 8);
}

TEST_F(PeerStatisticsTest, FiguresOutliveTheDisconnectAndStartAfreshWithTheNextConnection) {
    ASSERT_EQ(SendPacket(peer(), 0, CreatePacket(nullptr, 100, PacketFlagReliable)), 0);
    Flush();
    // The slot's address is kept so that the same slot can be read after the connection ends and
    // compared with the one ConnectHost returns.
    Peer* slot = peer();
    const PeerStatistics connected = Figures(slot);
    DatagramBuilder bye = wired.ToPeer();
    // Sent without the acknowledge flag, so no reply is owed and the sent figures below must stay
    // exactly as they were.
    bye.Begin(ProtocolCommand::Disconnect, ConnectionChannelId, 0, 0).End();
    ASSERT_EQ(wired.Send(bye), 0);
    Event event{};
    ASSERT_EQ(DispatchIncomingCommands(wired.host, &event), 1);
    ASSERT_EQ(event.type, EventType::Disconnect);

    const PeerStatistics ended = Figures(slot);
    EXPECT_EQ(ended.datagramsSent, connected.datagramsSent);
    EXPECT_EQ(ended.bytesSent, connected.bytesSent);
    // The one extra datagram is the Disconnect itself.
    EXPECT_EQ(ended.datagramsReceived, connected.datagramsReceived + 1);
    EXPECT_EQ(ended.packetsSent, 1u);
    EXPECT_EQ(ended.roundTripTime, connected.roundTripTime) << "the end's figure, not the reset's";
    EXPECT_EQ(ended.mtu, connected.mtu);
    // The figures are unsigned, so the sum is 0 only if each of them is: the queues and channels
    // are gone although the totals remain.
    EXPECT_EQ(ended.reliableBytesQueued + ended.bytesInFlight + ended.channelCount, 0u);

    const Address to = wired.from();
    ASSERT_EQ(ConnectHost(wired.host, &to, 1), slot) << "the lowest free slot";
    const PeerStatistics fresh = Figures(slot);
    // The new Connect is queued but not yet flushed, so even the datagram count is still 0. The
    // Connect is a command, not a packet, and doesn't count in packetsSent.
    EXPECT_EQ(fresh.datagramsSent + fresh.datagramsReceived + fresh.bytesSent + fresh.packetsSent, 0u);
    EXPECT_EQ(fresh.channelCount, 1u);
}

TEST(PeerStatisticsSize, ACallerThatKnowsFewerFiguresGetsThoseAlone) {
    WiredHost wired;
    Peer* peer = wired.Accept();
    ASSERT_NE(peer, nullptr);
    // The pattern marks memory that must stay untouched. A size of 8 covers the first two words,
    // so the third shows whether the call wrote too far.
    uint32 words[3] = {0xAAAAAAAAu, 0xAAAAAAAAu, 0xAAAAAAAAu};
    ASSERT_EQ(GetPeerStatistics(peer, reinterpret_cast<PeerStatistics*>(words), 8), 0);
    EXPECT_EQ(words[0], peer->roundTripTime);
    EXPECT_EQ(words[2], 0xAAAAAAAAu) << "nothing past the size given";
    // Three bytes can't hold even the first 32-bit figure, so the call fails.
    EXPECT_EQ(GetPeerStatistics(peer, reinterpret_cast<PeerStatistics*>(words), 3), -1);
}

} // namespace
} // namespace KivoTest
