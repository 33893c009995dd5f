// The cryptographic core of the secure mode: return-routability cookies,
// the ephemeral key exchange and its transcript, the server's long-term
// signing key and its files, backend-issued connect tokens, and the sealing
// of datagrams with their replay window. Plain records and free operations,
// every primitive from libsodium; nothing here allocates, and the datagram
// operations touch only the caller's buffer and the session record.
//
// Folder protocol/ may use only the public records and platform/;
// everything above it may use it. This header does not include libsodium's:
// the records keep its states as opaque bytes (their sizes are checked
// against libsodium's in Secure.cpp), and a build without libsodium
// compiles SecureUnavailable.cpp instead, whose operations all refuse with
// SecureResult::Unavailable.
//
// Constructions (version 1; every label below is hashed in, so a later
// version changes them and nothing of one version verifies under another):
//
// Cookie (20 bytes): issued (4 bytes, big-endian seconds, the low 32 bits of
// the server's clock) then a 16-byte tag, keyed BLAKE2b
// (crypto_generichash, 32-byte key) over "kivo cookie v1", the address
// family, the address bytes (4 or 16), the port (big-endian), the issued
// field and the client's hello bytes (whatever of the first Connect the
// handshake binds: its challenge and key share). The key is the server's
// cookie secret of the period the cookie was issued in; secrets are random,
// one per period, and the current and the previous one are kept, so a cookie
// is accepted for one to two periods and never once its age passes two.
// Nothing is stored per client.
//
// Key exchange: each side makes a fresh X25519 pair per connection
// (crypto_kx_keypair). crypto_kx gives two 32-byte keys, one per direction,
// from BLAKE2b-512(shared point || client share || server share). Each is
// then bound to the handshake: the session key of a direction is
// BLAKE2b-256 keyed with that crypto_kx key over "kivo session v1", the
// direction ("client to server" or "server to client") and the transcript
// hash. The secret half of a share is wiped as soon as the keys are made.
// A shared point of low order (an all-zero result) is refused.
//
// Transcript: a chain of unkeyed BLAKE2b-256 hashes, started as the hash of
// "kivo handshake v1"; each message added makes it BLAKE2b-256(hash ||
// message). Both sides add the handshake messages in the same order and
// take the hash once both shares are in it (adding may go on). 32 bytes, so
// the record needs no alignment and copies freely.
//
// Server proof: Ed25519 (crypto_sign_detached) over "kivo server proof v1"
// and the transcript hash. Key files are text: the public key is one line
// "kivo-ed25519-public:" + base64 (standard alphabet, padded) of the 32-byte
// key; the secret file holds comment lines and one line
// "kivo-ed25519-secret:" + base64 of the 32-byte seed. On POSIX a secret
// file that its group or others may access is refused, as ssh refuses its
// keys; files are created new, never over an existing one.
//
// Connect token (321 to 466 bytes, by its addresses): version (1 byte, 1),
// expiry (8 bytes, big-endian seconds since 1970), a random 24-byte nonce,
// then sealed with XChaCha20-Poly1305 IETF under the backend key (those 33
// clear bytes are the associated data): client id (8 bytes, big-endian),
// address count (1 byte, 1 to 8), each address as family (4 or 6), its 4
// or 16 bytes and its port (big-endian), then 256 bytes of user data; the
// 16-byte tag ends the token. The server opens it, then checks the expiry
// and that its own address is listed.
//
// Datagram: the caller's clear header, holding a 4-byte packet number,
// then the payload encrypted in place, then a 16-byte tag. The AEAD is
// ChaCha20-Poly1305 IETF or AES-256-GCM (the handshake carries which; both
// sides must have it), the associated data is the whole clear header, and
// the 12-byte nonce is 4 zero bytes then the full 64-bit packet number,
// big-endian: each key serves one direction of one connection, and the
// number never repeats within it. On the wire the number is cut to its low
// 32 bits and rebuilt from the highest one authenticated so far, as QUIC
// rebuilds its packet numbers: 4 bytes a datagram where the full number
// would take 8, and a rebuild that goes wrong only after two billion
// datagrams lost in a row, and then only fails authentication. A replay
// window of 1024 numbers behind the highest refuses repeats and older
// numbers; it moves only once a datagram has authenticated.
#ifndef KIVO_SECURE_H
#define KIVO_SECURE_H

#include "Kivo.h"

#include <cstdint>

namespace Kivo {

using uint64 = std::uint64_t;

// ------------------------------------------------------------- results

enum class SecureResult : int32 {
    Ok = 0,
    Unavailable,     // this build has no secure mode (no libsodium)
    NoRandom,        // libsodium could not start: no random source
    Malformed,       // wrong length, version or field
    BadSeal,         // authentication failed: altered, forged, or under another key
    Expired,         // a token past its expiry, a cookie past its lifetime
    WrongServer,     // a token that does not list this server
    Replayed,        // a packet number already received
    TooOld,          // a packet number behind the replay window
    BadSignature,    // the proof does not verify under the pinned key
    BadKeyShare,     // the peer's key share gives no usable shared secret
    NoCipher,        // the peer offers no cipher this side has
    TooSmall,        // the caller's buffer cannot hold the result
    KeyTextInvalid,  // key text that is not a key of this format
    WrongKeyKind,    // a secret key where a public one is expected, or the reverse
    FileUnreadable,  // the key file cannot be opened or read
    FileExposed,     // the secret key file is accessible by others
    FileExists,      // a key file to write exists already
    FileUnwritable,  // a key file cannot be created or written
};

// A sentence for logs and refusals; never null.
const char* SecureResultText(SecureResult result);

// Zeroes memory that held secrets, in a way the compiler keeps.
void WipeBytes(void* bytes, uint32 length);

// True when this build has the secure mode (false: every operation below
// refuses with Unavailable).
bool SecureAvailable();

// ----------------------------------------------------------- addresses

// An endpoint of either family, as cookies and tokens bind it.
struct SecureAddress {
    uint8 family;    // 4 or 6
    uint8 host[16];  // network order; IPv4 uses the first 4 bytes, the rest zero
    uint16 port;     // host order
};

SecureAddress SecureAddressFrom(const Address* address);
// An endpoint of either family, as a cookie binds its source.
SecureAddress SecureAddressFrom(const Endpoint* address);

// ---------------------------------------------------------------- cookie

inline constexpr uint32 CookieSize = 20;
inline constexpr uint32 CookieSecretSize = 32;
// The client's bytes a cookie may bind.
inline constexpr uint32 CookieHelloLimit = 128;

struct CookieSecrets {
    uint8 current[CookieSecretSize];
    uint8 previous[CookieSecretSize];
    uint64 currentPeriod;  // the period the current secret belongs to
    uint32 periodSeconds;
};

// Starts the secrets with two random ones at nowSeconds (on any clock that
// counts seconds and does not go back). periodSeconds (at least 1) is how
// often they rotate: a round trip must fit well within one period.
SecureResult StartCookieSecrets(CookieSecrets* secrets, uint32 periodSeconds, uint64 nowSeconds);
// Makes the cookie for a client at `from` that sent `hello`, into
// cookie[CookieSize]; rotates the secrets first when a period has passed.
SecureResult MakeCookie(CookieSecrets* secrets, uint64 nowSeconds, const SecureAddress* from, const uint8* hello,
                        uint32 helloLength, uint8* cookie);
// Ok for a cookie this server made for the same address, port and hello
// within the last two periods; Expired when too old (or from the future),
// BadSeal when forged or bound to something else, Malformed for a bad
// address or hello. Rotates like MakeCookie.
SecureResult CheckCookie(CookieSecrets* secrets, uint64 nowSeconds, const SecureAddress* from, const uint8* hello,
                         uint32 helloLength, const uint8* cookie);
// Wipes both secrets.
void EndCookieSecrets(CookieSecrets* secrets);

// ------------------------------------------------- transcript and keys

inline constexpr uint32 TranscriptHashSize = 32;
inline constexpr uint32 KeyShareSize = 32;
inline constexpr uint32 SessionKeySize = 32;

// The running hash of the handshake messages.
struct Transcript {
    uint8 hash[TranscriptHashSize];
};

void StartTranscript(Transcript* transcript);
void AddToTranscript(Transcript* transcript, const uint8* bytes, uint32 length);
// The hash of what was added so far; the transcript can go on.
void TranscriptHash(const Transcript* transcript, uint8* hash);

enum class SecureRole : uint8 { Client, Server };

// One side's ephemeral X25519 pair, for one connection only.
struct KeyShare {
    uint8 publicKey[KeyShareSize];
    uint8 secretKey[KeyShareSize];
};

struct SessionKeys {
    uint8 send[SessionKeySize];
    uint8 receive[SessionKeySize];
};

SecureResult MakeKeyShare(KeyShare* share);
// The keys of both directions from this side's share, the peer's public
// share and the transcript hash; the secret half of `own` is wiped, used or
// not. BadKeyShare when the peer's share is of low order.
SecureResult DeriveSessionKeys(SessionKeys* keys, SecureRole role, KeyShare* own, const uint8* peerShare,
                               const uint8* transcriptHash);
void WipeSessionKeys(SessionKeys* keys);

// ------------------------------------------------------ server identity

inline constexpr uint32 SigningPublicKeySize = 32;
inline constexpr uint32 SigningSeedSize = 32;
inline constexpr uint32 SignatureSize = 64;
// The text of a public key with its terminating zero: prefix, 44
// characters of base64, new line.
inline constexpr uint32 PublicKeyTextSize = 20 + 44 + 1 + 1;

// A server's long-term Ed25519 pair (the secret key is libsodium's 64-byte
// form: seed, then public key).
struct SigningKey {
    uint8 publicKey[SigningPublicKeySize];
    uint8 secretKey[64];
};

SecureResult MakeSigningKey(SigningKey* key);
// The server's proof over the transcript hash, into signature[SignatureSize].
SecureResult SignTranscript(const SigningKey* key, const uint8* transcriptHash, uint8* signature);
// Ok when the signature was made over this transcript hash by the holder
// of publicKey; BadSignature otherwise.
SecureResult VerifyTranscript(const uint8* publicKey, const uint8* transcriptHash, const uint8* signature);
void WipeSigningKey(SigningKey* key);

// The public key as text (one line, new line included, zero-terminated)
// into text[capacity]; capacity must be at least PublicKeyTextSize.
SecureResult FormatPublicKey(const uint8* publicKey, char* text, uint32 capacity);
// A public key from text: the line alone (as given on a command line) or a
// public key file's contents; comment lines (#) and blank lines are skipped.
SecureResult ParsePublicKey(const char* text, uint32 length, uint8* publicKey);
SecureResult LoadPublicKeyFile(const char* path, uint8* publicKey);
// The server's key pair from its secret key file. FileExposed when others
// may access it (POSIX).
SecureResult LoadSigningKeyFile(const char* path, SigningKey* key);
// Writes a secret key file (owner only) and a public key file for `key`;
// neither may exist already.
SecureResult WriteSigningKeyFiles(const SigningKey* key, const char* secretPath, const char* publicPath);
// Makes a new pair and writes its two files; *key (when not null) gets it.
SecureResult MakeSigningKeyFiles(const char* secretPath, const char* publicPath, SigningKey* key);

// ------------------------------------------------------ connect tokens

inline constexpr uint32 BackendKeySize = 32;
inline constexpr uint8 ConnectTokenVersion = 1;
inline constexpr uint32 TokenAddressLimit = 8;
inline constexpr uint32 TokenUserDataSize = 256;
inline constexpr uint32 ConnectTokenClearSize = 1 + 8 + 24;
inline constexpr uint32 ConnectTokenMinimumSize = ConnectTokenClearSize + 8 + 1 + 7 + TokenUserDataSize + 16;
inline constexpr uint32 ConnectTokenMaximumSize =
    ConnectTokenClearSize + 8 + 1 + TokenAddressLimit * 19 + TokenUserDataSize + 16;

// What a backend grants one client.
struct ConnectTokenContent {
    uint64 expiry;    // seconds since 1970 (UTC); the token is refused from then on
    uint64 clientId;
    uint32 addressCount;  // 1 to TokenAddressLimit
    SecureAddress addresses[TokenAddressLimit];  // the servers that admit it
    uint8 userData[TokenUserDataSize];
};

// A random backend key, shared with the servers.
SecureResult MakeBackendKey(uint8* key);
// Seals `content` into token[capacity]; *length gets its size (at most
// ConnectTokenMaximumSize).
SecureResult IssueConnectToken(const uint8* backendKey, const ConnectTokenContent* content, uint8* token,
                               uint32 capacity, uint32* length);
// Opens a token at nowSeconds (seconds since 1970) for the server at
// `self`: Ok with *content filled, or Malformed, BadSeal, Expired or
// WrongServer (in that order of checks; *content is then zeroed).
SecureResult OpenConnectToken(const uint8* backendKey, const uint8* token, uint32 length, uint64 nowSeconds,
                              const SecureAddress* self, ConnectTokenContent* content);

// ------------------------------------------------------------ datagrams

enum class SecureCipher : uint8 {
    None = 0,
    ChaCha20Poly1305 = 1,
    Aes256Gcm = 2,
};
// Bits of the ciphers a side can run (1 << cipher), for the handshake to
// offer; ChaCha20-Poly1305 is always among them.
uint8 SupportedCiphers();
// The cipher both sides can run, AES-256-GCM first (it is faster where the
// processor has AES instructions, and only then is it offered); None
// (refuse the handshake) when the offer has neither.
SecureCipher AgreeCipher(uint8 peerCiphers);

inline constexpr uint32 PacketNumberSize = 4;
inline constexpr uint32 SecureTagSize = 16;
inline constexpr uint32 ReplayWindowSize = 1024;

// The low bits of a packet number, as the wire carries them, and back: the
// full number nearest to the one after `highest` (the highest received;
// none received yet when `any` is false).
void WritePacketNumber(uint8* at, uint64 number);
uint64 ReadPacketNumber(const uint8* at, uint64 highest, bool any);

struct ReplayWindow {
    uint64 highest;  // the highest number accepted
    bool any;        // false until the first is accepted
    uint64 seen[ReplayWindowSize / 64];  // bit n % ReplayWindowSize: number n received
};

void ResetReplayWindow(ReplayWindow* window);
// Ok when `number` may still arrive; Replayed or TooOld otherwise.
SecureResult CheckReplay(const ReplayWindow* window, uint64 number);
// Marks `number` received (after its datagram authenticated).
void AcceptReplay(ReplayWindow* window, uint64 number);

// Where the clear header and its packet number lie in a sealed datagram.
struct DatagramLayout {
    uint32 headerLength;  // clear, authenticated bytes at the start
    uint32 numberOffset;  // where in them the PacketNumberSize bytes go
};

// One connection's datagram protection: the keys of both directions (kept
// as libsodium's precomputed states), the next number to send, the window
// of numbers received, and the datagrams dropped. It must lie on a 16-byte
// boundary (as malloc's blocks do on 64-bit systems): the AES states are
// read with aligned loads.
struct SecureSession {
    alignas(16) uint8 sendState[512];  // AES-256-GCM key schedule, or the ChaCha20 key in its first 32 bytes
    alignas(16) uint8 receiveState[512];
    SecureCipher cipher;
    uint64 sendNumber;
    ReplayWindow received;
    uint64 forgedDropped;  // datagrams cut short or failing authentication
    uint64 replayDropped;  // datagrams refused by the replay window
};

// Readies the session with the derived keys (which the caller may then
// wipe). NoCipher when this side cannot run `cipher`.
SecureResult StartSecureSession(SecureSession* session, SecureCipher cipher, const SessionKeys* keys);
// Seals one datagram in place: writes the next packet number into the
// header, encrypts the payloadLength bytes that follow the header and
// appends the tag. The buffer holds `capacity` bytes; *sealedLength gets
// headerLength + payloadLength + SecureTagSize. TooSmall or Malformed
// leave the datagram and the session as they were.
SecureResult SealDatagram(SecureSession* session, const DatagramLayout* layout, uint8* datagram, uint32 payloadLength,
                          uint32 capacity, uint32* sealedLength);
// Opens one datagram of `length` bytes in place: rebuilds its number,
// checks the replay window, authenticates header and payload and decrypts
// the payload (at datagram + headerLength, *payloadLength bytes). Every
// refusal (Malformed, Replayed, TooOld, BadSeal) is counted in the session
// and leaves its window as it was; the buffer's payload is then not to be
// used.
SecureResult OpenDatagram(SecureSession* session, const DatagramLayout* layout, uint8* datagram, uint32 length,
                          uint32* payloadLength);
// Wipes the keys.
void EndSecureSession(SecureSession* session);

} // namespace Kivo

#endif
