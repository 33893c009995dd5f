/// @file Kivo.h
/// Kivo: a connection-oriented, reliable and sequenced datagram protocol over UDP.
///
/// This is the library's binary interface. It holds the interface object
/// that GetKivoInstance hands out, and every record a caller reads: their
/// field order and widths are part of that interface, so the static_asserts
/// at the end pin them. KivoCpp.h builds a C++ API on top of it and
/// KivoLoader.h loads the library at run time.
///
/// All work happens inside the caller's own calls: the library starts no
/// threads and takes no locks, so it is used from one thread at a time (one
/// clock and one service time serve every host of the process).
///
/// Conventions: times are unsigned 32-bit milliseconds that wrap; bandwidths
/// are bytes per second, 0 meaning unlimited; operations that can fail
/// return -1 or null. Memory the application asks for (packets, hosts,
/// connections, sends) that cannot be allocated ends the process, so no
/// operation has an out-of-memory result; what a peer's datagrams ask for and
/// cannot have is dropped unacknowledged and counted (HostReceiveFigures).
///
/// Operations beyond the 36 slots of the interface object are reached through
/// its extension table (GetKivoExtensions), which is versioned by its size.
#ifndef KIVO_H
#define KIVO_H

/// Major version: releases with the same major version keep the slot order
/// of the interface object and the layout of every record below.
#define KIVO_VERSION_MAJOR 1
/// Minor version: additions that keep the binary interface.
#define KIVO_VERSION_MINOR 2
/// Patch version: fixes only.
#define KIVO_VERSION_PATCH 0
/// The version as one number, major * 10000 + minor * 100 + patch, for
/// preprocessor comparisons.
#define KIVO_VERSION (KIVO_VERSION_MAJOR * 10000 + KIVO_VERSION_MINOR * 100 + KIVO_VERSION_PATCH)
/// The version as text.
#define KIVO_VERSION_STRING "1.2.0"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if !defined(_WIN32)
#include <sys/uio.h>
#endif

/// The library's records, constants and interface object.
namespace Kivo {

/// Unsigned 8-bit integer.
using uint8 = std::uint8_t;
/// Unsigned 16-bit integer.
using uint16 = std::uint16_t;
/// Unsigned 32-bit integer.
using uint32 = std::uint32_t;
/// Signed 32-bit integer: the results of operations that can fail.
using int32 = std::int32_t;
/// Unsigned 64-bit integer: byte counts and counters of the extensions.
using uint64 = std::uint64_t;

// ---------------------------------------------------------------- platform

/// An IPv4 endpoint, copied by value.
struct Address {
    uint32 host; ///< IPv4 address in network byte order (as the resolver gives it); 0 = any local address
    uint16 port; ///< port in host byte order; 0 when binding lets the system pick one
};

/// The family of an Endpoint.
enum class AddressFamily : uint16 {
    None = 0, ///< no address: a zeroed record
    IPv4 = 4, ///< an IPv4 address
    IPv6 = 6, ///< an IPv6 address that is not an IPv4-mapped one
};

/// An endpoint of either family, copied by value: the address record of the
/// extension operations (KivoExtensions::ParseEndpoint and those after it).
/// Every address is held in its 16-byte IPv6 form, an IPv4 address as the
/// IPv4-mapped <code>\::ffff:a.b.c.d</code> (`host[12..15]` hold a.b.c.d) with family IPv4,
/// so two endpoints are the same exactly when host, port and scopeId are.
/// An IPv4 peer of a dual-stack host reads as IPv4, never as its mapped form.
struct Endpoint {
    uint8 host[16];       ///< the address, network byte order; all zero = any local address (family None or IPv6), <code>\::ffff:0.0.0.0</code> for IPv4
    uint16 port;          ///< port in host byte order; 0 when binding lets the system pick one
    AddressFamily family; ///< IPv4 or IPv6 (None: no address)
    uint32 scopeId;       ///< the interface index of a link-local IPv6 address ("fe80::1%2"), else 0
};

/// What the IPv4 Peer::address of a peer reached over IPv6 holds in its host
/// field: 255.255.255.255, which no peer sends from (its port is the peer's
/// own). KivoExtensions::GetPeerEndpoint gives the real address.
inline constexpr uint32 IPv6PeerPlaceholder = 0xFFFFFFFFu;

#if defined(_WIN32)
/// One scatter/gather element, laid out like the platform's own (WSABUF) so
/// that an array of them goes to the system without copying.
struct Buffer {
    unsigned long dataLength; ///< bytes
    char* data;               ///< the bytes
};
/// A socket handle (SOCKET).
using Socket = std::uintptr_t;
/// The handle the socket operations return on failure.
inline constexpr Socket InvalidSocket = ~Socket(0);
#else
/// One scatter/gather element, laid out like the platform's own (struct
/// iovec) so that an array of them goes to the system without copying.
struct Buffer {
    void* data;             ///< the bytes
    std::size_t dataLength; ///< bytes
};
/// A socket handle (a file descriptor).
using Socket = int;
/// The handle the socket operations return on failure.
inline constexpr Socket InvalidSocket = -1;
#endif

/// The kind of socket CreateSocket makes.
enum class SocketType : uint32 {
    Stream = 1,   ///< TCP; blocking
    Datagram = 2, ///< UDP; non-blocking, 256 KiB receive buffer
};

/// A bit set: what WaitSocket waits for, and on return what is ready.
enum class WaitCondition : uint32 {
    None = 0,    ///< nothing (on return: the time-out passed)
    Send = 1,    ///< the socket can take more data
    Receive = 2, ///< data is waiting to be received
};
/// The union of two condition sets.
/// @param a one set. @param b the other set.
/// @return every bit of either.
constexpr WaitCondition operator|(WaitCondition a, WaitCondition b) {
    return WaitCondition(uint32(a) | uint32(b));
}
/// The intersection of two condition sets.
/// @param a one set. @param b the other set.
/// @return the bits of both.
constexpr WaitCondition operator&(WaitCondition a, WaitCondition b) {
    return WaitCondition(uint32(a) & uint32(b));
}
/// Whether a set holds a condition.
/// @param set the set. @param bit the condition.
/// @return true when the bit is set.
constexpr bool HasCondition(WaitCondition set, WaitCondition bit) {
    return (uint32(set) & uint32(bit)) != 0;
}

// ------------------------------------------------------------------- lists

/// A link of an intrusive circular doubly-linked list closed by a sentinel.
/// A queued record begins with its ListNode, so node and record share one
/// address.
struct ListNode {
    ListNode* next;     ///< the following node; the sentinel after the last
    ListNode* previous; ///< the preceding node; the sentinel before the first
};

/// A queue of records: empty when the sentinel points at itself both ways.
struct List {
    ListNode sentinel; ///< not an element: it closes the ring
};

// ----------------------------------------------------------------- packets

/// Bits of Packet::flags.
enum PacketFlag : uint32 {
    /// Acknowledged, retransmitted, delivered in order; without it a packet
    /// is sent once, in sequence, and dropped when late. Set by the library
    /// on any packet it has to cut into fragments, and on received packets
    /// that came reliably.
    PacketFlagReliable = 1,
};

/// A block of application data with its length and flags. Shared, not
/// copied, by every queued command that carries it.
///
/// Who owns a packet:
/// | after | the packet belongs to |
/// |---|---|
/// | CreatePacket | the caller, until a send takes it or DestroyPacket |
/// | SendPacket returned 0 | the library; do not change or destroy it |
/// | SendPacket returned -1 | still the caller (nothing took a reference) |
/// | BroadcastPacket | the library, always: it destroys a packet no peer took |
/// | a Receive event, ReceivePacket | the caller, who destroys it with DestroyPacket |
struct Packet {
    uint32 referenceCount; ///< queued commands holding the packet; 0 when created and when handed to the caller
    uint32 flags;          ///< PacketFlag bits
    uint8* data;           ///< the bytes, a block owned by the packet
    uint32 dataLength;     ///< bytes in data
};

// ---------------------------------------------------------- wire protocol
//
// Every multi-byte field travels big-endian except `challenge`, which is four
// opaque bytes. The records below have the exact wire layout; a datagram is a
// ProtocolHeader followed by up to 255 commands back to back.

/// The channel id of connection-level commands (Connect, Ping, Disconnect...).
inline constexpr uint8 ConnectionChannelId = 0xFF;
/// The peer id that stands for no peer slot, in a header sent before the
/// other side has given its slot.
inline constexpr uint16 NoPeerId = 0xFFFF;
/// Smallest datagram size a connection agrees on, bytes.
inline constexpr uint32 MinimumMtu = 576;
/// Largest datagram size a connection agrees on, and the largest a host receives, bytes.
inline constexpr uint32 MaximumMtu = 4096;
/// Datagram size a host offers to every connection, bytes, header included.
inline constexpr uint32 DefaultMtu = 1400;
/// Smallest reliable window: payload bytes in flight at once.
inline constexpr uint32 MinimumWindowSize = 4096;
/// Largest reliable window, bytes.
inline constexpr uint32 MaximumWindowSize = 32768;
/// Bandwidth in bytes per second that buys MinimumWindowSize bytes of window.
inline constexpr uint32 WindowSizeScale = 65536;
/// Most channels of a connection.
inline constexpr uint32 MaximumChannelCount = 255;
/// Most commands a sender puts into one datagram.
inline constexpr uint32 MaximumCommandsPerDatagram = 32;
/// CommandHeader::flags bit: the command asks to be acknowledged.
inline constexpr uint8 CommandFlagAcknowledge = 1;

/// The longest packet the library sends or reassembles, in bytes. SendPacket
/// refuses a longer one (-1, packet untouched), and a receiver ignores
/// fragments that announce more, so a forged fragment cannot make a host
/// allocate more than this for one packet.
inline constexpr uint32 MaximumPacketLength = 32u * 1024u * 1024u;

/// The most a host keeps for one peer of data received and not yet
/// delivered, in bytes (68 MiB): packets waiting behind a gap or for the
/// application, unreliable packets waiting, and packets in reassembly at
/// their announced length, each with the records around it. Room for two
/// packets of MaximumPacketLength in reassembly at once and 4 MiB besides. A
/// data command that does not fit is dropped without an acknowledgement, so
/// its sender sends it again later. The packet a channel waits for next is
/// still taken in while the peer holds no more than this, so the budget slows
/// a channel down but never stops it, and a peer holds at most this plus one
/// largest packet however many channels it uses. The host's own limit
/// (DefaultHostReceiveLimit) applies on top.
inline constexpr uint32 PeerReceiveBudget = 2u * MaximumPacketLength + 4u * 1024u * 1024u;

/// The most all peers of one host together may make it hold of data received
/// and not yet delivered, unless set otherwise (KivoExtensions::
/// SetHostReceiveLimit): 1 GiB. Each peer slot is guaranteed limit / (2 x
/// slots); the other half is shared by whatever slots hold past their
/// guarantee, first come. A data command that does not fit is dropped without
/// an acknowledgement, as past PeerReceiveBudget, so the peers holding most are
/// the ones slowed down, and a peer within its guarantee never waits for
/// others.
inline constexpr uint64 DefaultHostReceiveLimit = uint64(1) << 30;
/// The lowest host-wide limit SetHostReceiveLimit takes: room for a packet of
/// MaximumPacketLength in the shared half, with its records.
inline constexpr uint64 MinimumHostReceiveLimit = 2 * (uint64(MaximumPacketLength) + (uint64(1) << 20));

/// How far ahead of the last reliable sequence number a channel delivered a
/// received reliable command may be, wider than any sender's window holds in
/// flight. Commands further ahead are dropped without an acknowledgement,
/// like those past the budget. Sequence numbers wrap: they are compared with
/// serial-number arithmetic, relative to each other.
inline constexpr uint32 ReliableSequenceWindow = 65472;

/// The command codes of the wire format.
enum class ProtocolCommand : uint8 {
    None = 0,              ///< no command
    Acknowledge = 1,       ///< acknowledges one acknowledged-kind command
    Connect = 2,           ///< opens a connection
    VerifyConnect = 3,     ///< accepts a connection
    Disconnect = 4,        ///< ends a connection
    Ping = 5,              ///< asks for an acknowledgement, to measure the round trip
    SendReliable = 6,      ///< a whole reliable packet
    SendUnreliable = 7,    ///< a whole unreliable packet
    SendFragment = 8,      ///< one piece of a packet longer than a datagram
    BandwidthLimit = 9,    ///< tells the other side its share of this host's bandwidth
    ThrottleConfigure = 10, ///< tells the other side new packet throttle settings
};

/// The header of every datagram (12 bytes).
struct ProtocolHeader {
    uint16 peerId;       ///< receiver's slot for this connection; NoPeerId while unknown
    uint8 flags;         ///< always 0
    uint8 commandCount;  ///< commands that follow
    uint32 sentTime;     ///< sender's service time, milliseconds
    uint32 challenge;    ///< opaque connection challenge, compared byte for byte
};

/// The header of every command (12 bytes).
struct CommandHeader {
    uint8 command;                 ///< ProtocolCommand
    uint8 channelId;               ///< data channel, or ConnectionChannelId
    uint8 flags;                   ///< CommandFlagAcknowledge or 0
    uint8 reserved;                ///< not used
    uint32 commandLength;          ///< header + body + payload, bytes
    uint32 reliableSequenceNumber; ///< the command's number in its channel's reliable sequence
};

/// Acknowledge (20 bytes).
struct AcknowledgeCommand {
    CommandHeader header;                  ///< the header
    uint32 receivedReliableSequenceNumber; ///< the acknowledged command's reliable number
    uint32 receivedSentTime;               ///< sentTime of the datagram that carried it
};

/// Connect, and VerifyConnect with the same body (44 bytes).
struct ConnectCommand {
    CommandHeader header;              ///< the header
    uint16 outgoingPeerId;             ///< sender's own slot index
    uint16 mtu;                        ///< bytes
    uint32 windowSize;                 ///< bytes
    uint32 channelCount;               ///< channels, 1 to 255
    uint32 incomingBandwidth;          ///< bytes per second, 0 = unlimited
    uint32 outgoingBandwidth;          ///< bytes per second, 0 = unlimited
    uint32 packetThrottleInterval;     ///< milliseconds
    uint32 packetThrottleAcceleration; ///< throttle step up
    uint32 packetThrottleDeceleration; ///< throttle step down
};

/// VerifyConnect: the Connect body, answered.
using VerifyConnectCommand = ConnectCommand;

/// Disconnect (12 bytes).
struct DisconnectCommand {
    CommandHeader header; ///< the header
};

/// Ping (12 bytes).
struct PingCommand {
    CommandHeader header; ///< the header
};

/// SendReliable (12 bytes, then the payload).
struct SendReliableCommand {
    CommandHeader header; ///< the header; the payload follows
};

/// SendUnreliable (16 bytes, then the payload).
struct SendUnreliableCommand {
    CommandHeader header;            ///< the header
    uint32 unreliableSequenceNumber; ///< the number in the channel's unreliable sequence; the payload follows
};

/// SendFragment (32 bytes, then the piece).
struct SendFragmentCommand {
    CommandHeader header;       ///< the header
    uint32 startSequenceNumber; ///< reliable number of the packet's first fragment
    uint32 fragmentCount;       ///< fragments of the packet
    uint32 fragmentNumber;      ///< this fragment's index, from 0
    uint32 totalLength;         ///< bytes of the whole packet
    uint32 fragmentOffset;      ///< where this piece starts in the packet; the piece follows
};

/// BandwidthLimit (20 bytes).
struct BandwidthLimitCommand {
    CommandHeader header;     ///< the header
    uint32 incomingBandwidth; ///< bytes per second, 0 = unlimited
    uint32 outgoingBandwidth; ///< bytes per second, 0 = unlimited
};

/// ThrottleConfigure (24 bytes).
struct ThrottleConfigureCommand {
    CommandHeader header;              ///< the header
    uint32 packetThrottleInterval;     ///< milliseconds
    uint32 packetThrottleAcceleration; ///< throttle step up
    uint32 packetThrottleDeceleration; ///< throttle step down
};

/// One command in a slot the size of the largest kind (44 bytes).
union Command {
    CommandHeader header;                       ///< every kind begins with it
    AcknowledgeCommand acknowledge;             ///< ProtocolCommand::Acknowledge
    ConnectCommand connect;                     ///< ProtocolCommand::Connect
    VerifyConnectCommand verifyConnect;         ///< ProtocolCommand::VerifyConnect
    DisconnectCommand disconnect;               ///< ProtocolCommand::Disconnect
    PingCommand ping;                           ///< ProtocolCommand::Ping
    SendReliableCommand sendReliable;           ///< ProtocolCommand::SendReliable
    SendUnreliableCommand sendUnreliable;       ///< ProtocolCommand::SendUnreliable
    SendFragmentCommand sendFragment;           ///< ProtocolCommand::SendFragment
    BandwidthLimitCommand bandwidthLimit;       ///< ProtocolCommand::BandwidthLimit
    ThrottleConfigureCommand throttleConfigure; ///< ProtocolCommand::ThrottleConfigure
};

// ------------------------------------------------------------------- peers

/// A host: one UDP socket and a fixed table of peer slots. Opaque: made by
/// CreateHost, passed back to the host operations, freed by DestroyHost.
struct Host;

/// Where a peer slot's connection stands.
enum class PeerState : uint32 {
    Disconnected = 0,            ///< the slot is free
    Connecting = 1,              ///< Connect sent, waiting for VerifyConnect
    AcknowledgingConnect = 2,    ///< Connect received, VerifyConnect sent, waiting for its acknowledgement
    Connected = 3,               ///< packets may be sent and received
    Disconnecting = 4,           ///< DisconnectPeer sent an acknowledged Disconnect, waiting for the acknowledgement
    AcknowledgingDisconnect = 5, ///< the other side disconnected; only the acknowledgement is still sent
    Zombie = 6,                  ///< over; the next service reports Disconnect and frees the slot
};

/// The sequence numbers and incoming queues of one channel of a peer.
/// Internal to the protocol; shown for the binary layout.
struct Channel {
    uint32 outgoingReliableSequenceNumber;   ///< last reliable number given out
    uint32 outgoingUnreliableSequenceNumber; ///< last unreliable number given out
    uint32 incomingReliableSequenceNumber;   ///< reliable number of the last reliable packet delivered
    uint32 incomingUnreliableSequenceNumber; ///< unreliable number of the last unreliable packet delivered
    List incomingReliableCommands;   ///< IncomingCommand, ascending reliable number
    List incomingUnreliableCommands; ///< IncomingCommand, ascending unreliable number
};

/// A command queued on a peer for sending (QueueOutgoingCommand). Internal
/// to the protocol; shown for the binary layout.
struct OutgoingCommand {
    ListNode node;                   ///< links in the queue it is in
    uint32 reliableSequenceNumber;   ///< its reliable number
    uint32 unreliableSequenceNumber; ///< its unreliable number, 0 for acknowledged kinds
    uint32 sentTime;              ///< service time of the latest transmission; while waiting to be sent, since when it waits
    uint32 roundTripTimeout;      ///< milliseconds; 0 until first sent
    uint32 roundTripTimeoutLimit; ///< milliseconds
    uint32 fragmentOffset;        ///< where the payload starts in the packet
    uint16 fragmentLength;        ///< payload bytes carried
    Command command;              ///< commandLength host order, sequence number network order
    Packet* packet;               ///< holds one reference, or none
};

/// A received data command filed on its channel (QueueIncomingCommand).
/// Internal to the protocol; shown for the binary layout.
struct IncomingCommand {
    ListNode node;                   ///< links in the channel queue
    uint32 reliableSequenceNumber;   ///< host order
    uint32 unreliableSequenceNumber; ///< host order; 0 unless SendUnreliable
    Command command;                 ///< the received command, header in host order
    uint32 fragmentCount;      ///< 0 when the packet came whole
    uint32 fragmentsRemaining; ///< fragments still missing
    uint32* fragments;         ///< one bit per fragment, or none
    Packet* packet;            ///< holds one reference
};

/// An acknowledgement owed to a peer (QueueAcknowledgement). Internal to
/// the protocol; shown for the binary layout.
struct Acknowledgement {
    ListNode node;   ///< links in Peer::acknowledgements
    uint32 sentTime; ///< sent time of the datagram that carried the command
    Command command; ///< header fields in host order
};

/// One slot of a host's peer table: everything the library knows about one
/// connection. ConnectHost and every event hand out pointers to slots, which
/// stay valid for the life of the host; after a Disconnect event the slot is
/// free and may stand for the next connection.
///
/// Times are milliseconds of the service time and wrap; bandwidths are bytes
/// per second, 0 = unlimited. The application may read every field and
/// change only `data`; the fields most useful to read are `address`,
/// `state`, `channelCount`, `roundTripTime`, `roundTripTimeVariance`,
/// `packetLoss`, `packetThrottle` and `reliableDataInTransit`.
struct Peer {
    Host* host;                     ///< the host whose table holds the slot
    uint16 outgoingPeerId;          ///< the other side's slot index; NoPeerId until known
    uint16 incomingPeerId;          ///< this slot's index in its host's table
    uint32 challenge;               ///< the connection's random challenge
    Address address;                ///< the remote endpoint; zero when the slot is free; host IPv6PeerPlaceholder for a peer reached over IPv6 (KivoExtensions::GetPeerEndpoint has both families)
    void* data;                     ///< the application's; never read or changed by the library, kept across resets
    PeerState state;                ///< where the connection stands
    Channel* channels;              ///< the channel table, channelCount entries, or null
    uint32 channelCount;            ///< channels of the connection, 1 to 255; 0 when free
    uint32 incomingBandwidth;       ///< what the other side can receive
    uint32 outgoingBandwidth;       ///< what the other side can send
    uint32 incomingBandwidthThrottleEpoch; ///< bandwidth sharing mark
    uint32 outgoingBandwidthThrottleEpoch; ///< bandwidth sharing mark
    uint32 incomingDataTotal;       ///< bytes received since the last bandwidth pass
    uint32 outgoingDataTotal;       ///< bytes queued since the last bandwidth pass
    uint32 lastSendTime;            ///< service time of the last datagram sent to the peer
    uint32 lastReceiveTime;         ///< service time of the last acknowledgement accepted from the peer
    uint32 nextTimeout;             ///< when the oldest unacknowledged command falls due
    uint32 packetLossEpoch;         ///< start of the current loss period
    uint32 packetsSent;             ///< acknowledged-kind commands sent in the loss period
    uint32 packetsLost;             ///< of those, how many timed out
    uint32 packetLoss;              ///< smoothed loss; 65536 = everything lost
    uint32 packetLossVariance;      ///< smoothed deviation of packetLoss, same scale
    uint32 packetThrottle;          ///< of every 32 unreliable packets, how many go out
    uint32 packetThrottleLimit;     ///< ceiling of packetThrottle, from the host's bandwidth share
    uint32 packetThrottleCounter;   ///< picks which unreliable packets the throttle drops
    uint32 packetThrottleEpoch;     ///< start of the current throttle interval
    uint32 packetThrottleAcceleration; ///< step up of the throttle
    uint32 packetThrottleDeceleration; ///< step down of the throttle
    uint32 packetThrottleInterval;  ///< milliseconds
    uint32 lastRoundTripTime;       ///< milliseconds: lowest roundTripTime of the previous throttle interval
    uint32 lowestRoundTripTime;     ///< milliseconds: lowest roundTripTime of this interval
    uint32 lastRoundTripTimeVariance;    ///< milliseconds: highest variance of the previous interval
    uint32 highestRoundTripTimeVariance; ///< milliseconds: highest variance of this interval
    uint32 roundTripTime;           ///< milliseconds, smoothed; 500 before the first measurement
    uint32 roundTripTimeVariance;   ///< milliseconds, smoothed deviation of roundTripTime
    uint16 mtu;                     ///< bytes, header included
    uint32 windowSize;              ///< bytes: reliable payload allowed in flight
    uint32 reliableDataInTransit;   ///< bytes: reliable payload sent and not yet acknowledged
    uint32 outgoingReliableSequenceNumber; ///< the connection-level channel's counter
    List acknowledgements;          ///< acknowledgements waiting to be sent
    List sentReliableCommands;      ///< sent, waiting for their acknowledgement
    List sentUnreliableCommands;    ///< unreliable commands of the datagram being sent
    List outgoingReliableCommands;  ///< acknowledged kinds waiting to be sent
    List outgoingUnreliableCommands; ///< unacknowledged kinds waiting to be sent
};

// ------------------------------------------------------------------ events

/// What ServiceHost reports.
enum class EventType : uint32 {
    None = 0,       ///< nothing happened within the time-out
    Connect = 1,    ///< a connection with `peer` is complete (both sides get one)
    Disconnect = 2, ///< the connection with `peer` is over: closed by the other side, by a completed DisconnectPeer, by a time-out, or by a failed handshake
    Receive = 3,    ///< a packet arrived from `peer` on `channelId`
};

/// One event, filled by ServiceHost in storage the caller provides.
struct Event {
    EventType type;   ///< what happened; None when the call produced nothing
    Peer* peer;       ///< not owned; null for None. A Disconnect's peer is already reset (state Disconnected, address zero, `data` kept)
    uint8 channelId;  ///< set only for Receive
    Packet* packet;   ///< Receive: now the caller's, to DestroyPacket; else null
};

// ------------------------------------------------------- interface object

/// The interface object that GetKivoInstance hands out: 36 operations in a
/// fixed slot order (callers reach each operation by its position, so the
/// order never changes within a major version). Each slot forwards its
/// arguments unchanged to one library operation. The object has no state,
/// cannot be destroyed and lives until the process ends; two objects behave
/// identically.
///
/// The application-level operations are slots 0 to 31. Slots 4 to 10 are
/// plain socket helpers that no host needs; slots 32 to 35 are the protocol
/// engine's own queue operations, exposed for tests and tools: a program
/// that calls them can break its connections.
class KivoInstance {
public:
    /// Starts the network layer. Call once before creating any host or
    /// socket; the library never calls it itself.
    /// @return 0 when started, -1 when the platform's network layer could not
    ///         be started.
    virtual int32 Initialize() = 0;                                                     // 0
    /// Stops the network layer. Call after destroying the last host.
    virtual void Deinitialize() = 0;                                                    // 1
    /// Reads the library clock (one for the whole process).
    /// @return milliseconds; wraps from 2^32 - 1 to 0.
    virtual uint32 GetTime() = 0;                                                       // 2
    /// Sets the library clock, which then counts on from the new value.
    /// Moving it under live connections disturbs their timers.
    /// @param newTime milliseconds.
    virtual void SetTime(uint32 newTime) = 0;                                           // 3
    /// Makes an IPv4 socket bound to an address. A datagram socket is
    /// non-blocking with a 256 KiB receive buffer; a stream socket given an
    /// address listens.
    /// @param type the kind of socket.
    /// @param address where to bind, or null for any local address and a
    ///                port the system picks.
    /// @return the socket, or InvalidSocket when it cannot be made, bound or
    ///         set listening (nothing is left open then).
    virtual Socket CreateSocket(SocketType type, const Address* address) = 0;           // 4
    /// Accepts a connection on a listening stream socket.
    /// @param socket the listening socket.
    /// @param address filled with the remote end, or null.
    /// @return the new socket, or InvalidSocket.
    virtual Socket AcceptSocket(Socket socket, Address* address) = 0;                   // 5
    /// Connects a socket (blocking for a stream socket).
    /// @param socket the socket.
    /// @param address the remote end.
    /// @return 0 when connected, -1 when it failed.
    virtual int32 ConnectSocket(Socket socket, const Address* address) = 0;             // 6
    /// Sends the buffers as one datagram (or onto a stream).
    /// @param socket the socket.
    /// @param address the destination, or null for a connected socket.
    /// @param buffers the pieces, gathered without copying.
    /// @param bufferCount entries in buffers.
    /// @return bytes sent, 0 when the send would block, -1 when it failed.
    virtual int32 SendSocket(Socket socket, const Address* address,
                             const Buffer* buffers, uint32 bufferCount) = 0;            // 7
    /// Receives one datagram into the buffers.
    /// @param socket the socket.
    /// @param address filled with the sender, or null.
    /// @param buffers where the bytes go.
    /// @param bufferCount entries in buffers.
    /// @return bytes received; 0 when nothing was waiting (or an earlier send
    ///         was refused by its destination); -1 when it failed, also for a
    ///         datagram longer than the buffers.
    virtual int32 ReceiveSocket(Socket socket, Address* address,
                                Buffer* buffers, uint32 bufferCount) = 0;               // 8
    /// Waits until a socket is ready or the time-out passes.
    /// @param socket the socket.
    /// @param condition what to wait for; on return what is ready (None when
    ///                  the time-out passed); unchanged on failure.
    /// @param timeout milliseconds; 0 only polls.
    /// @return 0 when done, -1 when the wait failed.
    virtual int32 WaitSocket(Socket socket, WaitCondition* condition, uint32 timeout) = 0; // 9
    /// Closes a socket.
    /// @param socket the socket.
    virtual void DestroySocket(Socket socket) = 0;                                      // 10
    /// Resolves a host name or a dotted quad with the system's resolver
    /// (which may block).
    /// @param address its host field receives the first IPv4 address; its
    ///                port is left as it is (KivoExtensions::ResolveEndpoints
    ///                gives the addresses of both families).
    /// @param hostName zero-terminated text.
    /// @return 0 when resolved, -1 when not (address untouched).
    virtual int32 SetAddressHost(Address* address, const char* hostName) = 0;           // 11
    /// Looks up the name of an address with the system's resolver.
    /// @param address the address; only its host field is used.
    /// @param name receives the name, cut to nameLength bytes; a name of
    ///             nameLength characters or more carries no terminating zero.
    /// @param nameLength bytes of name.
    /// @return 0 when found, -1 when not (name untouched).
    virtual int32 GetAddressHost(const Address* address, char* name, uint32 nameLength) = 0; // 12
    /// Makes a packet. Never fails.
    /// @param data bytes to copy in, or null to leave the contents undefined
    ///             (to be filled through Packet::data).
    /// @param dataLength bytes; 0 is allowed. SendPacket refuses a packet
    ///                   longer than MaximumPacketLength.
    /// @param flags PacketFlag bits, kept as given.
    /// @return the packet, owned by the caller (referenceCount 0).
    virtual Packet* CreatePacket(const void* data, uint32 dataLength, uint32 flags) = 0; // 13
    /// Destroys a packet the caller owns, whatever its reference count:
    /// destroying one a queued command still holds (after SendPacket
    /// returned 0, or after BroadcastPacket) is a caller's error.
    /// @param packet the packet.
    virtual void DestroyPacket(Packet* packet) = 0;                                     // 14
    /// Changes a packet's length, before it is sent. The first bytes up to
    /// the shorter length stay; bytes past the old length are undefined.
    /// Growing may move `data`.
    /// @param packet the packet.
    /// @param dataLength the new length in bytes.
    /// @return 0, always.
    virtual int32 ResizePacket(Packet* packet, uint32 dataLength) = 0;                  // 15
    /// Makes a host: one datagram socket and a table of peer slots, all
    /// allocated here, with the areas its batched sends and reads use (about
    /// 640 KiB on Linux, whose socket hands over runs of datagrams from one
    /// sender as one read of up to 64 KiB; about 160 KiB elsewhere). Pages
    /// of them that nothing fills are not touched.
    /// @param address where to bind (host 0 = any local address, port 0 = the
    ///                system picks), or null for any address and port.
    /// @param peerCount peer slots, at most 65535: the connections the host
    ///                  holds at once, made or accepted. 0 gives a host that
    ///                  can neither connect nor accept.
    /// @param incomingBandwidth bytes per second the host can receive, 0 =
    ///                          unlimited; announced to peers and shared
    ///                          among them.
    /// @param outgoingBandwidth bytes per second the host can send, 0 =
    ///                          unlimited; sets the reliable window of new
    ///                          connections and limits unreliable traffic.
    /// @return the host, or null when the socket cannot be made or bound
    ///         (network layer not started, port in use, address not local)
    ///         or peerCount is above 65535; an Error line in the log says
    ///         which, with the system's error code. The socket is IPv4;
    ///         KivoExtensions::CreateHostAt makes hosts of either family.
    virtual Host* CreateHost(const Address* address, uint32 peerCount,
                             uint32 incomingBandwidth, uint32 outgoingBandwidth) = 0;   // 16
    /// Destroys a host, its socket and every peer slot. Nothing more is
    /// sent: connected peers find out by their own time-outs. Packets only
    /// the host's queues held are destroyed; packets the caller owns are not
    /// touched. Every Peer pointer into the host is invalid afterwards.
    /// @param host the host.
    virtual void DestroyHost(Host* host) = 0;                                           // 17
    /// Starts a connection: takes the lowest free slot and queues a Connect,
    /// which leaves with the next ServiceHost or FlushHost. The Connect event
    /// follows when the other host answers; a Disconnect event when it never
    /// does (after about 31.5 s at the default round trip).
    /// @param host the host.
    /// @param address where the other host listens.
    /// @param channelCount channels of the connection, 1 to 255; 0 counts
    ///                     as 1 and more than 255 as 255.
    /// @return the slot now standing for the connection, or null when every
    ///         slot is in use or the system's random source fails (no
    ///         connection starts with a predictable challenge).
    virtual Peer* ConnectHost(Host* host, const Address* address, uint32 channelCount) = 0; // 18
    /// Does the host's work and reports at most one event: hands out an
    /// event already waiting, otherwise sends what is due (retransmissions,
    /// pings, time-outs), reads and handles every datagram that arrived,
    /// sends the replies, and waits on the socket until something arrives,
    /// a retransmission falls due or the time-out passes.
    ///
    /// A lone received packet (a datagram that owes one acknowledgement, as
    /// a request does) is handed out before its acknowledgement is sent: it
    /// leaves with the next call (or FlushHost), in the same datagram as
    /// whatever the caller sends in answer. More acknowledgements owed at
    /// once (a stream) leave first. Call again promptly after an event (the
    /// usual loop calls until it returns 0), or the other side sees the time
    /// the caller took as round-trip time.
    ///
    /// A connected peer is given up (a Disconnect event, its slot freed)
    /// when something waits for its answer and nothing at all, no datagram
    /// of the connection, has been heard from it for its connected time-out
    /// (DefaultConnectedTimeout, 10 s), whatever its round trip: a command
    /// not acknowledged is sent again after twice its last wait, at least its
    /// current round-trip time-out and at most ConnectedBackoffCap (1 s, or
    /// the round-trip time-out if longer), and never past the give-up. A
    /// Connect nobody answers is sent six times, with doubling waits, and
    /// given up after DefaultConnectTimeout (31.5 s). A Connect this host
    /// accepted and nobody confirms holds its slot for at most 5 s and gives
    /// way to a newer Connect when the table is full, without any event: the
    /// application is told only of connections it saw connect. A peer given
    /// up is sent one unacknowledged Disconnect before its slot is reset.
    /// KivoExtensions::GetPeerEnd says why a connection ended.
    ///
    /// Packets that arrived before the other side's Disconnect are handed
    /// out before its Disconnect event. After the clock moves back, or on by
    /// a day or more, between calls, the time-outs start again from then.
    ///
    /// One call handles at most 32 received datagrams between its sends and
    /// dispatches, so it returns within its time-out plus a bounded amount of
    /// work however fast datagrams arrive. Datagrams longer than 4096 bytes,
    /// or from port 0 or host 0.0.0.0 (or ::), are dropped silently. Incoming data a
    /// peer makes the host hold is bounded per peer (PeerReceiveBudget,
    /// ReliableSequenceWindow); data past the bound is dropped
    /// unacknowledged, so the sender resends it later.
    /// @param host the host.
    /// @param event filled with the event; type None with 0 and -1.
    /// @param timeout milliseconds to wait at most; any 32-bit value waits
    ///                up to that long or until an event; 0 does the work that
    ///                is due and returns at once.
    /// @return 1 with an event, 0 with none, -1 when the host's socket failed
    ///         (a line goes to the log, the standard error stream unless
    ///         KivoExtensions::SetLogHandler says otherwise; the next call
    ///         goes on normally). Garbage datagrams and one peer's failed send are
    ///         not failures.
    virtual int32 ServiceHost(Host* host, Event* event, uint32 timeout) = 0;            // 19
    /// Sends everything queued for every peer now, without reading, without
    /// checking time-outs and without reporting events.
    /// @param host the host.
    virtual void FlushHost(Host* host) = 0;                                             // 20
    /// Queues one packet to every connected peer of the host (SendPacket
    /// for each; peers without the channel pass it over). The packet always
    /// belongs to the library afterwards: it is shared by the peers that took
    /// it and destroyed at once when none did. Never touch it again.
    /// @param host the host.
    /// @param channelId the channel.
    /// @param packet a packet the caller owns.
    virtual void BroadcastPacket(Host* host, uint8 channelId, Packet* packet) = 0;      // 21
    /// Changes the host's bandwidths. The next once-a-second pass shares
    /// them among the connected peers and sends each a BandwidthLimit with
    /// its share of the incoming figure and the host's outgoing one; the peer
    /// adopts them and resets its window towards this host from them. This
    /// host's own windows stay as they are until a peer sends it new figures
    /// in turn.
    /// @param host the host.
    /// @param incomingBandwidth bytes per second, 0 = unlimited.
    /// @param outgoingBandwidth bytes per second, 0 = unlimited.
    virtual void LimitHostBandwidth(Host* host, uint32 incomingBandwidth,
                                    uint32 outgoingBandwidth) = 0;                      // 22
    /// Runs the bandwidth sharing pass now, if a second has passed since the
    /// last one. ServiceHost runs it by itself.
    /// @param host the host.
    virtual void ThrottleHostBandwidth(Host* host) = 0;                                 // 23
    /// Queues a packet on a channel of a connected peer; it leaves with the
    /// next ServiceHost or FlushHost. Reliable packets are retransmitted
    /// until acknowledged and delivered in order; unreliable ones are sent
    /// once and may be dropped by the packet throttle. A packet longer than
    /// one datagram (mtu - 44 bytes) goes as reliable fragments, and
    /// PacketFlagReliable is set on it.
    /// @param peer the peer.
    /// @param channelId the channel, below the peer's channelCount.
    /// @param packet a packet the caller owns.
    /// @return 0 when queued: the packet belongs to the library, which
    ///         destroys it when done; do not change or destroy it. -1 when
    ///         refused (the peer is not Connected, the channel is not below
    ///         channelCount, or the packet is longer than
    ///         MaximumPacketLength): nothing was queued and the packet is
    ///         still the caller's, to send elsewhere or destroy.
    virtual int32 SendPacket(Peer* peer, uint8 channelId, Packet* packet) = 0;          // 24
    /// Takes the next deliverable packet of a channel, in the order the
    /// channel's rules allow. ServiceHost calls it to make Receive events;
    /// an application calling it too takes packets away from those events.
    /// @param peer the peer.
    /// @param channelId the channel.
    /// @return the packet, now the caller's to DestroyPacket, or null when
    ///         nothing is deliverable (or the channel does not exist).
    virtual Packet* ReceivePacket(Peer* peer, uint8 channelId) = 0;                     // 25
    /// Queues a Ping on a connected peer, whose acknowledgement measures the
    /// round trip. Quiet connections are pinged by themselves.
    /// @param peer the peer; one not Connected is left alone.
    virtual void PingPeer(Peer* peer) = 0;                                              // 26
    /// Frees a slot at once: drops everything queued, sends nothing, reports
    /// no event. The other side finds out by its own time-out.
    /// @param peer the peer.
    virtual void ResetPeer(Peer* peer) = 0;                                             // 27
    /// Ends a connection gracefully. On a Connected peer: drops what is
    /// queued (sent or not; KivoExtensions::DisconnectPeerLater sends it
    /// first), queues an acknowledged Disconnect, and the slot
    /// stays Disconnecting until a Disconnect event reports the
    /// acknowledgement (or that the peer was given up). On a peer still
    /// connecting, or one the other side is disconnecting: sends an
    /// unacknowledged Disconnect at once (flushing the host) and frees the
    /// slot with no event. Does nothing on a Disconnecting, Disconnected or
    /// Zombie peer.
    /// @param peer the peer.
    virtual void DisconnectPeer(Peer* peer) = 0;                                        // 28
    /// Ends a connection at once: drops what is queued, sends one
    /// unacknowledged Disconnect right away (flushing the host) and frees the
    /// slot. No event is reported. On a Disconnecting or Zombie peer it only
    /// frees the slot; on a Disconnected one it does nothing.
    /// @param peer the peer.
    virtual void DisconnectPeerNow(Peer* peer) = 0;                                     // 29
    /// Sets a peer's packet throttle (the share of unreliable packets let
    /// through while round trips grow) and queues one unacknowledged command
    /// that tells the other side the same, whatever the peer's state.
    /// @param peer the peer.
    /// @param interval milliseconds of one measuring interval (default 5000).
    /// @param acceleration how far the throttle opens, of 32, per faster
    ///                     round trip (default 2).
    /// @param deceleration how far it closes, of 32, per markedly slower
    ///                     round trip (default 2).
    virtual void ConfigurePeerThrottle(Peer* peer, uint32 interval, uint32 acceleration,
                                       uint32 deceleration) = 0;                        // 30
    /// Moves a peer's packet throttle by one round-trip sample, as every
    /// accepted acknowledgement does.
    /// @param peer the peer.
    /// @param roundTripTime the sample, milliseconds.
    /// @return 1 when the throttle opened, -1 when it closed, 0 when it stayed
    ///         (or was set to its limit because the last interval was too
    ///         noisy to judge).
    virtual int32 ThrottlePeer(Peer* peer, uint32 roundTripTime) = 0;                   // 31
    /// Protocol engine: drops every queued command and acknowledgement of a
    /// peer and frees its channel table, leaving every other field. Leaves a
    /// connected peer unusable; ResetPeer is the application's operation.
    /// @param peer the peer.
    virtual void ResetPeerQueues(Peer* peer) = 0;                                       // 32
    /// Protocol engine: numbers a command and queues it for sending.
    /// @param peer the peer.
    /// @param command the command in wire form, body in network order, its
    ///                commandLength (header and body, no payload) in host
    ///                order; copied.
    /// @param packet the packet whose bytes the command carries (one
    ///               reference is taken), or null.
    /// @param fragmentOffset where the carried bytes start in the packet.
    /// @param fragmentLength how many bytes it carries.
    /// @return the queued command, owned by the peer.
    virtual OutgoingCommand* QueueOutgoingCommand(Peer* peer, const Command* command,
                                                  Packet* packet, uint32 fragmentOffset,
                                                  uint16 fragmentLength) = 0;           // 33
    /// Protocol engine: files a received data command on its channel in
    /// sequence order.
    /// @param peer the peer.
    /// @param command the received command, header in host order; its
    ///                channelId must be below the peer's channelCount.
    /// @param packet its data (one reference is taken), or null.
    /// @param fragmentCount 0 for a whole packet, else its fragment count.
    /// @return the filed command, owned by the peer, or null when it was a
    ///         duplicate or stale (a packet nobody holds is then destroyed).
    virtual IncomingCommand* QueueIncomingCommand(Peer* peer, const Command* command,
                                                  Packet* packet, uint32 fragmentCount) = 0; // 34
    /// Protocol engine: queues an acknowledgement of a received command.
    /// @param peer the peer.
    /// @param command the received command, header in host order.
    /// @param sentTime the sentTime of the datagram that carried it.
    /// @return the queued acknowledgement, owned by the peer.
    virtual Acknowledgement* QueueAcknowledgement(Peer* peer, const Command* command,
                                                  uint32 sentTime) = 0;                 // 35
};

// -------------------------------------------------------------- extensions

/// What a host holds of data received and not yet handed out, and what it
/// turned away (KivoExtensions::GetHostReceiveFigures). Counters only grow.
struct HostReceiveFigures {
    uint64 heldBytes;          ///< held now, all peers together, records included
    uint64 limit;              ///< the host-wide limit (SetHostReceiveLimit)
    uint64 refusedCommands;    ///< data commands dropped unacknowledged for a peer's budget or the host's limit
    uint64 allocationFailures; ///< received commands dropped unacknowledged because the system had no memory
};

/// Why a connection ended (PeerEnd::reason).
enum class DisconnectReason : uint32 {
    None = 0,              ///< the slot has ended no connection since it was last taken
    Local = 1,             ///< this side's DisconnectPeer (or DisconnectPeerLater) completed
    Remote = 2,            ///< the other side disconnected
    Timeout = 3,           ///< nothing was heard from the connected peer for its time-out
    ConnectTimeout = 4,    ///< the Connect was not answered within the connect time-out
    HandshakeFailed = 5,   ///< the other side answered the Connect with settings that do not match it
    ProtocolViolation = 6, ///< the other side broke the protocol
    Refused = 7,           ///< a secure handshake did not admit the connection (PeerEnd::refusal says why)
};

/// Why a secure connection attempt was refused (PeerEnd::refusal). The
/// server says so for the first seven; ServerNotVerified is this side's own.
enum class SecureRefusal : uint32 {
    None = 0,               ///< not refused
    TokenRequired = 1,      ///< the server admits only clients with a connect token, and none came
    TokenInvalid = 2,       ///< the token is malformed or was not issued under the server's backend key
    TokenExpired = 3,       ///< the token's expiry has passed
    TokenWrongServer = 4,   ///< the token does not list this server
    NoCipher = 5,           ///< the two sides share no cipher
    VersionUnsupported = 6, ///< the server does not speak this version of the secure handshake
    ServerFull = 7,         ///< every slot of the server is taken
    ServerNotVerified = 8,  ///< the server did not prove it holds the key this side pinned
};

/// How a slot's last connection ended and its figures at that moment: what
/// a Disconnect event's peer no longer shows, since the slot is reset by then
/// (KivoExtensions::GetPeerEnd). Kept until the slot is taken again.
struct PeerEnd {
    DisconnectReason reason;      ///< why it ended
    uint32 roundTripTime;         ///< milliseconds, the smoothed estimate at the end
    uint32 roundTripTimeVariance; ///< milliseconds
    uint32 packetLoss;            ///< smoothed loss; 65536 = everything lost
    uint32 packetLossVariance;    ///< same scale
    uint32 silence;               ///< milliseconds from the last datagram heard from the peer to the end
    SecureRefusal refusal;        ///< with DisconnectReason::Refused: why (version 2)
};

/// How long an unanswered Connect is tried before the attempt is given up
/// (DisconnectReason::ConnectTimeout), in milliseconds: with the start
/// estimate it is six transmissions, 63 first time-outs.
inline constexpr uint32 DefaultConnectTimeout = 31500;
/// How long a connected peer may be silent, while something waits for its
/// answer, before it is given up (DisconnectReason::Timeout), in
/// milliseconds. Every datagram of the connection counts as hearing from it;
/// the give-up comes within ConnectedBackoffCap (or one round-trip time-out,
/// if that is longer) of this.
inline constexpr uint32 DefaultConnectedTimeout = 10000;
/// The longest a connected peer's command waits before it is sent again,
/// unless its round-trip time-out is longer: a connection that comes back
/// after an outage is noticed within this.
inline constexpr uint32 ConnectedBackoffCap = 1000;

/// The figures of one connection (KivoExtensions::GetPeerStatistics).
/// Counters count from the moment the slot was last taken (ConnectHost, or a
/// Connect received) and only grow; after the slot's Disconnect event they
/// hold the figures at the end (the queue figures then read 0) until the
/// slot is taken again. Rates and ages are as of the latest service call
/// (ServiceHost or FlushHost), by the service time.
struct PeerStatistics {
    uint32 roundTripTime;          ///< milliseconds, smoothed (Peer::roundTripTime)
    uint32 roundTripTimeVariance;  ///< milliseconds
    uint32 packetLoss;             ///< this side's reliable commands lost on the way out, smoothed; 65536 = everything
    uint32 packetLossVariance;     ///< same scale
    uint32 incomingLoss;           ///< what is lost on the way in, as this side sees it: gaps in the other side's unreliable numbers (its throttle's drops among them; a late or repeated packet makes up for one, as RTP counts) and reliable commands that arrived again, smoothed once per 10 s period; same scale
    uint32 mtu;                    ///< bytes, header included
    uint32 windowSize;             ///< bytes of reliable payload allowed in flight
    uint32 packetThrottle;         ///< of every 32 unreliable packets, how many go out
    uint64 datagramsSent;          ///< datagrams handed to the socket for the peer
    uint64 datagramsReceived;      ///< datagrams of the connection taken in (the Connect's on)
    uint64 bytesSent;              ///< bytes of those datagrams, headers included
    uint64 bytesReceived;          ///< bytes of those datagrams, headers included
    uint64 packetsSent;            ///< packets SendPacket queued (a fragmented one counts once)
    uint64 packetsReceived;        ///< packets handed to the application
    uint64 commandsResent;         ///< reliable commands sent again after their time-out
    uint64 bytesResent;            ///< payload bytes of those
    uint64 budgetRefused;          ///< received data commands dropped unacknowledged for the peer's budget, the host's limit or want of memory
    uint64 windowRefused;          ///< received data commands dropped for lying beyond the sequence window (the reliable ones unacknowledged, so sent again)
    uint64 throttleDropped;        ///< unreliable packets the throttle dropped here before sending
    uint64 reliableBytesQueued;    ///< payload bytes of reliable commands waiting to be sent
    uint64 unreliableBytesQueued;  ///< payload bytes of unreliable commands waiting to be sent
    uint64 bytesInFlight;          ///< reliable payload bytes sent and not yet acknowledged
    uint64 sendRate;               ///< datagram bytes per second sent, over the last second (eight steps of 128 ms)
    uint64 receiveRate;            ///< datagram bytes per second received, over the last second
    uint32 oldestQueuedAge;        ///< milliseconds the oldest command waiting to be sent has waited since it was queued (one timed out and waiting to go again takes over the wait of the one it goes before); 0 when none waits
    uint32 channelCount;           ///< channels of the connection; 0 when the slot is free
    // -- from version 4
    uint64 commandsResentEarly;    ///< reliable commands sent again because later ones were acknowledged, before their time-out (hosts with congestion control)
    uint64 pacingRate;             ///< bytes per second the congestion control paces at; 0 without it
    uint32 congestionWindow;       ///< bytes of reliable payload the congestion control lets be in flight; 0 without it
    uint32 roundTripMicros;        ///< smoothed round trip in microseconds (hosts with congestion control; otherwise roundTripTime x 1000)
    uint32 lowestRoundTripMicros;  ///< the least round trip of the last ten seconds, microseconds; 0 without congestion control
    uint32 reserved;               ///< 0
};

/// The queues of one channel of a connection (KivoExtensions::
/// GetChannelStatistics), in commands: a fragmented packet counts each of its
/// fragments.
struct ChannelStatistics {
    uint32 reliableQueued;   ///< reliable commands waiting to be sent
    uint32 unreliableQueued; ///< unreliable commands waiting to be sent
    uint32 reliableWaiting;  ///< received reliable commands not yet handed out (ready or behind a gap)
    uint32 unreliableWaiting; ///< received unreliable commands not yet handed out
};

/// The figures of a host (KivoExtensions::GetHostStatistics). Counters only
/// grow. Each dropped datagram is counted under one kind alone; a datagram
/// whose walk stops part way is counted as dropped, though the commands
/// before the fault were handled.
struct HostStatistics {
    uint64 datagramsReceived;  ///< datagrams read from the socket (each of a run the system coalesced)
    uint64 bytesReceived;      ///< bytes of those (not of those too long to be read whole)
    uint64 datagramsSent;      ///< datagrams handed to the socket, those it did not take included
    uint64 bytesSent;          ///< bytes of those
    uint64 droppedTooLong;     ///< received datagrams longer than MaximumMtu
    uint64 droppedMalformed;   ///< received datagrams shorter than a header, cut short of the commands they announce, or with a command that does not parse
    uint64 droppedUnknownPeer; ///< received datagrams for no slot or a free one, with no slot and no Connect, or from a source no reply can reach (port 0, host 0.0.0.0 or ::)
    uint64 droppedBadChallenge; ///< received datagrams whose challenge or source address does not match the slot
    uint64 refusedCommands;    ///< received data commands dropped for a budget, the host's limit, the window or want of memory
    uint64 sendFailures;       ///< of the datagrams sent, those the socket did not take: refused for their destination, or not taken while its buffer was full
};

/// How important a diagnostic is (KivoExtensions::SetLogHandler). This
/// version writes Error and Warning lines only.
enum class LogLevel : uint32 {
    Error = 1,   ///< an operation failed
    Warning = 2, ///< something was given up or refused, and the library goes on
    Info = 3,    ///< what a host did, once per event worth knowing
    Debug = 4,   ///< detail for finding faults
};

/// Receives the library's diagnostics. It is called from inside the
/// library's operations, on the caller's thread, and must not call them.
/// @param context what SetLogHandler was given.
/// @param level how important it is.
/// @param systemError the system's error code (errno, or WSAGetLastError()
///                    on Windows) when a system call failed, else 0.
/// @param message one line without its line end, valid during the call.
using LogHandler = void (*)(void* context, LogLevel level, int32 systemError, const char* message);

/// Why SendPacketChecked refused a packet; None when it was queued.
enum class SendRefusal : int32 {
    None = 0,           ///< queued: the packet belongs to the library
    NotConnected = 1,   ///< the peer is not connected
    InvalidChannel = 2, ///< the channel is not below the peer's channel count
    PacketTooLong = 3,  ///< longer than MaximumPacketLength
    Closing = 4,        ///< DisconnectPeerLater is under way: nothing more is taken
    NoMemory = 5,       ///< not given by this version: memory a send asks for that the system does not have ends the process (see the conventions at the top)
};

/// What GetHostServiceDue answers when nothing is due until a datagram
/// arrives.
inline constexpr uint32 NoServiceDue = 0xFFFFFFFFu;

/// How a host takes part in secure connections (KivoExtensions::
/// SetHostSecure). A secure host speaks only the secure protocol: every
/// connection it opens or accepts is secure, and plain datagrams are dropped.
struct SecureHostSettings {
    /// The server's secret key file (made by kivo-keygen; on POSIX readable by
    /// its owner only), or null: the host then proves no identity, and a
    /// client that pinned a key refuses it.
    const char* secretKeyFile;
    /// The 32-byte key shared with the backend that issues connect tokens,
    /// or null: clients need no token. Copied; the caller may wipe it.
    const uint8* backendKey;
    /// The address and port clients reach this host at, of either family, as
    /// connect tokens list it. Needed with backendKey; ignored without.
    Endpoint publicAddress;
    /// Seconds one cookie secret serves before the next replaces it (a
    /// cookie is good for one to two of them); 0 takes 10.
    uint32 cookiePeriod;
};

/// How one secure connection is opened (KivoExtensions::ConnectHostSecure).
struct SecureConnectSettings {
    /// The server's public key (32 bytes, from ReadPublicKey), or null: any
    /// server is taken, unverified. Copied.
    const uint8* serverKey;
    /// A connect token from the backend, or null. Copied.
    const uint8* token;
    uint32 tokenLength; ///< bytes of token, at most ConnectTokenMaximumLength
};

/// The longest connect token, bytes.
inline constexpr uint32 ConnectTokenMaximumLength = 466;
/// Bytes of a public key, a backend key.
inline constexpr uint32 SecureKeyLength = 32;
/// Bytes of a connect token's user data.
inline constexpr uint32 ConnectTokenUserDataLength = 256;

/// What a backend puts in a connect token (KivoExtensions::IssueConnectToken).
struct ConnectTokenSettings {
    uint64 expiry;         ///< seconds since 1970 (UTC) from which the token is refused
    uint64 clientId;       ///< the client's identity, as the server reads it (GetPeerToken)
    uint32 addressCount;   ///< servers listed, 1 to 8
    Endpoint addresses[8]; ///< the servers that admit the token, either family, as SecureHostSettings::publicAddress
    uint8 userData[ConnectTokenUserDataLength]; ///< the backend's own, handed to the server unread
};

/// What a secure host counted (KivoExtensions::GetHostSecureFigures).
/// Counters only grow.
struct SecureFigures {
    uint64 cookiesSent;        ///< first hellos answered with a cookie
    uint64 badCookies;         ///< second hellos whose cookie is forged, bound to another source or stale
    uint64 handshakesAccepted; ///< connections admitted
    uint64 handshakesRefused;  ///< attempts refused with a reason
    uint64 forgedDropped;      ///< datagrams cut short or failing authentication
    uint64 replayDropped;      ///< authentic datagrams received before
    uint64 plainDropped;       ///< datagrams without the secure mark, or of a kind out of place
};

/// How a host's connections carry reliable data (KivoExtensions::
/// SetHostTransport). The plain protocol's rules are the default.
enum class CongestionControl : uint32 {
    None = 0,  ///< the window alone bounds what is in flight, as on a plain host
    Model = 1, ///< a model of the path (its bottleneck rate and least round trip) paces sends and sizes the window
};

/// The largest reliable window a host can announce (TransportSettings).
inline constexpr uint32 LargestWindowSize = 16u * 1024u * 1024u;

/// A host's transport (KivoExtensions::SetHostTransport), for the
/// connections it starts or accepts after the call.
struct TransportSettings {
    /// Bytes of reliable payload in flight the host allows, MaximumWindowSize
    /// up to LargestWindowSize. Above MaximumWindowSize the host announces it
    /// in the handshake; two such hosts use the smaller of their two, and a
    /// plain peer clamps it to MaximumWindowSize as ever.
    uint32 maximumWindow;
    /// What paces and bounds the host's sends to every peer, plain or not.
    /// Loss is also detected from acknowledgements (a command three
    /// datagrams behind one acknowledged, or an eighth of a round trip late,
    /// is sent again at once) whenever this is not None.
    CongestionControl congestionControl;
    /// Bytes of socket receive buffer to ask the system for; 0 asks for
    /// twice the window, or on a host of many slots a quarter of 32 KiB
    /// per slot up to 32 MiB if that is more (at least the plain 256 KiB).
    /// The system may give less (GetHostTransport tells).
    uint32 receiveBuffer;
};

/// What a host's transport is (KivoExtensions::GetHostTransport).
struct TransportFigures {
    uint32 maximumWindow;                 ///< as set; MaximumWindowSize on a plain host
    CongestionControl congestionControl;  ///< as set
    uint32 receiveBuffer;                 ///< bytes the system reports for the socket's receive buffer (Linux counts its bookkeeping: about twice what was asked)
    uint32 receiveBufferLimit;            ///< the most the system lets a program ask for, where it tells; 0 when it does not
};

/// The version of the extension table this header describes.
inline constexpr uint32 ExtensionsVersion = 4;

/// Operations beyond the 36 slots, for callers that know them. Existing
/// callers never see the table: the interface object keeps its slots, and
/// the table's address sits in the library's allocation right after the
/// object (GetKivoExtensions reads it). Operations are only ever added at the
/// end, so an operation is present when it lies within the table's size
/// (KIVO_HAS_EXTENSION); records an operation fills carry their own size for
/// the same reason. Like the slots, the operations are used from one thread
/// at a time.
struct KivoExtensions {
    uint32 version; ///< the library's ExtensionsVersion
    uint32 size;    ///< bytes of this table the library provides

    // -- version 1
    /// Sets the most all peers of a host together may make it hold of data
    /// received and not yet delivered (DefaultHostReceiveLimit explains how
    /// it is shared). A limit below what is held now refuses new data until
    /// the application has taken enough out.
    /// @param host the host.
    /// @param bytes the limit, at least MinimumHostReceiveLimit.
    /// @return 0 when set, -1 when below MinimumHostReceiveLimit (unchanged).
    int32 (*SetHostReceiveLimit)(Host* host, uint64 bytes);
    /// Reads what a host holds and what it turned away.
    /// @param host the host.
    /// @param figures filled with the figures.
    /// @param figuresSize sizeof(HostReceiveFigures) as the caller knows it;
    ///                    the library fills no more than that.
    /// @return 0 when filled, -1 when figuresSize is too small for any figure.
    int32 (*GetHostReceiveFigures)(const Host* host, HostReceiveFigures* figures, uint32 figuresSize);
    /// Ends a connection once everything queued to the peer has been sent
    /// and acknowledged: the Disconnect goes after it, and the connection
    /// ends as with DisconnectPeer (a Disconnect event, DisconnectReason::
    /// Local). Packets queued later are refused. Bounded by the peer's
    /// connected time-out: what is still unacknowledged then is given up and
    /// the Disconnect goes at once.
    /// @param peer a connected peer.
    /// @return 0 when under way, -1 when the peer is not connected.
    int32 (*DisconnectPeerLater)(Peer* peer);
    /// How the slot's last connection ended (after its Disconnect event).
    /// @param peer the slot.
    /// @param end filled with the reason and the figures at the end.
    /// @param endSize sizeof(PeerEnd) as the caller knows it; no more is filled.
    /// @return 0 when filled, -1 when endSize is too small for the reason.
    int32 (*GetPeerEnd)(const Peer* peer, PeerEnd* end, uint32 endSize);
    /// Sets a host's time-outs for the connections it starts or accepts from
    /// now on (DefaultConnectTimeout, DefaultConnectedTimeout).
    /// @param host the host.
    /// @param connectTimeout milliseconds an unanswered Connect is tried.
    /// @param connectedTimeout milliseconds a connected peer may be silent.
    /// @return 0 when set, -1 when a value is 0 or a day or more (unchanged).
    int32 (*SetHostTimeouts)(Host* host, uint32 connectTimeout, uint32 connectedTimeout);
    /// Sets one connection's connected time-out.
    /// @param peer the peer, connecting or connected.
    /// @param connectedTimeout milliseconds the peer may be silent.
    /// @return 0 when set, -1 when the value is 0 or a day or more, or the
    ///         slot is free (unchanged).
    int32 (*SetPeerTimeout)(Peer* peer, uint32 connectedTimeout);

    // -- version 2
    /// Reads a connection's figures. Costs a few loads (some tens of
    /// nanoseconds): nothing is walked or allocated, so it may be read every
    /// frame.
    /// @param peer the slot, connected or not (see PeerStatistics).
    /// @param statistics filled with the figures; the caller's.
    /// @param statisticsSize sizeof(PeerStatistics) as the caller knows it;
    ///                       no more is filled.
    /// @return 0 when filled, -1 when statisticsSize is below 4 bytes
    ///         (nothing filled).
    int32 (*GetPeerStatistics)(const Peer* peer, PeerStatistics* statistics, uint32 statisticsSize);
    /// Reads the queues of one channel of a connection.
    /// @param peer the peer.
    /// @param channelId the channel.
    /// @param statistics filled with the figures.
    /// @param statisticsSize sizeof(ChannelStatistics) as the caller knows it.
    /// @return 0 when filled, -1 when the channel is not below the peer's
    ///         channel count (a free slot has none) or statisticsSize is
    ///         below 4 bytes (nothing filled).
    int32 (*GetChannelStatistics)(const Peer* peer, uint8 channelId, ChannelStatistics* statistics,
                                  uint32 statisticsSize);
    /// Reads a host's figures.
    /// @param host the host.
    /// @param statistics filled with the figures.
    /// @param statisticsSize sizeof(HostStatistics) as the caller knows it.
    /// @return 0 when filled, -1 when statisticsSize is below 8 bytes
    ///         (nothing filled).
    int32 (*GetHostStatistics)(const Host* host, HostStatistics* statistics, uint32 statisticsSize);
    /// The host's socket, for waiting on it in the program's own event loop
    /// (poll, epoll, libuv, asio): when it is readable, or GetHostServiceDue
    /// has passed, call ServiceHost with time-out 0 until it reports no
    /// event. The socket stays the library's: do not read, write or close it.
    /// @param host the host.
    /// @return a file descriptor on POSIX, a SOCKET on Windows.
    Socket (*GetHostSocket)(const Host* host);
    /// The address the host's socket is bound to, with the port the system
    /// picked when the host was made with port 0.
    /// @param host the host.
    /// @param address filled with the address.
    /// @return 0 when filled, -1 when the system does not tell.
    int32 (*GetHostAddress)(const Host* host, Address* address);
    /// How long the host can wait before its next ServiceHost call, if no
    /// datagram arrives first, by the rule ServiceHost's own wait follows:
    /// 0 when an event may be waiting (call until ServiceHost returns 0) or
    /// datagrams read wait to be handled; otherwise the time, from the
    /// clock's reading now, to the next resend (which is also when a silent
    /// peer is given up), ping of a quiet peer, lingering peer's deadline or
    /// bandwidth pass. Packets queued since the last call are not counted:
    /// they leave with the next ServiceHost or FlushHost, so a program that
    /// sends from its own callbacks calls FlushHost after them and asks
    /// again.
    /// @param host the host.
    /// @return milliseconds, 0 when a call is due now, NoServiceDue when
    ///         nothing is due until a datagram arrives.
    uint32 (*GetHostServiceDue)(Host* host);
    /// Sends the library's diagnostics to a handler instead of stderr, for
    /// every host of this loaded library. Without a handler, each line goes
    /// to stderr as perror writes it ("message: the system's text"); the
    /// library starts that way, with level Error.
    /// @param handler the handler, or null for stderr again.
    /// @param context handed to the handler with every diagnostic; the
    ///                caller's, kept until the next call.
    /// @param level the least important level handed on (Error is the most
    ///              important); others are dropped.
    void (*SetLogHandler)(LogHandler handler, void* context, LogLevel level);
    /// The system's error code of the library's last failed system call
    /// (creating or binding a socket, sending, a datagram its destination
    /// refused among them, receiving, waiting), 0 if none. A send that would
    /// block and an empty socket are not failures.
    /// @return errno, or WSAGetLastError() on Windows.
    int32 (*GetLastSystemError)();
    /// SendPacket that says why it refused; SendPacket returns 0 exactly when
    /// this returns None. The reasons are tried in this order: NotConnected,
    /// Closing, InvalidChannel, PacketTooLong.
    /// @param peer the peer.
    /// @param channelId the channel.
    /// @param packet the packet; the library's when the answer is None, else
    ///               still the caller's, untouched.
    /// @return SendRefusal::None when queued, else why not.
    SendRefusal (*SendPacketChecked)(Peer* peer, uint8 channelId, Packet* packet);
    /// Makes a host secure (SecureHostSettings), before it opens or accepts
    /// any connection. Needs a library built with the secure mode. From then
    /// on ConnectHost opens secure connections too, with no key pinned and
    /// no token (ConnectHostSecure gives both); the host's datagrams carry
    /// a 16-byte tag, taken from the room each connection's MTU leaves.
    /// @param host a host with no connection.
    /// @param settings the settings.
    /// @param settingsSize sizeof(SecureHostSettings) as the caller knows it.
    /// @return 0 when set; -1 when the host has connections, the library has
    ///         no secure mode, or the key file cannot be used (the log says
    ///         which and why).
    int32 (*SetHostSecure)(Host* host, const SecureHostSettings* settings, uint32 settingsSize);
    /// ConnectHost for a secure host: the Connect goes as the secure
    /// handshake, and the peer's Connect event comes once the server has
    /// proved its key (when one is pinned) and the keys are agreed. A
    /// refused attempt ends with a Disconnect event, DisconnectReason::
    /// Refused, and PeerEnd::refusal.
    /// @param host a secure host.
    /// @param address the server.
    /// @param channelCount 1 to 255.
    /// @param settings the server key and token, or null for neither.
    /// @param settingsSize sizeof(SecureConnectSettings) as the caller knows it.
    /// @return the peer, or null when the host is not secure, no slot is
    ///         free, the channel count or the token length is out of range.
    Peer* (*ConnectHostSecure)(Host* host, const Address* address, uint32 channelCount,
                               const SecureConnectSettings* settings, uint32 settingsSize);
    /// Reads a public key: a key line as kivo-keygen prints it
    /// ("kivo-ed25519-public:" and base64), or the path of a file holding it.
    /// @param textOrPath the line or the path, zero-terminated.
    /// @param key receives SecureKeyLength bytes.
    /// @return 0 when read, -1 when it is neither (the log says why).
    int32 (*ReadPublicKey)(const char* textOrPath, uint8* key);
    /// Makes a random backend key, for a backend and its servers to share.
    /// @param key receives SecureKeyLength bytes.
    /// @return 0, or -1 without a secure mode.
    int32 (*MakeBackendKey)(uint8* key);
    /// Issues a connect token, as a backend does.
    /// @param backendKey SecureKeyLength bytes.
    /// @param settings what the token grants.
    /// @param token receives the token.
    /// @param capacity bytes at token; ConnectTokenMaximumLength always do.
    /// @param length receives the token's length.
    /// @return 0, or -1 for settings out of range, too small a capacity, or
    ///         no secure mode.
    int32 (*IssueConnectToken)(const uint8* backendKey, const ConnectTokenSettings* settings, uint8* token,
                               uint32 capacity, uint32* length);
    /// What a secure server read from a connected client's token.
    /// @param peer a connected peer of a secure host that takes tokens.
    /// @param clientId receives the client id.
    /// @param userData receives ConnectTokenUserDataLength bytes, or null.
    /// @return 0, or -1 when the peer came with no token.
    int32 (*GetPeerToken)(const Peer* peer, uint64* clientId, uint8* userData);
    /// Reads what a secure host counted.
    /// @param host the host.
    /// @param figures filled with the figures.
    /// @param figuresSize sizeof(SecureFigures) as the caller knows it.
    /// @return 0 when filled, -1 when the host is not secure or figuresSize
    ///         is too small for any figure.
    int32 (*GetHostSecureFigures)(const Host* host, SecureFigures* figures, uint32 figuresSize);

    // -- version 3: IPv6 and dual stack
    /// Reads an address literal, without the resolver: "127.0.0.1:1234",
    /// "[::1]:1234", "[fe80::1%2]:1234", or a bare address ("127.0.0.1",
    /// "::1", "fe80::1%eth0") which takes defaultPort. An IPv4-mapped IPv6
    /// literal reads as IPv4. A zone is an interface name or index.
    /// @param text zero-terminated text, at most EndpointTextLength bytes.
    /// @param defaultPort the port of a bare address.
    /// @param endpoint filled with the address.
    /// @return 0 when read, -1 when the text is no address literal (endpoint
    ///         untouched).
    int32 (*ParseEndpoint)(const char* text, uint16 defaultPort, Endpoint* endpoint);
    /// Writes an endpoint as ParseEndpoint reads it: "127.0.0.1:1234" or
    /// "[2001:db8::1]:1234" (RFC 5952's form: lower case, the longest run of
    /// zero groups shortened), with "%index" after a link-local address.
    /// @param endpoint the endpoint.
    /// @param text receives the text and a terminating zero.
    /// @param capacity bytes at text; EndpointTextLength always do.
    /// @return the text's length, or -1 when it does not fit or the family is
    ///         neither IPv4 nor IPv6 (text then holds an empty string when
    ///         capacity allows).
    int32 (*FormatEndpoint)(const Endpoint* endpoint, char* text, uint32 capacity);
    /// Resolves a host name with the system's resolver (which may block),
    /// in both families. The text may carry a port ("example.com:7000",
    /// "[::1]:7000"); an address literal is read without the resolver. The
    /// answers come in the order to try them, as RFC 8305 asks: IPv6 and
    /// IPv4 interleaved, IPv6 first, each family in the resolver's own order
    /// (RFC 6724's preference); a duplicate only once.
    /// @param name zero-terminated text.
    /// @param defaultPort the port of a name that has none.
    /// @param endpoints receives up to capacity answers.
    /// @param capacity entries at endpoints.
    /// @return the answers written (1 or more), or -1 when the name does not
    ///         resolve or capacity is 0.
    int32 (*ResolveEndpoints)(const char* name, uint16 defaultPort, Endpoint* endpoints, uint32 capacity);
    /// CreateHost on an address of either family. An IPv6 address, or null,
    /// gives one dual-stack socket (IPv6 with IPv6-only off, where the system
    /// allows it): bound to :: it takes IPv4 peers too, each seen as IPv4. An
    /// IPv4 address gives an IPv4 socket, as CreateHost does. Everything else
    /// is as CreateHost.
    /// @param address where to bind, or null for :: and a port the system picks.
    /// @param peerCount peer slots, at most 65535.
    /// @param incomingBandwidth bytes per second, 0 = unlimited.
    /// @param outgoingBandwidth bytes per second, 0 = unlimited.
    /// @return the host, or null (the log says why; also for a family that is
    ///         neither IPv4 nor IPv6).
    Host* (*CreateHostAt)(const Endpoint* address, uint32 peerCount, uint32 incomingBandwidth,
                          uint32 outgoingBandwidth);
    /// ConnectHost to an address of either family (a secure host opens a
    /// secure connection, as ConnectHost does).
    /// @param host the host.
    /// @param address the server.
    /// @param channelCount 1 to 255 (0 counts as 1, more as 255).
    /// @return the peer, or null when no slot is free, the random source
    ///         fails, or the host's socket cannot reach the address's family
    ///         (IPv6 from an IPv4 host; IPv4 from an IPv6 host the system
    ///         keeps IPv6-only).
    Peer* (*ConnectHostTo)(Host* host, const Endpoint* address, uint32 channelCount);
    /// Resolves a name (as ResolveEndpoints) and connects to the first of its
    /// addresses that answers: the first is sent the Connect at once, and
    /// each next one ConnectRaceDelay later while none has answered, up to
    /// ConnectRaceLimit addresses the host's socket can reach. One slot makes
    /// every attempt; the first reply carrying its id and challenge (the
    /// VerifyConnect, or on a secure host the first handshake reply) decides
    /// its address, and replies from the others are dropped from then on.
    /// The Connect is sent again to every address started while none has
    /// answered, and the attempt as a whole has the connect time-out. A server
    /// that answered too late holds a half-open Connect, which it gives up
    /// unseen after 5 s (ServiceHost). Blocks while the resolver does.
    /// @param host the host.
    /// @param name the server's name or address literal, with or without a port.
    /// @param defaultPort the port when the name has none.
    /// @param channelCount 1 to 255 (0 counts as 1, more as 255).
    /// @return the peer, its address that of the first candidate until one
    ///         answers; null when the name does not resolve to an address the
    ///         host's socket can reach, or as ConnectHostTo.
    Peer* (*ConnectHostByName)(Host* host, const char* name, uint16 defaultPort, uint32 channelCount);
    /// The remote address of a slot in either family.
    /// @param peer the slot.
    /// @param endpoint filled with the address; zero (family None) for a free slot.
    /// @return 0, or -1 when the slot is free.
    int32 (*GetPeerEndpoint)(const Peer* peer, Endpoint* endpoint);
    /// The address the host's socket is bound to in either family, with the
    /// port the system picked.
    /// @param host the host.
    /// @param endpoint filled with the address.
    /// @return 0, or -1 when the system does not tell.
    int32 (*GetHostEndpoint)(const Host* host, Endpoint* endpoint);
    /// ConnectHostSecure to an address of either family: the cookie the
    /// server sends is bound to the IPv6 source as to an IPv4 one.
    /// @param host a secure host.
    /// @param address the server.
    /// @param channelCount 1 to 255.
    /// @param settings the server key and token, or null for neither.
    /// @param settingsSize sizeof(SecureConnectSettings) as the caller knows it.
    /// @return the peer, or null as ConnectHostSecure and ConnectHostTo.
    Peer* (*ConnectHostSecureTo)(Host* host, const Endpoint* address, uint32 channelCount,
                                 const SecureConnectSettings* settings, uint32 settingsSize);

    // -- version 4
    /// Sets how the host's connections started or accepted from now on carry
    /// reliable data: a larger window negotiated in the handshake, congestion
    /// control with pacing, recovery from acknowledgements. A host never set
    /// keeps the plain protocol's behaviour exactly.
    /// @param host the host.
    /// @param settings the transport.
    /// @param settingsSize sizeof(TransportSettings) as the caller knows it.
    /// @return 0 when set, -1 when a value is out of range or settingsSize
    ///         is too small (unchanged).
    int32 (*SetHostTransport)(Host* host, const TransportSettings* settings, uint32 settingsSize);
    /// Reads the host's transport and what the system gave its socket.
    /// @param host the host.
    /// @param figures filled with the figures.
    /// @param figuresSize sizeof(TransportFigures) as the caller knows it.
    /// @return 0 when filled, -1 when figuresSize is below 4 bytes.
    int32 (*GetHostTransport)(const Host* host, TransportFigures* figures, uint32 figuresSize);
};

/// Room for any text FormatEndpoint writes, and the longest text
/// ParseEndpoint reads, terminating zero included.
inline constexpr uint32 EndpointTextLength = 64;
/// How long ConnectHostByName waits for an answer before it starts the next
/// address, in milliseconds (RFC 8305's connection attempt delay).
inline constexpr uint32 ConnectRaceDelay = 250;
/// The most addresses ConnectHostByName tries.
inline constexpr uint32 ConnectRaceLimit = 8;

/// Whether an extension table has an operation: it lies within the table's
/// size. Check it before calling anything added after version 1.
#define KIVO_HAS_EXTENSION(table, member)                                                                      \
    ((table) != nullptr &&                                                                                     \
     offsetof(::Kivo::KivoExtensions, member) + sizeof(((::Kivo::KivoExtensions*)nullptr)->member) <= (table)->size)

/// The extension table of an interface object made by GetKivoInstance of a
/// library of version 1.1 or later (an older library leaves no table).
/// @param instance the interface object.
/// @return the table, owned by the library and valid while it is loaded.
inline const KivoExtensions* GetKivoExtensions(const KivoInstance* instance) {
    const KivoExtensions* table;
    const auto* word = reinterpret_cast<const unsigned char*>(instance) + sizeof(KivoInstance);
    std::memcpy(&table, word, sizeof table);
    return table;
}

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

// Queued records are reached from their ListNode by a cast.
static_assert(std::is_standard_layout_v<OutgoingCommand> && offsetof(OutgoingCommand, node) == 0);
static_assert(std::is_standard_layout_v<IncomingCommand> && offsetof(IncomingCommand, node) == 0);
static_assert(std::is_standard_layout_v<Acknowledgement> && offsetof(Acknowledgement, node) == 0);

// The extension table's address follows an object that is one table pointer.
static_assert(sizeof(KivoInstance) == sizeof(void*));
static_assert(offsetof(KivoExtensions, SetHostReceiveLimit) == 8 &&
              offsetof(KivoExtensions, GetHostReceiveFigures) == 8 + sizeof(void*));
static_assert(sizeof(HostReceiveFigures) == 32 && sizeof(PeerEnd) == 28);
static_assert(offsetof(KivoExtensions, SetPeerTimeout) == 8 + 5 * sizeof(void*));
static_assert(offsetof(KivoExtensions, GetPeerStatistics) == 8 + 6 * sizeof(void*) &&
              offsetof(KivoExtensions, SendPacketChecked) == 8 + 14 * sizeof(void*));
static_assert(offsetof(KivoExtensions, GetHostSecureFigures) == 8 + 21 * sizeof(void*));
static_assert(offsetof(KivoExtensions, ParseEndpoint) == 8 + 22 * sizeof(void*) &&
              offsetof(KivoExtensions, ConnectHostSecureTo) == 8 + 30 * sizeof(void*));
static_assert(offsetof(KivoExtensions, SetHostTransport) == 8 + 31 * sizeof(void*) &&
              offsetof(KivoExtensions, GetHostTransport) == 8 + 32 * sizeof(void*));
static_assert(sizeof(TransportSettings) == 12 && sizeof(TransportFigures) == 16);
static_assert(sizeof(Endpoint) == 24 && offsetof(Endpoint, port) == 16 && offsetof(Endpoint, family) == 18 &&
              offsetof(Endpoint, scopeId) == 20);
static_assert(sizeof(PeerStatistics) == 200 && sizeof(ChannelStatistics) == 16 && sizeof(HostStatistics) == 80);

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

/// The library's one export: makes a new interface object.
/// @param instance receives the interface object, or null on failure.
/// @return 1 when an object was made, 0 when it could not be allocated.
#if defined(_WIN32)
extern "C" __declspec(dllexport) Kivo::int32 GetKivoInstance(Kivo::KivoInstance** instance);
#else
extern "C" __attribute__((visibility("default"))) Kivo::int32 GetKivoInstance(Kivo::KivoInstance** instance);
#endif

#endif // KIVO_H
