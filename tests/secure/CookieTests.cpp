// The return-routability cookie: accepted from the address, port and hello
// it was made for while its secret is current or previous, refused once two
// periods old, from the future, or with anything it binds changed.
#include "SecureSupport.h"

namespace {

using namespace KivoSecureTest;

constexpr uint32 Period = 10;
// The start of a period, so the offsets below land where they say.
constexpr uint64 Start = 1000;

SecureAddress V4(uint8 last, uint16 port) {
    SecureAddress address = {};
    address.family = 4;
    address.host[0] = 127;
    address.host[3] = last;
    address.port = port;
    return address;
}

struct SecureCookie : testing::Test {
    void SetUp() override { ASSERT_EQ(SecureResult::Ok, StartCookieSecrets(&secrets, Period, Start)); }
    void TearDown() override { EndCookieSecrets(&secrets); }

    SecureResult Check(uint64 now, const SecureAddress& from, const std::string& hello, const uint8* cookie) {
        return CheckCookie(&secrets, now, &from, reinterpret_cast<const uint8*>(hello.data()), uint32(hello.size()),
                           cookie);
    }
    void Make(uint64 now, const SecureAddress& from, const std::string& hello, uint8* cookie) {
        ASSERT_EQ(SecureResult::Ok, MakeCookie(&secrets, now, &from, reinterpret_cast<const uint8*>(hello.data()),
                                               uint32(hello.size()), cookie));
    }

    CookieSecrets secrets;
    const SecureAddress client = V4(1, 40000);
};

TEST_F(SecureCookie, FreshForOneToTwoPeriods) {
    struct Case {
        uint64 madeAfter;    // seconds after Start
        uint64 checkedAfter; // seconds after it was made
        SecureResult expected;
    };
    const Case cases[] = {
        {0, 0, SecureResult::Ok},
        {0, Period - 1, SecureResult::Ok},
        {0, Period, SecureResult::Ok},            // its secret is now the previous one
        {0, 2 * Period - 1, SecureResult::Ok},
        {0, 2 * Period, SecureResult::Expired},   // its secret is gone
        {Period - 1, Period, SecureResult::Ok},           // made late in its period: lives one period and a second
        {Period - 1, Period + 1, SecureResult::Expired},
        {0, 1000 * Period, SecureResult::Expired},
    };
    for (const Case& c : cases) {
        StartCookieSecrets(&secrets, Period, Start);
        uint8 cookie[CookieSize];
        Make(Start + c.madeAfter, client, "hi", cookie);
        EXPECT_EQ(c.expected, Check(Start + c.madeAfter + c.checkedAfter, client, "hi", cookie))
            << c.madeAfter << " + " << c.checkedAfter;
    }
}

TEST_F(SecureCookie, RefusedFromTheFutureAndAfterRotation) {
    uint8 cookie[CookieSize];
    Make(Start + 5, client, "hi", cookie);
    EXPECT_EQ(SecureResult::Expired, Check(Start + 4, client, "hi", cookie)) << "the clock went back";
    // Secrets jump two periods: both are new, nothing made before opens.
    uint8 later[CookieSize];
    Make(Start + 3 * Period, client, "hi", later);
    EXPECT_EQ(SecureResult::Ok, Check(Start + 3 * Period, client, "hi", later));
    // A forged issue time within the lifetime does not help: the tag covers it.
    const uint32 issued = uint32(Start + 3 * Period);
    const uint8 bigEndian[4] = {uint8(issued >> 24), uint8(issued >> 16), uint8(issued >> 8), uint8(issued)};
    std::memcpy(cookie, bigEndian, 4);
    EXPECT_EQ(SecureResult::BadSeal, Check(Start + 3 * Period + 5, client, "hi", cookie));
}

TEST_F(SecureCookie, BoundToAddressPortHelloAndServer) {
    uint8 cookie[CookieSize];
    Make(Start, client, "challenge+share", cookie);
    SecureAddress v6 = {};
    v6.family = 6;
    std::memcpy(v6.host, client.host, 4); // the same first bytes, another family
    v6.port = client.port;
    struct Case {
        const char* what;
        SecureAddress from;
        std::string hello;
    };
    const Case cases[] = {
        {"another host", V4(2, 40000), "challenge+share"},
        {"another port", V4(1, 40001), "challenge+share"},
        {"another family", v6, "challenge+share"},
        {"another hello", client, "challenge+sharE"},
        {"a shorter hello", client, "challenge+shar"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SecureResult::BadSeal, Check(Start, c.from, c.hello, cookie)) << c.what;
    for (uint32 bit = 32; bit < CookieSize * 8; ++bit) { // every bit of the tag
        uint8 altered[CookieSize];
        std::memcpy(altered, cookie, CookieSize);
        altered[bit / 8] ^= uint8(1u << (bit % 8));
        ASSERT_EQ(SecureResult::BadSeal, Check(Start, client, "challenge+share", altered)) << bit;
    }
    CookieSecrets otherServer;
    ASSERT_EQ(SecureResult::Ok, StartCookieSecrets(&otherServer, Period, Start));
    const std::string hello = "challenge+share";
    EXPECT_EQ(SecureResult::BadSeal, CheckCookie(&otherServer, Start, &client, reinterpret_cast<const uint8*>(hello.data()),
                                                 uint32(hello.size()), cookie));
    EXPECT_EQ(SecureResult::Ok, Check(Start, client, "challenge+share", cookie));
}

TEST_F(SecureCookie, RefusesBadInput) {
    uint8 cookie[CookieSize];
    SecureAddress odd = client;
    odd.family = 5;
    EXPECT_EQ(SecureResult::Malformed, MakeCookie(&secrets, Start, &odd, nullptr, 0, cookie));
    std::vector<uint8> longHello(CookieHelloLimit + 1);
    EXPECT_EQ(SecureResult::Malformed, MakeCookie(&secrets, Start, &client, longHello.data(),
                                                  uint32(longHello.size()), cookie));
    EXPECT_EQ(SecureResult::Malformed, MakeCookie(&secrets, Start, &client, nullptr, 4, cookie));
    CookieSecrets never;
    EXPECT_EQ(SecureResult::Malformed, StartCookieSecrets(&never, 0, Start)) << "a period of 0 seconds";
}

} // namespace
