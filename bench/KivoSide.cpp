/*
 * Sets up the library's hosts on loopback and brings their peers to the connected state, for both
 * the server's and the client's end of a run. A server creates a host, publishes its port in the
 * control block and services the host until a peer connects; a client waits for that port, or the
 * relay's, and connects to it. Three process-wide switches decide the address family, sealing and
 * transport of hosts created afterwards, so they must be set first, and alike for both ends.
 */
#include "KivoSide.h"

#include "host/SecureHost.h"
#include "host/Transport.h"
#include "platform/Platform.h"
#include "service/Service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace Bench {

using namespace Kivo;

namespace {
// Read when a host is created or an address is built; a forked child starts with the values its
// parent had at the fork.
bool secureHosts = false;
bool ipv6Hosts = false;
bool transportHosts = false;

// The loopback address of the hosts' family.
Endpoint LoopbackEndpoint(uint16_t port) {
    // Both the address a host binds and the one a client connects to come from here, which keeps
    // the two ends in the same family.
    Endpoint endpoint = EndpointFromAddress(LoopbackPeerAddress(port));
    if (ipv6Hosts)
        ParseEndpoint("::1", port, &endpoint);
    return endpoint;
}
} // namespace

Host* CreateLoopbackHost(uint32_t peerCount) {
    static bool initialized = false;
    if (!initialized) {
        // A failed start leaves the flag unset, so the next call tries again.
        if (Initialize() != 0)
            return nullptr;
        initialized = true;
    }
    const Endpoint address = LoopbackEndpoint(0);
    Host* host = CreateHostAt(&address, peerCount, 0, 0);
    if (host != nullptr && secureHosts) {
        // Sealing is what costs; an identity to prove would only add a
        // signature per handshake.
        SecureHostSettings settings{};
        if (SetHostSecure(host, &settings, sizeof settings) != 0) {
            // A host that could not be given the requested settings is destroyed, so a run does
            // not go on measuring a plain one in its place.
            DestroyHost(host);
            return nullptr;
        }
    }
    if (host != nullptr && transportHosts) {
        const TransportSettings transport{LargeWindow, CongestionControl::Model, 0};
        if (SetHostTransport(host, &transport, sizeof transport) != 0) {
            DestroyHost(host);
            return nullptr;
        }
    }
    return host;
}

void SecureHosts(bool secure) { secureHosts = secure; }
void IPv6Hosts(bool ipv6) { ipv6Hosts = ipv6; }
void TransportHosts(bool on) { transportHosts = on; }

uint16_t HostPort(const Host* host) {
    Endpoint bound{};
    return GetHostEndpoint(host, &bound) == 0 ? bound.port : 0;
}

Address LoopbackPeerAddress(uint16_t port) {
    Address address;
    // The address is stored in network byte order, the port in host byte order.
    address.host = htonl(INADDR_LOOPBACK);
    address.port = port;
    return address;
}

Peer* ConnectLoopback(Host* host, uint16_t port, uint32_t channels, double timeoutSeconds) {
    const Endpoint address = LoopbackEndpoint(port);
    Peer* peer = ConnectHostTo(host, &address, channels);
    if (peer == nullptr)
        return nullptr;
    double deadline = Now() + timeoutSeconds;
    Event event;
    while (Now() < deadline) {
        if (ServiceHost(host, &event, 5) < 0)
            return nullptr;
        if (event.type == EventType::Connect && event.peer == peer)
            return peer;
        // The event hands over its packet, and nothing else here will take it, so it has to be
        // destroyed before the next event.
        if (event.type == EventType::Receive)
            DestroyPacket(event.packet);
        // A disconnect of the awaited peer means the attempt failed, so there is no point in
        // waiting for the deadline.
        if (event.type == EventType::Disconnect && event.peer == peer)
            return nullptr;
    }
    return nullptr;
}

Peer* AcceptOne(Host* host, Control& control, double timeoutSeconds) {
    double deadline = Now() + timeoutSeconds;
    Event event;
    while (Now() < deadline && control.stop.load() == 0) {
        if (ServiceHost(host, &event, 5) < 0)
            return nullptr;
        if (event.type == EventType::Connect)
            return event.peer;
        if (event.type == EventType::Receive)
            DestroyPacket(event.packet);
    }
    return nullptr;
}

Peer* ServeOne(Control& control, const char* who, uint32_t slots, Host** host) {
    *host = CreateLoopbackHost(slots);
    if (*host == nullptr) {
        Fail(control, "%s: no host", who);
        return nullptr;
    }
    // Published once the host is bound, so a client that sees the port can send at once; its first
    // datagram waits in the socket until AcceptOne services the host.
    control.port = HostPort(*host);
    Peer* peer = AcceptOne(*host, control, 5.0);
    // The host stays in *host even when no peer came, and remains the caller's to destroy.
    if (peer == nullptr)
        Fail(control, "%s: no connection", who);
    return peer;
}

namespace {

// Waits for the port the block publishes in `port` and connects to it.
Peer* ConnectToPort(Control& control, const char* who, Host** host, const std::atomic<uint32_t>& port,
                    uint32_t channels) {
    *host = nullptr;
    // *host is cleared before this wait, so a caller that gets no peer can tell from it whether
    // there is a host to clean up.
    const uint16_t number = WaitForPort(control, port, 5.0);
    if (number == 0) {
        Fail(control, "%s: no port", who);
        return nullptr;
    }
    *host = CreateLoopbackHost(1);
    if (*host == nullptr) {
        Fail(control, "%s: no host", who);
        return nullptr;
    }
    Peer* peer = ConnectLoopback(*host, number, channels, 5.0);
    if (peer == nullptr)
        Fail(control, "%s: could not connect", who);
    return peer;
}

} // namespace

Peer* ConnectToServer(Control& control, const char* who, Host** host) {
    return ConnectToPort(control, who, host, control.port, 1);
}

// relayPort becomes non-zero after the relay has found the server and opened, so this wait covers
// the server's start as well.
Peer* ConnectThroughRelay(Control& control, const char* who, Host** host, uint32_t channels) {
    return ConnectToPort(control, who, host, control.relayPort, channels);
}

// The deadline is a point on the clock of Now(), not a length of time as in AcceptOne. A count of
// 0 succeeds without servicing the host.
bool AcceptMany(Control& control, Host* host, uint32_t count, double deadline) {
    Event event;
    uint32_t connected = 0;
    while (connected < count) {
        if (Now() > deadline || control.stop.load() != 0)
            return Fail(control, "server: %u of %u peers connected", connected, count), false;
        if (ServiceHost(host, &event, 5) < 0)
            return Fail(control, "server: service failed"), false;
        // Connects are tallied without noting which peer they belong to. A peer that left would
        // still be in the tally, so a disconnect fails the whole wait.
        if (event.type == EventType::Connect)
            ++connected;
        else if (event.type == EventType::Receive)
            DestroyPacket(event.packet);
        else if (event.type == EventType::Disconnect)
            return Fail(control, "server: a peer left while connecting"), false;
    }
    return true;
}

} // namespace Bench
