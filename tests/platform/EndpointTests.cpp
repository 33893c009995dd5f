// Endpoints of either family: the literals the library reads and the text it
// writes, what an application's record becomes, the order a name's
// addresses are tried in, and what the resolver gives for literals and names.
#include "support/TestSupport.h"

#include "platform/Endpoint.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <string>
#include <vector>

namespace KivoTest {
namespace {

// Turns a failed format into a visible "(none)", so a comparison in the tests below shows a
// mismatch instead of reading a buffer that was never filled.
std::string Text(const Endpoint& endpoint) {
    char text[EndpointTextLength];
    return FormatEndpoint(&endpoint, text, sizeof text) >= 0 ? std::string(text) : std::string("(none)");
}

// Every literal that reads is written back in one canonical form, which
// reads as the same endpoint again.
TEST(EndpointText, LiteralsReadAndWriteBackCanonically) {
    struct Case {
        const char* text;
        const char* written; // null: the text is no literal
        // Looked at only for rows that read; a refused row leaves the loop before the family is
        // compared.
        AddressFamily family;
    };
    const Case cases[] = {
        {"127.0.0.1:1234", "127.0.0.1:1234", AddressFamily::IPv4},
        {"10.0.0.7", "10.0.0.7:7000", AddressFamily::IPv4},
        {"[::1]:1234", "[::1]:1234", AddressFamily::IPv6},
        {"::1", "[::1]:7000", AddressFamily::IPv6},
        {"[::1]", "[::1]:7000", AddressFamily::IPv6},
        {"::", "[::]:7000", AddressFamily::IPv6},
        {"[2001:DB8:0:0:1:0:0:1]:80", "[2001:db8::1:0:0:1]:80", AddressFamily::IPv6}, // the first of equal runs
        {"2001:db8:0:0:0:0:2:1", "[2001:db8::2:1]:7000", AddressFamily::IPv6},
        {"2001:db8:0:1:1:1:1:1", "[2001:db8:0:1:1:1:1:1]:7000", AddressFamily::IPv6}, // one zero group stays
        {"1:0:0:2:0:0:0:3", "[1:0:0:2::3]:7000", AddressFamily::IPv6},              // the longest run
        {"fe80::1%7", "[fe80::1%7]:7000", AddressFamily::IPv6},
        {"[fe80::1%7]:9", "[fe80::1%7]:9", AddressFamily::IPv6},
        {"::ffff:192.0.2.1", "192.0.2.1:7000", AddressFamily::IPv4}, // a mapped address is IPv4
        {"[::ffff:c000:201]:5", "192.0.2.1:5", AddressFamily::IPv4},
        {"64:ff9b::192.0.2.33", "[64:ff9b::c000:221]:7000", AddressFamily::IPv6},
        {"[::1]:0", "[::1]:0", AddressFamily::IPv6},
        {"1.2.3.4:65535", "1.2.3.4:65535", AddressFamily::IPv4},
        {"", nullptr, AddressFamily::None},
        {"1.2.3", nullptr, AddressFamily::None},
        {"1.2.3.4.", nullptr, AddressFamily::None},
        {"256.0.0.1", nullptr, AddressFamily::None},
        {"01.2.3.4", nullptr, AddressFamily::None},
        {"1.2.3.4:65536", nullptr, AddressFamily::None},
        {"1.2.3.4:", nullptr, AddressFamily::None},
        {"1.2.3.4:x", nullptr, AddressFamily::None},
        {"[::1", nullptr, AddressFamily::None},
        {"[::1]x", nullptr, AddressFamily::None},
        {"[1.2.3.4]:5", nullptr, AddressFamily::None},
        {":::", nullptr, AddressFamily::None},
        {"1::2::3", nullptr, AddressFamily::None},
        {"1:2:3:4:5:6:7", nullptr, AddressFamily::None},
        {"1:2:3:4:5:6:7:8:9", nullptr, AddressFamily::None},
        {"1:2:3:4:5:6:7:8::", nullptr, AddressFamily::None},
        {"12345::1", nullptr, AddressFamily::None},
        {"1:", nullptr, AddressFamily::None},
        {":1::2", nullptr, AddressFamily::None},
        {"::1.2.3.4.5", nullptr, AddressFamily::None},
        {"fe80::1%", nullptr, AddressFamily::None},
        {"fe80::1%no-such-interface", nullptr, AddressFamily::None},
        {"example.com", nullptr, AddressFamily::None},
        {"0123456789012345678901234567890123456789012345678901234567890123456789", nullptr, AddressFamily::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Endpoint endpoint{};
        // A marker that is neither the default port nor a port in the table, so a refused text
        // that still wrote to the record would show.
        endpoint.port = 4242;
        const int32 read = ParseEndpoint(c.text, 7000, &endpoint);
        if (c.written == nullptr) {
            EXPECT_EQ(-1, read);
            EXPECT_EQ(4242, endpoint.port) << "a text that does not read leaves the record alone";
            continue;
        }
        ASSERT_EQ(0, read);
        EXPECT_EQ(c.family, endpoint.family);
        EXPECT_EQ(c.written, Text(endpoint));
        Endpoint again{};
        // The default is now 1, which no row expects: if the written text had lost its port, the
        // fallback could not supply the right one by chance.
        ASSERT_EQ(0, ParseEndpoint(Text(endpoint).c_str(), 1, &again));
        EXPECT_TRUE(SameEndpoint(endpoint, again) && again.family == endpoint.family);
    }
}

TEST(EndpointText, AZoneNamesAnInterfaceByItsName) {
    // if_nametoindex gives 0 when no interface has the name, so 0 is the case to skip and not an
    // index to compare.
    const uint32 index = if_nametoindex("lo");
    if (index == 0)
        GTEST_SKIP() << "no interface named lo";
    Endpoint endpoint{};
    ASSERT_EQ(0, ParseEndpoint("[fe80::1%lo]:5", 0, &endpoint));
    EXPECT_EQ(index, endpoint.scopeId);
    // The name is accepted on reading, but the index is what gets written: with index 1 the text
    // is "[fe80::1%1]:5".
    EXPECT_EQ("[fe80::1%" + std::to_string(index) + "]:5", Text(endpoint));
}

TEST(EndpointText, WritingNeedsRoomAndAFamily) {
    Endpoint endpoint{};
    // No group is zero, so nothing is shortened and the text is 28 characters long. It needs 29
    // bytes with its terminator.
    ASSERT_EQ(0, ParseEndpoint("[2001:db8:1:2:3:4:5:6]:65535", 0, &endpoint));
    const std::string full = Text(endpoint);
    std::vector<char> text(full.size() + 1, 'x');
    EXPECT_EQ(int32(full.size()), FormatEndpoint(&endpoint, text.data(), uint32(text.size())));
    // One byte short: the 28 characters would fit, but not the terminator. The successful call
    // before this left '[' in text[0], so the '\0' checked next can only come from this call.
    EXPECT_EQ(-1, FormatEndpoint(&endpoint, text.data(), uint32(full.size())));
    EXPECT_EQ('\0', text[0]) << "what does not fit is not written in part";
    endpoint.family = AddressFamily::None;
    EXPECT_EQ(-1, FormatEndpoint(&endpoint, text.data(), uint32(text.size())));
    // A value outside the named families must be refused just as None is.
    endpoint.family = AddressFamily(9);
    EXPECT_EQ(-1, FormatEndpoint(&endpoint, text.data(), uint32(text.size())));
}

// What an application hands in becomes the shared form, or is refused.
TEST(EndpointRecord, ApplicationRecordsAreNormalized) {
    Endpoint four{};
    four.family = AddressFamily::IPv4;
    // Only bytes 12 to 15 matter here. Bytes 10 and 11 stay zero, so the record lacks the ffff
    // prefix of a mapped address and normalizing has to supply the shared form.
    four.host[12] = 127;
    four.host[15] = 1;
    four.port = 9;
    Endpoint normal;
    ASSERT_TRUE(NormalizeEndpoint(four, &normal));
    EXPECT_EQ("127.0.0.1:9", Text(normal)) << "an IPv4 record needs only its last four bytes";
    // The two ways to an IPv4 endpoint, a filled-in record and an Address, must agree.
    EXPECT_TRUE(SameEndpoint(normal, EndpointFromAddress(Loopback(9))));

    Endpoint mapped{};
    ASSERT_EQ(0, ParseEndpoint("[::ffff:127.0.0.1]:9", 0, &mapped));
    // Parsing has already made this IPv4, as the table above shows. Setting the family back to
    // IPv6 makes a record whose bytes hold a mapped address, which normalizing must recognize from
    // the bytes alone.
    mapped.family = AddressFamily::IPv6;
    ASSERT_TRUE(NormalizeEndpoint(mapped, &normal));
    EXPECT_EQ(AddressFamily::IPv4, normal.family);

    Endpoint any{};
    ASSERT_TRUE(NormalizeEndpoint(any, &normal)) << "a zeroed record is any address";
    EXPECT_EQ(AddressFamily::IPv6, normal.family);
    // One nonzero byte is enough to turn the accepted zeroed record into a contradiction: an
    // address without a family.
    any.host[3] = 1;
    EXPECT_FALSE(NormalizeEndpoint(any, &normal)) << "family None with an address";
    four.family = AddressFamily(5);
    EXPECT_FALSE(NormalizeEndpoint(four, &normal));

    // An Address cannot carry an IPv6 host, so the conversion puts a placeholder there and keeps
    // the port. An endpoint without a family gives host 0 instead.
    EXPECT_EQ(IPv6PeerPlaceholder, AddressFromEndpoint(Loopback6(3)).host);
    EXPECT_EQ(3, AddressFromEndpoint(Loopback6(3)).port);
    EXPECT_EQ(0u, AddressFromEndpoint(Endpoint{}).host);

    // Each text has just one fault, so each condition is tested alone: the first two have the any
    // address with a usable port, the last two a loopback address with port 0.
    for (const char* unanswerable : {"0.0.0.0:5", "[::]:5", "127.0.0.1:0", "[::1]:0"}) {
        Endpoint endpoint{};
        ASSERT_EQ(0, ParseEndpoint(unanswerable, 0, &endpoint));
        EXPECT_TRUE(IsUnanswerable(endpoint)) << unanswerable;
    }
    EXPECT_FALSE(IsUnanswerable(Loopback6(5)));
}

// A name's addresses are tried IPv6 first, the families taking turns, each
// in the resolver's order, and an address given twice is tried once.
TEST(EndpointOrder, FamiliesInterleaveIPv6FirstWithoutDuplicates) {
    auto list = [](std::vector<const char*> texts) {
        std::vector<Endpoint> endpoints;
        for (const char* text : texts) {
            Endpoint endpoint{};
            // EXPECT and not ASSERT, because a fatal assertion returns without a value and this
            // lambda must return its list.
            EXPECT_EQ(0, ParseEndpoint(text, 80, &endpoint)) << text;
            endpoints.push_back(endpoint);
        }
        return endpoints;
    };
    struct Case {
        std::vector<const char*> resolved;
        std::vector<const char*> tried;
    };
    // In the first row the families alternate until IPv4 runs out, and the remaining IPv6 address
    // follows. The third row shrinks from four entries to two. In the last row the same address
    // with two ports is two endpoints, and both stay.
    const Case cases[] = {
        {{"10.0.0.1", "10.0.0.2", "2001:db8::1", "2001:db8::2", "2001:db8::3"},
         {"2001:db8::1", "10.0.0.1", "2001:db8::2", "10.0.0.2", "2001:db8::3"}},
        {{"10.0.0.1", "10.0.0.2"}, {"10.0.0.1", "10.0.0.2"}},
        {{"::1", "127.0.0.1", "::1", "127.0.0.1"}, {"::1", "127.0.0.1"}},
        {{"[::1]:1", "[::1]:2"}, {"[::1]:1", "[::1]:2"}},
    };
    for (const Case& c : cases) {
        std::vector<Endpoint> endpoints = list(c.resolved);
        // Reorders the array in place and returns how many entries are left after duplicates are
        // dropped; only those are read below.
        const uint32 count = OrderForConnecting(endpoints.data(), uint32(endpoints.size()));
        std::vector<std::string> got, want;
        for (uint32 i = 0; i < count; ++i)
            got.push_back(Text(endpoints[i]));
        // The expected texts take the same path through parsing and writing, so "::1" is compared
        // as "[::1]:80".
        for (const Endpoint& endpoint : list(c.tried))
            want.push_back(Text(endpoint));
        EXPECT_EQ(want, got);
    }
}

TEST(EndpointResolve, LiteralsNeedNoResolverAndNamesTakeAPort) {
    Endpoint found[4] = {};
    ASSERT_EQ(1, ResolveEndpoints("[::1]:99", 7, found, 4));
    EXPECT_EQ("[::1]:99", Text(found[0]));
    ASSERT_EQ(1, ResolveEndpoints("127.0.0.1", 7, found, 4));
    EXPECT_EQ("127.0.0.1:7", Text(found[0]));

    // The system may give either loopback address or both, in its own order, so the loop accepts
    // either one but wants the port from the text on every result.
    const int32 count = ResolveEndpoints("localhost:8123", 7, found, 4);
    ASSERT_GE(count, 1) << "localhost resolves everywhere";
    bool loopback = false;
    for (int32 i = 0; i < count; ++i) {
        EXPECT_EQ(8123, found[i].port);
        const std::string text = Text(found[i]);
        loopback = loopback || text == "127.0.0.1:8123" || text == "[::1]:8123";
    }
    EXPECT_TRUE(loopback);
    EXPECT_EQ(1, ResolveEndpoints("localhost", 7, found, 1)) << "no more than the room given";

    // An empty text, brackets around a name, a port above 65535, and a name under .invalid, a
    // domain reserved so that it does not resolve.
    for (const char* refused : {"", "[localhost]:80", "localhost:99999", "no-such-host.invalid"})
        EXPECT_EQ(-1, ResolveEndpoints(refused, 7, found, 4)) << refused;
    // Even a literal that reads is an error when there is no room for it: the answer is -1, not a
    // count of 0.
    EXPECT_EQ(-1, ResolveEndpoints("::1", 7, found, 0));
    EXPECT_EQ(-1, ResolveEndpoints(nullptr, 7, found, 4));
}

} // namespace
} // namespace KivoTest
