// Helpers for the secure-mode tests: a whole key exchange between a client
// and a server record, the ciphers this machine runs, hex text, and a
// temporary folder for key files. Plain C++ only, so the tests also run on
// Windows.
#ifndef KIVO_SECURE_SUPPORT_H
#define KIVO_SECURE_SUPPORT_H

#include "protocol/Secure.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace KivoSecureTest {

using namespace Kivo;
using Bytes = std::vector<uint8>;

inline std::string Hex(const uint8* bytes, size_t length) {
    std::string text;
    char two[3];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        text += two;
    }
    return text;
}

// Both ends of one connection after the handshake, as each side would hold
// them, and the keys each derived.
struct Connection {
    SecureSession client;
    SecureSession server;
    SessionKeys clientKeys;
    SessionKeys serverKeys;
    uint8 transcriptHash[TranscriptHashSize];
};

// Fresh shares on both sides, a transcript over both public shares and
// `extra` (standing for the rest of the handshake), keys and sessions.
inline void Handshake(Connection* connection, SecureCipher cipher, const std::string& extra = "hello") {
    KeyShare client, server;
    ASSERT_EQ(SecureResult::Ok, MakeKeyShare(&client));
    ASSERT_EQ(SecureResult::Ok, MakeKeyShare(&server));
    Transcript transcript;
    StartTranscript(&transcript);
    AddToTranscript(&transcript, client.publicKey, KeyShareSize);
    AddToTranscript(&transcript, server.publicKey, KeyShareSize);
    AddToTranscript(&transcript, reinterpret_cast<const uint8*>(extra.data()), uint32(extra.size()));
    TranscriptHash(&transcript, connection->transcriptHash);
    ASSERT_EQ(SecureResult::Ok, DeriveSessionKeys(&connection->clientKeys, SecureRole::Client, &client,
                                                  server.publicKey, connection->transcriptHash));
    ASSERT_EQ(SecureResult::Ok, DeriveSessionKeys(&connection->serverKeys, SecureRole::Server, &server,
                                                  client.publicKey, connection->transcriptHash));
    ASSERT_EQ(SecureResult::Ok, StartSecureSession(&connection->client, cipher, &connection->clientKeys));
    ASSERT_EQ(SecureResult::Ok, StartSecureSession(&connection->server, cipher, &connection->serverKeys));
}

// The ciphers this machine can run: ChaCha20-Poly1305 always, AES-256-GCM
// where the processor has AES instructions.
inline std::vector<SecureCipher> RunnableCiphers() {
    std::vector<SecureCipher> ciphers = {SecureCipher::ChaCha20Poly1305};
    if (SupportedCiphers() & (1u << uint8(SecureCipher::Aes256Gcm)))
        ciphers.push_back(SecureCipher::Aes256Gcm);
    return ciphers;
}

inline std::string CipherName(const testing::TestParamInfo<SecureCipher>& info) {
    return info.param == SecureCipher::Aes256Gcm ? "Aes256Gcm" : "ChaCha20Poly1305";
}

// A folder of its own under the system's temporary folder, removed with
// everything in it at the end.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() / ("kivo-secure-" + std::to_string(random()));
        std::filesystem::create_directory(path_);
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    std::string Path(const char* name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

} // namespace KivoSecureTest

#endif
