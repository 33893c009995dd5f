// Seed inputs, built from the wire format: valid datagrams of every command
// for the incoming target, reassembly programs for the fragment target, and
// programs of hosts on a link for the link target.
// The corpus generator writes them out; the standalone driver mutates them.
#include "FuzzDriver.h"
#include "FuzzHost.h"
#include "LinkProgram.h"

#include "support/TestSupport.h"

#include <string>

using namespace KivoFuzz;
using KivoTest::BeginFragment;
using KivoTest::ConnectFields;
using KivoTest::DatagramBuilder;
using KivoTest::FragmentFields;
using KivoTest::PutConnectCommand;

namespace {

// Header flags byte values that steer the incoming target (see IncomingFuzzer.cpp).
constexpr uint8 Unpatched = 1;
constexpr uint8 InState(uint8 code) { return uint8(code << 1); }
constexpr uint8 ConnectingState = InState(1);
constexpr uint8 AcknowledgingConnectState = InState(2);
constexpr uint8 DisconnectingState = InState(3);
constexpr uint8 AcknowledgingDisconnectState = InState(4);

// Sent times: the fixture's slot sent its commands at FuzzServiceTime.
constexpr uint32 RemoteTime = 5000;

class Datagram {
public:
    explicit Datagram(uint8 flags = 0, uint16 peerId = 0, uint32 challenge = FuzzChallenge)
        : builder_(peerId, RemoteTime, challenge) {
        flags_ = flags;
    }
    DatagramBuilder& operator*() { return builder_; }
    DatagramBuilder* operator->() { return &builder_; }
    FuzzInput Bytes() const {
        FuzzInput bytes = builder_.bytes();
        bytes[2] = flags_;
        return bytes;
    }

private:
    DatagramBuilder builder_;
    uint8 flags_;
};

void PutConnect(DatagramBuilder& builder, ProtocolCommand code, uint32 sequence, uint32 channelCount,
                uint16 mtu = 1400) {
    ConnectFields fields;
    fields.outgoingPeerId = FuzzRemotePeerId;
    fields.mtu = mtu;
    fields.channelCount = channelCount;
    PutConnectCommand(builder, code, sequence, fields);
}

void PutAcknowledge(DatagramBuilder& builder, uint8 channelId, uint32 sequence, uint32 sentTime = FuzzServiceTime) {
    builder.Begin(ProtocolCommand::Acknowledge, channelId, 0, 0).Put32(sequence).Put32(sentTime).End();
}

void PutReliable(DatagramBuilder& builder, uint8 channelId, uint32 sequence, const std::string& payload) {
    builder.Begin(ProtocolCommand::SendReliable, channelId, CommandFlagAcknowledge, sequence)
        .PutBytes(payload.data(), payload.size())
        .End();
}

void PutUnreliable(DatagramBuilder& builder, uint8 channelId, uint32 reliable, uint32 unreliable,
                   const std::string& payload) {
    builder.Begin(ProtocolCommand::SendUnreliable, channelId, 0, reliable)
        .Put32(unreliable)
        .PutBytes(payload.data(), payload.size())
        .End();
}

void PutFragment(DatagramBuilder& builder, uint8 channelId, uint32 start, uint32 count, uint32 number,
                 uint32 total, uint32 offset, uint32 length) {
    BeginFragment(builder, channelId, FragmentFields{start, count, number, total, offset});
    for (uint32 i = 0; i < length; ++i)
        builder.Put8(uint8(offset + i));
    builder.End();
}

void PutPlain(DatagramBuilder& builder, ProtocolCommand code, uint8 flags) {
    builder.Begin(code, ConnectionChannelId, flags, 3).End();
}

// A reassembly program for the fragment target (layout in FragmentFuzzer.cpp).
class ProgramBuilder {
public:
    explicit ProgramBuilder(uint8 fragmentSize) { bytes_.push_back(fragmentSize); }
    // totalKind indexes the table of lengths; countMode 0 conforming, 2 forged.
    ProgramBuilder& Announce(uint8 totalKind, uint8 countMode, uint8 forgedIndex, uint32 start) {
        bytes_.push_back(uint8(totalKind | countMode << 4));
        if (countMode == 2 || countMode == 3)
            bytes_.push_back(forgedIndex);
        if (start >= 1 && start <= 64) {
            bytes_.push_back(uint8(start - 1));
        } else {
            bytes_.push_back(0xF0);
            for (int shift = 24; shift >= 0; shift -= 8)
                bytes_.push_back(uint8(start >> shift));
        }
        return *this;
    }
    ProgramBuilder& Op(std::initializer_list<uint8> bytes) {
        bytes_.insert(bytes_.end(), bytes);
        return *this;
    }
    ProgramBuilder& Whole(uint8 slot, bool reverse = false, int leaveOut = -1) {
        return Op({uint8((reverse ? 5 : 4) | slot << 3), uint8(leaveOut < 0 ? 0 : 0x80 | leaveOut)});
    }
    ProgramBuilder& One(uint8 slot, uint8 number, uint8 variant = 0) {
        return Op({uint8(slot << 3), number, variant});
    }
    ProgramBuilder& Drain() { return Op({6}); }
    FuzzInput Bytes() const { return bytes_; }

private:
    FuzzInput bytes_;
};

// Table indices of the fragment target's lengths.
enum : uint8 {
    Length1300 = 6,
    Length5000 = 7,
    Length65536 = 8,
    Length1MiB = 9,
    LengthLimit = 10,
    LengthPastLimit = 11,
    Length2Pow31 = 12,
    LengthMax = 13,
    Length100 = 2,
};

// A program for the link target (layout in LinkProgram.h).
class LinkProgramBuilder {
public:
    explicit LinkProgramBuilder(uint8 start = 0) { bytes_.push_back(start); }
    LinkProgramBuilder& Op(LinkOp op, std::initializer_list<uint8> arguments) {
        bytes_.push_back(uint8(op));
        bytes_.insert(bytes_.end(), arguments);
        return *this;
    }
    // Bandwidths, timeouts, steps and waits are indices into their tables.
    LinkProgramBuilder& Create(uint8 host, uint8 slots = 2, uint8 incoming = 0, uint8 outgoing = 0) {
        return Op(OpCreateHost, {host, uint8(slots - 1), incoming, outgoing});
    }
    LinkProgramBuilder& Connect(uint8 host, uint8 target, uint8 channels = 4) {
        return Op(OpConnect, {host, target, uint8(channels - 1)});
    }
    // The (connected)-th connected peer of host.
    static uint8 PeerOf(uint8 host, uint8 connected = 0) { return uint8(host | connected << 3); }
    // Length classes: 0 tiny, 1-3 small, 4 about one datagram, 5 a few
    // fragments, 6 many, 7 large.
    static uint8 Kind(bool reliable, uint8 lengthClass, bool resized = false) {
        return uint8((reliable ? 1 : 0) | lengthClass << 1 | (resized ? 0x10 : 0));
    }
    LinkProgramBuilder& Send(uint8 peer, uint8 channel, uint8 kind, uint8 length) {
        return Op(OpSend, {peer, channel, kind, length});
    }
    LinkProgramBuilder& Run(uint8 rounds, uint8 step = 0) { return Op(OpRun, {uint8(rounds - 1), step}); }
    LinkProgramBuilder& Service(uint8 host, uint8 timeout) { return Op(OpService, {host, timeout}); }
    LinkProgramBuilder& Wait(uint8 wait) { return Op(OpWait, {wait}); }
    LinkProgramBuilder& Impair(uint8 direction, uint8 loss, uint8 duplicate, uint8 reorder, uint8 truncate = 0,
                               uint8 pad = 0, uint8 corrupt = 0) {
        return Op(OpImpair, {direction, loss, duplicate, reorder, truncate, pad, corrupt});
    }
    LinkProgramBuilder& Disconnect(uint8 peer, LinkDisconnect how) { return Op(OpDisconnect, {peer, uint8(how)}); }
    LinkProgramBuilder& Settle() { return Op(OpSettle, {}); }
    // Two hosts, 0 connected to 1 with `channels` channels.
    LinkProgramBuilder& Pair(uint8 channels = 4, uint8 incoming = 0, uint8 outgoing = 0) {
        return Create(0, 2, incoming, outgoing).Create(1, 2, incoming, outgoing).Connect(0, 1, channels).Run(4);
    }
    FuzzInput Bytes() const { return bytes_; }

private:
    FuzzInput bytes_;
};

// Directions of the link target: datagrams from host a to host b.
constexpr uint8 Direction(uint8 from, uint8 to) { return uint8(from + 3 * to); }
constexpr uint8 EveryDirection = 0xFF;

} // namespace

std::vector<FuzzInput> IncomingSeedInputs() {
    std::vector<FuzzInput> seeds;
    auto add = [&](Datagram& datagram) { seeds.push_back(datagram.Bytes()); };

    { // A header alone.
        Datagram d;
        add(d);
    }
    { // Connect from a new connection, alone and followed by a Ping.
        Datagram d(Unpatched, NoPeerId, 0x0BADCAFE);
        PutConnect(*d, ProtocolCommand::Connect, 1, 2);
        add(d);
        PutPlain(*d, ProtocolCommand::Ping, CommandFlagAcknowledge);
        add(d);
    }
    { // The accepting side's answer to slot 0's Connect #2.
        Datagram d(ConnectingState);
        PutAcknowledge(*d, ConnectionChannelId, 2);
        PutConnect(*d, ProtocolCommand::VerifyConnect, 1, FuzzChannelCount, 1200);
        add(d);
    }
    { // The acknowledgement that completes slot 0's VerifyConnect #2, or its Disconnect #2.
        Datagram a(AcknowledgingConnectState);
        PutAcknowledge(*a, ConnectionChannelId, 2);
        add(a);
        Datagram b(DisconnectingState);
        PutAcknowledge(*b, ConnectionChannelId, 2);
        add(b);
    }
    { // Acknowledgements of everything slot 0 sent.
        Datagram d;
        PutAcknowledge(*d, ConnectionChannelId, 1, FuzzServiceTime - 40);
        PutAcknowledge(*d, 0, 1, FuzzServiceTime - 40);
        PutAcknowledge(*d, 1, 1);
        PutAcknowledge(*d, 1, 2);
        add(d);
    }
    { // Reliable data: in order, out of order, a duplicate.
        Datagram d;
        PutReliable(*d, 0, 1, "first");
        PutReliable(*d, 0, 3, "third");
        PutReliable(*d, 0, 2, "second");
        PutReliable(*d, 0, 2, "again");
        PutReliable(*d, 3, 1, std::string(1300, 'r'));
        add(d);
    }
    { // Unreliable data, in sequence and behind a reliable one.
        Datagram d;
        PutUnreliable(*d, 2, 0, 1, "u1");
        PutUnreliable(*d, 2, 0, 2, "u2");
        PutReliable(*d, 2, 1, "r1");
        PutUnreliable(*d, 2, 1, 3, "u3");
        add(d);
    }
    { // A packet of three fragments in one datagram, and the first two alone.
        Datagram d;
        PutFragment(*d, 4, 1, 3, 1, 1300, 532, 532);
        PutFragment(*d, 4, 1, 3, 2, 1300, 1064, 236);
        add(d);
        PutFragment(*d, 4, 1, 3, 0, 1300, 0, 532);
        add(d);
    }
    { // A fragment of the largest packet a receiver reassembles.
        Datagram d;
        PutFragment(*d, 5, 1, (MaximumPacketLength + 531) / 532, 0, MaximumPacketLength, 0, 64);
        add(d);
    }
    { // Bandwidth and throttle settings.
        Datagram d;
        d->Begin(ProtocolCommand::BandwidthLimit, ConnectionChannelId, 0, 4).Put32(65536).Put32(131072).End();
        d->Begin(ProtocolCommand::ThrottleConfigure, ConnectionChannelId, 0, 5).Put32(1000).Put32(4).Put32(8).End();
        add(d);
    }
    { // A Ping; an unknown code asking for acknowledgement.
        Datagram d;
        PutPlain(*d, ProtocolCommand::Ping, CommandFlagAcknowledge);
        d->Begin(ProtocolCommand(11), ConnectionChannelId, CommandFlagAcknowledge, 4).End();
        add(d);
    }
    { // Disconnect, acknowledged or not, with commands behind it.
        Datagram a;
        PutPlain(*a, ProtocolCommand::Disconnect, CommandFlagAcknowledge);
        PutReliable(*a, 0, 1, "late");
        PutFragment(*a, 1, 1, 2, 0, 600, 0, 532);
        PutPlain(*a, ProtocolCommand::Disconnect, CommandFlagAcknowledge);
        add(a);
        Datagram b;
        PutPlain(*b, ProtocolCommand::Disconnect, 0);
        PutConnect(*b, ProtocolCommand::Connect, 2, 1);
        add(b);
        Datagram unpatched(Unpatched, 0, 0x0BADCAFE); // the right slot, a new challenge: refused whole
        PutPlain(*unpatched, ProtocolCommand::Disconnect, 0);
        add(unpatched);
        Datagram c(AcknowledgingDisconnectState);
        PutPlain(*c, ProtocolCommand::Disconnect, CommandFlagAcknowledge);
        PutPlain(*c, ProtocolCommand::Ping, CommandFlagAcknowledge);
        add(c);
    }
    { // As many commands as a sender puts in one datagram.
        Datagram d;
        for (uint32 i = 0; i < MaximumCommandsPerDatagram; ++i)
            PutReliable(*d, uint8(i % FuzzChannelCount), 1 + i / FuzzChannelCount, "x");
        add(d);
    }
    return seeds;
}

std::vector<FuzzInput> FragmentSeedInputs() {
    std::vector<FuzzInput> seeds;
    // Four conforming packets delivered whole, in order and in reverse.
    for (bool reverse : {false, true})
        seeds.push_back(ProgramBuilder(0)
                            .Announce(Length1300, 0, 0, 1)
                            .Announce(Length5000, 0, 0, 4)
                            .Announce(Length65536, 0, 0, 14)
                            .Announce(Length100, 0, 0, 138)
                            .Whole(0, reverse)
                            .Whole(1, reverse)
                            .Whole(2, reverse)
                            .Whole(3, reverse)
                            .Drain()
                            .Bytes());
    // A missing fragment blocks everything behind it until it comes.
    seeds.push_back(ProgramBuilder(1)
                        .Announce(Length5000, 0, 0, 1)
                        .Announce(Length1300, 0, 0, 5)
                        .Announce(Length100, 0, 0, 7)
                        .Announce(Length100, 0, 0, 8)
                        .Whole(0, false, 2)
                        .Whole(1)
                        .Drain()
                        .One(0, 2)
                        .Drain()
                        .Bytes());
    // Duplicates, overlaps, wrong totals and counts, offsets past the end and past 2^32.
    seeds.push_back(ProgramBuilder(0)
                        .Announce(Length1300, 0, 0, 1)
                        .Announce(Length1300, 0, 0, 4)
                        .Announce(Length1300, 0, 0, 7)
                        .Announce(Length1300, 0, 0, 10)
                        .One(0, 0)
                        .One(0, 0)
                        .Op({0, 1, 4, 0x80})
                        .Op({0, 1, 0x08, 3})
                        .Op({0, 2, 0x10})
                        .Op({0, 3, 0})
                        .Op({0, 2, 6, 10, 20})
                        .Op({0, 2, 7, 0, 200})
                        .One(0, 2)
                        .One(0, 1)
                        .Drain()
                        .Bytes());
    // Announcements beyond what a receiver accepts, and at the limit.
    for (uint8 kind : {LengthMax, Length2Pow31, LengthPastLimit, LengthLimit, Length1MiB})
        seeds.push_back(ProgramBuilder(2)
                            .Announce(kind, 2, 0, 1)
                            .Announce(kind, 2, 2, 2)
                            .Announce(kind, 2, 3, 3)
                            .Announce(kind, 0, 0, 4)
                            .One(0, 0)
                            .One(1, 0)
                            .One(2, 0)
                            .One(3, 0)
                            .One(3, 1)
                            .Drain()
                            .Bytes());
    // Starts near the top of the sequence space.
    seeds.push_back(ProgramBuilder(0)
                        .Announce(Length5000, 0, 0, 0xFFFFFFF8u)
                        .Announce(Length1300, 0, 0, 0xFFFFFFFFu)
                        .Announce(Length100, 0, 0, 2)
                        .Announce(Length100, 0, 0, 3)
                        .Whole(0)
                        .Drain()
                        .Whole(1)
                        .Whole(2)
                        .Drain()
                        .Bytes());
    return seeds;
}

std::vector<FuzzInput> LinkSeedInputs() {
    using B = LinkProgramBuilder;
    std::vector<FuzzInput> seeds;
    const uint8 a = B::PeerOf(0), b = B::PeerOf(1);
    // Streams both ways on every kind of channel, then a settled link.
    seeds.push_back(B()
                        .Pair()
                        .Send(a, 0, B::Kind(true, 1), 20)
                        .Send(a, 0, B::Kind(true, 0), 0)
                        .Send(a, 1, B::Kind(false, 1), 60)
                        .Send(a, 1, B::Kind(true, 4), 90)
                        .Send(a, 2, B::Kind(true, 5), 40)
                        .Send(a, 3, B::Kind(false, 5, true), 7)
                        .Send(b, 0, B::Kind(true, 6), 3)
                        .Send(b, 1, B::Kind(false, 2), 9)
                        .Send(a, 2, B::Kind(true, 2, true), 200)
                        .Run(8, 2)
                        .Op(OpPull, {a, 0})
                        .Send(b, 5, B::Kind(true, 1), 1)
                        .Settle()
                        .Bytes());
    // The extension table: limits and time-outs, figures, and a connection
    // that lingers until what it queued is acknowledged.
    seeds.push_back(B()
                        .Pair()
                        .Op(OpExtensions, {a, ExtensionReceiveLimit, 3})
                        .Op(OpExtensions, {a, ExtensionHostTimeouts, 40})
                        .Op(OpExtensions, {b, ExtensionPeerTimeout, 60})
                        .Send(a, 0, B::Kind(true, 5), 40)
                        .Send(a, 1, B::Kind(false, 1), 6)
                        .Op(OpExtensions, {a, ExtensionDisconnectLater, 0})
                        .Send(a, 0, B::Kind(true, 1), 3)
                        .Run(8, 2)
                        .Op(OpExtensions, {a, ExtensionFigures, 0})
                        .Op(OpExtensions, {b, ExtensionFigures, 0})
                        .Settle()
                        .Bytes());
    // Transports (a large window with congestion control, and a large window
    // alone) through a lossy, reordering link, streams both ways.
    seeds.push_back(B(4)
                        .Impair(EveryDirection, 30, 20, 40, 0, 0)
                        .Create(0, uint8(2 | 1 << 4))
                        .Create(1, uint8(2 | 2 << 4))
                        .Connect(0, 1, 3)
                        .Run(4)
                        .Send(a, 0, B::Kind(true, 6), 60)
                        .Send(a, 1, B::Kind(false, 1), 20)
                        .Send(b, 0, B::Kind(true, 5), 80)
                        .Run(16, 4)
                        .Run(16, 5)
                        .Settle()
                        .Bytes());
    // A lossy, duplicating, reordering link that cuts and pads datagrams.
    seeds.push_back(B(4)
                        .Impair(EveryDirection, 60, 40, 80, 20, 20)
                        .Pair(3)
                        .Run(8, 4)
                        .Send(a, 0, B::Kind(true, 6), 40)
                        .Send(a, 1, B::Kind(true, 1), 5)
                        .Send(a, 2, B::Kind(false, 1), 6)
                        .Send(b, 0, B::Kind(true, 5), 100)
                        .Run(16, 4)
                        .Run(16, 5)
                        .Settle()
                        .Bytes());
    // Bandwidth limits, their shares and the packet throttle: unreliable
    // bursts over seconds of the clock.
    seeds.push_back(B()
                        .Create(0, 3, 4, 3)
                        .Create(1, 2, 3, 5)
                        .Create(2, 2, 0, 2)
                        .Connect(0, 1, 2)
                        .Connect(2, 0, 2)
                        .Run(6, 3)
                        .Op(OpLimitBandwidth, {0, 3, 2})
                        .Op(OpConfigureThrottle, {a, 3, 8, 1})
                        .Send(a, 0, B::Kind(false, 3), 250)
                        .Send(a, 0, B::Kind(false, 3), 250)
                        .Send(a, 0, B::Kind(false, 3), 250)
                        .Send(a, 1, B::Kind(true, 6), 20)
                        .Op(OpBroadcast, {0, 1, B::Kind(false, 2), 30})
                        .Wait(4)
                        .Op(OpThrottleBandwidth, {0})
                        .Run(10, 6)
                        .Op(OpPing, {a})
                        .Send(a, 0, B::Kind(false, 3), 250)
                        .Wait(5)
                        .Run(10, 7)
                        .Op(OpLimitBandwidth, {1, 0, 0})
                        .Settle()
                        .Bytes());
    // Time-outs: a link that goes dead one way, then both; connections to a
    // closed port and to port 0; a long service call.
    seeds.push_back(B()
                        .Pair()
                        .Send(a, 0, B::Kind(true, 5), 10)
                        .Impair(Direction(0, 1), 255, 0, 0)
                        .Run(4, 5)
                        .Wait(6)
                        .Run(8, 7)
                        .Connect(1, 3)
                        .Connect(1, 4)
                        .Impair(EveryDirection, 255, 0, 0)
                        .Service(1, 6)
                        .Service(0, 7)
                        .Run(4, 7)
                        .Bytes());
    // The three ways to end a connection, and each from inside an event.
    seeds.push_back(B()
                        .Create(0, 4)
                        .Create(1, 4)
                        .Connect(0, 1)
                        .Connect(0, 1)
                        .Connect(0, 1)
                        .Connect(1, 0)
                        .Run(4)
                        .Send(a, 0, B::Kind(true, 1), 4)
                        .Disconnect(B::PeerOf(0, 0), DisconnectGracefully)
                        .Disconnect(B::PeerOf(0, 1), DisconnectNow)
                        .Disconnect(B::PeerOf(1, 2), DisconnectReset)
                        .Run(3)
                        .Send(a, 0, B::Kind(true, 1), 4)
                        .Disconnect(B::PeerOf(1, 0), DisconnectNowInEvent)
                        .Run(3)
                        .Send(b, 0, B::Kind(true, 1), 4)
                        .Disconnect(B::PeerOf(0, 0), DisconnectGracefullyInEvent)
                        .Run(3)
                        .Wait(7)
                        .Run(4, 7)
                        .Connect(0, 1, 1)
                        .Op(OpDeliver, {Direction(0, 1), 0})
                        .Service(1, 0)
                        .Disconnect(B::PeerOf(0, 0) | 4, DisconnectGracefully)
                        .Disconnect(B::PeerOf(1, 0) | 4, DisconnectGracefully)
                        .Run(4)
                        .Bytes());
    // Clock jumps during a transfer: a start just before the clock wraps,
    // back, a day on, half the clock's range on.
    seeds.push_back(B(2)
                        .Pair(2)
                        .Send(a, 0, B::Kind(true, 6), 80)
                        .Run(4, 4)
                        .Op(OpSetTime, {4})
                        .Run(4, 4)
                        .Op(OpSetTime, {6})
                        .Run(4, 4)
                        .Op(OpSetTime, {7})
                        .Run(4, 4)
                        .Op(OpSetTime, {5})
                        .Send(b, 1, B::Kind(true, 2), 8)
                        .Settle()
                        .Bytes());
    // A host that connects to itself, and one that is destroyed and made
    // again while datagrams to it are on their way.
    seeds.push_back(B()
                        .Create(0, 3)
                        .Connect(0, 0, 2)
                        .Run(6)
                        .Send(a, 1, B::Kind(true, 5), 3)
                        .Create(1)
                        .Connect(1, 0)
                        .Run(4)
                        .Send(b, 0, B::Kind(true, 5), 50)
                        .Op(OpDestroyHost, {1})
                        .Run(2)
                        .Create(1, 1)
                        .Run(4)
                        .Send(a, 0, B::Kind(true, 2), 1)
                        .Settle()
                        .Bytes());
    // Fragments handed over as coalesced runs, held datagrams, tampering:
    // one datagram cut short, one padded past the longest a host reads.
    seeds.push_back(B()
                        .Pair(1)
                        .Send(a, 0, B::Kind(true, 6), 30)
                        .Op(OpFlush, {0})
                        .Op(OpDeliver, {Direction(0, 1), 0x80 | 20})
                        .Op(OpTamper, {Direction(0, 1), TamperDuplicate, 0, 0})
                        .Op(OpTamper, {Direction(0, 1), TamperTruncate, 40, 0})
                        .Op(OpTamper, {Direction(0, 1), TamperToBack, 0, 0})
                        .Op(OpTamper, {Direction(0, 1), TamperPad, 0xFF, 7})
                        .Op(OpTamper, {Direction(0, 1), TamperToBack, 0, 0})
                        .Op(OpTamper, {Direction(0, 1), TamperDrop, 0, 0})
                        .Op(OpDeliver, {Direction(0, 1), 0x80 | 63})
                        .Service(1, 4)
                        .Run(8, 2)
                        .Settle()
                        .Bytes());
    // A link that corrupts datagrams.
    seeds.push_back(B()
                        .Impair(EveryDirection, 0, 0, 0, 0, 0, 30)
                        .Pair()
                        .Send(a, 0, B::Kind(true, 5), 10)
                        .Send(b, 1, B::Kind(false, 1), 10)
                        .Op(OpTamper, {Direction(0, 1), TamperCorrupt, 3, 0x80})
                        .Run(16, 3)
                        .Bytes());
    // A random source that fails, broadcasts to several peers, and service
    // calls that wait.
    seeds.push_back(B(1)
                        .Create(0, 4)
                        .Create(1)
                        .Create(2)
                        .Op(OpFailRandom, {9})
                        .Connect(1, 0)
                        .Op(OpFailRandom, {3})
                        .Connect(1, 0)
                        .Connect(2, 0)
                        .Run(5)
                        .Op(OpBroadcast, {0, 0, B::Kind(true, 1), 3})
                        .Op(OpBroadcast, {0, 1, B::Kind(false, 4), 100})
                        .Op(OpBroadcast, {0, 0, B::Kind(false, 7), 0xFF})
                        .Service(0, 5)
                        .Service(1, 4)
                        .Service(2, 6)
                        .Run(4, 2)
                        .Settle()
                        .Bytes());
    // A lone packet to a host whose wait finds it: handed out before it is
    // acknowledged. Then a packet sampled into the throttle by hand.
    seeds.push_back(B()
                        .Pair(1)
                        .Send(a, 0, B::Kind(true, 1), 2)
                        .Op(OpFlush, {0})
                        .Op(OpDeliver, {Direction(0, 1), 0})
                        .Service(1, 4)
                        .Op(OpThrottlePeer, {b, 10})
                        .Op(OpThrottlePeer, {b, 200})
                        .Run(2)
                        .Bytes());
    {
        // Long queues behind a lost datagram, filled out of order: a hundred
        // reliable packets on channel 0, then a hundred unreliable ones
        // behind one reliable packet on channel 1. Of each burst the first
        // datagram is lost and the second arrives last. Then forty datagrams
        // of one length, handed over as one coalesced run.
        B program;
        program.Pair(2);
        for (int burst = 0; burst < 2; ++burst) {
            if (burst == 1)
                program.Send(a, 1, B::Kind(true, 1), 0);
            for (int i = 0; i < 100; ++i)
                program.Send(a, uint8(burst), B::Kind(burst == 0, 1), 0);
            program.Op(OpFlush, {0})
                .Op(OpTamper, {Direction(0, 1), TamperDrop, 0, 0})
                .Op(OpTamper, {Direction(0, 1), TamperToBack, 0, 0})
                .Op(OpDeliver, {Direction(0, 1), 63})
                .Service(1, 0);
        }
        for (int i = 0; i < 40; ++i)
            program.Send(a, 1, B::Kind(false, 3), 248);
        program.Op(OpFlush, {0}).Op(OpDeliver, {Direction(0, 1), 0x80 | 63}).Service(1, 0).Settle();
        seeds.push_back(program.Bytes());
    }
    // A duplicate of a Connect that reaches the accepting host after it was
    // made again: the new host takes up the old connection's challenge.
    seeds.push_back(B()
                        .Create(0)
                        .Create(1)
                        .Connect(0, 1)
                        .Op(OpFlush, {0})
                        .Op(OpTamper, {Direction(0, 1), TamperDuplicate, 0, 0})
                        .Op(OpDeliver, {Direction(0, 1), 0})
                        .Service(1, 0)
                        .Op(OpDeliver, {Direction(1, 0), 7})
                        .Service(0, 0)
                        .Op(OpTamper, {Direction(0, 1), TamperToBack, 0, 0})
                        .Op(OpDeliver, {Direction(0, 1), 0})
                        .Service(1, 0)
                        .Send(b, 0, B::Kind(true, 1), 3)
                        .Op(OpDestroyHost, {1})
                        .Create(1)
                        .Op(OpDeliver, {Direction(0, 1), 0})
                        .Run(4)
                        .Send(b, 0, B::Kind(true, 1), 4)
                        .Run(4)
                        .Bytes());
    // The interface's socket helpers.
    seeds.push_back(B()
                        .Op(OpSockets, {SocketsStream, 2})
                        .Op(OpSockets, {SocketsStream, 1})
                        .Op(OpSockets, {SocketsDatagram, 3 | 2 << 3})
                        .Op(OpSockets, {SocketsDatagram, 4 | 7 << 3})
                        .Op(OpSockets, {SocketsBroken, 0})
                        .Op(OpSockets, {SocketsResolve, 0})
                        .Op(OpSockets, {SocketsResolve, 1})
                        .Op(OpSockets, {SocketsResolve, 3})
                        .Op(OpSockets, {SocketsName, 3})
                        .Op(OpSockets, {SocketsName, 63})
                        .Bytes());
    return seeds;
}

// What the secure target feeds each input to (its first byte): a foreign
// datagram, a payload to seal, token bytes, cookie bytes, key text, a key
// file, packet numbers for the replay window.
std::vector<FuzzInput> SecureSeedInputs() {
    auto with = [](uint8 what, const std::string& text) {
        FuzzInput input{what};
        input.insert(input.end(), text.begin(), text.end());
        return input;
    };
    std::vector<FuzzInput> seeds;
    seeds.push_back(with(0, std::string(12, '\0') + std::string(40, 'x')));
    seeds.push_back(with(1, "a reliable packet's bytes"));
    seeds.push_back(with(2, std::string(1, '\1') + std::string(340, 't')));
    seeds.push_back(with(3, "hello from a client"));
    seeds.push_back(with(4, "kivo-ed25519-public:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"));
    seeds.push_back(with(5, "# comment\nkivo-ed25519-secret:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"));
    seeds.push_back(with(5, "\x01 a key pair written and read back"));
    seeds.push_back(with(6, "\x41\x42\x42\x3f\x81\x00\x00\x10\x00\x40\x39\x90\x01\x02\x03\x04\x41"));
    // Handshake datagrams: a hello and an initiate with a valid cookie to a
    // server (plain and token-taking), and a cookie, an accept and a
    // refusal to a connecting client.
    for (uint8 steer : {0x04, 0x10, 0x12, 0x01, 0x05, 0x07, 0x09, 0x21}) {
        FuzzInput input{7, steer};
        input.resize(2 + 111 + 340, 0x11);
        seeds.push_back(input);
    }
    return seeds;
}
