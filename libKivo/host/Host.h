// Hosts: one datagram socket, a fixed table of peer slots, and the scratch
// space for building one outgoing datagram and holding one received one, all
// allocated once at creation so sending and receiving need no memory.
//
// Folder host/ holds the host record and the operations on a host as a
// whole: creation, connecting, broadcast and bandwidth sharing. It may use
// peer/, core/, protocol/ and platform/, never outgoing/, service/ or frame/.
#ifndef KIVO_HOST_H
#define KIVO_HOST_H

#include "Kivo.h"
#include "peer/Peer.h"
#include "platform/Platform.h"
#include "protocol/Protocol.h"

#include <cstddef>
#include <type_traits>

namespace Kivo {

struct SecureHost;

// Datagrams one system call may read.
inline constexpr uint32 ReceiveBatchSize = 8;

// What the latest receive pass saw, set by the incoming path for the service
// loop's choices after it: whether its acknowledgements leave before what it
// brought is handed out (the rule: DeferAcknowledgement, in
// service/ServiceHost.cpp), and whether the next call that may wait reads
// before its wait.
struct ReceivePass {
    uint32 acknowledgementsQueued; // by the datagrams the pass handled
    bool socketEmpty;              // its last read found nothing behind the datagrams, all handled
};

// What a host counts of its traffic (GetHostStatistics), each in one place
// of the receive or send path.
struct HostCounters {
    uint64_t datagramsReceived;
    uint64_t bytesReceived;
    uint64_t datagramsSent;
    uint64_t bytesSent;
    uint64_t droppedTooLong;
    uint64_t droppedMalformed;
    uint64_t droppedUnknownPeer;
    uint64_t droppedBadChallenge;
    uint64_t sendFailures;
};

struct Host {
    SlotTable slots;            // first: the slots reach it through their host pointer
    SecureHost* secure;         // the secure mode's part, or null for a plain host
    Socket socket;
    SocketFamily family;        // what its socket is: the form every destination is written in
    bool reachesIPv4;           // an IPv4 socket, or a dual-stack one bound to ::
    bool reachesIPv6;           // an IPv6 socket
    HostCounters counters;
    uint32 incomingBandwidth;   // bytes per second, 0 = unlimited
    uint32 outgoingBandwidth;   // bytes per second, 0 = unlimited
    uint32 bandwidthThrottleEpoch;
    uint32 recalculateBandwidthLimits;
    uint32 lastPass;            // service time of the last send pass
    Peer* peers;
    uint32 peerCount;
    Peer* lastServicedPeer;     // dispatch starts after it
    // A bit per slot whose datagram in the latest send pass left something
    // behind: the passes after the first visit only those.
    uint64_t* sentInPass;
    uint32 packetSize;          // bytes of the datagram being built, header included
    uint32 commandCount;        // commands in it
    // The datagrams of a send pass waiting to leave together: entry i is
    // written whole into the i-th MaximumMtu bytes of sendAreas.
    SentDatagram sendBatch[SendBatchSize];
    uint32 sendBatchCount;
    uint8* sendAreas;
    Endpoint receivedAddress;
    uint8 receivedData[ReceiveBufferSize];
    uint32 receivedDataLength;
    // Datagrams read in one batch and not yet handled: entry 0 reads into
    // receivedData, the others into areas allocated with the host. Those
    // after a datagram that produced an event wait here for the next call,
    // in arrival order, as they would in the socket.
    ReceivedDatagram received[ReceiveBatchSize];
    uint32 receivedCount;
    uint32 receivedNext;
    uint32 receivedOffset;      // into received[receivedNext]: where its next datagram starts
    ReceivePass receivePass;
    uint8* receiveAreas;
};
// SlotsOf reads the host through a pointer to its first member.
static_assert(std::is_standard_layout_v<Host> && offsetof(Host, slots) == 0);

// The most slots a host can address: peer ids are 16-bit and NoPeerId means none.
inline constexpr uint32 MaximumPeerCount = NoPeerId;

// A new host bound to address (or any address and a system-chosen port), or
// null when its socket cannot be made or peerCount is above MaximumPeerCount.
Host* CreateHost(const Address* address, uint32 peerCount, uint32 incomingBandwidth,
                 uint32 outgoingBandwidth);
// The same on an address of either family (KivoExtensions::CreateHostAt):
// null or an IPv6 address makes one dual-stack IPv6 socket.
Host* CreateHostAt(const Endpoint* address, uint32 peerCount, uint32 incomingBandwidth, uint32 outgoingBandwidth);
// Closes the socket and frees every slot's queues; nothing is sent.
void DestroyHost(Host* host);

// The host's figures, copied into the caller's record up to its size: 0, or
// -1 for a size too small for any figure.
int32 GetHostStatistics(const Host* host, HostStatistics* statistics, uint32 statisticsSize);
inline Socket GetHostSocket(const Host* host) { return host->socket; }
// The address the host's socket is bound to: 0, or -1 when the system does
// not tell (or, for an IPv4 record, when it is bound to an IPv6 address
// other than ::, which reads as host 0).
int32 GetHostAddress(const Host* host, Address* address);
int32 GetHostEndpoint(const Host* host, Endpoint* address);
// Whether the host's socket can send to the endpoint's family.
inline bool HostReaches(const Host* host, const Endpoint& address) {
    return address.family == AddressFamily::IPv4 ? host->reachesIPv4 : host->reachesIPv6;
}

// The most that all peers together may make the host hold of received data
// (the rule is AdmitHeld's). 0, or -1 below MinimumHostReceiveLimit. A lower
// limit than what is held now refuses new data until enough is handed out.
int32 SetHostReceiveLimit(Host* host, uint64_t bytes);

// The time-outs new connections of the host take over, and one
// connection's: 0, or -1 for 0 or a day or more (or a free slot).
int32 SetHostTimeouts(Host* host, uint32 connectTimeout, uint32 connectedTimeout);
int32 SetPeerTimeout(Peer* peer, uint32 connectedTimeout);

// Takes the first free slot and queues a Connect; null when no slot is free.
Peer* ConnectHost(Host* host, const Address* address, uint32 channelCount);
// The same to an endpoint of either family: also null when the host's
// socket cannot reach its family, or it is no address.
Peer* ConnectHostTo(Host* host, const Endpoint* address, uint32 channelCount);
// One slot that tries the candidates in turn (SlotRace), the first at once;
// those the host cannot reach are passed over, and one reachable candidate
// is a plain ConnectHostTo. Null as ConnectHostTo, or when none is left.
Peer* ConnectHostToCandidates(Host* host, const Endpoint* candidates, uint32 count, uint32 channelCount);
// Resolves the name and connects to its addresses as ConnectHostToCandidates.
Peer* ConnectHostByName(Host* host, const char* name, uint16 defaultPort, uint32 channelCount);
// The slot's address in either family: 0, or -1 (zero) for a free slot.
int32 GetPeerEndpoint(const Peer* peer, Endpoint* address);
// Sends the packet to every connected peer; destroys it when none took it.
void BroadcastPacket(Host* host, uint8 channelId, Packet* packet);
void LimitHostBandwidth(Host* host, uint32 incomingBandwidth, uint32 outgoingBandwidth);
// How often the host's bandwidth is shared out again, milliseconds.
inline constexpr uint32 BandwidthThrottleInterval = 1000;
// Shares the host's bandwidth among its connected peers, at most once per
// BandwidthThrottleInterval; `now` is the time of the share.
void ThrottleHostBandwidth(Host* host, uint32 now);
// The same at the clock's present reading.
inline void ThrottleHostBandwidth(Host* host) { ThrottleHostBandwidth(host, GetTime()); }

} // namespace Kivo

#endif
