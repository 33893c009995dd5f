// What a slot of a secure host keeps of its connection's protection: the
// session once the keys are agreed and, while the handshake runs, what it
// needs to go on (the client's share, hello, cookie, pinned key and token;
// the server's Accept, sent again for a repeated Initiate).
//
// Folder peer/ may use core/, protocol/ and platform/.
#ifndef KIVO_SECURE_SLOT_H
#define KIVO_SECURE_SLOT_H

#include "Kivo.h"
#include "protocol/Secure.h"
#include "protocol/SecureWire.h"

namespace Kivo {

struct SecureSlot {
    SecureSession session; // first: it must lie on a 16-byte boundary
    bool ready;            // session started: data datagrams go sealed
    // The client's side of the handshake.
    KeyShare share;
    uint8 hello[HelloBoundSize]; // challenge and hello body, as the cookie binds them
    bool haveHello;
    uint8 cookie[CookieSize];
    bool haveCookie;
    bool pinned;
    uint8 serverKey[SigningPublicKeySize];
    uint16 tokenLength;
    uint8 token[ConnectTokenMaximumSize];
    // The server's side.
    uint8 clientShare[KeyShareSize]; // tells a repeated Initiate from a new one
    uint16 acceptLength;
    uint8 accept[AcceptMaximumSize];
    bool tokenAdmitted;
    uint64 clientId;
    uint8 userData[TokenUserDataSize];
};

// Wipes every key and handshake secret of the slot, and readies it for the
// next connection.
void WipeSecureSlot(SecureSlot* slot);

} // namespace Kivo

#endif
