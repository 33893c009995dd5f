// Commands cut short of their kind's fixed part. Every kind is cut at every
// length below its size, both as a short command that says so and as one
// that claims its full length while the datagram ends early; the host must
// read nothing past the datagram (each one lies in a heap block of exactly
// its size, so AddressSanitizer sees any overread) and change nothing but the
// acknowledgement a short command with the acknowledge flag is owed. The
// whole command, sent last, must change the state the cut ones left alone.
#include "service/ServiceSupport.h"

#include "host/Host.h"
#include "service/Service.h"

#include <functional>
#include <memory>
#include <vector>

namespace KivoTest {
namespace {

struct Slot {
    PeerState state;
    uint16 outgoingPeerId;
    uint32 mtu, windowSize, channelCount, incomingBandwidth, outgoingBandwidth;
    uint32 throttleInterval, throttleAcceleration, throttleDeceleration, packetThrottle;
    uint32 roundTripTime, roundTripTimeVariance, lastReceiveTime, reliableDataInTransit;
    uint32 sentReliable, outgoingReliable, outgoingUnreliable, incoming;
    uint64_t held;
    bool operator==(const Slot&) const = default;
};

// Everything a handler could change, but the acknowledgements queued (counted
// apart) and the receive accounting every datagram of a slot moves.
struct State {
    std::vector<Slot> slots;
    uint32 recalculateBandwidthLimits;
    EventType event;
    bool operator==(const State&) const = default;
};

State Capture(Host* host, const Event& event) {
    State state{{}, host->recalculateBandwidthLimits, event.type};
    for (uint32 i = 0; i < host->peerCount; ++i) {
        Peer* peer = &host->peers[i];
        uint32 incoming = 0;
        for (uint32 channel = 0; channel < peer->channelCount; ++channel)
            incoming += CountList(&peer->channels[channel].incomingReliableCommands) +
                        CountList(&peer->channels[channel].incomingUnreliableCommands);
        state.slots.push_back(Slot{peer->state, peer->outgoingPeerId, peer->mtu, peer->windowSize,
                                   peer->channelCount, peer->incomingBandwidth, peer->outgoingBandwidth,
                                   peer->packetThrottleInterval, peer->packetThrottleAcceleration,
                                   peer->packetThrottleDeceleration, peer->packetThrottle, peer->roundTripTime,
                                   peer->roundTripTimeVariance, peer->lastReceiveTime, peer->reliableDataInTransit,
                                   CountList(&peer->sentReliableCommands), CountList(&peer->outgoingReliableCommands),
                                   CountList(&peer->outgoingUnreliableCommands), incoming,
                                   host->slots.holdings[i].bytes});
    }
    return state;
}

uint32 AcknowledgementsQueued(Host* host) {
    uint32 count = 0;
    for (uint32 i = 0; i < host->peerCount; ++i)
        count += CountList(&host->peers[i].acknowledgements);
    return count;
}

// Runs the datagram from a heap block of exactly its size.
int32 DeliverExactly(WiredHost& wired, const std::vector<uint8>& bytes) {
    std::unique_ptr<uint8[]> block(new uint8[bytes.size()]);
    std::memcpy(block.get(), bytes.data(), bytes.size());
    Host* host = wired.host;
    host->receivedAddress = EndpointFromAddress(wired.from());
    host->receivedDataLength = uint32(bytes.size());
    wired.event = Event{};
    return HandleDatagram(host, &wired.event, block.get());
}

struct Kind {
    ProtocolCommand code;
    uint32 minimum; // shortest length a handler runs for
    enum Setup { Fresh, Connecting, Connected } setup;
    std::function<void(DatagramBuilder&, WiredHost&)> put; // the fixed part's fields and any payload
};

TEST(ServiceTruncation, EveryKindCutShortChangesNothingAndReadsNothingPastTheDatagram) {
    const uint8 flags = CommandFlagAcknowledge; // so the rule for skipped commands shows
    auto words = [](std::vector<uint32> values) {
        return [values](DatagramBuilder& builder, WiredHost&) {
            for (uint32 value : values)
                builder.Put32(value);
        };
    };
    // Connect and VerifyConnect share their fields after the command header.
    auto connectFields = [](DatagramBuilder& builder, WiredHost&) {
        builder.Put16(0).Put16(1400);
        for (uint32 value : {32768u, 1u, 0u, 0u, DefaultPacketThrottleInterval, DefaultPacketThrottleAcceleration,
                             DefaultPacketThrottleDeceleration})
            builder.Put32(value);
    };
    const Kind kinds[] = {
        {ProtocolCommand::Acknowledge, 20, Kind::Connected,
         [](DatagramBuilder& builder, WiredHost& wired) {
             builder.Put32(SequenceOf(SentReliable(wired.peer).front())).Put32(serviceTime);
         }},
        {ProtocolCommand::Connect, 44, Kind::Fresh, connectFields},
        {ProtocolCommand::VerifyConnect, 44, Kind::Connecting, connectFields},
        {ProtocolCommand::Disconnect, 12, Kind::Connected, words({})},
        {ProtocolCommand::Ping, 12, Kind::Connected, words({})},
        {ProtocolCommand::SendReliable, 12, Kind::Connected,
         [](DatagramBuilder& builder, WiredHost&) { builder.Put8('r'); }},
        {ProtocolCommand::SendUnreliable, 16, Kind::Connected,
         [](DatagramBuilder& builder, WiredHost&) { builder.Put32(1).Put8('u'); }},
        // A fragment without a byte of payload is refused as well.
        {ProtocolCommand::SendFragment, 33, Kind::Connected,
         [](DatagramBuilder& builder, WiredHost&) { builder.Put32(1).Put32(1).Put32(0).Put32(1).Put32(0).Put8('f'); }},
        {ProtocolCommand::BandwidthLimit, 20, Kind::Connected, words({7000, 9000})},
        {ProtocolCommand::ThrottleConfigure, 24, Kind::Connected, words({1234, 5, 6})},
    };

    for (const Kind& kind : kinds) {
        SCOPED_TRACE("command " + std::to_string(int(kind.code)));
        ASSERT_EQ(kind.minimum, CommandSize(kind.code) + (kind.code == ProtocolCommand::SendFragment ? 1 : 0));
        WiredHost wired;
        ASSERT_NE(wired.host, nullptr);
        uint16 peerId = NoPeerId;
        uint32 challenge = 0x5EED5EEDu;
        if (kind.setup == Kind::Connected) {
            ASSERT_NE(wired.Accept(), nullptr);
            PingPeer(wired.peer); // something in flight for the Acknowledge to retire
            FlushHost(wired.host);
            peerId = wired.peer->incomingPeerId;
            challenge = wired.challenge;
        } else if (kind.setup == Kind::Connecting) {
            Address remote = wired.from();
            wired.peer = ConnectHost(wired.host, &remote, 1);
            ASSERT_NE(wired.peer, nullptr);
            FlushHost(wired.host);
            peerId = wired.peer->incomingPeerId;
            challenge = wired.peer->challenge;
        }

        DatagramBuilder whole(peerId, serviceTime, challenge);
        whole.Begin(kind.code, kind.code == ProtocolCommand::SendReliable ||
                                       kind.code == ProtocolCommand::SendUnreliable ||
                                       kind.code == ProtocolCommand::SendFragment
                                   ? 0
                                   : ConnectionChannelId,
                    flags, 1);
        kind.put(whole, wired);
        whole.End();
        const std::vector<uint8> full = whole.bytes();
        ASSERT_GE(full.size(), ProtocolHeaderSize + kind.minimum);

        for (uint32 length = 0; length < kind.minimum; ++length) {
            for (bool honest : {true, false}) {
                SCOPED_TRACE("cut to " + std::to_string(length) + (honest ? " bytes, saying so" : " bytes, claiming more"));
                std::vector<uint8> cut(full.begin(), full.begin() + ProtocolHeaderSize + length);
                // The length field lies at bytes 4 to 7 of the command.
                if (honest && length >= 8)
                    WriteBig32(cut.data() + ProtocolHeaderSize + 4, length);
                const State before = Capture(wired.host, Event{});
                const uint32 acknowledgements = AcknowledgementsQueued(wired.host);

                EXPECT_EQ(DeliverExactly(wired, cut), 0);
                EXPECT_EQ(Capture(wired.host, wired.event), before);
                // Acknowledged like a command of no known kind, once its
                // header was read and it fitted; a Connect is refused.
                bool owed = honest && length >= CommandHeaderSize && kind.code != ProtocolCommand::Connect;
                EXPECT_EQ(AcknowledgementsQueued(wired.host), acknowledgements + (owed ? 1 : 0));
            }
        }

        const State before = Capture(wired.host, Event{});
        const uint32 acknowledgements = AcknowledgementsQueued(wired.host);
        DeliverExactly(wired, full);
        EXPECT_TRUE(Capture(wired.host, wired.event) != before || AcknowledgementsQueued(wired.host) != acknowledgements)
            << "the whole command must reach its handler";
        if (wired.event.type == EventType::Receive)
            DestroyPacket(wired.event.packet);
    }
}

} // namespace
} // namespace KivoTest
