/// @file KivoCpp.h
/// The C++ API: a header-only layer over the interface object of Kivo.h.
///
/// It adds owners for the library, hosts and packets, events as values,
/// errors as values and a few conveniences, and calls the same operations
/// of the interface object that a program would call by hand; it keeps no
/// state of its own and allocates nothing beyond what those calls do. It
/// throws no exceptions and needs C++20.
///
/// Ownership, the one rule: every send takes its packet. Peer::Send,
/// Host::Send and Host::Broadcast take a Packet by value (pass it with
/// std::move); afterwards the caller's Packet is empty whatever the result,
/// and a packet that no peer took has been destroyed. A Packet handed out by
/// a Receive event is the caller's and is destroyed with its owner.
///
/// Lifetimes: a Library outlives every Host made through it, and a Host
/// outlives its Peer handles and the Packets of its events only as far as
/// the peers go: Peer handles are invalid once their Host is gone, Packets
/// stay valid (they belong to whoever holds them).
///
/// Threads: the library takes no locks; all calls, on any host, come from
/// one thread at a time.
#ifndef KIVO_CPP_H
#define KIVO_CPP_H

#include "Kivo.h"
#include "KivoLoader.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// The C++ API over the interface object of namespace Kivo.
namespace kivo {

using Kivo::Address;
using Kivo::DisconnectReason;
using Kivo::HostReceiveFigures;
using Kivo::KivoExtensions;
using Kivo::KivoInstance;
using Kivo::PeerEnd;
using Kivo::PeerState;
using Kivo::uint16;
using Kivo::uint32;
using Kivo::uint64;
using Kivo::uint8;

// ------------------------------------------------------------------ errors

/// What failed. Each code has a sentence from Describe().
enum class Errc : uint32 {
    None = 0,            ///< Nothing failed.
    LibraryNotFound,     ///< The library file could not be loaded.
    FactoryMissing,      ///< The file does not export GetKivoInstance.
    FactoryFailed,       ///< The factory could not create an interface object.
    InitializeFailed,    ///< The network layer could not be started.
    HostFailed,          ///< The host's socket could not be created or bound (port in use, address not local).
    AddressNotResolved,  ///< The host name did not resolve to an IPv4 address.
    NoFreePeer,          ///< Every peer slot of the host is in use.
    NotConnected,        ///< The peer is not connected; nothing was queued.
    InvalidChannel,      ///< The channel id is not below the peer's channel count.
    PacketTooLong,       ///< The packet is longer than Kivo::MaximumPacketLength.
    ServiceFailed,       ///< The host's socket failed while sending, receiving or waiting.
    EmptyHandle,         ///< The call was made on an empty Peer, Packet, Host or Library.
    InvalidArgument,     ///< A value is outside what the operation takes.
    NotSupported,        ///< The loaded library is too old for the operation.
};

/// One sentence that says what failed, for a log line.
/// @param code the error.
/// @return a static, zero-terminated text; never null.
constexpr const char* Describe(Errc code) {
    switch (code) {
    case Errc::None: return "no error";
    case Errc::LibraryNotFound: return "the Kivo library file could not be loaded";
    case Errc::FactoryMissing: return "the library file does not export GetKivoInstance";
    case Errc::FactoryFailed: return "the library could not create its interface object";
    case Errc::InitializeFailed: return "the network layer could not be started";
    case Errc::HostFailed: return "the host's socket could not be created or bound (port in use or address not local)";
    case Errc::AddressNotResolved: return "the host name did not resolve to an IPv4 address";
    case Errc::NoFreePeer: return "every peer slot of the host is in use";
    case Errc::NotConnected: return "the peer is not connected; the packet was not sent";
    case Errc::InvalidChannel: return "the channel id is not below the peer's channel count";
    case Errc::PacketTooLong: return "the packet is longer than the longest the library sends";
    case Errc::ServiceFailed: return "the host's socket failed while sending, receiving or waiting";
    case Errc::EmptyHandle: return "the call was made on an empty handle";
    case Errc::InvalidArgument: return "a value is outside what the operation takes";
    case Errc::NotSupported: return "the loaded library is too old for the operation";
    }
    return "unknown error";
}

/// An error as a value: a code and its sentence.
struct Error {
    Errc code = Errc::None; ///< What failed.

    /// The sentence for the code.
    /// @return a static text, never null.
    constexpr const char* Message() const { return Describe(code); }
};

/// Either a value or the Error that kept it from being made.
/// @tparam T the value's type; move-only types are fine.
template <class T>
class [[nodiscard]] Result {
public:
    /// A result holding a value.
    /// @param value the value, moved in.
    Result(T value) : value_(std::move(value)) {}
    /// A result holding an error.
    /// @param error what failed; its code is not Errc::None.
    Result(Error error) : error_(error) {}

    /// @return true when a value is held.
    bool Ok() const { return value_.has_value(); }
    /// @return true when a value is held.
    explicit operator bool() const { return Ok(); }
    /// The error; Errc::None when a value is held.
    /// @return the error.
    Error GetError() const { return error_; }

    /// The value. Only when Ok(); otherwise the behaviour is undefined.
    /// @return the held value.
    T& Value() & { return *value_; }
    /// @copydoc Value()
    const T& Value() const& { return *value_; }
    /// @copydoc Value()
    T&& Value() && { return std::move(*value_); }
    /// @copydoc Value()
    T& operator*() & { return *value_; }
    /// @copydoc Value()
    T&& operator*() && { return std::move(*value_); }
    /// Member access to the value. Only when Ok().
    /// @return a pointer to the held value.
    T* operator->() { return &*value_; }
    /// @copydoc operator->()
    const T* operator->() const { return &*value_; }

private:
    std::optional<T> value_;
    Error error_{};
};

/// The result of an operation that gives nothing back but may fail.
class [[nodiscard]] Status {
public:
    /// Success.
    constexpr Status() = default;
    /// A failure, or success for Errc::None.
    /// @param error what failed.
    constexpr Status(Error error) : error_(error) {}

    /// @return true when nothing failed.
    constexpr bool Ok() const { return error_.code == Errc::None; }
    /// @return true when nothing failed.
    constexpr explicit operator bool() const { return Ok(); }
    /// @return the error; Errc::None on success.
    constexpr Error GetError() const { return error_; }

private:
    Error error_{};
};

// ------------------------------------------------------------- addresses

/// An IPv4 address from its four numbers, in the order they are written.
/// @param a first number of the dotted quad.
/// @param b second number.
/// @param c third number.
/// @param d fourth number.
/// @param port the port, host byte order.
/// @return the address, host field in network byte order as Kivo::Address keeps it.
inline Address MakeAddress(uint8 a, uint8 b, uint8 c, uint8 d, uint16 port) {
    const uint8 bytes[4] = {a, b, c, d};
    Address address{0, port};
    std::memcpy(&address.host, bytes, sizeof address.host);
    return address;
}

/// 127.0.0.1 with the given port.
/// @param port the port, host byte order.
/// @return the loopback address.
inline Address LoopbackAddress(uint16 port) { return MakeAddress(127, 0, 0, 1, port); }

/// Any local address (0.0.0.0) with the given port; 0 lets the system pick one.
/// @param port the port, host byte order.
/// @return the address to bind a host to.
inline Address AnyAddress(uint16 port = 0) { return Address{0, port}; }

/// The address as a dotted quad, without the port: "127.0.0.1".
/// @param address the address.
/// @return the text.
inline std::string HostToString(const Address& address) {
    uint8 bytes[4];
    std::memcpy(bytes, &address.host, sizeof bytes);
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            text += '.';
        text += std::to_string(unsigned(bytes[i]));
    }
    return text;
}

/// The address as a dotted quad and port: "127.0.0.1:5000".
/// @param address the address.
/// @return the text.
inline std::string ToString(const Address& address) {
    return HostToString(address) + ':' + std::to_string(unsigned(address.port));
}

/// Reads a dotted quad ("10.0.0.7") without asking the resolver.
/// @param text four decimal numbers from 0 to 255 joined by dots, nothing else.
/// @param port the port to give the address, host byte order.
/// @return the address, or nothing when the text is not a dotted quad.
inline std::optional<Address> ParseAddress(std::string_view text, uint16 port) {
    uint8 bytes[4];
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.')
                return std::nullopt;
            ++at;
        }
        unsigned value = 0;
        std::size_t digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
            value = value * 10 + unsigned(text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return std::nullopt;
        bytes[part] = uint8(value);
    }
    if (at != text.size())
        return std::nullopt;
    return MakeAddress(bytes[0], bytes[1], bytes[2], bytes[3], port);
}

// ------------------------------------------------------------------ bytes

/// How a packet travels.
enum class Delivery : uint32 {
    /// Sent once, delivered in sequence, dropped when late or throttled.
    /// A packet longer than one datagram goes reliably all the same.
    Unreliable = 0,
    /// Acknowledged, retransmitted and delivered in order on its channel.
    Reliable = Kivo::PacketFlagReliable,
};

/// The bytes of a text, without a terminating zero.
/// @param text the text.
/// @return a view of the same bytes.
inline std::span<const std::byte> AsBytes(std::string_view text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

/// The bytes as text, for payloads that hold text.
/// @param bytes the bytes.
/// @return a view of the same bytes.
inline std::string_view AsText(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ----------------------------------------------------------------- packet

/// Owns one Kivo::Packet: move-only, destroys the packet when it goes,
/// unless a send took it first.
class Packet {
public:
    /// An empty owner.
    Packet() = default;
    /// Takes a packet that nobody else owns.
    /// @param kivo the interface object that made it.
    /// @param packet the packet, or null for an empty owner.
    Packet(KivoInstance* kivo, Kivo::Packet* packet) : kivo_(kivo), packet_(packet) {}
    /// Destroys the packet, if any.
    ~Packet() { Reset(); }
    /// Takes the other's packet; the other is empty afterwards.
    /// @param other the owner to empty.
    Packet(Packet&& other) noexcept : kivo_(other.kivo_), packet_(std::exchange(other.packet_, nullptr)) {}
    /// Destroys this packet and takes the other's.
    /// @param other the owner to empty.
    /// @return this owner.
    Packet& operator=(Packet&& other) noexcept {
        if (this != &other) {
            Reset();
            kivo_ = other.kivo_;
            packet_ = std::exchange(other.packet_, nullptr);
        }
        return *this;
    }
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    /// @return true when a packet is held.
    explicit operator bool() const { return packet_ != nullptr; }
    /// @return the packet's bytes; empty for an empty owner.
    std::span<const std::byte> Bytes() const {
        if (packet_ == nullptr)
            return {};
        return {reinterpret_cast<const std::byte*>(packet_->data), packet_->dataLength};
    }
    /// The bytes to fill in, before the packet is sent.
    /// @return the packet's bytes; empty for an empty owner.
    std::span<std::byte> MutableBytes() {
        if (packet_ == nullptr)
            return {};
        return {reinterpret_cast<std::byte*>(packet_->data), packet_->dataLength};
    }
    /// @return the length in bytes; 0 for an empty owner.
    std::size_t Size() const { return packet_ != nullptr ? packet_->dataLength : 0; }
    /// Whether the packet goes (or came) reliably. A send sets it on a packet
    /// it has to cut into fragments.
    /// @return true when Kivo::PacketFlagReliable is set.
    bool Reliable() const { return packet_ != nullptr && (packet_->flags & Kivo::PacketFlagReliable) != 0; }
    /// Changes the length; the first bytes up to the shorter length stay,
    /// bytes past the old length are undefined.
    /// @param length the new length in bytes.
    /// @return Errc::EmptyHandle, Errc::PacketTooLong above
    ///         Kivo::MaximumPacketLength, or success.
    Status Resize(std::size_t length) {
        if (packet_ == nullptr)
            return Error{Errc::EmptyHandle};
        if (length > Kivo::MaximumPacketLength)
            return Error{Errc::PacketTooLong};
        kivo_->ResizePacket(packet_, uint32(length));
        return {};
    }
    /// @return the packet, still owned here; null for an empty owner.
    Kivo::Packet* Get() const { return packet_; }
    /// Gives the packet up without destroying it: the caller now owns it.
    /// @return the packet, or null.
    Kivo::Packet* Release() { return std::exchange(packet_, nullptr); }
    /// Destroys the packet now, if any; the owner is empty afterwards.
    void Reset() {
        if (packet_ != nullptr)
            kivo_->DestroyPacket(std::exchange(packet_, nullptr));
    }

private:
    KivoInstance* kivo_ = nullptr;
    Kivo::Packet* packet_ = nullptr;
};

/// Makes a packet of the given bytes, copied in.
/// @param kivo the interface object.
/// @param bytes the payload.
/// @param delivery how the packet is to travel.
/// @return the packet, or Errc::PacketTooLong above Kivo::MaximumPacketLength.
inline Result<Packet> MakePacket(KivoInstance* kivo, std::span<const std::byte> bytes, Delivery delivery) {
    if (bytes.size() > Kivo::MaximumPacketLength)
        return Error{Errc::PacketTooLong};
    return Packet(kivo, kivo->CreatePacket(bytes.data(), uint32(bytes.size()), uint32(delivery)));
}

// ------------------------------------------------------------------- peer

/// A plain snapshot of a peer's figures, taken by Peer::Statistics.
struct PeerStatistics {
    std::chrono::milliseconds roundTripTime{0};         ///< Smoothed round trip (500 ms before the first measurement).
    std::chrono::milliseconds roundTripTimeVariance{0}; ///< Smoothed deviation of the round trip.
    double packetLoss = 0;       ///< Smoothed share of reliable commands that timed out, 0 to 1.
    uint32 packetThrottle = 0;   ///< Of every 32 unreliable packets, how many are let through.
    uint32 packetThrottleLimit = 0; ///< Ceiling of packetThrottle set by the host's bandwidth share.
    uint32 bytesInFlight = 0;    ///< Reliable payload bytes sent and not yet acknowledged.
    uint32 windowSize = 0;       ///< Most reliable payload bytes that may be in flight at once.
    uint32 mtu = 0;              ///< Largest datagram built for the peer, header included, bytes.
    uint32 incomingBandwidth = 0; ///< What the remote side can receive, bytes per second, 0 = unlimited.
    uint32 outgoingBandwidth = 0; ///< What the remote side can send, bytes per second, 0 = unlimited.
};

/// A handle to one peer slot of a host: two pointers, copied freely, owning
/// nothing. It stays valid for the life of its host; after a Disconnect
/// event the slot is free and may later stand for another connection.
class Peer {
public:
    /// An empty handle.
    Peer() = default;
    /// A handle to a slot.
    /// @param kivo the interface object.
    /// @param peer the slot, or null for an empty handle.
    Peer(KivoInstance* kivo, Kivo::Peer* peer) : kivo_(kivo), peer_(peer) {}

    /// @return true for a handle to a slot.
    explicit operator bool() const { return peer_ != nullptr; }
    /// Two handles are equal when they name the same slot.
    /// @param other the other handle.
    /// @return true for the same slot.
    bool operator==(const Peer& other) const { return peer_ == other.peer_; }

    /// @return the slot record; null for an empty handle.
    Kivo::Peer* Get() const { return peer_; }
    /// @return the slot's index in its host's table, stable for the host's life.
    uint32 Id() const { return peer_->incomingPeerId; }
    /// @return where the connection stands.
    PeerState State() const { return peer_->state; }
    /// @return true when packets may be sent.
    bool Connected() const { return peer_ != nullptr && peer_->state == PeerState::Connected; }
    /// @return the remote endpoint; zero once the slot is reset.
    Address RemoteAddress() const { return peer_->address; }
    /// @return the number of channels of the connection, 0 when there is none.
    uint32 ChannelCount() const { return peer_->channelCount; }
    /// @return the application's pointer stored in the slot; the library never
    ///         touches it, and it survives the slot's reset.
    void* Data() const { return peer_->data; }
    /// Stores the application's pointer in the slot.
    /// @param data any pointer, or null.
    void SetData(void* data) const { peer_->data = data; }

    /// A snapshot of the round trip, loss, throttle and flow figures.
    /// @return the figures as they are now.
    PeerStatistics Statistics() const {
        PeerStatistics s;
        s.roundTripTime = std::chrono::milliseconds(peer_->roundTripTime);
        s.roundTripTimeVariance = std::chrono::milliseconds(peer_->roundTripTimeVariance);
        s.packetLoss = double(peer_->packetLoss) / 65536.0;
        s.packetThrottle = peer_->packetThrottle;
        s.packetThrottleLimit = peer_->packetThrottleLimit;
        s.bytesInFlight = peer_->reliableDataInTransit;
        s.windowSize = peer_->windowSize;
        s.mtu = peer_->mtu;
        s.incomingBandwidth = peer_->incomingBandwidth;
        s.outgoingBandwidth = peer_->outgoingBandwidth;
        return s;
    }

    /// Queues a packet on a channel; it leaves with the next Host::Service
    /// or Host::Flush. Takes the packet whatever the result.
    /// @param channel the channel, below ChannelCount().
    /// @param packet the packet, moved in; a packet longer than one datagram
    ///               goes as reliable fragments.
    /// @return success when queued; Errc::NotConnected, Errc::InvalidChannel,
    ///         Errc::PacketTooLong or Errc::EmptyHandle when refused, the
    ///         packet then destroyed.
    Status Send(uint8 channel, Packet packet) const {
        if (peer_ == nullptr || !packet)
            return Error{Errc::EmptyHandle};
        if (kivo_->SendPacket(peer_, channel, packet.Get()) == 0) {
            packet.Release(); // queued: the library holds it now
            return {};
        }
        return Error{RefusalReason(channel, packet.Size())};
    }
    /// Copies the bytes into a new packet and queues it.
    /// @param channel the channel, below ChannelCount().
    /// @param bytes the payload.
    /// @param delivery how it travels.
    /// @return as Send(uint8, Packet).
    Status Send(uint8 channel, std::span<const std::byte> bytes, Delivery delivery) const {
        if (peer_ == nullptr)
            return Error{Errc::EmptyHandle};
        Result<Packet> packet = MakePacket(kivo_, bytes, delivery);
        if (!packet)
            return packet.GetError();
        return Send(channel, std::move(*packet));
    }

    /// Ends the connection gracefully: drops what is queued, sends an
    /// acknowledged Disconnect, and reports a Disconnect event when the
    /// other side acknowledges it or gives no answer through the
    /// retransmissions. A peer still connecting is told at once and freed
    /// without an event.
    void Disconnect() const { kivo_->DisconnectPeer(peer_); }
    /// Ends the connection once everything queued has been sent and
    /// acknowledged, then as Disconnect(); packets sent afterwards are
    /// refused. Bounded by the connection's time-out.
    /// @return success, Errc::NotConnected for a peer not connected,
    ///         Errc::NotSupported with a library that has no such operation.
    Status DisconnectLater() const {
        const KivoExtensions* table = Extensions();
        if (peer_ == nullptr)
            return Error{Errc::EmptyHandle};
        if (!KIVO_HAS_EXTENSION(table, DisconnectPeerLater))
            return Error{Errc::NotSupported};
        return table->DisconnectPeerLater(peer_) == 0 ? Status{} : Status{Error{Errc::NotConnected}};
    }
    /// How the slot's last connection ended: read it at the Disconnect event.
    /// @return the reason and the figures at the end.
    Result<PeerEnd> End() const {
        const KivoExtensions* table = Extensions();
        if (peer_ == nullptr)
            return Error{Errc::EmptyHandle};
        PeerEnd end{};
        if (!KIVO_HAS_EXTENSION(table, GetPeerEnd) || table->GetPeerEnd(peer_, &end, sizeof end) != 0)
            return Error{Errc::NotSupported};
        return end;
    }
    /// Sets how long this connection may go unheard before it is given up.
    /// @param timeout above 0 and below a day.
    /// @return success, Errc::InvalidArgument for a value out of range or a
    ///         free slot, Errc::NotSupported with an older library.
    Status SetTimeout(std::chrono::milliseconds timeout) const {
        const KivoExtensions* table = Extensions();
        if (peer_ == nullptr)
            return Error{Errc::EmptyHandle};
        if (!KIVO_HAS_EXTENSION(table, SetPeerTimeout))
            return Error{Errc::NotSupported};
        return table->SetPeerTimeout(peer_, ClampMilliseconds(timeout)) == 0 ? Status{}
                                                                              : Status{Error{Errc::InvalidArgument}};
    }
    /// Ends the connection at once: sends one unacknowledged Disconnect
    /// right away and frees the slot. No event follows.
    void DisconnectNow() const { kivo_->DisconnectPeerNow(peer_); }
    /// Frees the slot without telling the other side. No event follows.
    void Reset() const { kivo_->ResetPeer(peer_); }
    /// Queues a Ping on a connected peer, to measure the round trip now.
    void Ping() const { kivo_->PingPeer(peer_); }
    /// Sets the packet throttle's interval and steps, here and (in one
    /// unacknowledged command) on the other side.
    /// @param interval length of a measuring interval.
    /// @param acceleration how far the throttle opens per fast sample, of 32.
    /// @param deceleration how far it closes per slow sample, of 32.
    void ConfigureThrottle(std::chrono::milliseconds interval, uint32 acceleration, uint32 deceleration) const {
        kivo_->ConfigurePeerThrottle(peer_, ClampMilliseconds(interval), acceleration, deceleration);
    }

    /// A duration as the library's unsigned 32-bit milliseconds: below 0
    /// gives 0, beyond 2^32 - 1 gives 2^32 - 1.
    /// @param duration the duration.
    /// @return milliseconds.
    static uint32 ClampMilliseconds(std::chrono::milliseconds duration) {
        auto count = duration.count();
        if (count <= 0)
            return 0;
        if (count >= 0xFFFFFFFF)
            return 0xFFFFFFFFu;
        return uint32(count);
    }

private:
    const KivoExtensions* Extensions() const { return kivo_ != nullptr ? Kivo::GetKivoExtensions(kivo_) : nullptr; }

    Errc RefusalReason(uint8 channel, std::size_t length) const {
        if (peer_->state != PeerState::Connected)
            return Errc::NotConnected;
        if (channel >= peer_->channelCount)
            return Errc::InvalidChannel;
        if (length > Kivo::MaximumPacketLength)
            return Errc::PacketTooLong;
        return Errc::NotConnected;
    }

    KivoInstance* kivo_ = nullptr;
    Kivo::Peer* peer_ = nullptr;
};

// ------------------------------------------------------------------ event

/// What happened, as Host::Service reports it.
using EventType = Kivo::EventType;

/// One event, as a value. Move-only: a Receive event owns its packet.
struct Event {
    EventType type = EventType::None; ///< What happened; None when the wait ended without an event.
    Peer peer;                        ///< The peer concerned; empty for None. After Disconnect its slot is already reset.
    uint8 channel = 0;                ///< The channel of a Receive; 0 otherwise.
    Packet packet;                    ///< The packet of a Receive, now the caller's; empty otherwise.

    /// @return the received bytes; empty unless a Receive.
    std::span<const std::byte> Payload() const { return packet.Bytes(); }
};

// ------------------------------------------------------------------- host

/// Owns one Kivo::Host: move-only, destroys it when it goes (nothing more
/// is sent then; connected peers find out by their own time-outs).
class Host {
public:
    /// An empty owner.
    Host() = default;
    /// Takes a host.
    /// @param kivo the interface object that made it.
    /// @param host the host, or null for an empty owner.
    Host(KivoInstance* kivo, Kivo::Host* host) : kivo_(kivo), host_(host) {}
    /// Destroys the host, if any.
    ~Host() { Reset(); }
    /// Takes the other's host; the other is empty afterwards.
    /// @param other the owner to empty.
    Host(Host&& other) noexcept : kivo_(other.kivo_), host_(std::exchange(other.host_, nullptr)) {}
    /// Destroys this host and takes the other's.
    /// @param other the owner to empty.
    /// @return this owner.
    Host& operator=(Host&& other) noexcept {
        if (this != &other) {
            Reset();
            kivo_ = other.kivo_;
            host_ = std::exchange(other.host_, nullptr);
        }
        return *this;
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    /// @return true when a host is held.
    explicit operator bool() const { return host_ != nullptr; }
    /// @return the host, still owned here.
    Kivo::Host* Get() const { return host_; }
    /// @return the interface object the host was made with.
    KivoInstance* Interface() const { return kivo_; }

    /// Starts a connection; the Connect event comes from a later Service.
    /// @param address where the other host listens.
    /// @param channelCount channels of the connection, 1 to 255 (0 counts as
    ///                     1, more as 255).
    /// @return the peer slot now standing for the connection, or
    ///         Errc::NoFreePeer.
    Result<Peer> Connect(const Address& address, uint32 channelCount) {
        if (host_ == nullptr)
            return Error{Errc::EmptyHandle};
        Kivo::Peer* peer = kivo_->ConnectHost(host_, &address, channelCount);
        if (peer == nullptr)
            return Error{Errc::NoFreePeer};
        return Peer(kivo_, peer);
    }

    /// Sends what is due, reads what arrived, and waits up to the time-out
    /// for an event. Returns at most one event per call.
    /// @param timeout how long to wait at most; 0 does the work that is due
    ///                and returns at once; below 0 counts as 0, beyond
    ///                2^32 - 1 ms as 2^32 - 1 ms.
    /// @return the event (type None when the time-out passed without one),
    ///         or Errc::ServiceFailed when the socket failed (garbage
    ///         datagrams and one peer's failed send are not failures; the
    ///         library has written a line to the standard error stream).
    Result<Event> Service(std::chrono::milliseconds timeout) {
        if (host_ == nullptr)
            return Error{Errc::EmptyHandle};
        Kivo::Event raw{};
        if (kivo_->ServiceHost(host_, &raw, Peer::ClampMilliseconds(timeout)) < 0)
            return Error{Errc::ServiceFailed};
        Event event;
        event.type = raw.type;
        event.peer = Peer(kivo_, raw.peer);
        if (raw.type == EventType::Receive) {
            event.channel = raw.channelId;
            event.packet = Packet(kivo_, raw.packet);
        }
        return event;
    }

    /// Sends everything queued now, without reading or checking time-outs.
    void Flush() {
        if (host_ != nullptr)
            kivo_->FlushHost(host_);
    }

    /// Queues a packet to a peer of this host; the same as peer.Send.
    /// @param peer the peer.
    /// @param channel the channel.
    /// @param packet the packet, moved in; taken whatever the result.
    /// @return as Peer::Send.
    Status Send(const Peer& peer, uint8 channel, Packet packet) { return peer.Send(channel, std::move(packet)); }

    /// Queues one packet to every connected peer; peers without the channel
    /// pass it over. Takes the packet: shared by the peers that took it,
    /// destroyed when none did.
    /// @param channel the channel.
    /// @param packet the packet, moved in.
    void Broadcast(uint8 channel, Packet packet) {
        if (host_ == nullptr || !packet)
            return;
        kivo_->BroadcastPacket(host_, channel, packet.Release());
    }

    /// Changes the host's bandwidths; the next once-a-second pass shares
    /// them out and tells the peers.
    /// @param incoming bytes per second this host can receive, 0 = unlimited.
    /// @param outgoing bytes per second this host can send, 0 = unlimited.
    void LimitBandwidth(uint32 incoming, uint32 outgoing) {
        if (host_ != nullptr)
            kivo_->LimitHostBandwidth(host_, incoming, outgoing);
    }

    /// Sets the most all peers together may make this host hold of data
    /// received and not yet delivered (Kivo::DefaultHostReceiveLimit says how
    /// it is shared).
    /// @param bytes at least Kivo::MinimumHostReceiveLimit.
    /// @return success, Errc::InvalidArgument below the minimum,
    ///         Errc::NotSupported with a library that has no such operation.
    Status SetReceiveLimit(uint64 bytes) {
        const KivoExtensions* table = Extensions();
        if (host_ == nullptr)
            return Error{Errc::EmptyHandle};
        if (!KIVO_HAS_EXTENSION(table, SetHostReceiveLimit))
            return Error{Errc::NotSupported};
        if (table->SetHostReceiveLimit(host_, bytes) != 0)
            return Error{Errc::InvalidArgument};
        return {};
    }

    /// Sets the time-outs of the connections this host starts or accepts
    /// from now on.
    /// @param connect how long an unanswered Connect is tried.
    /// @param connected how long a connected peer may go unheard.
    /// @return success, Errc::InvalidArgument for a value of 0 or a day or
    ///         more, Errc::NotSupported with an older library.
    Status SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds connected) {
        const KivoExtensions* table = Extensions();
        if (host_ == nullptr)
            return Error{Errc::EmptyHandle};
        if (!KIVO_HAS_EXTENSION(table, SetHostTimeouts))
            return Error{Errc::NotSupported};
        if (table->SetHostTimeouts(host_, Peer::ClampMilliseconds(connect), Peer::ClampMilliseconds(connected)) != 0)
            return Error{Errc::InvalidArgument};
        return {};
    }

    /// What this host holds of received data and what it turned away.
    /// @return the figures, or Errc::NotSupported with a library that has
    ///         no such operation.
    Result<HostReceiveFigures> ReceiveFigures() const {
        const KivoExtensions* table = Extensions();
        if (host_ == nullptr)
            return Error{Errc::EmptyHandle};
        HostReceiveFigures figures{};
        if (!KIVO_HAS_EXTENSION(table, GetHostReceiveFigures) ||
            table->GetHostReceiveFigures(host_, &figures, sizeof figures) != 0)
            return Error{Errc::NotSupported};
        return figures;
    }

    /// Destroys the host now, if any; the owner is empty afterwards.
    void Reset() {
        if (host_ != nullptr)
            kivo_->DestroyHost(std::exchange(host_, nullptr));
    }

private:
    const KivoExtensions* Extensions() const { return kivo_ != nullptr ? Kivo::GetKivoExtensions(kivo_) : nullptr; }

    KivoInstance* kivo_ = nullptr;
    Kivo::Host* host_ = nullptr;
};

/// How to make a host.
struct HostOptions {
    Address address{0, 0};      ///< Where to bind: host 0 = any local address, port 0 = the system picks.
    uint32 peerCount = 32;      ///< Peer slots, at most 65535: connections held at once, made or accepted.
    uint32 incomingBandwidth = 0; ///< Bytes per second the host can receive, 0 = unlimited.
    uint32 outgoingBandwidth = 0; ///< Bytes per second the host can send, 0 = unlimited.
};

// ---------------------------------------------------------------- library

/// Owns the library's start: move-only; starts the network layer when made
/// and stops it when it goes. Destroy every Host first.
class Library {
public:
    /// An empty owner.
    Library() = default;
    /// Stops the network layer, if started here.
    ~Library() { Reset(); }
    /// Takes the other's start; the other is empty afterwards.
    /// @param other the owner to empty.
    Library(Library&& other) noexcept : kivo_(std::exchange(other.kivo_, nullptr)) {}
    /// Stops this one's network layer and takes the other's.
    /// @param other the owner to empty.
    /// @return this owner.
    Library& operator=(Library&& other) noexcept {
        if (this != &other) {
            Reset();
            kivo_ = std::exchange(other.kivo_, nullptr);
        }
        return *this;
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    /// Loads the library file at run time (KivoLoader.h) and starts it.
    /// @param fileName the file, by default Kivo::LibraryFileName.
    /// @return the started library, or Errc::LibraryNotFound,
    ///         Errc::FactoryMissing, Errc::FactoryFailed or
    ///         Errc::InitializeFailed.
    static Result<Library> Load(const char* fileName = Kivo::LibraryFileName) {
        Kivo::ModuleHandle module = nullptr;
        KivoInstance* kivo = nullptr;
        Kivo::int32 result = Kivo::LoadInterface(&module, &kivo, fileName);
        if (result < 0)
            return Error{module == nullptr ? Errc::LibraryNotFound : Errc::FactoryMissing};
        if (result == 0 || kivo == nullptr)
            return Error{Errc::FactoryFailed};
        return Start(Keep(kivo));
    }

    /// Starts the library this program links (Kivo::Kivo) through its
    /// factory. Only programs that link the library may call it.
    /// @return the started library, or Errc::FactoryFailed or
    ///         Errc::InitializeFailed.
    static Result<Library> Linked() {
        static KivoInstance* linked = [] {
            KivoInstance* kivo = nullptr;
            return GetKivoInstance(&kivo) == 1 ? kivo : nullptr;
        }();
        if (linked == nullptr)
            return Error{Errc::FactoryFailed};
        return Start(linked);
    }

    /// Starts the library through an interface object the caller already has.
    /// @param kivo the interface object; it lives until the process ends.
    /// @return the started library, or Errc::EmptyHandle or
    ///         Errc::InitializeFailed.
    static Result<Library> Start(KivoInstance* kivo) {
        if (kivo == nullptr)
            return Error{Errc::EmptyHandle};
        if (kivo->Initialize() != 0)
            return Error{Errc::InitializeFailed};
        Library library;
        library.kivo_ = kivo;
        return library;
    }

    /// @return true when started.
    explicit operator bool() const { return kivo_ != nullptr; }
    /// @return the interface object, for the operations this layer does not wrap.
    KivoInstance* Interface() const { return kivo_; }

    /// Makes a host: one UDP socket and a fixed table of peer slots.
    /// @param options where to bind, how many slots, the bandwidths.
    /// @return the host, or Errc::HostFailed (port in use, address not
    ///         local, more than 65535 slots).
    Result<Host> CreateHost(const HostOptions& options) const {
        if (kivo_ == nullptr)
            return Error{Errc::EmptyHandle};
        Kivo::Host* host = kivo_->CreateHost(&options.address, options.peerCount, options.incomingBandwidth,
                                             options.outgoingBandwidth);
        if (host == nullptr)
            return Error{Errc::HostFailed};
        return Host(kivo_, host);
    }

    /// Makes a packet of the given bytes, copied in.
    /// @param bytes the payload.
    /// @param delivery how it is to travel.
    /// @return the packet, or Errc::PacketTooLong.
    Result<Packet> CreatePacket(std::span<const std::byte> bytes, Delivery delivery) const {
        if (kivo_ == nullptr)
            return Error{Errc::EmptyHandle};
        return MakePacket(kivo_, bytes, delivery);
    }
    /// Makes a packet of the given length whose bytes are to be filled in
    /// through Packet::MutableBytes.
    /// @param length bytes.
    /// @param delivery how it is to travel.
    /// @return the packet, or Errc::PacketTooLong.
    Result<Packet> CreatePacket(std::size_t length, Delivery delivery) const {
        if (kivo_ == nullptr)
            return Error{Errc::EmptyHandle};
        if (length > Kivo::MaximumPacketLength)
            return Error{Errc::PacketTooLong};
        return Packet(kivo_, kivo_->CreatePacket(nullptr, uint32(length), uint32(delivery)));
    }

    /// Turns a host name or a dotted quad into an address, through the
    /// system's resolver (which may block).
    /// @param name the name.
    /// @param port the port to give the address.
    /// @return the first IPv4 address, or Errc::AddressNotResolved.
    Result<Address> Resolve(const char* name, uint16 port) const {
        if (kivo_ == nullptr)
            return Error{Errc::EmptyHandle};
        Address address{0, port};
        if (kivo_->SetAddressHost(&address, name) != 0)
            return Error{Errc::AddressNotResolved};
        return address;
    }

    /// @return the library clock in milliseconds; it wraps after 2^32.
    uint32 Time() const { return kivo_->GetTime(); }

    /// Stops the network layer now, if started here.
    void Reset() {
        if (kivo_ != nullptr)
            std::exchange(kivo_, nullptr)->Deinitialize();
    }

private:
    // Interface objects cannot be destroyed and live until the process ends;
    // keeping each one reachable says so to leak checkers.
    static KivoInstance* Keep(KivoInstance* kivo) {
        static auto* kept = new std::vector<KivoInstance*>(); // never destroyed, like the objects
        kept->push_back(kivo);
        return kivo;
    }

    KivoInstance* kivo_ = nullptr;
};

} // namespace kivo

#endif // KIVO_CPP_H
