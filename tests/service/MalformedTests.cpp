// Malformed, foreign and stale datagrams: the header checks that tie a
// datagram to a live connection, the walk over its commands, forged
// fragments beyond the bounds, and a run of random datagrams.
#include "ServiceSupport.h"

#include <cinttypes>
#include <cstdio>
#include <random>

namespace KivoTest {
namespace {

// What a dropped datagram must leave as it was.
struct Snapshot {
    // An accepted datagram moves the peer's port to the sender's, so a changed port would show
    // that the header checks let it through.
    uint16 port;
    uint32 incomingDataTotal;
    size_t acknowledgements;
    std::vector<PeerState> states;
};
// States are taken for all slots, not just the live one, so a datagram that wrongly opens or
// closes another slot is noticed too.
Snapshot Take(const WiredHost& wired) {
    Snapshot snapshot{wired.peer->address.port, wired.peer->incomingDataTotal, Acks(wired.peer).size(), {}};
    for (uint32 i = 0; i < wired.host->peerCount; ++i)
        snapshot.states.push_back(wired.host->peers[i].state);
    return snapshot;
}

DatagramBuilder& PutPing(DatagramBuilder& builder, uint32 sequence) {
    // The flag asks for an acknowledgement. That makes a Ping a probe in these tests: if it ran,
    // one acknowledgement with its sequence number is queued on the peer.
    return builder.Begin(ProtocolCommand::Ping, ConnectionChannelId, CommandFlagAcknowledge, sequence).End();
}

TEST(ServiceMalformed, DatagramsThatDoNotBelongToTheConnectionAreDropped) {
    WiredHost wired;
    ASSERT_NE(nullptr, wired.Accept());
    Peer* peer = wired.peer;
    const Address stranger{htonl(0x7F000002), wired.from().port};

    struct DropCase {
        const char* name;
        uint16 peerId;
        uint32 challenge;
        Address from;
        size_t cut; // bytes kept, 0 = all
        bool connectBehind;
    };
    // Each row spoils one thing about a datagram that would otherwise reach the peer. 11 bytes is
    // one short of the 12-byte header, the peer count is one past the last valid slot index, and
    // the challenge differs in a single bit.
    const DropCase rows[] = {
        {"11 bytes", peer->incomingPeerId, wired.challenge, wired.from(), 11, false},
        {"peer id equal to the peer count", uint16(wired.host->peerCount), wired.challenge, wired.from(), 0, false},
        {"no peer id and no Connect first", NoPeerId, wired.challenge, wired.from(), 0, true},
        {"another challenge", peer->incomingPeerId, wired.challenge ^ 1u, wired.from(), 0, false},
        {"another host address", peer->incomingPeerId, wired.challenge, stranger, 0, false},
        {"a free slot", 1, wired.challenge, wired.from(), 0, false},
    };
    for (const DropCase& row : rows) {
        SCOPED_TRACE(row.name);
        // Taken anew for each row, so one row's damage is not blamed on the next.
        Snapshot before = Take(wired);
        DatagramBuilder builder(row.peerId, 4000, row.challenge);
        PutPing(builder, 2);
        // The Connect is put behind the Ping. Without a peer id a datagram has to open with the
        // Connect, so its presence further back must not open a slot.
        if (row.connectBehind)
            PutConnectCommand(builder, ProtocolCommand::Connect, 1, ConnectFields());
        std::vector<uint8> bytes = builder.bytes();
        if (row.cut != 0)
            bytes.resize(row.cut);
        // Zero means neither an event nor an error: a bad datagram must not make the service call
        // fail.
        EXPECT_EQ(0, Deliver(wired.host, bytes, row.from, &wired.event));
        Snapshot after = Take(wired);
        EXPECT_EQ(before.port, after.port);
        EXPECT_EQ(before.incomingDataTotal, after.incomingDataTotal);
        // Each row's datagram was built with a Ping, so a rise here means the walk ran although
        // the header should have been refused.
        EXPECT_EQ(before.acknowledgements, after.acknowledgements);
        EXPECT_EQ(before.states, after.states);
    }
}

TEST(ServiceMalformed, TheLivePeerIsRecognisedFromAnotherPort) {
    WiredHost wired;
    ASSERT_NE(nullptr, wired.Accept());
    Peer* peer = wired.peer;
    uint32 total = peer->incomingDataTotal;

    // A bare header: accepted, counted, runs nothing.
    Address moved = Loopback(uint16(wired.from().port + 1));
    EXPECT_EQ(0, Deliver(wired.host, wired.ToPeer().bytes(), moved, &wired.event));
    EXPECT_EQ(moved.port, peer->address.port);
    // The bare header is 12 bytes and counts in full although it holds no command.
    EXPECT_EQ(total + 12, peer->incomingDataTotal);
    EXPECT_TRUE(Acks(peer).empty());

    DatagramBuilder ping = wired.ToPeer();
    PutPing(ping, 2);
    Address again = Loopback(uint16(wired.from().port + 2));
    Deliver(wired.host, ping.bytes(), again, &wired.event);
    EXPECT_EQ(again.port, peer->address.port);
    // The second datagram adds 24 bytes, a 12-byte header and a 12-byte Ping, on top of the first
    // 12.
    EXPECT_EQ(total + 12 + 24, peer->incomingDataTotal);
    EXPECT_EQ(1u, Acks(peer).size());
}

TEST(ServiceMalformed, APingIsAnsweredWithOneAcknowledgementEchoingItsSentTime) {
    WiredHost wired;
    ASSERT_NE(nullptr, wired.Accept());
    // Four different bytes, so a swapped byte order would show in the echoed time.
    DatagramBuilder ping = wired.ToPeer(0x01020304);
    PutPing(ping, 77);
    EXPECT_EQ(0, wired.Send(ping));
    ASSERT_EQ(1u, Acks(wired.peer).size());
    EXPECT_EQ(0x01020304u, Acks(wired.peer)[0]->sentTime);
    EXPECT_EQ(77u, Acks(wired.peer)[0]->command.header.reliableSequenceNumber);

    // Sets the time written into the outgoing header, which the golden bytes below expect as 0A 0B
    // 0C 0D.
    serviceTime = 0x0A0B0C0D;
    wired.peer->lastReceiveTime = serviceTime; // no Ping of its own in this datagram
    SendOutgoingCommands(wired.host, nullptr, 0);
    std::vector<std::vector<uint8>> sent = wired.DrainRemote();
    ASSERT_EQ(1u, sent.size());
    uint8 challenge[4];
    std::memcpy(challenge, &wired.challenge, 4);
    // 32 bytes: a 12-byte header with a command count of 1, the service time and the challenge,
    // then a 20-byte Acknowledge (length 0x14). Its last eight bytes are the Ping's sequence
    // number, 77 or 0x4D, and the Ping's sent time. The challenge is copied as it lies in memory,
    // without byte order conversion.
    std::vector<uint8> golden = {
        0x00, 0x05, 0x00, 0x01, 0x0A, 0x0B, 0x0C, 0x0D, challenge[0], challenge[1], challenge[2], challenge[3],
        0x01, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x4D, 0x01, 0x02, 0x03, 0x04,
    };
    // Has to stop the test on a mismatch, since the lines below index into the sent datagram by
    // fixed offsets.
    ASSERT_EQ(golden.size(), sent[0].size());
    // The reserved byte and the sequence number of an Acknowledge carry nothing.
    golden[15] = sent[0][15];
    std::copy(sent[0].begin() + 20, sent[0].begin() + 24, golden.begin() + 20);
    EXPECT_EQ(golden, sent[0]);
}

TEST(ServiceMalformed, AConnectAndAPingInOneDatagramAreBothAcknowledgedOnTheNewSlot) {
    WiredHost wired;
    // No Accept beforehand: the datagram carries no peer id, and the Connect at its front has to
    // provide the peer that the Ping behind it then runs on.
    DatagramBuilder builder(NoPeerId, 1000, 0xCAFEu);
    PutConnectCommand(builder, ProtocolCommand::Connect, 1, ConnectFields());
    PutPing(builder, 2);
    EXPECT_EQ(0, wired.Send(builder));
    Peer* slot = &wired.host->peers[0];
    EXPECT_EQ(PeerState::AcknowledgingConnect, slot->state);
    // Acknowledgements queue in the order the commands ran, so index 0 is the Connect and index 1
    // the Ping.
    ASSERT_EQ(2u, Acks(slot).size());
    EXPECT_EQ(uint8(ProtocolCommand::Connect), Acks(slot)[0]->command.header.command);
    EXPECT_EQ(uint8(ProtocolCommand::Ping), Acks(slot)[1]->command.header.command);
    EXPECT_EQ(2u, Acks(slot)[1]->command.header.reliableSequenceNumber);
}

// One command of a crafted datagram: a 12-byte header plus `body` zero bytes,
// with its length field overridden when `length` is not 0xFFFFFFFF.
struct RawCommand {
    uint8 code;
    uint8 flags;
    uint32 sequence;
    uint32 body = 0;
    uint32 length = 0xFFFFFFFFu;
};

struct WalkCase {
    std::string name;
    std::vector<RawCommand> commands;
    int announced; // -1: as many as there are
    // The sequence numbers that must be acknowledged, in order. They show which commands the walk
    // reached.
    std::vector<uint32> acknowledged;
};

constexpr uint8 kPing = uint8(ProtocolCommand::Ping);

std::vector<WalkCase> WalkCases() {
    // A command that asks for an acknowledgement gets one even if its code is unknown, and the
    // walk goes on behind it. The Ping with a body shows that the next command is found by the
    // length field and not by the code's usual size. A length of 25 with 12 bytes left ends the
    // walk.
    std::vector<WalkCase> rows = {
        {"3 announced, 2 held", {{kPing, 1, 1}, {kPing, 1, 2}}, 3, {1, 2}},
        {"1 announced, 2 held", {{kPing, 1, 1}, {kPing, 1, 2}}, 1, {1}},
        {"the last runs past the end", {{kPing, 1, 1}, {kPing, 1, 2, 0, 25}}, -1, {1}},
        {"code 0 asks for acknowledgement", {{0, 1, 1}}, -1, {1}},
        {"code 11 asks for acknowledgement", {{11, 1, 1}, {kPing, 1, 2}}, -1, {1, 2}},
        {"code 255 asks for acknowledgement", {{255, 1, 1}}, -1, {1}},
        {"code 11 without the flag", {{11, 0, 1}}, -1, {}},
        {"a Ping with a body", {{kPing, 1, 1, 8}, {kPing, 1, 2}}, -1, {1, 2}},
    };
    // Lengths 0 to 11 are shorter than a command header. The third Ping is well formed and must
    // still go unacknowledged: the walk ends there and does not try to pick up again. A length of
    // 0 would otherwise never advance.
    for (uint32 length = 0; length < 12; ++length)
        rows.push_back({"length " + std::to_string(length) + " ends the walk",
                        {{kPing, 1, 1}, {kPing, 1, 2, 0, length}, {kPing, 1, 3}},
                        -1,
                        {1}});
    // 255 is the most the one-byte count can announce; with 12 bytes each the datagram comes to 12
    // + 3060 = 3072 bytes.
    WalkCase full{"255 commands", {}, -1, {}};
    for (uint32 i = 1; i <= 255; ++i) {
        full.commands.push_back({kPing, 1, i});
        full.acknowledged.push_back(i);
    }
    rows.push_back(full);
    return rows;
}

TEST(ServiceMalformed, TheWalkRunsWhatTheDatagramHoldsAndStopsAtTheFirstBadLength) {
    for (const WalkCase& row : WalkCases()) {
        SCOPED_TRACE(row.name);
        // A fresh host per row, because acknowledgements pile up on the peer and would mix with
        // those of the row before.
        WiredHost wired;
        ASSERT_NE(nullptr, wired.Accept());
        DatagramBuilder builder = wired.ToPeer();
        for (const RawCommand& command : row.commands) {
            builder.Begin(ProtocolCommand(command.code), ConnectionChannelId, command.flags, command.sequence);
            for (uint32 i = 0; i < command.body; ++i)
                builder.Put8(0);
            if (command.length != 0xFFFFFFFFu)
                builder.EndWithLength(command.length);
            else
                builder.End();
        }
        // Overrides the builder's count after all commands are in, so the header can announce more
        // or fewer than the datagram holds.
        if (row.announced >= 0)
            builder.CommandCount(uint8(row.announced));
        EXPECT_EQ(0, wired.Send(builder));
        std::vector<uint32> acknowledged;
        for (Acknowledgement* ack : Acks(wired.peer)) {
            acknowledged.push_back(ack->command.header.reliableSequenceNumber);
            EXPECT_EQ(serviceTime, ack->sentTime);
        }
        EXPECT_EQ(row.acknowledged, acknowledged);
        // A bad length or an unknown code costs the rest of the datagram at most, not the
        // connection.
        EXPECT_EQ(PeerState::Connected, wired.peer->state);
    }
}

struct ForgedFragmentCase {
    const char* name;
    uint32 totalLength;
    uint32 fragmentCount;
    bool accepted;
};
// The rows around 1064 pin the smallest cut at 532 bytes: 1064 is exactly two of them, so a count
// of 3 is too many, while 1065 needs a third. The same division, rounded up, allows the longest
// packet 63073 fragments and not 63074.
const ForgedFragmentCase kForgedFragmentCases[] = {
    {"total 2^32-1", 0xFFFFFFFFu, 1, false},
    {"total 2^31", 0x80000000u, 1, false},
    {"total one past the maximum", MaximumPacketLength + 1, 1, false},
    {"count 0", 1300, 0, false},
    {"count 2^32-1", 1300, 0xFFFFFFFFu, false},
    {"count 2^31", 1300, 0x80000000u, false},
    {"count above the smallest cut", 1064, 3, false},
    {"count at the smallest cut", 1064, 2, true},
    {"one byte more needs a third", 1065, 3, true},
    {"the longest packet", MaximumPacketLength, 63073, true},
    {"the longest packet, one fragment too many", MaximumPacketLength, 63074, false},
};

TEST(ServiceMalformed, ForgedFragmentsBeyondTheBoundsAllocateNothing) {
    for (const ForgedFragmentCase& row : kForgedFragmentCases) {
        SCOPED_TRACE(row.name);
        WiredHost wired;
        ASSERT_NE(nullptr, wired.Accept());
        FragmentFields fields;
        fields.totalLength = row.totalLength;
        fields.fragmentCount = row.fragmentCount;
        DatagramBuilder builder = wired.ToPeer();
        PutFragment(builder, 0, fields, std::string(10, 'f'));
        PutPing(builder, 2);
        EXPECT_EQ(0, wired.Send(builder));
        std::vector<IncomingCommand*> queued = IncomingReliable(wired.peer, 0);
        if (row.accepted) {
            ASSERT_EQ(1u, queued.size());
            EXPECT_EQ(row.totalLength, queued[0]->packet->dataLength);
            // One fragment has arrived, so the rest are outstanding: 1 for a count of 2. The
            // packet already has its full announced length, which is why the bounds must hold
            // before anything is allocated.
            EXPECT_EQ(row.fragmentCount - 1, queued[0]->fragmentsRemaining);
        } else {
            EXPECT_TRUE(queued.empty());
        }
        // The fragment and the Ping are both acknowledged whether or not the fragment was
        // accepted, so a refused one does not end the walk.
        EXPECT_EQ(2u, Acks(wired.peer).size()) << "the walk goes on behind it";
    }
}

// Random bytes and random commands, some of them carrying the live peer's id
// and challenge, must be handled without a fault (the sanitizers watch).
TEST(ServiceMalformed, RandomDatagramsAreHandledWithoutHarm) {
    // A fixed seed keeps the run the same each time, so a failing round can be reached again.
    const uint32 seed = 0x5EED0001u;
    std::printf("random datagrams, seed %" PRIu32 "\n", seed);
    std::mt19937 random(seed);
    // Gives 0 to bound - 1; the bound must not be 0.
    auto below = [&](uint32 bound) { return uint32(random() % bound); };
    const uint32 interesting[] = {0, 1, 2, 3, 11, 12, 20, 31, 32, 33, 44, 532, 576, 1300, 4096, 65535,
                                  MaximumPacketLength, MaximumPacketLength + 1, 0x7FFFFFFFu, 0x80000000u,
                                  0xFFFFFFFEu, 0xFFFFFFFFu};
    // A quarter of the values are fully random, a quarter come from the edge values above, and
    // half are 0 to 7, small enough to pass for real counts, numbers and offsets and so get past
    // the first checks.
    auto field = [&]() -> uint32 {
        uint32 pick = below(4);
        if (pick == 0)
            return uint32(random());
        if (pick == 1)
            return interesting[below(uint32(std::size(interesting)))];
        return below(8);
    };

    WiredHost wired(4);
    ASSERT_NE(nullptr, wired.Accept());
    uint32 reconnects = 0;
    // Clears all slots, since random Connects may have filled others, and throws away what the
    // remote end was sent before it connects again with a new random challenge.
    auto reconnect = [&] {
        for (uint32 i = 0; i < wired.host->peerCount; ++i)
            DisconnectPeerNow(&wired.host->peers[i]);
        wired.DrainRemote(0);
        ++reconnects;
        wired.Accept(ConnectFields(), uint32(random()));
    };
    // Takes queued events and frees their packets, then connects again if a random command has
    // ended the connection. Without that, later rounds would mostly stop at the header checks.
    auto recover = [&] {
        Event event{};
        for (int i = 0; i < 10000 && DispatchIncomingCommands(wired.host, &event) == 1; ++i)
            if (event.type == EventType::Receive)
                DestroyPacket(event.packet);
        if (wired.peer->state != PeerState::Connected)
            reconnect();
    };

    for (int round = 0; round < 4000; ++round) {
        serviceTime += below(40);
        std::vector<uint8> bytes;
        // One round in five is plain noise of 0 to 63 bytes; the others are built as datagrams and
        // then damaged in places.
        if (below(5) == 0) {
            bytes.resize(below(64));
            for (uint8& byte : bytes)
                byte = uint8(random());
        } else {
            // The live id and the right challenge are each used nine times in ten, so about 81% of
            // the built datagrams carry both and get as far as the commands.
            bool live = below(10) != 0;
            uint16 peerId = live ? wired.peer->incomingPeerId : (below(2) != 0 ? NoPeerId : uint16(below(6)));
            uint32 challenge = below(10) != 0 ? wired.challenge : uint32(random());
            DatagramBuilder builder(peerId, serviceTime - below(100), challenge);
            uint32 commands = below(12) == 0 ? 255 : below(6);
            // The size is checked before a command is added, so a 255-command round stops soon
            // after 3800 bytes, and the last command may go a little beyond.
            for (uint32 i = 0; i < commands && builder.bytes().size() < 3800; ++i) {
                uint8 code = uint8(below(13));
                uint8 channel = below(4) == 0 ? ConnectionChannelId : uint8(below(5));
                builder.Begin(ProtocolCommand(code), channel, uint8(below(2)), field());
                uint32 size = CommandSize(ProtocolCommand(code));
                // Commands with fields of their own get their full size, so the handler sees
                // complete if senseless values. Bare ones get 0, 1 or 2 extra fields, making 12,
                // 16 or 20 bytes.
                uint32 fixedPart = size > 12 ? size : 12 + 4 * below(3);
                for (uint32 at = 12; at + 4 <= fixedPart; at += 4)
                    builder.Put32(field());
                uint32 payload = below(3) == 0 ? below(40) : 0;
                for (uint32 at = 0; at < payload; ++at)
                    builder.Put8(uint8(random()));
                // One command in eight lies about its length, which hits the walk's bounds check
                // in the middle of otherwise sound datagrams.
                if (below(8) == 0)
                    builder.EndWithLength(field());
                else
                    builder.End();
            }
            if (below(8) == 0)
                builder.CommandCount(uint8(random()));
            bytes = builder.bytes();
            // Cuts to anything from 0 bytes to the full size; the + 1 makes the uncut length
            // possible.
            if (below(8) == 0)
                bytes.resize(below(uint32(bytes.size()) + 1));
        }
        if (bytes.empty())
            bytes.reserve(1); // the support helper copies from data(), which an empty vector may leave null
        Deliver(wired.host, bytes, below(20) == 0 ? Loopback(9) : wired.from(), &wired.event);
        // Done in about one round of four, so events and undelivered packets build up between
        // calls and later commands meet queues that are not empty.
        if (below(4) == 0)
            recover();
        if (below(16) == 0) {
            // Sends the queued acknowledgements now and then and empties the remote socket, so
            // neither side piles up over 4000 rounds.
            FlushHost(wired.host);
            wired.DrainRemote(0);
        }
    }
    recover();
    std::printf("random datagrams: %" PRIu32 " reconnections\n", reconnects);

    // The host still works.
    reconnect();
    // Built after the unconditional reconnect, because the random commands may have used up
    // sequence numbers or left half a packet on the old connection.
    DatagramBuilder builder = wired.ToPeer();
    PutReliable(builder, 3, 1, "alive");
    wired.Send(builder);
    Event event{};
    bool delivered = false;
    // Other events may come first, so up to 100 are taken. The text is compared before the packet
    // is destroyed, and one match is enough.
    for (int i = 0; i < 100 && DispatchIncomingCommands(wired.host, &event) == 1; ++i) {
        if (event.type == EventType::Receive) {
            delivered |= PacketText(event.packet) == "alive";
            DestroyPacket(event.packet);
        }
    }
    EXPECT_TRUE(delivered);
}

} // namespace
} // namespace KivoTest
