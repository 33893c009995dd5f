// Kivo: a connection-oriented, reliable and sequenced datagram protocol over UDP.
//
// This is the one public header. It holds the interface object that
// GetKivoInstance hands out, and every record a caller reads: their field
// order and widths are part of the library's binary interface, so the
// static_asserts at the end pin them.
//
// All work happens inside the caller's own calls: the library starts no
// threads and takes no locks, so it is used from one thread at a time.
#ifndef KIVO_H
#define KIVO_H

#include <cstddef>
#include <cstdint>

#if !defined(_WIN32)
#include <sys/uio.h>
#endif

namespace Kivo {

using uint8 = std::uint8_t;
using uint16 = std::uint16_t;
using uint32 = std::uint32_t;
using int32 = std::int32_t;

// ---------------------------------------------------------------- platform

// An IPv4 endpoint, copied by value.
struct Address {
    uint32 host; // IPv4 address in network byte order; 0 = any local address
    uint16 port; // port in host byte order
};

// One scatter/gather element, laid out like the platform's own so that an
// array of them goes to the system without copying.
#if defined(_WIN32)
struct Buffer {          // WSABUF
    unsigned long dataLength; // bytes
    char* data;
};
using Socket = std::uintptr_t; // SOCKET
inline constexpr Socket InvalidSocket = ~Socket(0);
#else
struct Buffer {          // struct iovec
    void* data;
    std::size_t dataLength; // bytes
};
using Socket = int;
inline constexpr Socket InvalidSocket = -1;
#endif

enum class SocketType : uint32 { Stream = 1, Datagram = 2 };

// A bit set: what to wait for, and on return what is ready.
enum class WaitCondition : uint32 { None = 0, Send = 1, Receive = 2 };
constexpr WaitCondition operator|(WaitCondition a, WaitCondition b) {
    return WaitCondition(uint32(a) | uint32(b));
}
constexpr WaitCondition operator&(WaitCondition a, WaitCondition b) {
    return WaitCondition(uint32(a) & uint32(b));
}
constexpr bool HasCondition(WaitCondition set, WaitCondition bit) {
    return (uint32(set) & uint32(bit)) != 0;
}

// ------------------------------------------------------------------- lists

// Intrusive circular doubly-linked list closed by a sentinel. A queued record
// begins with its ListNode, so node and record share one address.
struct ListNode {
    ListNode* next;
    ListNode* previous;
};

struct List {
    ListNode sentinel;
};

// ----------------------------------------------------------------- packets

enum PacketFlag : uint32 {
    // Acknowledged, retransmitted, delivered in order; set by the library on
    // any packet it has to cut into fragments.
    PacketFlagReliable = 1,
};

struct Packet {
    uint32 referenceCount; // queued commands holding the packet; 0 when created
    uint32 flags;          // PacketFlag bits
    uint8* data;           // owned by the packet
    uint32 dataLength;     // bytes
};

// ---------------------------------------------------------- wire protocol
//
// Every multi-byte field travels big-endian except `challenge`, which is four
// opaque bytes. The records below have the exact wire layout; a datagram is a
// ProtocolHeader followed by up to 255 commands back to back.

inline constexpr uint8 ConnectionChannelId = 0xFF;
inline constexpr uint16 NoPeerId = 0xFFFF;
inline constexpr uint32 MinimumMtu = 576;
inline constexpr uint32 MaximumMtu = 4096;
inline constexpr uint32 DefaultMtu = 1400;
inline constexpr uint32 MinimumWindowSize = 4096;
inline constexpr uint32 MaximumWindowSize = 32768;
inline constexpr uint32 WindowSizeScale = 65536;
inline constexpr uint32 MaximumChannelCount = 255;
inline constexpr uint32 MaximumCommandsPerDatagram = 32;
inline constexpr uint8 CommandFlagAcknowledge = 1;

// The longest packet the library sends or reassembles, in bytes. SendPacket
// refuses a longer one (-1, packet untouched), and a receiver ignores
// fragments that announce more, so a forged fragment cannot make a host
// allocate more than this for one packet.
inline constexpr uint32 MaximumPacketLength = 32u * 1024u * 1024u;

// The most a host keeps for one peer of data received and not yet delivered,
// in bytes: packets waiting behind a gap or for the application, unreliable
// packets waiting, and packets in reassembly at their announced length (with
// the records around them). Room for two packets of MaximumPacketLength in
// reassembly at once and 4 MiB besides. A data command that does not fit is
// dropped without an acknowledgement, so its sender sends it again later; the
// packet a channel is waiting for next is always taken in, so the budget
// slows a channel down but never stops it.
inline constexpr uint32 PeerReceiveBudget = 2u * MaximumPacketLength + 4u * 1024u * 1024u;

// How far ahead of the last delivered reliable sequence number of a channel a
// received reliable command may be, wider than any sender's window holds in
// flight. Commands further ahead are dropped without an acknowledgement, like
// those past the budget. Sequence numbers wrap, and are compared relative to
// the channel's own.
inline constexpr uint32 ReliableSequenceWindow = 65472;

enum class ProtocolCommand : uint8 {
    None = 0,
    Acknowledge = 1,
    Connect = 2,
    VerifyConnect = 3,
    Disconnect = 4,
    Ping = 5,
    SendReliable = 6,
    SendUnreliable = 7,
    SendFragment = 8,
    BandwidthLimit = 9,
    ThrottleConfigure = 10,
};

struct ProtocolHeader {
    uint16 peerId;       // receiver's slot for this connection; NoPeerId while unknown
    uint8 flags;         // always 0
    uint8 commandCount;  // commands that follow
    uint32 sentTime;     // sender's service time, milliseconds
    uint32 challenge;    // opaque connection challenge, compared byte for byte
};

struct CommandHeader {
    uint8 command;                 // ProtocolCommand
    uint8 channelId;               // data channel, or ConnectionChannelId
    uint8 flags;                   // CommandFlagAcknowledge
    uint8 reserved;
    uint32 commandLength;          // header + body + payload, bytes
    uint32 reliableSequenceNumber;
};

struct AcknowledgeCommand {
    CommandHeader header;
    uint32 receivedReliableSequenceNumber;
    uint32 receivedSentTime;
};

struct ConnectCommand {
    CommandHeader header;
    uint16 outgoingPeerId;        // sender's own slot index
    uint16 mtu;                   // bytes
    uint32 windowSize;            // bytes
    uint32 channelCount;
    uint32 incomingBandwidth;     // bytes per second, 0 = unlimited
    uint32 outgoingBandwidth;     // bytes per second, 0 = unlimited
    uint32 packetThrottleInterval;     // milliseconds
    uint32 packetThrottleAcceleration;
    uint32 packetThrottleDeceleration;
};

using VerifyConnectCommand = ConnectCommand;

struct DisconnectCommand {
    CommandHeader header;
};

struct PingCommand {
    CommandHeader header;
};

struct SendReliableCommand {
    CommandHeader header; // payload follows
};

struct SendUnreliableCommand {
    CommandHeader header;
    uint32 unreliableSequenceNumber; // payload follows
};

struct SendFragmentCommand {
    CommandHeader header;
    uint32 startSequenceNumber;
    uint32 fragmentCount;
    uint32 fragmentNumber;
    uint32 totalLength;    // bytes of the whole packet
    uint32 fragmentOffset; // payload follows
};

struct BandwidthLimitCommand {
    CommandHeader header;
    uint32 incomingBandwidth; // bytes per second, 0 = unlimited
    uint32 outgoingBandwidth; // bytes per second, 0 = unlimited
};

struct ThrottleConfigureCommand {
    CommandHeader header;
    uint32 packetThrottleInterval; // milliseconds
    uint32 packetThrottleAcceleration;
    uint32 packetThrottleDeceleration;
};

// One command in a slot the size of the largest kind (44 bytes).
union Command {
    CommandHeader header;
    AcknowledgeCommand acknowledge;
    ConnectCommand connect;
    VerifyConnectCommand verifyConnect;
    DisconnectCommand disconnect;
    PingCommand ping;
    SendReliableCommand sendReliable;
    SendUnreliableCommand sendUnreliable;
    SendFragmentCommand sendFragment;
    BandwidthLimitCommand bandwidthLimit;
    ThrottleConfigureCommand throttleConfigure;
};

// ------------------------------------------------------------------- peers

struct Host; // opaque

enum class PeerState : uint32 {
    Disconnected = 0,
    Connecting = 1,
    AcknowledgingConnect = 2,
    Connected = 3,
    Disconnecting = 4,
    AcknowledgingDisconnect = 5,
    Zombie = 6,
};

struct Channel {
    uint32 outgoingReliableSequenceNumber;
    uint32 outgoingUnreliableSequenceNumber;
    uint32 incomingReliableSequenceNumber;
    uint32 incomingUnreliableSequenceNumber;
    List incomingReliableCommands;   // IncomingCommand, ascending reliable number
    List incomingUnreliableCommands; // IncomingCommand, ascending unreliable number
};

struct OutgoingCommand {
    ListNode node;
    uint32 reliableSequenceNumber;
    uint32 unreliableSequenceNumber;
    uint32 sentTime;              // service time of the latest transmission
    uint32 roundTripTimeout;      // milliseconds; 0 until first sent
    uint32 roundTripTimeoutLimit; // milliseconds
    uint32 fragmentOffset;        // where the payload starts in the packet
    uint16 fragmentLength;        // payload bytes carried
    Command command;              // commandLength host order, sequence number network order
    Packet* packet;               // holds one reference, or none
};

struct IncomingCommand {
    ListNode node;
    uint32 reliableSequenceNumber;   // host order
    uint32 unreliableSequenceNumber; // host order; 0 unless SendUnreliable
    Command command;
    uint32 fragmentCount;      // 0 when the packet came whole
    uint32 fragmentsRemaining;
    uint32* fragments;         // one bit per fragment, or none
    Packet* packet;            // holds one reference
};

struct Acknowledgement {
    ListNode node;
    uint32 sentTime; // sent time of the datagram that carried the command
    Command command; // header fields in host order
};

// Times are milliseconds of the service time and wrap; bandwidths are bytes
// per second, 0 = unlimited. The application may change only `data`.
struct Peer {
    Host* host;
    uint16 outgoingPeerId;
    uint16 incomingPeerId;
    uint32 challenge;
    Address address;
    void* data;
    PeerState state;
    Channel* channels;
    uint32 channelCount;
    uint32 incomingBandwidth;
    uint32 outgoingBandwidth;
    uint32 incomingBandwidthThrottleEpoch;
    uint32 outgoingBandwidthThrottleEpoch;
    uint32 incomingDataTotal;
    uint32 outgoingDataTotal;
    uint32 lastSendTime;
    uint32 lastReceiveTime;
    uint32 nextTimeout;
    uint32 packetLossEpoch;
    uint32 packetsSent;
    uint32 packetsLost;
    uint32 packetLoss;         // 65536 = everything lost
    uint32 packetLossVariance;
    uint32 packetThrottle;     // of every 32 unreliable packets, how many go out
    uint32 packetThrottleLimit;
    uint32 packetThrottleCounter;
    uint32 packetThrottleEpoch;
    uint32 packetThrottleAcceleration;
    uint32 packetThrottleDeceleration;
    uint32 packetThrottleInterval; // milliseconds
    uint32 lastRoundTripTime;      // milliseconds
    uint32 lowestRoundTripTime;
    uint32 lastRoundTripTimeVariance;
    uint32 highestRoundTripTimeVariance;
    uint32 roundTripTime;
    uint32 roundTripTimeVariance;
    uint16 mtu;                    // bytes, header included
    uint32 windowSize;             // bytes
    uint32 reliableDataInTransit;  // bytes
    uint32 outgoingReliableSequenceNumber;
    List acknowledgements;
    List sentReliableCommands;
    List sentUnreliableCommands;
    List outgoingReliableCommands;
    List outgoingUnreliableCommands;
};

// ------------------------------------------------------------------ events

enum class EventType : uint32 { None = 0, Connect = 1, Disconnect = 2, Receive = 3 };

struct Event {
    EventType type;
    Peer* peer;       // not owned; null for None
    uint8 channelId;  // set only for Receive
    Packet* packet;   // Receive: now the caller's, to DestroyPacket; else null
};

// ------------------------------------------------------- interface object

// The slot order is fixed: callers reach each operation by its position.
class KivoInstance {
public:
    virtual int32 Initialize() = 0;                                                     // 0
    virtual void Deinitialize() = 0;                                                    // 1
    virtual uint32 GetTime() = 0;                                                       // 2
    virtual void SetTime(uint32 newTime) = 0;                                           // 3
    virtual Socket CreateSocket(SocketType type, const Address* address) = 0;           // 4
    virtual Socket AcceptSocket(Socket socket, Address* address) = 0;                   // 5
    virtual int32 ConnectSocket(Socket socket, const Address* address) = 0;             // 6
    virtual int32 SendSocket(Socket socket, const Address* address,
                             const Buffer* buffers, uint32 bufferCount) = 0;            // 7
    virtual int32 ReceiveSocket(Socket socket, Address* address,
                                Buffer* buffers, uint32 bufferCount) = 0;               // 8
    virtual int32 WaitSocket(Socket socket, WaitCondition* condition, uint32 timeout) = 0; // 9
    virtual void DestroySocket(Socket socket) = 0;                                      // 10
    virtual int32 SetAddressHost(Address* address, const char* hostName) = 0;           // 11
    virtual int32 GetAddressHost(const Address* address, char* name, uint32 nameLength) = 0; // 12
    virtual Packet* CreatePacket(const void* data, uint32 dataLength, uint32 flags) = 0; // 13
    virtual void DestroyPacket(Packet* packet) = 0;                                     // 14
    virtual int32 ResizePacket(Packet* packet, uint32 dataLength) = 0;                  // 15
    virtual Host* CreateHost(const Address* address, uint32 peerCount,
                             uint32 incomingBandwidth, uint32 outgoingBandwidth) = 0;   // 16
    virtual void DestroyHost(Host* host) = 0;                                           // 17
    virtual Peer* ConnectHost(Host* host, const Address* address, uint32 channelCount) = 0; // 18
    virtual int32 ServiceHost(Host* host, Event* event, uint32 timeout) = 0;            // 19
    virtual void FlushHost(Host* host) = 0;                                             // 20
    virtual void BroadcastPacket(Host* host, uint8 channelId, Packet* packet) = 0;      // 21
    virtual void LimitHostBandwidth(Host* host, uint32 incomingBandwidth,
                                    uint32 outgoingBandwidth) = 0;                      // 22
    virtual void ThrottleHostBandwidth(Host* host) = 0;                                 // 23
    virtual int32 SendPacket(Peer* peer, uint8 channelId, Packet* packet) = 0;          // 24
    virtual Packet* ReceivePacket(Peer* peer, uint8 channelId) = 0;                     // 25
    virtual void PingPeer(Peer* peer) = 0;                                              // 26
    virtual void ResetPeer(Peer* peer) = 0;                                             // 27
    virtual void DisconnectPeer(Peer* peer) = 0;                                        // 28
    virtual void DisconnectPeerNow(Peer* peer) = 0;                                     // 29
    virtual void ConfigurePeerThrottle(Peer* peer, uint32 interval, uint32 acceleration,
                                       uint32 deceleration) = 0;                        // 30
    virtual int32 ThrottlePeer(Peer* peer, uint32 roundTripTime) = 0;                   // 31
    virtual void ResetPeerQueues(Peer* peer) = 0;                                       // 32
    virtual OutgoingCommand* QueueOutgoingCommand(Peer* peer, const Command* command,
                                                  Packet* packet, uint32 fragmentOffset,
                                                  uint16 fragmentLength) = 0;           // 33
    virtual IncomingCommand* QueueIncomingCommand(Peer* peer, const Command* command,
                                                  Packet* packet, uint32 fragmentCount) = 0; // 34
    virtual Acknowledgement* QueueAcknowledgement(Peer* peer, const Command* command,
                                                  uint32 sentTime) = 0;                 // 35
};

// ------------------------------------------------------------ layout pins

static_assert(sizeof(ProtocolHeader) == 12);
static_assert(offsetof(ProtocolHeader, peerId) == 0 && offsetof(ProtocolHeader, flags) == 2 &&
              offsetof(ProtocolHeader, commandCount) == 3 &&
              offsetof(ProtocolHeader, sentTime) == 4 && offsetof(ProtocolHeader, challenge) == 8);
static_assert(sizeof(CommandHeader) == 12);
static_assert(offsetof(CommandHeader, channelId) == 1 && offsetof(CommandHeader, flags) == 2 &&
              offsetof(CommandHeader, commandLength) == 4 &&
              offsetof(CommandHeader, reliableSequenceNumber) == 8);
static_assert(sizeof(AcknowledgeCommand) == 20);
static_assert(offsetof(AcknowledgeCommand, receivedSentTime) == 16);
static_assert(sizeof(ConnectCommand) == 44);
static_assert(offsetof(ConnectCommand, outgoingPeerId) == 12 && offsetof(ConnectCommand, mtu) == 14 &&
              offsetof(ConnectCommand, windowSize) == 16 &&
              offsetof(ConnectCommand, channelCount) == 20 &&
              offsetof(ConnectCommand, incomingBandwidth) == 24 &&
              offsetof(ConnectCommand, outgoingBandwidth) == 28 &&
              offsetof(ConnectCommand, packetThrottleInterval) == 32 &&
              offsetof(ConnectCommand, packetThrottleAcceleration) == 36 &&
              offsetof(ConnectCommand, packetThrottleDeceleration) == 40);
static_assert(sizeof(DisconnectCommand) == 12 && sizeof(PingCommand) == 12 &&
              sizeof(SendReliableCommand) == 12);
static_assert(sizeof(SendUnreliableCommand) == 16);
static_assert(sizeof(SendFragmentCommand) == 32);
static_assert(offsetof(SendFragmentCommand, startSequenceNumber) == 12 &&
              offsetof(SendFragmentCommand, fragmentCount) == 16 &&
              offsetof(SendFragmentCommand, fragmentNumber) == 20 &&
              offsetof(SendFragmentCommand, totalLength) == 24 &&
              offsetof(SendFragmentCommand, fragmentOffset) == 28);
static_assert(sizeof(BandwidthLimitCommand) == 20);
static_assert(sizeof(ThrottleConfigureCommand) == 24);
static_assert(sizeof(Command) == 44);

// Records callers read directly.
static_assert(sizeof(Address) == 8 && offsetof(Address, port) == 4);
static_assert(offsetof(Packet, flags) == 4 && offsetof(Packet, data) == 8 &&
              offsetof(Packet, dataLength) == 8 + sizeof(void*));
static_assert(offsetof(Event, peer) == sizeof(void*) &&
              offsetof(Event, channelId) == 2 * sizeof(void*) &&
              offsetof(Event, packet) == 3 * sizeof(void*));
static_assert(offsetof(Peer, outgoingPeerId) == sizeof(void*) &&
              offsetof(Peer, incomingPeerId) == sizeof(void*) + 2 &&
              offsetof(Peer, challenge) == sizeof(void*) + 4 &&
              offsetof(Peer, address) == sizeof(void*) + 8 &&
              offsetof(Peer, data) == sizeof(void*) + 16 &&
              offsetof(Peer, state) == 2 * sizeof(void*) + 16);
#if !defined(_WIN32)
static_assert(sizeof(Buffer) == sizeof(iovec) && offsetof(Buffer, data) == offsetof(iovec, iov_base) &&
              offsetof(Buffer, dataLength) == offsetof(iovec, iov_len));
#endif

} // namespace Kivo

// The library's one export. Stores a new interface object in *instance and
// returns 1, or stores null and returns 0 when it cannot be allocated.
extern "C"
#if defined(_WIN32)
    __declspec(dllexport)
#else
    __attribute__((visibility("default")))
#endif
    Kivo::int32 GetKivoInstance(Kivo::KivoInstance** instance);

#endif // KIVO_H
