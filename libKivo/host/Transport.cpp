// A host's transport settings (host/Transport.h).
#include "host/Transport.h"

#include "core/Memory.h"
#include "host/Host.h"
#include "peer/Congestion.h"
#include "platform/Log.h"
#include "platform/Platform.h"

#include <cstring>

namespace Kivo {

namespace {

// What a host of a few slots asks of the system for its socket.
inline constexpr uint32 PlainReceiveBuffer = 262144;
// Caps the slots' part alone, which reaches it at 4096 slots of 8192 bytes each.
inline constexpr uint64_t LargestSlotsShare = 32u << 20;

} // namespace

// With a window of 32768, 10 slots come to 81920 bytes and get the plain 262144, 1000 slots get
// 8192000, and 5000 slots stop at 33554432. The sums are 64-bit; the result fits 32 bits as long
// as the window is at most LargestWindowSize, whose double is also 32 MiB.
uint32 ReceiveBufferFor(uint32 peerCount, uint32 window) {
    uint64_t slots = uint64_t(peerCount) * MaximumWindowSize / 4;
    slots = slots < LargestSlotsShare ? slots : LargestSlotsShare;
    const uint64_t flight = 2 * uint64_t(window);
    uint64_t wanted = flight > slots ? flight : slots;
    wanted = wanted > PlainReceiveBuffer ? wanted : PlainReceiveBuffer;
    return uint32(wanted);
}

// A refusal is not passed on, so SetHostTransport still succeeds with whatever buffer the socket
// has.
void AskReceiveBuffer(Host* host, uint32 bytes) {
    if (SetSocketReceiveBuffer(host->socket, bytes) != 0)
        LogFormatted(LogLevel::Warning, GetLastSystemError(), "The system refused a receive buffer of %u bytes",
                     unsigned(bytes));
}

int32 SetHostTransport(Host* host, const TransportSettings* settings, uint32 settingsSize) {
    if (settings == nullptr || settingsSize < sizeof(TransportSettings))
        return -1;
    TransportSettings wanted;
    std::memcpy(&wanted, settings, sizeof wanted);
    if (wanted.maximumWindow < MaximumWindowSize || wanted.maximumWindow > LargestWindowSize ||
        (wanted.congestionControl != CongestionControl::None && wanted.congestionControl != CongestionControl::Model))
        return -1;
    // Announced in whole units of the handshake's field.
    wanted.maximumWindow = wanted.maximumWindow > MaximumWindowSize ? LargeWindowOf(wanted.maximumWindow)
                                                                    : MaximumWindowSize;
    // Tested after the rounding above. A host that stays plain never gets the per-slot table; one
    // that returns to plain settings keeps the table it has, and a later call reuses it.
    const bool plain = wanted.maximumWindow == MaximumWindowSize && wanted.congestionControl == CongestionControl::None;
    if (!plain && host->slots.transports == nullptr) {
        auto* transports =
            static_cast<SlotTransport*>(TryAllocateMemory(uint32(sizeof(SlotTransport) * host->peerCount)));
        if (transports == nullptr)
            return -1;
        std::memset(transports, 0, sizeof(SlotTransport) * size_t(host->peerCount));
        host->slots.transports = transports;
    }
    // Uses the rounded window, the one peers are told, not the figure the caller passed.
    const uint32 buffer =
        wanted.receiveBuffer != 0 ? wanted.receiveBuffer : ReceiveBufferFor(host->peerCount, wanted.maximumWindow);
    AskReceiveBuffer(host, buffer);
    // Stored last, so a refused value or a failed allocation leaves the previous settings in
    // force.
    host->slots.transport = wanted;
    return 0;
}

int32 GetHostTransport(const Host* host, TransportFigures* figures, uint32 figuresSize) {
    if (figures == nullptr || figuresSize < sizeof(uint32))
        return -1;
    TransportFigures read{host->slots.transport.maximumWindow, host->slots.transport.congestionControl,
                          GetSocketReceiveBuffer(host->socket), ReceiveBufferCeiling()};
    // A size of 4 copies maximumWindow alone; a size above the record leaves the caller's
    // remaining bytes untouched.
    std::memcpy(figures, &read, figuresSize < sizeof read ? figuresSize : sizeof read);
    return 0;
}

} // namespace Kivo
