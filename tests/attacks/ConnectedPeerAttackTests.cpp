// Attacks from a connected peer: fragments announcing more than a receiver
// accepts, fragments that contradict their packet, floods of packets that
// never complete or wait behind a gap, and forged throttle settings. Every test prints what it
// measured.
#include "AttackSupport.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <string>

namespace KivoAttack {
namespace {

// Room for the datagram's own records (an acknowledgement or two), far
// below any packet buffer.
constexpr int64_t Bookkeeping = 64 * 1024;

// The connection still works: a reliable packet on channel 1 comes through.
void ExpectAlive(ForgedPeer& forged, uint32 sequenceNumber) {
    DatagramBuilder datagram = forged.Datagram();
    PutReliable(datagram, 1, sequenceNumber, 5, 'a');
    forged.Send(datagram);
    uint32 delivered = 0;
    forged.Dispatch([&](const Packet* packet) { delivered += packet->dataLength == 5 ? 1 : 0; });
    EXPECT_EQ(1u, delivered) << "reliable packet " << sequenceNumber << " on channel 1";
    EXPECT_EQ(PeerState::Connected, forged.peer()->state);
}

struct Announcement {
    const char* name;
    uint32 totalLength;
    uint32 fragmentCount;
};

TEST(ForgedFragments, AnnouncementsPastTheLimitAllocateNothing) {
    const uint32 limit = MaximumPacketLength;
    const Announcement cases[] = {
        {"2^32-1 bytes, count 0", 0xFFFFFFFFu, 0},
        {"2^32-1 bytes, count 2^32-1", 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"2^32-1 bytes, conforming count", 0xFFFFFFFFu, MostFragments(0xFFFFFFFFu)},
        {"2^31 bytes, count 0", 1u << 31, 0},
        {"2^31 bytes, count 2^32-1", 1u << 31, 0xFFFFFFFFu},
        {"2^31 bytes, conforming count", 1u << 31, MostFragments(1u << 31)},
        {"32 MiB+1 bytes, count 0", limit + 1, 0},
        {"32 MiB+1 bytes, count 2^32-1", limit + 1, 0xFFFFFFFFu},
        {"32 MiB+1 bytes, conforming count", limit + 1, MostFragments(limit + 1)},
        {"32 MiB bytes, count 0", limit, 0},
        {"32 MiB bytes, count 2^32-1", limit, 0xFFFFFFFFu},
        {"32 MiB bytes, one fragment too many", limit, MostFragments(limit) + 1},
    };
    ForgedPeer forged;
    ASSERT_TRUE(forged.connected());
    uint32 start = 1;
    for (const Announcement& row : cases) {
        size_t acknowledgements = CountList(&forged.peer()->acknowledgements);
        DatagramBuilder datagram = forged.Datagram();
        PutFragment(datagram, 0, start, row.fragmentCount, 0, row.totalLength, 0, 100);
        ResetPeak();
        HeapFigures before = Heap();
        forged.Send(datagram);
        HeapFigures after = Heap();
        std::printf("[ figure ] %-34s peak +%" PRId64 " bytes, largest request %" PRIu64 " bytes\n", row.name,
                    after.peak - before.live, after.largest);
        EXPECT_LT(after.peak - before.live, Bookkeeping) << row.name;
        EXPECT_LT(after.largest, uint64_t(Bookkeeping)) << row.name;
        EXPECT_EQ(nullptr, forged.Assembling(0, start)) << row.name;
        // Refused, but acknowledged like any reliable command, so a sender
        // does not repeat it.
        EXPECT_EQ(acknowledgements + 1, CountList(&forged.peer()->acknowledgements)) << row.name;
        ++start;
    }
    ExpectAlive(forged, 1);
}

TEST(ForgedFragments, TheLargestAcceptedPacketCostsItsLengthAndABitmap) {
    ForgedPeer forged;
    ASSERT_TRUE(forged.connected());
    const uint32 total = MaximumPacketLength;
    const uint32 count = MostFragments(total);
    DatagramBuilder datagram = forged.Datagram();
    PutFragment(datagram, 0, 1, count, 0, total, 0, 1000);
    ResetPeak();
    HeapFigures before = Heap();
    forged.Send(datagram);
    HeapFigures after = Heap();
    int64_t grew = after.live - before.live;
    std::printf("[ figure ] one fragment of a %u-byte packet in %u fragments: +%" PRId64
                " bytes live, largest request %" PRIu64 "\n",
                total, count, grew, after.largest);
    // The data, its record and the word before it that tells the block's size.
    EXPECT_EQ(uint64_t(total) + sizeof(Packet) + 8, after.largest) << "the data and its record, one block";
    EXPECT_GE(grew, int64_t(total) + int64_t((count + 31) / 32 * 4));
    EXPECT_LT(grew, int64_t(total) + Bookkeeping);
    IncomingCommand* assembling = forged.Assembling(0, 1);
    ASSERT_NE(nullptr, assembling);
    EXPECT_EQ(count - 1, assembling->fragmentsRemaining);
    ExpectAlive(forged, 1);
}

// A packet of three fragments of 532, 532 and 236 bytes, of which fragment 0
// has arrived; each row is one forged fragment for it, which must change
// nothing but be acknowledged like any reliable command.
struct Contradiction {
    const char* name;
    uint32 totalLength;
    uint32 fragmentCount;
    uint32 fragmentNumber;
    uint32 fragmentOffset;
    uint32 length;
};

constexpr uint32 Total = 1300;
constexpr uint32 Piece = 532;

TEST(ForgedFragments, ContradictingFragmentsNeverCountTowardsThePacket) {
    const Contradiction cases[] = {
        {"another total", Total + 1, 3, 1, Piece, Piece},
        {"a much larger total", Total + 100, 3, 1, Piece, Piece},
        {"a smaller total", Total - 1, 3, 1, Piece, Piece},
        {"another count", Total, 4, 1, Piece, Piece},
        {"a smaller count", Total, 2, 1, Piece, Piece},
        {"number equal to the count", Total, 3, 3, Piece, Piece},
        {"number 2^32-1", Total, 3, 0xFFFFFFFFu, Piece, Piece},
        {"offset equal to the total", Total, 3, 1, Total, 1},
        {"bytes past the total", Total, 3, 2, 1064, 237},
        {"offset and length wrapping 2^32", Total, 3, 1, 0xFFFFFF00u, 0x200},
        {"offset 2^32-1", Total, 3, 1, 0xFFFFFFFFu, 1},
        {"no bytes at all", Total, 3, 1, Piece, 0},
        {"fragment 0 again", Total, 3, 0, 0, Piece},
    };
    ForgedPeer forged;
    ASSERT_TRUE(forged.connected());
    DatagramBuilder first = forged.Datagram();
    PutFragment(first, 0, 1, 3, 0, Total, 0, Piece);
    forged.Send(first);
    IncomingCommand* assembling = forged.Assembling(0, 1);
    ASSERT_NE(nullptr, assembling);
    for (const Contradiction& row : cases) {
        DatagramBuilder datagram = forged.Datagram();
        PutFragment(datagram, 0, 1, row.fragmentCount, row.fragmentNumber, row.totalLength, row.fragmentOffset,
                    row.length);
        uint32 acknowledgements = CountList(&forged.peer()->acknowledgements);
        forged.Send(datagram);
        EXPECT_EQ(2u, assembling->fragmentsRemaining) << row.name;
        EXPECT_EQ(1u, assembling->fragments[0]) << row.name << ": only fragment 0 is marked";
        EXPECT_EQ(acknowledgements + 1, CountList(&forged.peer()->acknowledgements))
            << row.name << ": ignored, yet acknowledged";
        EXPECT_EQ(assembling, forged.Assembling(0, 1)) << row.name;
        EXPECT_TRUE(forged.Dispatch().empty()) << row.name << ": delivered early";
    }

    // The real fragments complete it, once, with every byte in place.
    DatagramBuilder rest = forged.Datagram();
    PutFragment(rest, 0, 1, 3, 2, Total, 2 * Piece, Total - 2 * Piece);
    PutFragment(rest, 0, 1, 3, 1, Total, Piece, Piece);
    forged.Send(rest);
    uint32 deliveries = 0;
    forged.Dispatch([&](const Packet* packet) {
        ++deliveries;
        ASSERT_EQ(Total, packet->dataLength);
        for (uint32 i = 0; i < Total; ++i)
            ASSERT_EQ(FragmentByte(1, i), packet->data[i]) << "byte " << i;
    });
    EXPECT_EQ(1u, deliveries);

    // Fragments of the delivered packet change nothing any more.
    for (uint32 number = 0; number < 3; ++number) {
        DatagramBuilder again = forged.Datagram();
        PutFragment(again, 0, 1, 3, number, Total, number * Piece, number < 2 ? Piece : Total - 2 * Piece);
        forged.Send(again);
    }
    EXPECT_TRUE(forged.Dispatch().empty());
    EXPECT_TRUE(ListEmpty(&forged.peer()->channels[0].incomingReliableCommands));
    ExpectAlive(forged, 1);
}

TEST(ForgedFragments, OverlapsAndDuplicatesInOneDatagramCountEachNumberOnce) {
    ForgedPeer forged;
    ASSERT_TRUE(forged.connected());
    DatagramBuilder datagram = forged.Datagram();
    PutFragment(datagram, 0, 1, 3, 1, Total, Piece, Piece);
    PutFragment(datagram, 0, 1, 3, 1, Total, Piece, Piece);        // duplicate
    PutFragment(datagram, 0, 1, 3, 1, Total, Piece - 100, Piece);  // same number, overlapping fragment 0
    PutFragment(datagram, 0, 1, 3, 0, Total, 0, Piece);
    forged.Send(datagram);
    IncomingCommand* assembling = forged.Assembling(0, 1);
    ASSERT_NE(nullptr, assembling);
    EXPECT_EQ(1u, assembling->fragmentsRemaining);
    EXPECT_TRUE(forged.Dispatch().empty());

    DatagramBuilder last = forged.Datagram();
    PutFragment(last, 0, 1, 3, 2, Total, 2 * Piece, Total - 2 * Piece);
    forged.Send(last);
    uint32 deliveries = 0;
    forged.Dispatch([&](const Packet* packet) {
        ++deliveries;
        for (uint32 i = 0; i < Total; ++i)
            ASSERT_EQ(FragmentByte(1, i), packet->data[i]) << "byte " << i;
    });
    EXPECT_EQ(1u, deliveries);
}

// Completion counts fragment numbers, not bytes: three distinct numbers that
// all carry offset 0 complete the packet. The bytes no fragment wrote read as
// zero, never as whatever the heap held before.
TEST(ForgedFragments, CompletionCountsNumbersNotBytes) {
    ForgedPeer forged;
    ASSERT_TRUE(forged.connected());
    DatagramBuilder datagram = forged.Datagram();
    for (uint32 number = 0; number < 3; ++number)
        PutFragment(datagram, 0, 1, 3, number, Total, 0, 100);
    forged.Send(datagram);
    uint32 deliveries = 0;
    forged.Dispatch([&](const Packet* packet) {
        ++deliveries;
        EXPECT_EQ(Total, packet->dataLength);
        for (uint32 i = 0; i < 100; ++i)
            ASSERT_EQ(FragmentByte(1, i), packet->data[i]) << "byte " << i;
        for (uint32 i = 100; i < Total; ++i)
            ASSERT_EQ(0, packet->data[i]) << "unwritten byte " << i;
    });
    EXPECT_EQ(1u, deliveries);
    std::printf("[ figure ] a %u-byte packet completed by 3 fragments covering 100 bytes: %u bytes delivered "
                "that no fragment wrote\n",
                Total, Total - 100);
}

// One connected sender opens packets of the largest accepted length on many
// sequence numbers behind a gap and never completes them. The peer's budget
// takes two of them at their whole length; the rest are dropped before
// anything is reserved, and not acknowledged.
TEST(ReassemblyFlood, OpenedPacketsStopAtThePeersBudget) {
    constexpr uint32 Fragments = 600000;
    const uint32 total = MaximumPacketLength;
    const uint32 count = MostFragments(total);
    constexpr uint32 CommandSize = 32 + 1;
    const uint32 perDatagram = (ReceiveBufferSize - ProtocolHeaderSize) / CommandSize;
    ForgedPeer forged(4);
    ASSERT_TRUE(forged.connected());
    int64_t baseline = Heap().live;
    uint64_t residentBefore = ResidentBytes();
    ResetPeak();
    uint64_t acknowledged = 0, repeats = 0;
    for (uint32 sent = 0; sent < Fragments;) {
        DatagramBuilder datagram = forged.Datagram();
        for (uint32 k = 0; k < perDatagram && sent < Fragments; ++k, ++sent) {
            // Channels 0 and 2, starts spread within the window, none next in
            // line; the first two are taken, and their repeats acknowledged.
            uint32 start = 2 + (sent / 2) % (ReliableSequenceWindow - 1);
            repeats += start == 2 ? 1 : 0;
            PutFragment(datagram, uint8((sent % 2) * 2), start, count, 0, total, 0, 1);
        }
        forged.Send(datagram);
        acknowledged += CountList(&forged.peer()->acknowledgements);
        Event event;
        SendOutgoingCommands(forged.host(), &event, 0);
        forged.socket().Drain(0);
    }
    HeapFigures flooded = Heap();
    uint64_t residentFlooded = ResidentBytes();
    uint32 queued = CountList(&forged.peer()->channels[0].incomingReliableCommands) +
                    CountList(&forged.peer()->channels[2].incomingReliableCommands);
    std::printf("[ figure ] %u forged first fragments of %u-byte packets behind a gap: %u packets taken, %" PRIu64
                " acknowledged, heap +%.1f MiB (peak +%.1f MiB, budget %.1f MiB), resident +%.1f MiB\n",
                Fragments, total, queued, acknowledged, ToMiB(double(flooded.live - baseline)),
                ToMiB(double(flooded.peak - baseline)), ToMiB(double(PeerReceiveBudget)),
                ToMiB(double(residentFlooded) - double(residentBefore)));
    EXPECT_EQ(2u, queued);
    EXPECT_EQ(repeats, acknowledged);
    EXPECT_LE(flooded.peak - baseline, int64_t(PeerReceiveBudget) + Bookkeeping);
    EXPECT_LE(flooded.peak - baseline, int64_t(1) << 30);
    EXPECT_LE(double(residentFlooded) - double(residentBefore), 128.0 * MiB);
    ExpectAlive(forged, 1);

    // A Disconnect from the sender gives it all back once the connection's
    // end has been handed out (nothing of it could be delivered).
    DatagramBuilder disconnect = forged.Datagram();
    PutPlain(disconnect, ProtocolCommand::Disconnect, CommandFlagAcknowledge);
    forged.Send(disconnect);
    Event event;
    SendOutgoingCommands(forged.host(), &event, 0);
    forged.Dispatch();
    int64_t left = Heap().live - baseline;
    std::printf("[ figure ] after the sender's Disconnect: heap %+" PRId64 " bytes against the baseline\n", left);
    EXPECT_LT(left, Bookkeeping);
}

// Commands behind a gap stop at the sequence window, and each is filed
// without walking those already queued, whatever order they come in.
// Those past the window are not acknowledged, so an honest sender would
// send them again; the gap's packet lets everything queued through.
TEST(ReceiveQueues, CommandsBehindAGapStopAtTheWindowAndFileDirectly) {
    constexpr uint32 Packets = 100000;
    constexpr uint32 PerDatagram = 255; // the most a header can announce
    const uint32 taken = ReliableSequenceWindow - 1; // 2 .. window; 1 is missing
    for (bool descending : {false, true}) {
        ForgedPeer forged;
        ASSERT_TRUE(forged.connected());
        int64_t baseline = Heap().live;
        double slowest = 0, seconds = 0;
        uint64_t acknowledged = 0;
        for (uint32 first = 0; first < Packets; first += PerDatagram) {
            DatagramBuilder datagram = forged.Datagram();
            for (uint32 k = first; k < first + PerDatagram && k < Packets; ++k) {
                uint32 sequence = descending ? Packets + 1 - k : k + 2; // 2 .. Packets + 1
                PutReliable(datagram, 0, sequence, 1, uint8(sequence));
            }
            auto started = std::chrono::steady_clock::now();
            forged.Send(datagram);
            double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            slowest = std::max(slowest, took);
            seconds += took;
            acknowledged += CountList(&forged.peer()->acknowledgements);
            // The acknowledgements go out so only the packets stay.
            Event event;
            SendOutgoingCommands(forged.host(), &event, 0);
            forged.socket().Drain(0);
        }
        int64_t grew = Heap().live - baseline;
        std::printf("[ figure ] %u one-byte reliable packets behind a gap, %s: %u taken, %" PRIu64
                    " acknowledged, heap +%" PRId64 " bytes, filed in %.3f s (slowest datagram %.2f ms)\n",
                    Packets, descending ? "descending" : "ascending", taken, acknowledged, grew, seconds,
                    slowest * 1000);
        EXPECT_EQ(taken, CountList(&forged.peer()->channels[0].incomingReliableCommands));
        EXPECT_EQ(uint64_t(taken), acknowledged);
        EXPECT_TRUE(forged.Dispatch().empty());

        DatagramBuilder gap = forged.Datagram();
        PutReliable(gap, 0, 1, 1, 1);
        forged.Send(gap);
        uint32 next = 1;
        bool inOrder = true;
        forged.Dispatch([&](const Packet* packet) {
            inOrder = inOrder && packet->dataLength == 1 && packet->data[0] == uint8(next);
            ++next;
        });
        EXPECT_TRUE(inOrder);
        EXPECT_EQ(taken + 2, next);
    }
}

// The same descending flood from a real connection, read by the server's
// own service loop while a second client streams reliable packets to it:
// the stream arrives whole and in order, both stay connected, and the
// server's service calls stay short (printed).
TEST(ReceiveQueues, AFloodingPeerDoesNotStallAStreamingOne) {
    constexpr uint32 Packets = 100000;
    constexpr uint32 PerDatagram = 255;
    constexpr uint32 Stream = 300;
    LoopbackPair pair(4, 2);
    ASSERT_TRUE(pair.connected());
    Address any = Loopback(0);
    Host* attacker = CreateHost(&any, 2, 0, 0);
    Address server = Loopback(HostPort(pair.server()));
    Peer* attackerPeer = ConnectHost(attacker, &server, 2);
    ASSERT_TRUE(PumpUntil({attacker, pair.server(), pair.client()}, [](Host*, const Event& event) {
        if (event.type == EventType::Receive)
            DestroyPacket(event.packet);
    }, [&] { return attackerPeer->state == PeerState::Connected; }));

    uint32 streamed = 0, received = 0, flooded = 0;
    bool inOrder = true, disconnected = false;
    std::vector<double> calls;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((received < Stream || flooded < Packets) && !disconnected && std::chrono::steady_clock::now() < deadline) {
        // A few datagrams of the flood, then one packet of the stream.
        for (int d = 0; d < 8 && flooded < Packets; ++d) {
            DatagramBuilder datagram(attackerPeer->outgoingPeerId, 0, attackerPeer->challenge);
            for (uint32 k = 0; k < PerDatagram && flooded < Packets; ++k, ++flooded)
                PutReliable(datagram, 0, Packets + 1 - flooded, 1, 'f');
            Buffer buffer;
            buffer.data = const_cast<uint8*>(datagram.bytes().data());
            buffer.dataLength = datagram.bytes().size();
            SendSocket(attacker->socket, &server, &buffer, 1);
        }
        if (streamed < Stream) {
            std::string text = "stream " + std::to_string(streamed++);
            EXPECT_EQ(0, SendPacket(pair.clientPeer(), 1,
                                    CreatePacket(text.data(), uint32(text.size()), PacketFlagReliable)));
        }
        for (Host* host : {pair.client(), attacker, pair.server()}) {
            for (int i = 0; i < 1000; ++i) {
                Event event;
                auto started = std::chrono::steady_clock::now();
                int32 result = ServiceHost(host, &event, 0);
                if (host == pair.server())
                    calls.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
                if (result <= 0)
                    break;
                disconnected = disconnected || event.type == EventType::Disconnect;
                if (event.type == EventType::Receive) {
                    if (host == pair.server() && event.channelId == 1) {
                        std::string expected = "stream " + std::to_string(received++);
                        inOrder = inOrder && std::string(reinterpret_cast<char*>(event.packet->data),
                                                          event.packet->dataLength) == expected;
                    }
                    DestroyPacket(event.packet);
                }
            }
        }
    }
    std::sort(calls.begin(), calls.end());
    double slowest = calls.empty() ? 0 : calls.back() * 1000;
    double p99 = calls.empty() ? 0 : calls[calls.size() * 99 / 100] * 1000;
    std::printf("[ figure ] %u descending commands from one peer beside a stream of %u packets: %u streamed "
                "packets arrived, %zu server service calls, 99th percentile %.3f ms, slowest %.3f ms\n",
                Packets, Stream, received, calls.size(), p99, slowest);
    EXPECT_FALSE(disconnected);
    EXPECT_EQ(Stream, received);
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(PeerState::Connected, pair.clientPeer()->state);
    EXPECT_EQ(PeerState::Connected, attackerPeer->state);
    DestroyHost(attacker);
}

// The remote side sets this side's throttle steps with ThrottleConfigure. A
// step up near 2^32 must still only open the throttle (it is at most 32),
// not wrap the sum and close it.
TEST(ForgedThrottle, AHugeStepUpStillOpensTheThrottle) {
    ForgedPeer forged;
    ASSERT_TRUE(forged.connected());
    DatagramBuilder configure = forged.Datagram();
    configure.Begin(ProtocolCommand::ThrottleConfigure, ConnectionChannelId, 0, 2)
        .Put32(5000)
        .Put32(0xFFFFFFFFu)
        .Put32(2)
        .End();
    forged.Send(configure);
    ASSERT_EQ(0xFFFFFFFFu, forged.peer()->packetThrottleAcceleration);
    uint32 before = forged.peer()->packetThrottle;
    // An acknowledgement 10 ms after its command went out: shorter than the
    // round trip of the last interval, so the throttle opens.
    DatagramBuilder acknowledge = forged.Datagram();
    acknowledge.Begin(ProtocolCommand::Acknowledge, ConnectionChannelId, 0, 0).Put32(99).Put32(FixedTime - 10).End();
    forged.Send(acknowledge);
    std::printf("[ figure ] packet throttle %u before, %u after a shorter round trip with step up 2^32-1\n", before,
                forged.peer()->packetThrottle);
    EXPECT_GE(forged.peer()->packetThrottle, before);
    EXPECT_LE(forged.peer()->packetThrottle, forged.peer()->packetThrottleLimit);
}

} // namespace
} // namespace KivoAttack
