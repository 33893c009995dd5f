// Acknowledgements: round-trip measurement and the throttle interval,
// retiring the acknowledged command, and the two state changes that wait for
// an acknowledgement. The service time is set directly so every sample is
// exact.
#include "ServiceSupport.h"

#include "host/Transport.h"
#include "peer/Congestion.h"

#include <algorithm>
#include <random>

namespace KivoTest {
namespace {

constexpr uint32 kNow = 100000;

// Acknowledges the peer's latest sent command `roundTrip` ms after it left,
// echoing that transmission's time as a receiver does.
void AcknowledgeLatest(WiredHost& wired, Peer* peer, uint32 roundTrip) {
    const OutgoingCommand* sent = SentReliable(peer).back();
    const uint32 sentAt = sent->sentTime;
    serviceTime = sentAt + roundTrip;
    DatagramBuilder builder(peer->incomingPeerId, serviceTime, wired.challenge);
    PutAcknowledge(builder, sent->command.header.channelId, SequenceOf(sent), sentAt);
    wired.Send(builder);
}

// A ping leaves the connected peer at `at`.
void PingAt(WiredHost& wired, Peer* peer, uint32 at) {
    serviceTime = at;
    PingPeer(peer);
    SendOutgoingCommands(wired.host, nullptr, 0);
}

// A connection accepted by a host given `settings`, its handshake's
// datagrams read; null when the host refused the settings or the connection.
Peer* AcceptOnTransport(WiredHost& wired, const TransportSettings& settings) {
    if (SetHostTransport(wired.host, &settings, sizeof settings) != 0)
        return nullptr;
    Peer* peer = wired.Accept();
    if (peer != nullptr)
        wired.DrainRemote(0);
    return peer;
}

struct RoundTripCase {
    const char* name;
    std::vector<uint32> samples; // the first from the handshake, then pings 10 ms apart
    uint32 roundTripTime, variance;
    uint32 lastRoundTripTime, lowestRoundTripTime, lastVariance, highestVariance;
};
// The first sample replaces the start estimate, with half of it as the
// variance; the smoothing goes on from there.
const RoundTripCase kRoundTripCases[] = {
    {"100", {100}, 100, 50, 100, 100, 50, 50},
    {"900", {900}, 900, 450, 900, 900, 450, 450},
    {"500", {500}, 500, 250, 500, 500, 250, 250},
    {"100 then 100", {100, 100}, 100, 38, 100, 100, 50, 50},
    {"100 then 20", {100, 20}, 90, 55, 100, 90, 50, 55},
    {"beyond the longest sample", {LongestRoundTripSample + 4000}, LongestRoundTripSample, LongestRoundTripSample / 2,
     LongestRoundTripSample, LongestRoundTripSample, LongestRoundTripSample / 2, LongestRoundTripSample / 2},
};

TEST(ServiceAcknowledge, TheFirstSampleReplacesTheStartEstimate) {
    for (const RoundTripCase& row : kRoundTripCases) {
        SCOPED_TRACE(row.name);
        WiredHost wired;
        Peer* peer = wired.Offer();
        ASSERT_NE(nullptr, peer);
        ASSERT_EQ(500u, peer->roundTripTime);
        uint32 sentAt = serviceTime;
        for (size_t i = 0; i < row.samples.size(); ++i) {
            if (i > 0)
                PingAt(wired, peer, sentAt += 10);
            AcknowledgeLatest(wired, peer, row.samples[i]); // the first completes the connection
        }
        EXPECT_EQ(PeerState::Connected, peer->state);
        EXPECT_EQ(row.roundTripTime, peer->roundTripTime);
        EXPECT_EQ(row.variance, peer->roundTripTimeVariance);
        EXPECT_EQ(row.lastRoundTripTime, peer->lastRoundTripTime);
        EXPECT_EQ(row.lowestRoundTripTime, peer->lowestRoundTripTime);
        EXPECT_EQ(row.lastVariance, peer->lastRoundTripTimeVariance);
        EXPECT_EQ(row.highestVariance, peer->highestRoundTripTimeVariance);
        EXPECT_EQ(serviceTime, peer->lastReceiveTime);
    }
}

TEST(ServiceAcknowledge, ANewThrottleIntervalOpensAfterItsLength) {
    WiredHost wired;
    Peer* peer = wired.Offer();
    ASSERT_NE(nullptr, peer);
    AcknowledgeLatest(wired, peer, 100); // 100 / 50, the interval opens
    const uint32 opened = serviceTime;
    EXPECT_EQ(opened, peer->packetThrottleEpoch);
    PingAt(wired, peer, opened + 4899);
    AcknowledgeLatest(wired, peer, 100); // 100 / 38, same interval
    EXPECT_EQ(opened, peer->packetThrottleEpoch);
    EXPECT_EQ(100u, peer->lastRoundTripTime);
    PingAt(wired, peer, opened + 4900);
    AcknowledgeLatest(wired, peer, 180); // 110 / 46, the interval renews
    EXPECT_EQ(opened + 5080, peer->packetThrottleEpoch);
    EXPECT_EQ(100u, peer->lastRoundTripTime);
    EXPECT_EQ(50u, peer->lastRoundTripTimeVariance);
    EXPECT_EQ(110u, peer->lowestRoundTripTime);
    EXPECT_EQ(46u, peer->highestRoundTripTimeVariance);
}

// Only an acknowledgement that retires a command of ours measures, and only
// when it echoes that command's latest transmission: a repeat, a stranger's
// echo or the answer to an earlier transmission leaves the estimate alone.
TEST(ServiceAcknowledge, OnlyAnAnswerToTheLatestTransmissionIsASample) {
    struct Case {
        const char* name;
        bool retiresSomething;
        int32 echoFromSent; // echoed time minus the command's sent time
        bool sampled;
    };
    const Case cases[] = {
        {"the command's own transmission", true, 0, true},
        {"an earlier transmission", true, -400, false},
        {"a time 80,000,000 ms in the past", true, -80000000, false},
        {"an acknowledgement of nothing", false, 0, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        WiredHost wired;
        ASSERT_NE(nullptr, wired.Accept());
        const uint32 before = wired.peer->roundTripTime;
        PingAt(wired, wired.peer, serviceTime + 1000);
        const OutgoingCommand* sent = SentReliable(wired.peer).back();
        const uint32 sentAt = sent->sentTime;
        serviceTime = sentAt + 300;
        DatagramBuilder builder = wired.ToPeer();
        PutAcknowledge(builder, ConnectionChannelId, row.retiresSomething ? SequenceOf(sent) : 99,
                       uint32(int64_t(sentAt) + row.echoFromSent));
        wired.Send(builder);
        EXPECT_EQ(row.retiresSomething, SentReliable(wired.peer).empty());
        EXPECT_EQ(row.sampled, wired.peer->roundTripTime != before);
    }
}

TEST(ServiceAcknowledge, AnAcknowledgementRetiresOnlyTheCommandOfItsChannel) {
    WiredHost wired;
    ASSERT_NE(nullptr, wired.Accept());
    ASSERT_EQ(0, SendPacket(wired.peer, 0, CreatePacket("zero", 4, PacketFlagReliable)));
    ASSERT_EQ(0, SendPacket(wired.peer, 1, CreatePacket("one-one", 7, PacketFlagReliable)));
    FlushHost(wired.host);
    ASSERT_EQ(2u, SentReliable(wired.peer).size());
    ASSERT_EQ(11u, wired.peer->reliableDataInTransit);
    for (OutgoingCommand* sent : SentReliable(wired.peer))
        ASSERT_EQ(1u, SequenceOf(sent));

    DatagramBuilder builder = wired.ToPeer();
    PutAcknowledge(builder, 1, 1, serviceTime);
    wired.Send(builder);
    std::vector<OutgoingCommand*> left = SentReliable(wired.peer);
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(0u, left[0]->command.header.channelId);
    EXPECT_EQ(4u, wired.peer->reliableDataInTransit);
}

struct IgnoredCase {
    const char* name;
    uint32 length;
    int32 echoAfterNow; // echoed time minus the service time
    bool accepted;
};
// The command left 50 ms before now: an echo of -50 names it.
const IgnoredCase kIgnoredCases[] = {
    {"well formed", 20, -50, true},
    {"length 19", 19, -50, false},
    {"echo 1 ms in the future", 20, 1, false},
    {"echo 1 s in the future", 20, 1000, false},
};

TEST(ServiceAcknowledge, ShortOrFutureAcknowledgementsAreIgnoredWhole) {
    for (const IgnoredCase& row : kIgnoredCases) {
        SCOPED_TRACE(row.name);
        WiredHost wired;
        ASSERT_NE(nullptr, wired.Accept());
        ASSERT_EQ(0, SendPacket(wired.peer, 0, CreatePacket("data", 4, PacketFlagReliable)));
        FlushHost(wired.host);
        uint32 sentAt = serviceTime;
        serviceTime = sentAt + 50;
        Peer before = *wired.peer;

        DatagramBuilder builder = wired.ToPeer();
        PutAcknowledge(builder, 0, 1, uint32(int64_t(serviceTime) + row.echoAfterNow), row.length);
        std::vector<uint8> bytes = builder.bytes();
        bytes.resize(12 + 20, 0);
        wired.Send(bytes);
        if (row.accepted) {
            EXPECT_TRUE(SentReliable(wired.peer).empty());
            EXPECT_EQ(0u, wired.peer->reliableDataInTransit);
            EXPECT_EQ(serviceTime, wired.peer->lastReceiveTime);
            EXPECT_NE(before.roundTripTime, wired.peer->roundTripTime);
        } else {
            EXPECT_EQ(1u, SentReliable(wired.peer).size());
            EXPECT_EQ(4u, wired.peer->reliableDataInTransit);
            EXPECT_EQ(before.lastReceiveTime, wired.peer->lastReceiveTime);
            EXPECT_EQ(before.roundTripTime, wired.peer->roundTripTime);
            EXPECT_EQ(before.roundTripTimeVariance, wired.peer->roundTripTimeVariance);
            EXPECT_EQ(before.packetThrottle, wired.peer->packetThrottle);
        }
    }
}

// An accepted slot completes when its VerifyConnect is acknowledged, or when
// any datagram addressed to it arrives: only a remote side that has the
// VerifyConnect knows the slot's id. A repeated Connect does not complete it.
TEST(ServiceAcknowledge, AnAcceptedConnectionCompletesOnTheFirstDatagramAddressedToItsSlot) {
    struct Case {
        const char* name;
        bool acknowledgeTheVerifyConnect;
    };
    for (Case row : {Case{"the VerifyConnect's acknowledgement", true}, Case{"an acknowledgement of nothing", false}}) {
        SCOPED_TRACE(row.name);
        WiredHost wired;
        Peer* peer = wired.Offer();
        ASSERT_NE(nullptr, peer);
        ASSERT_EQ(1u, SentReliable(peer).size());
        uint32 verify = SequenceOf(SentReliable(peer)[0]);
        wired.host->recalculateBandwidthLimits = 0;

        EXPECT_EQ(0, wired.Send(ConnectDatagram(wired.challenge, ConnectFields())));
        EXPECT_EQ(PeerState::AcknowledgingConnect, peer->state) << "a repeated Connect completes nothing";

        DatagramBuilder builder(peer->incomingPeerId, 1, wired.challenge);
        PutAcknowledge(builder, ConnectionChannelId, row.acknowledgeTheVerifyConnect ? verify : verify + 7,
                       serviceTime);
        ASSERT_EQ(1, wired.Send(builder));
        EXPECT_EQ(EventType::Connect, wired.event.type);
        EXPECT_EQ(peer, wired.event.peer);
        EXPECT_EQ(PeerState::Connected, peer->state);
        EXPECT_EQ(1u, wired.host->recalculateBandwidthLimits);
        EXPECT_TRUE(SentReliable(peer).empty()) << "the VerifyConnect needs no more sending";
        EXPECT_TRUE(ListEmpty(&peer->outgoingReliableCommands));
    }
}

TEST(ServiceAcknowledge, TheAcknowledgedDisconnectReportsAndFreesTheSlot) {
    WiredHost wired;
    ASSERT_NE(nullptr, wired.Accept());
    Peer* peer = wired.peer;
    int marker = 0;
    peer->data = &marker;
    DisconnectPeer(peer);
    ASSERT_EQ(PeerState::Disconnecting, peer->state);
    FlushHost(wired.host);
    ASSERT_EQ(1u, SentReliable(peer).size());
    uint32 disconnect = SequenceOf(SentReliable(peer)[0]);
    wired.host->recalculateBandwidthLimits = 0;

    DatagramBuilder other = wired.ToPeer();
    PutAcknowledge(other, ConnectionChannelId, disconnect + 1, serviceTime);
    EXPECT_EQ(0, wired.Send(other));
    EXPECT_EQ(PeerState::Disconnecting, peer->state);

    DatagramBuilder builder = wired.ToPeer();
    PutAcknowledge(builder, ConnectionChannelId, disconnect, serviceTime);
    ASSERT_EQ(1, wired.Send(builder));
    EXPECT_EQ(EventType::Disconnect, wired.event.type);
    EXPECT_EQ(peer, wired.event.peer);
    EXPECT_EQ(PeerState::Disconnected, peer->state);
    EXPECT_EQ(0u, peer->address.host);
    EXPECT_EQ(0u, peer->address.port);
    EXPECT_EQ(0u, peer->challenge);
    EXPECT_EQ(&marker, peer->data);
    EXPECT_EQ(1u, wired.host->recalculateBandwidthLimits);
    Address to = wired.from();
    EXPECT_EQ(peer, ConnectHost(wired.host, &to, 1)) << "the slot is free again";
}

TEST(ServiceAcknowledge, RetiringAFragmentReleasesOnlyItsShare) {
    WiredHost wired;
    ASSERT_NE(nullptr, wired.Accept());
    std::vector<uint8> bytes(3000, 7);
    Packet* packet = CreatePacket(bytes.data(), 3000, PacketFlagReliable);
    ASSERT_EQ(0, SendPacket(wired.peer, 0, packet)); // 1356 + 1356 + 288 bytes
    FlushHost(wired.host);
    ASSERT_EQ(3u, SentReliable(wired.peer).size());
    ASSERT_EQ(3000u, wired.peer->reliableDataInTransit);
    ASSERT_EQ(3u, packet->referenceCount);

    struct Step {
        uint32 sequence, inTransit, references;
    };
    for (Step step : {Step{3, 2712, 2}, Step{1, 1356, 1}}) {
        DatagramBuilder builder = wired.ToPeer();
        PutAcknowledge(builder, 0, step.sequence, serviceTime);
        wired.Send(builder);
        EXPECT_EQ(step.inTransit, wired.peer->reliableDataInTransit) << "after " << step.sequence;
        EXPECT_EQ(step.references, packet->referenceCount) << "after " << step.sequence;
    }
    OutgoingCommand* front = SentReliable(wired.peer)[0];
    EXPECT_EQ(front->sentTime + front->roundTripTimeout, wired.peer->nextTimeout);

    DatagramBuilder last = wired.ToPeer();
    PutAcknowledge(last, 0, 2, serviceTime);
    wired.Send(last); // the last reference goes: the packet is destroyed (ASan checks the leak)
    EXPECT_EQ(0u, wired.peer->reliableDataInTransit);
    EXPECT_TRUE(SentReliable(wired.peer).empty());
}

TEST(ServiceAcknowledge, ASlotResetByItsOwnCommandTakesNoMoreOfTheDatagram) {
    {
        SCOPED_TRACE("completed disconnection, then control commands");
        WiredHost wired;
        ASSERT_NE(nullptr, wired.Accept());
        Peer* peer = wired.peer;
        DisconnectPeer(peer);
        FlushHost(wired.host);
        uint32 disconnect = SequenceOf(SentReliable(peer)[0]);
        DatagramBuilder builder = wired.ToPeer();
        PutAcknowledge(builder, ConnectionChannelId, disconnect, serviceTime);
        builder.Begin(ProtocolCommand::BandwidthLimit, ConnectionChannelId, 0, 5).Put32(12345).Put32(6789).End();
        builder.Begin(ProtocolCommand::ThrottleConfigure, ConnectionChannelId, 0, 6).Put32(1).Put32(3).Put32(4).End();
        builder.Begin(ProtocolCommand::Ping, ConnectionChannelId, CommandFlagAcknowledge, 7).End();
        ASSERT_EQ(1, wired.Send(builder));
        EXPECT_EQ(EventType::Disconnect, wired.event.type);
        EXPECT_EQ(PeerState::Disconnected, peer->state);
        EXPECT_EQ(0u, peer->incomingBandwidth);
        EXPECT_EQ(0u, peer->outgoingBandwidth);
        EXPECT_EQ(5000u, peer->packetThrottleInterval);
        EXPECT_TRUE(Acks(peer).empty());
    }
    {
        SCOPED_TRACE("Disconnect on a slot still acknowledging its Connect");
        WiredHost wired;
        DatagramBuilder builder(NoPeerId, 1000, wired.challenge);
        PutConnectCommand(builder, ProtocolCommand::Connect, 1, ConnectFields());
        builder.Begin(ProtocolCommand::Disconnect, ConnectionChannelId, 0, 2).End();
        builder.Begin(ProtocolCommand::ThrottleConfigure, ConnectionChannelId, 0, 3).Put32(1).Put32(3).Put32(4).End();
        EXPECT_EQ(0, wired.Send(builder));
        Peer* peer = &wired.host->peers[0];
        EXPECT_EQ(PeerState::Disconnected, peer->state);
        EXPECT_EQ(5000u, peer->packetThrottleInterval);
        EXPECT_TRUE(Acks(peer).empty());
        EXPECT_TRUE(ListEmpty(&peer->outgoingReliableCommands)) << "the VerifyConnect went with the reset";
    }
    {
        SCOPED_TRACE("completed disconnection, then a Connect");
        WiredHost wired;
        ASSERT_NE(nullptr, wired.Accept());
        DisconnectPeer(wired.peer);
        FlushHost(wired.host);
        uint32 disconnect = SequenceOf(SentReliable(wired.peer)[0]);
        DatagramBuilder builder = wired.ToPeer();
        PutAcknowledge(builder, ConnectionChannelId, disconnect, serviceTime);
        PutConnectCommand(builder, ProtocolCommand::Connect, 1, ConnectFields());
        ASSERT_EQ(1, wired.Send(builder));
        EXPECT_EQ(EventType::Disconnect, wired.event.type);
        Peer* fresh = wired.FindSlot(wired.from(), wired.challenge);
        ASSERT_NE(nullptr, fresh) << "a Connect may still run";
        EXPECT_EQ(PeerState::AcknowledgingConnect, fresh->state);
        EXPECT_EQ(1u, Acks(fresh).size());
    }
}

// Loss found from acknowledgements: on a host with congestion control a
// command three datagrams behind one acknowledged goes again at once, in
// front of what waits; fewer acknowledged behind it, or a plain host, leave
// it for its time-out.
TEST(Acknowledge, ACommandThreeDatagramsBehindAnAcknowledgedOneIsSentAgainAtOnce) {
    const struct {
        const char* name;
        bool transport;
        uint32 lastAcknowledged; // commands 2..this are acknowledged, 1 never
        bool resentEarly;
    } rows[] = {
        {"three behind", true, 4, true},
        {"two behind", true, 3, false},
        {"a plain host", false, 5, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WiredHost wired;
        const TransportSettings settings{MaximumWindowSize, CongestionControl::Model, 0};
        if (row.transport) {
            ASSERT_EQ(0, SetHostTransport(wired.host, &settings, sizeof settings));
        }
        Peer* peer = wired.Accept();
        ASSERT_NE(nullptr, peer);
        for (int i = 0; i < 5; ++i) { // a datagram each
            ASSERT_EQ(0, SendPacket(peer, 0, CreatePacket(nullptr, 100, PacketFlagReliable)));
            FlushHost(wired.host);
        }
        wired.DrainRemote();
        std::vector<OutgoingCommand*> sent = SentReliable(peer);
        ASSERT_EQ(5u, sent.size());
        // The acknowledgements come at once: no time threshold passes.
        serviceMicros = StampOf(sent[0])->sentMicros + 100;
        DatagramBuilder acks = wired.ToPeer();
        for (uint32 n = 2; n <= row.lastAcknowledged; ++n)
            PutAcknowledge(acks, 0, n, sent[n - 1]->sentTime);
        wired.Send(acks);

        PeerStatistics figures{};
        ASSERT_EQ(0, GetPeerStatistics(peer, &figures, sizeof figures));
        EXPECT_EQ(row.resentEarly ? 1u : 0u, figures.commandsResentEarly);
        const std::vector<OutgoingCommand*> left = SentReliable(peer);
        const bool waitsForItsTimeout = !left.empty() && SequenceOf(left.front()) == 1;
        EXPECT_EQ(!row.resentEarly, waitsForItsTimeout);
        if (!row.resentEarly)
            continue;
        EXPECT_EQ(100u * (5 - row.lastAcknowledged), figures.bytesInFlight);
        FlushHost(wired.host);
        bool again = false;
        for (const WireDatagram& datagram : wired.ReadRemote())
            for (const WireCommand& command : datagram.commands)
                again = again || (command.Is(ProtocolCommand::SendReliable) && command.sequence() == 1);
        EXPECT_TRUE(again);
    }
}

// Commands without data count against a transport's flight too: a caller
// that queues thousands (a ping asked for again and again) sees
// them leave as acknowledgements make room, and the flight never outgrows
// what the transport tracks.
TEST(Acknowledge, ATransportsFlightIsBoundedForCommandsWithoutData) {
    WiredHost wired;
    const TransportSettings settings{MaximumWindowSize, CongestionControl::Model, 0};
    ASSERT_EQ(0, SetHostTransport(wired.host, &settings, sizeof settings));
    Peer* peer = wired.Accept();
    ASSERT_NE(nullptr, peer);
    constexpr uint32 Queued = 5000;
    for (uint32 i = 0; i < Queued; ++i)
        PingPeer(peer);
    FlushHost(wired.host);
    const SlotTransport* transport = TransportOf(peer);
    ASSERT_NE(nullptr, transport);
    EXPECT_LE(transport->commandsInFlight, transport->commandLimit);
    EXPECT_LT(transport->commandsInFlight, Queued) << "all of them left at once";
    EXPECT_FALSE(ListEmpty(&peer->outgoingReliableCommands)) << "the rest wait for room";
    wired.DrainRemote(0);
}

// A connection the application paces never shows Startup the rate's
// plateau; a round that loses more than 2 % of what it delivers ends Startup
// instead, and the pacing never falls below the least window per round
// trip. Under a server that drops, connections left in Startup kept their
// windows while the rest paced at what their time-outs let through.
TEST(Acknowledge, LossyRoundsEndStartupAndThePacingKeepsTheLeastWindow) {
    const struct {
        const char* name;
        uint32 wait; // ms before what is in flight times out and goes again; 0 none
        bool leavesStartup;
    } rows[] = {
        {"every round answered", 0, false},
        {"every round timed out", 2000, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WiredHost wired;
        Peer* peer = AcceptOnTransport(wired, {MaximumWindowSize, CongestionControl::Model, 0});
        ASSERT_NE(nullptr, peer);
        serviceMicros = GetMicros();
        serviceTime = TimeAtMicros(serviceMicros);
        const SlotTransport* transport = TransportOf(peer);
        ASSERT_NE(nullptr, transport);
        for (int i = 0; i < 8; ++i) {
            SCOPED_TRACE(i);
            // Four packets, all the application has, leave at once; the
            // answers come 2 ms after the last transmission.
            for (int n = 0; n < 4; ++n)
                ASSERT_EQ(0, SendPacket(peer, 0, CreatePacket(nullptr, 1000, PacketFlagReliable)));
            SendOutgoingCommands(wired.host, nullptr, 0);
            if (row.wait != 0) {
                serviceMicros += uint64_t(row.wait) * 1000;
                serviceTime += row.wait;
                ASSERT_EQ(0, SendOutgoingCommands(wired.host, &wired.event, 1));
            }
            serviceMicros += 2000;
            serviceTime += 2;
            DatagramBuilder acks = wired.ToPeer();
            for (const OutgoingCommand* sent : SentReliable(peer))
                PutAcknowledge(acks, 0, SequenceOf(sent), sent->sentTime);
            wired.Send(acks);
            ASSERT_TRUE(SentReliable(peer).empty());
            wired.DrainRemote(0);

            PeerStatistics figures{};
            ASSERT_EQ(0, GetPeerStatistics(peer, &figures, sizeof figures));
            // Round trips under the service loop's millisecond count as one.
            const uint64_t trip = figures.roundTripMicros > 1000 ? figures.roundTripMicros : 1000;
            EXPECT_GE(figures.pacingRate, uint64_t(4) * peer->mtu * 1000000 / trip);
        }
        EXPECT_EQ(row.leavesStartup, transport->filled);
        EXPECT_EQ(row.leavesStartup, transport->phase != ModelPhase::Startup);
    }
}

// After Startup, a round that loses more than 2 % while the round trip shows
// a queue cuts the flight to 7/10 of what it was, and each clean round with
// the queue still standing gives back one datagram: proportional cuts and
// equal steps bring flows that share a queue to equal shares. Loss without
// a queue (a lossy radio link) and a queue without loss leave the model's
// window alone.
TEST(Acknowledge, ALossyRoundWithAQueueCutsTheFlightAndCleanRoundsGrowItByADatagram) {
    const struct {
        const char* name;
        bool lossy;
        uint32 trip; // each acknowledgement's round trip, us; the least is 40 ms
        bool cut;
    } rows[] = {
        {"a lossy round with a queue", true, 90000, true},
        {"a lossy round without a queue", true, 41000, false},
        {"a queue without loss", false, 90000, false},
    };
    constexpr uint32 Sent = 20, Size = 1000;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WiredHost wired;
        Peer* peer = AcceptOnTransport(wired, {4 << 20, CongestionControl::Model, 0});
        ASSERT_NE(nullptr, peer);
        SlotTransport* transport = TransportOf(peer);
        ASSERT_NE(nullptr, transport);
        serviceMicros = GetMicros();
        serviceTime = TimeAtMicros(serviceMicros);
        // A connection past Startup on a 10 MB/s path of 40 ms: the model's
        // window (800 KB) is far above the flight.
        transport->filled = true;
        transport->phase = ModelPhase::ProbeRate;
        transport->cycleMicros = serviceMicros;
        for (uint64_t& rate : transport->rates)
            rate = 10000000;
        transport->sampled = true;
        transport->leastTrip = 40000;
        transport->leastTripMicros = serviceMicros;
        transport->smoothedTrip = row.trip;
        transport->congestionWindow = 1 << 20;
        // A round that ends with the next acknowledgement, with what it lost.
        transport->nextRoundDelivered = 0;
        transport->roundAcknowledged = 20;
        transport->roundLost = row.lossy ? 10 : 0;

        // Every command in flight is acknowledged in one datagram, as `trip`
        // after the last of them left.
        auto sendAndAcknowledge = [&](uint32 packets) {
            transport->pacingCredit = 1 << 20;
            for (uint32 n = 0; n < packets; ++n)
                ASSERT_EQ(0, SendPacket(peer, 0, CreatePacket(nullptr, Size, PacketFlagReliable)));
            SendOutgoingCommands(wired.host, nullptr, 0);
            wired.DrainRemote(0);
            const std::vector<OutgoingCommand*> sent = SentReliable(peer);
            serviceMicros = StampOf(sent.back())->sentMicros + row.trip;
            serviceTime = TimeAtMicros(serviceMicros);
            DatagramBuilder acks = wired.ToPeer();
            for (const OutgoingCommand* command : sent)
                PutAcknowledge(acks, 0, SequenceOf(command), command->sentTime);
            wired.Send(acks);
            ASSERT_TRUE(SentReliable(peer).empty());
        };
        sendAndAcknowledge(Sent);
        const uint32 cap = Sent * Size * 7 / 10;
        EXPECT_EQ(row.cut ? cap : 0u, transport->flightCap);
        if (!row.cut) {
            EXPECT_GT(transport->congestionWindow, Sent * Size);
            continue;
        }
        EXPECT_EQ(cap, transport->congestionWindow);
        // The next round, clean, with the queue still there.
        sendAndAcknowledge(1);
        EXPECT_EQ(cap + peer->mtu, transport->flightCap);
        // The window grows by what was acknowledged, up to the cap.
        EXPECT_EQ(cap + Size, transport->congestionWindow);
    }
}

// A transport's flight past a few dozen commands is found through an index.
// Commands on several channels, acknowledged out of order (never three
// datagrams apart, so none is taken for lost), each retire once; echoes of
// numbers never sent, which land where sent ones are kept, retire nothing.
TEST(Acknowledge, AnIndexedFlightRetiresEachCommandOnceInAnyOrder) {
    WiredHost wired;
    Peer* peer = AcceptOnTransport(wired, {4 << 20, CongestionControl::None, 0});
    ASSERT_NE(nullptr, peer);
    constexpr uint32 Packets = 270, Size = 100;
    for (uint32 n = 0; n < Packets; ++n)
        ASSERT_EQ(0, SendPacket(peer, uint8(n % 3), CreatePacket(nullptr, Size, PacketFlagReliable)));
    FlushHost(wired.host);
    wired.DrainRemote(0);
    std::vector<OutgoingCommand*> sent = SentReliable(peer);
    ASSERT_EQ(Packets, sent.size()) << "all of it in flight at once";
    const SlotTransport* transport = TransportOf(peer);
    ASSERT_NE(nullptr, transport);
    ASSERT_NE(nullptr, transport->sentIndex);
    const uint32 entries = transport->sentIndexMask + 1;
    serviceMicros = StampOf(sent.back())->sentMicros + 100; // no time threshold passes

    std::mt19937 random(7);
    size_t retired = 0;
    for (size_t from = 0; from < sent.size();) {
        // Three datagrams' commands, shuffled.
        const uint64_t firstDatagram = StampOf(sent[from])->datagram;
        size_t to = from;
        while (to < sent.size() && StampOf(sent[to])->datagram < firstDatagram + 3)
            ++to;
        std::vector<OutgoingCommand*> group(sent.begin() + long(from), sent.begin() + long(to));
        std::shuffle(group.begin(), group.end(), random);
        for (size_t at = 0; at < group.size(); at += 16) {
            DatagramBuilder acks = wired.ToPeer();
            for (size_t i = at; i < group.size() && i < at + 16; ++i) {
                const OutgoingCommand* command = group[i];
                const uint8 channel = command->command.header.channelId;
                // Never sent: a number kept in the same place, and one past the flight.
                PutAcknowledge(acks, channel, SequenceOf(command) + entries, command->sentTime);
                PutAcknowledge(acks, channel, SequenceOf(command) + Packets, command->sentTime);
                PutAcknowledge(acks, channel, SequenceOf(command), command->sentTime);
            }
            wired.Send(acks);
            retired += std::min<size_t>(16, group.size() - at);
            EXPECT_EQ(sent.size() - retired, SentReliable(peer).size());
            EXPECT_EQ(transport->commandsInFlight, SentReliable(peer).size());
        }
        from = to;
    }
    PeerStatistics figures{};
    ASSERT_EQ(0, GetPeerStatistics(peer, &figures, sizeof figures));
    EXPECT_EQ(0u, figures.bytesInFlight);
    EXPECT_EQ(0u, figures.commandsResentEarly);
    for (uint32 i = 0; i < entries; ++i)
        ASSERT_EQ(nullptr, transport->sentIndex[i]) << "entry " << i << " left behind";
}

} // namespace
} // namespace KivoTest
