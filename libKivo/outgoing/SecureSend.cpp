// The last step of a secure host's send: a data datagram sealed in place, or
// a connecting client's Connect turned into the handshake's hello.
#include "outgoing/Outgoing.h"

#include "host/Host.h"
#include "host/SecureHost.h"
#include "peer/Peer.h"
#include "peer/SecureSlot.h"
#include "protocol/ByteOrder.h"
#include "protocol/SecureWire.h"

#include <cstring>

namespace Kivo {

static_assert(InitiateMaximumSize >= InitiateMinimumSize + ConnectTokenMaximumSize);

namespace {

// The Connect among the commands this host wrote into a datagram, or null.
const uint8* FindConnect(const uint8* datagram, uint32 length) {
    uint32 offset = ProtocolHeaderSize;
    for (uint32 left = datagram[3]; left > 0 && length - offset >= sizeof(ConnectCommand); --left) {
        const uint8* command = datagram + offset;
        if (ProtocolCommand(command[0]) == ProtocolCommand::Connect)
            return command;
        offset += ReadBig32(command + offsetof(CommandHeader, commandLength));
        if (offset > length)
            break;
    }
    return nullptr;
}

} // namespace

uint32 WriteHello(const Peer* peer, const uint8* sentTime, uint8* out) {
    const SecureSlot* slot = &SlotsOf(peer)->secureSlots[peer->incomingPeerId];
    WriteBig16(out, NoPeerId);
    out[2] = uint8(slot->haveCookie ? SecureKind::Initiate : SecureKind::Hello);
    out[3] = SecureVersion;
    std::memcpy(out + 4, sentTime, 4);
    std::memcpy(out + 8, slot->hello, HelloBoundSize); // the challenge, then the body
    if (!slot->haveCookie)
        return HelloSize;
    std::memcpy(out + HelloSize, slot->cookie, CookieSize);
    WriteBig16(out + HelloSize + CookieSize, slot->tokenLength);
    std::memcpy(out + InitiateMinimumSize, slot->token, slot->tokenLength);
    return InitiateMinimumSize + slot->tokenLength;
}

uint32 SecureOutgoing(Host* host, Peer* peer, uint8* datagram, uint32 length, uint32 capacity) {
    SecureSlot* slot = &host->slots.secureSlots[peer->incomingPeerId];
    // A client goes on sending its Connect as the handshake until the
    // VerifyConnect comes: the server sends its Accept again for a repeated
    // Initiate, and nothing sealed leaves before the connection is made.
    if (peer->state == PeerState::Connecting) {
        if (!slot->haveHello) {
            const uint8* connect = FindConnect(datagram, length);
            if (connect == nullptr)
                return 0;
            std::memcpy(slot->hello, &peer->challenge, 4);
            slot->hello[4] = SupportedCiphers();
            std::memcpy(slot->hello + 5, slot->share.publicKey, KeyShareSize);
            std::memcpy(slot->hello + 5 + KeyShareSize, connect, sizeof(ConnectCommand));
            slot->haveHello = true;
        }
        if (capacity < InitiateMaximumSize)
            return 0;
        uint8 sentTime[4];
        std::memcpy(sentTime, datagram + offsetof(ProtocolHeader, sentTime), 4);
        return WriteHello(peer, sentTime, datagram);
    }
    if (!slot->ready)
        return 0;
    datagram[offsetof(ProtocolHeader, flags)] = uint8(SecureKind::Data);
    uint32 sealed = 0;
    if (SealDatagram(&slot->session, &DataLayout, datagram, length - ProtocolHeaderSize, capacity, &sealed) !=
        SecureResult::Ok)
        return 0;
    return sealed;
}

} // namespace Kivo
