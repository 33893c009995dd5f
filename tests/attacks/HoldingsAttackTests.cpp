// Attacks on what a host holds for its peers: the first fragment of a largest
// packet announced on every channel at once, many peers at their budget beside
// a legitimate one, and received data the system has no memory for. Every test
// prints what it measured.
#include "AttackSupport.h"

#include "support/WireFormat.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <cinttypes>
#include <memory>

namespace KivoAttack {
namespace {

constexpr int64_t Bookkeeping = 64 * 1024;

const HostHoldings& HeldBy(const Host* host) { return host->slots.held; }

// The first fragment of a largest packet on `channel`, under `start`.
DatagramBuilder& PutLargestFirstFragment(DatagramBuilder& datagram, uint8 channel, uint32 start) {
    return PutFragment(datagram, channel, start, MostFragments(MaximumPacketLength), 0, MaximumPacketLength, 0, 1);
}

// Announces a largest packet on every channel under the number each waits
// for next; returns how many of them the host acknowledged.
size_t AnnounceOnEveryChannel(ForgedPeer& forged) {
    size_t acknowledged = 0;
    for (uint32 channel = 0; channel < forged.peer()->channelCount; ++channel) {
        DatagramBuilder datagram = forged.Datagram();
        PutLargestFirstFragment(datagram, uint8(channel), 1);
        forged.Send(datagram);
        acknowledged += CountList(&forged.peer()->acknowledgements);
        Event event;
        SendOutgoingCommands(forged.host(), &event, 0);
        forged.socket().Drain(0);
    }
    return acknowledged;
}

// A stranger's Connect to the host is answered with a VerifyConnect.
bool AnswersNewcomer(Host* host) {
    RawSocket newcomer;
    DatagramBuilder connect(NoPeerId, FixedTime, 0x5EED5EEDu);
    PutConnectCommand(connect, ProtocolCommand::Connect, 1, ConnectFields{});
    Event event;
    serviceTime = FixedTime;
    Deliver(host, connect.bytes(), newcomer.address(), &event);
    SendOutgoingCommands(host, &event, 0);
    bool verified = false;
    for (const std::vector<uint8>& datagram : newcomer.Drain(50))
        WalkDatagram(datagram.data(), datagram.size(), [&](const WireCommandView& command) {
            verified = verified || command.Is(ProtocolCommand::VerifyConnect);
        });
    return verified;
}

TEST(ChannelAnnouncements, OnePeerHoldsAtMostItsBudgetAndOneLargestPacket) {
    ForgedPeer forged(MaximumChannelCount);
    ASSERT_TRUE(forged.connected());
    const int64_t baseline = Heap().live;
    ResetPeak();
    const size_t acknowledged = AnnounceOnEveryChannel(forged);

    const uint64_t largest = IncomingCost(MaximumPacketLength, MostFragments(MaximumPacketLength));
    const uint64_t bound = uint64_t(PeerReceiveBudget) + largest;
    const HeapFigures after = Heap();
    const HostHoldings& held = HeldBy(forged.host());
    std::printf("[ figure ] %u channels each announcing a %u-byte packet: %zu taken, %" PRIu64
                " refused, heap peak +%.1f MiB (budget plus one packet %.1f MiB)\n",
                MaximumChannelCount, MaximumPacketLength, acknowledged, held.refused,
                ToMiB(double(after.peak - baseline)), ToMiB(double(bound)));
    EXPECT_LE(HoldingsOf(forged.peer())->bytes, bound);
    EXPECT_LE(after.peak - baseline, int64_t(bound) + Bookkeeping);
    // What was not taken was not acknowledged either, so a real sender would
    // send it again once there is room.
    EXPECT_EQ(MaximumChannelCount - acknowledged, held.refused);
    EXPECT_GE(acknowledged, 2u) << "the budget holds two largest packets";
    EXPECT_TRUE(AnswersNewcomer(forged.host()));
}

// Data a peer sends that the system has no memory for is refused without an
// acknowledgement and counted; the same bytes are taken once memory is back.
TEST(FailedAllocations, ReceivedDataWithoutMemoryIsRefusedAndTakenWhenSentAgain) {
    struct Case {
        const char* name;
        uint64_t failAbove; // requests above this fail
        std::function<DatagramBuilder(ForgedPeer&)> datagram;
        std::function<bool(ForgedPeer&)> taken;
    };
    const uint32 total = 3 * MiB;
    const Case cases[] = {
        {"first fragment of a 3 MiB packet", MiB,
         [&](ForgedPeer& forged) {
             DatagramBuilder datagram = forged.Datagram();
             PutFragment(datagram, 0, 1, MostFragments(total), 0, total, 0, 1000);
             return datagram;
         },
         [](ForgedPeer& forged) { return forged.Assembling(0, 1) != nullptr; }},
        {"a reliable packet of 2000 bytes", 1024,
         [](ForgedPeer& forged) {
             DatagramBuilder datagram = forged.Datagram();
             PutReliable(datagram, 1, 1, 2000);
             return datagram;
         },
         [](ForgedPeer& forged) { return !ListEmpty(&forged.peer()->channels[1].incomingReliableCommands); }},
        {"a Connect asking for 255 channels", 4096,
         [](ForgedPeer&) {
             DatagramBuilder connect(NoPeerId, FixedTime, 0x0BADF00Du);
             ConnectFields fields;
             fields.channelCount = MaximumChannelCount;
             PutConnectCommand(connect, ProtocolCommand::Connect, 1, fields);
             return connect;
         },
         [](ForgedPeer& forged) { return forged.host()->peers[1].state == PeerState::AcknowledgingConnect; }},
    };
    for (const Case& row : cases) {
        ForgedPeer forged(4);
        ASSERT_TRUE(forged.connected()) << row.name;
        DatagramBuilder datagram = row.datagram(forged);
        failRequestsAbove = row.failAbove;
        forged.Send(datagram);
        failRequestsAbove = 0;
        EXPECT_FALSE(row.taken(forged)) << row.name;
        EXPECT_EQ(0u, CountList(&forged.peer()->acknowledgements)) << row.name;
        EXPECT_EQ(1u, HeldBy(forged.host()).allocationFailures) << row.name;
        EXPECT_EQ(PeerState::Connected, forged.peer()->state) << row.name;

        forged.Send(datagram);
        EXPECT_TRUE(row.taken(forged)) << row.name;
    }
}

// The same attack as above on 24 hosts of one process under a 2 GiB
// address-space limit, each host's peer making it hold about 100 MiB: the
// system runs out, and the process goes on.
TEST(FailedAllocations, HostsUnderAnAddressSpaceLimitOutliveTheAttack) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
#else
    std::fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit limit{rlim_t(2) << 30, rlim_t(2) << 30};
        setrlimit(RLIMIT_AS, &limit);
        std::vector<std::unique_ptr<ForgedPeer>> hosts;
        for (int i = 0; i < 24; ++i) {
            hosts.push_back(std::make_unique<ForgedPeer>(MaximumChannelCount));
            if (!hosts.back()->connected())
                _exit(2);
        }
        uint64_t failures = 0;
        for (auto& host : hosts) {
            AnnounceOnEveryChannel(*host);
            failures += HeldBy(host->host()).allocationFailures;
        }
        // With half the hosts gone there is room again: the rest answer.
        hosts.resize(hosts.size() / 2);
        bool answered = true;
        for (auto& host : hosts)
            answered = AnswersNewcomer(host->host()) && answered;
        std::printf("[ figure ] 24 hosts under a 2 GiB address-space limit: %" PRIu64
                    " allocations refused, process alive, %s\n",
                    failures, answered ? "every remaining host answers a newcomer" : "a host did not answer");
        std::fflush(stdout);
        _exit(failures == 0 ? 3 : answered ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << "the process was ended by signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status)) << "2: no connection, 3: the limit was never reached, 4: a host did not answer";
#endif
}

// Connections played byte by byte from one raw socket on the wire, one
// challenge each.
class WirePeers {
public:
    WirePeers(Host* server, uint32 count, uint32 channelCount)
        : server_(Loopback(HostPort(server))), count_(count), channelCount_(channelCount) {
        slots_.assign(count, NoPeerId);
    }

    // Sends the next peer's Connect; false when every peer has sent one.
    bool ConnectNext() {
        if (next_ == count_)
            return false;
        DatagramBuilder connect(NoPeerId, FixedTime, Challenge(next_));
        ConnectFields fields;
        fields.outgoingPeerId = uint16(next_);
        fields.channelCount = channelCount_;
        PutConnectCommand(connect, ProtocolCommand::Connect, 1, fields);
        socket_.SendTo(server_, connect.bytes());
        ++next_;
        return true;
    }

    // Acknowledges every VerifyConnect that came; true once each peer has one.
    bool Complete() {
        std::vector<uint8> bytes;
        while (socket_.Receive(&bytes, 0)) {
            const uint16 local = ReadBig16(bytes.data());
            const uint32 sentTime = ReadBig32(bytes.data() + 4);
            WalkDatagram(bytes.data(), bytes.size(), [&](const WireCommandView& command) {
                if (!command.Is(ProtocolCommand::VerifyConnect) || local >= slots_.size())
                    return;
                slots_[local] = command.Field16(sizeof(CommandHeader));
                DatagramBuilder acknowledge = Datagram(local);
                acknowledge.Begin(ProtocolCommand::Acknowledge, ConnectionChannelId, 0, 0)
                    .Put32(command.sequence())
                    .Put32(sentTime)
                    .End();
                socket_.SendTo(server_, acknowledge.bytes());
            });
        }
        return std::count(slots_.begin(), slots_.end(), NoPeerId) == 0;
    }

    uint32 Started() const { return next_; }
    DatagramBuilder Datagram(uint32 peer) const { return DatagramBuilder(slots_[peer], FixedTime, Challenge(peer)); }
    void Send(const DatagramBuilder& datagram) const { socket_.SendTo(server_, datagram.bytes()); }
    void Drain() const { socket_.Drain(0); }

private:
    static uint32 Challenge(uint32 peer) { return 0x7A000000u + peer; }
    RawSocket socket_;
    Address server_;
    uint32 count_, channelCount_, next_ = 0;
    std::vector<uint16> slots_;
};

// 64 peers make the host hold all their budgets allow, on every channel and
// behind gaps, while a real client streams beside them: the host stays within
// its limit and the client's packets all arrive, in order.
TEST(HostLimit, SixtyFourPeersAtTheirBudgetLeaveALegitimatePeerStreaming) {
    constexpr uint32 Attackers = 64, Channels = 32, Packets = 600, Length = 900;
    constexpr uint64_t Limit = 256 * uint64_t(MiB);
    static KivoInstance* kivo = nullptr; // kept: the library never releases it
    ASSERT_EQ(1, GetKivoInstance(&kivo));
    const KivoExtensions* extensions = GetKivoExtensions(kivo);
    ASSERT_TRUE(KIVO_HAS_EXTENSION(extensions, SetHostReceiveLimit));
    NetworkScope network;
    Address any = Loopback(0);
    Host* server = CreateHost(&any, Attackers + 2, 0, 0);
    Host* client = CreateHost(&any, 1, 0, 0);
    ASSERT_NE(nullptr, server);
    ASSERT_NE(nullptr, client);
    EXPECT_EQ(-1, extensions->SetHostReceiveLimit(server, MinimumHostReceiveLimit - 1));
    ASSERT_EQ(0, extensions->SetHostReceiveLimit(server, Limit));

    Address to = Loopback(HostPort(server));
    Peer* legitimate = ConnectHost(client, &to, 2);
    WirePeers attackers(server, Attackers, Channels);
    uint32 connects = 0;
    ASSERT_TRUE(PumpUntil(
        {server, client}, [&](Host*, const Event& event) { connects += event.type == EventType::Connect ? 1 : 0; },
        [&] {
            const bool complete = attackers.Complete();
            // One attempt at a time, as separate clients would come.
            if (connects >= 2 + attackers.Started() - 1 || attackers.Started() == 0)
                attackers.ConnectNext();
            return complete && connects == Attackers + 2;
        }));

    const int64_t baseline = Heap().live;
    ResetPeak();
    uint32 sent = 0, received = 0, outOfOrder = 0, disconnects = 0;
    uint64_t mostHeld = 0;
    auto onEvent = [&](Host* host, const Event& event) {
        if (host == client && event.type == EventType::Disconnect)
            ++disconnects;
        if (event.type != EventType::Receive)
            return;
        if (host == server && event.peer->address.port == HostPort(client)) {
            uint32 number = 0;
            std::memcpy(&number, event.packet->data, sizeof number);
            outOfOrder += number != received ? 1 : 0;
            ++received;
        }
        DestroyPacket(event.packet);
    };
    // Every round each attacker announces largest packets on every channel,
    // next in line and behind a gap, and the client queues more of its stream.
    for (uint32 round = 0; round < 40 && received < Packets; ++round) {
        for (uint32 peer = 0; peer < Attackers && round < 4; ++peer) {
            for (uint32 first = 0; first < Channels; first += MaximumCommandsPerDatagram / 2) {
                DatagramBuilder datagram = attackers.Datagram(peer);
                for (uint32 channel = first; channel < first + MaximumCommandsPerDatagram / 2; ++channel) {
                    PutLargestFirstFragment(datagram, uint8(channel), 1);
                    PutLargestFirstFragment(datagram, uint8(channel), 3 + round);
                }
                attackers.Send(datagram);
            }
            ServiceUntilIdle({server}, onEvent);
        }
        for (uint32 i = 0; i < Packets / 20 && sent < Packets; ++i, ++sent) {
            std::vector<uint8> payload(Length, uint8(sent));
            std::memcpy(payload.data(), &sent, sizeof sent);
            SendPacket(legitimate, 0, CreatePacket(payload.data(), Length, PacketFlagReliable));
        }
        PumpUntil({client, server}, onEvent, [&] { return received == sent; }, 2000);
        attackers.Drain();
        mostHeld = std::max(mostHeld, HeldBy(server).bytes);
    }

    const HeapFigures after = Heap();
    std::printf("[ figure ] %u peers at their budget, host limit %.0f MiB: held at most %.1f MiB (heap peak +%.1f "
                "MiB), %" PRIu64 " commands refused; the legitimate client: %u of %u packets, %u out of order\n",
                Attackers, ToMiB(double(Limit)), ToMiB(double(mostHeld)), ToMiB(double(after.peak - baseline)),
                HeldBy(server).refused, received, Packets, outOfOrder);
    EXPECT_LE(mostHeld, Limit);
    EXPECT_LE(after.peak - baseline, int64_t(Limit) + int64_t(4 * MiB));
    EXPECT_GT(HeldBy(server).refused, 0u);
    EXPECT_EQ(Packets, received);
    EXPECT_EQ(0u, outOfOrder);
    EXPECT_EQ(0u, disconnects);
    EXPECT_EQ(PeerState::Connected, legitimate->state);

    HostReceiveFigures figures{};
    ASSERT_EQ(0, extensions->GetHostReceiveFigures(server, &figures, sizeof figures));
    EXPECT_EQ(HeldBy(server).bytes, figures.heldBytes);
    EXPECT_EQ(Limit, figures.limit);
    EXPECT_EQ(HeldBy(server).refused, figures.refusedCommands);
    DestroyHost(client);
    DestroyHost(server);
}

} // namespace
} // namespace KivoAttack
