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

// "--address" as a dotted quad or a host name, with "--port".
inline std::optional<KivoCpp::Address> AddressOption(const KivoCpp::Library& library, const Options& options,
                                                  const char* fallbackHost, KivoCpp::uint16 fallbackPort) {
    std::optional<unsigned long> port = options.Number("port", fallbackPort, 0, 65535);
    if (!port)
        return std::nullopt;
    std::string host = options.Text("address", fallbackHost);
    if (auto address = KivoCpp::ParseAddress(host, KivoCpp::uint16(*port)))
        return address;
    auto resolved = library.Resolve(host.c_str(), KivoCpp::uint16(*port));
    if (!resolved) {
        std::fprintf(stderr, "%s: %s\n", host.c_str(), resolved.error().Message().c_str());
        return std::nullopt;
    }
    return *resolved;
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
// plain connection.
inline KivoCpp::Result<KivoCpp::Peer> ConnectOption(const KivoCpp::Library& library, const Options& options,
                                                     KivoCpp::Host& host, const KivoCpp::Address& address,
                                                     KivoCpp::uint32 channels) {
    if (!options.Has("server-key"))
        return host.Connect(address, channels);
    auto key = library.ReadPublicKey(options.Text("server-key", ""));
    if (!key)
        return key.error();
    if (auto made = host.MakeSecure(KivoCpp::SecureOptions{}); !made)
        return made.error();
    return host.ConnectSecure(address, channels, *key);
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
