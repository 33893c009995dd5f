// Connect tokens: what the backend seals, the server reads back whole; a
// token is refused, with its own reason, when expired, for another server,
// altered or sealed under another key, or not a token at all.
#include "SecureSupport.h"

namespace {

using namespace KivoSecureTest;

// A fixture seals one token for three server addresses, and the tests open it, damage copies of
// it, or try to issue contents that must be refused. The time is passed to each open as an
// argument, so expiry is tested against this fixed value and no clock is read. Key, content, token
// and length are shared between the fixture and its tests, and gtest builds them anew for each
// test.
constexpr uint64 Now = 1700000000; // seconds since 1970

SecureAddress Endpoint(uint8 family, uint8 first, uint16 port) {
    SecureAddress address = {};
    address.family = family;
    address.host[0] = first;
    address.host[family == 4 ? 3 : 15] = 1;
    address.port = port;
    return address;
}

// The content must be complete before the token is issued, since the seal covers it. A failed
// assertion in SetUp keeps the test body from running on a half-made token.
struct SecureToken : testing::Test {
    void SetUp() override {
        ASSERT_EQ(SecureResult::Ok, MakeBackendKey(key));
        content = {};
        content.expiry = Now + 30;
        content.clientId = 0x0123456789ABCDEFull;
        content.addressCount = 3;
        content.addresses[0] = Endpoint(4, 10, 7000);
        content.addresses[1] = Endpoint(6, 0x20, 7000);
        content.addresses[2] = Endpoint(4, 10, 7001);
        for (uint32 i = 0; i < TokenUserDataSize; ++i)
            content.userData[i] = uint8(i * 7);
        ASSERT_EQ(SecureResult::Ok, IssueConnectToken(key, &content, token, sizeof token, &length));
    }
    SecureResult Open(const uint8* bytes, uint32 size, uint64 now, const SecureAddress& self,
                      ConnectTokenContent* read) {
        return OpenConnectToken(key, bytes, size, now, &self, read);
    }

    uint8 key[BackendKeySize];
    ConnectTokenContent content;
    uint8 token[ConnectTokenMaximumSize];
    // Bytes the token really takes, fewer than the buffer holds; the tests cut, alter and copy by
    // this length.
    uint32 length = 0;
};

// After the clear part come 8 bytes of client id, 1 of address count, then per address a family
// byte, the host and a 2-byte port: 1 + 4 + 2 = 7 for IPv4, 1 + 16 + 2 = 19 for IPv6.
TEST_F(SecureToken, OpensWholeAtEveryListedServer) {
    // Two IPv4 addresses and one IPv6 one.
    EXPECT_EQ(ConnectTokenClearSize + 8 + 1 + 7 + 19 + 7 + TokenUserDataSize + SecureTagSize, length);
    for (uint32 i = 0; i < content.addressCount; ++i) {
        ConnectTokenContent read;
        ASSERT_EQ(SecureResult::Ok, Open(token, length, Now, content.addresses[i], &read)) << i;
        EXPECT_EQ(content.expiry, read.expiry);
        EXPECT_EQ(content.clientId, read.clientId);
        ASSERT_EQ(content.addressCount, read.addressCount);
        for (uint32 a = 0; a < read.addressCount; ++a) {
            EXPECT_EQ(content.addresses[a].family, read.addresses[a].family);
            EXPECT_EQ(0, std::memcmp(content.addresses[a].host, read.addresses[a].host, 16));
            EXPECT_EQ(content.addresses[a].port, read.addresses[a].port);
        }
        EXPECT_EQ(0, std::memcmp(content.userData, read.userData, TokenUserDataSize));
    }
    // The user data travels encrypted.
    Bytes sealed(token, token + length);
    // Sixteen bytes in a row are searched for, as a shorter run could turn up in the ciphertext by
    // chance.
    EXPECT_EQ(sealed.end(), std::search(sealed.begin(), sealed.end(), content.userData + 7, content.userData + 23));

    // The extremes of the size.
    ConnectTokenContent full = content;
    full.addressCount = TokenAddressLimit;
    for (uint32 i = 0; i < TokenAddressLimit; ++i)
        full.addresses[i] = Endpoint(6, uint8(i), 7000);
    uint32 fullLength = 0;
    // This overwrites the fixture's token, so `length` no longer describes the buffer from here
    // on.
    ASSERT_EQ(SecureResult::Ok, IssueConnectToken(key, &full, token, sizeof token, &fullLength));
    EXPECT_EQ(ConnectTokenMaximumSize, fullLength);
    ConnectTokenContent read;
    EXPECT_EQ(SecureResult::Ok, Open(token, fullLength, Now, full.addresses[7], &read));
    full.addressCount = 1;
    full.addresses[0] = Endpoint(4, 1, 1);
    ASSERT_EQ(SecureResult::Ok, IssueConnectToken(key, &full, token, sizeof token, &fullLength));
    EXPECT_EQ(ConnectTokenMinimumSize, fullLength);
}

TEST_F(SecureToken, EachRefusalHasItsReason) {
    const SecureAddress self = content.addresses[0];
    uint8 otherKey[BackendKeySize];
    ASSERT_EQ(SecureResult::Ok, MakeBackendKey(otherKey));
    // Flips one bit in a copy, leaving the fixture's token intact for the cases after it.
    auto altered = [&](uint32 at) {
        Bytes bytes(token, token + length);
        bytes[at] ^= 0x10;
        return bytes;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        uint64 now;
        SecureAddress self;
        SecureResult expected;
    };
    const Bytes whole(token, token + length);
    // Cutting one byte gives BadSeal, not Malformed, because this token is 26 bytes above the
    // minimum: its addresses take 33 bytes where the smallest token has 7. The expiry lies in the
    // clear part, yet changing it breaks the seal too.
    const Case cases[] = {
        {"at its expiry", whole, Now + 30, self, SecureResult::Expired},
        {"long after", whole, Now + 100000, self, SecureResult::Expired},
        {"a server with another port", whole, Now, Endpoint(4, 10, 7002), SecureResult::WrongServer},
        {"a server with another host", whole, Now, Endpoint(4, 11, 7000), SecureResult::WrongServer},
        {"the IPv4 bytes as IPv6", whole, Now, Endpoint(6, 10, 7000), SecureResult::WrongServer},
        {"expiry altered", altered(8), Now, self, SecureResult::BadSeal},
        {"nonce altered", altered(20), Now, self, SecureResult::BadSeal},
        {"client id altered", altered(ConnectTokenClearSize), Now, self, SecureResult::BadSeal},
        {"user data altered", altered(length - SecureTagSize - 1), Now, self, SecureResult::BadSeal},
        {"tag altered", altered(length - 1), Now, self, SecureResult::BadSeal},
        {"version altered", altered(0), Now, self, SecureResult::Malformed},
        {"cut by a byte", Bytes(token, token + length - 1), Now, self, SecureResult::BadSeal},
        {"shorter than any token", Bytes(token, token + ConnectTokenMinimumSize - 1), Now, self,
         SecureResult::Malformed},
        {"empty", Bytes(), Now, self, SecureResult::Malformed},
        {"longer than any token", Bytes(ConnectTokenMaximumSize + 1, 0), Now, self, SecureResult::Malformed},
    };
    for (const Case& c : cases) {
        ConnectTokenContent read;
        // Filled with a non-zero pattern so that a client id of 0 afterwards proves the refusal
        // cleared it.
        std::memset(&read, 0x77, sizeof read);
        EXPECT_EQ(c.expected, Open(c.bytes.data(), uint32(c.bytes.size()), c.now, c.self, &read)) << c.what;
        EXPECT_EQ(0u, read.clientId) << c.what << ": nothing of a refused token is handed out";
    }
    ConnectTokenContent read;
    EXPECT_EQ(SecureResult::BadSeal, OpenConnectToken(otherKey, token, length, Now, &self, &read)) << "another backend";
    // With expiry at Now + 30, Now + 29 still opens and Now + 30 is already refused.
    EXPECT_EQ(SecureResult::Ok, Open(token, length, Now + 29, self, &read)) << "the last second";
}

TEST_F(SecureToken, IssueRefusesWhatNoServerCouldRead) {
    struct Case {
        const char* what;
        uint32 count;
        uint8 family;
    };
    const Case cases[] = {{"no address", 0, 4}, {"nine addresses", TokenAddressLimit + 1, 4}, {"family 5", 2, 5}};
    for (const Case& c : cases) {
        // The family goes into the second address, so the count of 2 in the last case is what
        // brings it into the list. The first two cases set a valid family there, leaving the count
        // as the sole fault.
        ConnectTokenContent bad = content;
        bad.addressCount = c.count;
        bad.addresses[1].family = c.family;
        uint32 size = 0;
        EXPECT_EQ(SecureResult::Malformed, IssueConnectToken(key, &bad, token, sizeof token, &size)) << c.what;
    }
    uint32 size = 0;
    // One byte less than the same content took in SetUp, so the exact size is the smallest room
    // accepted.
    EXPECT_EQ(SecureResult::TooSmall, IssueConnectToken(key, &content, token, length - 1, &size));
}

} // namespace
