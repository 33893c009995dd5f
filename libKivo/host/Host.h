// Hosts: one datagram socket, a fixed table of peer slots, and the scratch
// space for building one outgoing datagram and holding one received one, all
// allocated once at creation so sending and receiving need no memory.
#ifndef KIVO_HOST_H
#define KIVO_HOST_H

#include "Kivo.h"
#include "core/Memory.h"
#include "platform/Platform.h"
#include "protocol/Protocol.h"

#include <bit>

namespace Kivo {

// Datagrams one system call may read.
inline constexpr uint32 ReceiveBatchSize = 8;

struct SequenceIndex; // built by the peer queues for a queue that grew long

// What one slot makes the host hold for data received and not yet
// delivered, kept beside the slot so the public peer record is unchanged.
struct SlotHoldings {
    uint64_t bytes;          // counted against PeerReceiveBudget
    SequenceIndex** indexes; // two per channel (reliable, unreliable), or none yet
};

struct Host {
    Socket socket;
    Address address;            // as requested at creation; not read afterwards
    uint32 incomingBandwidth;   // bytes per second, 0 = unlimited
    uint32 outgoingBandwidth;   // bytes per second, 0 = unlimited
    uint32 bandwidthThrottleEpoch;
    uint32 mtu;                 // every slot takes it over when reset
    uint32 recalculateBandwidthLimits;
    Peer* peers;
    uint32 peerCount;
    Peer* lastServicedPeer;     // dispatch starts after it
    uint64_t* activeSlots;      // a bit per slot that is not Disconnected
    SlotHoldings* holdings;     // one per slot
    uint32 packetSize;          // bytes of the datagram being built, header included
    uint32 commandCount;        // commands in it
    // The datagrams of a send pass waiting to leave together: entry i is
    // written whole into the i-th MaximumMtu bytes of sendAreas.
    SentDatagram sendBatch[SendBatchSize];
    uint32 sendBatchCount;
    uint8* sendAreas;
    // Records the host's slots make and drop all the time.
    RecordPool outgoingRecords;       // OutgoingCommand
    RecordPool incomingRecords;       // IncomingCommand
    RecordPool acknowledgementRecords; // Acknowledgement
    Address receivedAddress;
    uint8 receivedData[ReceiveBufferSize];
    uint32 receivedDataLength;
    // Datagrams read in one batch and not yet handled: entry 0 reads into
    // receivedData, the others into areas allocated with the host. Those
    // after a datagram that produced an event wait here for the next call,
    // in arrival order, as they would in the socket.
    ReceivedDatagram received[ReceiveBatchSize];
    uint32 receivedCount;
    uint32 receivedNext;
    bool socketDrained;         // the last read found the socket empty
    uint8* receiveAreas;
};

inline SlotHoldings* HoldingsOf(const Peer* peer) { return &peer->host->holdings[peer->incomingPeerId]; }

// Every slot that leaves Disconnected is marked here, and unmarked when it is
// reset, so the passes over a large and mostly idle table visit only the
// slots that can have something to do, in slot order.
inline void ActivateSlot(Peer* peer) {
    peer->host->activeSlots[peer->incomingPeerId >> 6] |= uint64_t(1) << (peer->incomingPeerId & 63);
}
inline void DeactivateSlot(Peer* peer) {
    peer->host->activeSlots[peer->incomingPeerId >> 6] &= ~(uint64_t(1) << (peer->incomingPeerId & 63));
}
// The first marked slot at or after `from` and below `limit`, or `limit`.
inline uint32 NextActiveSlot(const Host* host, uint32 from, uint32 limit) {
    while (from < limit) {
        uint64_t word = host->activeSlots[from >> 6] >> (from & 63);
        if (word != 0) {
            uint32 slot = from + uint32(std::countr_zero(word));
            return slot < limit ? slot : limit;
        }
        from = (from | 63) + 1;
    }
    return limit;
}

// The most slots a host can address: peer ids are 16-bit and NoPeerId means none.
inline constexpr uint32 MaximumPeerCount = NoPeerId;

// A new host bound to address (or any address and a system-chosen port), or
// null when its socket cannot be made or peerCount is above MaximumPeerCount.
Host* CreateHost(const Address* address, uint32 peerCount, uint32 incomingBandwidth,
                 uint32 outgoingBandwidth);
// Closes the socket and frees every slot's queues; nothing is sent.
void DestroyHost(Host* host);

// Takes the first free slot and queues a Connect; null when no slot is free.
Peer* ConnectHost(Host* host, const Address* address, uint32 channelCount);
// The Connect or VerifyConnect a slot sends: its own id, mtu and channel
// count, the host's bandwidths and the slot's throttle settings.
Command MakeConnectCommand(ProtocolCommand code, const Host* host, const Peer* peer, uint32 windowSize);
// Sends the packet to every connected peer; destroys it when none took it.
void BroadcastPacket(Host* host, uint8 channelId, Packet* packet);
void LimitHostBandwidth(Host* host, uint32 incomingBandwidth, uint32 outgoingBandwidth);
// Shares the host's bandwidth among its connected peers, at most once a second.
void ThrottleHostBandwidth(Host* host);

} // namespace Kivo

#endif
