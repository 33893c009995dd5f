// A host with one connected peer, built by hand and rebuilt before every
// input so that each input is a reproducer on its own and nothing a forged
// datagram allocated outlives the next one.
//
// Slot 0 is the connection. Before each input it gets a fresh channel table,
// a few commands already sent (so acknowledgements have something to retire),
// and, for the non-connected states, the command that state waits on.
#ifndef KIVO_FUZZ_HOST_H
#define KIVO_FUZZ_HOST_H

#include "Kivo.h"
#include "core/List.h"
#include "core/Packet.h"
#include "core/ServiceTime.h"
#include "host/Host.h"
#include "outgoing/Outgoing.h"
#include "peer/Peer.h"
#include "platform/Platform.h"
#include "protocol/ByteOrder.h"
#include "protocol/Protocol.h"
#include "service/Service.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace KivoFuzz {

using namespace Kivo;

inline constexpr uint32 FuzzServiceTime = 100000;
inline constexpr uint32 FuzzChallenge = 0x5A17C0DEu; // opaque, as held in the peer
inline constexpr uint32 FuzzChannelCount = 8;
inline constexpr uint32 FuzzPeerCount = 4;
inline constexpr uint16 FuzzRemotePeerId = 7; // the remote side's slot

class FuzzHost {
public:
    FuzzHost() {
        if (Initialize() != 0)
            std::abort();
        Address local{htonl(INADDR_LOOPBACK), 0};
        host_ = CreateHost(&local, FuzzPeerCount, 0, 0);
        if (host_ == nullptr)
            std::abort();
        // Everything the host sends goes to its own socket, which is never
        // read: a full buffer just drops, and nothing leaves the machine.
        sockaddr_in sin{};
        socklen_t length = sizeof sin;
        getsockname(host_->socket, reinterpret_cast<sockaddr*>(&sin), &length);
        remote_ = Address{htonl(INADDR_LOOPBACK), ntohs(sin.sin_port)};
    }
    ~FuzzHost() {
        DestroyHost(host_);
        Deinitialize();
    }
    FuzzHost(const FuzzHost&) = delete;
    FuzzHost& operator=(const FuzzHost&) = delete;

    Host* host() const { return host_; }
    Peer* peer() const { return &host_->peers[0]; }
    const Address& remote() const { return remote_; }

    // Every slot empty. Called at the end of each input too, so that an
    // input frees all it allocated (libFuzzer looks for leaks when the
    // counts differ).
    void Clear() {
        for (uint32 i = 0; i < host_->peerCount; ++i)
            ResetPeer(&host_->peers[i]);
    }

    // Every slot empty, then slot 0 connected (or in `state`) with its
    // primed queues.
    void Rebuild(PeerState state, uint32 channelCount = FuzzChannelCount) {
        serviceTime = FuzzServiceTime;
        Clear();
        host_->recalculateBandwidthLimits = 0;
        host_->bandwidthThrottleEpoch = FuzzServiceTime;
        host_->lastServicedPeer = host_->peers;

        Peer* slot = peer();
        slot->state = PeerState::Connected;
        ActivateSlot(slot);
        SetPeerAddress(slot, remote_);
        slot->challenge = FuzzChallenge;
        slot->outgoingPeerId = FuzzRemotePeerId;
        slot->channels = AllocateChannels(channelCount);
        slot->channelCount = channelCount;
        slot->lastReceiveTime = FuzzServiceTime;
        LifeOf(slot)->lastHeard = FuzzServiceTime;
        LifeOf(slot)->known = true;

        // Sent and waiting for acknowledgement: Ping #1 on the connection,
        // a reliable packet #1 on channel 0 and two fragments #1, #2 on
        // channel 1.
        PingPeer(slot);
        static const uint8 small[16] = {'f', 'u', 'z', 'z'};
        Packet* reliable = CreatePacket(small, sizeof small, PacketFlagReliable);
        SendPacket(slot, 0, reliable);
        Packet* big = CreatePacket(nullptr, 2000, PacketFlagReliable);
        std::memset(big->data, 0xA5, big->dataLength);
        SendPacket(slot, 1, big);
        // Queued, not yet sent: an unreliable packet on channel 2.
        Packet* unreliable = CreatePacket(small, sizeof small, 0);

        // The command the state waits for: Connect #2 (Connecting),
        // VerifyConnect #2 (AcknowledgingConnect), Disconnect #2 (Disconnecting).
        ProtocolCommand waitsOn = ProtocolCommand::None;
        if (state == PeerState::Connecting)
            waitsOn = ProtocolCommand::Connect;
        else if (state == PeerState::AcknowledgingConnect)
            waitsOn = ProtocolCommand::VerifyConnect;
        else if (state == PeerState::Disconnecting)
            waitsOn = ProtocolCommand::Disconnect;
        if (waitsOn != ProtocolCommand::None) {
            Command command = waitsOn == ProtocolCommand::Disconnect
                                  ? MakeCommand(waitsOn, ConnectionChannelId, CommandFlagAcknowledge, CommandSize(waitsOn))
                                  : MakeConnectCommand(waitsOn, slot, slot->windowSize, host_->incomingBandwidth, host_->outgoingBandwidth);
            QueueOutgoingCommand(slot, &command, nullptr, 0, 0);
        }
        // Moves the reliable commands to the sent queue at serviceTime.
        SendOutgoingCommands(host_, nullptr, 0);
        if (SendPacket(slot, 2, unreliable) != 0)
            DestroyPacket(unreliable);
        slot->state = state;
        if (state == PeerState::Disconnected)
            ResetPeer(slot);
    }

    // The datagram's bytes into the receive area, as read from `from`.
    void Receive(const uint8* data, size_t size, const Address& from) {
        uint32 length = size < sizeof host_->receivedData ? uint32(size) : uint32(sizeof host_->receivedData);
        if (length != 0)
            std::memcpy(host_->receivedData, data, length);
        host_->receivedDataLength = length;
        host_->receivedAddress = EndpointFromAddress(from);
    }

    // Hands out every event the host has; each packet delivered is given to
    // onPacket, which must not keep it (it is destroyed here).
    template <typename OnPacket>
    void DispatchAll(OnPacket&& onPacket) {
        // Each call hands out one event; a channel holds at most what one
        // datagram put there, so this bound is never the limit.
        for (int i = 0; i < 4096; ++i) {
            Event event{};
            if (DispatchIncomingCommands(host_, &event) != 1)
                return;
            if (event.type == EventType::Receive) {
                onPacket(event.channelId, event.packet);
                DestroyPacket(event.packet);
            }
        }
    }

private:
    Host* host_ = nullptr;
    Address remote_{};
};

// The one host of a fuzzing process: made for the first input, rebuilt by
// each input, and destroyed at exit so the final leak check does not count
// it.
inline FuzzHost& SharedFuzzHost() {
    static FuzzHost* host = [] {
        auto* made = new FuzzHost();
        std::atexit([] { delete &SharedFuzzHost(); });
        return made;
    }();
    return *host;
}

// The header of a datagram aimed at slot 0 of a FuzzHost.
inline void PatchHeader(uint8* datagram, size_t size) {
    if (size < ProtocolHeaderSize)
        return;
    WriteBig16(datagram, 0);
    std::memcpy(datagram + 8, &FuzzChallenge, 4);
}

} // namespace KivoFuzz

#endif
