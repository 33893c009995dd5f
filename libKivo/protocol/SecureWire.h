// The secure protocol's datagrams (version 1), as docs/protocol.md lays them
// out. Each keeps the plain 12-byte header's layout so that the decoder's
// first step is the same: peerId, flags, one byte, sentTime, four bytes.
// flags carries the secure mark and the kind; a plain datagram's flags are
// always 0, so the two never pass for each other.
//
//   Hello     client -> server, first: [header: NoPeerId, Hello, version,
//             sentTime, challenge] ciphers(1) share(32) Connect(44)
//   Cookie    server -> client: [header: client's slot, Cookie, version,
//             sentTime, the hello's challenge] cookie(20)
//   Initiate  client -> server: the hello's header and body, cookie(20),
//             token length(2), token
//   Accept    server -> client: [header as Cookie's] cipher(1) share(32)
//             proof length(1) proof(0 or 64)
//   Refuse    server -> client: [header as Cookie's] reason(1)
//   Data      either way once keys are agreed: [header: receiver's slot,
//             Data, command count, sentTime, packet number] commands,
//             encrypted, then the tag (16)
//
// No reply to an unproven source is larger than what it answers: a Cookie
// (32 bytes) answers a Hello (89), and nothing else goes to a source before
// its Initiate carried a valid cookie. Every field is big-endian.
//
// Folder protocol/ may use only the public records and platform/.
#ifndef KIVO_SECURE_WIRE_H
#define KIVO_SECURE_WIRE_H

#include "Kivo.h"
#include "protocol/Protocol.h"
#include "protocol/Secure.h"

namespace Kivo {

inline constexpr uint8 SecureVersion = 1;
// ProtocolHeader::flags of a secure datagram: the mark, then the kind.
inline constexpr uint8 SecureMark = 0x80;
enum class SecureKind : uint8 {
    Data = SecureMark,
    Hello = SecureMark | 1,
    Cookie = SecureMark | 2,
    Initiate = SecureMark | 3,
    Accept = SecureMark | 4,
    Refuse = SecureMark | 5,
};

inline constexpr uint32 HelloBodySize = 1 + KeyShareSize + sizeof(ConnectCommand);
// What the cookie binds and the transcript starts with: the challenge and
// the body of the hello.
inline constexpr uint32 HelloBoundSize = 4 + HelloBodySize;
inline constexpr uint32 HelloSize = ProtocolHeaderSize + HelloBodySize;
inline constexpr uint32 CookieReplySize = ProtocolHeaderSize + CookieSize;
inline constexpr uint32 InitiateMinimumSize = HelloSize + CookieSize + 2;
inline constexpr uint32 AcceptCoreSize = 1 + KeyShareSize; // what the transcript takes of an Accept
inline constexpr uint32 AcceptMinimumSize = ProtocolHeaderSize + AcceptCoreSize + 1;
inline constexpr uint32 AcceptMaximumSize = AcceptMinimumSize + SignatureSize;
inline constexpr uint32 RefuseSize = ProtocolHeaderSize + 1;
// A data datagram: the header is clear and authenticated, its last four
// bytes (the plain challenge's place) hold the packet number.
inline constexpr DatagramLayout DataLayout{ProtocolHeaderSize, 8};

static_assert(HelloBoundSize <= CookieHelloLimit);
static_assert(CookieReplySize <= HelloSize && RefuseSize <= HelloSize && AcceptMaximumSize <= InitiateMinimumSize);
static_assert(ConnectTokenMaximumLength == ConnectTokenMaximumSize && SecureKeyLength == SigningPublicKeySize &&
              SecureKeyLength == BackendKeySize && ConnectTokenUserDataLength == TokenUserDataSize);

inline SecureKind SecureKindOf(const uint8* datagram) { return SecureKind(datagram[2]); }

} // namespace Kivo

#endif
