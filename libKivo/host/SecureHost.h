// A secure host's own part: its cookie secrets, its identity (the long-term
// signing key), the backend key its connect tokens are sealed with, and what
// it counted; and the operations that set a host up for secure connections
// and open one. The handshake itself runs in the incoming and outgoing
// paths (service/SecureReceive.cpp, outgoing/SecureSend.cpp).
//
// Folder host/ may use peer/, core/, protocol/ and platform/.
#ifndef KIVO_SECURE_HOST_H
#define KIVO_SECURE_HOST_H

#include "Kivo.h"
#include "peer/SecureSlot.h"
#include "protocol/Secure.h"

namespace Kivo {

struct Host;

struct SecureHost {
    CookieSecrets cookies;
    bool proves; // holds a signing key and proves it in every Accept
    SigningKey signing;
    bool takesTokens; // admits only clients with a token under backendKey
    uint8 backendKey[BackendKeySize];
    SecureAddress self; // as tokens list this host
    SecureFigures figures;
};

// Seconds on a clock that never goes back, for the cookie secrets (the
// library's own clock may be set by the application).
uint64 SecureSeconds();
// Seconds since 1970, for token expiries.
uint64 SecureWallSeconds();

int32 SetHostSecure(Host* host, const SecureHostSettings* settings, uint32 settingsSize);
// Wipes and frees what SetHostSecure made; nothing for a plain host.
void EndHostSecure(Host* host);
// Readies a slot ConnectHost just took on a secure host for the client's
// side of the handshake: a fresh key share. False when there is none.
bool StartSecureClient(Host* host, Peer* peer);
Peer* ConnectHostSecure(Host* host, const Address* address, uint32 channelCount,
                        const SecureConnectSettings* settings, uint32 settingsSize);
Peer* ConnectHostSecureTo(Host* host, const Endpoint* address, uint32 channelCount,
                          const SecureConnectSettings* settings, uint32 settingsSize);
int32 ReadPublicKey(const char* textOrPath, uint8* key);
int32 MakeBackendKeyFor(uint8* key);
int32 IssueConnectTokenFor(const uint8* backendKey, const ConnectTokenSettings* settings, uint8* token,
                           uint32 capacity, uint32* length);
int32 GetPeerToken(const Peer* peer, uint64* clientId, uint8* userData);
int32 GetHostSecureFigures(const Host* host, SecureFigures* figures, uint32 figuresSize);

} // namespace Kivo

#endif
