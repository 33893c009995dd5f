// Fuzz target: up to three hosts talking through a link the input drives, on
// a clock the input moves, with the application's calls the input picks (the
// layout is in LinkProgram.h).
//
// Every host has a UDP socket on loopback, and so has the link, one for each
// ordered pair of hosts: host a reaches host b by sending to the link's socket
// (a, b), which the target reads into a queue and, when the program says,
// passes on to b from socket (b, a), where b's answers go. In between the
// input decides: datagrams are lost, duplicated, reordered, truncated, padded
// or corrupted, held back while the clock moves, or handed over as one
// coalesced run. The clock, the waits on the socket and the random source are
// simulated (FuzzSystem.h), so a run is decided by its input alone.
//
// Every packet carries its own check (its bytes derive from a tag), and the
// target keeps what each connection was sent, so that it checks:
//   - reliable packets arrive whole, each once, in the order sent, from the
//     first one on, on every connection;
//   - unreliable packets arrive whole, each once, in the order sent, never
//     ahead of a reliable packet sent before them on their channel;
//   - what a host holds for a connection is no more than was sent on it and
//     not yet delivered;
//   - every slot's invariants (FuzzInvariants.h) after each operation;
//   - after OpSettle, every connection still up at both ends has delivered all
//     it was sent.
// A corrupted datagram ends the checks of what arrives, as nothing in the wire
// format can tell, and so does one that reaches a host made again since it
// was sent (see Forward); lost, duplicated, reordered, truncated and padded
// ones do not. Operations, sends, bytes, service calls, rounds and the datagrams the
// link holds are all bounded.
#include "FuzzDriver.h"
#include "FuzzInvariants.h"
#include "FuzzSystem.h"
#include "LinkProgram.h"

#include "core/ServiceTime.h"
#include "outgoing/Outgoing.h"
#include "protocol/Protocol.h"
#include "support/Payload.h"
#include "support/TestSupport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>

using namespace KivoFuzz;
using KivoTest::RawSocket;

namespace {

constexpr uint32 MaximumSends = 512;
constexpr uint64_t MaximumSentBytes = 1u << 20;
constexpr uint32 MaximumServiceCalls = 8192;
constexpr uint32 MaximumEventsPerCall = 64;   // ServiceHost calls per OpService, and per host and round
constexpr uint32 MaximumWaiting = 1024;       // datagrams one direction of the link holds
constexpr uint32 MaximumRun = 64;             // datagrams in one coalesced delivery
constexpr uint32 SettleRounds = 2048;

// The interface object lives as long as the process, as for any caller.
KivoInstance* kivoInstance = nullptr;

// The link's sockets, made once for the process: [a][b] takes what host a
// sends towards host b, and hands b what host a sends to it.
class LinkSockets {
public:
    LinkSockets() {
        for (uint32 from = 0; from < LinkHosts; ++from)
            for (uint32 to = 0; to < LinkHosts; ++to) {
                sockets_[from][to] = std::make_unique<RawSocket>();
                ports_[from][to] = sockets_[from][to]->port();
                // Room for a burst of unreliable packets from one service call.
                int size = 4 << 20;
                setsockopt(sockets_[from][to]->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            }
        // A port nothing listens on, for connections that find nobody: below
        // the range the system hands out, so no host is given it later.
        for (uint16 port = 29000; port < 29500 && closedPort_ == 0; ++port) {
            int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in sin = RawSocket::SocketAddressOf(KivoTest::Loopback(port));
            if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0)
                closedPort_ = port;
            ::close(fd);
        }
        FUZZ_CHECK(closedPort_ != 0, "no free port for the closed one");
    }

    RawSocket& At(uint32 from, uint32 to) { return *sockets_[from][to]; }
    uint16 Port(uint32 from, uint32 to) const { return ports_[from][to]; }
    uint16 closedPort() const { return closedPort_; }

    // Every datagram waiting at the link's sockets, in arrival order per
    // socket, handed to take(from, to, bytes); at most `limit` per socket.
    template <typename Take>
    void TakeAll(uint32 limit, Take&& take) {
        pollfd entries[LinkHosts * LinkHosts];
        for (uint32 i = 0; i < LinkHosts * LinkHosts; ++i)
            entries[i] = pollfd{sockets_[i / LinkHosts][i % LinkHosts]->fd(), POLLIN, 0};
        if (::poll(entries, LinkHosts * LinkHosts, 0) <= 0)
            return;
        for (uint32 i = 0; i < LinkHosts * LinkHosts; ++i) {
            if (entries[i].revents == 0)
                continue;
            // A send of ours that a destroyed host's port refused is reported
            // on a later read, once; the read after it goes on.
            uint32 refused = 0;
            for (uint32 count = 0; count < limit;) {
                ssize_t got = ::recv(entries[i].fd, buffer_, sizeof buffer_, MSG_DONTWAIT);
                if (got < 0 && errno == ECONNREFUSED && ++refused < 4)
                    continue;
                if (got < 0)
                    break;
                take(i / LinkHosts, i % LinkHosts, buffer_, size_t(got));
                ++count;
            }
        }
    }

private:
    std::unique_ptr<RawSocket> sockets_[LinkHosts][LinkHosts];
    uint16 ports_[LinkHosts][LinkHosts] = {};
    uint16 closedPort_ = 0;
    uint8 buffer_[65536];
};

LinkSockets& SharedLinkSockets() {
    static LinkSockets* sockets = new LinkSockets();
    return *sockets;
}

// A packet's bytes derive from its tag; from 8 bytes on, its first eight
// bytes are the tag and the length, so an unreliable packet names itself.
void FillPacket(uint32 tag, uint8* data, uint32 length) {
    KivoTest::FillPayload(tag, data, length);
    if (length >= 8) {
        WriteBig32(data, tag);
        WriteBig32(data + 4, length);
    }
}

bool PacketMatches(uint32 tag, uint32 length, const Packet* packet) {
    if (packet->dataLength != length)
        return false;
    if (length < 8)
        return KivoTest::PayloadMatches(tag, packet->data, length);
    return ReadBig32(packet->data) == tag && ReadBig32(packet->data + 4) == length &&
           KivoTest::PayloadMatches(uint64_t(tag) + 1, packet->data + 8, length - 8);
}

// What was sent on one channel of a connection, in order.
struct SentReliable {
    uint32 tag;
    uint32 length;
};
struct SentUnreliable {
    uint32 index;          // among the channel's unreliable packets
    uint32 reliableBefore; // reliable packets sent on the channel before it
    uint32 length;
};
struct ChannelLog {
    std::vector<SentReliable> reliable;
    std::map<uint32, SentUnreliable> unreliable; // by tag
    uint32 unreliableSent = 0;
};
// One direction of a connection: what the sending slot sent. Keyed by the
// sending host, its slot and the connection's challenge, which both ends
// hold and which the simulated random source never repeats.
struct Session {
    std::vector<ChannelLog> channels;
    uint32 receivers = 0; // receiving ends that have stood for it (Connect events)
};
uint64_t SessionKey(uint32 host, uint32 slot, uint32 challenge) {
    return uint64_t(host) << 48 | uint64_t(slot) << 32 | challenge;
}

// A connection as its receiving end sees it, from its Connect event on.
struct Receiving {
    bool open = false;
    uint64_t session = 0;
    uint32 ordinal = 0; // 0: the first receiving end of its session
    std::vector<uint32> delivered;       // reliable packets, per channel
    std::vector<int64_t> lastUnreliable; // index of the last unreliable packet, per channel
};

struct Waiting {
    std::vector<uint8> bytes;
    uint32 deferrals = 0; // times the link has let others overtake it
    // Cut short: junk appended now would complete the command that was cut
    // with bytes nobody sent, which is corruption.
    bool cut = false;
    // The receiving host as it was when the datagram was sent (its number
    // among the hosts made, 0 for none).
    uint32 receiver = 0;
};

// What a direction of the link does to each datagram it passes on: chances
// of 256, in the order OpImpair gives them.
enum Impairment { Loss, Duplicate, Reorder, Truncate, Pad, Corrupt, ImpairmentCount };

struct Direction {
    std::deque<Waiting> queue;
    uint8 chances[ImpairmentCount] = {};
};

class Simulation {
public:
    Simulation(const uint8* data, size_t size) : in_(data, size), sockets_(SharedLinkSockets()) {}

    void Run() {
        if (kivoInstance == nullptr)
            FUZZ_CHECK(GetKivoInstance(&kivoInstance) == 1, "no interface object");
        kivo_ = kivoInstance;
        StartSimulatedSystem();
        ForgetWaiting();
        FUZZ_CHECK(kivo_->Initialize() == 0, "network layer did not start");
        uint8 start = in_.Byte();
        kivo_->SetTime(StartTimes[start & 3]);
        serviceTime = kivo_->GetTime();
        random_ = 0x9E3779B97F4A7C15ull ^ start;
        for (uint32 i = 0; i < MaximumOperations && !in_.Done(); ++i) {
            LinkOp op = LinkOp(in_.Byte() % OpCount);
            Operate(op);
            if (trace_)
                Trace(op);
            Collect();
            Check();
        }
        if (trace_)
            std::fprintf(stderr, "%u sends (%llu bytes), %u service calls, %u connects, %u disconnects, %u packets delivered%s\n",
                         sends_, static_cast<unsigned long long>(sentBytes_), serviceCalls_, connects_, disconnects_,
                         delivered_, tainted_ ? ", deliveries not checked (corruption, or a host made again)" : "");
        for (uint32 i = 0; i < LinkHosts; ++i)
            DestroyHost(i);
        ForgetWaiting();
        kivo_->Deinitialize();
        StopSimulatedSystem();
    }

private:
    // ------------------------------------------------------------ the program

    void Operate(LinkOp op) {
        switch (op) {
        case OpCreateHost: {
            uint32 index = in_.Byte() % LinkHosts;
            uint8 slots = in_.Byte();
            uint32 incoming = Bandwidths[in_.Byte() % 8];
            uint32 outgoing = Bandwidths[in_.Byte() % 8];
            CreateHost(index, slots, incoming, outgoing);
            break;
        }
        case OpDestroyHost: DestroyHost(in_.Byte() % LinkHosts); break;
        case OpConnect: {
            uint32 index = in_.Byte() % LinkHosts;
            uint8 target = in_.Byte();
            Connect(index, target, in_.Byte());
            break;
        }
        case OpSend: {
            Peer* peer = PickPeer(in_.Byte());
            uint8 channel = in_.Byte();
            uint8 kind = in_.Byte();
            uint8 length = in_.Byte();
            if (peer != nullptr)
                Send(peer, channel, kind, length);
            break;
        }
        case OpBroadcast: {
            uint32 index = in_.Byte() % LinkHosts;
            uint8 channel = in_.Byte();
            uint8 kind = in_.Byte();
            Broadcast(index, channel, kind, in_.Byte());
            break;
        }
        case OpService: {
            uint32 index = in_.Byte() % LinkHosts;
            Service(index, ServiceTimeouts[in_.Byte() % 8]);
            break;
        }
        case OpRun: {
            uint32 rounds = 1 + in_.Byte() % 16;
            uint32 step = RoundSteps[in_.Byte() % 8];
            for (uint32 i = 0; i < rounds; ++i)
                Round(step);
            break;
        }
        case OpFlush:
            if (Host* host = hosts_[in_.Byte() % LinkHosts])
                kivo_->FlushHost(host);
            break;
        case OpLimitBandwidth: {
            Host* host = hosts_[in_.Byte() % LinkHosts];
            uint32 incoming = Bandwidths[in_.Byte() % 8];
            uint32 outgoing = Bandwidths[in_.Byte() % 8];
            if (host != nullptr)
                kivo_->LimitHostBandwidth(host, incoming, outgoing);
            break;
        }
        case OpThrottleBandwidth:
            if (Host* host = hosts_[in_.Byte() % LinkHosts])
                kivo_->ThrottleHostBandwidth(host);
            break;
        case OpConfigureThrottle: {
            Peer* peer = PickPeer(in_.Byte());
            uint32 interval = Intervals[in_.Byte() % 8];
            uint32 acceleration = Step(in_.Byte());
            uint32 deceleration = Step(in_.Byte());
            // A free slot would keep the command this queues, and the
            // settings, for whatever connection takes it next: left alone.
            if (peer != nullptr && peer->state != PeerState::Disconnected)
                kivo_->ConfigurePeerThrottle(peer, interval, acceleration, deceleration);
            break;
        }
        case OpPing:
            if (Peer* peer = PickPeer(in_.Byte()))
                kivo_->PingPeer(peer);
            break;
        case OpDisconnect: {
            Peer* peer = PickPeer(in_.Byte());
            uint8 how = in_.Byte() % 6;
            if (peer == nullptr)
                break;
            if (how >= DisconnectGracefullyInEvent)
                inEvent_[HostOf(peer)] = int(how - DisconnectGracefullyInEvent);
            else
                Disconnect(peer, how);
            break;
        }
        case OpWait: AdvanceClock(Waits[in_.Byte() % 8]); break;
        case OpSetTime: {
            uint8 choice = in_.Byte() % 8;
            kivo_->SetTime(choice < 4 ? SetTimes[choice] : uint32(kivo_->GetTime() + SetTimeMoves[choice - 4]));
            break;
        }
        case OpImpair: {
            uint8 direction = in_.Byte();
            uint8 chances[ImpairmentCount];
            for (uint8& chance : chances)
                chance = in_.Byte();
            for (uint32 from = 0; from < LinkHosts; ++from)
                for (uint32 to = 0; to < LinkHosts; ++to)
                    if (direction >= 243 || (from == direction % 3 && to == direction / 3 % 3))
                        std::memcpy(link_[from][to].chances, chances, sizeof chances);
            break;
        }
        case OpTamper: {
            uint8 direction = in_.Byte();
            uint8 action = in_.Byte() % 7;
            uint8 first = in_.Byte();
            Tamper(&link_[direction % 3][direction / 3 % 3], LinkTamper(action), first, in_.Byte());
            break;
        }
        case OpDeliver: {
            uint8 direction = in_.Byte();
            uint8 count = in_.Byte();
            uint32 from = direction % 3, to = direction / 3 % 3;
            if ((count & 0x80) != 0)
                DeliverRun(from, to, 1 + count % MaximumRun);
            else
                Deliver(from, to, 1 + count % 64);
            break;
        }
        case OpPull: {
            Peer* peer = PickPeer(in_.Byte());
            uint8 channel = in_.Byte();
            if (peer != nullptr && peer->state == PeerState::Connected) {
                Packet* packet = kivo_->ReceivePacket(peer, ChannelOf(peer, channel));
                if (packet != nullptr) {
                    CheckDelivery(peer, ChannelOf(peer, channel), packet);
                    kivo_->DestroyPacket(packet);
                }
            }
            break;
        }
        case OpFailRandom: FailRandomSource(in_.Byte() % 16); break;
        case OpSettle: Settle(); break;
        case OpThrottlePeer: {
            Peer* peer = PickPeer(in_.Byte());
            uint32 sample = in_.Byte() * 4u;
            if (peer != nullptr) {
                int32 moved = kivo_->ThrottlePeer(peer, sample);
                FUZZ_CHECK(moved >= -1 && moved <= 1 && peer->packetThrottle <= PacketThrottleScale,
                           "ThrottlePeer gave %d, throttle %u", moved, peer->packetThrottle);
            }
            break;
        }
        case OpSockets: {
            uint8 action = in_.Byte() % 5;
            Sockets(LinkSocketCall(action), in_.Byte());
            break;
        }
        case OpExtensions: {
            Peer* peer = PickPeer(in_.Byte());
            uint8 action = in_.Byte() % 5;
            uint8 argument = in_.Byte();
            if (peer != nullptr)
                Extend(peer, LinkExtensionCall(action), argument);
            break;
        }
        default: break;
        }
    }

    static uint32 Step(uint8 byte) { return byte == 0xFF ? 0xFFFFFFFFu : byte; }

    // With KIVO_FUZZ_TRACE set: each operation, then every host's slot
    // states (by PeerState number) and what the link holds.
    void Trace(LinkOp op) const {
        std::fprintf(stderr, "op %2u, clock %u:", unsigned(op), kivo_->GetTime());
        for (uint32 i = 0; i < LinkHosts; ++i) {
            if (hosts_[i] == nullptr)
                continue;
            std::fprintf(stderr, " host %u [", i);
            for (uint32 slot = 0; slot < hosts_[i]->peerCount; ++slot)
                std::fprintf(stderr, "%u", unsigned(hosts_[i]->peers[slot].state));
            std::fprintf(stderr, "]");
        }
        size_t waiting = 0;
        for (const auto& row : link_)
            for (const Direction& direction : row)
                waiting += direction.queue.size();
        std::fprintf(stderr, ", %zu datagrams waiting, %u packets delivered\n", waiting, delivered_);
    }

    // ------------------------------------------------------------ hosts and peers

    void CreateHost(uint32 index, uint8 slots, uint32 incoming, uint32 outgoing) {
        if (hosts_[index] != nullptr)
            return;
        // Bit 7: on a port the link holds already; bit 6: with more slots
        // than peer ids can name. Both must fail.
        bool taken = (slots & 0x80) != 0;
        bool tooMany = (slots & 0x40) != 0;
        Address address = KivoTest::Loopback(taken ? sockets_.Port(0, 0) : 0);
        Host* host = kivo_->CreateHost(&address, tooMany ? MaximumPeerCount + 1 : 1 + slots % 4, incoming, outgoing);
        FUZZ_CHECK((host == nullptr) == (taken || tooMany), "CreateHost on port %u gave %p", unsigned(address.port),
                   static_cast<void*>(host));
        // Bits 4-5: plain, or a transport (a large window, congestion control, both).
        static const TransportSettings transports[] = {{1u << 20, CongestionControl::Model, 0},
                                                       {1u << 18, CongestionControl::None, 0},
                                                       {MaximumWindowSize, CongestionControl::Model, 0}};
        const uint32 transport = (slots >> 4) & 3;
        if (host != nullptr && transport != 0)
            FUZZ_CHECK(GetKivoExtensions(kivo_)->SetHostTransport(host, &transports[transport - 1],
                                                                  sizeof(TransportSettings)) == 0,
                       "the transport was refused");
        hosts_[index] = host;
        made_[index] = host != nullptr ? ++hostsMade_ : 0;
        if (host != nullptr) {
            hostPorts_[index] = KivoTest::HostPort(host);
            receiving_[index].assign(host->peerCount, Receiving{});
        }
    }

    void DestroyHost(uint32 index) {
        if (hosts_[index] == nullptr)
            return;
        kivo_->DestroyHost(hosts_[index]);
        hosts_[index] = nullptr;
        made_[index] = 0;
        receiving_[index].clear();
        inEvent_[index] = -1;
    }

    void Connect(uint32 index, uint8 target, uint8 channels) {
        Host* host = hosts_[index];
        if (host == nullptr)
            return;
        uint32 to = target % 5;
        Address address = KivoTest::Loopback(to < LinkHosts ? sockets_.Port(index, to) : to == 3 ? sockets_.closedPort() : 0);
        uint32 count = channels < 0xF0 ? 1 + channels % 16 : channels < 0xFE ? 255 : channels == 0xFE ? 0 : 1000;
        Peer* peer = kivo_->ConnectHost(host, &address, count);
        if (peer != nullptr)
            FUZZ_CHECK(peer->state == PeerState::Connecting &&
                           peer->channelCount == (count == 0 ? 1 : count > MaximumChannelCount ? MaximumChannelCount : count),
                       "a new connection in state %u with %u channels", unsigned(peer->state), peer->channelCount);
    }

    uint32 HostOf(const Peer* peer) const {
        for (uint32 i = 0; i < LinkHosts; ++i)
            if (hosts_[i] != nullptr && peer->host == hosts_[i])
                return i;
        FUZZ_CHECK(false, "a peer of no host");
        return 0;
    }

    // The host at the other end of a peer of host `index`, by the link socket
    // it talks to; -1 for any other address.
    int RemoteOf(uint32 index, const Peer* peer) const {
        for (uint32 i = 0; i < LinkHosts; ++i)
            if (peer->address.port == sockets_.Port(index, i))
                return int(i);
        return -1;
    }

    Peer* PickPeer(uint8 selector) {
        uint32 index = selector & 3;
        if (index == 3) {
            index = 0;
            for (uint32 i = 0; i < LinkHosts; ++i)
                if (hosts_[i] != nullptr && ConnectedCount(hosts_[i]) > 0) {
                    index = i;
                    break;
                }
        }
        Host* host = hosts_[index];
        if (host == nullptr)
            return nullptr;
        uint32 pick = selector >> 3;
        if ((selector & 4) == 0) {
            if (uint32 connected = ConnectedCount(host)) {
                pick %= connected;
                for (uint32 i = 0; i < host->peerCount; ++i)
                    if (host->peers[i].state == PeerState::Connected && pick-- == 0)
                        return &host->peers[i];
            }
        }
        return &host->peers[pick % host->peerCount];
    }

    static uint32 ConnectedCount(const Host* host) {
        uint32 count = 0;
        for (uint32 i = 0; i < host->peerCount; ++i)
            count += host->peers[i].state == PeerState::Connected ? 1 : 0;
        return count;
    }

    static uint8 ChannelOf(const Peer* peer, uint8 byte) {
        return byte < 0xF0 && peer->channelCount > 0 ? uint8(byte % peer->channelCount) : byte;
    }

    void Disconnect(Peer* peer, uint32 how) {
        switch (how) {
        case DisconnectGracefully: kivo_->DisconnectPeer(peer); break;
        case DisconnectNow: kivo_->DisconnectPeerNow(peer); break;
        default: kivo_->ResetPeer(peer); break;
        }
        // Freed without an event: whatever comes next on the slot is another
        // connection.
        if (peer->state == PeerState::Disconnected)
            receiving_[HostOf(peer)][peer->incomingPeerId].open = false;
    }

    // ------------------------------------------------------------ socket helpers

    void Sockets(LinkSocketCall action, uint8 argument) {
        Address any = KivoTest::Loopback(0);
        switch (action) {
        case SocketsStream: {
            Socket listener = kivo_->CreateSocket(SocketType::Stream, &any);
            FUZZ_CHECK(listener != InvalidSocket, "no listening socket");
            Address listening = KivoTest::Loopback(KivoTest::BoundPort(listener));
            Socket client = kivo_->CreateSocket(SocketType::Stream, nullptr);
            bool refused = (argument & 1) != 0;
            Address target = refused ? KivoTest::Loopback(sockets_.closedPort()) : listening;
            int32 connected = kivo_->ConnectSocket(client, &target);
            FUZZ_CHECK((connected == 0) == !refused, "ConnectSocket gave %d", connected);
            if (connected == 0) {
                Address from{};
                Socket accepted = kivo_->AcceptSocket(listener, (argument & 2) != 0 ? &from : nullptr);
                FUZZ_CHECK(accepted != InvalidSocket, "AcceptSocket failed");
                uint8 bytes[16] = {argument};
                Buffer buffer{bytes, sizeof bytes};
                FUZZ_CHECK(kivo_->SendSocket(client, nullptr, &buffer, 1) == int32(sizeof bytes), "stream send failed");
                WaitCondition ready = WaitCondition::Receive;
                FUZZ_CHECK(kivo_->WaitSocket(accepted, &ready, 0) == 0, "WaitSocket failed");
                // Only what is there is read: the stream socket blocks.
                if (HasCondition(ready, WaitCondition::Receive))
                    FUZZ_CHECK(kivo_->ReceiveSocket(accepted, nullptr, &buffer, 1) > 0, "stream receive failed");
                kivo_->DestroySocket(accepted);
            }
            kivo_->DestroySocket(client);
            kivo_->DestroySocket(listener);
            break;
        }
        case SocketsDatagram: {
            Socket sender = kivo_->CreateSocket(SocketType::Datagram, &any);
            Socket receiver = kivo_->CreateSocket(SocketType::Datagram, &any);
            FUZZ_CHECK(sender != InvalidSocket && receiver != InvalidSocket, "no datagram sockets");
            Address to = KivoTest::Loopback(KivoTest::BoundPort(receiver));
            uint8 first[8] = {argument}, second[24] = {1};
            Buffer pieces[2] = {{first, sizeof first}, {second, size_t(argument & 3) * 8}};
            int32 sent = kivo_->SendSocket(sender, &to, pieces, 2);
            FUZZ_CHECK(sent == int32(sizeof first + pieces[1].dataLength), "datagram send gave %d", sent);
            uint8 into[64];
            Buffer room[2] = {{into, 4}, {into + 4, (argument & 4) != 0 ? 0u : sizeof into - 4}};
            Address from{};
            WaitCondition ready = WaitCondition::Receive | WaitCondition::Send;
            FUZZ_CHECK(kivo_->WaitSocket(receiver, &ready, Waits[(argument >> 3) & 7]) == 0, "WaitSocket failed");
            int32 received = kivo_->ReceiveSocket(receiver, &from, room, 2);
            FUZZ_CHECK(received == ((argument & 4) != 0 && sent > 4 ? -1 : sent), "datagram receive gave %d of %d",
                       received, sent);
            FUZZ_CHECK(kivo_->ReceiveSocket(receiver, &from, room, 2) == 0, "an empty socket gave a datagram");
            // Nothing comes: the wait's whole time passes on the clock.
            ready = WaitCondition::Receive;
            FUZZ_CHECK(kivo_->WaitSocket(receiver, &ready, ServiceTimeouts[(argument >> 3) & 7]) == 0 &&
                           ready == WaitCondition::None,
                       "a wait on an empty socket");
            kivo_->DestroySocket(sender);
            kivo_->DestroySocket(receiver);
            break;
        }
        case SocketsBroken: {
            WaitCondition ready = WaitCondition::Receive;
            FUZZ_CHECK(kivo_->WaitSocket(InvalidSocket, &ready, 1) == -1, "a wait on no socket");
            Socket closed = kivo_->CreateSocket(SocketType::Datagram, &any);
            kivo_->DestroySocket(closed);
            FUZZ_CHECK(kivo_->WaitSocket(closed, &ready, 1) == -1, "a wait on a closed socket");
            Address taken = KivoTest::Loopback(sockets_.Port(0, 0));
            FUZZ_CHECK(kivo_->CreateSocket(SocketType::Datagram, &taken) == InvalidSocket, "a bind to a port in use");
            break;
        }
        case SocketsResolve: {
            static const char* const names[5] = {"127.0.0.1", "localhost", "127.1", "", "0x7f.1"};
            Address address{0, 77};
            int32 result = kivo_->SetAddressHost(&address, names[argument % 5]);
            FUZZ_CHECK(address.port == 77 && (result == -1 || address.host == htonl(INADDR_LOOPBACK)),
                       "\"%s\" resolved to %08x", names[argument % 5], unsigned(ntohl(address.host)));
            break;
        }
        case SocketsName: {
            char name[64];
            Address loopback = KivoTest::Loopback(0);
            FUZZ_CHECK(kivo_->GetAddressHost(&loopback, name, argument % 64u) == 0, "127.0.0.1 has no name");
            break;
        }
        }
    }

    // ------------------------------------------------------------ sending

    static uint32 LengthOf(uint8 kind, uint8 byte) {
        switch ((kind >> 1) & 7) {
        case 0: return byte % 8;
        case 1:
        case 2:
        case 3: return 8 + byte * 4u;
        case 4: return 1300 + byte % 120u;   // either side of the most one datagram carries
        case 5: return 1400 + byte * 64u;    // a few fragments
        case 6: return 20000 + byte * 1024u; // many
        default: return byte == 0xFF ? MaximumPacketLength + 1 : 100000 + byte * 1000u; // the longest is refused
        }
    }

    // A packet of `length` bytes for tag; bit 4 of kind makes it at another
    // length first and resizes it.
    Packet* MakePacket(uint32 tag, uint32 length, uint8 kind) {
        uint32 flags = (kind & 1) != 0 ? uint32(PacketFlagReliable) : 0u;
        Packet* packet;
        // The longest packets are only ever refused; their bytes are neither
        // copied nor read.
        if ((kind & 0x10) != 0 && length <= MaximumPacketLength) {
            packet = kivo_->CreatePacket(nullptr, (tag & 1) != 0 ? length / 2 : length + 100, flags);
            FUZZ_CHECK(kivo_->ResizePacket(packet, length) == 0 && packet->dataLength == length, "resize failed");
            // Twice: the data has a block of its own by now.
            if ((tag & 2) != 0)
                FUZZ_CHECK(kivo_->ResizePacket(packet, length + 1) == 0 && kivo_->ResizePacket(packet, length) == 0,
                           "resize failed");
        } else {
            packet = kivo_->CreatePacket(nullptr, length, flags);
        }
        if (length <= MaximumPacketLength)
            FillPacket(tag, packet->data, length);
        return packet;
    }

    bool Budgeted(uint32 length) const {
        return sends_ < MaximumSends && (length > MaximumPacketLength || sentBytes_ + length <= MaximumSentBytes);
    }

    void Extend(Peer* peer, LinkExtensionCall call, uint8 argument) {
        const KivoExtensions* table = GetKivoExtensions(kivo_);
        FUZZ_CHECK(KIVO_HAS_EXTENSION(table, SetPeerTimeout), "the extension table is short");
        switch (call) {
        case ExtensionDisconnectLater: {
            int32 result = table->DisconnectPeerLater(peer);
            FUZZ_CHECK((result == 0) == (peer->state == PeerState::Connected), "DisconnectPeerLater gave %d in state %u",
                       result, unsigned(peer->state));
            break;
        }
        case ExtensionPeerTimeout:
            table->SetPeerTimeout(peer, uint32(argument) * 64);
            break;
        case ExtensionHostTimeouts:
            table->SetHostTimeouts(peer->host, uint32(argument) * 128, uint32(argument) * 128);
            break;
        case ExtensionReceiveLimit:
            FUZZ_CHECK(table->SetHostReceiveLimit(peer->host, MinimumHostReceiveLimit + (uint64(argument) << 20)) == 0,
                       "a receive limit above the least was refused");
            break;
        case ExtensionFigures: {
            PeerEnd end{};
            HostReceiveFigures figures{};
            FUZZ_CHECK(table->GetPeerEnd(peer, &end, sizeof end) == 0 &&
                           table->GetHostReceiveFigures(peer->host, &figures, sizeof figures) == 0,
                       "the figures could not be read");
            FUZZ_CHECK(uint32(end.reason) <= uint32(DisconnectReason::ProtocolViolation), "reason %u",
                       unsigned(end.reason));
            break;
        }
        }
    }

    void Send(Peer* peer, uint8 channelByte, uint8 kind, uint8 lengthByte) {
        uint8 channel = ChannelOf(peer, channelByte);
        uint32 length = LengthOf(kind, lengthByte);
        if ((kind & 1) == 0 && length < 8)
            length = 8; // an unreliable packet names itself
        if (!Budgeted(length))
            return;
        uint32 tag = ++tags_;
        Packet* packet = MakePacket(tag, length, kind);
        // A lingering connection takes nothing more.
        bool accepted = peer->state == PeerState::Connected && !LifeOf(peer)->lingering &&
                        channel < peer->channelCount && length <= MaximumPacketLength;
        // Logged before it is queued: how the slot sends it depends on its mtu.
        if (accepted)
            Log(peer, channel, tag, length, (kind & 1) != 0);
        int32 result = kivo_->SendPacket(peer, channel, packet);
        FUZZ_CHECK((result == 0) == accepted, "SendPacket gave %d for %u bytes on channel %u of %u, state %u", result,
                   length, unsigned(channel), peer->channelCount, unsigned(peer->state));
        if (result != 0) {
            FUZZ_CHECK(packet->referenceCount == 0, "a refused packet is held %u times", packet->referenceCount);
            kivo_->DestroyPacket(packet);
            return;
        }
        ++sends_;
        sentBytes_ += length;
    }

    void Broadcast(uint32 index, uint8 channelByte, uint8 kind, uint8 lengthByte) {
        Host* host = hosts_[index];
        if (host == nullptr)
            return;
        uint8 channel = channelByte < 0xF0 ? uint8(channelByte % 4) : channelByte;
        uint32 length = LengthOf(kind, lengthByte);
        if ((kind & 1) == 0 && length < 8)
            length = 8;
        if (!Budgeted(length))
            return;
        uint32 tag = ++tags_;
        Packet* packet = MakePacket(tag, length, kind);
        if (length <= MaximumPacketLength) {
            // Each connected peer with the channel takes it in slot order; one
            // that has to cut it into fragments marks the shared packet
            // reliable, so the peers after it send it reliably too.
            bool reliable = (kind & 1) != 0;
            for (uint32 i = 0; i < host->peerCount; ++i) {
                Peer* peer = &host->peers[i];
                if (peer->state != PeerState::Connected || channel >= peer->channelCount)
                    continue;
                reliable = reliable || length > uint32(peer->mtu) - FragmentOverhead;
                Log(peer, channel, tag, length, reliable);
            }
        }
        kivo_->BroadcastPacket(host, channel, packet);
        ++sends_;
        sentBytes_ += length <= MaximumPacketLength ? length : 0;
    }

    Session& SessionOf(uint64_t key, uint32 channelCount) {
        Session& session = sessions_[key];
        if (session.channels.size() < channelCount)
            session.channels.resize(channelCount);
        return session;
    }

    void Log(const Peer* peer, uint8 channel, uint32 tag, uint32 length, bool reliable) {
        Session& session = SessionOf(SessionKey(HostOf(peer), peer->incomingPeerId, peer->challenge), peer->channelCount);
        ChannelLog& log = session.channels[channel];
        // A packet longer than one datagram goes as reliable fragments.
        if (reliable || length > uint32(peer->mtu) - FragmentOverhead)
            log.reliable.push_back(SentReliable{tag, length});
        else
            log.unreliable[tag] = SentUnreliable{log.unreliableSent++, uint32(log.reliable.size()), length};
    }

    // ------------------------------------------------------------ receiving

    // ServiceHost until it has nothing to report, at most MaximumEventsPerCall
    // times; the number of events.
    uint32 Service(uint32 index, uint32 timeout) {
        uint32 events = 0;
        for (uint32 i = 0; i < MaximumEventsPerCall && serviceCalls_ < MaximumServiceCalls; ++i) {
            Host* host = hosts_[index];
            if (host == nullptr)
                break;
            ++serviceCalls_;
            Event event{};
            int32 result = kivo_->ServiceHost(host, &event, timeout);
            FUZZ_CHECK(result == 0 || result == 1, "ServiceHost gave %d", result);
            if (result == 0)
                break;
            ++events;
            OnEvent(index, event);
            timeout = 0;
        }
        Collect();
        return events;
    }

    void OnEvent(uint32 index, const Event& event) {
        Host* host = hosts_[index];
        Peer* peer = event.peer;
        FUZZ_CHECK(peer != nullptr && peer >= host->peers && peer < host->peers + host->peerCount,
                   "an event of type %u for no slot of its host", unsigned(event.type));
        Receiving& receiving = receiving_[index][peer->incomingPeerId];
        switch (event.type) {
        case EventType::Connect: {
            ++connects_;
            // A datagram that completes a connection may end it too: the
            // Disconnect event follows.
            FUZZ_CHECK(peer->state != PeerState::Disconnected, "a Connect event for a free slot");
            receiving = Receiving{};
            if (peer->state != PeerState::Connected)
                break;
            FUZZ_CHECK(peer->channelCount >= 1, "connected with no channels");
            int remote = RemoteOf(index, peer);
            FUZZ_CHECK(remote >= 0 || tainted_, "host %u connected to port %u, which is no host's", index,
                       unsigned(peer->address.port));
            receiving.open = true;
            receiving.session = SessionKey(uint32(remote), peer->outgoingPeerId, peer->challenge);
            receiving.ordinal = SessionOf(receiving.session, peer->channelCount).receivers++;
            receiving.delivered.assign(peer->channelCount, 0);
            receiving.lastUnreliable.assign(peer->channelCount, -1);
            break;
        }
        case EventType::Disconnect:
            ++disconnects_;
            FUZZ_CHECK(peer->state == PeerState::Disconnected, "a Disconnect event for a slot in state %u",
                       unsigned(peer->state));
            receiving.open = false;
            break;
        case EventType::Receive:
            CheckDelivery(peer, event.channelId, event.packet);
            kivo_->DestroyPacket(event.packet);
            // Torn down from inside its own event, when the program asked.
            if (inEvent_[index] >= 0) {
                uint32 how = uint32(inEvent_[index]);
                inEvent_[index] = -1;
                Disconnect(peer, how);
            }
            break;
        default: FUZZ_CHECK(false, "an event of type %u", unsigned(event.type));
        }
    }

    void CheckDelivery(Peer* peer, uint8 channel, Packet* packet) {
        FUZZ_CHECK(packet != nullptr && packet->dataLength <= MaximumPacketLength, "a packet of %u bytes",
                   packet != nullptr ? packet->dataLength : 0);
        FUZZ_CHECK(channel < peer->channelCount, "a packet on channel %u of %u", unsigned(channel), peer->channelCount);
        ++delivered_;
        if (tainted_)
            return;
        uint32 index = HostOf(peer);
        const Receiving& receiving = receiving_[index][peer->incomingPeerId];
        FUZZ_CHECK(receiving.open, "host %u slot %u: a packet before its Connect event", index,
                   unsigned(peer->incomingPeerId));
        int remote = RemoteOf(index, peer);
        FUZZ_CHECK(remote >= 0 && SessionKey(uint32(remote), peer->outgoingPeerId, peer->challenge) == receiving.session,
                   "host %u slot %u: a packet for another connection", index, unsigned(peer->incomingPeerId));
        Receiving& at = receiving_[index][peer->incomingPeerId];
        ChannelLog& log = sessions_[receiving.session].channels[channel];
        if ((packet->flags & PacketFlagReliable) != 0) {
            uint32& next = at.delivered[channel];
            FUZZ_CHECK(next < log.reliable.size(), "host %u slot %u channel %u: reliable packet %u arrived, %zu were sent",
                       index, unsigned(peer->incomingPeerId), unsigned(channel), next + 1, log.reliable.size());
            const SentReliable& expected = log.reliable[next];
            FUZZ_CHECK(PacketMatches(expected.tag, expected.length, packet),
                       "host %u slot %u channel %u: reliable packet %u is not the one sent (%u bytes, expected %u of tag %u)",
                       index, unsigned(peer->incomingPeerId), unsigned(channel), next + 1, packet->dataLength,
                       expected.length, expected.tag);
            ++next;
            return;
        }
        FUZZ_CHECK(packet->dataLength >= 8, "an unreliable packet of %u bytes", packet->dataLength);
        uint32 tag = ReadBig32(packet->data);
        auto found = log.unreliable.find(tag);
        FUZZ_CHECK(found != log.unreliable.end(), "host %u slot %u channel %u: unreliable packet %u was not sent there",
                   index, unsigned(peer->incomingPeerId), unsigned(channel), tag);
        const SentUnreliable& sent = found->second;
        FUZZ_CHECK(PacketMatches(tag, sent.length, packet), "unreliable packet %u is not the one sent", tag);
        FUZZ_CHECK(int64_t(sent.index) > at.lastUnreliable[channel],
                   "host %u slot %u channel %u: unreliable packet %u arrived after %lld", index,
                   unsigned(peer->incomingPeerId), unsigned(channel), sent.index,
                   static_cast<long long>(at.lastUnreliable[channel]));
        FUZZ_CHECK(at.delivered[channel] >= sent.reliableBefore,
                   "host %u slot %u channel %u: an unreliable packet overtook reliable packet %u", index,
                   unsigned(peer->incomingPeerId), unsigned(channel), sent.reliableBefore);
        at.lastUnreliable[channel] = sent.index;
    }

    // ------------------------------------------------------------ the link

    void ForgetWaiting() {
        sockets_.TakeAll(100000, [](uint32, uint32, const uint8*, size_t) {});
        for (auto& row : link_)
            for (Direction& direction : row)
                direction.queue.clear();
    }

    // Everything the hosts have sent into the link's queues.
    void Collect() {
        sockets_.TakeAll(100000, [this](uint32 from, uint32 to, const uint8* data, size_t size) {
            Direction& direction = link_[from][to];
            if (direction.queue.size() < MaximumWaiting)
                direction.queue.push_back(Waiting{std::vector<uint8>(data, data + size), 0, false, made_[to]});
        });
    }

    uint64_t Random() {
        random_ ^= random_ << 13;
        random_ ^= random_ >> 7;
        random_ ^= random_ << 17;
        return random_;
    }
    bool Chance(const Direction& direction, Impairment what) {
        return direction.chances[what] != 0 && (Random() & 0xFF) < direction.chances[what];
    }
    size_t Below(size_t bound) { return bound == 0 ? 0 : size_t(Random() % bound); }

    static void Cut(Waiting* waiting, size_t length) {
        if (length < waiting->bytes.size()) {
            waiting->bytes.resize(length);
            waiting->cut = true;
        }
    }

    void AppendJunk(Waiting* waiting, size_t count, uint8 value) {
        waiting->bytes.insert(waiting->bytes.end(), count, value);
        tainted_ = tainted_ || waiting->cut;
    }

    // Hands host `to` the datagram as sent by host `from`. One sent to a host
    // that has been made again since reaches a host that shares nothing with
    // the one it was meant for but its address and slot numbers; it may
    // revive a connection of the old host's with the same challenge, so what
    // the new one delivers can no longer be told apart: the delivery checks
    // end, as for corruption.
    void Forward(uint32 from, uint32 to, const Waiting& waiting) {
        tainted_ = tainted_ || waiting.receiver != made_[to];
        sockets_.At(to, from).SendTo(KivoTest::Loopback(hostPorts_[to]), waiting.bytes);
    }

    // Up to count datagrams of one direction, each through the direction's
    // impairments; the number that left the queue.
    uint32 Deliver(uint32 from, uint32 to, uint32 count) {
        Direction& direction = link_[from][to];
        uint32 moved = 0;
        for (; moved < count && !direction.queue.empty(); ++moved) {
            Waiting waiting = std::move(direction.queue.front());
            direction.queue.pop_front();
            if (hosts_[to] == nullptr || Chance(direction, Loss))
                continue;
            if (waiting.deferrals < 2 && Chance(direction, Reorder)) {
                ++waiting.deferrals;
                direction.queue.push_back(std::move(waiting));
                continue;
            }
            if (Chance(direction, Duplicate) && direction.queue.size() < MaximumWaiting)
                direction.queue.push_back(waiting);
            if (Chance(direction, Truncate))
                Cut(&waiting, Below(waiting.bytes.size()));
            if (Chance(direction, Pad))
                AppendJunk(&waiting, Below(64) + 1, uint8(Random()));
            if (!waiting.bytes.empty() && Chance(direction, Corrupt)) {
                waiting.bytes[Below(waiting.bytes.size())] ^= uint8(1u << Below(8));
                tainted_ = true;
            }
            Forward(from, to, waiting);
        }
        return moved;
    }

    // The oldest datagrams of a direction that have one length (the last may
    // be shorter), as one segmented send, which a host that coalesces reads
    // as one run.
    void DeliverRun(uint32 from, uint32 to, uint32 count) {
        Direction& direction = link_[from][to];
        if (hosts_[to] == nullptr || direction.queue.empty())
            return;
        size_t size = direction.queue.front().bytes.size();
        std::vector<std::vector<uint8>> run;
        size_t total = 0;
        while (run.size() < count && !direction.queue.empty() && size != 0) {
            const Waiting& next = direction.queue.front();
            if (next.bytes.size() > size || next.bytes.empty() || total + next.bytes.size() > 60000)
                break;
            total += next.bytes.size();
            tainted_ = tainted_ || next.receiver != made_[to];
            run.push_back(next.bytes);
            direction.queue.pop_front();
            if (run.back().size() < size)
                break;
        }
        if (run.empty()) {
            Deliver(from, to, 1);
            return;
        }
        Address address = KivoTest::Loopback(hostPorts_[to]);
        if (!sockets_.At(to, from).SendRun(address, run))
            for (const std::vector<uint8>& bytes : run)
                sockets_.At(to, from).SendTo(address, bytes);
    }

    void Tamper(Direction* direction, LinkTamper action, uint8 first, uint8 second) {
        if (action == TamperForget) {
            direction->queue.clear();
            return;
        }
        if (direction->queue.empty())
            return;
        Waiting& front = direction->queue.front();
        std::vector<uint8>& bytes = front.bytes;
        switch (action) {
        case TamperDrop: direction->queue.pop_front(); break;
        case TamperDuplicate:
            if (direction->queue.size() < MaximumWaiting)
                direction->queue.insert(direction->queue.begin() + 1, direction->queue.front());
            break;
        case TamperToBack:
            direction->queue.push_back(std::move(direction->queue.front()));
            direction->queue.pop_front();
            break;
        case TamperTruncate: Cut(&front, size_t(first) * 16); break;
        case TamperPad:
            AppendJunk(&front, first == 0xFF && bytes.size() <= ReceiveBufferSize ? ReceiveBufferSize + 1 - bytes.size() : first,
                second);
            break;
        case TamperCorrupt:
            if (!bytes.empty()) {
                bytes[first % bytes.size()] = second;
                tainted_ = true;
            }
            break;
        default: break;
        }
    }

    // ------------------------------------------------------------ the network at work

    // Every direction delivered, every host serviced, the clock moved on.
    void Round(uint32 step) {
        Rounds();
        AdvanceClock(step);
    }

    // One round; the datagrams delivered and events handed out, in all.
    uint32 Rounds() {
        uint32 work = 0;
        for (uint32 from = 0; from < LinkHosts; ++from)
            for (uint32 to = 0; to < LinkHosts; ++to)
                work += Deliver(from, to, uint32(link_[from][to].queue.size()));
        for (uint32 i = 0; i < LinkHosts; ++i)
            work += Service(i, 0);
        return work;
    }

    // A clean link, rounds until every connection has delivered what it was
    // sent, the clock moved on to the next thing a host has to do whenever
    // nothing is under way; then every connection up at both ends must have
    // delivered all.
    void Settle() {
        for (auto& row : link_)
            for (Direction& direction : row)
                std::memset(direction.chances, 0, sizeof direction.chances);
        uint32 round = 0;
        for (; round < SettleRounds && serviceCalls_ < MaximumServiceCalls && !Settled(false); ++round) {
            if (Rounds() != 0)
                continue;
            serviceTime = GetTime();
            uint32 next = LongestRoundTripTimeout;
            for (Host* host : hosts_)
                if (host != nullptr)
                    next = TimeUntilServiceDue(host, serviceTime, next);
            AdvanceClock(next == 0 ? 1 : next);
        }
        if (serviceCalls_ < MaximumServiceCalls)
            Settled(true);
    }

    // Whether every connection up at both ends, whose receiving end is the
    // first for its session, has delivered every reliable packet sent on it.
    // With `check`, one that has not ends the run.
    bool Settled(bool check) {
        if (tainted_)
            return true;
        for (uint32 index = 0; index < LinkHosts; ++index) {
            Host* host = hosts_[index];
            if (host == nullptr)
                continue;
            for (uint32 slot = 0; slot < host->peerCount; ++slot) {
                const Peer* peer = &host->peers[slot];
                const Receiving& receiving = receiving_[index][slot];
                if (peer->state != PeerState::Connected || !receiving.open || receiving.ordinal != 0)
                    continue;
                int remote = RemoteOf(index, peer);
                if (remote < 0 || hosts_[remote] == nullptr || peer->outgoingPeerId >= hosts_[remote]->peerCount)
                    continue;
                const Peer* sender = &hosts_[remote]->peers[peer->outgoingPeerId];
                if (sender->state != PeerState::Connected || sender->challenge != peer->challenge ||
                    sender->outgoingPeerId != slot || RemoteOf(uint32(remote), sender) != int(index))
                    continue;
                const Session& session = sessions_[receiving.session];
                for (uint32 channel = 0; channel < session.channels.size() && channel < peer->channelCount; ++channel) {
                    uint32 sent = uint32(session.channels[channel].reliable.size());
                    if (receiving.delivered[channel] == sent)
                        continue;
                    FUZZ_CHECK(!check, "host %u slot %u channel %u: %u of %u reliable packets arrived on a clean link",
                               index, slot, channel, receiving.delivered[channel], sent);
                    return false;
                }
            }
        }
        return true;
    }

    // ------------------------------------------------------------ invariants

    // Every slot's own invariants, and what each connection holds against
    // what was sent on it and not yet delivered.
    void Check() {
        for (uint32 index = 0; index < LinkHosts; ++index) {
            Host* host = hosts_[index];
            if (host == nullptr)
                continue;
            CheckSlots(host);
            if (tainted_)
                continue;
            for (uint32 slot = 0; slot < host->peerCount; ++slot) {
                Peer* peer = &host->peers[slot];
                const Receiving& receiving = receiving_[index][slot];
                if (peer->state != PeerState::Connected || !receiving.open)
                    continue;
                const Session& session = sessions_[receiving.session];
                for (uint32 channel = 0; channel < peer->channelCount; ++channel)
                    CheckHeld(index, slot, &peer->channels[channel], receiving.delivered[channel],
                              channel < session.channels.size() ? &session.channels[channel] : nullptr);
            }
        }
    }

    static void CheckHeld(uint32 index, uint32 slot, Channel* channel, uint32 delivered, const ChannelLog* log) {
        uint64_t owed = 0, owedBytes = 0;
        if (log != nullptr && log->reliable.size() > delivered) {
            owed = log->reliable.size() - delivered;
            for (size_t i = delivered; i < log->reliable.size(); ++i)
                owedBytes += log->reliable[i].length;
        }
        uint64_t held = 0, heldBytes = 0;
        for (ListNode* node = ListBegin(&channel->incomingReliableCommands);
             node != ListEnd(&channel->incomingReliableCommands); node = node->next) {
            ++held;
            heldBytes += reinterpret_cast<IncomingCommand*>(node)->packet->dataLength;
        }
        FUZZ_CHECK(held <= owed && heldBytes <= owedBytes,
                   "host %u slot %u: %llu reliable packets (%llu bytes) held, %llu (%llu bytes) not yet delivered",
                   index, slot, static_cast<unsigned long long>(held), static_cast<unsigned long long>(heldBytes),
                   static_cast<unsigned long long>(owed), static_cast<unsigned long long>(owedBytes));
        uint64_t unreliable = log != nullptr ? log->unreliable.size() : 0;
        uint32 heldUnreliable = CountList(&channel->incomingUnreliableCommands);
        FUZZ_CHECK(heldUnreliable <= unreliable, "host %u slot %u: %u unreliable packets held, %llu sent", index, slot,
                   heldUnreliable, static_cast<unsigned long long>(unreliable));
    }

    FuzzReader in_;
    LinkSockets& sockets_;
    Direction link_[LinkHosts][LinkHosts];
    KivoInstance* kivo_ = nullptr;
    Host* hosts_[LinkHosts] = {};
    uint16 hostPorts_[LinkHosts] = {};
    uint32 made_[LinkHosts] = {}; // each host's number among the hosts made, 0 for none
    uint32 hostsMade_ = 0;
    std::vector<Receiving> receiving_[LinkHosts];
    int inEvent_[LinkHosts] = {-1, -1, -1};
    std::map<uint64_t, Session> sessions_;
    uint64_t random_ = 1;
    uint32 tags_ = 0;
    uint32 sends_ = 0;
    uint64_t sentBytes_ = 0;
    uint32 serviceCalls_ = 0;
    bool tainted_ = false;
    uint32 delivered_ = 0, connects_ = 0, disconnects_ = 0;
    bool trace_ = std::getenv("KIVO_FUZZ_TRACE") != nullptr;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Simulation(data, size).Run();
    return 0;
}

std::vector<FuzzInput> FuzzSeedInputs() { return LinkSeedInputs(); }
