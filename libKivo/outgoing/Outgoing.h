// Outgoing traffic: datagram assembly, flush, and retransmission.
#ifndef KIVO_OUTGOING_H
#define KIVO_OUTGOING_H

#include "Kivo.h"

namespace Kivo {

struct Host;

// Sets the service time and sends what is queued at once, without timeout
// checking. A socket failure is not reported.
void FlushHost(Host* host);

// Passes over the peer table, one datagram per peer and pass, until a pass
// sends nothing. 1 when the timeout check gave a peer up and filled event,
// -1 when the socket send failed, 0 otherwise. event is touched only when
// checkForTimeouts is not 0.
int32 SendOutgoingCommands(Host* host, Event* event, int32 checkForTimeouts);

// Each continues filling the host's datagram from one of the peer's queues.
void SendAcknowledgements(Host* host, Peer* peer);
void SendReliableOutgoingCommands(Host* host, Peer* peer);
void SendUnreliableOutgoingCommands(Host* host, Peer* peer);
// Releases the unreliable commands of the datagram just sent.
void RemoveSentUnreliableCommands(Peer* peer);

// The time left until the host's own traffic next has something to do (the
// first sent command falling due, or a quiet connected peer's ping), or
// `limit` when that is later or nothing is pending. Times already passed
// do not count: the send just made has handled what it could of them.
uint32 TimeUntilOutgoingWork(const Host* host, uint32 limit);

// Puts overdue sent commands back for resending with doubled time-outs; 1
// when a command reached its limit and the peer was given up (event filled).
int32 CheckTimeouts(Peer* peer, Event* event);

} // namespace Kivo

#endif
