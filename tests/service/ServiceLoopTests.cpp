// The service call: one event per call, events waiting from an earlier call
// first, round-robin dispatch over peers and lowest channel first, the wait
// that a datagram cuts short, Zombie slots, the clock wrapping, and the two
// failure reports.
#include "ServiceSupport.h"

#include <cerrno>
#include <chrono>
#include <thread>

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
            if (command.code == uint8(ProtocolCommand::Acknowledge) && command.Field32(12) == sequence)
                return true;
    return false;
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
    EXPECT_EQ(uint8(ProtocolCommand::Connect), sent[0].commands[0].code);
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

TEST(ServiceLoop, AnOverlongDatagramIsReportedAndTheNextCallGoesOn) {
    WiredHost wired;
    ASSERT_NE(nullptr, wired.Accept());
    wired.remote.SendTo(wired.hostAddress(), std::vector<uint8>(5000, 0));
    DatagramBuilder ping = wired.ToPeer();
    ping.Begin(ProtocolCommand::Ping, ConnectionChannelId, CommandFlagAcknowledge, 9).End();
    wired.remote.SendTo(wired.hostAddress(), ping.bytes());

    Event event;
    testing::internal::CaptureStderr();
    int32 result = ServiceHost(wired.host, &event, 0);
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(-1, result);
    EXPECT_EQ(EventType::None, event.type);
    const std::string prefix = "Error receiving incoming packets: ";
    ASSERT_GT(report.size(), prefix.size() + 1) << report;
    EXPECT_EQ(prefix, report.substr(0, prefix.size()));
    EXPECT_EQ('\n', report.back());
    EXPECT_EQ(report.size() - 1, report.find('\n')) << "one line";

    EXPECT_EQ(0, ServiceHost(wired.host, &event, 0));
    EXPECT_TRUE(HasAcknowledgementOf(wired.ReadRemote(), 9)) << "the next datagram was handled";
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

TEST(ServiceLoop, AFailedSendIsReported) {
    WiredHost wired;
    Address nowhere = Loopback(0); // port 0 cannot be sent to
    ASSERT_NE(nullptr, ConnectHost(wired.host, &nowhere, 1));
    Event event;
    testing::internal::CaptureStderr();
    int32 result = ServiceHost(wired.host, &event, 0);
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(-1, result);
    EXPECT_EQ(EventType::None, event.type);
    EXPECT_EQ("Error sending outgoing packets: " + std::string(std::strerror(EINVAL)) + "\n", report);
}

} // namespace
} // namespace KivoTest
