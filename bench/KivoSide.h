// Helpers for the library's end of a workload: loopback hosts, connecting
// and accepting with bounded waits, and the sender's count of packets still
// held by the library.
#ifndef KIVO_BENCH_KIVO_SIDE_H
#define KIVO_BENCH_KIVO_SIDE_H

#include "Harness.h"

#include "Kivo.h"
#include "core/Packet.h"
#include "host/Host.h"
#include "peer/Peer.h"

#include <vector>

namespace Bench {

// A host bound to 127.0.0.1 on a port the system picks; null on failure.
// In the secure mode when SecureHosts(true) was called in this process.
Kivo::Host* CreateLoopbackHost(uint32_t peerCount);
void SecureHosts(bool secure);
// Hosts with the larger window and congestion control (SetHostTransport),
// when TransportHosts(true) was called in this process.
void TransportHosts(bool on);
inline constexpr uint32_t LargeWindow = 4u << 20;
// Hosts on ::1 (made by CreateHostAt, dual-stack) instead of 127.0.0.1, and
// connections to [::1], when IPv6Hosts(true) was called in this process.
void IPv6Hosts(bool ipv6);
uint16_t HostPort(const Kivo::Host* host);
Kivo::Address LoopbackPeerAddress(uint16_t port);

// Connects and services until the Connect event; null on time-out.
Kivo::Peer* ConnectLoopback(Kivo::Host* host, uint16_t port, uint32_t channels, double timeoutSeconds);
// Services until a peer connects; null on time-out or stop.
Kivo::Peer* AcceptOne(Kivo::Host* host, Control& control, double timeoutSeconds);

// The two ends of a one-connection run. The server makes a host of `slots`
// slots, publishes its port and waits for one peer; the client waits for the
// port and connects with one channel. Both store the host in *host and give
// the peer, or record "<who>: ..." through Fail and give null.
Kivo::Peer* ServeOne(Control& control, const char* who, uint32_t slots, Kivo::Host** host);
Kivo::Peer* ConnectToServer(Control& control, const char* who, Kivo::Host** host);
// The client of a relayed run: waits for the relay's port and connects
// through it with `channels` channels.
Kivo::Peer* ConnectThroughRelay(Control& control, const char* who, Kivo::Host** host, uint32_t channels = 1);
// Services until `count` peers have connected before the deadline (Now()
// seconds); false, with the failure recorded, otherwise.
bool AcceptMany(Control& control, Kivo::Host* host, uint32_t count, double deadline);

// The sender keeps one extra reference on every packet it queues, so it can
// tell when the library has let go of it (acknowledged, or for unreliable
// packets sent or dropped) without looking inside the queues. Packets are
// let go of in queue order, give or take a retransmission.
class HeldPackets {
public:
    explicit HeldPackets(size_t capacity) : ring_(capacity) {}
    ~HeldPackets() { ReleaseAll(); }

    bool Full() const { return count_ == ring_.size(); }
    size_t Count() const { return count_; }
    // Call after SendPacket took the packet.
    void Hold(Kivo::Packet* packet) {
        ++packet->referenceCount;
        ring_[(head_ + count_) % ring_.size()] = packet;
        ++count_;
    }
    // Destroys the packets at the front the library no longer holds.
    size_t Reap() {
        size_t reaped = 0;
        while (count_ > 0 && ring_[head_]->referenceCount == 1) {
            Kivo::DestroyPacket(ring_[head_]);
            head_ = (head_ + 1) % ring_.size();
            --count_;
            ++reaped;
        }
        return reaped;
    }
    // Drops this side's references; call after the host is destroyed.
    void ReleaseAll() {
        while (count_ > 0) {
            Kivo::ReleasePacket(ring_[head_]);
            head_ = (head_ + 1) % ring_.size();
            --count_;
        }
    }

private:
    std::vector<Kivo::Packet*> ring_;
    size_t head_ = 0;
    size_t count_ = 0;
};

} // namespace Bench

#endif
