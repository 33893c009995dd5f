// The secure mode's operations over libsodium (the constructions are laid
// out at the top of Secure.h). libsodium is started by the first operation
// that needs it, once; the datagram operations never need to, since a
// session exists only after a key exchange started it.
#include "protocol/Secure.h"

#include "platform/Files.h"
#include "protocol/ByteOrder.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>

namespace Kivo {

// The session keeps its keys as raw bytes, and with AES-256-GCM libsodium's expanded key state is
// built directly in them, so the storage must be large enough and suitably aligned for that state.
static_assert(sizeof(SecureSession::sendState) >= sizeof(crypto_aead_aes256gcm_state) &&
              alignof(SecureSession) >= alignof(crypto_aead_aes256gcm_state));
static_assert(KeyShareSize == crypto_kx_PUBLICKEYBYTES && KeyShareSize == crypto_kx_SECRETKEYBYTES);
static_assert(SessionKeySize == crypto_kx_SESSIONKEYBYTES);
static_assert(SessionKeySize == crypto_aead_chacha20poly1305_ietf_KEYBYTES &&
              SessionKeySize == crypto_aead_aes256gcm_KEYBYTES);
static_assert(SecureTagSize == crypto_aead_chacha20poly1305_ietf_ABYTES &&
              SecureTagSize == crypto_aead_aes256gcm_ABYTES);
// MakeNonce fills a nonce[12] for either cipher, so both must take exactly 12 bytes.
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == 12 && crypto_aead_aes256gcm_NPUBBYTES == 12);
static_assert(SigningPublicKeySize == crypto_sign_PUBLICKEYBYTES && sizeof(SigningKey::secretKey) == crypto_sign_SECRETKEYBYTES);
static_assert(SigningSeedSize == crypto_sign_SEEDBYTES && SignatureSize == crypto_sign_BYTES);
static_assert(BackendKeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
// One version byte, eight bytes of expiry and the 24-byte nonce stay readable, 33 bytes in all;
// the nonce therefore starts at offset 9, which the token functions use as a literal.
static_assert(ConnectTokenClearSize == 1 + 8 + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(CookieSecretSize >= crypto_generichash_KEYBYTES_MIN && CookieSecretSize <= crypto_generichash_KEYBYTES_MAX);

namespace {

// Labels hashed into each construction (see Secure.h).
constexpr char CookieLabel[] = "kivo cookie v1";
constexpr char TranscriptLabel[] = "kivo handshake v1";
constexpr char SessionLabel[] = "kivo session v1";
constexpr char ClientToServer[] = "client to server";
constexpr char ServerToClient[] = "server to client";
constexpr char ProofLabel[] = "kivo server proof v1";
constexpr char PublicKeyPrefix[] = "kivo-ed25519-public:";
constexpr char SecretKeyPrefix[] = "kivo-ed25519-secret:";

// A cookie is four bytes of issue time followed by the tag. CheckCookie compares the tag with
// crypto_verify_16, which reads 16 bytes, so CookieSize and that call have to change together.
constexpr uint32 CookieTagSize = CookieSize - 4;
constexpr uint32 KeyFileLimit = 4096;
// The most sealed bytes a token of maximum size can hold; OpenConnectToken sizes its stack buffer
// by it.
constexpr uint32 TokenPlainLimit = ConnectTokenMaximumSize - ConnectTokenClearSize - SecureTagSize;

// The static keeps the first outcome for the life of the process: if libsodium fails to start
// once, later calls return false without trying again. The language makes this initialization run
// once even when threads race here.
bool SodiumReady() {
    // sodium_init is safe to call again, but takes a lock: only once here.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Size counts the literal's terminating zero, which is left out of the hash.
template <uint32 Size>
void Hash(crypto_generichash_state* state, const char (&label)[Size]) {
    crypto_generichash_update(state, reinterpret_cast<const uint8*>(label), Size - 1);
}

// High half first, so 258 becomes six zero bytes, then 1 and 2.
void WriteBig64(uint8* at, uint64 value) {
    WriteBig32(at, uint32(value >> 32));
    WriteBig32(at + 4, uint32(value));
}
uint64 ReadBig64(const uint8* at) { return uint64(ReadBig32(at)) << 32 | ReadBig32(at + 4); }

bool FamilyIsValid(const SecureAddress* address) { return address->family == 4 || address->family == 6; }
// Any family other than 4 counts as 16 bytes, so FamilyIsValid has to pass before this length
// means anything.
uint32 HostLength(const SecureAddress* address) { return address->family == 4 ? 4 : 16; }

// Family is compared first, so the length taken from a fits b as well. For IPv4 only the first
// four host bytes count; the rest of the array may differ.
bool SameAddress(const SecureAddress* a, const SecureAddress* b) {
    return a->family == b->family && a->port == b->port && std::memcmp(a->host, b->host, HostLength(a)) == 0;
}

// ---------------------------------------------------------------- cookie

void RotateCookieSecrets(CookieSecrets* secrets, uint64 nowSeconds) {
    // Called before a secret is used, so rotation needs no timer. The period length must not be 0,
    // which StartCookieSecrets ensures. A clock that stands still or steps back changes nothing,
    // since only a later period rotates.
    uint64 period = nowSeconds / secrets->periodSeconds;
    if (period <= secrets->currentPeriod)
        return;
    // With 60-second periods and period 10 current, time 665 is period 11 and the current secret
    // moves to previous. Time 800 is period 13: the old secret is two or more periods behind, so
    // it is replaced outright.
    if (period == secrets->currentPeriod + 1)
        std::memcpy(secrets->previous, secrets->current, CookieSecretSize);
    else
        randombytes_buf(secrets->previous, CookieSecretSize); // no cookie was made under it
    // This must follow the copy above, or the secret that recent cookies were made under would be
    // lost.
    randombytes_buf(secrets->current, CookieSecretSize);
    secrets->currentPeriod = period;
}

// A null hello is accepted only together with length 0.
bool CookieInputIsValid(const SecureAddress* from, const uint8* hello, uint32 helloLength) {
    return FamilyIsValid(from) && helloLength <= CookieHelloLimit && (hello != nullptr || helloLength == 0);
}

// A hash keyed with the period's secret over address, port, issue time and hello, so a cookie
// holds only for the same sender and the same hello. MakeCookie and CheckCookie both come through
// here, which keeps the field order identical. The family goes in ahead of the host because it
// fixes the host's length, and the hello, of variable length, goes last.
void CookieTag(const uint8* secret, const SecureAddress* from, const uint8* issued, const uint8* hello,
               uint32 helloLength, uint8* tag) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, secret, CookieSecretSize, CookieTagSize);
    Hash(&state, CookieLabel);
    uint8 port[2];
    WriteBig16(port, from->port);
    crypto_generichash_update(&state, &from->family, 1);
    crypto_generichash_update(&state, from->host, HostLength(from));
    crypto_generichash_update(&state, port, sizeof port);
    crypto_generichash_update(&state, issued, 4);
    crypto_generichash_update(&state, hello, helloLength);
    crypto_generichash_final(&state, tag, CookieTagSize);
}

// ------------------------------------------------------------- key files

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The one key line of a key text (comment and blank lines skipped), with
// its base64 decoded into key[size]. The other kind's prefix is told apart
// from text that is no key at all.
SecureResult ParseKeyText(const char* text, uint32 length, const char* prefix, const char* otherPrefix, uint8* key,
                          uint32 size) {
    // This one length serves for both prefixes, so the public and the secret prefix must stay
    // equally long; both are 20 characters now.
    const uint32 prefixLength = uint32(std::strlen(prefix));
    const char* line = nullptr;
    uint32 lineLength = 0;
    uint32 at = 0;
    while (at < length) {
        uint32 start = at;
        // Each pass takes one line, with or without a final new line. On an unterminated last line
        // the step past the end leaves at one above length, which ends the outer loop.
        while (at < length && text[at] != '\n')
            ++at;
        uint32 end = at;
        ++at;
        while (start < end && IsSpace(text[start]))
            ++start;
        while (end > start && IsSpace(text[end - 1]))
            --end;
        if (start == end || text[start] == '#')
            continue;
        if (line != nullptr)
            return SecureResult::KeyTextInvalid; // one key a text
        line = text + start;
        lineLength = end - start;
    }
    if (line == nullptr)
        return SecureResult::KeyTextInvalid;
    // Tested before the expected prefix, so that a public key given where a secret one belongs, or
    // the reverse, gets its own result instead of KeyTextInvalid.
    if (lineLength >= prefixLength && std::memcmp(line, otherPrefix, prefixLength) == 0)
        return SecureResult::WrongKeyKind;
    if (lineLength < prefixLength || std::memcmp(line, prefix, prefixLength) != 0)
        return SecureResult::KeyTextInvalid;
    size_t decoded = 0;
    const char* last = nullptr;
    const char* base64 = line + prefixLength;
    size_t base64Length = lineLength - prefixLength;
    // With an end pointer given, the decoder stops at the first foreign character and still
    // succeeds, so the last check is what rejects trailing text. Nothing is skipped inside the
    // base64, and fewer bytes than size are refused too. The key buffer may have been partly
    // written when this fails.
    if (sodium_base642bin(key, size, base64, base64Length, nullptr, &decoded, &last,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        decoded != size || last != base64 + base64Length)
        return SecureResult::KeyTextInvalid;
    return SecureResult::Ok;
}

SecureResult FileResult(FileStatus status) {
    switch (status) {
    case FileStatus::Ok: return SecureResult::Ok;
    case FileStatus::Unreadable: return SecureResult::FileUnreadable;
    case FileStatus::Exposed: return SecureResult::FileExposed;
    case FileStatus::Exists: return SecureResult::FileExists;
    case FileStatus::Unwritable: return SecureResult::FileUnwritable;
    }
    // Reached only by a value outside the listed ones.
    return SecureResult::FileUnreadable;
}

// Appends text at *at in buffer[capacity]; false when it does not fit.
bool Append(char* buffer, uint32 capacity, uint32* at, const char* text) {
    // The caller keeps *at no greater than capacity, so the subtraction cannot wrap. No
    // terminating zero is written, and text that does not fit leaves buffer and *at unchanged.
    uint32 length = uint32(std::strlen(text));
    if (capacity - *at < length)
        return false;
    std::memcpy(buffer + *at, text, length);
    *at += length;
    return true;
}

// ------------------------------------------------------------ datagrams

void MakeNonce(uint8* nonce, uint64 number) {
    // Four zero bytes, then the packet number in big-endian order, 12 in all. A nonce must not
    // repeat under one key: the number grows with each sealed datagram, and the two directions
    // have different keys, so both may count from 0.
    std::memset(nonce, 0, 4);
    WriteBig64(nonce + 4, number);
}

// The whole packet number must lie inside the header, which is authenticated along with the
// payload. The first comparison keeps the subtraction in the second from wrapping.
bool LayoutIsValid(const DatagramLayout* layout) {
    return layout->numberOffset <= layout->headerLength &&
           layout->headerLength - layout->numberOffset >= PacketNumberSize;
}

const crypto_aead_aes256gcm_state* AesState(const uint8* state) {
    return reinterpret_cast<const crypto_aead_aes256gcm_state*>(state);
}

} // namespace

// Tells only that this implementation is built in; libsodium is not started here, so an operation
// can still return NoRandom.
bool SecureAvailable() { return true; }

// ---------------------------------------------------------------- cookie

SecureResult StartCookieSecrets(CookieSecrets* secrets, uint32 periodSeconds, uint64 nowSeconds) {
    // Has to succeed before MakeCookie or CheckCookie is called: those two neither start libsodium
    // nor check the period they divide by.
    if (!SodiumReady())
        return SecureResult::NoRandom;
    if (periodSeconds == 0)
        return SecureResult::Malformed;
    secrets->periodSeconds = periodSeconds;
    secrets->currentPeriod = nowSeconds / periodSeconds;
    randombytes_buf(secrets->current, CookieSecretSize);
    // There is no earlier period yet. Random bytes here make a cookie that claims one fail its tag
    // check.
    randombytes_buf(secrets->previous, CookieSecretSize);
    return SecureResult::Ok;
}

// Rotation comes first, so the tag is made under the secret of the present period. The issue time
// is written into the cookie before the tag, because CookieTag reads those four bytes back from
// it.
SecureResult MakeCookie(CookieSecrets* secrets, uint64 nowSeconds, const SecureAddress* from, const uint8* hello,
                        uint32 helloLength, uint8* cookie) {
    if (!CookieInputIsValid(from, hello, helloLength))
        return SecureResult::Malformed;
    RotateCookieSecrets(secrets, nowSeconds);
    WriteBig32(cookie, uint32(nowSeconds));
    CookieTag(secrets->current, from, cookie, hello, helloLength, cookie + 4);
    return SecureResult::Ok;
}

SecureResult CheckCookie(CookieSecrets* secrets, uint64 nowSeconds, const SecureAddress* from, const uint8* hello,
                         uint32 helloLength, const uint8* cookie) {
    if (!CookieInputIsValid(from, hello, helloLength))
        return SecureResult::Malformed;
    RotateCookieSecrets(secrets, nowSeconds);
    // The age on the 32-bit clock; one from the future looks ancient.
    uint32 age = uint32(nowSeconds) - ReadBig32(cookie);
    // At time 665, a cookie stamped 700 has age 4294967261 and is refused. The second test matters
    // while the clock is small: it keeps nowSeconds - age from wrapping below. The multiplication
    // is done in 64 bits so that a long period cannot overflow it.
    if (age > 2 * uint64(secrets->periodSeconds) || age > nowSeconds)
        return SecureResult::Expired;
    uint64 issuedPeriod = (nowSeconds - age) / secrets->periodSeconds;
    // With 60-second periods, a cookie issued at 610 belongs to period 10. At 665 period 11 is
    // current, so the previous secret checks it. At 725 its age of 115 passes the test above, but
    // period 12 is current, no secret is left for it, and it has expired. A cookie thus lives
    // between one and two periods.
    const uint8* secret = issuedPeriod == secrets->currentPeriod        ? secrets->current
                          : issuedPeriod + 1 == secrets->currentPeriod ? secrets->previous
                                                                       : nullptr;
    if (secret == nullptr)
        return SecureResult::Expired;
    uint8 tag[CookieTagSize];
    CookieTag(secret, from, cookie, hello, helloLength, tag);
    // Compares in constant time, so the duration does not tell how many bytes matched.
    return crypto_verify_16(tag, cookie + 4) == 0 ? SecureResult::Ok : SecureResult::BadSeal;
}

// sodium_memzero is used because a plain memset before memory goes out of use may be optimized
// away.
void WipeBytes(void* bytes, uint32 length) { sodium_memzero(bytes, length); }

void EndCookieSecrets(CookieSecrets* secrets) { sodium_memzero(secrets, sizeof *secrets); }

// ------------------------------------------------- transcript and keys

void StartTranscript(Transcript* transcript) {
    SodiumReady();
    // The label's hash is the starting value, the same for both ends before any message is added.
    crypto_generichash(transcript->hash, TranscriptHashSize, reinterpret_cast<const uint8*>(TranscriptLabel),
                       sizeof TranscriptLabel - 1, nullptr, 0);
}

// The new hash covers the old hash followed by the bytes, so both ends must add the same pieces in
// the same order. The split counts too: "ab" then "c" gives another hash than "a" then "bc".
void AddToTranscript(Transcript* transcript, const uint8* bytes, uint32 length) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, TranscriptHashSize);
    crypto_generichash_update(&state, transcript->hash, TranscriptHashSize);
    crypto_generichash_update(&state, bytes, length);
    crypto_generichash_final(&state, transcript->hash, TranscriptHashSize);
}

// Copies the running value without closing the transcript; more can be added afterwards and the
// copy stays as it was.
void TranscriptHash(const Transcript* transcript, uint8* hash) {
    std::memcpy(hash, transcript->hash, TranscriptHashSize);
}

// The secret half serves one key derivation, since DeriveSessionKeys wipes it.
SecureResult MakeKeyShare(KeyShare* share) {
    if (!SodiumReady())
        return SecureResult::NoRandom;
    crypto_kx_keypair(share->publicKey, share->secretKey);
    return SecureResult::Ok;
}

namespace {

// A direction's session key: its crypto_kx key bound to the handshake.
void BindKey(const uint8* exchanged, const char* direction, uint32 directionLength, const uint8* transcriptHash,
             uint8* key) {
    // The exchanged key keys the hash, and the label, direction and transcript go in as data. Two
    // ends whose transcripts differ in any byte therefore get different keys and cannot open each
    // other's datagrams.
    crypto_generichash_state state;
    crypto_generichash_init(&state, exchanged, SessionKeySize, SessionKeySize);
    Hash(&state, SessionLabel);
    crypto_generichash_update(&state, reinterpret_cast<const uint8*>(direction), directionLength);
    crypto_generichash_update(&state, transcriptHash, TranscriptHashSize);
    crypto_generichash_final(&state, key, SessionKeySize);
}

} // namespace

// Consumes own: its secret key is wiped on success and on failure alike, so another attempt needs
// a new share. When the peer's share is refused, keys is zeroed; when libsodium did not start,
// keys is left as it was.
SecureResult DeriveSessionKeys(SessionKeys* keys, SecureRole role, KeyShare* own, const uint8* peerShare,
                               const uint8* transcriptHash) {
    if (!SodiumReady()) {
        sodium_memzero(own->secretKey, KeyShareSize);
        return SecureResult::NoRandom;
    }
    uint8 receive[SessionKeySize];
    uint8 send[SessionKeySize];
    // The two calls mirror each other: what the client gets as its send key the server gets as its
    // receive key. Taking the wrong role gives keys that match nothing on the other side.
    int exchanged = role == SecureRole::Client
                        ? crypto_kx_client_session_keys(receive, send, own->publicKey, own->secretKey, peerShare)
                        : crypto_kx_server_session_keys(receive, send, own->publicKey, own->secretKey, peerShare);
    sodium_memzero(own->secretKey, KeyShareSize);
    SecureResult result = SecureResult::BadKeyShare;
    if (exchanged == 0) {
        bool client = role == SecureRole::Client;
        // The label names the direction of travel, not the caller's role, so the client's send key
        // and the server's receive key are both bound with ClientToServer.
        BindKey(send, client ? ClientToServer : ServerToClient, sizeof ClientToServer - 1, transcriptHash, keys->send);
        BindKey(receive, client ? ServerToClient : ClientToServer, sizeof ClientToServer - 1, transcriptHash,
                keys->receive);
        result = SecureResult::Ok;
    } else {
        sodium_memzero(keys, sizeof *keys);
    }
    sodium_memzero(receive, sizeof receive);
    sodium_memzero(send, sizeof send);
    return result;
}
// DeriveSessionKeys passes the length of ClientToServer for either label, so a reworded label must
// keep both at one length.
static_assert(sizeof ClientToServer == sizeof ServerToClient);

void WipeSessionKeys(SessionKeys* keys) { sodium_memzero(keys, sizeof *keys); }

// ------------------------------------------------------ server identity

SecureResult MakeSigningKey(SigningKey* key) {
    if (!SodiumReady())
        return SecureResult::NoRandom;
    crypto_sign_keypair(key->publicKey, key->secretKey);
    return SecureResult::Ok;
}

namespace {

constexpr uint32 ProofSize = sizeof ProofLabel - 1 + TranscriptHashSize;

// The label in front keeps a signature made for a handshake distinct from one the same key might
// make over other data. Signer and verifier build the message here, so they cannot drift apart.
void ProofMessage(const uint8* transcriptHash, uint8* message) {
    std::memcpy(message, ProofLabel, sizeof ProofLabel - 1);
    std::memcpy(message + sizeof ProofLabel - 1, transcriptHash, TranscriptHashSize);
}

} // namespace

// The hash must be taken at the same point of the handshake on both ends; a transcript extended on
// one side only makes the signature fail.
SecureResult SignTranscript(const SigningKey* key, const uint8* transcriptHash, uint8* signature) {
    if (!SodiumReady())
        return SecureResult::NoRandom;
    uint8 message[ProofSize];
    ProofMessage(transcriptHash, message);
    crypto_sign_detached(signature, nullptr, message, ProofSize, key->secretKey);
    return SecureResult::Ok;
}

// BadSignature does not tell a wrong public key from a differing transcript or a damaged
// signature.
SecureResult VerifyTranscript(const uint8* publicKey, const uint8* transcriptHash, const uint8* signature) {
    if (!SodiumReady())
        return SecureResult::NoRandom;
    uint8 message[ProofSize];
    ProofMessage(transcriptHash, message);
    return crypto_sign_verify_detached(signature, message, ProofSize, publicKey) == 0 ? SecureResult::Ok
                                                                                       : SecureResult::BadSignature;
}

void WipeSigningKey(SigningKey* key) { sodium_memzero(key, sizeof *key); }

// Writes prefix, base64, a new line and a terminating zero. The capacity test must come first,
// because sodium_bin2base64 aborts the program when its buffer is too short.
SecureResult FormatPublicKey(const uint8* publicKey, char* text, uint32 capacity) {
    if (capacity < PublicKeyTextSize)
        return SecureResult::TooSmall;
    constexpr uint32 prefixLength = sizeof PublicKeyPrefix - 1;
    std::memcpy(text, PublicKeyPrefix, prefixLength);
    sodium_bin2base64(text + prefixLength, capacity - prefixLength, publicKey, SigningPublicKeySize,
                      sodium_base64_VARIANT_ORIGINAL);
    // The new line replaces the zero that the encoder wrote, and the literal's own zero ends the
    // text. That is 20 prefix characters, 44 of base64, the new line and the zero: 66 bytes.
    std::memcpy(text + PublicKeyTextSize - 2, "\n", 2);
    return SecureResult::Ok;
}
static_assert(sizeof PublicKeyPrefix - 1 + sodium_base64_ENCODED_LEN(SigningPublicKeySize, sodium_base64_VARIANT_ORIGINAL) + 1 ==
              PublicKeyTextSize); // the encoded length counts its zero; the new line is the 1

SecureResult ParsePublicKey(const char* text, uint32 length, uint8* publicKey) {
    if (!SodiumReady())
        return SecureResult::NoRandom;
    return ParseKeyText(text, length, PublicKeyPrefix, SecretKeyPrefix, publicKey, SigningPublicKeySize);
}

SecureResult LoadPublicKeyFile(const char* path, uint8* publicKey) {
    char text[KeyFileLimit];
    uint32 length = 0;
    SecureResult result = FileResult(ReadWholeFile(path, false, reinterpret_cast<uint8*>(text), sizeof text, &length));
    return result == SecureResult::Ok ? ParsePublicKey(text, length, publicKey) : result;
}

// The file holds the 32-byte seed, from which both halves of the key pair are computed, so the
// public key in its comment line is never relied on. *key is written only on success, and the seed
// and text buffers are wiped whether or not the read and the parse worked.
SecureResult LoadSigningKeyFile(const char* path, SigningKey* key) {
    if (!SodiumReady())
        return SecureResult::NoRandom;
    char text[KeyFileLimit];
    uint32 length = 0;
    SecureResult result = FileResult(ReadWholeFile(path, true, reinterpret_cast<uint8*>(text), sizeof text, &length));
    uint8 seed[SigningSeedSize];
    if (result == SecureResult::Ok)
        result = ParseKeyText(text, length, SecretKeyPrefix, PublicKeyPrefix, seed, SigningSeedSize);
    if (result == SecureResult::Ok)
        crypto_sign_seed_keypair(key->publicKey, key->secretKey, seed);
    sodium_memzero(seed, sizeof seed);
    sodium_memzero(text, sizeof text);
    return result;
}

SecureResult WriteSigningKeyFiles(const SigningKey* key, const char* secretPath, const char* publicPath) {
    if (!SodiumReady())
        return SecureResult::NoRandom;
    char publicText[PublicKeyTextSize];
    FormatPublicKey(key->publicKey, publicText, sizeof publicText);

    uint8 seed[SigningSeedSize];
    // Only the seed is stored, since LoadSigningKeyFile can rebuild the full key pair from it.
    crypto_sign_ed25519_sk_to_seed(seed, key->secretKey);
    char seedText[sodium_base64_ENCODED_LEN(SigningSeedSize, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(seedText, sizeof seedText, seed, sizeof seed, sodium_base64_VARIANT_ORIGINAL);
    char secretText[512];
    uint32 secretLength = 0;
    // The first piece that does not fit stops the chain. publicText ends with its own new line,
    // which closes the comment begun by "# " and puts the secret key on a line by itself, as
    // ParseKeyText needs.
    bool fits = Append(secretText, sizeof secretText, &secretLength,
                       "# Kivo server secret key (Ed25519). Keep it to this server and its owner:\n"
                       "# whoever holds it can pose as the server. Its public key is\n# ") &&
                Append(secretText, sizeof secretText, &secretLength, publicText) &&
                Append(secretText, sizeof secretText, &secretLength, SecretKeyPrefix) &&
                Append(secretText, sizeof secretText, &secretLength, seedText) &&
                Append(secretText, sizeof secretText, &secretLength, "\n");
    SecureResult result = fits ? FileResult(WriteNewFile(secretPath, true, reinterpret_cast<const uint8*>(secretText),
                                                         secretLength))
                               : SecureResult::TooSmall;
    // Wiped before the result is looked at, so a failed write leaves no secret behind in these
    // buffers either.
    sodium_memzero(seed, sizeof seed);
    sodium_memzero(seedText, sizeof seedText);
    sodium_memzero(secretText, sizeof secretText);
    if (result != SecureResult::Ok)
        return result;
    // The length leaves out the terminating zero, so the file ends with the new line.
    result = FileResult(WriteNewFile(publicPath, false, reinterpret_cast<const uint8*>(publicText),
                                     PublicKeyTextSize - 1));
    // A failed secret file has already returned above, so this removes only a file that this call
    // has just written.
    if (result != SecureResult::Ok)
        std::remove(secretPath); // both files or neither
    return result;
}

// The pair is made in a local copy and handed out only once both files are written, so a caller
// never holds a key that was not saved. key may be null when only the files are wanted.
SecureResult MakeSigningKeyFiles(const char* secretPath, const char* publicPath, SigningKey* key) {
    SigningKey made;
    SecureResult result = MakeSigningKey(&made);
    if (result == SecureResult::Ok)
        result = WriteSigningKeyFiles(&made, secretPath, publicPath);
    if (result == SecureResult::Ok && key != nullptr)
        *key = made;
    sodium_memzero(&made, sizeof made);
    return result;
}

// ------------------------------------------------------ connect tokens

SecureResult MakeBackendKey(uint8* key) {
    if (!SodiumReady())
        return SecureResult::NoRandom;
    crypto_aead_xchacha20poly1305_ietf_keygen(key);
    return SecureResult::Ok;
}

// A first pass checks the addresses and adds up the size, and only then is anything written, so a
// refused call leaves token and *length untouched.
SecureResult IssueConnectToken(const uint8* backendKey, const ConnectTokenContent* content, uint8* token,
                               uint32 capacity, uint32* length) {
    if (!SodiumReady())
        return SecureResult::NoRandom;
    if (content->addressCount == 0 || content->addressCount > TokenAddressLimit)
        return SecureResult::Malformed;
    // Client id, address count and user data are always there. An IPv4 address adds 7 bytes
    // (family, 4 of host, 2 of port) and an IPv6 one 19.
    uint32 plainLength = 8 + 1 + TokenUserDataSize;
    for (uint32 i = 0; i < content->addressCount; ++i) {
        if (!FamilyIsValid(&content->addresses[i]))
            return SecureResult::Malformed;
        plainLength += 1 + HostLength(&content->addresses[i]) + 2;
    }
    uint32 total = ConnectTokenClearSize + plainLength + SecureTagSize;
    if (capacity < total)
        return SecureResult::TooSmall;

    token[0] = ConnectTokenVersion;
    WriteBig64(token + 1, content->expiry);
    uint8* nonce = token + 9;
    // 24 random bytes are enough that repeats need not be feared, so no counter has to be stored
    // with the backend key.
    randombytes_buf(nonce, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    uint8* plain = token + ConnectTokenClearSize;
    uint8* at = plain;
    WriteBig64(at, content->clientId);
    at[8] = uint8(content->addressCount);
    at += 9;
    // The field order and widths here must match ReadTokenFields exactly; a change on either side
    // needs the same change on the other and a new token version.
    for (uint32 i = 0; i < content->addressCount; ++i) {
        const SecureAddress* address = &content->addresses[i];
        *at++ = address->family;
        std::memcpy(at, address->host, HostLength(address));
        at += HostLength(address);
        WriteBig16(at, address->port);
        at += 2;
    }
    std::memcpy(at, content->userData, TokenUserDataSize);
    // Encrypts in place and puts the tag right behind the sealed bytes. The clear part goes in as
    // additional data, so altering the version, expiry or nonce makes the opening fail.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(plain, plain + plainLength, nullptr, plain, plainLength, token,
                                                        ConnectTokenClearSize, nullptr, nonce, backendKey);
    *length = total;
    return SecureResult::Ok;
}

namespace {

// The sealed fields of an authentic token into *content: false when they
// do not make a token (a backend that writes them wrong).
bool ReadTokenFields(const uint8* plain, uint32 length, ConnectTokenContent* content) {
    if (length < 9)
        return false;
    content->clientId = ReadBig64(plain);
    content->addressCount = plain[8];
    if (content->addressCount == 0 || content->addressCount > TokenAddressLimit)
        return false;
    // Nine bytes of client id and count are behind us. From here at never passes length, so the
    // subtractions below cannot wrap.
    uint32 at = 9;
    for (uint32 i = 0; i < content->addressCount; ++i) {
        SecureAddress* address = &content->addresses[i];
        if (at == length)
            return false;
        address->family = plain[at++];
        // The family is judged before its length is used. The 2 is the port: an IPv4 address needs
        // 6 more bytes after its family, an IPv6 one 18.
        if (!FamilyIsValid(address) || length - at < HostLength(address) + 2)
            return false;
        std::memcpy(address->host, plain + at, HostLength(address));
        at += HostLength(address);
        address->port = ReadBig16(plain + at);
        at += 2;
    }
    // What remains must be exactly the user data; missing and surplus bytes are both refused.
    if (length - at != TokenUserDataSize)
        return false;
    std::memcpy(content->userData, plain + at, TokenUserDataSize);
    return true;
}

} // namespace

// content is filled only when the result is Ok and is all zero after any failure, so no field of a
// refused token reaches the caller.
SecureResult OpenConnectToken(const uint8* backendKey, const uint8* token, uint32 length, uint64 nowSeconds,
                              const SecureAddress* self, ConnectTokenContent* content) {
    std::memset(content, 0, sizeof *content);
    if (!SodiumReady())
        return SecureResult::NoRandom;
    // The lengths are judged before token[0] is read, and the upper bound keeps plainLength within
    // the plain buffer.
    if (length < ConnectTokenMinimumSize || length > ConnectTokenMaximumSize || token[0] != ConnectTokenVersion)
        return SecureResult::Malformed;
    uint8 plain[TokenPlainLimit];
    uint32 plainLength = length - ConnectTokenClearSize - SecureTagSize;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(plain, nullptr, token + ConnectTokenClearSize, plainLength,
                                                            token + length - SecureTagSize, token,
                                                            ConnectTokenClearSize, token + 9, backendKey) != 0)
        return SecureResult::BadSeal;
    SecureResult result = SecureResult::Ok;
    // The expiry is read from the clear part, but only after the seal, which covers that part, has
    // been verified.
    content->expiry = ReadBig64(token + 1);
    if (!ReadTokenFields(plain, plainLength, content))
        result = SecureResult::Malformed;
    else if (nowSeconds >= content->expiry)
        result = SecureResult::Expired;
    else {
        // One matching address is enough. A malformed or expired token never gets this far, and
        // one whose expiry equals the present second already counts as expired.
        result = SecureResult::WrongServer;
        for (uint32 i = 0; i < content->addressCount; ++i)
            if (SameAddress(&content->addresses[i], self))
                result = SecureResult::Ok;
    }
    sodium_memzero(plain, sizeof plain);
    if (result != SecureResult::Ok)
        std::memset(content, 0, sizeof *content);
    return result;
}

// ------------------------------------------------------------ datagrams

uint8 SupportedCiphers() {
    // A bit set in which bit n stands for the cipher of enumerator value n. An empty set, when
    // libsodium cannot start, makes AgreeCipher answer None.
    if (!SodiumReady())
        return 0;
    uint8 ciphers = uint8(1u << uint8(SecureCipher::ChaCha20Poly1305));
    // libsodium offers AES-256-GCM only on processors with the instructions for it, so this is
    // asked at run time.
    if (crypto_aead_aes256gcm_is_available())
        ciphers |= uint8(1u << uint8(SecureCipher::Aes256Gcm));
    return ciphers;
}

SecureCipher AgreeCipher(uint8 peerCiphers) {
    // AES is preferred when both ends have it. The order is fixed, so two ends that know each
    // other's sets reach the same choice.
    uint8 common = SupportedCiphers() & peerCiphers;
    if (common & (1u << uint8(SecureCipher::Aes256Gcm)))
        return SecureCipher::Aes256Gcm;
    if (common & (1u << uint8(SecureCipher::ChaCha20Poly1305)))
        return SecureCipher::ChaCha20Poly1305;
    return SecureCipher::None;
}

SecureResult StartSecureSession(SecureSession* session, SecureCipher cipher, const SessionKeys* keys) {
    if (!SodiumReady())
        return SecureResult::NoRandom;
    // None is ruled out first, as it is no cipher whatever its bit says. The support test keeps
    // the AES calls from running on a processor that lacks them.
    if (cipher == SecureCipher::None || (SupportedCiphers() & (1u << uint8(cipher))) == 0)
        return SecureResult::NoCipher;
    // This also sets sendNumber back to 0, so the keys must be fresh: a second session under the
    // same keys would use the same nonces again.
    sodium_memzero(session, sizeof *session);
    session->cipher = cipher;
    if (cipher == SecureCipher::Aes256Gcm) {
        // The key schedule is made once here, not once a datagram.
        crypto_aead_aes256gcm_beforenm(reinterpret_cast<crypto_aead_aes256gcm_state*>(session->sendState), keys->send);
        crypto_aead_aes256gcm_beforenm(reinterpret_cast<crypto_aead_aes256gcm_state*>(session->receiveState),
                                       keys->receive);
    } else {
        // ChaCha20-Poly1305 has no prepared state; the plain key sits at the front of the storage
        // and is passed from there.
        std::memcpy(session->sendState, keys->send, SessionKeySize);
        std::memcpy(session->receiveState, keys->receive, SessionKeySize);
    }
    ResetReplayWindow(&session->received);
    return SecureResult::Ok;
}

SecureResult SealDatagram(SecureSession* session, const DatagramLayout* layout, uint8* datagram, uint32 payloadLength,
                          uint32 capacity, uint32* sealedLength) {
    if (!LayoutIsValid(layout))
        return SecureResult::Malformed;
    const uint32 header = layout->headerLength;
    // Each test makes the next subtraction sound. With capacity 100, header 12 and payload 80, 88
    // bytes remain after the header and 8 after the payload, too few for the 16-byte tag. A
    // refused call takes no packet number.
    if (capacity < header || capacity - header < payloadLength || capacity - header - payloadLength < SecureTagSize)
        return SecureResult::TooSmall;
    // 2^64 datagrams under one key are out of reach: the number never wraps.
    uint64 number = session->sendNumber++;
    // The number must be in the header before sealing, because the header is authenticated as it
    // stands at that moment; a later change to it would make the datagram fail to open.
    WritePacketNumber(datagram + layout->numberOffset, number);
    uint8 nonce[12];
    MakeNonce(nonce, number);
    uint8* payload = datagram + header;
    if (session->cipher == SecureCipher::Aes256Gcm)
        crypto_aead_aes256gcm_encrypt_detached_afternm(payload, payload + payloadLength, nullptr, payload,
                                                       payloadLength, datagram, header, nullptr, nonce,
                                                       AesState(session->sendState));
    else
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(payload, payload + payloadLength, nullptr, payload,
                                                           payloadLength, datagram, header, nullptr, nonce,
                                                           session->sendState);
    *sealedLength = header + payloadLength + SecureTagSize;
    return SecureResult::Ok;
}

SecureResult OpenDatagram(SecureSession* session, const DatagramLayout* layout, uint8* datagram, uint32 length,
                          uint32* payloadLength) {
    const uint32 header = layout->headerLength;
    // A datagram too short for header and tag is counted with the forged ones. The length tests
    // come before the packet number is read from it.
    if (!LayoutIsValid(layout) || length < header || length - header < SecureTagSize) {
        ++session->forgedDropped;
        return SecureResult::Malformed;
    }
    uint64 number = ReadPacketNumber(datagram + layout->numberOffset, session->received.highest, session->received.any);
    // Checked before decryption, so a repeated datagram costs little. This only asks; the window
    // itself does not move yet.
    SecureResult replay = CheckReplay(&session->received, number);
    if (replay != SecureResult::Ok) {
        ++session->replayDropped;
        return replay;
    }
    uint8 nonce[12];
    MakeNonce(nonce, number);
    uint8* payload = datagram + header;
    uint32 sealed = length - header - SecureTagSize;
    // Decrypts in place over the sealed bytes. The cipher and the header's bytes must be those
    // used in sealing, and on failure *payloadLength is not set.
    int opened = session->cipher == SecureCipher::Aes256Gcm
                     ? crypto_aead_aes256gcm_decrypt_detached_afternm(payload, nullptr, payload, sealed,
                                                                      payload + sealed, datagram, header, nonce,
                                                                      AesState(session->receiveState))
                     : crypto_aead_chacha20poly1305_ietf_decrypt_detached(payload, nullptr, payload, sealed,
                                                                          payload + sealed, datagram, header, nonce,
                                                                          session->receiveState);
    if (opened != 0) {
        ++session->forgedDropped;
        return SecureResult::BadSeal;
    }
    // Recorded only once the seal has proved the number genuine. Done earlier, a made-up high
    // number could move the window and get real datagrams refused.
    AcceptReplay(&session->received, number);
    *payloadLength = sealed;
    return SecureResult::Ok;
}

// Clears the keys together with the counters and the replay window; the session has to be started
// again before further use.
void EndSecureSession(SecureSession* session) { sodium_memzero(session, sizeof *session); }

} // namespace Kivo
