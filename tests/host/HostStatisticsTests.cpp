// A host's own figures and what it tells about itself: datagrams dropped by
// kind, from an attacker whose datagrams are bytes on the wire; failed sends;
// the address its socket is bound to; and why a host could not be made, as
// the log hears it.
#include "service/ServiceSupport.h"
#include "support/LogCapture.h"

#include "platform/Log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace KivoTest {
namespace {

HostStatistics Figures(const Host* host) {
    // Zeroed first, so a failing call yields zeros and not stray memory. The check below has to be
    // an EXPECT, since a fatal ASSERT cannot be used in a function that returns a value.
    HostStatistics figures{};
    EXPECT_EQ(GetHostStatistics(host, &figures, sizeof figures), 0);
    return figures;
}

// Services the host until it has read `count` more datagrams, or a second.
void ServiceUntilRead(Host* host, uint64_t count) {
    // The counter runs over the host's whole life, so the goal is set relative to its present
    // value. 200 rounds of up to 5 ms make the second. Running out of time is not reported here;
    // the caller has to compare the figures itself.
    const uint64_t target = Figures(host).datagramsReceived + count;
    for (int i = 0; i < 200 && Figures(host).datagramsReceived < target; ++i) {
        Event event;
        // Takes all events that are ready before the counter is looked at again. A received packet
        // belongs to the caller, so it is destroyed here.
        while (ServiceHost(host, &event, 5) > 0)
            if (event.type == EventType::Receive)
                DestroyPacket(event.packet);
    }
}

TEST(HostStatisticsTest, EveryKindOfDropIsCountedOnce) {
    WiredHost wired;
    Peer* peer = wired.Accept();
    ASSERT_NE(peer, nullptr);
    RawSocket attacker;

    // Builds a well-formed datagram with a single Ping. Only the slot and the challenge vary, so a
    // drop can be due to nothing else.
    auto toSlot = [&](uint16 slot, uint32 challenge) {
        DatagramBuilder builder(slot, serviceTime, challenge);
        builder.Begin(ProtocolCommand::Ping, ConnectionChannelId, CommandFlagAcknowledge, 1).End();
        return builder.bytes();
    };
    // This datagram and the next carry the right slot and challenge, so that their shape alone is
    // at fault. Here a bare Ping claims a length of 400 bytes; the next announces three commands
    // and holds none.
    DatagramBuilder runsPast(peer->incomingPeerId, serviceTime, wired.challenge);
    runsPast.Begin(ProtocolCommand::Ping, ConnectionChannelId, 0, 1).EndWithLength(400);
    DatagramBuilder countTooHigh(peer->incomingPeerId, serviceTime, wired.challenge, 3);
    const struct {
        const char* name;
        std::vector<uint8> bytes;
        // A pointer to member, so each case names the one counter that has to rise and the loop
        // can read it from both snapshots.
        uint64_t HostStatistics::*counter;
    } cases[] = {
        {"longer than any datagram", std::vector<uint8>(MaximumMtu + 1, 0), &HostStatistics::droppedTooLong},
        {"shorter than a header", std::vector<uint8>(ProtocolHeaderSize - 1, 0), &HostStatistics::droppedMalformed},
        {"a command running past the end", runsPast.bytes(), &HostStatistics::droppedMalformed},
        {"more commands announced than carried", countTooHigh.bytes(), &HostStatistics::droppedMalformed},
        {"a free slot", toSlot(3, wired.challenge), &HostStatistics::droppedUnknownPeer},
        {"a slot past the table", toSlot(400, wired.challenge), &HostStatistics::droppedUnknownPeer},
        {"no slot, and no Connect", toSlot(NoPeerId, 0), &HostStatistics::droppedUnknownPeer},
        {"the wrong challenge", toSlot(peer->incomingPeerId, wired.challenge + 1),
         &HostStatistics::droppedBadChallenge},
    };
    for (const auto& c : cases) {
        // A fresh snapshot for every case, because the counters keep adding up over the whole
        // table.
        const HostStatistics before = Figures(wired.host);
        attacker.SendTo(wired.hostAddress(), c.bytes);
        ServiceUntilRead(wired.host, 1);
        const HostStatistics after = Figures(wired.host);
        EXPECT_EQ(after.datagramsReceived - before.datagramsReceived, 1u) << c.name;
        EXPECT_EQ(after.*c.counter - before.*c.counter, 1u) << c.name;
        const uint64_t drops = after.droppedTooLong + after.droppedMalformed + after.droppedUnknownPeer +
                               after.droppedBadChallenge;
        const uint64_t dropsBefore = before.droppedTooLong + before.droppedMalformed + before.droppedUnknownPeer +
                                     before.droppedBadChallenge;
        // The sum of all four kinds rises by one, and the check above has tied that one to the
        // expected counter, so no other kind has moved.
        EXPECT_EQ(drops - dropsBefore, 1u) << c.name << ": counted as one kind alone";
        if (c.counter != &HostStatistics::droppedTooLong) {
            EXPECT_EQ(after.bytesReceived - before.bytesReceived, c.bytes.size()) << c.name;
        }
    }
    EXPECT_EQ(peer->state, PeerState::Connected) << "none of it touched the connection";
}

TEST(HostStatisticsTest, ADatagramNoDestinationTakesIsAFailedSend) {
    NetworkScope network;
    Host* host = CreateHost(nullptr, 2, 0, 0);
    ASSERT_NE(host, nullptr);
    const Address nowhere = Loopback(0); // no datagram can be sent to port 0
    // This succeeds even for an unreachable target, because connecting only queues the Connect.
    // The failure appears at the flush.
    ASSERT_NE(ConnectHost(host, &nowhere, 1), nullptr);
    FlushHost(host);
    const HostStatistics figures = Figures(host);
    // The same datagram appears in both figures: sendFailures counts a part of datagramsSent and
    // is not a separate total.
    EXPECT_EQ(figures.datagramsSent, 1u);
    EXPECT_EQ(figures.sendFailures, 1u);
    EXPECT_NE(GetLastSystemError(), 0);
    DestroyHost(host);
}

TEST(HostStatisticsTest, TheBoundAddressHasThePortTheSystemPicked) {
    NetworkScope network;
    const Address any = Loopback(0);
    Host* host = CreateHost(&any, 1, 0, 0);
    ASSERT_NE(host, nullptr);
    Address bound{};
    ASSERT_EQ(GetHostAddress(host, &bound), 0);
    EXPECT_EQ(bound.host, any.host);
    EXPECT_NE(bound.port, 0);
    // Compares the reported port with the one read from the socket itself, so a host that merely
    // repeated the requested port 0 would be caught.
    EXPECT_EQ(bound.port, BoundPort(GetHostSocket(host)));
    DestroyHost(host);
}

TEST(HostStatisticsTest, AHostThatCannotBeMadeSaysWhy) {
    NetworkScope network;
    const Address any = Loopback(0);
    // Holds the port that the first case asks for. It must live until after the loop; destroyed
    // earlier, it would release the port and that creation could succeed.
    Host* holder = CreateHost(&any, 1, 0, 0);
    ASSERT_NE(holder, nullptr);
    Address taken{};
    ASSERT_EQ(GetHostAddress(holder, &taken), 0);
    const Address notLocal{htonl(0xC0000201u), 0}; // 192.0.2.1, a documentation address

    const struct {
        const char* name;
        Address address;
        int32 systemError;
        const char* cause;
    } cases[] = {
        {"port in use", taken, EADDRINUSE, "the port is in use"},
        {"address not local", notLocal, EADDRNOTAVAIL, "the address is not local"},
    };
    for (const auto& c : cases) {
        std::vector<Heard> heard;
        // Debug lets every level through, so a second message of any kind would break the count of
        // one below. The handler is given a pointer to a vector local to this round, so it must be
        // removed again before the vector goes away.
        SetLogHandler(Hear, &heard, LogLevel::Debug);
        EXPECT_EQ(CreateHost(&c.address, 1, 0, 0), nullptr) << c.name;
        SetLogHandler(nullptr, nullptr, LogLevel::Error);
        // Fatal, because the lines below index the first entry. It comes after the handler is
        // removed, so leaving the test here cannot leave a dangling pointer installed.
        ASSERT_EQ(heard.size(), 1u) << c.name;
        EXPECT_EQ(heard[0].level, LogLevel::Warning) << c.name;
        EXPECT_EQ(heard[0].systemError, c.systemError) << c.name;
        // The error code must be the same in the log and from GetLastSystemError, even though
        // creation still had to clean up after the failed bind.
        EXPECT_EQ(GetLastSystemError(), c.systemError) << c.name;
        EXPECT_NE(heard[0].message.find(c.cause), std::string::npos) << heard[0].message;
    }
    DestroyHost(holder);
}

} // namespace
} // namespace KivoTest
