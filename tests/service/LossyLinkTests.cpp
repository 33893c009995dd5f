// Two real hosts talking through a relay that loses, duplicates, reorders
// and delays datagrams. Reliable packets of random sizes on four channels
// must all arrive, whole, in order per channel and once each; unreliable
// packets must arrive in ascending order or not at all. Every payload is
// derived from (seed, channel, index), so the receiver checks each byte
// without a copy. Both hosts and the relay are serviced in turn on this
// thread.
#include "ServiceSupport.h"
#include "support/Payload.h"
#include "support/RelaySupport.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace KivoTest {
namespace {

// Also the channel count asked for in ConnectHost and the size of the Receiver's arrays, so
// channel numbers run from 0 to 3.
constexpr uint32 kChannels = 4;
constexpr uint32 kReliablePackets = 3000;
constexpr uint32 kUnreliablePackets = 600;
constexpr uint32 kLargestPacket = 20 * 1024;
// Wall-clock limit of the first test. When it runs out the loop just ends, and the checks after it
// report what is missing.
constexpr int kLimitMs = 50000;

// What packet `index` of a channel holds, for sender and receiver alike.
struct Traffic {
    uint32 seed;

    // Packs the four values into separate bits before mixing: seed from bit 32 up, reliable at bit
    // 31, channel from bit 24, index below that. Seed 1, reliable, channel 2, index 5 gives
    // 0x182000005. The fields stay apart while index is below 2^24 and channel below 128; an
    // overlap could give two packets the same contents and hide a mix-up.
    uint64_t Key(bool reliable, uint32 channel, uint32 index) const {
        return Mix((uint64_t(seed) << 32) ^ (uint64_t(reliable) << 31) ^ (uint64_t(channel) << 24) ^ index);
    }
    // Reliable: 1 byte to 20 KiB, spread evenly over the orders of magnitude,
    // so a good share is cut into fragments. Unreliable: small enough to go whole.
    uint32 LengthOf(bool reliable, uint32 channel, uint32 index) const {
        uint64_t key = Key(reliable, channel, index);
        // Unreliable lengths run from 8 to 1007 bytes, so the four-byte index written by Payload
        // always fits.
        return reliable ? LogUniformLength(key, kLargestPacket) : 8 + uint32(key % 1000);
    }
    // Unreliable packets open with their index, since some never arrive.
    std::vector<uint8> Payload(bool reliable, uint32 channel, uint32 index) const {
        std::vector<uint8> bytes = PayloadBytes(Key(reliable, channel, index), LengthOf(reliable, channel, index));
        // The index replaces the first four generated bytes, so those no longer follow from the
        // key. Matches has to skip the same four.
        if (!reliable)
            WriteBig32(bytes.data(), index);
        return bytes;
    }
    bool Matches(bool reliable, uint32 channel, uint32 index, const Packet* packet) const {
        // The length goes first: it is cheap, and it tells most packets apart without generating a
        // byte.
        if (packet->dataLength != LengthOf(reliable, channel, index))
            return false;
        uint64_t key = Key(reliable, channel, index);
        // Starts at 4 for unreliable packets because their index prefix is not key-derived. The
        // caller has already read that prefix to choose which index to compare with.
        for (uint32 i = reliable ? 0 : 4; i < packet->dataLength; ++i)
            if (packet->data[i] != PayloadByte(key, i))
                return false;
        return true;
    }
};

struct Send {
    bool reliable;
    uint8 channel;
    uint32 index;
};

// Checks arriving packets against the traffic they must have come from. It keeps no packets, just
// the next expected index per channel, the last unreliable index per channel and the first failure
// found.
class Receiver {
public:
    explicit Receiver(const Traffic& traffic) : traffic_(traffic) {}

    void Take(const Event& event) {
        uint8 channel = event.channelId;
        const Packet* packet = event.packet;
        // Must come before the packet is handed on, since the channel number indexes arrays of
        // kChannels entries.
        if (channel >= kChannels) {
            Fail("a packet on channel " + std::to_string(channel));
            return;
        }
        if ((packet->flags & PacketFlagReliable) != 0)
            TakeReliable(channel, packet);
        else
            TakeUnreliable(channel, packet);
    }

    // Reliable indices start at 0 on each channel, so the next expected index is also the number
    // taken so far.
    uint32 reliable(uint32 channel) const { return nextReliable_[channel]; }
    uint32 unreliable() const { return unreliableCount_; }
    const std::string& failure() const { return failure_; }

private:
    void Fail(const std::string& what) {
        // Keeps the first failure. One missing packet makes the following ones mismatch too, and
        // those later messages would bury the cause.
        if (failure_.empty())
            failure_ = what;
    }

    void TakeReliable(uint8 channel, const Packet* packet) {
        // The sender numbers reliable packets per channel in sending order, so a lost, repeated or
        // overtaken packet shows up as a mismatch with this one index.
        uint32 expected = nextReliable_[channel];
        if (traffic_.Matches(true, channel, expected, packet)) {
            ++nextReliable_[channel];
            return;
        }
        std::ostringstream what;
        what << "channel " << int(channel) << ": expected reliable packet #" << expected << " ("
             << traffic_.LengthOf(true, channel, expected) << " bytes), got " << packet->dataLength << " bytes";
        // Looks for the packet this really is, from 8 before the expected index to 63 after it.
        // Expected 100 searches 92 to 163; expected 3 starts at 0, as the subtraction would wrap
        // around in unsigned arithmetic.
        uint32 from = expected > 8 ? expected - 8 : 0;
        for (uint32 other = from; other < expected + 64; ++other)
            if (other != expected && traffic_.Matches(true, channel, other, packet)) {
                // A match below the expected index was delivered before, a match above it means at
                // least one packet was skipped.
                what << ", which is packet #" << other << (other < expected ? " again" : " (a packet is missing)");
                break;
            }
        Fail(what.str());
        // Moves on after a mismatch as well, so each arrival still counts once while the rest of
        // the current service call is drained.
        ++nextReliable_[channel];
    }

    void TakeUnreliable(uint8 channel, const Packet* packet) {
        // ReadBig32 takes four bytes, so a shorter packet has to be turned away first.
        if (packet->dataLength < 4) {
            Fail("an unreliable packet of " + std::to_string(packet->dataLength) + " bytes");
            return;
        }
        uint32 index = ReadBig32(packet->data);
        // Gaps are fine, repeats and steps back are not: 0, 3, 4 passes, and a second 4 or a 3
        // after that fails. The seen flag is needed because lastUnreliable_ starts at 0, which is
        // also a valid first index.
        if (seenUnreliable_[channel] && index <= lastUnreliable_[channel]) {
            Fail("channel " + std::to_string(channel) + ": unreliable packet #" + std::to_string(index) +
                 " after #" + std::to_string(lastUnreliable_[channel]));
            return;
        }
        if (!traffic_.Matches(false, channel, index, packet))
            Fail("channel " + std::to_string(channel) + ": unreliable packet #" + std::to_string(index) +
                 " has other bytes");
        seenUnreliable_[channel] = true;
        lastUnreliable_[channel] = index;
        ++unreliableCount_;
    }

    Traffic traffic_;
    uint32 nextReliable_[kChannels] = {};
    uint32 lastUnreliable_[kChannels] = {};
    bool seenUnreliable_[kChannels] = {};
    uint32 unreliableCount_ = 0;
    std::string failure_;
};

// Where the connection stands, for a failure message.
std::string Describe(Peer* client, Host* server) {
    std::ostringstream text;
    text << "client: state " << int(client->state) << ", in transit " << client->reliableDataInTransit << " of "
         << client->windowSize << ", rtt " << client->roundTripTime << "/" << client->roundTripTimeVariance
         << ", sent reliable:";
    // Lists the first six commands awaiting acknowledgement; with their sequence numbers and
    // time-outs they show what the sender is stuck on.
    int shown = 0;
    for (OutgoingCommand* command : Entries<OutgoingCommand>(&client->sentReliableCommands))
        if (shown++ < 6)
            text << " [code " << int(command->command.header.command) << " ch "
                 << int(command->command.header.channelId) << " #" << SequenceOf(command) << " rto "
                 << command->roundTripTimeout << "/" << command->roundTripTimeoutLimit << "]";
    text << "; waiting " << CountList(&client->outgoingReliableCommands);
    for (uint32 i = 0; i < server->peerCount; ++i) {
        Peer* peer = &server->peers[i];
        if (peer->state == PeerState::Disconnected)
            continue;
        text << "\nserver slot " << i << ": state " << int(peer->state);
        for (uint32 channel = 0; channel < peer->channelCount; ++channel) {
            Channel* queues = &peer->channels[channel];
            text << "; ch " << channel << " delivered #" << queues->incomingReliableSequenceNumber << " queued "
                 << CountList(&queues->incomingReliableCommands);
            // Reading the front needs a non-empty list, and the cast relies on the list node being
            // at the start of IncomingCommand. If the first queued number is not the one after the
            // delivered number, the channel waits for a missing command; if it is, missing
            // fragments are what holds it up.
            if (!ListEmpty(&queues->incomingReliableCommands)) {
                auto* first = reinterpret_cast<IncomingCommand*>(ListFront(&queues->incomingReliableCommands));
                text << " (first #" << first->reliableSequenceNumber << ", " << first->fragmentsRemaining << " of "
                     << first->fragmentCount << " fragments missing)";
            }
        }
    }
    return text.str();
}

uint32 ChosenSeed() {
    const char* text = std::getenv("KIVO_LOSSY_SEED");
    // Base 0 lets the variable be decimal, 0x-prefixed hex or 0-prefixed octal: "0x20" gives 32.
    // Text that is no number gives seed 0.
    return text != nullptr ? uint32(std::strtoul(text, nullptr, 0)) : 0x10557u;
}

TEST(ServiceLossyLink, ReliablePacketsAllArriveInOrderOnceAndUnreliableOnesInOrder) {
    const uint32 seed = ChosenSeed();
    std::printf("lossy link seed %" PRIu32 " (set KIVO_LOSSY_SEED to repeat another)\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    Traffic traffic{seed};

    NetworkScope network;
    // Port 0 lets the system pick a free port for each host, so runs side by side do not collide.
    Address any = Loopback(0);
    Host* server = CreateHost(&any, 2, 0, 0);
    Host* client = CreateHost(&any, 2, 0, 0);
    ASSERT_NE(nullptr, server);
    ASSERT_NE(nullptr, client);
    LossyLink relay(seed, server, LinkProfile());
    ASSERT_TRUE(relay.opened()) << relay.error();
    Address relayAddress = relay.address();
    // The client connects to the relay's address and never learns the server's, so both directions
    // have to cross the lossy link.
    Peer* peer = ConnectHost(client, &relayAddress, kChannels);
    ASSERT_NE(nullptr, peer);

    // The order of sending: random channels, one packet in six unreliable.
    std::mt19937 random(seed);
    std::vector<Send> plan;
    uint32 reliableCount[kChannels] = {};
    uint32 unreliableCount[kChannels] = {};
    // The total is exact, 3600, but the split is drawn per packet with a 3000 in 3600 chance of
    // being reliable. The real numbers are in reliableCount and unreliableCount, which is why the
    // checks below use reliableCount and not the constant.
    while (plan.size() < kReliablePackets + kUnreliablePackets) {
        uint8 channel = uint8(random() % kChannels);
        bool reliable = random() % (kReliablePackets + kUnreliablePackets) < kReliablePackets;
        // The post-increment numbers packets per kind and channel from 0: the third reliable
        // packet on channel 2 gets index 2. The Receiver counts the same way.
        plan.push_back({reliable, channel, reliable ? reliableCount[channel]++ : unreliableCount[channel]++});
    }

    Receiver receiver(traffic);
    // The handshake goes through the same lossy link, and data goes out as
    // soon as the client has its Connect event, before the server may have
    // the acknowledgement of its VerifyConnect.
    bool clientConnected = false, serverConnected = false;
    std::string broken;
    size_t next = 0;
    // Takes events until the host has none left, at most 10000 per call so that a steady stream
    // cannot keep the other host and the relay from their turn.
    auto service = [&](Host* host) {
        Event event;
        for (int i = 0; i < 10000; ++i) {
            int32 result = ServiceHost(host, &event, 0);
            // A negative result is an error and ends the test through `broken`; zero merely means
            // there is nothing more to report.
            if (result < 0)
                broken = "ServiceHost failed";
            if (result <= 0)
                return;
            if (event.type == EventType::Connect)
                (host == client ? clientConnected : serverConnected) = true;
            if (event.type == EventType::Disconnect)
                broken = std::string(host == client ? "the client" : "the server") + " lost the connection";
            if (event.type == EventType::Receive) {
                if (host == server)
                    receiver.Take(event);
                // A received packet belongs to the test once its event is out, so it is destroyed
                // on either host after the Receiver has read it.
                DestroyPacket(event.packet);
            }
        }
    };
    auto allArrived = [&] {
        for (uint32 channel = 0; channel < kChannels; ++channel)
            if (receiver.reliable(channel) < reliableCount[channel])
                return false;
        // The counts cover the whole plan, so they already imply that each reliable packet was
        // sent. The plan may end in unreliable ones, though, and those must go out too.
        return next == plan.size();
    };

    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::milliseconds(kLimitMs);
    while (broken.empty() && receiver.failure().empty() && !allArrived() &&
           std::chrono::steady_clock::now() < deadline) {
        // Keep a modest backlog queued rather than everything at once.
        while (clientConnected && next < plan.size() &&
               CountList(&peer->outgoingReliableCommands) < 48 && CountList(&peer->outgoingUnreliableCommands) < 8) {
            const Send& send = plan[next++];
            std::vector<uint8> bytes = traffic.Payload(send.reliable, send.channel, send.index);
            uint32 flags = send.reliable ? uint32(PacketFlagReliable) : 0u;
            Packet* packet = CreatePacket(bytes.data(), uint32(bytes.size()), flags);
            if (SendPacket(peer, send.channel, packet) != 0) {
                // A refused packet has not been taken over by the peer, so it is still ours to
                // free.
                DestroyPacket(packet);
                broken = "SendPacket refused a packet";
            }
        }
        // Each host is serviced right before a pump, so what it has just sent enters the relay in
        // the same turn.
        service(client);
        relay.Pump();
        service(server);
        relay.Pump();
        relay.Wait({client, server}, 1);
    }
    long elapsed = long(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());

    const LinkCounters counters = relay.counters();
    std::printf("lossy link: %ld ms, %" PRIu64 " datagrams in, %" PRIu64 " lost (%" PRIu64 " spared), %" PRIu64
                " duplicated, %" PRIu64 " reordered; %" PRIu32 " of %" PRIu32 " unreliable packets arrived\n",
                elapsed, counters.received, counters.lost, counters.spared, counters.duplicated, counters.reordered,
                receiver.unreliable(), kUnreliablePackets);

    // Describe runs just when the check fails, as GoogleTest evaluates the streamed part only
    // then. It reads both hosts, so this has to stay ahead of DestroyHost.
    EXPECT_EQ("", broken) << Describe(peer, server);
    EXPECT_EQ("", receiver.failure());
    for (uint32 channel = 0; channel < kChannels; ++channel)
        EXPECT_EQ(reliableCount[channel], receiver.reliable(channel))
            << "channel " << channel << ": first missing reliable packet #" << receiver.reliable(channel) << " ("
            << traffic.LengthOf(true, channel, receiver.reliable(channel)) << " bytes)";
    EXPECT_EQ(plan.size(), next) << "not everything was sent";
    // Guards the test itself: had the relay dropped nothing, the checks above would say nothing
    // about resending.
    EXPECT_GT(counters.lost, 0u) << "the link lost nothing";
    EXPECT_GT(receiver.unreliable(), 0u);

    DestroyHost(client);
    DestroyHost(server);
}

// A connection that keeps hearing from its peer is kept, however much is
// lost: a stream through 30% loss each way with nothing spared, and a
// receiver behind a path that also loses every datagram with a Ping (its own
// Pings never get an answer, the sender's data keeps coming), for longer than
// the connected time-out.
TEST(ServiceLossyLink, HeardFromPeersAreKeptThroughHeavyLoss) {
    struct Case {
        const char* name;
        bool dropPings;
        uint32 packets;
        uint32 everyMs; // one packet queued per this many milliseconds, 0: as fast as the window goes
    };
    // The second row queues 1500 packets 10 ms apart, which makes the 15 seconds in its name.
    const Case cases[] = {
        {"2,000 packets through 30% loss each way", false, 2000, 0},
        {"a 15 s stream through 30% loss, every Ping lost", true, 1500, 10},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        HostPair hosts;
        Host* server = hosts.server;
        Host* client = hosts.client;
        LinkProfile profile;
        profile.loss = 0.30;
        // Duplication and reordering are off so that a disconnect in this test can be put down to
        // loss alone.
        profile.duplication = 0;
        profile.reordering = 0;
        profile.lossesPerCommand = 1 << 30; // nothing spared
        profile.dropPings = row.dropPings;
        LossyLink relay(ChosenSeed(), server, profile);
        ASSERT_TRUE(relay.opened()) << relay.error();
        Address relayAddress = relay.address();
        Peer* peer = ConnectHost(client, &relayAddress, 1);

        bool connected = false;
        uint32 sent = 0, received = 0, disconnects = 0;
        auto service = [&](Host* host) {
            Event event;
            for (int i = 0; i < 10000 && ServiceHost(host, &event, 0) > 0; ++i) {
                // Stays true once set. Sending waits for the client's own Connect event, not the
                // server's.
                connected = connected || (host == client && event.type == EventType::Connect);
                disconnects += event.type == EventType::Disconnect ? 1 : 0;
                if (event.type == EventType::Receive) {
                    uint32 number = 0;
                    std::memcpy(&number, event.packet->data, sizeof number);
                    // Counts a packet only if it carries the next number. With 2 received, another
                    // 1 adds nothing, and a 3 leaves the count at 2 for good, so the loop runs
                    // into its deadline and the final comparison fails.
                    received += number == received ? 1 : 0;
                    DestroyPacket(event.packet);
                }
            }
        };
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + std::chrono::seconds(60);
        // The first disconnect ends the loop, as the row has failed by then.
        while (disconnects == 0 && received < row.packets && std::chrono::steady_clock::now() < deadline) {
            const long elapsed = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
            // Packet n is due n * everyMs after the start: at 25 ms with a 10 ms pace, packets 0,
            // 1 and 2 may be out. Time spent on the handshake counts, so the overdue ones follow
            // at once, held back by the limit of 32 queued.
            while (connected && sent < row.packets && CountList(&peer->outgoingReliableCommands) < 32 &&
                   (row.everyMs == 0 || long(sent) * long(row.everyMs) <= elapsed)) {
                uint8 bytes[100] = {};
                // The packet's number goes in as raw bytes without byte order conversion, which
                // works because both hosts live in this process.
                std::memcpy(bytes, &sent, sizeof sent);
                ASSERT_EQ(0, SendPacket(peer, 0, CreatePacket(bytes, sizeof bytes, PacketFlagReliable)));
                ++sent;
            }
            service(client);
            relay.Pump();
            service(server);
            relay.Pump();
            relay.Wait({client, server}, 1);
        }
        const long elapsed =
            long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        std::printf("[ figure ] %s: %u of %u packets in %ld ms, %" PRIu64 " datagrams lost, %u disconnects\n",
                    row.name, received, row.packets, elapsed, relay.counters().lost, disconnects);
        EXPECT_EQ(0u, disconnects);
        EXPECT_EQ(row.packets, received);
    }
}

} // namespace
} // namespace KivoTest
