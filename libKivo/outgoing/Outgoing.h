// Outgoing traffic: datagram assembly, flush, retransmission, and the
// Disconnects that end a connection.
//
// Folder outgoing/ may use host/, peer/, core/, protocol/ and platform/,
// never service/ or frame/.
#ifndef KIVO_OUTGOING_H
#define KIVO_OUTGOING_H

#include "Kivo.h"
#include "core/ServiceTime.h"

namespace Kivo {

struct Host;

// Sets the service time and sends what is queued at once, without timeout
// checking. A socket failure is not reported.
void FlushHost(Host* host);

// Passes over the peer table, one datagram per peer and pass, until a pass
// sends nothing. 1 when the timeout check gave a peer up and filled event,
// -1 when the socket itself failed, 0 otherwise: a datagram that only its
// destination refused counts as sent (lost) and the pass goes on. event is
// touched only when checkForTimeouts is not 0.
int32 SendOutgoingCommands(Host* host, Event* event, int32 checkForTimeouts);

// Each continues filling the host's datagram from one of the peer's queues.
void SendAcknowledgements(Host* host, Peer* peer);
void SendReliableOutgoingCommands(Host* host, Peer* peer);
void SendUnreliableOutgoingCommands(Host* host, Peer* peer);
// Sends the datagrams staged in the host's send batch: 0, or -1 when the
// socket itself failed. The datagrams the system did not take are counted.
int32 FlushSendBatch(Host* host);
// Sends one datagram outside the batch, on buffers of the caller's, counted
// for the host and for peer (when not null); whether it left is counted,
// not reported.
void SendLoneDatagram(Host* host, Peer* peer, const Endpoint* address, const Buffer* buffers, uint32 bufferCount);

// When the host next needs a service call if no datagram arrives: the one
// rule behind the service loop's wait and GetHostServiceDue. 0 when an event
// may be waiting to be handed out, when datagrams read wait to be handled,
// or when the clock jumped since the last send pass; otherwise the time from
// `now` to the earliest of: a sent command falling due (which is also when a
// silent peer is given up), a quiet connected peer's ping, a lingering
// peer's deadline, and the bandwidth pass while a peer is connected; at
// most `limit`, and `limit` when nothing is pending. Due times no later than
// the host's last send pass were handled by it and do not count; a later
// one that now has reached is due at once. What was queued since the last
// pass does not count: it leaves with the next call.
uint32 TimeUntilServiceDue(const Host* host, uint32 now, uint32 limit);

// The longest a command's time-out or its limit may be: the wrap-aware time
// comparisons see no further than this.
inline constexpr uint32 LongestRoundTripTimeout = TimeWindow - 1;

// The shortest a command's time-out is, whatever the estimate.
inline constexpr uint32 ShortestRoundTripTimeout = 20; // milliseconds

// A command's first time-out, the round trip plus four times its variance
// (at least ShortestRoundTripTimeout), and its limit, 32 times that; both
// saturate at LongestRoundTripTimeout instead of wrapping.
uint32 FirstRoundTripTimeout(const Peer* peer);
uint32 RoundTripTimeoutLimit(uint32 firstTimeout);

// Puts overdue sent commands back for resending with longer time-outs. A
// peer unheard for as long as its state allows (SilenceAllowed) is given up:
// it is sent one unacknowledged Disconnect and its connection ended, and 1 is
// returned with event filled, or 2 with no event when the application never
// had the slot (a Connect accepted and never confirmed).
int32 CheckTimeouts(Peer* peer, Event* event);

// Sends the peer one datagram holding only an unacknowledged Disconnect, on
// buffers of its own: it may run while the host's datagram slots hold a
// datagram being built. Whether the send worked is not reported.
void SendDisconnectDatagram(Peer* peer);

// A datagram of `length` bytes built for a peer of a secure host, made
// ready for the wire in place (`capacity` bytes of room): sealed once the
// keys are agreed; for a connecting client, its Connect sent as the hello
// (or, with a cookie, the Initiate). The length to send, 0 for nothing.
uint32 SecureOutgoing(Host* host, Peer* peer, uint8* datagram, uint32 length, uint32 capacity);
// Writes a connecting client's hello, or its Initiate once it holds a
// cookie, into out (room for InitiateMaximumSize) with the sender's time
// as the wire has it; its length.
uint32 WriteHello(const Peer* peer, const uint8* sentTime, uint8* out);
inline constexpr uint32 InitiateMaximumSize = 512 + 128;

// Graceful: a connected peer waits for the acknowledgement of its Disconnect.
// A peer not yet connected, or whose other side is disconnecting, is sent an
// unacknowledged Disconnect at once (the host flushed with it) and freed.
void DisconnectPeer(Peer* peer);
// Immediate: sends an unacknowledged Disconnect now (the host flushed with
// it), unless the slot is Zombie, Disconnecting or free, and frees the slot.
void DisconnectPeerNow(Peer* peer);
// Graceful once everything queued is acknowledged: 0, or -1 when the peer is
// not connected.
int32 DisconnectPeerLater(Peer* peer);
// Called with the peer's queues as they stand after a send: a lingering
// peer whose queues have emptied, or whose time-out has passed, sends its
// Disconnect now.
void ContinueLinger(Peer* peer);

} // namespace Kivo

#endif
