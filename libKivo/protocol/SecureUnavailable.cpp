// The secure mode in a build without libsodium: every operation refuses
// with SecureResult::Unavailable (or gives nothing), so that a caller asking
// for secure mode gets a clear reason and never a half-protected session.
#include "protocol/Secure.h"

#include <cstring>

namespace Kivo {

namespace {

// The size comes from each caller, mostly as sizeof of the pointed-to record, so the pointer must
// be valid and the record must hold nothing that needs a destructor.
void Wipe(void* record, size_t size) {
    // Nothing secret is ever put in them here; cleared all the same.
    std::memset(record, 0, size);
}

constexpr SecureResult No = SecureResult::Unavailable;

} // namespace

bool SecureAvailable() { return false; }

// Clears the caller's own buffer, which may hold real data even in this build. A length of 0
// writes nothing.
void WipeBytes(void* bytes, uint32 length) {
    // Writes through volatile must be carried out; a plain memset on a buffer that is not read
    // again could be dropped by the optimiser.
    volatile uint8* at = static_cast<volatile uint8*>(bytes);
    for (uint32 i = 0; i < length; ++i)
        at[i] = 0;
}

SecureResult StartCookieSecrets(CookieSecrets*, uint32, uint64) { return No; }
// The output buffer stays as it was, so a caller must look at the result before using it.
SecureResult MakeCookie(CookieSecrets*, uint64, const SecureAddress*, const uint8*, uint32, uint8*) { return No; }
SecureResult CheckCookie(CookieSecrets*, uint64, const SecureAddress*, const uint8*, uint32, const uint8*) {
    return No;
}
void EndCookieSecrets(CookieSecrets* secrets) { Wipe(secrets, sizeof *secrets); }

void StartTranscript(Transcript* transcript) { Wipe(transcript, sizeof *transcript); }
void AddToTranscript(Transcript*, const uint8*, uint32) {}
// hash is a bare pointer, so sizeof would give the pointer's size; the caller must provide
// TranscriptHashSize writable bytes. The result is the same whatever was added.
void TranscriptHash(const Transcript*, uint8* hash) { Wipe(hash, TranscriptHashSize); }

SecureResult MakeKeyShare(KeyShare*) { return No; }
// Even a refusal consumes the secret half of own and clears keys, so neither can be used
// afterwards.
SecureResult DeriveSessionKeys(SessionKeys* keys, SecureRole, KeyShare* own, const uint8*, const uint8*) {
    Wipe(own->secretKey, KeyShareSize);
    Wipe(keys, sizeof *keys);
    return No;
}
void WipeSessionKeys(SessionKeys* keys) { Wipe(keys, sizeof *keys); }

SecureResult MakeSigningKey(SigningKey*) { return No; }
SecureResult SignTranscript(const SigningKey*, const uint8*, uint8*) { return No; }
SecureResult VerifyTranscript(const uint8*, const uint8*, const uint8*) { return No; }
void WipeSigningKey(SigningKey* key) { Wipe(key, sizeof *key); }
// Writes no text, not even a terminator.
SecureResult FormatPublicKey(const uint8*, char*, uint32) { return No; }
SecureResult ParsePublicKey(const char*, uint32, uint8*) { return No; }
SecureResult LoadPublicKeyFile(const char*, uint8*) { return No; }
SecureResult LoadSigningKeyFile(const char*, SigningKey*) { return No; }
SecureResult WriteSigningKeyFiles(const SigningKey*, const char*, const char*) { return No; }
SecureResult MakeSigningKeyFiles(const char*, const char*, SigningKey*) { return No; }

SecureResult MakeBackendKey(uint8*) { return No; }
SecureResult IssueConnectToken(const uint8*, const ConnectTokenContent*, uint8*, uint32, uint32*) { return No; }
SecureResult OpenConnectToken(const uint8*, const uint8*, uint32, uint64, const SecureAddress*,
                              ConnectTokenContent* content) {
    // Cleared before refusing, so a caller's uninitialised record does not pass for token content.
    Wipe(content, sizeof *content);
    return No;
}

uint8 SupportedCiphers() { return 0; }
SecureCipher AgreeCipher(uint8) { return SecureCipher::None; }
SecureResult StartSecureSession(SecureSession* session, SecureCipher, const SessionKeys*) {
    Wipe(session, sizeof *session);
    return No;
}
// The datagram and the length are left untouched: after a refusal the buffer still holds its plain
// bytes.
SecureResult SealDatagram(SecureSession*, const DatagramLayout*, uint8*, uint32, uint32, uint32*) { return No; }
SecureResult OpenDatagram(SecureSession*, const DatagramLayout*, uint8*, uint32, uint32*) { return No; }
void EndSecureSession(SecureSession* session) { Wipe(session, sizeof *session); }

} // namespace Kivo
