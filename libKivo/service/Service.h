// The service loop and the handling of received datagrams. Every stage keeps
// one convention: 1 = an event is ready and must be returned at once,
// 0 = go on, -1 = failure.
//
// Folder service/ holds the service loop and the decoder and handlers of
// received commands. It may use every folder below it (outgoing/, host/,
// peer/, core/, protocol/, platform/); only frame/ uses it.
#ifndef KIVO_SERVICE_H
#define KIVO_SERVICE_H

#include "Kivo.h"

namespace Kivo {

struct Host;

// The most datagrams one receive pass handles before the loop goes on to send
// and dispatch, so that a call returns however fast datagrams arrive.
inline constexpr uint32 ReceivePassLimit = 32;

// At most one event per call: dispatch, send, receive, send, dispatch, then
// wait on the socket until data arrives or the time-out passes. The time-out
// may be any 32-bit number of milliseconds.
int32 ServiceHost(Host* host, Event* event, uint32 timeout);
// How long the host may wait for its next service call if no datagram
// arrives, by the rule of the call's own wait (TimeUntilServiceDue):
// milliseconds, 0 when one is due now, NoServiceDue when nothing is pending.
uint32 GetHostServiceDue(Host* host);
int32 DispatchIncomingCommands(Host* host, Event* event);
// After a receive pass: 1, with event filled, when the pass's one
// acknowledgement waits for the caller's answer and the event goes first;
// 0 when its acknowledgements leave first. The rule is listed where it is
// defined.
int32 DeferAcknowledgement(Host* host, Event* event);
// Handles up to limit waiting datagrams (those read earlier and not yet
// handled first): 1 when one produced an event, 0 when the socket is empty or
// the limit reached, -1 when reading failed. Datagrams cut short or from a
// source no reply could reach (port 0, host 0.0.0.0) are dropped unread.
// Fills host->receivePass.
int32 ReceiveIncomingCommands(Host* host, Event* event, uint32 limit = ReceivePassLimit);

// Runs the datagram of receivedDataLength bytes at data (an entry of the
// host's receive batch), from receivedAddress; 1 when event holds an event.
// Malformed, foreign and stale datagrams are dropped silently.
int32 HandleDatagram(Host* host, Event* event, uint8* data);
// A secure host's first look at a received datagram (data, of
// receivedDataLength bytes): 0 when it was a data datagram, now opened in
// place into the plain datagram it carried (receivedDataLength set to it)
// for the decoder; -1 when there is nothing more to do with it (a handshake
// datagram, answered, or one dropped and counted).
int32 SecureIncoming(Host* host, uint8* data);

// Handlers. command is an aligned copy of the received command's fixed part,
// its commandLength and reliableSequenceNumber in host order, its body in
// network order; wire points at the command's first byte in the receive area,
// and commandLength bytes from there are inside the datagram. The walk runs a
// handler only for a command of at least CommandSize of its kind, so every
// field of the fixed part was received.
Peer* HandleConnect(Host* host, const ProtocolHeader* header, const Command* command);
void HandleVerifyConnect(Host* host, Event* event, Peer* peer, const Command* command);
int32 HandleAcknowledge(Host* host, Event* event, Peer* peer, const Command* command);
// Retires the peer's first queued command of that kind, sent or waiting to
// be sent again, when something other than its acknowledgement shows it
// arrived.
void RetireUnacknowledged(Peer* peer, ProtocolCommand code);
// A connection is complete, on either side: Connected, with a Connect event. 1.
int32 CompleteConnection(Host* host, Event* event, Peer* peer);
// The code of the sent command retired, or 0 when none matches.
ProtocolCommand RemoveSentReliableCommand(Peer* peer, uint32 reliableSequenceNumber, uint8 channelId);
void HandleDisconnect(Host* host, Peer* peer, const Command* command);
void HandlePing(Host* host, Peer* peer, const Command* command);
// The data handlers return false for a command refused for want of room (the
// sequence window or the peer's receive budget): it is not acknowledged, so
// the sender sends it again later. Every other outcome is acknowledged.
bool HandleSendReliable(Host* host, Peer* peer, const Command* command, const uint8* wire);
bool HandleSendUnreliable(Host* host, Peer* peer, const Command* command, const uint8* wire);
bool HandleSendFragment(Host* host, Peer* peer, const Command* command, const uint8* wire);
void HandleBandwidthLimit(Host* host, Peer* peer, const Command* command);
void HandleThrottleConfigure(Host* host, Peer* peer, const Command* command);

} // namespace Kivo

#endif
