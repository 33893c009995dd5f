// Endpoints: conversions, the text forms and the order of a name's
// addresses. The text is read and written here rather than by the system's
// inet_pton/inet_ntop, so that every platform reads the same literals and
// writes the same text.
#include "platform/Endpoint.h"

#include "platform/Platform.h"

#include <cstdio>

namespace Kivo {

namespace {

// Turns text such as "host:80" or "[fe80::1%2]:80" into endpoints and back, and puts resolved
// addresses in trying order. Reading runs in stages over a Text view: TextOfLength bounds the
// input, SplitHostPort parts host from port, and ReadHostLiteral tries a dotted quad, then IPv6
// with a zone. ParseEndpoint stops there, while ResolveEndpoints hands a host that is no literal
// to ResolveName and sorts the answers with OrderForConnecting. The bound taken first lets later
// steps copy a piece of the text into a buffer of EndpointTextLength without checking again.
// Nothing is kept between calls.
inline constexpr uint8 MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Most answers the resolver is asked for before they are ordered.
inline constexpr uint32 MostResolved = 32;

// A view of the text being read.
struct Text {
    // The range is half open and has no terminator of its own: the host of "a:80" ends at the
    // colon, so it must be copied before it serves as a C string.
    const char* at;
    const char* end;
    bool Empty() const { return at == end; }
};

// Gives -1 for a character that is no hex digit, which ReadIPv6 uses to find the end of a group.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A decimal number of 1 to `digits` digits, at most `largest`, without a
// leading zero (which other readers take as octal).
bool ReadDecimal(Text* text, uint32 digits, uint32 largest, uint32* value) {
    uint32 read = 0;
    uint32 number = 0;
    while (!text->Empty() && *text->at >= '0' && *text->at <= '9' && read < digits) {
        // A second digit after a first 0 is refused, so "0" reads as zero but "01" fails.
        if (read == 1 && number == 0)
            return false;
        number = number * 10 + uint32(*text->at - '0');
        ++text->at;
        ++read;
    }
    // The last test catches a number with too many digits: with a limit of 3, "1234" stops after
    // 123 and fails on the 4 still waiting.
    if (read == 0 || number > largest || (!text->Empty() && *text->at >= '0' && *text->at <= '9'))
        return false;
    *value = number;
    return true;
}

// A dotted quad, the whole of the text.
bool ReadIPv4(Text text, uint8* bytes) {
    // bytes may be partly written when a later part fails, so callers pass a scratch array and use
    // it only on success.
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.Empty() || *text.at != '.')
                return false;
            ++text.at;
        }
        uint32 value = 0;
        if (!ReadDecimal(&text, 3, 255, &value))
            return false;
        bytes[part] = uint8(value);
    }
    return text.Empty();
}

// RFC 4291's text form, the whole of the text: up to eight groups of one to
// four hex digits, one "::" for a run of zero groups, and a dotted quad in
// place of the last two groups.
bool ReadIPv6(Text text, uint8* bytes) {
    uint16 groups[8] = {};
    int count = 0;
    int gap = -1; // where "::" stands, in groups
    // A leading "::" is taken here because the loop below expects each group to start with a
    // digit. A single leading ':' is refused.
    if (text.end - text.at >= 2 && text.at[0] == ':' && text.at[1] == ':') {
        gap = 0;
        text.at += 2;
    } else if (!text.Empty() && *text.at == ':') {
        return false;
    }
    while (!text.Empty()) {
        if (count == 8)
            return false;
        // A dotted quad ends the address, in the room of two groups.
        const char* dot = text.at;
        while (dot != text.end && *dot != ':' && *dot != '.')
            ++dot;
        if (dot != text.end && *dot == '.') {
            uint8 quad[4];
            // The quad fills two groups, so at most six may stand before it.
            if (count > 6 || !ReadIPv4(text, quad))
                return false;
            groups[count++] = uint16(quad[0] << 8 | quad[1]);
            groups[count++] = uint16(quad[2] << 8 | quad[3]);
            text.at = text.end;
            break;
        }
        uint32 value = 0;
        int digits = 0;
        // Reads up to five digits, one more than a group may have, so that "12345" is seen as too
        // long instead of being split after four.
        while (!text.Empty() && HexValue(*text.at) >= 0 && digits < 5) {
            value = value << 4 | uint32(HexValue(*text.at));
            ++text.at;
            ++digits;
        }
        if (digits == 0 || digits > 4)
            return false;
        groups[count++] = uint16(value);
        if (text.Empty())
            break;
        if (*text.at != ':')
            return false;
        ++text.at;
        if (!text.Empty() && *text.at == ':') {
            if (gap >= 0)
                return false; // a second "::"
            gap = count;
            ++text.at;
        } else if (text.Empty()) {
            return false; // a lone ':' at the end
        }
    }
    // Without "::" all eight groups must be written out; with it at most seven, so the gap stands
    // for at least one zero group.
    if (gap < 0 ? count != 8 : count > 7)
        return false;
    uint16 full[8] = {};
    // The groups after the gap move to the end of the address. For "1:2::3", count is 3 and gap is
    // 2, so tail is 1: groups 0 and 1 stay in place and group 2 lands at 8 - 1 + 0 = 7.
    const int tail = gap < 0 ? 0 : count - gap;
    for (int i = 0; i < count; ++i)
        full[gap >= 0 && i >= gap ? 8 - tail + (i - gap) : i] = groups[i];
    for (int i = 0; i < 8; ++i) {
        bytes[2 * i] = uint8(full[i] >> 8);
        bytes[2 * i + 1] = uint8(full[i]);
    }
    return true;
}

// An IPv6 address with an optional zone ("fe80::1%eth0", "fe80::1%2").
bool ReadIPv6WithZone(Text text, Endpoint* endpoint) {
    const char* percent = text.at;
    while (percent != text.end && *percent != '%')
        ++percent;
    if (!ReadIPv6(Text{text.at, percent}, endpoint->host))
        return false;
    endpoint->scopeId = 0;
    if (percent == text.end)
        return true;
    Text zone{percent + 1, text.end};
    if (zone.Empty())
        return false;
    uint32 index = 0;
    // A zone that starts with a digit must be a number throughout; any other is looked up as an
    // interface name, where index 0 means not found.
    if (*zone.at >= '0' && *zone.at <= '9') {
        if (!ReadDecimal(&zone, 10, 0xFFFFFFFFu, &index) || !zone.Empty())
            return false;
    } else {
        char name[EndpointTextLength];
        // The name and its terminator fit because TextOfLength has already kept the whole text
        // shorter than EndpointTextLength.
        const size_t length = size_t(zone.end - zone.at);
        std::memcpy(name, zone.at, length);
        name[length] = '\0';
        index = InterfaceIndex(name);
        if (index == 0)
            return false;
    }
    endpoint->scopeId = index;
    return true;
}

// Host and port of "host:port", "[v6]:port", "[v6]", "v6" or "host": false
// when the brackets or the port do not parse. *bracketed says whether the
// host came in brackets (an IPv6 literal, never a name).
bool SplitHostPort(Text text, uint16 defaultPort, Text* host, uint16* port, bool* bracketed) {
    *port = defaultPort;
    *bracketed = false;
    const char* portStart = nullptr;
    if (!text.Empty() && *text.at == '[') {
        const char* close = text.at;
        while (close != text.end && *close != ']')
            ++close;
        if (close == text.end)
            return false;
        *host = Text{text.at + 1, close};
        *bracketed = true;
        // After ']' comes either the end, which keeps the default port, or a ':' and the port.
        if (close + 1 != text.end) {
            if (close[1] != ':')
                return false;
            portStart = close + 2;
        }
    } else {
        const char* colon = nullptr;
        int colons = 0;
        for (const char* c = text.at; c != text.end; ++c)
            if (*c == ':' && colons++ == 0)
                colon = c;
        // Two colons or more: an IPv6 address without a port.
        if (colons == 1) {
            *host = Text{text.at, colon};
            portStart = colon + 1;
        } else {
            *host = text;
        }
    }
    // A colon promises a port, so "host:" fails rather than falling back to the default, and so
    // does "host:80x" because digits must be used up.
    if (portStart != nullptr) {
        Text digits{portStart, text.end};
        uint32 value = 0;
        if (!ReadDecimal(&digits, 5, 65535, &value) || !digits.Empty())
            return false;
        *port = uint16(value);
    }
    return !host->Empty();
}

// A host literal of either family into endpoint (port untouched).
bool ReadHostLiteral(Text host, bool bracketed, Endpoint* endpoint) {
    uint8 quad[4];
    if (!bracketed && ReadIPv4(host, quad)) {
        std::memcpy(endpoint->host, MappedPrefix, sizeof MappedPrefix);
        std::memcpy(endpoint->host + 12, quad, sizeof quad);
        endpoint->family = AddressFamily::IPv4;
        endpoint->scopeId = 0;
        return true;
    }
    if (!ReadIPv6WithZone(host, endpoint))
        return false;
    endpoint->family = IsMappedIPv4(endpoint->host) ? AddressFamily::IPv4 : AddressFamily::IPv6;
    if (endpoint->family == AddressFamily::IPv4)
        endpoint->scopeId = 0;
    return true;
}

bool TextOfLength(const char* text, Text* view) {
    if (text == nullptr)
        return false;
    const size_t length = std::strlen(text);
    if (length >= EndpointTextLength)
        return false;
    *view = Text{text, text + length};
    return true;
}

// The groups of an IPv6 address as RFC 5952 writes them.
int WriteIPv6(const uint8* bytes, char* out, size_t room) {
    uint16 groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = uint16(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    // The longest run of two or more zero groups, the first of equal ones.
    int bestStart = -1, bestLength = 1;
    // bestLength starts at 1 and only a longer run replaces it, so a lone zero group is written as
    // 0 and the first of two equal runs wins.
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0)
            ++j;
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    static constexpr char Digits[] = "0123456789abcdef";
    size_t written = 0;
    auto put = [&](char c) {
        // Keeps one byte back for the terminator, so room must be at least 1.
        if (written + 1 < room)
            out[written++] = c;
    };
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            put(':');
            put(':');
            i += bestLength - 1;
            continue;
        }
        // The "::" already separates the group after it. For 2001:db8::1 the run starts at 2 with
        // length 5, so group 7 gets no further colon.
        if (i > 0 && i != bestStart + bestLength)
            put(':');
        bool leading = true;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int digit = (groups[i] >> shift) & 0xF;
            // Leading zeros are skipped except in the last place, so a zero group still prints one
            // 0.
            if (leading && digit == 0 && shift > 0)
                continue;
            leading = false;
            put(Digits[digit]);
        }
    }
    out[written] = '\0';
    return int(written);
}

} // namespace

Endpoint EndpointFromAddress(const Address& address) {
    Endpoint endpoint{};
    std::memcpy(endpoint.host, MappedPrefix, sizeof MappedPrefix);
    // The host is copied in memory order, so its first byte becomes the first number
    // FormatEndpoint prints.
    std::memcpy(endpoint.host + 12, &address.host, sizeof address.host);
    endpoint.port = address.port;
    endpoint.family = AddressFamily::IPv4;
    return endpoint;
}

// IPv6 endpoints all get the same host here, so the result cannot tell two such peers apart by
// address.
Address AddressFromEndpoint(const Endpoint& endpoint) {
    Address address{0, endpoint.port};
    if (endpoint.family == AddressFamily::IPv4)
        std::memcpy(&address.host, endpoint.host + 12, sizeof address.host);
    else if (endpoint.family == AddressFamily::IPv6)
        address.host = IPv6PeerPlaceholder;
    return address;
}

bool NormalizeEndpoint(const Endpoint& given, Endpoint* normal) {
    // Works on a copy, so *normal is untouched on failure and may be the same object as given.
    Endpoint endpoint = given;
    static constexpr uint8 Zero[16] = {};
    switch (given.family) {
    case AddressFamily::IPv4:
        std::memcpy(endpoint.host, MappedPrefix, sizeof MappedPrefix);
        endpoint.scopeId = 0;
        break;
    case AddressFamily::IPv6:
        if (IsMappedIPv4(endpoint.host)) {
            endpoint.family = AddressFamily::IPv4;
            endpoint.scopeId = 0;
        }
        break;
    case AddressFamily::None:
        if (std::memcmp(given.host, Zero, sizeof Zero) != 0)
            return false;
        endpoint.family = AddressFamily::IPv6;
        break;
    default: return false;
    }
    *normal = endpoint;
    return true;
}

int32 ParseEndpoint(const char* text, uint16 defaultPort, Endpoint* endpoint) {
    Text view;
    Text host;
    uint16 port = 0;
    bool bracketed = false;
    if (!TextOfLength(text, &view) || !SplitHostPort(view, defaultPort, &host, &port, &bracketed))
        return -1;
    // Filled in aside because ReadHostLiteral may write the host before it fails on the zone; the
    // caller's endpoint changes only on success.
    Endpoint read{};
    if (!ReadHostLiteral(host, bracketed, &read))
        return -1;
    read.port = port;
    *endpoint = read;
    return 0;
}

int32 FormatEndpoint(const Endpoint* endpoint, char* text, uint32 capacity) {
    // The longest text is 58 characters: '[', 39 for the address, 11 for '%' and a scope, and 7
    // for "]:65535". The buffer must hold that and a terminator.
    char out[EndpointTextLength];
    int length = 0;
    if (endpoint->family == AddressFamily::IPv4) {
        const uint8* quad = endpoint->host + 12;
        length = std::snprintf(out, sizeof out, "%u.%u.%u.%u:%u", quad[0], quad[1], quad[2], quad[3],
                               unsigned(endpoint->port));
    } else if (endpoint->family == AddressFamily::IPv6) {
        out[0] = '[';
        length = 1 + WriteIPv6(endpoint->host, out + 1, sizeof out - 1);
        if (endpoint->scopeId != 0)
            length += std::snprintf(out + length, sizeof out - size_t(length), "%%%u", unsigned(endpoint->scopeId));
        length += std::snprintf(out + length, sizeof out - size_t(length), "]:%u", unsigned(endpoint->port));
    } else {
        length = -1;
    }
    if (length < 0 || uint32(length) >= capacity) {
        if (capacity > 0)
            text[0] = '\0';
        return -1;
    }
    std::memcpy(text, out, size_t(length) + 1);
    return length;
}

uint32 OrderForConnecting(Endpoint* endpoints, uint32 count) {
    Endpoint sixes[MostResolved];
    Endpoint fours[MostResolved];
    uint32 six = 0, four = 0;
    // Entries past MostResolved are dropped, which keeps both arrays in bounds.
    for (uint32 i = 0; i < count && i < MostResolved; ++i) {
        bool seen = false;
        for (uint32 j = 0; j < i && !seen; ++j)
            seen = SameEndpoint(endpoints[i], endpoints[j]);
        if (seen)
            continue;
        if (endpoints[i].family == AddressFamily::IPv6)
            sixes[six++] = endpoints[i];
        else
            fours[four++] = endpoints[i];
    }
    uint32 out = 0;
    // Writing in place is possible because both families were copied out first. When one runs out
    // the other goes on alone: IPv4 a, b and IPv6 c come out as c, a, b.
    for (uint32 i = 0; i < six || i < four; ++i) {
        if (i < six)
            endpoints[out++] = sixes[i];
        if (i < four)
            endpoints[out++] = fours[i];
    }
    return out;
}

int32 ResolveEndpoints(const char* name, uint16 defaultPort, Endpoint* endpoints, uint32 capacity) {
    Text view;
    Text host;
    uint16 port = 0;
    bool bracketed = false;
    if (capacity == 0 || !TextOfLength(name, &view) || !SplitHostPort(view, defaultPort, &host, &port, &bracketed))
        return -1;
    Endpoint found[MostResolved];
    found[0] = Endpoint{};
    // A literal is answered here without asking the resolver.
    if (ReadHostLiteral(host, bracketed, &found[0])) {
        found[0].port = port;
        endpoints[0] = found[0];
        return 1;
    }
    if (bracketed)
        return -1;
    char hostName[EndpointTextLength];
    const size_t length = size_t(host.end - host.at);
    std::memcpy(hostName, host.at, length);
    hostName[length] = '\0';
    // Asks for MostResolved answers whatever the capacity, and cuts the list only after ordering.
    // With room for one, an IPv6 address is still chosen when the resolver lists IPv4 first.
    const int32 resolved = ResolveName(hostName, port, found, MostResolved);
    if (resolved <= 0)
        return -1;
    const uint32 ordered = OrderForConnecting(found, uint32(resolved));
    const uint32 given = ordered < capacity ? ordered : capacity;
    std::memcpy(endpoints, found, given * sizeof(Endpoint));
    return int32(given);
}

} // namespace Kivo
