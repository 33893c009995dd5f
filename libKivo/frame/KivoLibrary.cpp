// The interface object and the factory. Each slot forwards its arguments
// unchanged to the library operation of the same name; the object has no
// state, so which object a call goes through never matters.
//
// Folder frame/ is the top layer: it may use every other folder, and none
// uses it.
#include "Kivo.h"

#include "core/Packet.h"
#include "host/Host.h"
#include "host/SecureHost.h"
#include "host/Transport.h"
#include "outgoing/Outgoing.h"
#include "peer/Peer.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "service/Service.h"

#include <cstring>
#include <new>

namespace Kivo {

namespace {

// The Kivo:: in front of each call is needed: inside the class the member's name hides the free
// function, and an unqualified call would find the member itself and recurse. The class must stay
// without fields, because GetKivoInstance places the extension table's address directly behind an
// object of the interface's size.
class KivoLibrary final : public KivoInstance {
public:
    int32 Initialize() override { return Kivo::Initialize(); }
    // Does more than forward: it also frees the small packet blocks that wait for reuse. Packets
    // still held are not touched, and destroying a small one afterwards puts its block into the
    // pool again, where it waits for reuse or the next emptying.
    void Deinitialize() override {
        Kivo::Deinitialize();
        Kivo::EmptyPacketPool();
    }
    uint32 GetTime() override { return Kivo::GetTime(); }
    void SetTime(uint32 newTime) override { Kivo::SetTime(newTime); }
    Socket CreateSocket(SocketType type, const Address* address) override { return Kivo::CreateSocket(type, address); }
    Socket AcceptSocket(Socket socket, Address* address) override { return Kivo::AcceptSocket(socket, address); }
    int32 ConnectSocket(Socket socket, const Address* address) override { return Kivo::ConnectSocket(socket, address); }
    int32 SendSocket(Socket socket, const Address* address, const Buffer* buffers, uint32 bufferCount) override {
        return Kivo::SendSocket(socket, address, buffers, bufferCount);
    }
    int32 ReceiveSocket(Socket socket, Address* address, Buffer* buffers, uint32 bufferCount) override {
        return Kivo::ReceiveSocket(socket, address, buffers, bufferCount);
    }
    int32 WaitSocket(Socket socket, WaitCondition* condition, uint32 timeout) override {
        return Kivo::WaitSocket(socket, condition, timeout);
    }
    void DestroySocket(Socket socket) override { Kivo::DestroySocket(socket); }
    int32 SetAddressHost(Address* address, const char* hostName) override {
        return Kivo::SetAddressHost(address, hostName);
    }
    int32 GetAddressHost(const Address* address, char* name, uint32 nameLength) override {
        return Kivo::GetAddressHost(address, name, nameLength);
    }
    // Ends the process when no block can be had, so the result is never null. The new packet has a
    // reference count of 0 and belongs to the caller. With null data the bytes are undefined until
    // the caller writes them.
    Packet* CreatePacket(const void* data, uint32 dataLength, uint32 flags) override {
        return Kivo::CreatePacket(data, dataLength, flags);
    }
    // Data that outgrew the packet's own block is freed separately first. A block of the pooled
    // size then goes to the pool, or to the system when the pool is full.
    void DestroyPacket(Packet* packet) override { Kivo::DestroyPacket(packet); }
    // Growing can move the bytes, so a data pointer taken earlier must be read again from the
    // packet; the packet itself stays at its address. Added bytes are undefined.
    int32 ResizePacket(Packet* packet, uint32 dataLength) override { return Kivo::ResizePacket(packet, dataLength); }
    Host* CreateHost(const Address* address, uint32 peerCount, uint32 incomingBandwidth,
                     uint32 outgoingBandwidth) override {
        return Kivo::CreateHost(address, peerCount, incomingBandwidth, outgoingBandwidth);
    }
    void DestroyHost(Host* host) override { Kivo::DestroyHost(host); }
    Peer* ConnectHost(Host* host, const Address* address, uint32 channelCount) override {
        return Kivo::ConnectHost(host, address, channelCount);
    }
    int32 ServiceHost(Host* host, Event* event, uint32 timeout) override {
        return Kivo::ServiceHost(host, event, timeout);
    }
    void FlushHost(Host* host) override { Kivo::FlushHost(host); }
    void BroadcastPacket(Host* host, uint8 channelId, Packet* packet) override {
        Kivo::BroadcastPacket(host, channelId, packet);
    }
    void LimitHostBandwidth(Host* host, uint32 incomingBandwidth, uint32 outgoingBandwidth) override {
        Kivo::LimitHostBandwidth(host, incomingBandwidth, outgoingBandwidth);
    }
    void ThrottleHostBandwidth(Host* host) override { Kivo::ThrottleHostBandwidth(host); }
    int32 SendPacket(Peer* peer, uint8 channelId, Packet* packet) override {
        return Kivo::SendPacket(peer, channelId, packet);
    }
    Packet* ReceivePacket(Peer* peer, uint8 channelId) override { return Kivo::ReceivePacket(peer, channelId); }
    void PingPeer(Peer* peer) override { Kivo::PingPeer(peer); }
    void ResetPeer(Peer* peer) override { Kivo::ResetPeer(peer); }
    void DisconnectPeer(Peer* peer) override { Kivo::DisconnectPeer(peer); }
    void DisconnectPeerNow(Peer* peer) override { Kivo::DisconnectPeerNow(peer); }
    void ConfigurePeerThrottle(Peer* peer, uint32 interval, uint32 acceleration, uint32 deceleration) override {
        Kivo::ConfigurePeerThrottle(peer, interval, acceleration, deceleration);
    }
    int32 ThrottlePeer(Peer* peer, uint32 roundTripTime) override { return Kivo::ThrottlePeer(peer, roundTripTime); }
    void ResetPeerQueues(Peer* peer) override { Kivo::ResetPeerQueues(peer); }
    OutgoingCommand* QueueOutgoingCommand(Peer* peer, const Command* command, Packet* packet, uint32 fragmentOffset,
                                          uint16 fragmentLength) override {
        return Kivo::QueueOutgoingCommand(peer, command, packet, fragmentOffset, fragmentLength);
    }
    IncomingCommand* QueueIncomingCommand(Peer* peer, const Command* command, Packet* packet,
                                          uint32 fragmentCount) override {
        return Kivo::QueueIncomingCommand(peer, command, packet, fragmentCount);
    }
    Acknowledgement* QueueAcknowledgement(Peer* peer, const Command* command, uint32 sentTime) override {
        return Kivo::QueueAcknowledgement(peer, command, sentTime);
    }
};

// figuresSize is the size of the record as the caller knows it, which lets the record grow at its
// end. A shorter record receives the leading bytes that fit; in a longer one, the bytes past this
// library's record are left as the caller set them. A size too small for one uint64 gives -1 and
// writes nothing.
int32 GetHostReceiveFigures(const Host* host, HostReceiveFigures* figures, uint32 figuresSize) {
    if (figuresSize < sizeof(uint64))
        return -1;
    const HostHoldings& held = host->slots.held;
    // Filled by position, so the values must stay in the order in which HostReceiveFigures
    // declares its fields.
    const HostReceiveFigures all{held.bytes, held.limit, held.refused, held.allocationFailures};
    std::memcpy(figures, &all, figuresSize < sizeof all ? figuresSize : sizeof all);
    return 0;
}

// Follows the size rule of GetHostReceiveFigures, but the least it accepts is room for a
// DisconnectReason. The stored record already has the public layout, so it is copied without an
// intermediate.
int32 GetPeerEnd(const Peer* peer, PeerEnd* end, uint32 endSize) {
    if (endSize < sizeof(DisconnectReason))
        return -1;
    const PeerEnd& kept = LifeOf(peer)->end;
    std::memcpy(end, &kept, endSize < sizeof kept ? endSize : sizeof kept);
    return 0;
}

// Only ever grows at the end; `size` tells a caller what this library has.
constexpr KivoExtensions Extensions{
    ExtensionsVersion,
    sizeof(KivoExtensions),
    SetHostReceiveLimit,
    GetHostReceiveFigures,
    DisconnectPeerLater,
    GetPeerEnd,
    SetHostTimeouts,
    SetPeerTimeout,
    Kivo::GetPeerStatistics,
    Kivo::GetChannelStatistics,
    Kivo::GetHostStatistics,
    Kivo::GetHostSocket,
    Kivo::GetHostAddress,
    Kivo::GetHostServiceDue,
    Kivo::SetLogHandler,
    Kivo::GetLastSystemError,
    Kivo::SendPacketChecked,
    SetHostSecure,
    ConnectHostSecure,
    ReadPublicKey,
    MakeBackendKeyFor,
    IssueConnectTokenFor,
    GetPeerToken,
    GetHostSecureFigures,
    Kivo::ParseEndpoint,
    Kivo::FormatEndpoint,
    Kivo::ResolveEndpoints,
    CreateHostAt,
    ConnectHostTo,
    ConnectHostByName,
    GetPeerEndpoint,
    GetHostEndpoint,
    ConnectHostSecureTo,
    SetHostTransport,
    GetHostTransport,
};

} // namespace

} // namespace Kivo

// The object is followed in its own allocation by the extension table's
// address, where GetKivoExtensions reads it; the object itself has no data.
extern "C" Kivo::int32 GetKivoInstance(Kivo::KivoInstance** instance) {
    // A client knows only the interface and can count on its size alone to find the table's
    // address. A field added to KivoLibrary would shift that place, and this stops the build
    // instead.
    static_assert(sizeof(Kivo::KivoLibrary) == sizeof(Kivo::KivoInstance));
    // The nothrow form reports exhaustion as null, so no exception leaves this C function. With an
    // 8-byte object and 8-byte pointers the block is 16 bytes, and the table's address sits at
    // offset 8.
    void* block = ::operator new(sizeof(Kivo::KivoLibrary) + sizeof(const Kivo::KivoExtensions*), std::nothrow);
    if (block == nullptr) {
        *instance = nullptr;
        // Here 0 means failure and 1 success, unlike the figure functions above, which return -1
        // and 0.
        return 0;
    }
    const Kivo::KivoExtensions* table = &Kivo::Extensions;
    // Lies beyond the object's own bytes, so constructing the object in the same block afterwards
    // leaves it intact. The table has static storage, so the address holds for as long as the
    // library stays loaded.
    std::memcpy(static_cast<unsigned char*>(block) + sizeof(Kivo::KivoLibrary), &table, sizeof table);
    *instance = new (block) Kivo::KivoLibrary();
    // Each successful call makes a separate object, though all of them reach the same process-wide
    // state, such as the packet pool.
    return 1;
}
