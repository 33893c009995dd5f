// A host's transport past the plain protocol: the larger window it
// announces, its congestion control and the receive buffer that follows
// (KivoExtensions::SetHostTransport). Each connection's part is in
// peer/Congestion.h.
#ifndef KIVO_TRANSPORT_H
#define KIVO_TRANSPORT_H

#include "Kivo.h"

namespace Kivo {

struct Host;

// The socket receive buffer a host asks for: what a window can put in
// flight at once, twice over, and for a host of many slots a quarter of the
// plain window per slot (peers seldom all fill theirs at once), between the
// plain 256 KiB and 32 MiB past the window's share (a server of thousands of
// streaming peers holds each one's least window of four datagrams at once).
// The system may give less.
uint32 ReceiveBufferFor(uint32 peerCount, uint32 window);

// Asks the system for the socket's receive buffer; a refusal is logged.
void AskReceiveBuffer(Host* host, uint32 bytes);

// 0 when set, -1 for a value out of range or a record too small (unchanged).
int32 SetHostTransport(Host* host, const TransportSettings* settings, uint32 settingsSize);
// 0 when filled up to figuresSize, -1 below 4 bytes.
int32 GetHostTransport(const Host* host, TransportFigures* figures, uint32 figuresSize);

} // namespace Kivo

#endif
