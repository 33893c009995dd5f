// The parts of the secure mode that need no cryptography, in every build:
// result texts, addresses, the packet number on the wire and the replay
// window.
#include "protocol/ByteOrder.h"
#include "protocol/Secure.h"

#include <cstring>

namespace Kivo {

const char* SecureResultText(SecureResult result) {
    switch (result) {
    case SecureResult::Ok: return "ok";
    case SecureResult::Unavailable: return "secure mode is not available in this build (no libsodium)";
    case SecureResult::NoRandom: return "the cryptographic library could not start (no random source)";
    case SecureResult::Malformed: return "malformed: wrong length, version or field";
    case SecureResult::BadSeal: return "authentication failed: altered, forged, or under another key";
    case SecureResult::Expired: return "expired";
    case SecureResult::WrongServer: return "the connect token does not list this server";
    case SecureResult::Replayed: return "packet number already received";
    case SecureResult::TooOld: return "packet number older than the replay window";
    case SecureResult::BadSignature: return "the server's proof does not verify under the expected public key";
    case SecureResult::BadKeyShare: return "the peer's key share is unusable";
    case SecureResult::NoCipher: return "no cipher that both sides can run";
    case SecureResult::TooSmall: return "the buffer is too small";
    case SecureResult::KeyTextInvalid: return "not a key in Kivo's text format";
    case SecureResult::WrongKeyKind:
        return "a secret key where a public key is expected, or the reverse (check which file is which)";
    case SecureResult::FileUnreadable: return "the key file cannot be read (missing, not a file, or too large)";
    case SecureResult::FileExposed:
        return "the secret key file is accessible by group or others: restrict it to its owner (chmod 600)";
    case SecureResult::FileExists: return "the key file exists already: it is never overwritten";
    case SecureResult::FileUnwritable: return "the key file cannot be created or written";
    }
    return "unknown secure result";
}

SecureAddress SecureAddressFrom(const Address* address) {
    SecureAddress secure;
    std::memset(&secure, 0, sizeof secure);
    secure.family = 4;
    std::memcpy(secure.host, &address->host, sizeof address->host); // network order already
    secure.port = address->port;
    return secure;
}

SecureAddress SecureAddressFrom(const Endpoint* address) {
    SecureAddress secure;
    std::memset(&secure, 0, sizeof secure);
    const bool four = address->family == AddressFamily::IPv4;
    secure.family = four ? 4 : 6;
    std::memcpy(secure.host, four ? address->host + 12 : address->host, four ? 4 : 16);
    secure.port = address->port;
    return secure;
}

void WritePacketNumber(uint8* at, uint64 number) { WriteBig32(at, uint32(number)); }

// The candidate nearest the expected number, within half the 32-bit space
// either way (RFC 9000, appendix A.3, with a fixed 4-byte encoding).
uint64 ReadPacketNumber(const uint8* at, uint64 highest, bool any) {
    constexpr uint64 window = uint64(1) << 32;
    constexpr uint64 half = window / 2;
    uint64 expected = any ? highest + 1 : 0;
    uint64 candidate = (expected & ~(window - 1)) | ReadBig32(at);
    if (candidate + half <= expected && candidate <= ~uint64(0) - window)
        return candidate + window;
    if (candidate > expected + half && candidate >= window)
        return candidate - window;
    return candidate;
}

namespace {

constexpr uint32 WordBits = 64;

void SetSeen(ReplayWindow* window, uint64 number, bool seen) {
    uint64& word = window->seen[(number % ReplayWindowSize) / WordBits];
    uint64 bit = uint64(1) << (number % WordBits);
    word = seen ? word | bit : word & ~bit;
}

} // namespace

void ResetReplayWindow(ReplayWindow* window) { std::memset(window, 0, sizeof *window); }

SecureResult CheckReplay(const ReplayWindow* window, uint64 number) {
    if (!window->any || number > window->highest)
        return SecureResult::Ok;
    if (window->highest - number >= ReplayWindowSize)
        return SecureResult::TooOld;
    uint64 word = window->seen[(number % ReplayWindowSize) / WordBits];
    return (word >> (number % WordBits)) & 1 ? SecureResult::Replayed : SecureResult::Ok;
}

void AcceptReplay(ReplayWindow* window, uint64 number) {
    if (window->any && number <= window->highest) {
        // Behind the highest: only a number still inside the window has a
        // bit of its own (the bits of older ones now stand for newer ones).
        if (window->highest - number < ReplayWindowSize)
            SetSeen(window, number, true);
        return;
    }
    if (!window->any || number - window->highest >= ReplayWindowSize) {
        // The first number, or a jump past the whole window: nothing
        // earlier is kept.
        std::memset(window->seen, 0, sizeof window->seen);
    } else {
        // The numbers jumped over have not arrived; their bits still stand
        // for numbers a window older. Whole words at a time where it can.
        uint64 next = window->highest + 1;
        while (next < number) {
            if (next % WordBits == 0 && number - next >= WordBits) {
                window->seen[(next % ReplayWindowSize) / WordBits] = 0;
                next += WordBits;
            } else {
                SetSeen(window, next, false);
                ++next;
            }
        }
    }
    window->highest = number;
    window->any = true;
    SetSeen(window, number, true);
}

} // namespace Kivo
