// Endpoints: the one address type every layer above the platform compares
// and sends to, of either family. An address is held in its 16-byte IPv6
// form, an IPv4 one mapped (::ffff:a.b.c.d) with family IPv4, so the same
// bytes stand for the same peer whichever socket it came through, and a
// compare is 16 bytes, the scope and the port. The text forms, and the order
// in which a name's addresses are tried, are here too.
//
// Folder platform/ is the bottom layer (see Platform.h).
#ifndef KIVO_ENDPOINT_H
#define KIVO_ENDPOINT_H

#include "Kivo.h"

#include <cstring>

namespace Kivo {

// An IPv4 endpoint in the shared form.
Endpoint EndpointFromAddress(const Address& address);
// The IPv4 record of an endpoint: itself for IPv4; for IPv6 the placeholder
// host with the endpoint's port; zero for none.
Address AddressFromEndpoint(const Endpoint& endpoint);

inline bool IsMappedIPv4(const uint8* host) {
    static constexpr uint8 Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(host, Prefix, sizeof Prefix) == 0;
}

// The same host: a datagram from it belongs to a connection with it (its
// port may have changed).
inline bool SameHost(const Endpoint& a, const Endpoint& b) {
    return std::memcmp(a.host, b.host, sizeof a.host) == 0 && a.scopeId == b.scopeId;
}
inline bool SameEndpoint(const Endpoint& a, const Endpoint& b) { return a.port == b.port && SameHost(a, b); }

// A source no reply can reach: port 0, or the unspecified address of either
// family (:: or 0.0.0.0). Inline: every received datagram is asked.
inline bool IsUnanswerable(const Endpoint& endpoint) {
    static constexpr uint8 Zero[16] = {};
    const uint32 skip = IsMappedIPv4(endpoint.host) ? 12 : 0;
    return endpoint.port == 0 || std::memcmp(endpoint.host + skip, Zero, sizeof Zero - skip) == 0;
}

// An application's endpoint in the shared form: an IPv4 family takes
// host[12..15] and gets the mapped prefix; an IPv6 family holding a mapped
// address becomes IPv4; family None is only the all-zero host (any address)
// and reads as IPv6. False for any other family or None with an address.
bool NormalizeEndpoint(const Endpoint& given, Endpoint* normal);

// The text forms (KivoExtensions::ParseEndpoint, FormatEndpoint).
int32 ParseEndpoint(const char* text, uint16 defaultPort, Endpoint* endpoint);
int32 FormatEndpoint(const Endpoint* endpoint, char* text, uint32 capacity);

// A name's addresses in the order to try them: IPv6 and IPv4 interleaved,
// IPv6 first, each family in the order given, duplicates dropped; in place.
// The count left.
uint32 OrderForConnecting(Endpoint* endpoints, uint32 count);
// KivoExtensions::ResolveEndpoints.
int32 ResolveEndpoints(const char* name, uint16 defaultPort, Endpoint* endpoints, uint32 capacity);

} // namespace Kivo

#endif
