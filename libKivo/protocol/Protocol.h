// Wire-format facts shared by the writers and the readers of commands: the
// sizes of each kind, the command writers, sequence order and the window and
// datagram-size bounds.
//
// Folder protocol/ (this header and the byte-order helpers) may use only the
// public records and platform/; everything above it may use it.
#ifndef KIVO_PROTOCOL_H
#define KIVO_PROTOCOL_H

#include "Kivo.h"
#include "protocol/ByteOrder.h"

#include <cstring>

namespace Kivo {

inline constexpr uint32 ProtocolHeaderSize = sizeof(ProtocolHeader);
inline constexpr uint32 CommandHeaderSize = sizeof(CommandHeader);
inline constexpr uint32 ReceiveBufferSize = MaximumMtu; // the largest datagram a host reads
inline constexpr uint32 FragmentOverhead = ProtocolHeaderSize + sizeof(SendFragmentCommand);

// A zeroed command slot with its header filled; commandLength is the size of
// header and body in host order, the sequence number is left for the queue.
inline Command MakeCommand(ProtocolCommand code, uint8 channelId, uint8 flags, uint32 commandLength) {
    Command command;
    std::memset(&command, 0, sizeof command);
    command.header.command = uint8(code);
    command.header.channelId = channelId;
    command.header.flags = flags;
    command.header.commandLength = commandLength;
    return command;
}

// Serial-number order for 32-bit sequence numbers: a comes before b when b is
// less than half the number space ahead of it, so the order holds across the
// wrap from 4294967295 to 0.
constexpr bool SequenceIsBefore(uint32 a, uint32 b) { return int32(a - b) < 0; }

inline ProtocolCommand CommandCode(const Command* command) {
    return ProtocolCommand(command->header.command);
}

// Size of header and body written for each code; 0 for codes never sent. A
// received command shorter than its kind's size is skipped unread.
constexpr uint32 CommandSize(ProtocolCommand code) {
    switch (code) {
    case ProtocolCommand::Acknowledge: return sizeof(AcknowledgeCommand);
    case ProtocolCommand::Connect: return sizeof(ConnectCommand);
    case ProtocolCommand::VerifyConnect: return sizeof(VerifyConnectCommand);
    case ProtocolCommand::Disconnect: return sizeof(DisconnectCommand);
    case ProtocolCommand::Ping: return sizeof(PingCommand);
    case ProtocolCommand::SendReliable: return sizeof(SendReliableCommand);
    case ProtocolCommand::SendUnreliable: return sizeof(SendUnreliableCommand);
    case ProtocolCommand::SendFragment: return sizeof(SendFragmentCommand);
    case ProtocolCommand::BandwidthLimit: return sizeof(BandwidthLimitCommand);
    case ProtocolCommand::ThrottleConfigure: return sizeof(ThrottleConfigureCommand);
    default: return 0;
    }
}

// The reliable window a bandwidth buys: 4096 bytes per 65536 bytes per
// second, clamped to the window bounds.
constexpr uint32 ClampWindow(uint32 window) {
    return window < MinimumWindowSize ? MinimumWindowSize
           : window > MaximumWindowSize ? MaximumWindowSize
                                        : window;
}
constexpr uint32 WindowFromBandwidth(uint32 bandwidth) {
    return (bandwidth / WindowSizeScale) * MinimumWindowSize;
}
// The window a slot may fill towards its peer, from the two bandwidths that
// bound it (0 = unlimited on either side).
constexpr uint32 PeerWindowSize(uint32 hostOutgoingBandwidth, uint32 peerIncomingBandwidth) {
    if (hostOutgoingBandwidth == 0 && peerIncomingBandwidth == 0)
        return MaximumWindowSize;
    // A 0 on one side counts as the smaller, which gives the minimum window.
    uint32 smaller = hostOutgoingBandwidth < peerIncomingBandwidth ? hostOutgoingBandwidth : peerIncomingBandwidth;
    return ClampWindow(WindowFromBandwidth(smaller));
}
constexpr uint32 ClampMtu(uint32 mtu) {
    return mtu < MinimumMtu ? MinimumMtu : mtu > MaximumMtu ? MaximumMtu : mtu;
}

// The Connect or VerifyConnect a slot sends: its own id, mtu and channel
// count, its host's bandwidths and the slot's throttle settings.
inline Command MakeConnectCommand(ProtocolCommand code, const Peer* peer, uint32 windowSize,
                                  uint32 incomingBandwidth, uint32 outgoingBandwidth) {
    Command command = MakeCommand(code, ConnectionChannelId, CommandFlagAcknowledge, sizeof(ConnectCommand));
    command.connect.outgoingPeerId = HostToNet16(peer->incomingPeerId);
    command.connect.mtu = HostToNet16(peer->mtu);
    command.connect.windowSize = HostToNet32(windowSize);
    command.connect.channelCount = HostToNet32(peer->channelCount);
    command.connect.incomingBandwidth = HostToNet32(incomingBandwidth);
    command.connect.outgoingBandwidth = HostToNet32(outgoingBandwidth);
    command.connect.packetThrottleInterval = HostToNet32(peer->packetThrottleInterval);
    command.connect.packetThrottleAcceleration = HostToNet32(peer->packetThrottleAcceleration);
    command.connect.packetThrottleDeceleration = HostToNet32(peer->packetThrottleDeceleration);
    return command;
}

} // namespace Kivo

#endif
