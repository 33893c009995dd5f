// A build without libsodium: secure mode says so, and every operation that
// would protect anything refuses with Unavailable instead of doing less.
#include "protocol/Secure.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace Kivo;

// Each call is checked with EXPECT rather than ASSERT, so one run reports every operation that
// fails to refuse. No step depends on an earlier one succeeding, which lets a single zeroed buffer
// stand in for cookies, keys, signatures, tokens and datagrams.
TEST(SecureUnavailable, EveryOperationRefusesWithAReason) {
    EXPECT_FALSE(SecureAvailable());
    EXPECT_NE(std::string::npos, std::string(SecureResultText(SecureResult::Unavailable)).find("not available"));
    const SecureResult no = SecureResult::Unavailable;
    const SecureAddress self = {4, {127, 0, 0, 1}, 7000};
    uint8 bytes[ConnectTokenMaximumSize] = {};
    uint32 length = 0;

    CookieSecrets secrets;
    EXPECT_EQ(no, StartCookieSecrets(&secrets, 10, 0));
    EXPECT_EQ(no, MakeCookie(&secrets, 0, &self, nullptr, 0, bytes));
    EXPECT_EQ(no, CheckCookie(&secrets, 0, &self, nullptr, 0, bytes));

    KeyShare share;
    SessionKeys keys;
    // The non-zero fill makes the check of the secret key below meaningful: its first byte can
    // read 0 only if one of the two calls cleared it.
    std::memset(&share, 0x42, sizeof share);
    EXPECT_EQ(no, MakeKeyShare(&share));
    EXPECT_EQ(no, DeriveSessionKeys(&keys, SecureRole::Client, &share, bytes, bytes));
    EXPECT_EQ(0, share.secretKey[0]);

    SigningKey key;
    EXPECT_EQ(no, MakeSigningKey(&key));
    EXPECT_EQ(no, SignTranscript(&key, bytes, bytes));
    EXPECT_EQ(no, VerifyTranscript(bytes, bytes, bytes)) << "never taken for a verified server";
    // The key text and file names are placeholders; a parse or file error instead of Unavailable
    // would fail the test.
    EXPECT_EQ(no, ParsePublicKey("x", 1, bytes));
    EXPECT_EQ(no, LoadPublicKeyFile("x", bytes));
    EXPECT_EQ(no, LoadSigningKeyFile("x", &key));
    EXPECT_EQ(no, MakeSigningKeyFiles("x", "y", nullptr));

    ConnectTokenContent content = {};
    EXPECT_EQ(no, MakeBackendKey(bytes));
    EXPECT_EQ(no, IssueConnectToken(bytes, &content, bytes, sizeof bytes, &length));
    EXPECT_EQ(no, OpenConnectToken(bytes, bytes, 400, 0, &self, &content)) << "never an admitted client";

    SecureSession session;
    const DatagramLayout layout = {8, 0};
    // With no cipher supported here, even an offer with all eight bits set (0xFF) must agree on
    // None.
    EXPECT_EQ(0, SupportedCiphers());
    EXPECT_EQ(SecureCipher::None, AgreeCipher(0xFF));
    // Naming a real cipher bypasses that negotiation, so the session functions have to refuse by
    // themselves.
    EXPECT_EQ(no, StartSecureSession(&session, SecureCipher::ChaCha20Poly1305, &keys));
    EXPECT_EQ(no, SealDatagram(&session, &layout, bytes, 10, sizeof bytes, &length));
    EXPECT_EQ(no, OpenDatagram(&session, &layout, bytes, 40, &length)) << "never a datagram taken as authentic";
}

} // namespace
