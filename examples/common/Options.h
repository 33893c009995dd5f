// Command-line options shared by the examples: "--name value" pairs after a
// mode word, nothing clever.
#ifndef KIVO_EXAMPLE_OPTIONS_H
#define KIVO_EXAMPLE_OPTIONS_H

#include "KivoCpp.h"

#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace example {

class Options {
public:
    // Reads "--key value" pairs and "--flag" words from argv[first] on.
    // Keys not in `known` (and a missing value) make it fail.
    bool Parse(int argc, char** argv, int first, std::initializer_list<std::string_view> valued,
               std::initializer_list<std::string_view> flags = {}) {
        for (int i = first; i < argc; ++i) {
            std::string_view word = argv[i];
            if (!word.starts_with("--")) {
                std::fprintf(stderr, "unexpected argument '%s'\n", argv[i]);
                return false;
            }
            word.remove_prefix(2);
            if (Contains(flags, word)) {
                values_[std::string(word)] = "";
                continue;
            }
            if (!Contains(valued, word) || i + 1 >= argc) {
                std::fprintf(stderr, "unknown option or missing value: --%.*s\n", int(word.size()), word.data());
                return false;
            }
            values_[std::string(word)] = argv[++i];
        }
        return true;
    }

    bool Has(const std::string& key) const { return values_.count(key) != 0; }

    std::string Text(const std::string& key, std::string fallback) const {
        auto it = values_.find(key);
        return it != values_.end() ? it->second : fallback;
    }

    // A number within [low, high], or nothing when it is not one.
    std::optional<unsigned long> Number(const std::string& key, unsigned long fallback, unsigned long low,
                                        unsigned long high) const {
        auto it = values_.find(key);
        if (it == values_.end())
            return fallback;
        unsigned long value = 0;
        const std::string& text = it->second;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
            std::fprintf(stderr, "--%s wants a number from %lu to %lu, not '%s'\n", key.c_str(), low, high,
                         text.c_str());
            return std::nullopt;
        }
        return value;
    }

private:
    static bool Contains(std::initializer_list<std::string_view> list, std::string_view word) {
        for (std::string_view entry : list)
            if (entry == word)
                return true;
        return false;
    }

    std::map<std::string, std::string> values_;
};

// Where "--address" and "--port" point: an address literal of either
// family ("10.0.0.7", "::1", "[::1]"; "[::1]:7000" brings its own port) or
// a host name, resolved in both families when used.
struct Place {
    std::string name;                          // the text of --address
    KivoCpp::uint16 port = 0;
    std::optional<KivoCpp::Endpoint> literal;  // when the text is an address literal

    bool IPv4Literal() const { return literal && literal->family == KivoCpp::AddressFamily::IPv4; }
};

inline std::optional<Place> PlaceOption(const KivoCpp::Library& library, const Options& options,
                                        const char* fallbackHost, KivoCpp::uint16 fallbackPort) {
    std::optional<unsigned long> port = options.Number("port", fallbackPort, 0, 65535);
    if (!port)
        return std::nullopt;
    Place place{options.Text("address", fallbackHost), KivoCpp::uint16(*port), std::nullopt};
    if (auto literal = library.ParseEndpoint(place.name, place.port)) {
        place.literal = *literal;
        place.port = literal->port;
    }
    return place;
}

// A server's host options for the place: an IPv4 address gives an IPv4
// socket as ever, an IPv6 one a dual-stack socket ("::" takes both
// families), a host name its first IPv4 address.
inline std::optional<KivoCpp::HostOptions> ListenOption(const KivoCpp::Library& library, const Place& place,
                                                        KivoCpp::uint32 peerCount) {
    KivoCpp::HostOptions host;
    host.peerCount = peerCount;
    if (place.IPv4Literal()) {
        host.address = *KivoCpp::ToAddress(*place.literal);
    } else if (place.literal) {
        host.endpoint = place.literal;
    } else {
        auto resolved = library.Resolve(place.name.c_str(), place.port);
        if (!resolved) {
            std::fprintf(stderr, "%s: %s\n", place.name.c_str(), resolved.error().Message().c_str());
            return std::nullopt;
        }
        host.address = *resolved;
    }
    return host;
}

// Where a server's host listens, as text.
inline std::string ListenText(const KivoCpp::Library& library, const KivoCpp::HostOptions& host) {
    return library.ToString(host.endpoint ? *host.endpoint : KivoCpp::ToEndpoint(host.address));
}

// A client's host options: an IPv4 address needs only an IPv4 socket; an
// IPv6 one or a name, which may resolve to either family, one of both.
inline KivoCpp::HostOptions ClientOption(const Place& place) {
    KivoCpp::HostOptions host;
    host.peerCount = 1;
    if (!place.IPv4Literal())
        host.endpoint = KivoCpp::AnyEndpoint();
    return host;
}

// The place as text for messages: the literal written canonically, or the name and port.
inline std::string PlaceText(const KivoCpp::Library& library, const Place& place) {
    return place.literal ? library.ToString(*place.literal) : place.name + ":" + std::to_string(place.port);
}

// "--secure KEYFILE" for a server: the host made secure, proving the key in
// that file (made by kivo-keygen). False, with the reason printed, when it
// cannot be.
inline bool ServerSecureOption(const Options& options, KivoCpp::Host& host) {
    if (!options.Has("secure"))
        return true;
    KivoCpp::SecureOptions secure;
    secure.secretKeyFile = options.Text("secure", "");
    auto made = host.MakeSecure(secure);
    if (!made)
        std::fprintf(stderr, "--secure %s: %s\n", options.Text("secure", "").c_str(), made.error().Message().c_str());
    return bool(made);
}

// "--server-key KEY" for a client (the public key line or its file): the
// host made secure and connected pinning that key; without the option, a
// plain connection. A name is connected to by the library's race of its
// addresses; a secure connection to a name goes to its first address the
// host reaches.
inline KivoCpp::Result<KivoCpp::Peer> ConnectOption(const KivoCpp::Library& library, const Options& options,
                                                     KivoCpp::Host& host, const Place& place,
                                                     KivoCpp::uint32 channels) {
    if (!options.Has("server-key")) {
        if (place.IPv4Literal())
            return host.Connect(*KivoCpp::ToAddress(*place.literal), channels);
        if (place.literal)
            return host.Connect(*place.literal, channels);
        return host.ConnectByName(place.name, place.port, channels);
    }
    auto key = library.ReadPublicKey(options.Text("server-key", ""));
    if (!key)
        return key.error();
    if (auto made = host.MakeSecure(KivoCpp::SecureOptions{}); !made)
        return made.error();
    if (place.IPv4Literal())
        return host.ConnectSecure(*KivoCpp::ToAddress(*place.literal), channels, *key);
    if (place.literal)
        return host.ConnectSecure(*place.literal, channels, *key);
    auto resolved = library.ResolveAll(place.name, place.port);
    if (!resolved)
        return resolved.error();
    for (const KivoCpp::Endpoint& endpoint : *resolved)
        if (host.Reaches(endpoint))
            return host.ConnectSecure(endpoint, channels, *key);
    return KivoCpp::Error{KivoCpp::Errc::AddressNotResolved};
}

// Why a connection attempt ended, for a client's message: the secure
// refusal when there was one.
inline std::string AttemptEnd(const KivoCpp::Peer& peer) {
    auto end = peer.End();
    if (!end || end->reason != KivoCpp::DisconnectReason::Refused)
        return "no answer";
    switch (end->refusal) {
    case Kivo::SecureRefusal::ServerNotVerified: return "refused: the server did not prove the pinned key";
    case Kivo::SecureRefusal::TokenRequired: return "refused: the server wants a connect token";
    case Kivo::SecureRefusal::ServerFull: return "refused: the server is full";
    case Kivo::SecureRefusal::NoCipher: return "refused: no cipher both sides run";
    default: return "refused by the server (reason " + std::to_string(KivoCpp::uint32(end->refusal)) + ")";
    }
}

} // namespace example

#endif
