// Fuzz target for the secure mode's parsers and checks: sealed datagrams
// opened by a live session, connect tokens, cookies, key text and key
// files, peer key shares and signatures, all as bytes a stranger chooses.
//
// Byte 0 picks what the rest is fed to. Invariants: nothing a stranger sends
// opens without the keys, a refusal leaves the session's window as it was,
// and what the library seals itself always opens once, to the same bytes.
#include "FuzzDriver.h"

#include "protocol/Secure.h"

#include <cstring>
#include <string>
#include <unistd.h>

using namespace Kivo;

namespace {

// Two ends of one connection, made once per process.
struct Pair {
    SecureSession client{};
    SecureSession server{};
    SigningKey signing{};
    uint8 backend[BackendKeySize] = {};
    CookieSecrets cookies{};
    bool ready = false;
};

Pair& Sessions() {
    static Pair* pair = [] {
        auto* made = new Pair;
        KeyShare clientShare{}, serverShare{};
        SessionKeys clientKeys{}, serverKeys{};
        uint8 transcript[TranscriptHashSize] = {7};
        made->ready = SecureAvailable() && MakeKeyShare(&clientShare) == SecureResult::Ok &&
                      MakeKeyShare(&serverShare) == SecureResult::Ok;
        made->ready = made->ready &&
                      DeriveSessionKeys(&serverKeys, SecureRole::Server, &serverShare, clientShare.publicKey,
                                        transcript) ==
                          SecureResult::Ok &&
                      DeriveSessionKeys(&clientKeys, SecureRole::Client, &clientShare, serverShare.publicKey,
                                        transcript) == SecureResult::Ok &&
                      StartSecureSession(&made->client, SecureCipher::ChaCha20Poly1305, &clientKeys) ==
                          SecureResult::Ok &&
                      StartSecureSession(&made->server, SecureCipher::ChaCha20Poly1305, &serverKeys) ==
                          SecureResult::Ok &&
                      MakeSigningKey(&made->signing) == SecureResult::Ok &&
                      MakeBackendKey(made->backend) == SecureResult::Ok &&
                      StartCookieSecrets(&made->cookies, 10, 1000) == SecureResult::Ok;
        return made;
    }();
    return *pair;
}

constexpr DatagramLayout Layout{12, 8};
constexpr uint32 Capacity = 4096 + SecureTagSize;

// A stranger's datagram never opens, and a refusal moves nothing.
void OpenForeign(Pair& pair, const uint8* data, size_t size) {
    static uint8 datagram[Capacity];
    const uint32 length = uint32(size < Capacity ? size : Capacity);
    std::memcpy(datagram, data, length);
    const ReplayWindow before = pair.server.received;
    uint32 payload = 0;
    SecureResult result = OpenDatagram(&pair.server, &Layout, datagram, length, &payload);
    FUZZ_CHECK(result != SecureResult::Ok, "a datagram made without the keys opened (%u bytes)", length);
    FUZZ_CHECK(std::memcmp(&before, &pair.server.received, sizeof before) == 0, "a refusal moved the window");
}

// What one end seals opens once at the other, to the same bytes.
void RoundTrip(Pair& pair, const uint8* data, size_t size) {
    static uint8 datagram[Capacity];
    static uint8 copy[Capacity];
    const uint32 payload = uint32(size < 1200 ? size : 1200);
    std::memset(datagram, 0, Layout.headerLength);
    std::memcpy(datagram + Layout.headerLength, data, payload);
    uint32 sealed = 0;
    FUZZ_CHECK(SealDatagram(&pair.client, &Layout, datagram, payload, Capacity, &sealed) == SecureResult::Ok,
               "sealing %u bytes failed", payload);
    std::memcpy(copy, datagram, sealed);
    uint32 opened = 0;
    FUZZ_CHECK(OpenDatagram(&pair.server, &Layout, datagram, sealed, &opened) == SecureResult::Ok &&
                   opened == payload && std::memcmp(datagram + Layout.headerLength, data, payload) == 0,
               "a sealed datagram of %u bytes did not open whole", payload);
    FUZZ_CHECK(OpenDatagram(&pair.server, &Layout, copy, sealed, &opened) == SecureResult::Replayed,
               "a datagram opened twice");
}

void Token(Pair& pair, const uint8* data, size_t size) {
    SecureAddress self{};
    self.family = 4;
    self.host[0] = 127;
    self.host[3] = 1;
    self.port = 1234;
    ConnectTokenContent content{};
    SecureResult result = OpenConnectToken(pair.backend, data, uint32(size), 1000, &self, &content);
    FUZZ_CHECK(result != SecureResult::Ok, "a token no backend issued opened");
    // One the backend issues, from the input's choices, opens for the server it names.
    ConnectTokenContent issued{};
    issued.expiry = 2000;
    issued.clientId = size;
    issued.addressCount = 1 + (size > 1 ? data[1] % TokenAddressLimit : 0);
    for (uint32 i = 0; i < issued.addressCount; ++i)
        issued.addresses[i] = self;
    std::memcpy(issued.userData, data, size < TokenUserDataSize ? size : TokenUserDataSize);
    uint8 token[ConnectTokenMaximumSize];
    uint32 length = 0;
    FUZZ_CHECK(IssueConnectToken(pair.backend, &issued, token, sizeof token, &length) == SecureResult::Ok,
               "issuing a token failed");
    FUZZ_CHECK(OpenConnectToken(pair.backend, token, length, 1000, &self, &content) == SecureResult::Ok &&
                   content.clientId == issued.clientId,
               "an issued token did not open");
}

void Cookie(Pair& pair, const uint8* data, size_t size) {
    SecureAddress from{};
    from.family = size > 0 && (data[0] & 1) != 0 ? 6 : 4;
    from.host[0] = 127;
    from.port = uint16(size);
    const uint32 hello = uint32(size > CookieHelloLimit ? CookieHelloLimit : size);
    uint8 cookie[CookieSize] = {};
    std::memcpy(cookie, data, size < CookieSize ? size : CookieSize);
    FUZZ_CHECK(CheckCookie(&pair.cookies, 1000, &from, data, hello, cookie) != SecureResult::Ok,
               "a forged cookie passed");
    FUZZ_CHECK(MakeCookie(&pair.cookies, 1000, &from, data, hello, cookie) == SecureResult::Ok &&
                   CheckCookie(&pair.cookies, 1005, &from, data, hello, cookie) == SecureResult::Ok,
               "a fresh cookie did not pass");
}

void Keys(Pair& pair, const uint8* data, size_t size) {
    uint8 publicKey[SigningPublicKeySize];
    ParsePublicKey(reinterpret_cast<const char*>(data), uint32(size), publicKey);
    uint8 share[KeyShareSize] = {};
    std::memcpy(share, data, size < KeyShareSize ? size : KeyShareSize);
    KeyShare own{};
    SessionKeys keys{};
    uint8 transcript[TranscriptHashSize] = {};
    if (MakeKeyShare(&own) == SecureResult::Ok)
        DeriveSessionKeys(&keys, SecureRole::Client, &own, share, transcript);
    uint8 signature[SignatureSize] = {};
    std::memcpy(signature, data, size < SignatureSize ? size : SignatureSize);
    FUZZ_CHECK(VerifyTranscript(pair.signing.publicKey, transcript, signature) != SecureResult::Ok,
               "a forged signature verified");
    char text[PublicKeyTextSize];
    FUZZ_CHECK(FormatPublicKey(pair.signing.publicKey, text, sizeof text) == SecureResult::Ok &&
                   ParsePublicKey(text, uint32(std::strlen(text)), publicKey) == SecureResult::Ok &&
                   std::memcmp(publicKey, pair.signing.publicKey, sizeof publicKey) == 0,
               "a formatted public key did not read back");
}

// A replay window fed the numbers the input spells, near and far: each is
// refused once accepted, and the wire's short form reads back as the number.
void Window(const uint8* data, size_t size) {
    FuzzReader in(data, size);
    ReplayWindow window;
    ResetReplayWindow(&window);
    uint64 number = 0;
    while (!in.Done()) {
        const uint8 step = in.Byte();
        number = (step & 0x80) != 0 ? number + in.Word() : number + step - 0x40;
        uint8 wire[PacketNumberSize];
        WritePacketNumber(wire, number);
        if (window.any && number + (uint64(1) << 30) > window.highest && number < window.highest + (uint64(1) << 30))
            FUZZ_CHECK(ReadPacketNumber(wire, window.highest, true) == number, "packet number %llu read back wrong",
                       static_cast<unsigned long long>(number));
        if (CheckReplay(&window, number) == SecureResult::Ok) {
            AcceptReplay(&window, number);
            FUZZ_CHECK(CheckReplay(&window, number) == SecureResult::Replayed, "an accepted number came again");
        }
        FUZZ_CHECK(SecureResultText(SecureResult(step % 32)) != nullptr, "a result without a sentence");
    }
    Address address{in.Word(), uint16(in.Word())};
    SecureAddress secure = SecureAddressFrom(&address);
    FUZZ_CHECK(secure.family == 4 && secure.port == address.port, "an IPv4 address changed on its way");
}

// The key files' readers on what the input holds, as an owner-only file;
// and, for an odd first byte, a key pair written and read back.
void KeyFiles(const uint8* data, size_t size) {
    if (size > 0 && (data[0] & 1) != 0) {
        char folder[] = "/tmp/kivo-fuzz-keys-XXXXXX";
        if (mkdtemp(folder) == nullptr)
            return;
        const std::string secret = std::string(folder) + "/secret", shown = std::string(folder) + "/public";
        SigningKey made{}, loaded{};
        uint8 publicKey[SigningPublicKeySize];
        FUZZ_CHECK(MakeSigningKeyFiles(secret.c_str(), shown.c_str(), &made) == SecureResult::Ok &&
                       LoadSigningKeyFile(secret.c_str(), &loaded) == SecureResult::Ok &&
                       LoadPublicKeyFile(shown.c_str(), publicKey) == SecureResult::Ok &&
                       std::memcmp(made.publicKey, loaded.publicKey, sizeof publicKey) == 0 &&
                       std::memcmp(made.publicKey, publicKey, sizeof publicKey) == 0,
                   "a key pair did not read back from its files");
        FUZZ_CHECK(WriteSigningKeyFiles(&made, secret.c_str(), shown.c_str()) == SecureResult::FileExists,
                   "a key file was overwritten");
        WipeSigningKey(&made);
        WipeSigningKey(&loaded);
        ::unlink(secret.c_str());
        ::unlink(shown.c_str());
        ::rmdir(folder);
    }
    char path[] = "/tmp/kivo-fuzz-key-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return;
    const bool written = ::write(fd, data, size) == ssize_t(size);
    ::close(fd);
    if (written) {
        uint8 publicKey[SigningPublicKeySize];
        SigningKey key{};
        LoadPublicKeyFile(path, publicKey);
        LoadSigningKeyFile(path, &key);
        WipeSigningKey(&key);
    }
    ::unlink(path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Pair& pair = Sessions();
    if (!pair.ready || size == 0)
        return 0;
    const uint8 what = data[0] % 7;
    ++data;
    --size;
    switch (what) {
    case 0: OpenForeign(pair, data, size); break;
    case 1: RoundTrip(pair, data, size); break;
    case 2: Token(pair, data, size); break;
    case 3: Cookie(pair, data, size); break;
    case 4: Keys(pair, data, size); break;
    case 5: KeyFiles(data, size); break;
    default: Window(data, size); break;
    }
    return 0;
}

std::vector<FuzzInput> FuzzSeedInputs() { return SecureSeedInputs(); }
