/// @file KivoCpp.h
/// The C++ API: a header-only layer over the interface object of Kivo.h,
/// in namespace KivoCpp.
///
/// It adds owners for the library, hosts and packets, events as values,
/// errors as values and a few conveniences, and calls the same operations
/// of the interface object (and of its extension table) that a program would
/// call by hand; it keeps no state of its own beyond a log handler a program
/// sets, and allocates nothing beyond what those calls do. It throws no
/// exceptions and needs C++20.
///
/// Ownership, the one rule: every send takes its packet. Peer::Send,
/// Host::Send and Host::Broadcast take a Packet by value (pass it with
/// std::move); afterwards the caller's Packet is empty whatever the result,
/// and a packet that no peer took has been destroyed. A Packet handed out by
/// a Receive event is the caller's and is destroyed with its owner.
///
/// Empty handles: every member of an empty Library, Host, Peer, Packet or
/// Event may be called. Those that answer with a Result or a Status answer
/// Errc::EmptyHandle; the others give a neutral value (0, null, an empty
/// span, PeerState::Disconnected) or do nothing.
///
/// Time: every duration is a std::chrono::milliseconds, and Library::Time
/// reads the library clock as one.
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

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <cerrno>
#endif

/// The C++ API over the interface object of namespace Kivo.
namespace KivoCpp {

using Kivo::Address;
using Kivo::AddressFamily;
using Kivo::Endpoint;
using Kivo::ChannelStatistics;
using Kivo::DisconnectReason;
using Kivo::HostReceiveFigures;
using Kivo::HostStatistics;
using Kivo::TransportFigures;
using Kivo::TransportSettings;
using Kivo::CongestionControl;
using Kivo::int32;
using Kivo::KivoExtensions;
using Kivo::KivoInstance;
using Kivo::LogLevel;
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
    HostFailed,          ///< The host's socket could not be created or bound; Error::systemError says why.
    AddressNotResolved,  ///< The host name did not resolve (Resolve: to an IPv4 address; ResolveAll, ConnectByName: to an address the call can use).
    NoFreePeer,          ///< Every peer slot of the host is in use.
    NotConnected,        ///< The peer is not connected; nothing was queued.
    InvalidChannel,      ///< The channel id is not below the peer's channel count.
    PacketTooLong,       ///< The packet is longer than Kivo::MaximumPacketLength.
    ServiceFailed,       ///< The host's socket failed while sending, receiving or waiting.
    EmptyHandle,         ///< The call was made on an empty Peer, Packet, Host or Library.
    InvalidArgument,     ///< A value is outside what the operation takes.
    NotSupported,        ///< The loaded library does not provide the operation.
    Closing,             ///< The peer is ending its connection (Peer::DisconnectLater): nothing more is taken.
    NoMemory,            ///< The system had no memory for the packet's commands; nothing was queued.
    Refused,             ///< The library refused the packet for a reason this header does not know.
    SecureFailed,        ///< The secure mode is not built in, the key file or key text is unusable, or the host has connections already (the log says which).
};

/// One sentence that says what failed, without the system's detail.
/// @param code the error.
/// @return a static, zero-terminated text; never null.
constexpr const char* Describe(Errc code) {
    switch (code) {
    case Errc::None: return "no error";
    case Errc::LibraryNotFound: return "the Kivo library file could not be loaded";
    case Errc::FactoryMissing: return "the library file does not export GetKivoInstance";
    case Errc::FactoryFailed: return "the library could not create its interface object";
    case Errc::InitializeFailed: return "the network layer could not be started";
    case Errc::HostFailed: return "the host's socket could not be created or bound";
    case Errc::AddressNotResolved: return "the host name did not resolve to an address the call can use";
    case Errc::NoFreePeer: return "every peer slot of the host is in use";
    case Errc::NotConnected: return "the peer is not connected; the packet was not sent";
    case Errc::InvalidChannel: return "the channel id is not below the peer's channel count";
    case Errc::PacketTooLong: return "the packet is longer than the longest the library sends";
    case Errc::ServiceFailed: return "the host's socket failed while sending, receiving or waiting";
    case Errc::EmptyHandle: return "the call was made on an empty handle";
    case Errc::InvalidArgument: return "a value is outside what the operation takes";
    case Errc::NotSupported: return "the loaded library does not provide the operation";
    case Errc::Closing: return "the peer is ending its connection and takes nothing more";
    case Errc::NoMemory: return "the system had no memory for the packet; it was not sent";
    case Errc::Refused: return "the library refused the packet";
    case Errc::SecureFailed: return "the secure mode could not be set up";
    }
    return "unknown error";
}

/// An error as a value: a code, and the system's error code behind it when
/// a system call failed.
struct Error {
    Errc code = Errc::None; ///< What failed.
    int32 systemError = 0;  ///< The system's error code (errno, or WSAGetLastError() on Windows); 0 when none.

    /// The sentence for the code, with the cause when the system gave one:
    /// "port in use" or "address not local" for a host that could not bind,
    /// else the system's own text.
    /// @return the text.
    std::string Message() const {
        std::string text = Describe(code);
        if (systemError == 0)
            return text;
        if (code == Errc::HostFailed && systemError == AddressInUse)
            return text + ": port in use";
        if (code == Errc::HostFailed && systemError == AddressNotLocal)
            return text + ": address not local";
        return text + ": " + System().message();
    }
    /// The system's error code as a std::error_code.
    /// @return the code in the system category; false when there is none.
    std::error_code System() const {
        return systemError != 0 ? std::error_code(systemError, std::system_category()) : std::error_code();
    }
    /// Two errors are equal when code and system error are.
    /// @param other the other error.
    /// @return true when they are the same.
    bool operator==(const Error& other) const = default;

private:
#if defined(_WIN32)
    static constexpr int32 AddressInUse = 10048;    // WSAEADDRINUSE
    static constexpr int32 AddressNotLocal = 10049; // WSAEADDRNOTAVAIL
#else
    static constexpr int32 AddressInUse = EADDRINUSE;
    static constexpr int32 AddressNotLocal = EADDRNOTAVAIL;
#endif
};

/// Either a value or the Error that kept it from being made, with the
/// surface of std::expected<T, Error>.
/// @tparam T the value's type; move-only types are fine.
template <class T>
class [[nodiscard]] Result {
public:
    /// The type of the value.
    using value_type = T;
    /// The type of the error.
    using error_type = Error;

    /// A result holding a value.
    /// @param value the value, moved in.
    Result(T value) : value_(std::move(value)) {}
    /// A result holding an error.
    /// @param error what failed.
    Result(Error error) : error_(error) {}

    /// @return true when a value is held.
    bool has_value() const noexcept { return value_.has_value(); }
    /// @return true when a value is held.
    explicit operator bool() const noexcept { return has_value(); }
    /// The error; Errc::None when a value is held.
    /// @return the error.
    const Error& error() const noexcept { return error_; }

    /// The value. Calling it on an error is a fault of the program: it
    /// writes the error to the standard error stream and aborts.
    /// @return the held value.
    T& value() & { return Checked(), *value_; }
    /// @copydoc value()
    const T& value() const& { return Checked(), *value_; }
    /// @copydoc value()
    T&& value() && { return Checked(), std::move(*value_); }
    /// The value, or a fallback when an error is held.
    /// @param fallback converted to T when used.
    /// @return a copy of the value, or the fallback.
    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? *value_ : static_cast<T>(std::forward<U>(fallback));
    }
    /// The value moved out, or a fallback when an error is held.
    /// @param fallback converted to T when used.
    /// @return the value, or the fallback.
    template <class U>
    T value_or(U&& fallback) && {
        return has_value() ? std::move(*value_) : static_cast<T>(std::forward<U>(fallback));
    }

    /// The value, unchecked: only when has_value().
    /// @return the held value.
    T& operator*() & noexcept { return *value_; }
    /// @copydoc operator*()
    const T& operator*() const& noexcept { return *value_; }
    /// @copydoc operator*()
    T&& operator*() && noexcept { return std::move(*value_); }
    /// Member access to the value, unchecked: only when has_value().
    /// @return a pointer to the held value.
    T* operator->() noexcept { return &*value_; }
    /// @copydoc operator->()
    const T* operator->() const noexcept { return &*value_; }

private:
    void Checked() const {
        if (!value_) {
            std::fprintf(stderr, "KivoCpp::Result::value() on an error: %s\n", error_.Message().c_str());
            std::abort();
        }
    }

    std::optional<T> value_;
    Error error_{};
};

/// The result of an operation that gives nothing back but may fail, with
/// the surface of std::expected<void, Error>.
class [[nodiscard]] Status {
public:
    /// Success.
    constexpr Status() = default;
    /// A failure, or success for Errc::None.
    /// @param error what failed.
    constexpr Status(Error error) : error_(error) {}

    /// @return true when nothing failed.
    constexpr bool has_value() const noexcept { return error_.code == Errc::None; }
    /// @return true when nothing failed.
    constexpr explicit operator bool() const noexcept { return has_value(); }
    /// @return the error; Errc::None on success.
    constexpr const Error& error() const noexcept { return error_; }

private:
    Error error_{};
};

/// @cond INTERNAL
namespace detail {

inline const KivoExtensions* Extensions(const KivoInstance* kivo) {
    return kivo != nullptr ? Kivo::GetKivoExtensions(kivo) : nullptr;
}

// A duration as the library's unsigned 32-bit milliseconds, clamped.
inline uint32 Milliseconds(std::chrono::milliseconds duration) {
    auto count = duration.count();
    if (count <= 0)
        return 0;
    if (count >= 0xFFFFFFFF)
        return 0xFFFFFFFFu;
    return uint32(count);
}

// A record that an extension operation fills, given the record's size:
// EmptyHandle without an object, NotSupported without the operation or when
// it declines.
template <class Record, class Object, class Read>
Result<Record> ReadRecord(const Object* object, Read read) {
    if (object == nullptr)
        return Error{Errc::EmptyHandle};
    Record record{};
    if (read == nullptr || read(object, &record, uint32(sizeof record)) != 0)
        return Error{Errc::NotSupported};
    return record;
}

// The library's last failed system call, for the errors that come of one.
inline int32 LastSystemError(const KivoInstance* kivo) {
    const KivoExtensions* table = Extensions(kivo);
    return KIVO_HAS_EXTENSION(table, GetLastSystemError) ? table->GetLastSystemError() : 0;
}

} // namespace detail

// The extension operation `member` of the interface's table, or null when
// the loaded library has no such operation.
#define KIVO_CPP_OPERATION(kivo, member)                                                                       \
    (KIVO_HAS_EXTENSION(::KivoCpp::detail::Extensions(kivo), member) ? ::KivoCpp::detail::Extensions(kivo)->member \
                                                                     : nullptr)
/// @endcond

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

/// An IPv4 address as an Endpoint, the record of either family.
/// @param address the address.
/// @return the endpoint, family IPv4.
inline Endpoint ToEndpoint(const Address& address) {
    Endpoint endpoint{};
    endpoint.host[10] = endpoint.host[11] = 0xFF;
    std::memcpy(endpoint.host + 12, &address.host, sizeof address.host);
    endpoint.port = address.port;
    endpoint.family = AddressFamily::IPv4;
    return endpoint;
}

/// [::1] with the given port.
/// @param port the port, host byte order.
/// @return the IPv6 loopback address.
inline Endpoint LoopbackEndpoint(uint16 port) {
    Endpoint endpoint{};
    endpoint.host[15] = 1;
    endpoint.port = port;
    endpoint.family = AddressFamily::IPv6;
    return endpoint;
}

/// [::] with the given port: a host bound here takes both families on one
/// socket (HostOptions::endpoint).
/// @param port the port, host byte order; 0 lets the system pick one.
/// @return the address to bind a dual-stack host to.
inline Endpoint AnyEndpoint(uint16 port = 0) {
    Endpoint endpoint{};
    endpoint.port = port;
    endpoint.family = AddressFamily::IPv6;
    return endpoint;
}

/// The IPv4 address of an endpoint.
/// @param endpoint the endpoint.
/// @return the address, or nothing for an endpoint that is not IPv4.
inline std::optional<Address> ToAddress(const Endpoint& endpoint) {
    if (endpoint.family != AddressFamily::IPv4)
        return std::nullopt;
    Address address{0, endpoint.port};
    std::memcpy(&address.host, endpoint.host + 12, sizeof address.host);
    return address;
}

/// Two endpoints are the same address, port and scope.
/// @param a one endpoint. @param b the other.
/// @return true when they name the same place.
inline bool SameEndpoint(const Endpoint& a, const Endpoint& b) {
    return std::memcmp(a.host, b.host, sizeof a.host) == 0 && a.port == b.port && a.scopeId == b.scopeId &&
           a.family == b.family;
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
    /// @param kivo the interface object that made it; without one the owner
    ///             is empty (and the packet is not destroyed).
    /// @param packet the packet, or null for an empty owner.
    Packet(KivoInstance* kivo, Kivo::Packet* packet) : kivo_(kivo), packet_(kivo != nullptr ? packet : nullptr) {}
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
    /// @return true when Kivo::PacketFlagReliable is set; false for an empty owner.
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
/// @return the packet, Errc::PacketTooLong above Kivo::MaximumPacketLength,
///         or Errc::EmptyHandle without an interface object.
inline Result<Packet> MakePacket(KivoInstance* kivo, std::span<const std::byte> bytes, Delivery delivery) {
    if (kivo == nullptr)
        return Error{Errc::EmptyHandle};
    if (bytes.size() > Kivo::MaximumPacketLength)
        return Error{Errc::PacketTooLong};
    return Packet(kivo, kivo->CreatePacket(bytes.data(), uint32(bytes.size()), uint32(delivery)));
}

// ------------------------------------------------------------------- peer

/// The figures of one connection, as Peer::Statistics reads them: the
/// library's Kivo::PeerStatistics with times as durations and losses as
/// shares. Counters count from the moment the slot was last taken and only
/// grow; at the slot's Disconnect event they hold the figures at the end
/// (the queue figures then read 0) until the slot is taken again.
struct PeerStatistics {
    std::chrono::milliseconds roundTripTime{0};         ///< Smoothed round trip (500 ms before the first measurement).
    std::chrono::milliseconds roundTripTimeVariance{0}; ///< Smoothed deviation of the round trip.
    double packetLoss = 0;          ///< Share of this side's reliable commands lost on the way out, smoothed, 0 to 1.
    double packetLossVariance = 0;  ///< Smoothed deviation of packetLoss, same scale.
    double incomingLoss = 0;        ///< Share lost on the way in as this side sees it (gaps in the other side's unreliable numbers, reliable commands that came again), 0 to 1.
    uint32 mtu = 0;                 ///< Largest datagram built for the peer, header included, bytes.
    uint32 windowSize = 0;          ///< Most reliable payload bytes that may be in flight at once.
    uint32 packetThrottle = 0;      ///< Of every 32 unreliable packets, how many go out.
    uint32 channelCount = 0;        ///< Channels of the connection; 0 when the slot is free.
    uint64 datagramsSent = 0;       ///< Datagrams handed to the socket for the peer.
    uint64 datagramsReceived = 0;   ///< Datagrams of the connection taken in.
    uint64 bytesSent = 0;           ///< Bytes of those datagrams sent, headers included.
    uint64 bytesReceived = 0;       ///< Bytes of those datagrams received, headers included.
    uint64 packetsSent = 0;         ///< Packets queued by a send (a fragmented one counts once).
    uint64 packetsReceived = 0;     ///< Packets handed to the application.
    uint64 commandsResent = 0;      ///< Reliable commands sent again after their time-out.
    uint64 bytesResent = 0;         ///< Payload bytes of those.
    uint64 budgetRefused = 0;       ///< Received data commands dropped unacknowledged for the peer's budget, the host's limit or want of memory.
    uint64 windowRefused = 0;       ///< Received reliable commands dropped unacknowledged for lying beyond the sequence window.
    uint64 throttleDropped = 0;     ///< Unreliable packets the throttle dropped here before sending.
    uint64 reliableBytesQueued = 0; ///< Payload bytes of reliable commands waiting to be sent.
    uint64 unreliableBytesQueued = 0; ///< Payload bytes of unreliable commands waiting to be sent.
    uint64 bytesInFlight = 0;       ///< Reliable payload bytes sent and not yet acknowledged.
    uint64 sendRate = 0;            ///< Datagram bytes per second sent, over the last second.
    uint64 receiveRate = 0;         ///< Datagram bytes per second received, over the last second.
    std::chrono::milliseconds oldestQueuedAge{0}; ///< How long the oldest command waiting to be sent has waited; 0 when none waits.

    /// The figures of the library's record.
    /// @param raw the record Kivo::KivoExtensions::GetPeerStatistics filled.
    /// @return the same figures, times as durations and losses as shares.
    static PeerStatistics From(const Kivo::PeerStatistics& raw) {
        using std::chrono::milliseconds;
        constexpr double Scale = 65536.0; // the library's loss figures: 65536 = everything lost
        PeerStatistics s;
        s.roundTripTime = milliseconds(raw.roundTripTime);
        s.roundTripTimeVariance = milliseconds(raw.roundTripTimeVariance);
        s.packetLoss = double(raw.packetLoss) / Scale;
        s.packetLossVariance = double(raw.packetLossVariance) / Scale;
        s.incomingLoss = double(raw.incomingLoss) / Scale;
        s.mtu = raw.mtu;
        s.windowSize = raw.windowSize;
        s.packetThrottle = raw.packetThrottle;
        s.channelCount = raw.channelCount;
        s.datagramsSent = raw.datagramsSent;
        s.datagramsReceived = raw.datagramsReceived;
        s.bytesSent = raw.bytesSent;
        s.bytesReceived = raw.bytesReceived;
        s.packetsSent = raw.packetsSent;
        s.packetsReceived = raw.packetsReceived;
        s.commandsResent = raw.commandsResent;
        s.bytesResent = raw.bytesResent;
        s.budgetRefused = raw.budgetRefused;
        s.windowRefused = raw.windowRefused;
        s.throttleDropped = raw.throttleDropped;
        s.reliableBytesQueued = raw.reliableBytesQueued;
        s.unreliableBytesQueued = raw.unreliableBytesQueued;
        s.bytesInFlight = raw.bytesInFlight;
        s.sendRate = raw.sendRate;
        s.receiveRate = raw.receiveRate;
        s.oldestQueuedAge = milliseconds(raw.oldestQueuedAge);
        return s;
    }
};

/// A server's public key, or a backend key: 32 bytes.
using SecureKey = std::array<uint8, Kivo::SecureKeyLength>;

/// How a host takes part in secure connections (Host::MakeSecure).
struct SecureOptions {
    /// The server's secret key file (kivo-keygen), or empty: the host proves
    /// no identity, and clients that pin a key refuse it.
    std::string secretKeyFile;
    /// The key shared with the backend that issues connect tokens, or none:
    /// clients need no token.
    std::optional<SecureKey> backendKey;
    /// Where clients reach this host, as tokens list it (with backendKey).
    Endpoint publicAddress{};
    /// How long one cookie secret serves; 0 takes the library's 10 s.
    std::chrono::seconds cookiePeriod{0};
};

/// A handle to one peer slot of a host: two pointers, copied freely, owning
/// nothing. It stays valid for the life of its host; after a Disconnect
/// event the slot is free and may later stand for another connection.
class Peer {
public:
    /// An empty handle.
    Peer() = default;
    /// A handle to a slot.
    /// @param kivo the interface object; without one the handle is empty.
    /// @param peer the slot, or null for an empty handle.
    Peer(KivoInstance* kivo, Kivo::Peer* peer)
        : kivo_(peer != nullptr ? kivo : nullptr), peer_(kivo != nullptr ? peer : nullptr) {}

    /// @return true for a handle to a slot.
    explicit operator bool() const { return peer_ != nullptr; }
    /// Two handles are equal when they name the same slot.
    /// @param other the other handle.
    /// @return true for the same slot.
    bool operator==(const Peer& other) const { return peer_ == other.peer_; }

    /// @return the slot record; null for an empty handle.
    Kivo::Peer* Get() const { return peer_; }
    /// @return the slot's index in its host's table, stable for the host's
    ///         life; Kivo::NoPeerId, which no slot has, for an empty handle.
    uint32 Id() const { return peer_ != nullptr ? peer_->incomingPeerId : Kivo::NoPeerId; }
    /// @return where the connection stands; Disconnected for an empty handle.
    PeerState State() const { return peer_ != nullptr ? peer_->state : PeerState::Disconnected; }
    /// @return true when packets may be sent.
    bool Connected() const { return State() == PeerState::Connected; }
    /// @return the remote endpoint; zero once the slot is reset, and for an
    ///         empty handle.
    Address RemoteAddress() const { return peer_ != nullptr ? peer_->address : Address{0, 0}; }
    /// @return the remote endpoint in either family (an IPv4 peer of a
    ///         dual-stack host as IPv4); zero (family None) once the slot is
    ///         reset and for an empty handle. With a library that has no
    ///         IPv6, the IPv4 address as an Endpoint.
    Endpoint RemoteEndpoint() const {
        if (peer_ == nullptr)
            return Endpoint{};
        Endpoint endpoint{};
        if (auto read = KIVO_CPP_OPERATION(kivo_, GetPeerEndpoint)) {
            read(peer_, &endpoint);
            return endpoint;
        }
        return peer_->state != PeerState::Disconnected ? ToEndpoint(peer_->address) : Endpoint{};
    }
    /// @return the number of channels of the connection, 0 when there is none.
    uint32 ChannelCount() const { return peer_ != nullptr ? peer_->channelCount : 0; }
    /// @return the application's pointer stored in the slot (the library never
    ///         touches it, and it survives the slot's reset); null for an
    ///         empty handle.
    void* Data() const { return peer_ != nullptr ? peer_->data : nullptr; }
    /// Stores the application's pointer in the slot.
    /// @param data any pointer, or null.
    /// @return success, or Errc::EmptyHandle.
    Status SetData(void* data) const {
        if (peer_ == nullptr)
            return Error{Errc::EmptyHandle};
        peer_->data = data;
        return {};
    }

    /// The connection's figures: round trip, loss both ways, what was sent,
    /// received and resent, what waits in the queues, the rates. Reading
    /// them walks and allocates nothing, so a program may read them every
    /// frame; at the Disconnect event they are the figures at the end.
    /// @return the figures, Errc::EmptyHandle, or Errc::NotSupported when the
    ///         loaded library cannot tell.
    Result<PeerStatistics> Statistics() const {
        auto raw = detail::ReadRecord<Kivo::PeerStatistics>(peer_, KIVO_CPP_OPERATION(kivo_, GetPeerStatistics));
        if (!raw)
            return raw.error();
        return PeerStatistics::From(*raw);
    }
    /// The queues of one channel, in commands (a fragmented packet counts
    /// each fragment).
    /// @param channel the channel, below ChannelCount().
    /// @return the figures, Errc::InvalidChannel, Errc::EmptyHandle, or
    ///         Errc::NotSupported when the loaded library cannot tell.
    Result<Kivo::ChannelStatistics> ChannelStatistics(uint8 channel) const {
        auto read = KIVO_CPP_OPERATION(kivo_, GetChannelStatistics);
        if (peer_ == nullptr)
            return Error{Errc::EmptyHandle};
        if (channel >= peer_->channelCount)
            return Error{Errc::InvalidChannel};
        Kivo::ChannelStatistics figures{};
        if (read == nullptr || read(peer_, channel, &figures, sizeof figures) != 0)
            return Error{Errc::NotSupported};
        return figures;
    }

    /// Queues a packet on a channel; it leaves with the next Host::Service
    /// or Host::Flush. Takes the packet whatever the result.
    /// @param channel the channel, below ChannelCount().
    /// @param packet the packet, moved in; a packet longer than one datagram
    ///               goes as reliable fragments.
    /// @return success when queued; when refused, the library's reason
    ///         (Errc::NotConnected, Errc::InvalidChannel,
    ///         Errc::PacketTooLong, Errc::Closing, Errc::NoMemory) or
    ///         Errc::EmptyHandle, the packet then destroyed.
    Status Send(uint8 channel, Packet packet) const {
        if (peer_ == nullptr || !packet)
            return Error{Errc::EmptyHandle};
        if (auto checked = KIVO_CPP_OPERATION(kivo_, SendPacketChecked)) {
            Kivo::SendRefusal refusal = checked(peer_, channel, packet.Get());
            if (refusal != Kivo::SendRefusal::None)
                return Error{FromRefusal(refusal)};
        } else if (kivo_->SendPacket(peer_, channel, packet.Get()) != 0) {
            return Error{RefusalReason(channel, packet.Size())};
        }
        packet.Release(); // queued: the library holds it now
        return {};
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
            return packet.error();
        return Send(channel, std::move(*packet));
    }

    /// Ends the connection gracefully: drops what is queued, sends an
    /// acknowledged Disconnect, and reports a Disconnect event when the
    /// other side acknowledges it or gives no answer through the
    /// retransmissions. A peer still connecting is told at once and freed
    /// without an event. Does nothing on an empty handle.
    void Disconnect() const {
        if (peer_ != nullptr)
            kivo_->DisconnectPeer(peer_);
    }
    /// Ends the connection once everything queued has been sent and
    /// acknowledged, then as Disconnect(); packets sent afterwards are
    /// refused with Errc::Closing. Bounded by the connection's time-out.
    /// @return success, Errc::NotConnected for a peer not connected,
    ///         Errc::NotSupported with a library that has no such operation.
    Status DisconnectLater() const {
        auto later = KIVO_CPP_OPERATION(kivo_, DisconnectPeerLater);
        if (peer_ == nullptr)
            return Error{Errc::EmptyHandle};
        if (later == nullptr)
            return Error{Errc::NotSupported};
        return later(peer_) == 0 ? Status{} : Status{Error{Errc::NotConnected}};
    }
    /// How the slot's last connection ended: read it at the Disconnect event.
    /// @return the reason and the figures at the end.
    Result<PeerEnd> End() const {
        return detail::ReadRecord<PeerEnd>(peer_, KIVO_CPP_OPERATION(kivo_, GetPeerEnd));
    }
    /// Sets how long this connection may go unheard before it is given up.
    /// @param timeout above 0 and below a day.
    /// @return success, Errc::InvalidArgument for a value out of range or a
    ///         free slot, Errc::NotSupported with an older library.
    Status SetTimeout(std::chrono::milliseconds timeout) const {
        auto set = KIVO_CPP_OPERATION(kivo_, SetPeerTimeout);
        if (peer_ == nullptr)
            return Error{Errc::EmptyHandle};
        if (set == nullptr)
            return Error{Errc::NotSupported};
        return set(peer_, detail::Milliseconds(timeout)) == 0 ? Status{} : Status{Error{Errc::InvalidArgument}};
    }
    /// Ends the connection at once: sends one unacknowledged Disconnect
    /// right away and frees the slot. No event follows. Does nothing on an
    /// empty handle.
    void DisconnectNow() const {
        if (peer_ != nullptr)
            kivo_->DisconnectPeerNow(peer_);
    }
    /// Frees the slot without telling the other side. No event follows.
    /// Does nothing on an empty handle.
    void Reset() const {
        if (peer_ != nullptr)
            kivo_->ResetPeer(peer_);
    }
    /// Queues a Ping on a connected peer, to measure the round trip now.
    /// Does nothing on an empty handle.
    void Ping() const {
        if (peer_ != nullptr)
            kivo_->PingPeer(peer_);
    }
    /// Sets the packet throttle's interval and steps, here and (in one
    /// unacknowledged command) on the other side. Does nothing on an empty
    /// handle.
    /// @param interval length of a measuring interval.
    /// @param acceleration how far the throttle opens per fast sample, of 32.
    /// @param deceleration how far it closes per slow sample, of 32.
    void ConfigureThrottle(std::chrono::milliseconds interval, uint32 acceleration, uint32 deceleration) const {
        if (peer_ != nullptr)
            kivo_->ConfigurePeerThrottle(peer_, detail::Milliseconds(interval), acceleration, deceleration);
    }

    /// A duration as the library's unsigned 32-bit milliseconds: below 0
    /// gives 0, beyond 2^32 - 1 gives 2^32 - 1.
    /// @param duration the duration.
    /// @return milliseconds.
    static uint32 ClampMilliseconds(std::chrono::milliseconds duration) { return detail::Milliseconds(duration); }

private:
    static Errc FromRefusal(Kivo::SendRefusal refusal) {
        switch (refusal) {
        case Kivo::SendRefusal::None: return Errc::None;
        case Kivo::SendRefusal::NotConnected: return Errc::NotConnected;
        case Kivo::SendRefusal::InvalidChannel: return Errc::InvalidChannel;
        case Kivo::SendRefusal::PacketTooLong: return Errc::PacketTooLong;
        case Kivo::SendRefusal::Closing: return Errc::Closing;
        case Kivo::SendRefusal::NoMemory: return Errc::NoMemory;
        }
        return Errc::Refused; // a reason added after this header
    }

    // Why a library without SendPacketChecked said -1, from what SendPacket
    // checks.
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

/// What Host::ServiceDue answers when nothing is due until a datagram
/// arrives.
inline constexpr std::chrono::milliseconds NothingDue = std::chrono::milliseconds::max();

/// Owns one Kivo::Host: move-only, destroys it when it goes (nothing more
/// is sent then; connected peers find out by their own time-outs).
class Host {
public:
    /// An empty owner.
    Host() = default;
    /// Takes a host.
    /// @param kivo the interface object that made it; without one the owner
    ///             is empty (and the host is not destroyed).
    /// @param host the host, or null for an empty owner.
    Host(KivoInstance* kivo, Kivo::Host* host) : kivo_(kivo), host_(kivo != nullptr ? host : nullptr) {}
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
    /// @return the host, still owned here; null for an empty owner.
    Kivo::Host* Get() const { return host_; }
    /// @return the interface object the host was made with; null for an
    ///         empty owner that never held one.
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
    /// Starts a connection to an address of either family.
    /// @param address where the other host listens.
    /// @param channelCount channels, as Connect(const Address&, uint32).
    /// @return the peer; Errc::NoFreePeer; Errc::InvalidArgument when the
    ///         host's socket cannot reach the address's family (IPv6 from an
    ///         IPv4 host); Errc::NotSupported with an older library.
    Result<Peer> Connect(const Endpoint& address, uint32 channelCount) {
        if (host_ == nullptr)
            return Error{Errc::EmptyHandle};
        auto connect = KIVO_CPP_OPERATION(kivo_, ConnectHostTo);
        if (connect == nullptr)
            return Error{Errc::NotSupported};
        Kivo::Peer* peer = connect(host_, &address, channelCount);
        if (peer == nullptr)
            return Error{Reaches(address) ? Errc::NoFreePeer : Errc::InvalidArgument};
        return Peer(kivo_, peer);
    }
    /// Resolves a name in both families and connects to the first of its
    /// addresses that answers: IPv6 first, the next address
    /// Kivo::ConnectRaceDelay later while none has, each sent the Connect by
    /// the one peer slot (Kivo.h, KivoExtensions::ConnectHostByName). The
    /// resolver may block.
    /// @param name a host name or address literal, with or without a port
    ///             ("example.com", "example.com:7000", "[::1]:7000").
    /// @param defaultPort the port when the name has none.
    /// @param channelCount channels, as Connect(const Address&, uint32).
    /// @return the peer; Errc::AddressNotResolved when the name gives no
    ///         address the host's socket can reach; Errc::NoFreePeer;
    ///         Errc::NotSupported with an older library.
    Result<Peer> ConnectByName(const std::string& name, uint16 defaultPort, uint32 channelCount) {
        if (host_ == nullptr)
            return Error{Errc::EmptyHandle};
        auto connect = KIVO_CPP_OPERATION(kivo_, ConnectHostByName);
        auto resolve = KIVO_CPP_OPERATION(kivo_, ResolveEndpoints);
        if (connect == nullptr || resolve == nullptr)
            return Error{Errc::NotSupported};
        Kivo::Peer* peer = connect(host_, name.c_str(), defaultPort, channelCount);
        if (peer != nullptr)
            return Peer(kivo_, peer);
        Endpoint found[Kivo::ConnectRaceLimit];
        const int32 count = resolve(name.c_str(), defaultPort, found, Kivo::ConnectRaceLimit);
        for (int32 i = 0; i < count; ++i)
            if (Reaches(found[i]))
                return Error{Errc::NoFreePeer};
        return Error{Errc::AddressNotResolved};
    }

    /// Makes the host secure, before it has any connection: from then on it
    /// speaks only the secure protocol (docs/security.md).
    /// @param options its identity, its backend key.
    /// @return success; Errc::SecureFailed when the library has no secure
    ///         mode, the key file cannot be used or the host has connections
    ///         (the log says which); Errc::NotSupported with an older library.
    Status MakeSecure(const SecureOptions& options) {
        if (host_ == nullptr)
            return Error{Errc::EmptyHandle};
        auto set = KIVO_CPP_OPERATION(kivo_, SetHostSecure);
        if (set == nullptr)
            return Error{Errc::NotSupported};
        Kivo::SecureHostSettings settings{};
        settings.secretKeyFile = options.secretKeyFile.empty() ? nullptr : options.secretKeyFile.c_str();
        settings.backendKey = options.backendKey ? options.backendKey->data() : nullptr;
        settings.publicAddress = options.publicAddress;
        settings.cookiePeriod = uint32(std::clamp<std::chrono::seconds::rep>(options.cookiePeriod.count(), 0, 86400));
        return set(host_, &settings, sizeof settings) == 0 ? Status{} : Status{Error{Errc::SecureFailed}};
    }

    /// Starts a secure connection from a secure host (MakeSecure). Its
    /// Connect event comes once the server has proved the pinned key and
    /// the keys are agreed; a refused attempt ends with a Disconnect event
    /// whose Peer::End() says DisconnectReason::Refused and why.
    /// @param address the server.
    /// @param channelCount 1 to 255.
    /// @param serverKey the server's public key to pin, or none.
    /// @param token a connect token from the backend, or empty.
    /// @return the peer; Errc::NoFreePeer; Errc::InvalidArgument for a host
    ///         that is not secure, a channel count or token out of range;
    ///         Errc::NotSupported with an older library.
    Result<Peer> ConnectSecure(const Address& address, uint32 channelCount, const std::optional<SecureKey>& serverKey,
                               std::span<const uint8> token = {}) {
        return StartSecure(KIVO_CPP_OPERATION(kivo_, ConnectHostSecure), address, true, channelCount, serverKey, token);
    }
    /// ConnectSecure to an address of either family.
    /// @param address the server.
    /// @param channelCount 1 to 255.
    /// @param serverKey the server's public key to pin, or none.
    /// @param token a connect token from the backend, or empty.
    /// @return as ConnectSecure(const Address&, ...); also
    ///         Errc::InvalidArgument for a family the host cannot reach.
    Result<Peer> ConnectSecure(const Endpoint& address, uint32 channelCount, const std::optional<SecureKey>& serverKey,
                               std::span<const uint8> token = {}) {
        return StartSecure(KIVO_CPP_OPERATION(kivo_, ConnectHostSecureTo), address, Reaches(address), channelCount,
                           serverKey, token);
    }

    /// @return true when the host is secure (MakeSecure).
    bool Secure() const {
        auto figures = KIVO_CPP_OPERATION(kivo_, GetHostSecureFigures);
        Kivo::SecureFigures read{};
        return host_ != nullptr && figures != nullptr && figures(host_, &read, sizeof read) == 0;
    }
    /// What a secure host counted: cookies, handshakes, datagrams dropped.
    /// @return the figures; Errc::NotSupported for a host that is not secure.
    Result<Kivo::SecureFigures> SecureFigures() const {
        return detail::ReadRecord<Kivo::SecureFigures>(host_, KIVO_CPP_OPERATION(kivo_, GetHostSecureFigures));
    }

    /// Sends what is due, reads what arrived, and waits up to the time-out
    /// for an event. Returns at most one event per call.
    /// @param timeout how long to wait at most; 0 does the work that is due
    ///                and returns at once; below 0 counts as 0, beyond
    ///                2^32 - 1 ms as 2^32 - 1 ms.
    /// @return the event (type None when the time-out passed without one),
    ///         or Errc::ServiceFailed with the system's error when the socket
    ///         failed (garbage datagrams and one peer's failed send are not
    ///         failures; the library has also told its log handler, or the
    ///         standard error stream).
    Result<Event> Service(std::chrono::milliseconds timeout) {
        if (host_ == nullptr)
            return Error{Errc::EmptyHandle};
        Kivo::Event raw{};
        if (kivo_->ServiceHost(host_, &raw, detail::Milliseconds(timeout)) < 0)
            return Error{Errc::ServiceFailed, detail::LastSystemError(kivo_)};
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
    /// Does nothing on an empty owner.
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
    /// destroyed when none did (and by an empty owner).
    /// @param channel the channel.
    /// @param packet the packet, moved in.
    void Broadcast(uint8 channel, Packet packet) {
        if (host_ == nullptr || !packet)
            return;
        kivo_->BroadcastPacket(host_, channel, packet.Release());
    }

    /// Changes the host's bandwidths; the next once-a-second pass shares
    /// them out and tells the peers. Does nothing on an empty owner.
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
        auto set = KIVO_CPP_OPERATION(kivo_, SetHostReceiveLimit);
        if (host_ == nullptr)
            return Error{Errc::EmptyHandle};
        if (set == nullptr)
            return Error{Errc::NotSupported};
        if (set(host_, bytes) != 0)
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
        auto set = KIVO_CPP_OPERATION(kivo_, SetHostTimeouts);
        if (host_ == nullptr)
            return Error{Errc::EmptyHandle};
        if (set == nullptr)
            return Error{Errc::NotSupported};
        if (set(host_, detail::Milliseconds(connect), detail::Milliseconds(connected)) != 0)
            return Error{Errc::InvalidArgument};
        return {};
    }

    /// What this host holds of received data and what it turned away.
    /// @return the figures, or Errc::NotSupported with a library that has
    ///         no such operation.
    Result<HostReceiveFigures> ReceiveFigures() const {
        return detail::ReadRecord<HostReceiveFigures>(host_, KIVO_CPP_OPERATION(kivo_, GetHostReceiveFigures));
    }

    /// Sets how the host's connections started or accepted from now on carry
    /// reliable data: a larger window (agreed with peers that announce one),
    /// congestion control with pacing, and recovery from acknowledgements
    /// (Kivo.h, TransportSettings).
    /// @param settings the transport.
    /// @return success; Errc::InvalidArgument for a value out of range;
    ///         Errc::NotSupported with an older library.
    Status SetTransport(const Kivo::TransportSettings& settings) {
        if (host_ == nullptr)
            return Error{Errc::EmptyHandle};
        auto set = KIVO_CPP_OPERATION(kivo_, SetHostTransport);
        if (set == nullptr)
            return Error{Errc::NotSupported};
        return set(host_, &settings, sizeof settings) == 0 ? Status{} : Status{Error{Errc::InvalidArgument}};
    }

    /// The host's transport and the receive buffer the system gave its socket.
    /// @return the figures, Errc::EmptyHandle, or Errc::NotSupported with an
    ///         older library.
    Result<TransportFigures> Transport() const {
        return detail::ReadRecord<TransportFigures>(host_, KIVO_CPP_OPERATION(kivo_, GetHostTransport));
    }

    /// The host's figures: datagrams and bytes in and out, and the received
    /// datagrams it dropped, by kind. Counters only grow.
    /// @return the figures, Errc::EmptyHandle, or Errc::NotSupported when the
    ///         loaded library cannot tell.
    Result<HostStatistics> Statistics() const {
        return detail::ReadRecord<HostStatistics>(host_, KIVO_CPP_OPERATION(kivo_, GetHostStatistics));
    }

    /// The host's socket, to wait on in the program's own event loop (poll,
    /// epoll, libuv, asio): when it is readable, or ServiceDue() has passed,
    /// call Service(0ms) until it reports an event of type None. The socket
    /// stays the host's: do not read, write or close it.
    /// @return a file descriptor on POSIX, a SOCKET on Windows;
    ///         Errc::EmptyHandle, or Errc::NotSupported when the loaded
    ///         library does not hand it out.
    Result<Kivo::Socket> Socket() const {
        auto read = KIVO_CPP_OPERATION(kivo_, GetHostSocket);
        if (host_ == nullptr)
            return Error{Errc::EmptyHandle};
        Kivo::Socket socket = read != nullptr ? read(host_) : Kivo::InvalidSocket;
        if (socket == Kivo::InvalidSocket)
            return Error{Errc::NotSupported};
        return socket;
    }

    /// The address the host's socket is bound to, with the port the system
    /// picked when the host was made with port 0.
    /// @return the address, Errc::EmptyHandle, or Errc::NotSupported when the
    ///         loaded library (or the system) cannot tell.
    Result<Address> BoundAddress() const {
        auto read = KIVO_CPP_OPERATION(kivo_, GetHostAddress);
        if (host_ == nullptr)
            return Error{Errc::EmptyHandle};
        Address address{0, 0};
        if (read == nullptr || read(host_, &address) != 0)
            return Error{Errc::NotSupported, detail::LastSystemError(kivo_)};
        return address;
    }

    /// The address the host's socket is bound to in either family.
    /// @return the endpoint, Errc::EmptyHandle, or Errc::NotSupported when
    ///         the loaded library (or the system) cannot tell.
    Result<Endpoint> BoundEndpoint() const {
        auto read = KIVO_CPP_OPERATION(kivo_, GetHostEndpoint);
        if (host_ == nullptr)
            return Error{Errc::EmptyHandle};
        Endpoint endpoint{};
        if (read == nullptr || read(host_, &endpoint) != 0)
            return Error{Errc::NotSupported, detail::LastSystemError(kivo_)};
        return endpoint;
    }
    /// Whether the host's socket can send to the endpoint's family: an IPv4
    /// host reaches IPv4 alone, a host bound to [::] both, one bound to
    /// another IPv6 address IPv6 alone.
    /// @param address the endpoint.
    /// @return true when it can; false for an empty owner.
    bool Reaches(const Endpoint& address) const {
        Result<Endpoint> bound = BoundEndpoint();
        if (!bound)
            return host_ != nullptr && address.family == AddressFamily::IPv4;
        if (bound->family == AddressFamily::IPv4)
            return address.family == AddressFamily::IPv4;
        static constexpr uint8 Any[16] = {};
        return address.family == AddressFamily::IPv6 ||
               (address.family == AddressFamily::IPv4 && std::memcmp(bound->host, Any, sizeof Any) == 0);
    }

    /// How long the host can wait before its next Service call if no
    /// datagram arrives first: a resend, a ping, a time-out, or an event
    /// already waiting (then 0).
    /// @return the time, NothingDue when nothing is due until a datagram
    ///         arrives; Errc::EmptyHandle, or Errc::NotSupported when the
    ///         loaded library cannot tell.
    Result<std::chrono::milliseconds> ServiceDue() const {
        auto read = KIVO_CPP_OPERATION(kivo_, GetHostServiceDue);
        if (host_ == nullptr)
            return Error{Errc::EmptyHandle};
        if (read == nullptr)
            return Error{Errc::NotSupported};
        uint32 due = read(host_);
        return due == Kivo::NoServiceDue ? NothingDue : std::chrono::milliseconds(due);
    }

    /// Destroys the host now, if any; the owner is empty afterwards.
    void Reset() {
        if (host_ != nullptr)
            kivo_->DestroyHost(std::exchange(host_, nullptr));
    }

private:
    template <class Connect, class Where>
    Result<Peer> StartSecure(Connect connect, const Where& address, bool reachable, uint32 channelCount,
                             const std::optional<SecureKey>& serverKey, std::span<const uint8> token) {
        if (host_ == nullptr)
            return Error{Errc::EmptyHandle};
        if (connect == nullptr)
            return Error{Errc::NotSupported};
        if (channelCount < 1 || channelCount > Kivo::MaximumChannelCount ||
            token.size() > Kivo::ConnectTokenMaximumLength || !reachable)
            return Error{Errc::InvalidArgument};
        Kivo::SecureConnectSettings settings{serverKey ? serverKey->data() : nullptr,
                                             token.empty() ? nullptr : token.data(), uint32(token.size())};
        Kivo::Peer* peer = connect(host_, &address, channelCount, &settings, sizeof settings);
        if (peer == nullptr)
            return Error{Secure() ? Errc::NoFreePeer : Errc::InvalidArgument};
        return Peer(kivo_, peer);
    }

    KivoInstance* kivo_ = nullptr;
    Kivo::Host* host_ = nullptr;
};

/// How to make a host.
struct HostOptions {
    Address address{0, 0};      ///< Where to bind: host 0 = any local address, port 0 = the system picks.
    uint32 peerCount = 32;      ///< Peer slots, at most 65535: connections held at once, made or accepted.
    uint32 incomingBandwidth = 0; ///< Bytes per second the host can receive, 0 = unlimited.
    uint32 outgoingBandwidth = 0; ///< Bytes per second the host can send, 0 = unlimited.
    /// Where to bind in either family, instead of `address`: an IPv6 address
    /// makes one dual-stack socket (AnyEndpoint(), [::], takes IPv4 peers
    /// too, each seen as IPv4), an IPv4 one an IPv4 socket. Unset: `address`,
    /// an IPv4 socket as ever.
    std::optional<Endpoint> endpoint = std::nullopt;
};

// ---------------------------------------------------------------- library

/// What a log handler set with Library::SetLogHandler is called with: how
/// important the diagnostic is, the system's error behind it (false when
/// none), and one line of text without its line end, valid during the call.
using LogFunction = std::function<void(LogLevel level, std::error_code systemError, std::string_view message)>;

/// Owns the library's start: move-only; starts the network layer when made
/// and stops it when it goes. Destroy every Host first.
class Library {
public:
    /// An empty owner.
    Library() = default;
    /// Stops the network layer, if started here, and removes a log handler
    /// set here.
    ~Library() { Reset(); }
    /// Takes the other's start and log handler; the other is empty afterwards.
    /// @param other the owner to empty.
    Library(Library&& other) noexcept
        : kivo_(std::exchange(other.kivo_, nullptr)), log_(std::move(other.log_)) {}
    /// Stops this one's network layer and takes the other's.
    /// @param other the owner to empty.
    /// @return this owner.
    Library& operator=(Library&& other) noexcept {
        if (this != &other) {
            Reset();
            kivo_ = std::exchange(other.kivo_, nullptr);
            log_ = std::move(other.log_);
        }
        return *this;
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    /// Loads the library file at run time (KivoLoader.h) and starts it.
    /// Interface objects cannot be destroyed, so the process keeps one per
    /// library file it loaded: loading the same file again starts the same
    /// interface object rather than making another.
    /// @param fileName the file, by default Kivo::LibraryFileName.
    /// @return the started library, or Errc::InvalidArgument for a null name,
    ///         Errc::LibraryNotFound,
    ///         Errc::FactoryMissing, Errc::FactoryFailed or
    ///         Errc::InitializeFailed.
    static Result<Library> Load(const char* fileName = Kivo::LibraryFileName) {
        if (fileName == nullptr)
            return Error{Errc::InvalidArgument};
        Loaded* known = FindLoaded(fileName);
        if (known != nullptr)
            return Start(known->kivo);
        Kivo::ModuleHandle module = nullptr;
        KivoInstance* kivo = nullptr;
        Kivo::int32 result = Kivo::LoadInterface(&module, &kivo, fileName);
        if (result < 0)
            return Error{module == nullptr ? Errc::LibraryNotFound : Errc::FactoryMissing};
        if (result == 0 || kivo == nullptr)
            return Error{Errc::FactoryFailed};
        Remember(module, kivo);
        return Start(kivo);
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
            return Error{Errc::InitializeFailed, detail::LastSystemError(kivo)};
        Library library;
        library.kivo_ = kivo;
        return library;
    }

    /// @return true when started.
    explicit operator bool() const { return kivo_ != nullptr; }
    /// @return the interface object, for the operations this layer does not
    ///         wrap; null for an empty owner.
    KivoInstance* Interface() const { return kivo_; }

    /// Makes a host: one UDP socket and a fixed table of peer slots.
    /// @param options where to bind, how many slots, the bandwidths.
    /// @return the host; Errc::InvalidArgument for more than 65535 slots;
    ///         Errc::HostFailed when the socket could not be made or bound,
    ///         with the system's error, whose message says "port in use" or
    ///         "address not local" when that was the cause.
    Result<Host> CreateHost(const HostOptions& options) const {
        if (kivo_ == nullptr)
            return Error{Errc::EmptyHandle};
        if (options.peerCount > 0xFFFF)
            return Error{Errc::InvalidArgument};
        Kivo::Host* host = nullptr;
        if (options.endpoint) {
            auto create = KIVO_CPP_OPERATION(kivo_, CreateHostAt);
            if (create == nullptr)
                return Error{Errc::NotSupported};
            host = create(&*options.endpoint, options.peerCount, options.incomingBandwidth, options.outgoingBandwidth);
        } else {
            host = kivo_->CreateHost(&options.address, options.peerCount, options.incomingBandwidth,
                                     options.outgoingBandwidth);
        }
        if (host == nullptr)
            return Error{Errc::HostFailed, detail::LastSystemError(kivo_)};
        return Host(kivo_, host);
    }

    /// Makes a packet of the given bytes, copied in.
    /// @param bytes the payload.
    /// @param delivery how it is to travel.
    /// @return the packet, or Errc::PacketTooLong.
    Result<Packet> CreatePacket(std::span<const std::byte> bytes, Delivery delivery) const {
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
        if (name == nullptr)
            return Error{Errc::InvalidArgument};
        Address address{0, port};
        if (kivo_->SetAddressHost(&address, name) != 0)
            return Error{Errc::AddressNotResolved};
        return address;
    }

    /// Resolves a name in both families, in the order to try them: IPv6 and
    /// IPv4 interleaved, IPv6 first (RFC 8305), each family in the
    /// resolver's order. An address literal needs no resolver; the name may
    /// carry a port ("example.com:7000", "[::1]:7000"). The resolver may
    /// block.
    /// @param name the name.
    /// @param defaultPort the port when the name has none.
    /// @return the addresses (at least one), Errc::AddressNotResolved, or
    ///         Errc::NotSupported with an older library.
    Result<std::vector<Endpoint>> ResolveAll(const std::string& name, uint16 defaultPort) const {
        if (kivo_ == nullptr)
            return Error{Errc::EmptyHandle};
        auto resolve = KIVO_CPP_OPERATION(kivo_, ResolveEndpoints);
        if (resolve == nullptr)
            return Error{Errc::NotSupported};
        std::vector<Endpoint> found(16);
        const int32 count = resolve(name.c_str(), defaultPort, found.data(), uint32(found.size()));
        if (count <= 0)
            return Error{Errc::AddressNotResolved};
        found.resize(std::size_t(count));
        return found;
    }
    /// Reads an address literal of either family without the resolver:
    /// "127.0.0.1:5000", "[::1]:5000", or a bare "::1" or "10.0.0.7" that
    /// takes defaultPort.
    /// @param text the literal.
    /// @param defaultPort the port of a bare address.
    /// @return the endpoint, Errc::InvalidArgument for text that is no
    ///         literal, or Errc::NotSupported with an older library.
    Result<Endpoint> ParseEndpoint(std::string_view text, uint16 defaultPort) const {
        if (kivo_ == nullptr)
            return Error{Errc::EmptyHandle};
        auto parse = KIVO_CPP_OPERATION(kivo_, ParseEndpoint);
        if (parse == nullptr)
            return Error{Errc::NotSupported};
        char zeroEnded[Kivo::EndpointTextLength];
        if (text.size() >= sizeof zeroEnded)
            return Error{Errc::InvalidArgument};
        std::memcpy(zeroEnded, text.data(), text.size());
        zeroEnded[text.size()] = '\0';
        Endpoint endpoint{};
        if (parse(zeroEnded, defaultPort, &endpoint) != 0)
            return Error{Errc::InvalidArgument};
        return endpoint;
    }
    /// An endpoint as ParseEndpoint reads it: "127.0.0.1:5000" or
    /// "[2001:db8::1]:5000".
    /// @param endpoint the endpoint.
    /// @return the text; empty for an endpoint of no family, an empty
    ///         owner, or an older library.
    std::string ToString(const Endpoint& endpoint) const {
        auto format = KIVO_CPP_OPERATION(kivo_, FormatEndpoint);
        char text[Kivo::EndpointTextLength];
        if (format == nullptr || format(&endpoint, text, sizeof text) < 0)
            return std::string();
        return text;
    }

    /// Reads a server's public key: the line kivo-keygen prints
    /// ("kivo-ed25519-public:..."), or the path of a file holding it.
    /// @param textOrPath the line or the path.
    /// @return the key; Errc::SecureFailed when it is neither (the log says
    ///         why); Errc::NotSupported with an older library.
    Result<SecureKey> ReadPublicKey(const std::string& textOrPath) const {
        if (kivo_ == nullptr)
            return Error{Errc::EmptyHandle};
        auto read = KIVO_CPP_OPERATION(kivo_, ReadPublicKey);
        if (read == nullptr)
            return Error{Errc::NotSupported};
        SecureKey key{};
        if (read(textOrPath.c_str(), key.data()) != 0)
            return Error{Errc::SecureFailed};
        return key;
    }

    /// The library clock, one for the whole process, which the hosts' timers
    /// run on. It counts milliseconds from an arbitrary start and wraps from
    /// 2^32 - 1 ms (about 49.7 days) to 0, so compare two readings by their
    /// difference modulo 2^32 when a program runs that long.
    /// @return the clock; 0 ms for an empty owner.
    std::chrono::milliseconds Time() const {
        return std::chrono::milliseconds(kivo_ != nullptr ? kivo_->GetTime() : 0);
    }

    /// The system's error of the library's last failed system call (making
    /// or binding a host's socket, sending, receiving).
    /// @return the error in the system category; false when there was none,
    ///         for an empty owner, and with a library that cannot tell.
    std::error_code LastSystemError() const {
        int32 code = detail::LastSystemError(kivo_);
        return code != 0 ? std::error_code(code, std::system_category()) : std::error_code();
    }

    /// Sends the library's diagnostics to a function instead of the standard
    /// error stream, for every host of this loaded library. There is one
    /// handler per loaded library: setting one (through any Library over the
    /// same interface) replaces the one before. This owner keeps the
    /// function; it removes it again (diagnostics go to the standard error
    /// stream) on ClearLogHandler, Reset or when it goes.
    /// @param handler called once per diagnostic, on the thread that made
    ///                the library call; it must not call into the library
    ///                nor throw (a throw ends the program).
    /// @param level the least important level handed on; the others are dropped.
    /// @return success, Errc::EmptyHandle, Errc::InvalidArgument for an empty
    ///         function, or Errc::NotSupported when the loaded library
    ///         has no log hook.
    Status SetLogHandler(LogFunction handler, LogLevel level = LogLevel::Info) {
        auto set = KIVO_CPP_OPERATION(kivo_, SetLogHandler);
        if (kivo_ == nullptr)
            return Error{Errc::EmptyHandle};
        if (!handler)
            return Error{Errc::InvalidArgument};
        if (set == nullptr)
            return Error{Errc::NotSupported};
        // The new function is in place before the old one goes, so the
        // library never holds a context that has been freed.
        auto replacement = std::make_unique<LogFunction>(std::move(handler));
        set(&Deliver, replacement.get(), level);
        log_ = std::move(replacement);
        return {};
    }
    /// Removes the log handler this owner set, if any: diagnostics go to the
    /// standard error stream again.
    void ClearLogHandler() {
        if (log_ == nullptr)
            return;
        if (auto set = KIVO_CPP_OPERATION(kivo_, SetLogHandler))
            set(nullptr, nullptr, LogLevel::Warning);
        log_.reset();
    }

    /// Removes the log handler set here, then stops the network layer now,
    /// if started here; the owner is empty afterwards.
    void Reset() {
        ClearLogHandler();
        if (kivo_ != nullptr)
            std::exchange(kivo_, nullptr)->Deinitialize();
    }

private:
    static void Deliver(void* context, LogLevel level, int32 systemError, const char* message) noexcept {
        std::error_code code = systemError != 0 ? std::error_code(systemError, std::system_category())
                                                : std::error_code();
        (*static_cast<const LogFunction*>(context))(level, code, message != nullptr ? message : "");
    }

    // The interface objects Load made, one per library file. They cannot be
    // destroyed and live until the process ends; this table, in static
    // storage, is what holds them.
    struct Loaded {
        Kivo::ModuleHandle module;
        KivoInstance* kivo;
    };
    static constexpr std::size_t MaximumLoaded = 16;
    static Loaded* LoadedTable() {
        static Loaded table[MaximumLoaded] = {};
        return table;
    }
    // The entry of a library file loaded before (by whatever name), or null.
    static Loaded* FindLoaded(const char* fileName) {
#if defined(_WIN32)
        Kivo::ModuleHandle module = nullptr;
        if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, fileName, &module))
            return nullptr;
#else
        Kivo::ModuleHandle module = dlopen(fileName, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (module == nullptr)
            return nullptr;
        dlclose(module); // only asked; LoadInterface holds the reference that keeps it
#endif
        Loaded* table = LoadedTable();
        for (std::size_t i = 0; i < MaximumLoaded && table[i].kivo != nullptr; ++i)
            if (table[i].module == module)
                return &table[i];
        return nullptr;
    }
    static void Remember(Kivo::ModuleHandle module, KivoInstance* kivo) {
        Loaded* table = LoadedTable();
        for (std::size_t i = 0; i < MaximumLoaded; ++i) {
            if (table[i].kivo == nullptr) {
                table[i] = Loaded{module, kivo};
                return;
            }
        }
        // More library files than entries: the object still lives until the
        // process ends, it is only not found again by a later Load.
    }

    KivoInstance* kivo_ = nullptr;
    std::unique_ptr<LogFunction> log_;
};

} // namespace KivoCpp

/// The former name of namespace KivoCpp. Deprecated: it differs from the
/// records' namespace Kivo only by case, and goes in the next major version.
/// (A namespace alias cannot carry [[deprecated]]; define
/// KIVO_CPP_NO_OLD_NAMESPACE to check that a program no longer uses it.)
#if !defined(KIVO_CPP_NO_OLD_NAMESPACE)
namespace kivo = KivoCpp;
#endif

#undef KIVO_CPP_OPERATION

#endif // KIVO_CPP_H
