// Host lifetime, connecting, broadcast and bandwidth limits.
#include "host/Host.h"

#include "core/List.h"
#include "core/Memory.h"
#include "core/Packet.h"
#include "core/ServiceTime.h"
#include "host/SecureHost.h"
#include "host/Transport.h"
#include "peer/Congestion.h"
#include "peer/Peer.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "protocol/Protocol.h"

#include <cstdio>
#include <cstring>

namespace Kivo {

namespace {

// Says why the host's socket could not be made, or that it goes on without
// the receive buffer it asked for.
void ReportSocketSetup(const Endpoint* address, const SocketSetup& setup) {
    // `where` ends up as printable text in both cases: a null address and one that FormatEndpoint
    // cannot write both become "any address".
    char where[EndpointTextLength];
    if (address == nullptr || FormatEndpoint(address, where, sizeof where) < 0)
        std::snprintf(where, sizeof where, "any address");
    const char* cause = nullptr;
    // Only None leaves `cause` null, and it returns before the last log call, so a step added to
    // SocketStep needs a text here or a null would reach %s.
    switch (setup.failed) {
    case SocketStep::None:
        // A refused buffer matters only when no step failed: the socket works, so this is a
        // warning about a host that goes on.
        if (setup.bufferRefused)
            LogFormatted(LogLevel::Warning, setup.systemError,
                         "Host socket on %s keeps the system's receive buffer size: the larger one was refused", where);
        return;
    case SocketStep::NotStarted: cause = "the network layer is not started (Initialize)"; break;
    case SocketStep::Create: cause = "no socket could be made"; break;
    case SocketStep::Options: cause = "the socket could not be made non-blocking"; break;
    case SocketStep::Listen: cause = "the socket could not listen"; break;
    case SocketStep::Bind:
        cause = IsAddressInUse(setup.systemError)      ? "cannot bind: the port is in use"
                : IsAddressNotLocal(setup.systemError) ? "cannot bind: the address is not local"
                                                       : "cannot bind to the address";
        break;
    }
    // A warning: the caller learns of the failure from the null it gets, and
    // a program that sets no handler sees on its standard error only what
    // the library has always written there.
    LogFormatted(LogLevel::Warning, setup.systemError, "Cannot create a host on %s: %s", where, cause);
}

// A host on `bind`; `shown` is the address the log names, null for any.
Host* MakeHost(const Endpoint& bind, const Endpoint* shown, uint32 peerCount, uint32 incomingBandwidth,
               uint32 outgoingBandwidth) {
    // Larger tables would give two slots the same 16-bit id.
    if (peerCount > MaximumPeerCount) {
        LogFormatted(LogLevel::Warning, 0, "Cannot create a host of %u peer slots: at most %u", peerCount,
                     MaximumPeerCount);
        return nullptr;
    }
    // This block is not asked for zeroed, unlike the tables after it, so a field added to Host
    // needs a starting value in this function.
    Host* host = static_cast<Host*>(AllocateMemory(sizeof(Host)));
    host->peers = static_cast<Peer*>(AllocateZeroedMemory(peerCount, sizeof(Peer)));
    // One bit per slot in 64-bit words, rounded up: 64 slots take 127 / 64 = 1 word, 65 slots take
    // 128 / 64 = 2.
    host->slots.activeSlots = static_cast<uint64_t*>(AllocateZeroedMemory((peerCount + 63) / 64, sizeof(uint64_t)));
    host->sentInPass = static_cast<uint64_t*>(AllocateZeroedMemory((peerCount + 63) / 64, sizeof(uint64_t)));
    host->slots.dispatchMarks = static_cast<uint64_t*>(AllocateZeroedMemory((peerCount + 63) / 64, sizeof(uint64_t)));
    host->slots.visitMarks = static_cast<uint64_t*>(AllocateZeroedMemory((peerCount + 63) / 64, sizeof(uint64_t)));
    host->slots.holdings = static_cast<SlotHoldings*>(AllocateZeroedMemory(peerCount, sizeof(SlotHoldings)));
    host->slots.life = static_cast<SlotLife*>(AllocateZeroedMemory(peerCount, sizeof(SlotLife)));
    host->slots.statistics = static_cast<SlotStatistics*>(AllocateZeroedMemory(peerCount, sizeof(SlotStatistics)));
    host->slots.addresses = static_cast<SlotAddress*>(AllocateZeroedMemory(peerCount, sizeof(SlotAddress)));
    host->slots.secureSlots = nullptr;
    host->slots.transports = nullptr;
    // ConnectHostTo reads null here as a host without secure connections and then skips
    // StartSecureClient.
    host->secure = nullptr;
    SocketSetup setup;
    bool dualStack = false;
    // The socket is made after the slot tables but before the schedule and the send and receive
    // areas, so the failure branch has only the tables and the host to give back.
    host->socket = CreateHostSocket(&bind, &setup, &dualStack);
    // This runs on success too, because a refused receive buffer is reported for a socket that was
    // made.
    ReportSocketSetup(shown, setup);
    // The frees match the allocations above one for one. An allocation moved ahead of the socket
    // must be added here as well as in DestroyHost.
    if (host->socket == InvalidSocket) {
        FreeMemory(host->slots.addresses);
        FreeMemory(host->slots.statistics);
        FreeMemory(host->slots.life);
        FreeMemory(host->slots.holdings);
        FreeMemory(host->slots.dispatchMarks);
        FreeMemory(host->slots.visitMarks);
        FreeMemory(host->sentInPass);
        FreeMemory(host->slots.activeSlots);
        FreeMemory(host->peers);
        FreeMemory(host);
        return nullptr;
    }
    static constexpr uint8 Any[16] = {};
    // A host of many slots takes in more at once than the plain buffer holds.
    const uint32 buffer = ReceiveBufferFor(peerCount, MaximumWindowSize);
    // The size worked out for zero slots stands for the plain buffer, so a host whose own figure
    // is no higher makes no second request.
    if (buffer > ReceiveBufferFor(0, MaximumWindowSize))
        AskReceiveBuffer(host, buffer);
    host->family = bind.family == AddressFamily::IPv4 ? SocketFamily::IPv4 : SocketFamily::IPv6;
    // An IPv6 socket reaches IPv4 peers only if it is dual-stack and bound to the all-zero
    // address; bound to one particular IPv6 address it does not count as reaching them.
    host->reachesIPv4 = host->family == SocketFamily::IPv4 || (dualStack && std::memcmp(bind.host, Any, 16) == 0);
    host->reachesIPv6 = host->family == SocketFamily::IPv6;
    host->counters = HostCounters{};
    host->incomingBandwidth = incomingBandwidth;
    host->outgoingBandwidth = outgoingBandwidth;
    host->peerCount = peerCount;
    // ThrottleHostBandwidth subtracts this from its `now`, so the first period it measures runs
    // from the clock's zero and not from the host's creation.
    host->bandwidthThrottleEpoch = 0;
    host->lastPass = GetTime();
    host->recalculateBandwidthLimits = 0;
    host->slots.mtu = DefaultMtu;
    host->lastServicedPeer = host->peers;
    host->commandCount = 0;
    host->sendBatchCount = 0;
    host->sendAreas = static_cast<uint8*>(AllocateMemory(SendBatchSize * MaximumMtu));
    host->slots.outgoingRecords = RecordPool{nullptr, 0};
    host->slots.incomingRecords = RecordPool{nullptr, 0};
    host->slots.acknowledgementRecords = RecordPool{nullptr, 0};
    // The count must equal the bits set in dispatchMarks, which were just allocated as zeros;
    // CheckHost compares the two.
    host->slots.markedSlots = 0;
    host->slots.visitCount = 0;
    MakeDueHeap(&host->slots.schedule, peerCount);
    host->slots.transport = TransportSettings{MaximumWindowSize, CongestionControl::None, 0};
    host->slots.held = HostHoldings{};
    // This has to follow the clearing of `held`, which would wipe the limit again, and the setting
    // of peerCount, by which the guarantee is divided.
    SetHostReceiveLimit(host, DefaultHostReceiveLimit);
    host->slots.connectTimeout = DefaultConnectTimeout;
    host->slots.connectedTimeout = DefaultConnectedTimeout;
    host->receivedAddress = Endpoint{};
    host->receivedDataLength = 0;
    // A coalesced read can carry up to a 64 KiB run; the pages of an area
    // nothing fills are never touched.
    const bool coalesced = EnableReceiveCoalescing(host->socket);
    const uint32 areaSize = coalesced ? CoalescedBufferSize : ReceiveBufferSize;
    // Without coalescing, entry 0 reads into the host's own receivedData, so one area fewer is
    // allocated.
    const uint32 areaCount = coalesced ? ReceiveBatchSize : ReceiveBatchSize - 1;
    host->receiveAreas = static_cast<uint8*>(AllocateMemory(size_t(areaCount) * areaSize));
    for (uint32 i = 0; i < ReceiveBatchSize; ++i) {
        ReceivedDatagram& entry = host->received[i];
        // Without coalescing the areas are shifted by one: entry 1 starts at offset 0 and entry 2
        // at areaSize. With it, entry 0 starts at offset 0 and entry 1 at areaSize.
        entry.data = coalesced ? host->receiveAreas + size_t(i) * areaSize
                     : i == 0  ? host->receivedData
                               : host->receiveAreas + size_t(i - 1) * areaSize;
        entry.dataLength = areaSize;
        entry.length = 0;
        entry.address = Endpoint{};
        entry.segment = 0;
    }
    // Next equal to count means a batch handled whole, and the offset must then be 0, as
    // CheckReceiveBatch demands.
    host->receivedCount = 0;
    host->receivedNext = 0;
    host->receivedOffset = 0;
    host->receivePass = ReceivePass{0, false};
    for (uint32 i = 0; i < peerCount; ++i) {
        Peer* peer = &host->peers[i];
        peer->host = host;
        peer->incomingPeerId = uint16(i);
        peer->data = nullptr;
        // Zeroed memory is not an empty list: an empty one has its sentinel linked to itself. The
        // five queues are therefore made before ResetPeer gets the slot.
        ClearList(&peer->acknowledgements);
        ClearList(&peer->sentReliableCommands);
        ClearList(&peer->sentUnreliableCommands);
        ClearList(&peer->outgoingReliableCommands);
        ClearList(&peer->outgoingUnreliableCommands);
        ResetPeer(peer);
    }
    return host;
}

} // namespace

// A null address binds host 0 and port 0, yet is handed on as null so that the log says "any
// address".
Host* CreateHost(const Address* address, uint32 peerCount, uint32 incomingBandwidth, uint32 outgoingBandwidth) {
    const Endpoint bind = EndpointFromAddress(address != nullptr ? *address : Address{0, 0});
    return MakeHost(bind, address != nullptr ? &bind : nullptr, peerCount, incomingBandwidth, outgoingBandwidth);
}

Host* CreateHostAt(const Endpoint* address, uint32 peerCount, uint32 incomingBandwidth, uint32 outgoingBandwidth) {
    // For a null address this stays the all-zero IPv6 endpoint with port 0, which on a dual-stack
    // socket reaches both families.
    Endpoint bind{};
    bind.family = AddressFamily::IPv6;
    if (address != nullptr && !NormalizeEndpoint(*address, &bind)) {
        LogFormatted(LogLevel::Warning, 0, "Cannot create a host on an address of family %u",
                     unsigned(address->family));
        return nullptr;
    }
    return MakeHost(bind, address != nullptr ? &bind : nullptr, peerCount, incomingBandwidth, outgoingBandwidth);
}

// Every Peer pointer of the host dies with it, since the slots live in host->peers. The socket
// goes first, so nothing can be sent any more: peers that should hear of the end must be told
// before this call.
void DestroyHost(Host* host) {
    DestroySocket(host->socket);
    for (uint32 i = 0; i < host->peerCount; ++i)
        ResetPeer(&host->peers[i]);
    EndHostSecure(host);
    // The pools are emptied after the slots are reset, so that records a reset puts back into them
    // are freed as well.
    EmptyPool(&host->slots.outgoingRecords);
    EmptyPool(&host->slots.incomingRecords);
    EmptyPool(&host->slots.acknowledgementRecords);
    FreeMemory(host->receiveAreas);
    FreeMemory(host->sendAreas);
    FreeMemory(host->slots.addresses);
    FreeMemory(host->slots.transports);
    FreeMemory(host->slots.statistics);
    FreeMemory(host->slots.life);
    FreeMemory(host->slots.holdings);
    FreeMemory(host->slots.dispatchMarks);
    FreeMemory(host->slots.visitMarks);
    FreeDueHeap(&host->slots.schedule);
    FreeMemory(host->sentInPass);
    FreeMemory(host->slots.activeSlots);
    FreeMemory(host->peers);
    FreeMemory(host);
}

Peer* ConnectHost(Host* host, const Address* address, uint32 channelCount) {
    const Endpoint endpoint = EndpointFromAddress(*address);
    return ConnectHostTo(host, &endpoint, channelCount);
}

// Takes the lowest free slot, fills in its starting state and queues a Connect command. The peer
// returned is only Connecting. Null means an address that is unusable or out of the host's reach,
// no free slot, no random number or a failed secure start.
Peer* ConnectHostTo(Host* host, const Endpoint* address, uint32 channelCount) {
    Endpoint endpoint;
    if (!NormalizeEndpoint(*address, &endpoint) || !HostReaches(host, endpoint))
        return nullptr;
    // A count out of range is adjusted without an error: 0 becomes 1 and anything above the
    // maximum becomes the maximum. The caller can read the result in peer->channelCount.
    if (channelCount < 1)
        channelCount = 1;
    else if (channelCount > MaximumChannelCount)
        channelCount = MaximumChannelCount;

    Peer* peer = nullptr;
    for (uint32 i = 0; i < host->peerCount; ++i) {
        if (host->peers[i].state == PeerState::Disconnected) {
            peer = &host->peers[i];
            break;
        }
    }
    // The challenge ties every datagram of the connection to this slot, so it
    // must not be guessable: it comes from the system's random source, and
    // without one there is no connection.
    uint32 challenge = 0;
    // The slot is tested first, so a full host draws no random number.
    if (peer == nullptr || RandomUint32(&challenge) != 0)
        return nullptr;
    // A secure connection's key share is its own, made as it starts.
    if (host->secure != nullptr && !StartSecureClient(host, peer))
        return nullptr;

    // The null returns of this function all lie above this line. State and active bit change
    // together, because CheckHost wants the bit set on exactly the slots that are not
    // Disconnected.
    peer->state = PeerState::Connecting;
    ActivateSlot(peer);
    // The application holds the slot from here, and the attempt's time-out
    // runs from now.
    LifeOf(peer)->known = true;
    LifeOf(peer)->lastHeard = GetTime();
    // The slot gets its own copy, so a later SetHostTimeouts leaves this connection's time-out
    // alone; SetPeerTimeout changes it.
    LifeOf(peer)->connectedTimeout = host->slots.connectedTimeout;
    StartSlotStatistics(peer);
    SetPeerEndpoint(peer, endpoint);
    peer->channels = AllocateChannels(channelCount);
    peer->channelCount = channelCount;
    peer->challenge = challenge;
    // An outgoing bandwidth of 0 means no limit and gives the largest window.
    peer->windowSize = host->outgoingBandwidth == 0
                           ? MaximumWindowSize
                           : ClampWindow(WindowFromBandwidth(host->outgoingBandwidth));

    StartTransport(peer);
    Command command = MakeConnectCommand(ProtocolCommand::Connect, peer, OfferWindow(peer, peer->windowSize),
                                         host->incomingBandwidth, host->outgoingBandwidth);
    QueueOutgoingCommand(peer, &command, nullptr, 0, 0);
    return peer;
}

// `statisticsSize` is the size of the caller's structure. The shorter of the two sizes is copied,
// so a smaller structure gets the leading figures and a larger one keeps its tail untouched.
// Figures may therefore be added only at the end.
int32 GetHostStatistics(const Host* host, HostStatistics* statistics, uint32 statisticsSize) {
    if (statisticsSize < sizeof(uint64_t))
        return -1;
    const HostCounters& counted = host->counters;
    const HostHoldings& held = host->slots.held;
    // The values are given by position and must follow the order of the fields in HostStatistics.
    // Refusals for the limit, for the window and for failed allocations are added into one figure.
    const HostStatistics figures{counted.datagramsReceived,
                                 counted.bytesReceived,
                                 counted.datagramsSent,
                                 counted.bytesSent,
                                 counted.droppedTooLong,
                                 counted.droppedMalformed,
                                 counted.droppedUnknownPeer,
                                 counted.droppedBadChallenge,
                                 held.refused + held.windowRefused + held.allocationFailures,
                                 counted.sendFailures};
    std::memcpy(statistics, &figures, statisticsSize < sizeof figures ? statisticsSize : sizeof figures);
    return 0;
}

// Address cannot hold an IPv6 host, so a socket bound to a particular IPv6 address gives -1. One
// bound to the all-zero address is reported as host 0 with its port.
int32 GetHostAddress(const Host* host, Address* address) {
    Endpoint bound;
    if (GetHostEndpoint(host, &bound) != 0)
        return -1;
    static constexpr uint8 Any[16] = {};
    if (bound.family == AddressFamily::IPv6 && std::memcmp(bound.host, Any, sizeof Any) != 0)
        return -1;
    *address = bound.family == AddressFamily::IPv4 ? AddressFromEndpoint(bound) : Address{0, bound.port};
    return 0;
}

int32 GetHostEndpoint(const Host* host, Endpoint* address) { return GetSocketEndpoint(host->socket, address); }

// The address is written in both cases; -1 only says that the slot is Disconnected.
int32 GetPeerEndpoint(const Peer* peer, Endpoint* address) {
    *address = EndpointOf(peer);
    return peer->state == PeerState::Disconnected ? -1 : 0;
}

// Connects to the first usable candidate at once and leaves the others with the slot for later
// tries, all under one Peer.
Peer* ConnectHostToCandidates(Host* host, const Endpoint* candidates, uint32 count, uint32 channelCount) {
    SlotRace race{};
    // Candidates keep the caller's order, and one that is passed over takes no place: with a limit
    // of 4, a bad first entry still leaves room for the next four good ones.
    for (uint32 i = 0; i < count && race.count < ConnectRaceLimit; ++i) {
        Endpoint endpoint;
        if (NormalizeEndpoint(candidates[i], &endpoint) && HostReaches(host, endpoint) && !IsUnanswerable(endpoint))
            race.candidates[race.count++] = endpoint;
    }
    if (race.count == 0)
        return nullptr;
    Peer* peer = ConnectHostTo(host, &race.candidates[0], channelCount);
    // A single usable candidate needs no race record and is an ordinary connection.
    if (peer == nullptr || race.count == 1)
        return peer;
    race.started = 1;
    race.startedAt = GetTime();
    // `race` is a local that ends with this call, so the slot is given an allocated copy to own.
    SlotRace* kept = static_cast<SlotRace*>(AllocateMemory(sizeof(SlotRace)));
    *kept = race;
    AddressOf(peer)->race = kept;
    return peer;
}

Peer* ConnectHostByName(Host* host, const char* name, uint16 defaultPort, uint32 channelCount) {
    // There is room for twice what a race takes, because ConnectHostToCandidates may pass over
    // some of the addresses found.
    Endpoint found[ConnectRaceLimit * 2];
    const int32 count = ResolveEndpoints(name, defaultPort, found, ConnectRaceLimit * 2);
    if (count <= 0) {
        LogFormatted(LogLevel::Warning, 0, "Cannot connect to %s: the name does not resolve",
                     name != nullptr ? name : "(null)");
        return nullptr;
    }
    return ConnectHostToCandidates(host, found, uint32(count), channelCount);
}

// A packet that no peer took and nobody else refers to is destroyed here, so the caller must not
// touch it afterwards unless it holds a reference. What SendPacket returns is not looked at: a
// failure for one peer does not stop the others.
void BroadcastPacket(Host* host, uint8 channelId, Packet* packet) {
    for (uint32 i = 0; i < host->peerCount; ++i) {
        Peer* peer = &host->peers[i];
        if (peer->state == PeerState::Connected)
            SendPacket(peer, channelId, packet);
    }
    if (packet->referenceCount == 0)
        DestroyPacket(packet);
}

int32 SetHostReceiveLimit(Host* host, uint64_t bytes) {
    // The check comes before any change, so a refused limit leaves the old one in force.
    if (bytes < MinimumHostReceiveLimit)
        return -1;
    HostHoldings& held = host->slots.held;
    held.limit = bytes;
    // Half the limit is split evenly as guarantees, the rest is shared: 64 MiB over 32 slots gives
    // 64 MiB / 64 = 1 MiB each. A host without slots counts as having one, which avoids dividing
    // by zero.
    held.guarantee = bytes / (2 * uint64_t(host->peerCount > 0 ? host->peerCount : 1));
    // What the slots hold past the new guarantee, counted again.
    held.shared = 0;
    for (uint32 i = 0; i < host->peerCount; ++i) {
        uint64_t slotBytes = host->slots.holdings[i].bytes;
        // With a guarantee of 1 MiB, a slot holding 1.5 MiB adds 0.5 MiB and one holding 0.5 MiB
        // adds nothing; the comparison keeps the unsigned subtraction from wrapping.
        held.shared += slotBytes > held.guarantee ? slotBytes - held.guarantee : 0;
    }
    return 0;
}

namespace {

// A time-out the wrap-aware comparisons can see to the end of.
inline bool UsableTimeout(uint32 milliseconds) { return milliseconds != 0 && milliseconds < TimeWindow; }

} // namespace

int32 SetHostTimeouts(Host* host, uint32 connectTimeout, uint32 connectedTimeout) {
    // Both values are checked before either is stored, so a refused call changes nothing.
    if (!UsableTimeout(connectTimeout) || !UsableTimeout(connectedTimeout))
        return -1;
    host->slots.connectTimeout = connectTimeout;
    host->slots.connectedTimeout = connectedTimeout;
    return 0;
}

// The value lasts for this connection only: ConnectHostTo writes the host's time-out over it when
// the slot is used again.
int32 SetPeerTimeout(Peer* peer, uint32 connectedTimeout) {
    if (!UsableTimeout(connectedTimeout) || peer->state == PeerState::Disconnected)
        return -1;
    LifeOf(peer)->connectedTimeout = connectedTimeout;
    return 0;
}

// Only records the figures. They take effect when ThrottleHostBandwidth next runs a full period
// with a peer connected, and the flag makes it send each connected peer a BandwidthLimit command.
void LimitHostBandwidth(Host* host, uint32 incomingBandwidth, uint32 outgoingBandwidth) {
    host->incomingBandwidth = incomingBandwidth;
    host->outgoingBandwidth = outgoingBandwidth;
    host->recalculateBandwidthLimits = 1;
}

} // namespace Kivo
