// A host's transport past the plain protocol: the larger window it
// announces, its congestion control and the receive buffer that follows
// (KivoExtensions::SetHostTransport). Each connection's part is in
// peer/Congestion.h.
#ifndef KIVO_TRANSPORT_H
#define KIVO_TRANSPORT_H

#include "Kivo.h"

namespace Kivo {

struct Host;

// 0 when set, -1 for a value out of range or a record too small (unchanged).
int32 SetHostTransport(Host* host, const TransportSettings* settings, uint32 settingsSize);
// 0 when filled up to figuresSize, -1 below 4 bytes.
int32 GetHostTransport(const Host* host, TransportFigures* figures, uint32 figuresSize);

} // namespace Kivo

#endif
