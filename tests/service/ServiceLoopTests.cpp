// The service call: one event per call, events waiting from an earlier call
// first, round-robin dispatch over peers and lowest channel first, the wait
// that a datagram cuts short, Zombie slots, the clock wrapping, and the two
// failure reports.
#include "ServiceSupport.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace KivoTest {
namespace {

using Clock = std::chrono::steady_clock;

long MillisecondsSince(Clock::time_point start) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// One ServiceHost call with `timeout` while the remote side sends `bytes`
// after `delayMs` (the host must be waiting by then). The sender only touches
// its own socket; the host is serviced on this thread alone.
struct TimedCall {
    int32 result;
    long waitedMs;
};
TimedCall ServiceWhileTheRemoteSendsLater(WiredHost& wired, Event* event, uint32 timeout,
                                          const std::vector<uint8>& bytes, int delayMs) {
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        wired.remote.SendTo(wired.hostAddress(), bytes);
    });
    Clock::time_point start = Clock::now();
    int32 result = ServiceHost(wired.host, event, timeout);
    long waited = MillisecondsSince(start);
    sender.join();
    return TimedCall{result, waited};
}

bool Readable(Socket socket) {
    pollfd entry{socket, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
}

// The text of a Receive event, or a description of what came instead.
std::string Next(Host* host, Peer** from = nullptr) {
    Event event;
    int32 result = ServiceHost(host, &event, 0);
    if (result != 1)
        return "result " + std::to_string(result);
    if (event.type != EventType::Receive)
        return "event " + std::to_string(int(event.type));
    if (from != nullptr)
        *from = event.peer;
    std::string text = std::to_string(event.channelId) + ":" + PacketText(event.packet);
    DestroyPacket(event.packet);
    return text;
}

bool HasAcknowledgementOf(const std::vector<WireDatagram>& datagrams, uint32 sequence) {
    for (const WireDatagram& datagram : datagrams)
        for (const WireCommand& command : datagram.commands)
            if (command.code() == uint8(ProtocolCommand::Acknowledge) && command.Field32(12) == sequence)
                return true;
    return false;
}

// A connection whose handshake has been serviced: nothing to hand out, and
// nothing left on the wire.
void AcceptAndSettle(WiredHost& wired) {
    ASSERT_NE(nullptr, wired.Accept());
    Event event{};
    ASSERT_EQ(0, ServiceHost(wired.host, &event, 0)) << "the handshake left nothing to hand out";
    wired.DrainRemote(0);
}

TEST(ServiceLoop, TimeoutZeroMakesOnePassAndReturnsNothing) {
    WiredHost wired;
    Address to = wired.from();
    ASSERT_NE(nullptr, ConnectHost(wired.host, &to, 1));
    int dummy = 0;
    Event event{EventType::Receive, reinterpret_cast<Peer*>(&dummy), 9, reinterpret_cast<Packet*>(&dummy)};
    EXPECT_EQ(0, ServiceHost(wired.host, &event, 0));
    EXPECT_EQ(EventType::None, event.type);
    EXPECT_EQ(nullptr, event.peer);
    EXPECT_EQ(nullptr, event.packet);
    std::vector<WireDatagram> sent = wired.ReadRemote();
    ASSERT_EQ(1u, sent.size()) << "the pass sent the Connect";
    ASSERT_EQ(1u, sent[0].commands.size());
    EXPECT_EQ(uint8(ProtocolCommand::Connect), sent[0].commands[0].code());
}

TEST(ServiceLoop, AnEventWaitingFromAnEarlierCallComesFirst) {
    WiredHost wired;
    ASSERT_NE(nullptr, wired.Accept());
    DatagramBuilder data = wired.ToPeer();
    PutReliable(data, 0, 1, "first");
    PutReliable(data, 0, 2, "second");
    wired.remote.SendTo(wired.hostAddress(), data.bytes());
    EXPECT_EQ("0:first", Next(wired.host));

    DatagramBuilder ping = wired.ToPeer();
    ping.Begin(ProtocolCommand::Ping, ConnectionChannelId, CommandFlagAcknowledge, 9).End();
    wired.remote.SendTo(wired.hostAddress(), ping.bytes());
    wired.DrainRemote();
    ASSERT_TRUE(Readable(wired.host->socket));
    EXPECT_EQ("0:second", Next(wired.host));
    EXPECT_TRUE(Readable(wired.host->socket)) << "returned before reading the socket";
    EXPECT_FALSE(HasAcknowledgementOf(wired.ReadRemote(), 9));

    EXPECT_EQ("result 0", Next(wired.host));
    EXPECT_TRUE(HasAcknowledgementOf(wired.ReadRemote(), 9));
}

TEST(ServiceLoop, PacketsOnTwoPeersComeOutInTurnAfterThePeerServedLast) {
    struct Case {
        uint32 lastServiced;
        std::vector<uint32> order;
    };
    for (Case row : {Case{0, {1, 0, 1, 0}}, Case{1, {0, 1, 0, 1}}, Case{2, {0, 1, 0, 1}}}) {
        SCOPED_TRACE("last served slot " + std::to_string(row.lastServiced));
        WiredHost wired(3);
        Peer* first = wired.Accept(ConnectFields(), 111);
        uint32 firstChallenge = wired.challenge;
        Peer* second = wired.Accept(ConnectFields(), 222);
        ASSERT_EQ(&wired.host->peers[0], first);
        ASSERT_EQ(&wired.host->peers[1], second);
        for (uint32 sequence : {1u, 2u}) {
            DatagramBuilder one(0, serviceTime, firstChallenge);
            PutReliable(one, 0, sequence, "a");
            wired.Send(one);
            DatagramBuilder two(1, serviceTime, wired.challenge);
            PutReliable(two, 0, sequence, "b");
            wired.Send(two);
        }
        wired.host->lastServicedPeer = &wired.host->peers[row.lastServiced];
        std::vector<uint32> order;
        for (int i = 0; i < 4; ++i) {
            Peer* from = nullptr;
            std::string text = Next(wired.host, &from);
            ASSERT_NE(nullptr, from) << text;
            EXPECT_EQ(from == first ? "0:a" : "0:b", text);
            order.push_back(from->incomingPeerId);
        }
        EXPECT_EQ(row.order, order);
        EXPECT_EQ("result 0", Next(wired.host));
    }
}

TEST(ServiceLoop, PacketsOnOnePeerComeOutOnePerCallFromTheLowestChannel) {
    WiredHost wired;
    ASSERT_NE(nullptr, wired.Accept());
    DatagramBuilder data = wired.ToPeer();
    PutReliable(data, 2, 1, "A");
    PutReliable(data, 0, 1, "B");
    PutReliable(data, 0, 2, "C");
    PutReliable(data, 1, 1, "D");
    wired.Send(data);
    for (const char* expected : {"0:B", "0:C", "1:D", "2:A", "result 0"})
        EXPECT_EQ(expected, Next(wired.host));
}

TEST(ServiceLoop, ADatagramEndsTheWaitEarly) {
    WiredHost wired;
    ASSERT_NE(nullptr, wired.Accept());
    DatagramBuilder data = wired.ToPeer();
    PutReliable(data, 0, 1, "late");
    Event event;
    auto [result, waited] = ServiceWhileTheRemoteSendsLater(wired, &event, 20000, data.bytes(), 100);
    ASSERT_EQ(1, result);
    ASSERT_EQ(EventType::Receive, event.type);
    EXPECT_EQ("late", PacketText(event.packet));
    DestroyPacket(event.packet);
    EXPECT_LT(waited, 10000) << "the wait ran to its end";
}

TEST(ServiceLoop, ADatagramWithoutAnEventIsHandledAndTheWaitGoesOn) {
    WiredHost wired;
    ASSERT_NE(nullptr, wired.Accept());
    DatagramBuilder ping = wired.ToPeer();
    ping.Begin(ProtocolCommand::Ping, ConnectionChannelId, CommandFlagAcknowledge, 9).End();
    Event event;
    auto [result, waited] = ServiceWhileTheRemoteSendsLater(wired, &event, 300, ping.bytes(), 50);
    EXPECT_EQ(0, result);
    EXPECT_GE(waited, 290) << "the time-out was cut short";
    EXPECT_TRUE(HasAcknowledgementOf(wired.ReadRemote(), 9)) << "the Ping was answered within the call";
}

TEST(ServiceLoop, AZombieIsReportedOnceAndItsSlotIsFree) {
    WiredHost wired;
    ASSERT_NE(nullptr, wired.Accept());
    Peer* peer = wired.peer;
    int marker = 0;
    peer->data = &marker;
    DatagramBuilder bye = wired.ToPeer();
    bye.Begin(ProtocolCommand::Disconnect, ConnectionChannelId, 0, 2).End();
    wired.Send(bye);
    ASSERT_EQ(PeerState::Zombie, peer->state);
    wired.host->recalculateBandwidthLimits = 0;

    Event event;
    ASSERT_EQ(1, ServiceHost(wired.host, &event, 0));
    EXPECT_EQ(EventType::Disconnect, event.type);
    EXPECT_EQ(peer, event.peer);
    EXPECT_EQ(nullptr, event.packet);
    EXPECT_EQ(PeerState::Disconnected, peer->state);
    EXPECT_EQ(&marker, peer->data);
    EXPECT_EQ(1u, wired.host->recalculateBandwidthLimits);
    EXPECT_EQ(0, ServiceHost(wired.host, &event, 0));
    EXPECT_TRUE(wired.DrainRemote().empty()) << "nothing is sent to a Zombie";

    wired.Send(ConnectDatagram(0xBEEF, ConnectFields()));
    EXPECT_EQ(PeerState::AcknowledgingConnect, peer->state) << "the slot is taken again";
}

TEST(ServiceLoop, TheTimeOutHoldsAcrossTheClockWrap) {
    NetworkScope network;
    Address any = Loopback(0);
    Host* host = CreateHost(&any, 1, 0, 0);
    ASSERT_NE(nullptr, host);
    uint32 before = GetTime();
    SetTime(0xFFFFFFFFu - 50);
    Event event;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(0, ServiceHost(host, &event, 200));
    long waited = MillisecondsSince(start);
    EXPECT_GE(waited, 190);
    EXPECT_LT(waited, 10000);
    EXPECT_LT(GetTime(), 1000u) << "the clock wrapped during the call";
    SetTime(before + uint32(waited));
    DestroyHost(host);
}

// Datagrams longer than the receive area are garbage, not a failure: the
// call drops them, writes nothing and handles the datagram behind them.
TEST(ServiceLoop, OverlongDatagramsAreDroppedAndTheCallGoesOn) {
    WiredHost wired;
    ASSERT_NE(nullptr, wired.Accept());
    for (size_t length : {size_t(ReceiveBufferSize + 1), size_t(5000), size_t(65000)})
        wired.remote.SendTo(wired.hostAddress(), std::vector<uint8>(length, 0));
    DatagramBuilder ping = wired.ToPeer();
    ping.Begin(ProtocolCommand::Ping, ConnectionChannelId, CommandFlagAcknowledge, 9).End();
    wired.remote.SendTo(wired.hostAddress(), ping.bytes());

    Event event;
    testing::internal::CaptureStderr();
    int32 result = ServiceHost(wired.host, &event, 0);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(0, result);
    EXPECT_TRUE(HasAcknowledgementOf(wired.ReadRemote(), 9)) << "the datagram behind them was handled";
    EXPECT_EQ(PeerState::Connected, wired.peer->state);
}

// A run the system coalesced into one read is handed over a datagram at a
// time and counts against the pass limit datagram by datagram: the rest of
// the run waits for the next calls and arrives complete and in order.
TEST(ServiceLoop, ACoalescedRunIsHandledDatagramByDatagramWithinThePassLimit) {
    WiredHost wired;
    ASSERT_NE(nullptr, wired.Accept());
    const uint32 count = 2 * ReceivePassLimit + 5;
    std::vector<std::vector<uint8>> run;
    for (uint32 sequence = 1; sequence <= count; ++sequence) {
        DatagramBuilder data = wired.ToPeer();
        char text[8];
        std::snprintf(text, sizeof text, "%03u", sequence); // equal sizes: one run
        PutReliable(data, 0, sequence, text);
        run.push_back(data.bytes());
    }
    if (!wired.remote.SendRun(wired.hostAddress(), run))
        GTEST_SKIP() << "no segmentation offload on this system";
    ASSERT_TRUE(Readable(wired.host->socket));

    Event event;
    ASSERT_EQ(1, ServiceHost(wired.host, &event, 0));
    EXPECT_EQ("001", PacketText(event.packet));
    DestroyPacket(event.packet);
    EXPECT_EQ(ReceivePassLimit - 1, uint32(IncomingReliable(wired.peer, 0).size())) << "one pass, then the event";

    uint32 next = 2;
    for (int call = 0; call < 1000 && next <= count; ++call) {
        if (ServiceHost(wired.host, &event, 0) != 1)
            continue;
        char text[8];
        std::snprintf(text, sizeof text, "%03u", next++);
        EXPECT_EQ(text, PacketText(event.packet));
        DestroyPacket(event.packet);
    }
    EXPECT_EQ(count + 1, next) << "every datagram of the run delivered";
}

// The part of a coalesced read that a pass leaves is handled by the same call
// when it may wait, not left where the wait on the socket cannot see it: a
// run of Pings (no event) longer than a pass is answered whole within one
// call.
TEST(ServiceLoop, TheRestOfACoalescedReadIsHandledBeforeTheCallWaits) {
    WiredHost wired;
    ASSERT_NO_FATAL_FAILURE(AcceptAndSettle(wired));
    Event event{};
    const uint32 count = ReceivePassLimit + 8;
    std::vector<std::vector<uint8>> run;
    for (uint32 sequence = 1; sequence <= count; ++sequence) {
        DatagramBuilder ping = wired.ToPeer();
        ping.Begin(ProtocolCommand::Ping, ConnectionChannelId, CommandFlagAcknowledge, sequence).End();
        run.push_back(ping.bytes());
    }
    if (!wired.remote.SendRun(wired.hostAddress(), run))
        GTEST_SKIP() << "no segmentation offload on this system";
    ASSERT_TRUE(Readable(wired.host->socket));

    EXPECT_EQ(0, ServiceHost(wired.host, &event, 200));
    EXPECT_EQ(0u, wired.host->receivedCount) << "part of the read was left over";
    std::vector<WireDatagram> sent = wired.ReadRemote();
    for (uint32 sequence = 1; sequence <= count; ++sequence)
        EXPECT_TRUE(HasAcknowledgementOf(sent, sequence)) << "Ping " << sequence << " unanswered within the call";
}

// A lone packet (the pass owed one acknowledgement) goes to the caller before
// its acknowledgement leaves, which then shares a datagram with the caller's
// answer, or leaves with FlushHost. When more is owed, or nothing is there to
// hand out, the acknowledgements leave within the call.
TEST(ServiceLoop, OnlyALonePacketsAcknowledgementWaitsForTheAnswer) {
    enum class Then { Answer, Flush };
    struct Case {
        const char* name;
        std::vector<std::vector<std::pair<uint32, std::string>>> datagrams; // (sequence, payload), "" a Ping
        const char* handedOut;                                            // nullptr: the call returns 0
        Then then;
    };
    const std::vector<Case> cases = {
        {"a lone packet, answered", {{{1, "request"}}}, "request", Then::Answer},
        {"a lone packet, then a flush", {{{1, "request"}}}, "request", Then::Flush},
        {"two packets in one datagram", {{{1, "first"}, {2, "second"}}}, "first", Then::Answer},
        {"two datagrams of a packet each", {{{1, "first"}}, {{2, "second"}}}, "first", Then::Answer},
        {"a lone Ping", {{{9, ""}}}, nullptr, Then::Answer},
        {"a lone packet behind a missing one", {{{2, "late"}}}, nullptr, Then::Answer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WiredHost wired;
        ASSERT_NO_FATAL_FAILURE(AcceptAndSettle(wired));
        Event event{};
        std::vector<uint32> owed;
        for (const auto& commands : c.datagrams) {
            DatagramBuilder datagram = wired.ToPeer();
            for (const auto& [sequence, payload] : commands) {
                if (payload.empty())
                    datagram.Begin(ProtocolCommand::Ping, ConnectionChannelId, CommandFlagAcknowledge, sequence).End();
                else
                    PutReliable(datagram, 0, sequence, payload);
                owed.push_back(sequence);
            }
            wired.remote.SendTo(wired.hostAddress(), datagram.bytes());
        }
        ASSERT_TRUE(Readable(wired.host->socket));

        const int32 result = ServiceHost(wired.host, &event, 0);
        std::vector<WireDatagram> sent = wired.ReadRemote();
        if (c.handedOut == nullptr || owed.size() > 1) {
            // Every acknowledgement left within the call, before anything was handed out.
            for (uint32 sequence : owed)
                EXPECT_TRUE(HasAcknowledgementOf(sent, sequence)) << "acknowledgement of " << sequence;
        }
        if (c.handedOut == nullptr) {
            EXPECT_EQ(0, result);
            continue;
        }
        ASSERT_EQ(1, result);
        ASSERT_EQ(EventType::Receive, event.type);
        EXPECT_EQ(c.handedOut, PacketText(event.packet));
        DestroyPacket(event.packet);
        if (owed.size() > 1)
            continue;
        EXPECT_TRUE(sent.empty()) << "the lone packet's acknowledgement left before it was handed out";

        if (c.then == Then::Flush) {
            FlushHost(wired.host);
            sent = wired.ReadRemote();
            ASSERT_EQ(1u, sent.size());
            ASSERT_EQ(1u, sent[0].commands.size());
            EXPECT_TRUE(HasAcknowledgementOf(sent, 1));
            continue;
        }
        const std::string reply = "reply";
        ASSERT_EQ(0, SendPacket(wired.peer, 0, CreatePacket(reply.data(), uint32(reply.size()), PacketFlagReliable)));
        EXPECT_EQ(0, ServiceHost(wired.host, &event, 0));
        sent = wired.ReadRemote();
        ASSERT_EQ(1u, sent.size()) << "the acknowledgement and the answer in one datagram";
        ASSERT_EQ(2u, sent[0].commands.size());
        EXPECT_TRUE(HasAcknowledgementOf(sent, 1));
        EXPECT_EQ(uint8(ProtocolCommand::SendReliable), sent[0].commands[1].code());
    }
}

// The call after a lone packet's hand-out may let its wait tell when more has
// come instead of reading first: what came meanwhile is handed out at once
// all the same, and whatever the calls in between leave waiting is not held.
TEST(ServiceLoop, WhatCameBehindALonePacketIsHandedOutWithoutWaitingOut) {
    WiredHost wired;
    ASSERT_NO_FATAL_FAILURE(AcceptAndSettle(wired));
    Event event{};
    DatagramBuilder first = wired.ToPeer();
    PutReliable(first, 0, 1, "request");
    auto [result, waited] = ServiceWhileTheRemoteSendsLater(wired, &event, 20000, first.bytes(), 50);
    ASSERT_EQ(1, result);
    EXPECT_EQ("request", PacketText(event.packet));
    DestroyPacket(event.packet);
    EXPECT_TRUE(wired.ReadRemote(0).empty()) << "the acknowledgement waits for the answer";

    for (uint32 sequence : {2u, 3u}) {
        DatagramBuilder next = wired.ToPeer();
        PutReliable(next, 0, sequence, "next" + std::to_string(sequence));
        wired.remote.SendTo(wired.hostAddress(), next.bytes());
    }
    ASSERT_TRUE(Readable(wired.host->socket));
    Clock::time_point start = Clock::now();
    for (uint32 sequence : {2u, 3u}) {
        ASSERT_EQ(1, ServiceHost(wired.host, &event, 20000)) << "packet " << sequence;
        EXPECT_EQ("next" + std::to_string(sequence), PacketText(event.packet));
        DestroyPacket(event.packet);
    }
    EXPECT_LT(MillisecondsSince(start), 10000) << "a call waited out its time-out";
    EXPECT_FALSE(Readable(wired.host->socket));
    EXPECT_EQ(0, ServiceHost(wired.host, &event, 0));
    std::vector<WireDatagram> sent = wired.ReadRemote();
    for (uint32 sequence : {1u, 2u, 3u})
        EXPECT_TRUE(HasAcknowledgementOf(sent, sequence)) << "acknowledgement of " << sequence;
}

// A lone packet handed out before its acknowledgement leaves comes out in
// the order dispatch gives every packet: anything else waiting to be handed
// out (on any slot or channel), an unreliable packet queued behind it, a gap
// before it or a later command in its datagram keeps its place.
TEST(ServiceLoop, ALonePacketHandedOutFirstKeepsTheOrderOfEvents) {
    const std::string disconnect = "event " + std::to_string(int(EventType::Disconnect));
    struct Case {
        const char* name;
        // Sets up what waits, then fills the lone datagram.
        std::function<void(WiredHost&, Peer* other, uint32 otherChallenge, DatagramBuilder&)> arrange;
        std::vector<std::string> events; // "peer:channel:text", up to the first call that returns 0
    };
    const std::vector<Case> cases = {
        {"nothing waits",
         [](WiredHost&, Peer*, uint32, DatagramBuilder& lone) { PutReliable(lone, 0, 1, "r"); }, {"A:0:r"}},
        {"an unreliable packet waits for it on its channel",
         [](WiredHost& wired, Peer*, uint32, DatagramBuilder& lone) {
             DatagramBuilder early = wired.ToPeer();
             PutUnreliable(early, 0, 1, 1, "u");
             wired.Send(early);
             Event none{};
             EXPECT_EQ(0, ServiceHost(wired.host, &none, 0)) << "it waits for the reliable packet";
             PutReliable(lone, 0, 1, "r");
         },
         {"A:0:r", "A:0:u"}},
        {"an earlier packet of its channel is missing",
         [](WiredHost&, Peer*, uint32, DatagramBuilder& lone) { PutReliable(lone, 0, 2, "r2"); }, {}},
        {"a packet waits on a lower channel",
         [](WiredHost& wired, Peer*, uint32, DatagramBuilder& lone) {
             DatagramBuilder early = wired.ToPeer();
             PutReliable(early, 0, 1, "low");
             wired.Send(early);
             PutReliable(lone, 1, 1, "r");
         },
         {"A:0:low", "A:1:r"}},
        {"a packet waits on a slot served before it",
         [](WiredHost& wired, Peer* other, uint32 otherChallenge, DatagramBuilder& lone) {
             DatagramBuilder early(other->incomingPeerId, serviceTime, otherChallenge);
             PutReliable(early, 0, 1, "b");
             wired.Send(early);
             PutReliable(lone, 0, 1, "r");
         },
         {"B:0:b", "A:0:r"}},
        {"a Disconnect follows it in its datagram",
         [](WiredHost&, Peer*, uint32, DatagramBuilder& lone) {
             PutReliable(lone, 0, 1, "r");
             lone.Begin(ProtocolCommand::Disconnect, ConnectionChannelId, CommandFlagAcknowledge, 2).End();
         },
         {"A:0:r", disconnect}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WiredHost wired(3);
        Peer* other = wired.Accept(ConnectFields(), 111);
        const uint32 otherChallenge = wired.challenge;
        Peer* peer = wired.Accept(ConnectFields(), 222);
        ASSERT_NE(nullptr, other);
        ASSERT_NE(nullptr, peer);
        auto name = [&](Peer* from) { return from == peer ? "A" : from == other ? "B" : "?"; };
        Event none{};
        ASSERT_EQ(0, ServiceHost(wired.host, &none, 0)) << "the handshakes left nothing to hand out";
        wired.host->lastServicedPeer = peer; // the other slot is served next
        DatagramBuilder lone = wired.ToPeer();
        c.arrange(wired, other, otherChallenge, lone);
        wired.remote.SendTo(wired.hostAddress(), lone.bytes());
        ASSERT_TRUE(Readable(wired.host->socket));

        std::vector<std::string> events;
        for (int i = 0; i < 8; ++i) {
            Peer* from = nullptr;
            std::string text = Next(wired.host, &from);
            if (text == "result 0")
                break;
            events.push_back(text == disconnect ? text : std::string(name(from)) + ":" + text);
            if (text == disconnect)
                break;
        }
        EXPECT_EQ(c.events, events);
    }
}

// A source no reply can reach (port 0, or host 0.0.0.0) is dropped before any
// slot is looked at: its Connect takes none. Such datagrams cannot be sent
// from an ordinary socket, so they are placed where a batch read leaves
// datagrams not yet handled, which the call takes first.
TEST(ServiceLoop, DatagramsFromUnanswerableSourcesTakeNoSlot) {
    WiredHost wired;
    const std::vector<uint8> connect = ConnectDatagram(0x1234ABCDu, ConnectFields());
    for (Address source : {Loopback(0), Address{0, 40000}, Address{0, 0}}) {
        SCOPED_TRACE(std::to_string(source.host) + ":" + std::to_string(source.port));
        ReceivedDatagram& entry = wired.host->received[0];
        std::memcpy(entry.data, connect.data(), connect.size());
        entry.length = int32(connect.size());
        entry.address = EndpointFromAddress(source);
        wired.host->receivedNext = 0;
        wired.host->receivedCount = 1;
        Event event;
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, ServiceHost(wired.host, &event, 0));
        EXPECT_EQ("", testing::internal::GetCapturedStderr());
        EXPECT_EQ(0u, wired.host->receivedCount);
        for (uint32 i = 0; i < wired.host->peerCount; ++i)
            EXPECT_EQ(PeerState::Disconnected, wired.host->peers[i].state) << "slot " << i;
    }
    // The same Connect from a real source is answered.
    wired.remote.SendTo(wired.hostAddress(), connect);
    Event event;
    EXPECT_EQ(0, ServiceHost(wired.host, &event, 0));
    std::vector<WireDatagram> sent = wired.ReadRemote();
    ASSERT_EQ(1u, sent.size());
    ASSERT_EQ(2u, sent[0].commands.size());
    EXPECT_EQ(uint8(ProtocolCommand::VerifyConnect), sent[0].commands[1].code());
}

// One receive pass handles at most ReceivePassLimit datagrams, so that a
// call returns however fast they come; the rest wait in the socket, in order,
// for the calls after it.
TEST(ServiceLoop, AReceivePassIsBoundedAndLosesNothing) {
    WiredHost wired;
    ASSERT_NE(nullptr, wired.Accept());
    const uint32 count = 2 * ReceivePassLimit + 5;
    for (uint32 sequence = 1; sequence <= count; ++sequence) {
        DatagramBuilder data = wired.ToPeer();
        PutReliable(data, 0, sequence, std::to_string(sequence));
        wired.remote.SendTo(wired.hostAddress(), data.bytes());
    }
    Event event;
    ASSERT_EQ(1, ServiceHost(wired.host, &event, 0));
    EXPECT_EQ("1", PacketText(event.packet));
    DestroyPacket(event.packet);
    EXPECT_TRUE(Readable(wired.host->socket)) << "the call read past its limit";
    uint32 incoming = uint32(IncomingReliable(wired.peer, 0).size());
    EXPECT_EQ(ReceivePassLimit - 1, incoming) << "one pass, then the event";

    for (uint32 sequence = 2; sequence <= count; ++sequence)
        ASSERT_EQ(std::to_string(sequence), Next(wired.host).substr(2));
    EXPECT_EQ("result 0", Next(wired.host));
    EXPECT_FALSE(Readable(wired.host->socket));
}

TEST(ServiceLoop, DatagramsBehindOneThatMadeAnEventAreHandledInOrderByTheNextCall) {
    WiredHost wired;
    Peer* peer = wired.Offer();
    ASSERT_NE(nullptr, peer);
    ASSERT_EQ(1u, SentReliable(peer).size());
    uint32 verify = SequenceOf(SentReliable(peer)[0]);
    wired.DrainRemote(0);

    // All three wait in the socket before the call: the first completes the
    // connection (an event), the other two must not be lost or reordered.
    DatagramBuilder ack(peer->incomingPeerId, serviceTime, wired.challenge);
    PutAcknowledge(ack, ConnectionChannelId, verify, serviceTime);
    wired.remote.SendTo(wired.hostAddress(), ack.bytes());
    for (const char* text : {"one", "two"}) {
        DatagramBuilder data(peer->incomingPeerId, serviceTime, wired.challenge);
        PutReliable(data, 0, text[0] == 'o' ? 1 : 2, text);
        wired.remote.SendTo(wired.hostAddress(), data.bytes());
    }

    Event event;
    ASSERT_EQ(1, ServiceHost(wired.host, &event, 0));
    EXPECT_EQ(EventType::Connect, event.type);
    EXPECT_TRUE(wired.ReadRemote(0).empty()) << "nothing was acknowledged before the event";
    EXPECT_EQ("0:one", Next(wired.host));
    EXPECT_EQ("0:two", Next(wired.host));
    EXPECT_EQ("result 0", Next(wired.host));
    std::vector<WireDatagram> sent = wired.ReadRemote();
    EXPECT_TRUE(HasAcknowledgementOf(sent, 1));
    EXPECT_TRUE(HasAcknowledgementOf(sent, 2));
}

// A peer whose sends fail (port 0 cannot be sent to) costs no service call;
// a socket that fails (here a descriptor that is not a socket) is reported.
TEST(ServiceLoop, OnlyAFailedSocketIsReported) {
    struct Case {
        const char* name;
        bool socketFails;
        int32 result;
        std::string report;
    };
    const Case cases[] = {
        {"destination port 0", false, 0, ""},
        {"not a socket", true, -1, "Error sending outgoing packets: " + std::string(std::strerror(ENOTSOCK)) + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WiredHost wired;
        Address to = c.socketFails ? wired.from() : Loopback(0);
        ASSERT_NE(nullptr, ConnectHost(wired.host, &to, 1));
        const Socket socket = wired.host->socket;
        const int notASocket = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(notASocket, 0);
        if (c.socketFails)
            wired.host->socket = notASocket;
        Event event;
        testing::internal::CaptureStderr();
        int32 result = ServiceHost(wired.host, &event, 0);
        std::string report = testing::internal::GetCapturedStderr();
        wired.host->socket = socket;
        ::close(notASocket);
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(EventType::None, event.type);
        EXPECT_EQ(c.report, report);
    }
}

// A time-out of any 32-bit length is waited out, across the clock's wrap
// too: such a call ends with the event that comes, not at once.
TEST(ServiceLoop, LongTimeOutsWaitForTheEvent) {
    const uint32 day = TimeWindow;
    for (uint32 timeout : {0xFFFFFFFFu, 0xFFFFFFFFu - day + 1, 2 * day}) {
        for (uint32 clockAt : {1000000u, 0xFFFFFFFFu - 50}) {
            SCOPED_TRACE(std::to_string(timeout) + " ms from " + std::to_string(clockAt));
            WiredHost wired;
            ASSERT_NE(nullptr, wired.Accept());
            uint32 before = GetTime();
            SetTime(clockAt);
            DatagramBuilder data = wired.ToPeer();
            PutReliable(data, 0, 1, "late");
            Event event;
            auto [result, waited] = ServiceWhileTheRemoteSendsLater(wired, &event, timeout, data.bytes(), 150);
            SetTime(before + uint32(waited));
            ASSERT_EQ(1, result);
            EXPECT_EQ(EventType::Receive, event.type);
            DestroyPacket(event.packet);
            EXPECT_GE(waited, 140) << "the call returned before the event";
        }
    }
}

// The deadline of a call is followed from reading to reading of the clock,
// so a time-out longer than the one-day window of the time comparisons (or
// one that crosses the wrap) is neither cut short nor stretched.
TEST(ServiceLoop, TheDeadlineHoldsForAnyTimeOut) {
    struct Case {
        uint32 start, timeout;
        std::vector<std::pair<uint32, uint32>> readings; // clock, time left
    };
    const uint32 day = TimeWindow - 1; // the longest single wait
    std::vector<std::pair<uint32, uint32>> fullRange;
    uint32 clock = 1000, left = 0xFFFFFFFFu;
    while (left > day) {
        clock += day;
        left -= day;
        fullRange.push_back({clock, left});
    }
    fullRange.push_back({clock + left - 1, 1});
    fullRange.push_back({clock + left, 0});
    const Case cases[] = {
        {0, 0, {{0, 0}}},
        {1000, 0xFFFFFFFFu, fullRange},
        {0xFFFFFF00u, 500, {{0x64u, 144}, {0x100u, 0}}},
        {5, 2 * TimeWindow, {{5 + TimeWindow, TimeWindow}, {4 + 2 * TimeWindow, 1}, {10 + 2 * TimeWindow, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.timeout) + " ms from " + std::to_string(c.start));
        ServiceDeadline deadline = StartDeadline(c.start, c.timeout);
        for (const auto& [reading, expected] : c.readings)
            EXPECT_EQ(expected, TimeLeft(&deadline, reading)) << "at " << reading;
    }
}

} // namespace
} // namespace KivoTest
