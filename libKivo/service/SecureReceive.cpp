// The first step of a secure host's receive: the handshake's datagrams are
// answered here, and a data datagram is opened in place into the plain
// datagram it carries, which the decoder then reads like any other.
//
// The order keeps state away from unproven sources: a Hello costs one keyed
// hash and is answered with a cookie no larger than itself; a slot is taken
// only for an Initiate whose cookie proves its source receives, and whose
// token (where tokens are needed) the backend issued.
#include "service/Service.h"

#include "core/ServiceTime.h"
#include "host/Host.h"
#include "host/SecureHost.h"
#include "outgoing/Outgoing.h"
#include "peer/Peer.h"
#include "peer/SecureSlot.h"
#include "platform/Platform.h"
#include "protocol/ByteOrder.h"
#include "protocol/Protocol.h"
#include "protocol/SecureWire.h"

#include <cstring>

namespace Kivo {

namespace {

void Reply(Host* host, const uint8* datagram, uint32 length) {
    Buffer buffer;
    buffer.data = reinterpret_cast<decltype(buffer.data)>(const_cast<uint8*>(datagram));
    buffer.dataLength = length;
    SendSocketTo(host->socket, host->family, &host->receivedAddress, &buffer, 1);
}

// The header of a reply to a client: its slot (from its Connect), the kind,
// this host's time and the client's challenge echoed.
void WriteReplyHeader(const uint8* hello, SecureKind kind, uint8* out) {
    const uint8* connect = hello + ProtocolHeaderSize + 1 + KeyShareSize;
    std::memcpy(out, connect + offsetof(ConnectCommand, outgoingPeerId), 2);
    out[2] = uint8(kind);
    out[3] = SecureVersion;
    WriteBig32(out + 4, serviceTime);
    std::memcpy(out + 8, hello + 8, 4);
}

void Refuse(Host* host, const uint8* hello, SecureRefusal reason) {
    uint8 reply[RefuseSize];
    WriteReplyHeader(hello, SecureKind::Refuse, reply);
    reply[ProtocolHeaderSize] = uint8(reason);
    Reply(host, reply, sizeof reply);
    ++host->secure->figures.handshakesRefused;
}

bool SameSource(const Host* host, const Peer* peer) { return SameEndpoint(EndpointOf(peer), host->receivedAddress); }

void HandleHello(Host* host, const uint8* data, uint32 length) {
    if (length < HelloSize)
        return;
    SecureHost* secure = host->secure;
    const SecureAddress from = SecureAddressFrom(&host->receivedAddress);
    uint8 reply[CookieReplySize];
    WriteReplyHeader(data, SecureKind::Cookie, reply);
    if (MakeCookie(&secure->cookies, SecureSeconds(), &from, data + 8, HelloBoundSize, reply + ProtocolHeaderSize) !=
        SecureResult::Ok)
        return;
    Reply(host, reply, sizeof reply);
    ++secure->figures.cookiesSent;
}

SecureRefusal CheckToken(Host* host, const uint8* token, uint32 tokenLength, SecureSlot* admitted) {
    SecureHost* secure = host->secure;
    if (!secure->takesTokens)
        return SecureRefusal::None;
    if (tokenLength == 0)
        return SecureRefusal::TokenRequired;
    ConnectTokenContent content;
    switch (OpenConnectToken(secure->backendKey, token, tokenLength, SecureWallSeconds(), &secure->self, &content)) {
    case SecureResult::Ok: break;
    case SecureResult::Expired: return SecureRefusal::TokenExpired;
    case SecureResult::WrongServer: return SecureRefusal::TokenWrongServer;
    default: return SecureRefusal::TokenInvalid;
    }
    admitted->tokenAdmitted = true;
    admitted->clientId = content.clientId;
    std::memcpy(admitted->userData, content.userData, TokenUserDataSize);
    WipeBytes(&content, sizeof content);
    return SecureRefusal::None;
}

// The slot an earlier copy of this Initiate took, whose Accept was lost.
Peer* RepeatedInitiate(Host* host, const uint8* data) {
    const uint8* share = data + ProtocolHeaderSize + 1;
    for (uint32 i = NextActiveSlot(&host->slots, 0, host->peerCount); i < host->peerCount;
         i = NextActiveSlot(&host->slots, i + 1, host->peerCount)) {
        Peer* peer = &host->peers[i];
        const SecureSlot* slot = &host->slots.secureSlots[i];
        if (slot->acceptLength != 0 && SameSource(host, peer) &&
            std::memcmp(&peer->challenge, data + 8, 4) == 0 &&
            std::memcmp(slot->clientShare, share, KeyShareSize) == 0)
            return peer;
    }
    return nullptr;
}

void HandleInitiate(Host* host, const uint8* data, uint32 length) {
    if (length < InitiateMinimumSize)
        return;
    SecureHost* secure = host->secure;
    const uint32 tokenLength = ReadBig16(data + HelloSize + CookieSize);
    if (tokenLength > ConnectTokenMaximumSize || length - InitiateMinimumSize < tokenLength)
        return;
    const SecureAddress from = SecureAddressFrom(&host->receivedAddress);
    switch (CheckCookie(&secure->cookies, SecureSeconds(), &from, data + 8, HelloBoundSize, data + HelloSize)) {
    case SecureResult::Ok: break;
    case SecureResult::Expired: HandleHello(host, data, length); return; // a fresh cookie, for a slow client
    default: ++secure->figures.badCookies; return;
    }
    // The source is proven from here on: replies may be as large as needed.
    if (Peer* repeated = RepeatedInitiate(host, data); repeated != nullptr) {
        const SecureSlot* slot = &host->slots.secureSlots[repeated->incomingPeerId];
        Reply(host, slot->accept, slot->acceptLength);
        return;
    }
    const SecureCipher cipher = AgreeCipher(data[ProtocolHeaderSize]);
    if (cipher == SecureCipher::None) {
        Refuse(host, data, SecureRefusal::NoCipher);
        return;
    }
    SecureSlot admitted{};
    const SecureRefusal tokenRefusal = CheckToken(host, data + InitiateMinimumSize, tokenLength, &admitted);
    if (tokenRefusal != SecureRefusal::None) {
        Refuse(host, data, tokenRefusal);
        return;
    }

    // The Connect runs as a plain one would, from the hello's fields.
    const uint8* connect = data + ProtocolHeaderSize + 1 + KeyShareSize;
    const uint32 channelCount = ReadBig32(connect + offsetof(ConnectCommand, channelCount));
    if (ProtocolCommand(connect[0]) != ProtocolCommand::Connect || channelCount < 1 ||
        channelCount > MaximumChannelCount)
        return; // no client of ours sends it: nothing to refuse

    ProtocolHeader header{NoPeerId, 0, 1, ReadBig32(data + 4), 0};
    std::memcpy(&header.challenge, data + 8, 4);
    Command command;
    std::memset(&command, 0, sizeof command);
    std::memcpy(&command, connect, sizeof(ConnectCommand));
    command.header.commandLength = sizeof(ConnectCommand);
    command.header.reliableSequenceNumber = NetToHost32(command.header.reliableSequenceNumber);
    Peer* peer = HandleConnect(host, &header, &command);
    if (peer == nullptr) {
        Refuse(host, data, SecureRefusal::ServerFull);
        return;
    }
    SecureSlot* slot = &host->slots.secureSlots[peer->incomingPeerId];
    WipeSecureSlot(slot);
    slot->tokenAdmitted = admitted.tokenAdmitted;
    slot->clientId = admitted.clientId;
    std::memcpy(slot->userData, admitted.userData, TokenUserDataSize);
    WipeBytes(&admitted, sizeof admitted);

    // The Accept: this side's share and, when it has an identity, its proof
    // over the transcript of both.
    uint8* accept = slot->accept;
    WriteReplyHeader(data, SecureKind::Accept, accept);
    accept[ProtocolHeaderSize] = uint8(cipher);
    KeyShare share;
    Transcript transcript;
    uint8 hash[TranscriptHashSize];
    SessionKeys keys;
    bool started = MakeKeyShare(&share) == SecureResult::Ok;
    if (started) {
        std::memcpy(accept + ProtocolHeaderSize + 1, share.publicKey, KeyShareSize);
        StartTranscript(&transcript);
        AddToTranscript(&transcript, data + 8, HelloBoundSize);
        AddToTranscript(&transcript, accept + ProtocolHeaderSize, AcceptCoreSize);
        TranscriptHash(&transcript, hash);
        started = DeriveSessionKeys(&keys, SecureRole::Server, &share, data + ProtocolHeaderSize + 1, hash) ==
                      SecureResult::Ok &&
                  StartSecureSession(&slot->session, cipher, &keys) == SecureResult::Ok;
        WipeSessionKeys(&keys);
    }
    uint8* proofLength = accept + ProtocolHeaderSize + AcceptCoreSize;
    *proofLength = 0;
    if (started && secure->proves) {
        started = SignTranscript(&secure->signing, hash, proofLength + 1) == SecureResult::Ok;
        *proofLength = uint8(SignatureSize);
    }
    if (!started) {
        // A share of low order is no client's: nothing is kept of it.
        ResetPeer(peer);
        return;
    }
    slot->ready = true;
    slot->acceptLength = uint16(AcceptMinimumSize + *proofLength);
    std::memcpy(slot->clientShare, data + ProtocolHeaderSize + 1, KeyShareSize);
    // Every datagram now carries the tag as well.
    peer->mtu = uint16(peer->mtu - SecureTagSize);
    if (TryQueueAcknowledgement(peer, &command, header.sentTime) != nullptr)
        ++host->receivePass.acknowledgementsQueued;
    Reply(host, slot->accept, slot->acceptLength);
    ++secure->figures.handshakesAccepted;
}

// The client's slot a reply names, when it is still waiting for one: the
// slot is connecting, the reply echoes its challenge and comes from its
// server (for a connection by name, from any candidate started: the first
// to reply becomes its server).
Peer* WaitingClient(Host* host, const uint8* data) {
    const uint16 id = ReadBig16(data);
    if (id >= host->peerCount)
        return nullptr;
    Peer* peer = &host->peers[id];
    if (peer->state != PeerState::Connecting || std::memcmp(&peer->challenge, data + 8, 4) != 0 ||
        host->slots.secureSlots[id].ready || !host->slots.secureSlots[id].haveHello)
        return nullptr;
    if (!SameSource(host, peer) && !TakeRaceAnswer(peer, host->receivedAddress))
        return nullptr;
    EndRace(peer);
    return peer;
}

// The attempt is over: the next dispatch reports its Disconnect.
void EndAttempt(Peer* peer, SecureRefusal reason) {
    peer->state = PeerState::Zombie;
    LifeOf(peer)->ending = DisconnectReason::Refused;
    LifeOf(peer)->refusal = reason;
    MarkForDispatch(peer);
}

void HandleCookie(Host* host, const uint8* data, uint32 length) {
    Peer* peer = length >= CookieReplySize ? WaitingClient(host, data) : nullptr;
    if (peer == nullptr)
        return;
    SecureSlot* slot = &host->slots.secureSlots[peer->incomingPeerId];
    std::memcpy(slot->cookie, data + ProtocolHeaderSize, CookieSize);
    slot->haveCookie = true;
    // At once, not at the Connect's next time-out: a first connection costs
    // two round trips, not a time-out.
    uint8 initiate[InitiateMaximumSize];
    uint8 sentTime[4];
    WriteBig32(sentTime, serviceTime);
    Buffer buffer;
    buffer.data = reinterpret_cast<decltype(buffer.data)>(initiate);
    buffer.dataLength = WriteHello(peer, sentTime, initiate);
    SendSocketTo(host->socket, host->family, &EndpointOf(peer), &buffer, 1);
}

void HandleAccept(Host* host, const uint8* data, uint32 length) {
    Peer* peer = length >= AcceptMinimumSize ? WaitingClient(host, data) : nullptr;
    if (peer == nullptr)
        return;
    SecureSlot* slot = &host->slots.secureSlots[peer->incomingPeerId];
    const SecureCipher cipher = SecureCipher(data[ProtocolHeaderSize]);
    const uint32 proofLength = data[ProtocolHeaderSize + AcceptCoreSize];
    if ((proofLength != 0 && proofLength != SignatureSize) || length - AcceptMinimumSize < proofLength ||
        (cipher != SecureCipher::ChaCha20Poly1305 && cipher != SecureCipher::Aes256Gcm) ||
        (SupportedCiphers() & (1u << uint32(cipher))) == 0)
        return;
    Transcript transcript;
    uint8 hash[TranscriptHashSize];
    StartTranscript(&transcript);
    AddToTranscript(&transcript, slot->hello, HelloBoundSize);
    AddToTranscript(&transcript, data + ProtocolHeaderSize, AcceptCoreSize);
    TranscriptHash(&transcript, hash);
    if (slot->pinned &&
        (proofLength == 0 || VerifyTranscript(slot->serverKey, hash, data + AcceptMinimumSize) != SecureResult::Ok)) {
        EndAttempt(peer, SecureRefusal::ServerNotVerified);
        return;
    }
    SessionKeys keys;
    bool started = DeriveSessionKeys(&keys, SecureRole::Client, &slot->share, data + ProtocolHeaderSize + 1, hash) ==
                       SecureResult::Ok &&
                   StartSecureSession(&slot->session, cipher, &keys) == SecureResult::Ok;
    WipeSessionKeys(&keys);
    if (!started)
        return;
    slot->ready = true;
    peer->mtu = uint16(peer->mtu - SecureTagSize);
}

void HandleRefuse(Host* host, const uint8* data, uint32 length) {
    Peer* peer = length >= RefuseSize ? WaitingClient(host, data) : nullptr;
    const uint8 reason = length >= RefuseSize ? data[ProtocolHeaderSize] : 0;
    if (peer == nullptr || reason < uint8(SecureRefusal::TokenRequired) || reason > uint8(SecureRefusal::ServerFull))
        return;
    EndAttempt(peer, SecureRefusal(reason));
}

// 0 when the datagram now holds the plain one it carried.
int32 OpenData(Host* host, uint8* data, uint32 length) {
    SecureHost* secure = host->secure;
    const uint16 id = ReadBig16(data);
    if (id >= host->peerCount) {
        ++secure->figures.forgedDropped;
        return -1;
    }
    Peer* peer = &host->peers[id];
    SecureSlot* slot = &host->slots.secureSlots[id];
    if (!slot->ready || peer->state == PeerState::Disconnected || peer->state == PeerState::Zombie) {
        ++secure->figures.forgedDropped;
        return -1;
    }
    const bool anyBefore = slot->session.received.any;
    const uint64 highestBefore = slot->session.received.highest;
    uint32 payloadLength = 0;
    switch (OpenDatagram(&slot->session, &DataLayout, data, length, &payloadLength)) {
    case SecureResult::Ok: break;
    case SecureResult::Replayed:
    case SecureResult::TooOld: ++secure->figures.replayDropped; return -1;
    default: ++secure->figures.forgedDropped; return -1;
    }
    // Only an authentic datagram can move a peer, and only the newest: a
    // late one from where the peer was does not take it back.
    const bool newest = !anyBefore || slot->session.received.highest != highestBefore;
    if (newest && !SameSource(host, peer))
        SetPeerEndpoint(peer, host->receivedAddress);
    data[offsetof(ProtocolHeader, flags)] = 0;
    std::memcpy(data + offsetof(ProtocolHeader, challenge), &peer->challenge, 4);
    host->receivedDataLength = ProtocolHeaderSize + payloadLength;
    return SameSource(host, peer) ? 0 : -1;
}

} // namespace

int32 SecureIncoming(Host* host, uint8* data) {
    const uint32 length = host->receivedDataLength;
    SecureHost* secure = host->secure;
    if (length < ProtocolHeaderSize || (data[offsetof(ProtocolHeader, flags)] & SecureMark) == 0) {
        ++secure->figures.plainDropped;
        return -1;
    }
    const SecureKind kind = SecureKindOf(data);
    if (kind == SecureKind::Data)
        return OpenData(host, data, length);
    if (data[3] != SecureVersion) {
        ++secure->figures.plainDropped;
        return -1;
    }
    switch (kind) {
    case SecureKind::Hello: HandleHello(host, data, length); break;
    case SecureKind::Initiate: HandleInitiate(host, data, length); break;
    case SecureKind::Cookie: HandleCookie(host, data, length); break;
    case SecureKind::Accept: HandleAccept(host, data, length); break;
    case SecureKind::Refuse: HandleRefuse(host, data, length); break;
    default: ++secure->figures.plainDropped; break;
    }
    return -1;
}

} // namespace Kivo
