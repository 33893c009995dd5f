// Random API soak: a few hosts on loopback, driven through the interface
// object with the public operations in a seeded random order (create,
// connect, send reliable, unreliable and fragmented packets, broadcast,
// disconnect three ways, service with small time-outs, flush, destroy,
// bandwidth and throttle settings, clock jumps). It checks that every packet
// that arrives is intact, and under the sanitizers that nothing leaks or is
// touched after it is freed. Bounded in steps and in time.
//   KivoApiSoak [--seed N] [--steps M] [--seconds S]
#include "Kivo.h"
#include "host/Host.h"

#include "support/Payload.h"
#include "support/TestSupport.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace Kivo;

namespace {

// Run fills a fixed set of host slots, then takes one random Step at a time and follows it with a
// Service pass over all the slots, so that what the step queued can travel and be checked on
// arrival. The hosts share one thread and one interface object, so a connection advances only as
// both of its ends get serviced. Step may empty or refill a slot, so the code that uses one tests
// for null first. The random choices come from one seeded generator, and a failed check prints
// that seed and aborts. Ending with exit code 0 therefore means that no check failed.
constexpr uint32 HostSlots = 4;

// The interface object lives as long as the process, as it does for any
// caller; kept here so the leak checker sees it held.
KivoInstance* kivoInstance = nullptr;

// Works only inside Soak's non-static members, because it prints seed_. Unlike assert it stays in
// every build, which matters since some conditions do the work themselves, such as the call to
// Initialize.
#define SOAK_CHECK(condition, ...)                                                   \
    do {                                                                             \
        if (!(condition)) {                                                          \
            std::fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #condition);     \
            std::fprintf(stderr, __VA_ARGS__);                                       \
            std::fprintf(stderr, " (seed %llu)\n", static_cast<unsigned long long>(seed_)); \
            std::abort();                                                            \
        }                                                                            \
    } while (0)

// Packets carry their own check: a tag, their length, then bytes derived
// from the tag, so a receiver verifies every byte without keeping a copy.
using KivoTest::PayloadByte;

// Totals for the closing line only; no decision depends on them. Connects and disconnects count
// the events that ServiceHost reports, not the calls that ask for them.
struct Counters {
    uint64_t operations = 0;
    uint64_t connects = 0;
    uint64_t disconnects = 0;
    uint64_t received = 0;
    uint64_t receivedBytes = 0;
    // Counts packets that SendPacket accepted. Broadcasts are left out, so received can be the
    // larger number.
    uint64_t sent = 0;
    uint64_t refused = 0;
    uint64_t hostsCreated = 0;
};

class Soak {
public:
    Soak(uint64_t seed, uint64_t steps, uint32 seconds) : seed_(seed), steps_(steps), seconds_(seconds), random_(seed) {}

    int Run() {
        if (kivoInstance == nullptr)
            SOAK_CHECK(GetKivoInstance(&kivoInstance) == 1, "no interface object");
        kivo_ = kivoInstance;
        SOAK_CHECK(kivo_->Initialize() == 0, "network layer did not start");
        // The deadline uses the steady clock, so the jumps that Step makes through SetTime do not
        // move it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_);
        for (uint32 i = 0; i < HostSlots; ++i)
            CreateHost(i);
        uint64_t step = 0;
        // The deadline is looked at only between steps. After the loop, step holds the number
        // completed, which the summary prints.
        for (; step < steps_ && std::chrono::steady_clock::now() < deadline; ++step) {
            Step();
            for (uint32 i = 0; i < HostSlots; ++i)
                Service(i, 0);
        }
        // The hosts go before Deinitialize, while the network layer they use is still up.
        for (uint32 i = 0; i < HostSlots; ++i)
            DestroyHost(i);
        kivo_->Deinitialize();
        std::printf("seed %llu: %llu steps, %llu operations, %llu hosts, %llu connects, %llu disconnects, "
                    "%llu packets sent (%llu refused), %llu received (%llu bytes)\n",
                    ull(seed_), ull(step), ull(counters_.operations), ull(counters_.hostsCreated),
                    ull(counters_.connects), ull(counters_.disconnects), ull(counters_.sent), ull(counters_.refused),
                    ull(counters_.received), ull(counters_.receivedBytes));
        return 0;
    }

private:
    static unsigned long long ull(uint64_t value) { return static_cast<unsigned long long>(value); }
    // Gives 0 to bound - 1. A bound of 0 gives 0 without drawing a number, so the modulo never
    // divides by zero.
    uint32 Below(uint32 bound) { return bound == 0 ? 0 : uint32(random_() % bound); }
    bool OneIn(uint32 n) { return Below(n) == 0; }

    // Overwrites the slot without looking at it, so the caller must know it is empty; otherwise
    // the old host would leak. Peer counts run from 1 to 8. Zero stands twice in the bandwidth
    // table, so it is picked two times in five.
    void CreateHost(uint32 index) {
        static constexpr uint32 bandwidths[] = {0, 0, 16384, 100000, 1u << 20};
        // Port 0 lets the system pick a free port, which is why Step asks HostPort for the real
        // one before it connects.
        Address address = KivoTest::Loopback(0);
        hosts_[index] = kivo_->CreateHost(&address, 1 + Below(8), bandwidths[Below(5)], bandwidths[Below(5)]);
        SOAK_CHECK(hosts_[index] != nullptr, "CreateHost failed");
        ++counters_.hostsCreated;
    }

    // Clearing the slot matters as much as the destroy call: the null is what tells the other
    // methods to leave it alone. Peers live inside their host, so no Peer pointer is kept from one
    // step to the next.
    void DestroyHost(uint32 index) {
        if (hosts_[index] != nullptr)
            kivo_->DestroyHost(hosts_[index]);
        hosts_[index] = nullptr;
    }

    // May return null, or the same host the caller already holds, in which case Step connects a
    // host to itself.
    Host* AnyHost() { return hosts_[Below(HostSlots)]; }
    // Mostly a connected peer when the host has one, else any slot.
    Peer* AnyPeer(Host* host) {
        if (host == nullptr)
            return nullptr;
        // Three times in four a connected peer is preferred. Otherwise, or when none is connected,
        // the pick below takes any slot, so operations also meet peers that are unused or partway
        // through connecting.
        if (!OneIn(4)) {
            std::vector<Peer*> connected;
            for (uint32 i = 0; i < host->peerCount; ++i)
                if (host->peers[i].state == PeerState::Connected)
                    connected.push_back(&host->peers[i]);
            if (!connected.empty())
                return connected[Below(uint32(connected.size()))];
        }
        return &host->peers[Below(host->peerCount)];
    }

    // Bytes 0-3 hold the tag, 4-7 the length, both big-endian, and the pattern starts at byte 8.
    // Shorter requests are raised to 8 so the header fits. The caller owns the result until a send
    // or broadcast takes it over.
    Packet* MakePacket(uint32 length, uint32 flags) {
        if (length < 8)
            length = 8;
        Packet* packet = kivo_->CreatePacket(nullptr, length, flags);
        uint32 tag = uint32(random_());
        WriteBig32(packet->data, tag);
        WriteBig32(packet->data + 4, length);
        // The largest packets are only ever refused; their bytes are not read.
        if (length <= MaximumPacketLength)
            for (uint32 i = 8; i < length; ++i)
                packet->data[i] = PayloadByte(tag, i);
        return packet;
    }

    // Eight times in ten gives 8 to 1307 bytes; the other two cases give 1357 to 21356 and 60000
    // to 199999.
    uint32 PacketLength() {
        switch (Below(10)) {
        case 0: return 1357 + Below(20000);  // a few fragments
        case 1: return 60000 + Below(140000); // many fragments
        default: return 8 + Below(1300);      // fits one datagram
        }
    }

    // The minimum length is checked first because the tag and the length are read from those 8
    // bytes. The pattern depends on tag and position, so bytes from another packet or from a wrong
    // offset show up.
    void CheckPacket(const Packet* packet) {
        SOAK_CHECK(packet->dataLength >= 8, "a packet of %u bytes arrived", packet->dataLength);
        uint32 tag = ReadBig32(packet->data);
        SOAK_CHECK(ReadBig32(packet->data + 4) == packet->dataLength, "packet %08x: %u bytes, says %u", tag,
                   packet->dataLength, ReadBig32(packet->data + 4));
        for (uint32 i = 8; i < packet->dataLength; ++i)
            SOAK_CHECK(packet->data[i] == PayloadByte(tag, i), "packet %08x byte %u", tag, i);
        ++counters_.received;
        counters_.receivedBytes += packet->dataLength;
    }

    void Service(uint32 index, uint32 timeout) {
        Host* host = hosts_[index];
        if (host == nullptr)
            return;
        // At most 64 events are taken per call, so a busy host cannot keep the others from their
        // turn. What remains waits for the next pass.
        for (int i = 0; i < 64; ++i) {
            Event event{};
            int32 result = kivo_->ServiceHost(host, &event, timeout);
            SOAK_CHECK(result >= 0, "ServiceHost failed");
            if (result == 0)
                return;
            switch (event.type) {
            case EventType::Connect: ++counters_.connects; break;
            case EventType::Disconnect:
                ++counters_.disconnects;
                // The peer must already be back in the Disconnected state by the time its event is
                // handed out.
                SOAK_CHECK(event.peer->state == PeerState::Disconnected, "a reported peer is in state %u",
                           unsigned(event.peer->state));
                break;
            case EventType::Receive:
                CheckPacket(event.packet);
                // A received packet belongs to the receiver, so it is destroyed here, after the
                // check has read it and before the peer may be torn down.
                kivo_->DestroyPacket(event.packet);
                // Now and then the receiver tears the connection down from
                // inside its own event.
                if (OneIn(200))
                    kivo_->DisconnectPeerNow(event.peer);
                else if (OneIn(200))
                    kivo_->ResetPeer(event.peer);
                break;
            default: SOAK_CHECK(false, "event of type %u", unsigned(event.type));
            }
            // Only the first call may wait; the later ones just collect what is ready.
            timeout = 0;
        }
    }

    // SendPacket returns 0 when it takes the packet over, and it must not be touched after that.
    // On any other result the packet is still ours to destroy. A refusal is normal here, since the
    // peer may not be connected, or the channel or length may be out of range.
    void Send(Peer* peer, uint32 flags) {
        // One past the channel count now and then: refused, packet untouched.
        uint8 channelId = uint8(Below(peer->channelCount + 1));
        Packet* packet = MakePacket(OneIn(400) ? MaximumPacketLength + 1 : PacketLength(), flags);
        if (kivo_->SendPacket(peer, channelId, packet) == 0) {
            ++counters_.sent;
            return;
        }
        ++counters_.refused;
        // A count above zero would mean that some queue still refers to the packet about to be
        // destroyed.
        SOAK_CHECK(packet->referenceCount == 0, "a refused packet is held %u times", packet->referenceCount);
        kivo_->DestroyPacket(packet);
    }

    // Draws a slot and one of 20 equally likely cases; several cases share an action to give it
    // more weight. Operations counts the draw even when the slot is empty and nothing happens.
    void Step() {
        ++counters_.operations;
        uint32 index = Below(HostSlots);
        Host* host = hosts_[index];
        switch (Below(20)) {
        case 0:
            if (host == nullptr)
                CreateHost(index);
            else if (OneIn(8))
                DestroyHost(index);
            break;
        case 1:
        case 2: {
            Host* other = AnyHost();
            if (host != nullptr && other != nullptr) {
                Address address = KivoTest::Loopback(KivoTest::HostPort(other));
                // The result is not checked: a host whose peers are all in use may refuse, and
                // that is no failure.
                kivo_->ConnectHost(host, &address, 1 + Below(4));
            }
            break;
        }
        case 3:
        case 4:
        case 5:
            if (Peer* peer = AnyPeer(host))
                Send(peer, PacketFlagReliable);
            break;
        case 6:
        case 7:
            if (Peer* peer = AnyPeer(host))
                Send(peer, 0);
            break;
        case 8:
            // BroadcastPacket takes the packet over, so unlike in Send there is nothing to destroy
            // afterwards.
            if (host != nullptr)
                kivo_->BroadcastPacket(host, uint8(Below(2)), MakePacket(PacketLength(), OneIn(2) ? uint32(PacketFlagReliable) : 0u));
            break;
        case 9:
            if (Peer* peer = AnyPeer(host)) {
                switch (Below(4)) {
                case 0: kivo_->DisconnectPeer(peer); break;
                case 1: kivo_->DisconnectPeerNow(peer); break;
                case 2: kivo_->ResetPeer(peer); break;
                default: kivo_->PingPeer(peer); break;
                }
            }
            break;
        case 10:
            if (host != nullptr)
                kivo_->FlushHost(host);
            break;
        case 11:
            if (host != nullptr) {
                if (OneIn(2))
                    kivo_->ThrottleHostBandwidth(host);
                else
                    kivo_->LimitHostBandwidth(host, Below(3) * 50000, Below(3) * 50000);
            }
            break;
        case 12:
            if (Peer* peer = AnyPeer(host))
                kivo_->ConfigurePeerThrottle(peer, 1 + Below(10000), Below(33), Below(33));
            break;
        case 13: {
            // Clock jumps: small steps, a long silence, and a step back.
            static constexpr int32 jumps[] = {50, 200, 1000, 5000, 40000, -2000};
            // The clock is unsigned and wraps, so the cast makes a step back work: from 5000,
            // adding uint32(-2000), which is 4294965296, gives 3000.
            kivo_->SetTime(kivo_->GetTime() + uint32(jumps[Below(6)]));
            break;
        }
        // Cases 14 to 19 land here, servicing one host with a time-out of 0 to 2, so that waiting
        // is exercised besides the polling in Run.
        default:
            Service(index, Below(3));
            break;
        }
    }

    uint64_t seed_;
    uint64_t steps_;
    uint32 seconds_;
    std::mt19937_64 random_;
    KivoInstance* kivo_ = nullptr;
    // A null entry is an empty slot.
    Host* hosts_[HostSlots] = {};
    Counters counters_;
};

} // namespace

int main(int argc, char** argv) {
    uint64_t seed = 1;
    uint64_t steps = 20000;
    uint32 seconds = 15;
    // Arguments are read in pairs of name and value, and a repeated option overrides the earlier
    // one. Base 0 accepts hexadecimal and octal too, so 0x10 is 16.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--seed")
            seed = std::strtoull(argv[i + 1], nullptr, 0);
        else if (option == "--steps")
            steps = std::strtoull(argv[i + 1], nullptr, 0);
        else if (option == "--seconds")
            seconds = uint32(std::strtoul(argv[i + 1], nullptr, 0));
        else {
            std::fprintf(stderr, "usage: %s [--seed N] [--steps M] [--seconds S]\n", argv[0]);
            return 2;
        }
    }
    return Soak(seed, steps, seconds).Run();
}
