// The program a FuzzLink input is: what its bytes mean, shared by the target
// and the seeds that are written in it.
//
// Byte 0 sets the start: its low 2 bits the library clock's first reading
// (StartTimes), the rest the seed of the link's own choices. Then up to
// MaximumOperations operations, each an opcode byte (taken modulo OpCount)
// and the argument bytes listed beside it. A byte read past the end is 0.
//
// Arguments:
//   host        index of a host, modulo LinkHosts
//   peer        bits 0-1 the host (3: the first host with a connected peer);
//               bit 2 clear: the (bits 3-7)-th connected peer of that host,
//               when it has one; otherwise slot (bits 3-7) modulo its slots
//   direction   datagrams from host (byte % 3) to host (byte / 3 % 3); for
//               Impair, 243 and above is every direction
//   channel     below 0xF0: that modulo the peer's channels; else the byte
//               itself, which the peer may not have
//   kind        bit 0 reliable; bits 1-3 the length class (see LengthOf in
//               the target); bit 4 the packet is made at another length and
//               resized before it is sent
//   target      0-2 the host of that index (through the link), 3 a closed
//               port, 4 port 0
//   chance      of 256
#ifndef KIVO_FUZZ_LINK_PROGRAM_H
#define KIVO_FUZZ_LINK_PROGRAM_H

#include <cstdint>

namespace KivoFuzz {

inline constexpr uint32_t LinkHosts = 3;
inline constexpr uint32_t MaximumOperations = 1024;

enum LinkOp : uint8_t {
    OpCreateHost,         // host, slots (1 + byte % 4; bits 4-5 the transport, see Transports; bit 6 too many, bit 7 a port in use), incoming, outgoing (Bandwidths)
    OpDestroyHost,        // host
    OpConnect,            // host, target, channels (below 0xF0: 1 + byte % 16; F0-FD 255; FE 0; FF 1000)
    OpSend,               // peer, channel, kind, length
    OpBroadcast,          // host, channel, kind, length
    OpService,            // host, timeout (ServiceTimeouts): ServiceHost until it has nothing
    OpRun,                // rounds (1 + byte % 16), milliseconds a round (RoundSteps): deliver, service all
    OpFlush,              // host
    OpLimitBandwidth,     // host, incoming, outgoing (Bandwidths)
    OpThrottleBandwidth,  // host
    OpConfigureThrottle,  // peer, interval (Intervals), acceleration, deceleration (FF: 2^32-1)
    OpPing,               // peer
    OpDisconnect,         // peer, how (Disconnects)
    OpWait,               // milliseconds (Waits): the clock moves on
    OpSetTime,            // reading (SetTimes): the library clock is set
    OpImpair,             // direction, loss, duplicate, reorder, truncate, pad, corrupt (chances)
    OpTamper,             // direction, action (Tampers), argument, argument: on the oldest datagram waiting
    OpDeliver,            // direction, count (1 + byte % 64; bit 7 as one coalesced run where it can)
    OpPull,               // peer, channel: ReceivePacket straight from a connected peer
    OpFailRandom,         // reads (byte % 16) of the random source that fail
    OpSettle,             // a clean link until every connection has delivered all it was sent
    OpThrottlePeer,       // peer, sample (byte * 4 milliseconds): one round-trip sample, as an acknowledgement gives
    OpSockets,            // action (LinkSocketCall), argument: the interface's socket helpers, beside the hosts
    OpExtensions,         // peer, action (LinkExtensionCall), argument: the operations of the extension table
    OpCount
};

// What OpExtensions calls (byte % 5), with the argument byte.
enum LinkExtensionCall : uint8_t {
    ExtensionDisconnectLater,
    ExtensionPeerTimeout,   // argument * 64 milliseconds (0 is refused)
    ExtensionHostTimeouts,  // both argument * 128 milliseconds, on the peer's host
    ExtensionReceiveLimit,  // argument MiB above the least the host takes, on the peer's host
    ExtensionFigures,       // the peer's end and its host's receive figures are read
};

// How OpDisconnect ends a connection (byte % 6): at once, or from inside the
// next Receive event of that host.
enum LinkDisconnect : uint8_t {
    DisconnectGracefully,
    DisconnectNow,
    DisconnectReset,
    DisconnectGracefullyInEvent,
    DisconnectNowInEvent,
    DisconnectResetInEvent,
};

// What OpTamper does to the oldest datagram of a direction (byte % 7).
enum LinkTamper : uint8_t {
    TamperDrop,
    TamperDuplicate,
    TamperToBack,   // every other one overtakes it
    TamperTruncate, // to argument * 16 bytes
    TamperPad,      // argument bytes of junk appended (FF: past the longest datagram a host reads)
    TamperCorrupt,  // byte at argument set to the second argument (ends the checks of what arrives)
    TamperForget,   // every datagram of the direction dropped
};

// What OpSockets does with the interface's plain socket helpers (byte % 5).
enum LinkSocketCall : uint8_t {
    SocketsStream,   // listen, connect (argument bit 0: to a closed port), accept, send, wait, receive
    SocketsDatagram, // two datagram sockets: a gathered send, a scattered receive (bit 2: into too little
                     // room), a read of an empty socket, a wait (Waits by bits 3-5) for what is ready
    SocketsBroken,   // waits on an invalid and on a closed descriptor, a bind to a port in use
    SocketsResolve,  // a name or dotted address that needs no name server (argument % 5)
    SocketsName,     // the name of 127.0.0.1 into a buffer of argument % 64 bytes
};

inline constexpr uint32_t StartTimes[4] = {1000, 0x7FFFFFF0u, 0xFFFFF000u, 0};
inline constexpr uint32_t Bandwidths[8] = {0, 0, 1, 4096, 65536, 100000, 1u << 20, 0xFFFFFFFFu};
inline constexpr uint32_t ServiceTimeouts[8] = {0, 0, 1, 5, 50, 500, 40000, 0xFFFFFFFFu};
inline constexpr uint32_t RoundSteps[8] = {0, 0, 1, 2, 10, 50, 200, 1000};
inline constexpr uint32_t Waits[8] = {1, 10, 100, 500, 1000, 5000, 12000, 40000};
inline constexpr uint32_t Intervals[8] = {0, 1, 100, 1000, 5000, 5000, 60000, 0xFFFFFFFFu};
// OpSetTime: the first four are readings, the others moves from the present one.
inline constexpr uint32_t SetTimes[4] = {0, 1000, 0x7FFFFFF0u, 0xFFFFF000u};
inline constexpr int64_t SetTimeMoves[4] = {-5000, -1, 86400000, 0x80000000ll};

} // namespace KivoFuzz

#endif
