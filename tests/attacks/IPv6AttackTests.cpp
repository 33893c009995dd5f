// An attacker's datagrams over IPv6 meet the same fate as over IPv4. The
// client is played byte by byte from a plain socket, the handshake too, and
// every attack is bytes on the wire into the host's own socket, read and
// handled by ServiceHost: once against an IPv4 host on 127.0.0.1, once
// against a dual-stack host over ::1, where an IPv4 source also tries to
// speak for the IPv6 connection.
#include "AttackSupport.h"

#include <memory>

namespace KivoAttack {
namespace {

// A plain socket of either family on loopback.
class WireSocket {
public:
    explicit WireSocket(bool ipv6) {
        if (ipv6)
            six_ = std::make_unique<RawSocket6>();
        else
            four_ = std::make_unique<RawSocket>();
    }
    void SendTo(const Endpoint& to, const std::vector<uint8>& bytes) const {
        if (six_ != nullptr)
            six_->SendTo(to, bytes);
        else
            four_->SendTo(AddressFromEndpoint(to), bytes);
    }
    bool Receive(std::vector<uint8>* bytes, int timeoutMs) const {
        return six_ != nullptr ? six_->Receive(bytes, timeoutMs) : four_->Receive(bytes, timeoutMs);
    }

private:
    std::unique_ptr<RawSocket> four_;
    std::unique_ptr<RawSocket6> six_;
};

inline constexpr uint32 WireChallenge = 0x5EC0DE42u;

// A host and one connection to it, whose client is a plain socket.
class WireLink {
public:
    explicit WireLink(bool ipv6) : ipv6_(ipv6), client_(ipv6) {
        Address local = Loopback(0);
        host_ = ipv6 ? CreateHostAt(nullptr, 4, 0, 0) : CreateHost(&local, 4, 0, 0);
        Endpoint bound{};
        GetHostEndpoint(host_, &bound);
        server_ = ipv6 ? Loopback6(bound.port) : EndpointFromAddress(Loopback(bound.port));
    }
    ~WireLink() { DestroyHost(host_); }
    WireLink(const WireLink&) = delete;
    WireLink& operator=(const WireLink&) = delete;

    Host* host() const { return host_; }
    const Endpoint& server() const { return server_; }
    uint16 slot() const { return slot_; }

    // Connect, the VerifyConnect read off the wire, its acknowledgement.
    bool Connect() {
        DatagramBuilder connect(NoPeerId, 100, WireChallenge);
        ConnectFields fields;
        fields.channelCount = 2;
        PutConnectCommand(connect, ProtocolCommand::Connect, 1, fields);
        client_.SendTo(server_, connect.bytes());
        std::vector<uint8> verify;
        size_t at = 0; // where the VerifyConnect is, behind the Connect's acknowledgement
        auto found = [&] {
            for (at = ProtocolHeaderSize; at + sizeof(ConnectCommand) <= verify.size(); at += ReadBig32(&verify[at + 4]))
                if (verify[at] == uint8(ProtocolCommand::VerifyConnect))
                    return true;
            return false;
        };
        if (!ServiceUntil([&] { return client_.Receive(&verify, 5) && found(); }))
            return false;
        slot_ = ReadBig16(&verify[at + offsetof(ConnectCommand, outgoingPeerId)]);
        DatagramBuilder acknowledge(slot_, 101, WireChallenge);
        acknowledge.Begin(ProtocolCommand::Acknowledge, ConnectionChannelId, 0, 0)
            .Put32(ReadBig32(&verify[at + offsetof(CommandHeader, reliableSequenceNumber)]))
            .Put32(ReadBig32(&verify[offsetof(ProtocolHeader, sentTime)]))
            .End();
        client_.SendTo(server_, acknowledge.bytes());
        return ServiceUntil([&] { return host_->peers[slot_].state == PeerState::Connected; });
    }

    void SendFromClient(const std::vector<uint8>& bytes) const { client_.SendTo(server_, bytes); }
    // Services the host until the condition holds (bounded).
    bool ServiceUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 400; ++i) {
            if (done())
                return true;
            Event event;
            while (ServiceHost(host_, &event, 5) > 0)
                if (event.packet != nullptr)
                    DestroyPacket(event.packet);
        }
        return done();
    }
    bool ipv6() const { return ipv6_; }

private:
    bool ipv6_;
    WireSocket client_;
    Host* host_ = nullptr;
    Endpoint server_{};
    uint16 slot_ = 0;
};

struct Dropped {
    uint64_t badChallenge, malformed, unknownPeer, tooLong;
    bool operator==(const Dropped&) const = default;
};

Dropped DroppedBy(const Host* host) {
    const HostCounters& c = host->counters;
    return Dropped{c.droppedBadChallenge, c.droppedMalformed, c.droppedUnknownPeer, c.droppedTooLong};
}

// The attacks, each as bytes from the client's own address: what each is
// dropped as is the same in both families, and the connection stays.
Dropped RunAttacks(WireLink& link) {
    std::vector<std::vector<uint8>> attacks;
    DatagramBuilder wrongChallenge(link.slot(), 200, WireChallenge ^ 1);
    wrongChallenge.Begin(ProtocolCommand::Disconnect, ConnectionChannelId, CommandFlagAcknowledge, 2).End();
    attacks.push_back(wrongChallenge.bytes());
    attacks.push_back({0, 0, 0, 1, 0});                   // shorter than a header
    DatagramBuilder noSlot(200, 200, WireChallenge); // beyond the table
    noSlot.Begin(ProtocolCommand::Ping, ConnectionChannelId, CommandFlagAcknowledge, 2).End();
    attacks.push_back(noSlot.bytes());
    DatagramBuilder overrun(link.slot(), 200, WireChallenge);
    overrun.Begin(ProtocolCommand::SendReliable, 0, CommandFlagAcknowledge, 1).Put32(7).EndWithLength(4000);
    attacks.push_back(overrun.bytes());
    attacks.push_back(std::vector<uint8>(5000, 0xAB)); // longer than any datagram a host reads
    const uint64_t before = link.host()->counters.datagramsReceived;
    for (const std::vector<uint8>& bytes : attacks)
        link.SendFromClient(bytes);
    link.ServiceUntil([&] { return link.host()->counters.datagramsReceived >= before + attacks.size(); });
    return DroppedBy(link.host());
}

TEST(IPv6Attack, WireAttacksAreDroppedAlikeInBothFamilies) {
    NetworkScope network;
    KIVO_REQUIRE_IPV6();
    Dropped seen[2] = {};
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "over ::1 to [::]" : "over 127.0.0.1");
        WireLink link(ipv6);
        ASSERT_TRUE(link.Connect());
        seen[ipv6] = RunAttacks(link);
        EXPECT_EQ((Dropped{1, 2, 1, 1}), seen[ipv6]);
        EXPECT_EQ(PeerState::Connected, link.host()->peers[link.slot()].state);
        Endpoint peer{};
        ASSERT_EQ(0, GetPeerEndpoint(&link.host()->peers[link.slot()], &peer));
        EXPECT_EQ(ipv6 ? AddressFamily::IPv6 : AddressFamily::IPv4, peer.family);
    }
    EXPECT_EQ(seen[0], seen[1]);
}

// On a dual-stack host, a datagram from 127.0.0.1 with the IPv6
// connection's slot and challenge is another host's, and is dropped without
// touching the connection (not even its port), as one from 127.0.0.2 is for
// an IPv4 connection.
TEST(IPv6Attack, AnIPv4SourceCannotSpeakForAnIPv6Connection) {
    NetworkScope network;
    KIVO_REQUIRE_IPV6();
    WireLink link(true);
    ASSERT_TRUE(link.Connect());
    Peer* peer = &link.host()->peers[link.slot()];
    const Endpoint before = EndpointOf(peer);
    const uint32 heard = LifeOf(peer)->lastHeard;
    RawSocket foreign;
    DatagramBuilder disconnect(link.slot(), 300, WireChallenge);
    disconnect.Begin(ProtocolCommand::Disconnect, ConnectionChannelId, CommandFlagAcknowledge, 2).End();
    foreign.SendTo(Loopback(link.server().port), disconnect.bytes());
    const uint64_t bad = link.host()->counters.droppedBadChallenge;
    ASSERT_TRUE(link.ServiceUntil([&] { return link.host()->counters.droppedBadChallenge == bad + 1; }));
    EXPECT_EQ(PeerState::Connected, peer->state);
    EXPECT_TRUE(SameEndpoint(before, EndpointOf(peer)));
    EXPECT_EQ(heard, LifeOf(peer)->lastHeard);
    EXPECT_TRUE(foreign.Drain(50).empty()) << "nothing is sent to the foreign source";
}

} // namespace
} // namespace KivoAttack
