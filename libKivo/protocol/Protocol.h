// Wire-format facts shared by the writers and the readers of commands.
#ifndef KIVO_PROTOCOL_H
#define KIVO_PROTOCOL_H

#include "Kivo.h"

#include <cstring>

namespace Kivo {

inline constexpr uint32 ProtocolHeaderSize = sizeof(ProtocolHeader);
inline constexpr uint32 CommandHeaderSize = sizeof(CommandHeader);
inline constexpr uint32 MaximumCommandsAccepted = 255;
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

// Size of header and body written for each code; 0 for codes never sent.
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
constexpr uint32 ClampMtu(uint32 mtu) {
    return mtu < MinimumMtu ? MinimumMtu : mtu > MaximumMtu ? MaximumMtu : mtu;
}

} // namespace Kivo

#endif
