// Fuzz target for the secure mode's parsers and checks: sealed datagrams
// opened by a live session, connect tokens, cookies, key text and key
// files, peer key shares and signatures, all as bytes a stranger chooses.
//
// Byte 0 picks what the rest is fed to. Invariants: nothing a stranger sends
// opens without the keys, a refusal leaves the session's window as it was,
// and what the library seals itself always opens once, to the same bytes.
#include "FuzzDriver.h"

#include "core/Packet.h"
#include "core/ServiceTime.h"
#include "host/Host.h"
#include "host/SecureHost.h"
#include "outgoing/Outgoing.h"
#include "peer/Peer.h"
#include "peer/SecureSlot.h"
#include "platform/Endpoint.h"
#include "platform/Platform.h"
#include "protocol/Secure.h"
#include "protocol/SecureWire.h"
#include "service/Service.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <unistd.h>

using namespace Kivo;

namespace {

// Two ends of one connection, made once per process.
struct Pair {
    // The two sessions keep their state from one input to the next, so a packet number used for
    // one input is spent for the later ones.
    SecureSession client{};
    SecureSession server{};
    SigningKey signing{};
    // Issues and opens the tokens in Token, and is also the key that the token server is set up
    // with.
    uint8 backend[BackendKeySize] = {};
    CookieSecrets cookies{};
    bool ready = false;
};

// Built on the first call and never freed; later calls return the same object, whether or not the
// setup succeeded.
Pair& Sessions() {
    static Pair* pair = [] {
        auto* made = new Pair;
        KeyShare clientShare{}, serverShare{};
        SessionKeys clientKeys{}, serverKeys{};
        uint8 transcript[TranscriptHashSize] = {7};
        // Each step runs only if those before it returned Ok. One failure leaves ready false, and
        // the target then returns at once for every input.
        made->ready = SecureAvailable() && MakeKeyShare(&clientShare) == SecureResult::Ok &&
                      MakeKeyShare(&serverShare) == SecureResult::Ok;
        // Each end combines its own share with the other's public key over the same transcript, in
        // opposite roles. That is what lets the server open what the client seals; a different
        // transcript or equal roles would break RoundTrip.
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
    // Longer inputs are cut to the buffer, and the copy is needed because OpenDatagram takes a
    // writable datagram.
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
    // Opening works in place, so the sealed bytes are kept in a second buffer for the replay
    // attempt.
    static uint8 datagram[Capacity];
    static uint8 copy[Capacity];
    const uint32 payload = uint32(size < 1200 ? size : 1200);
    // The static buffer still holds the previous input's datagram, so the header is cleared before
    // the payload goes in behind it.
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
    // The first opening recorded the packet number in the server's window, so the untouched copy
    // has to fail as Replayed and not with some other refusal.
    FUZZ_CHECK(OpenDatagram(&pair.server, &Layout, copy, sealed, &opened) == SecureResult::Replayed,
               "a datagram opened twice");
}

// Tries the raw input as a token first, then issues a real one shaped by the input and opens it
// with the same key, clock reading and server address.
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
    // Both openings use 1000 as the present time, so an expiry of 2000 keeps the issued token
    // valid.
    issued.expiry = 2000;
    issued.clientId = size;
    // The count runs from 1 to TokenAddressLimit: a second byte of 0 gives 1, and so does an input
    // too short to have one. Every entry is the server's own address, so the token names it
    // whatever the count.
    issued.addressCount = 1 + (size > 1 ? data[1] % TokenAddressLimit : 0);
    for (uint32 i = 0; i < issued.addressCount; ++i)
        issued.addresses[i] = self;
    // Shorter inputs leave the rest of the user data zero.
    std::memcpy(issued.userData, data, size < TokenUserDataSize ? size : TokenUserDataSize);
    uint8 token[ConnectTokenMaximumSize];
    uint32 length = 0;
    FUZZ_CHECK(IssueConnectToken(pair.backend, &issued, token, sizeof token, &length) == SecureResult::Ok,
               "issuing a token failed");
    FUZZ_CHECK(OpenConnectToken(pair.backend, token, length, 1000, &self, &content) == SecureResult::Ok &&
                   content.clientId == issued.clientId,
               "an issued token did not open");
}

// Checks the input as a forged cookie, then a real cookie for the same address and hello. The
// input serves as both the hello and the forgery.
void Cookie(Pair& pair, const uint8* data, size_t size) {
    SecureAddress from{};
    // An odd first byte makes the source an IPv6 address, so both families are covered.
    from.family = size > 0 && (data[0] & 1) != 0 ? 6 : 4;
    from.host[0] = 127;
    from.port = uint16(size);
    // The hello is capped at CookieHelloLimit, while the forged cookie takes up to CookieSize
    // bytes and is padded with zeros.
    const uint32 hello = uint32(size > CookieHelloLimit ? CookieHelloLimit : size);
    uint8 cookie[CookieSize] = {};
    std::memcpy(cookie, data, size < CookieSize ? size : CookieSize);
    FUZZ_CHECK(CheckCookie(&pair.cookies, 1000, &from, data, hello, cookie) != SecureResult::Ok,
               "a forged cookie passed");
    // MakeCookie overwrites the forged bytes. The check runs at 1005, a little after the making at
    // 1000, so a cookie must outlive the reading it was made at.
    FUZZ_CHECK(MakeCookie(&pair.cookies, 1000, &from, data, hello, cookie) == SecureResult::Ok &&
                   CheckCookie(&pair.cookies, 1005, &from, data, hello, cookie) == SecureResult::Ok,
               "a fresh cookie did not pass");
}

// Feeds the input to the key text parser, the key derivation and the signature check in turn, then
// tests that a real public key survives formatting and parsing.
void Keys(Pair& pair, const uint8* data, size_t size) {
    uint8 publicKey[SigningPublicKeySize];
    // The result is ignored because the input may happen to be valid key text; only the parser's
    // handling of the bytes is exercised. The length is passed since the input has no terminator.
    ParsePublicKey(reinterpret_cast<const char*>(data), uint32(size), publicKey);
    uint8 share[KeyShareSize] = {};
    std::memcpy(share, data, size < KeyShareSize ? size : KeyShareSize);
    KeyShare own{};
    SessionKeys keys{};
    uint8 transcript[TranscriptHashSize] = {};
    // A share chosen by the input may be refused or accepted, so no result is checked here either.
    if (MakeKeyShare(&own) == SecureResult::Ok)
        DeriveSessionKeys(&keys, SecureRole::Client, &own, share, transcript);
    uint8 signature[SignatureSize] = {};
    std::memcpy(signature, data, size < SignatureSize ? size : SignatureSize);
    FUZZ_CHECK(VerifyTranscript(pair.signing.publicKey, transcript, signature) != SecureResult::Ok,
               "a forged signature verified");
    char text[PublicKeyTextSize];
    // publicKey is reused, so the comparison is meaningful only because the parse before it
    // returned Ok and filled it in again.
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
        // With the top bit set, the number jumps ahead by a whole word. Otherwise it moves by -64
        // to +63: a step of 0x45 adds 5 and 0x3F takes away 1. The arithmetic is unsigned, so 0x3F
        // at number 0 wraps to 2^64 - 1.
        number = (step & 0x80) != 0 ? number + in.Word() : number + step - 0x40;
        uint8 wire[PacketNumberSize];
        WritePacketNumber(wire, number);
        // The short form is resolved against the highest number accepted, so it is tested only
        // once there is one and only for numbers less than 2^30 away on either side. With highest
        // at 100, 50 is tested and 2^31 is not. Sums that wrap near 2^64 can make the test skip a
        // number, too.
        if (window.any && number + (uint64(1) << 30) > window.highest && number < window.highest + (uint64(1) << 30))
            FUZZ_CHECK(ReadPacketNumber(wire, window.highest, true) == number, "packet number %llu read back wrong",
                       static_cast<unsigned long long>(number));
        // AcceptReplay is called only after CheckReplay has said Ok; a refused number leaves the
        // window alone and the loop goes on.
        if (CheckReplay(&window, number) == SecureResult::Ok) {
            AcceptReplay(&window, number);
            FUZZ_CHECK(CheckReplay(&window, number) == SecureResult::Replayed, "an accepted number came again");
        }
        // Covers result values 0 to 31, each of which must give a text and not null.
        FUZZ_CHECK(SecureResultText(SecureResult(step % 32)) != nullptr, "a result without a sentence");
    }
    // Braces fix the order of evaluation: the first word read is the host, and the second, cut to
    // 16 bits, is the port.
    Address address{in.Word(), uint16(in.Word())};
    SecureAddress secure = SecureAddressFrom(&address);
    FUZZ_CHECK(secure.family == 4 && secure.port == address.port, "an IPv4 address changed on its way");
}

// The key files' readers on what the input holds, as an owner-only file;
// and, for an odd first byte, a key pair written and read back.
void KeyFiles(const uint8* data, size_t size) {
    if (size > 0 && (data[0] & 1) != 0) {
        char folder[] = "/tmp/kivo-fuzz-keys-XXXXXX";
        // Makes a fresh private directory and writes its name over the X's. If that fails, the
        // whole function returns, so the reader part below is skipped too.
        if (mkdtemp(folder) == nullptr)
            return;
        const std::string secret = std::string(folder) + "/secret", shown = std::string(folder) + "/public";
        SigningKey made{}, loaded{};
        uint8 publicKey[SigningPublicKeySize];
        // Compares the public half three ways: as made, as loaded from the secret file and as
        // loaded from the public file.
        FUZZ_CHECK(MakeSigningKeyFiles(secret.c_str(), shown.c_str(), &made) == SecureResult::Ok &&
                       LoadSigningKeyFile(secret.c_str(), &loaded) == SecureResult::Ok &&
                       LoadPublicKeyFile(shown.c_str(), publicKey) == SecureResult::Ok &&
                       std::memcmp(made.publicKey, loaded.publicKey, sizeof publicKey) == 0 &&
                       std::memcmp(made.publicKey, publicKey, sizeof publicKey) == 0,
                   "a key pair did not read back from its files");
        // Has to run while both files still exist, since the refusal to overwrite is what it
        // tests.
        FUZZ_CHECK(WriteSigningKeyFiles(&made, secret.c_str(), shown.c_str()) == SecureResult::FileExists,
                   "a key file was overwritten");
        WipeSigningKey(&made);
        WipeSigningKey(&loaded);
        ::unlink(secret.c_str());
        ::unlink(shown.c_str());
        ::rmdir(folder);
    }
    char path[] = "/tmp/kivo-fuzz-key-XXXXXX";
    // mkstemp creates the file readable and writable by its owner alone, which gives the readers
    // the owner-only file they are meant to see.
    int fd = mkstemp(path);
    if (fd < 0)
        return;
    // After a short or failed write the readers are not run, but the file is still removed.
    const bool written = ::write(fd, data, size) == ssize_t(size);
    ::close(fd);
    if (written) {
        uint8 publicKey[SigningPublicKeySize];
        SigningKey key{};
        // Both readers get the same bytes, and either may accept or refuse them. The key is wiped
        // in both cases, which is why it starts out zeroed.
        LoadPublicKeyFile(path, publicKey);
        LoadSigningKeyFile(path, &key);
        WipeSigningKey(&key);
    }
    ::unlink(path);
}

// Secure hosts on loopback, made once: two servers (one admits only
// connect tokens) and a client. Nothing is read from their sockets, so what
// they send just fills a buffer.
struct Hosts {
    SigningKey signing{}; // the key the client pins
    Host* server = nullptr;
    Host* tokenServer = nullptr;
    Host* client = nullptr;
    // Copy of signing's public half that Handshake hands to the client as the server key to
    // expect.
    uint8 pinned[SigningPublicKeySize] = {};
    bool ready = false;
};

// Binds to loopback on a port the system picks and turns on secure mode. A null backend makes a
// host that does not ask for tokens; null comes back if either step fails.
Host* MakeSecureHost(const uint8* backend) {
    Address local{htonl(INADDR_LOOPBACK), 0};
    Host* host = CreateHost(&local, 4, 0, 0);
    if (host == nullptr)
        return nullptr;
    SecureHostSettings settings{};
    settings.backendKey = backend;
    // The public address is fixed at port 1234, the one Token also uses for its server, and not
    // the port the socket really got.
    settings.publicAddress = EndpointFromAddress(Address{htonl(INADDR_LOOPBACK), 1234});
    if (SetHostSecure(host, &settings, sizeof settings) != 0)
        return nullptr;
    return host;
}

Hosts& SecureHosts(Pair& pair) {
    // Like Sessions, this runs once, so the pair passed on the first call is the one whose keys
    // the hosts keep.
    static Hosts* hosts = [&pair] {
        auto* made = new Hosts;
        Initialize();
        made->server = MakeSecureHost(nullptr);
        made->tokenServer = MakeSecureHost(pair.backend);
        made->client = MakeSecureHost(nullptr);
        made->ready = made->server != nullptr && made->tokenServer != nullptr && made->client != nullptr;
        // The servers are reached through their pointers below, so this part must wait until all
        // three hosts exist.
        if (made->ready) {
            // The servers prove an identity, which the client does not pin.
            for (Host* server : {made->server, made->tokenServer}) {
                server->secure->proves = true;
                server->secure->signing = pair.signing;
            }
            // This key pair is given to neither server; they sign with pair.signing. An Accept
            // that satisfies the pinned key could therefore come from no host here.
            MakeSigningKey(&made->signing);
            std::memcpy(made->pinned, made->signing.publicKey, sizeof made->pinned);
        }
        return made;
    }();
    return *hosts;
}

// The hosts outlive each input, so every peer is reset before and after use to keep one input's
// connection out of the next.
void Clear(Host* host) {
    for (uint32 i = 0; i < host->peerCount; ++i)
        ResetPeer(&host->peers[i]);
}

// Puts the bytes where a socket read would have left them, sets the sender to any address the
// caller likes, and runs the handler directly. No datagram has to cross the network, so the
// outcome does not depend on timing.
void Deliver(Host* host, const uint8* data, size_t size, const Address& from) {
    const uint32 length = uint32(size < ReceiveBufferSize ? size : ReceiveBufferSize);
    std::memcpy(host->receivedData, data, length);
    host->receivedDataLength = length;
    host->receivedAddress = EndpointFromAddress(from);
    Event event{};
    HandleDatagram(host, &event, host->receivedData);
    // Takes up to four further events with a zero timeout, stopping when there are none. A Receive
    // event hands over its packet, which must be destroyed here.
    for (int i = 0; i < 4 && ServiceHost(host, &event, 0) > 0; ++i)
        if (event.type == EventType::Receive)
            DestroyPacket(event.packet);
}

// A handshake datagram to a secure server or to a connecting client. Byte 0
// steers: bit 0 the client (else a server), bit 1 the token server, bits 2-3
// the kind written into the datagram (0: as it is), bit 4 a valid cookie
// for the server (so the input reaches the token and the Connect), bit 5
// a slot of the client that already holds its keys.
void Handshake(Pair& pair, const uint8* data, size_t size) {
    Hosts& hosts = SecureHosts(pair);
    // One byte goes to steer, so at least one more is needed for the datagram.
    if (!hosts.ready || size < 2)
        return;
    const uint8 steer = data[0];
    ++data;
    --size;
    static uint8 datagram[ReceiveBufferSize];
    const size_t length = size < sizeof datagram ? size : sizeof datagram;
    std::memcpy(datagram, data, length);
    // Every input starts at the same clock reading, so time that passed in earlier ones has no
    // effect on it.
    serviceTime = 100000;

    if ((steer & 1) == 0) {
        Host* server = (steer & 2) != 0 ? hosts.tokenServer : hosts.server;
        Clear(server);
        static const SecureKind kinds[] = {SecureKind::Hello, SecureKind::Hello, SecureKind::Initiate, SecureKind::Data};
        const Address from{htonl(INADDR_LOOPBACK), 40000};
        bool cookie = false;
        // A steer of 0x08 gives index 2, Initiate, and 0x0C gives 3, Data. Index 0 keeps the
        // input's own bytes, so the first table entry is never read. Shorter datagrams are left as
        // they are.
        if (((steer >> 2) & 3) != 0 && length >= ProtocolHeaderSize) {
            datagram[2] = uint8(kinds[(steer >> 2) & 3]);
            datagram[3] = SecureVersion;
        }
        // Overrides whatever kind was written above. The length test comes first because the
        // fields patched below lie well inside the datagram.
        if ((steer & 0x10) != 0 && length >= InitiateMinimumSize) {
            datagram[2] = uint8(SecureKind::Initiate);
            datagram[3] = SecureVersion;
            datagram[ProtocolHeaderSize + 1 + KeyShareSize] = uint8(ProtocolCommand::Connect);
            const SecureAddress source = SecureAddressFrom(&from);
            // Made last, with this server's own secrets, over the source address and the bytes
            // from offset 8 on. Changing those bytes or the source afterwards would void the
            // cookie. cookie stays false if the making fails.
            cookie = MakeCookie(&server->secure->cookies, SecureSeconds(), &source, datagram + 8, HelloBoundSize,
                                datagram + HelloSize) == SecureResult::Ok;
        }
        Deliver(server, datagram, length, from);
        // NextActiveSlot gives an index below peerCount only when some slot is in use.
        const bool taken = NextActiveSlot(&server->slots, 0, server->peerCount) < server->peerCount;
        // The rule runs one way: a valid cookie allows a slot but does not promise one, since the
        // token or the Connect behind it may still be refused.
        FUZZ_CHECK(cookie || !taken, "a slot was taken without a valid cookie");
        Clear(server);
        return;
    }

    Host* client = hosts.client;
    Clear(client);
    const Address to{htonl(INADDR_LOOPBACK), 1234};
    // Bit 1 decides whether the client pins a key; without it serverKey is null and the check at
    // the end does not apply.
    SecureConnectSettings settings{(steer & 2) != 0 ? hosts.pinned : nullptr, nullptr, 0};
    Peer* peer = ConnectHostSecure(client, &to, 2, &settings, sizeof settings);
    if (peer == nullptr)
        return;
    FlushHost(client); // makes its hello
    SecureSlot* slot = &client->slots.secureSlots[peer->incomingPeerId];
    if ((steer & 0x20) != 0) {
        // The slot gets a copy of the session, so what the client does with it leaves pair.client
        // as it was for RoundTrip.
        slot->session = pair.client;
        slot->ready = true;
    }
    // Fills in this connection's peer id, version and challenge so the input gets past the
    // matching of datagram to connection. Unlike on the server side, the kind is always written:
    // bits 2-3 at 0 choose Cookie.
    if (length >= ProtocolHeaderSize) {
        static const SecureKind kinds[] = {SecureKind::Cookie, SecureKind::Accept, SecureKind::Refuse, SecureKind::Data};
        WriteBig16(datagram, peer->incomingPeerId);
        datagram[2] = uint8(kinds[(steer >> 2) & 3]);
        datagram[3] = SecureVersion;
        std::memcpy(datagram + 8, &peer->challenge, 4);
    }
    // Read before the delivery, because bit 5 may have made the slot ready already and that must
    // not count as an accepted handshake.
    const bool wasReady = slot->ready;
    Deliver(client, datagram, length, to);
    // Nothing the input holds proves the pinned key: it was made here, and
    // its secret half never leaves.
    if (settings.serverKey != nullptr && !wasReady)
        FUZZ_CHECK(!slot->ready, "a client pinning a key took an Accept no one signed with it");
    Clear(client);
}

} // namespace

// Takes the first byte modulo 8 as the choice and passes on the rest: 0x0A runs Token, and 7 falls
// to the default, Handshake. An empty input has no such byte and is skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Pair& pair = Sessions();
    if (!pair.ready || size == 0)
        return 0;
    const uint8 what = data[0] % 8;
    ++data;
    --size;
    switch (what) {
    case 0: OpenForeign(pair, data, size); break;
    case 1: RoundTrip(pair, data, size); break;
    case 2: Token(pair, data, size); break;
    case 3: Cookie(pair, data, size); break;
    case 4: Keys(pair, data, size); break;
    case 5: KeyFiles(data, size); break;
    case 6: Window(data, size); break;
    default: Handshake(pair, data, size); break;
    }
    return 0;
}

std::vector<FuzzInput> FuzzSeedInputs() { return SecureSeedInputs(); }
