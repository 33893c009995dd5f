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

// What the plain host asks of the system for its socket.
inline constexpr uint32 PlainReceiveBuffer = 262144;

} // namespace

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
    const bool plain = wanted.maximumWindow == MaximumWindowSize && wanted.congestionControl == CongestionControl::None;
    if (!plain && host->slots.transports == nullptr) {
        auto* transports =
            static_cast<SlotTransport*>(TryAllocateMemory(uint32(sizeof(SlotTransport) * host->peerCount)));
        if (transports == nullptr)
            return -1;
        std::memset(transports, 0, sizeof(SlotTransport) * size_t(host->peerCount));
        host->slots.transports = transports;
    }
    // The socket holds what a window can put in flight at once, twice over.
    uint32 buffer = wanted.receiveBuffer;
    if (buffer == 0) {
        const uint64_t twice = 2 * uint64_t(wanted.maximumWindow);
        buffer = twice > PlainReceiveBuffer ? uint32(twice) : PlainReceiveBuffer;
    }
    if (SetSocketReceiveBuffer(host->socket, buffer) != 0)
        LogFormatted(LogLevel::Warning, GetLastSystemError(), "The system refused a receive buffer of %u bytes",
                     unsigned(buffer));
    host->slots.transport = wanted;
    return 0;
}

int32 GetHostTransport(const Host* host, TransportFigures* figures, uint32 figuresSize) {
    if (figures == nullptr || figuresSize < sizeof(uint32))
        return -1;
    TransportFigures read{host->slots.transport.maximumWindow, host->slots.transport.congestionControl,
                          GetSocketReceiveBuffer(host->socket), ReceiveBufferCeiling()};
    std::memcpy(figures, &read, figuresSize < sizeof read ? figuresSize : sizeof read);
    return 0;
}

} // namespace Kivo
