// The key exchange and the sealed datagrams: both sides derive the same
// keys and nothing else does; a datagram opens once, on the other side of
// its own connection, and not after any single bit of it changes; the
// replay window takes reordering and refuses repeats and stragglers.
#include "SecureSupport.h"

#include <algorithm>
#include <numeric>

namespace {

using namespace KivoSecureTest;

// A clear header as the caller might lay it out: two bytes of its own, the
// packet number, two more bytes.
constexpr DatagramLayout Layout = {8, 2};
constexpr uint32 Room = 1500;

struct Datagram {
    uint8 bytes[Room];
    uint32 length = 0;
};

// A datagram sealed by `from` with a payload whose bytes follow its seed.
Datagram Seal(SecureSession* from, uint32 payloadLength, uint8 seed) {
    Datagram datagram;
    std::memset(datagram.bytes, 0xA5, Layout.headerLength);
    for (uint32 i = 0; i < payloadLength; ++i)
        datagram.bytes[Layout.headerLength + i] = uint8(seed + i);
    EXPECT_EQ(SecureResult::Ok, SealDatagram(from, &Layout, datagram.bytes, payloadLength, Room, &datagram.length));
    return datagram;
}

// Opens a copy, so the sealed datagram can be tried again.
SecureResult Open(SecureSession* at, const Datagram& datagram, Datagram* opened = nullptr) {
    Datagram copy = datagram;
    uint32 payload = 0;
    SecureResult result = OpenDatagram(at, &Layout, copy.bytes, copy.length, &payload);
    if (opened != nullptr) {
        *opened = copy;
        opened->length = payload;
    }
    return result;
}

TEST(SecureKeyExchange, BothSidesDeriveOneKeyPerDirection) {
    Connection connection;
    Handshake(&connection, SecureCipher::ChaCha20Poly1305);
    const SessionKeys& client = connection.clientKeys;
    const SessionKeys& server = connection.serverKeys;
    EXPECT_EQ(0, std::memcmp(client.send, server.receive, SessionKeySize));
    EXPECT_EQ(0, std::memcmp(client.receive, server.send, SessionKeySize));
    EXPECT_NE(0, std::memcmp(client.send, client.receive, SessionKeySize));

    // Another handshake between the same two programs: new keys.
    Connection other;
    Handshake(&other, SecureCipher::ChaCha20Poly1305);
    EXPECT_NE(0, std::memcmp(client.send, other.clientKeys.send, SessionKeySize));
}

TEST(SecureKeyExchange, KeysAreBoundToTheTranscriptAndShareSecretsAreWiped) {
    KeyShare client, server;
    ASSERT_EQ(SecureResult::Ok, MakeKeyShare(&client));
    ASSERT_EQ(SecureResult::Ok, MakeKeyShare(&server));
    KeyShare clientCopy = client;
    uint8 hashA[TranscriptHashSize] = {1};
    uint8 hashB[TranscriptHashSize] = {2};
    SessionKeys a, b;
    ASSERT_EQ(SecureResult::Ok, DeriveSessionKeys(&a, SecureRole::Client, &client, server.publicKey, hashA));
    EXPECT_EQ(Bytes(KeyShareSize, 0), Bytes(client.secretKey, client.secretKey + KeyShareSize));
    ASSERT_EQ(SecureResult::Ok, DeriveSessionKeys(&b, SecureRole::Client, &clientCopy, server.publicKey, hashB));
    EXPECT_NE(0, std::memcmp(a.send, b.send, SessionKeySize)) << "a man in the middle who changed a message";
    EXPECT_NE(0, std::memcmp(a.receive, b.receive, SessionKeySize));
}

TEST(SecureKeyExchange, LowOrderShareIsRefused) {
    // Shares whose shared point is the identity: the "secret" would be known
    // to anyone. 0 and 1 are the simplest.
    for (uint8 first : {uint8(0), uint8(1)}) {
        KeyShare own;
        ASSERT_EQ(SecureResult::Ok, MakeKeyShare(&own));
        uint8 peer[KeyShareSize] = {first};
        uint8 hash[TranscriptHashSize] = {};
        SessionKeys keys;
        std::memset(&keys, 0x55, sizeof keys);
        EXPECT_EQ(SecureResult::BadKeyShare, DeriveSessionKeys(&keys, SecureRole::Server, &own, peer, hash));
        EXPECT_EQ(Bytes(sizeof keys, 0), Bytes(keys.send, keys.send + sizeof keys));
    }
}

TEST(SecureTranscript, HashCoversEveryMessageItsBoundsAndOrderAndCanGoOn) {
    auto hashOf = [](std::initializer_list<std::string> messages) {
        Transcript transcript;
        StartTranscript(&transcript);
        for (const std::string& message : messages)
            AddToTranscript(&transcript, reinterpret_cast<const uint8*>(message.data()), uint32(message.size()));
        Bytes hash(TranscriptHashSize);
        TranscriptHash(&transcript, hash.data());
        return hash;
    };
    EXPECT_NE(hashOf({"connect", "accept"}), hashOf({"accept", "connect"}));
    EXPECT_NE(hashOf({"connect", "accept"}), hashOf({"connect", "accepT"}));
    EXPECT_NE(hashOf({"connect", "accept"}), hashOf({"connectaccept"})) << "where one message ends counts";

    Transcript running;
    StartTranscript(&running);
    AddToTranscript(&running, reinterpret_cast<const uint8*>("connect"), 7);
    Bytes midway(TranscriptHashSize);
    TranscriptHash(&running, midway.data());
    AddToTranscript(&running, reinterpret_cast<const uint8*>("accept"), 6);
    Bytes end(TranscriptHashSize);
    TranscriptHash(&running, end.data());
    EXPECT_EQ(hashOf({"connect"}), midway);
    EXPECT_EQ(hashOf({"connect", "accept"}), end);
}

// The derivation pinned byte for byte, from fixed X25519 secrets. The
// expected values were computed apart from this code (another X25519 and
// BLAKE2b implementation), from the construction as Secure.h writes it
// down; a change to any label or step shows here, where every other test
// would still pass with both sides changed alike.
TEST(SecureKeyExchange, KnownAnswer) {
    auto fromHex = [](const char* hex) {
        Bytes bytes;
        for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
            bytes.push_back(uint8(std::stoi(std::string(hex + i, 2), nullptr, 16)));
        return bytes;
    };
    KeyShare client, server;
    std::memset(client.secretKey, 0x11, KeyShareSize);
    std::memset(server.secretKey, 0x22, KeyShareSize);
    Bytes clientPublic = fromHex("7b4e909bbe7ffe44c465a220037d608ee35897d31ef972f07f74892cb0f73f13");
    Bytes serverPublic = fromHex("0faa684ed28867b97f4a6a2dee5df8ce974e76b7018e3f22a1c4cf2678570f20");
    std::memcpy(client.publicKey, clientPublic.data(), KeyShareSize);
    std::memcpy(server.publicKey, serverPublic.data(), KeyShareSize);

    Transcript transcript;
    StartTranscript(&transcript);
    AddToTranscript(&transcript, client.publicKey, KeyShareSize);
    AddToTranscript(&transcript, server.publicKey, KeyShareSize);
    uint8 hash[TranscriptHashSize];
    TranscriptHash(&transcript, hash);
    SessionKeys keys;
    ASSERT_EQ(SecureResult::Ok, DeriveSessionKeys(&keys, SecureRole::Client, &client, server.publicKey, hash));
    EXPECT_EQ("1025fd377866a0a514b5a6f61d4c746c05817d04b595e4846a163626e6d4b54b", Hex(hash, TranscriptHashSize));
    EXPECT_EQ("8ab85a1684c709cd75212e4c1e925feb8954dd6b1fc8dda4ca337b1506eb1a59", Hex(keys.send, SessionKeySize));
    EXPECT_EQ("89dd3813675fe54c1c0d8cbbf543b957c51c71d2f29c4f75dca686bf74e9e58b", Hex(keys.receive, SessionKeySize));
}

class SecureDatagram : public testing::TestWithParam<SecureCipher> {
protected:
    void SetUp() override { Handshake(&connection, GetParam()); }
    Connection connection;
};

TEST_P(SecureDatagram, OpensOnTheOtherSideOnlyWithItsHeaderAndPayload) {
    for (uint32 size : {0u, 1u, 1200u}) {
        Datagram sealed = Seal(&connection.client, size, uint8(size));
        EXPECT_EQ(Layout.headerLength + size + SecureTagSize, sealed.length);
        // A byte or two may match the plain text by chance; 16 all at once do not.
        if (size >= 16) {
            std::vector<uint8> plain(size);
            for (uint32 i = 0; i < size; ++i)
                plain[i] = uint8(uint8(size) + i);
            EXPECT_NE(plain,
                      std::vector<uint8>(sealed.bytes + Layout.headerLength, sealed.bytes + Layout.headerLength + size))
                << "the payload leaves encrypted";
        }
        Datagram opened;
        ASSERT_EQ(SecureResult::Ok, Open(&connection.server, sealed, &opened));
        ASSERT_EQ(size, opened.length);
        for (uint32 i = 0; i < size; ++i)
            ASSERT_EQ(uint8(size + i), opened.bytes[Layout.headerLength + i]) << i;
        EXPECT_EQ(0, std::memcmp(sealed.bytes, opened.bytes, Layout.headerLength)) << "the header stays clear";
    }
    // Not back to its own sender (a reflected datagram), nor into another
    // connection, where its number is as fresh.
    Datagram reflected = Seal(&connection.client, 100, 7);
    EXPECT_EQ(SecureResult::BadSeal, Open(&connection.client, reflected));
    Connection other;
    Handshake(&other, GetParam());
    EXPECT_EQ(SecureResult::BadSeal, Open(&other.server, reflected));
    EXPECT_EQ(SecureResult::Ok, Open(&connection.server, reflected));
    EXPECT_EQ(1u, connection.client.forgedDropped);
    EXPECT_EQ(1u, other.server.forgedDropped);
    // And the other direction.
    Datagram answer = Seal(&connection.server, 100, 9);
    EXPECT_EQ(SecureResult::Ok, Open(&connection.client, answer));
}

TEST_P(SecureDatagram, AnyFlippedBitFailsAndLeavesTheSessionAsItWas) {
    Datagram sealed = Seal(&connection.client, 40, 1);
    uint64 tries = 0;
    for (uint32 bit = 0; bit < sealed.length * 8; ++bit) {
        Datagram altered = sealed;
        altered.bytes[bit / 8] ^= uint8(1u << (bit % 8));
        ASSERT_EQ(SecureResult::BadSeal, Open(&connection.server, altered)) << "bit " << bit;
        ++tries;
    }
    // Cut short anywhere, or grown by a byte.
    for (uint32 length = 0; length < sealed.length; ++length) {
        Datagram cut = sealed;
        cut.length = length;
        SecureResult result = Open(&connection.server, cut);
        ASSERT_TRUE(result == SecureResult::BadSeal || result == SecureResult::Malformed) << length;
        ++tries;
    }
    Datagram grown = sealed;
    grown.length += 1;
    EXPECT_EQ(SecureResult::BadSeal, Open(&connection.server, grown));
    EXPECT_EQ(tries + 1, connection.server.forgedDropped);
    EXPECT_FALSE(connection.server.received.any) << "nothing forged moved the window";
    EXPECT_EQ(SecureResult::Ok, Open(&connection.server, sealed));
}

TEST_P(SecureDatagram, ReorderedWithinTheWindowOpensOnceEach) {
    constexpr uint32 count = 3000;
    std::vector<Datagram> sealed(count);
    for (uint32 i = 0; i < count; ++i)
        sealed[i] = Seal(&connection.client, 16, uint8(i));
    // Shuffled in blocks of 512, so no datagram falls a window behind.
    std::vector<uint32> order(count);
    std::iota(order.begin(), order.end(), 0u);
    std::mt19937 random(29);
    for (uint32 start = 0; start < count; start += 512)
        std::shuffle(order.begin() + start, order.begin() + std::min(count, start + 512), random);
    for (uint32 i : order)
        ASSERT_EQ(SecureResult::Ok, Open(&connection.server, sealed[i])) << i;
    for (uint32 i = count - ReplayWindowSize; i < count; i += 97)
        EXPECT_EQ(SecureResult::Replayed, Open(&connection.server, sealed[i])) << i;
    EXPECT_EQ(SecureResult::TooOld, Open(&connection.server, sealed[count - ReplayWindowSize - 1]));
    EXPECT_EQ(SecureResult::TooOld, Open(&connection.server, sealed[0]));
    EXPECT_EQ(0u, connection.server.forgedDropped);
    EXPECT_EQ(13u, connection.server.replayDropped);
}

TEST_P(SecureDatagram, NumbersCarriedIn32BitsCrossTheirWrap) {
    // Both ends just below 2^32, then across it: the receiver rebuilds the
    // full 64-bit number (the nonce), or nothing would open.
    connection.client.sendNumber = (uint64(1) << 32) - 3;
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(SecureResult::Ok, Open(&connection.server, Seal(&connection.client, 8, uint8(i)))) << i;
    EXPECT_EQ((uint64(1) << 32) + 2, connection.server.received.highest);
}

TEST_P(SecureDatagram, RefusesWhatCannotBeSealedWithoutTouchingIt) {
    Datagram datagram;
    std::memset(datagram.bytes, 0x3C, sizeof datagram.bytes);
    uint32 length = 0;
    // One byte short of the room for header, payload and tag.
    EXPECT_EQ(SecureResult::TooSmall, SealDatagram(&connection.client, &Layout, datagram.bytes, 100,
                                                   Layout.headerLength + 100 + SecureTagSize - 1, &length));
    const DatagramLayout outside = {8, 5}; // the number would run past the header
    EXPECT_EQ(SecureResult::Malformed, SealDatagram(&connection.client, &outside, datagram.bytes, 100, Room, &length));
    EXPECT_EQ(0u, connection.client.sendNumber);
    EXPECT_EQ(Bytes(Room, 0x3C), Bytes(datagram.bytes, datagram.bytes + Room));
}

INSTANTIATE_TEST_SUITE_P(Ciphers, SecureDatagram, testing::ValuesIn(RunnableCiphers()), CipherName);

TEST(SecureCipherChoice, AgreesOnWhatBothSidesRun) {
    const uint8 chacha = 1u << uint8(SecureCipher::ChaCha20Poly1305);
    const uint8 aes = 1u << uint8(SecureCipher::Aes256Gcm);
    const bool aesHere = (SupportedCiphers() & aes) != 0;
    EXPECT_EQ(SecureCipher::ChaCha20Poly1305, AgreeCipher(chacha));
    EXPECT_EQ(aesHere ? SecureCipher::Aes256Gcm : SecureCipher::ChaCha20Poly1305, AgreeCipher(chacha | aes));
    EXPECT_EQ(aesHere ? SecureCipher::Aes256Gcm : SecureCipher::None, AgreeCipher(aes));
    EXPECT_EQ(SecureCipher::None, AgreeCipher(0x80));
    SecureSession session;
    SessionKeys keys = {};
    EXPECT_EQ(SecureResult::NoCipher, StartSecureSession(&session, SecureCipher::None, &keys));
    EXPECT_EQ(SecureResult::NoCipher, StartSecureSession(&session, SecureCipher(7), &keys));
}

TEST(SecurePacketNumber, RebuildsTheNearestNumber) {
    struct Case {
        uint64 highest;
        bool any;
        uint32 wire;
        uint64 expected;
    };
    const uint64 wrap = uint64(1) << 32;
    const Case cases[] = {
        {0, false, 0, 0},
        {0, false, 7, 7},
        {5, true, 3, 3},                              // a little behind
        {wrap - 16, true, 5, wrap + 5},               // ahead, past the wrap
        {wrap + 5, true, 0xFFFFFFF0u, wrap - 16},     // behind, before the wrap
        {3 * wrap + 10, true, 10, 3 * wrap + 10},
        {wrap / 2, true, 0xFFFFFFFFu, wrap - 1},      // just under half a wrap ahead
        {10, true, 0x80000010u, 0x80000010u},         // ahead by about half a wrap, never below zero
    };
    for (const Case& c : cases) {
        uint8 bytes[PacketNumberSize];
        WritePacketNumber(bytes, c.wire);
        EXPECT_EQ(c.expected, ReadPacketNumber(bytes, c.highest, c.any)) << c.highest << " " << c.wire;
    }
    uint8 bytes[PacketNumberSize];
    WritePacketNumber(bytes, 0x0102030405060708ull);
    EXPECT_EQ(Bytes({0x05, 0x06, 0x07, 0x08}), Bytes(bytes, bytes + PacketNumberSize)) << "low 32 bits, big-endian";
}

TEST(SecureReplayWindow, SlidesByWholeWordsAndSingleBits) {
    ReplayWindow window;
    ResetReplayWindow(&window);
    EXPECT_EQ(SecureResult::Ok, CheckReplay(&window, 5000));
    AcceptReplay(&window, 5000);
    EXPECT_EQ(SecureResult::Replayed, CheckReplay(&window, 5000));
    EXPECT_EQ(SecureResult::Ok, CheckReplay(&window, 4999));
    EXPECT_EQ(SecureResult::Ok, CheckReplay(&window, 5000 - ReplayWindowSize + 1));
    EXPECT_EQ(SecureResult::TooOld, CheckReplay(&window, 5000 - ReplayWindowSize));
    // Jumps of every size up to past the window: what was jumped over may
    // still come, what was received stays refused while the window holds it.
    uint64 highest = 5000;
    for (uint64 jump : {1, 63, 64, 65, 130, 1023, 1024, 5000}) {
        uint64 next = highest + jump;
        AcceptReplay(&window, next);
        for (uint64 n = next - 1; n > highest && next - n < ReplayWindowSize; --n)
            ASSERT_EQ(SecureResult::Ok, CheckReplay(&window, n)) << jump << " " << n;
        SecureResult old = next - highest < ReplayWindowSize ? SecureResult::Replayed : SecureResult::TooOld;
        EXPECT_EQ(old, CheckReplay(&window, highest)) << jump;
        highest = next;
    }
    // A stale number given anyway leaves alone the newer one whose bit it
    // would share.
    AcceptReplay(&window, highest - ReplayWindowSize - 1);
    EXPECT_EQ(SecureResult::Ok, CheckReplay(&window, highest - 1));
}

} // namespace
