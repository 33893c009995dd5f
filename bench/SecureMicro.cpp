// kivo-secure-bench: the cost of the secure mode's primitives, with Google
// Benchmark, apart from kivo-bench until the secure mode joins it as a
// contender. Seal and open of one datagram for each cipher this machine
// runs, and the server's and the client's share of one handshake (cookie,
// key exchange, transcript, proof). Each row counts the heap calls made
// inside the measured loop, per iteration: the datagram rows must show 0.
#include "Hooks.h"

#include "protocol/Secure.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

using namespace Kivo;

constexpr DatagramLayout Layout = {12, 8}; // a 12-byte clear header, the number in its last 4
constexpr uint32 Room = 1500;

bool Connect(benchmark::State& state, SecureCipher cipher, SecureSession* client, SecureSession* server) {
    if ((SupportedCiphers() & (1u << uint8(cipher))) == 0) {
        state.SkipWithError("cipher not available on this processor");
        return false;
    }
    KeyShare a, b;
    SessionKeys clientKeys, serverKeys;
    uint8 hash[TranscriptHashSize] = {};
    bool ok = MakeKeyShare(&a) == SecureResult::Ok && MakeKeyShare(&b) == SecureResult::Ok;
    ok = ok && DeriveSessionKeys(&clientKeys, SecureRole::Client, &a, b.publicKey, hash) == SecureResult::Ok;
    ok = ok && DeriveSessionKeys(&serverKeys, SecureRole::Server, &b, a.publicKey, hash) == SecureResult::Ok;
    ok = ok && StartSecureSession(client, cipher, &clientKeys) == SecureResult::Ok;
    ok = ok && StartSecureSession(server, cipher, &serverKeys) == SecureResult::Ok;
    if (!ok)
        state.SkipWithError("no session");
    return ok;
}

void CountAllocations(benchmark::State& state, uint64_t before) {
    state.counters["allocations"] =
        benchmark::Counter(double(Bench::hooks.allocations - before), benchmark::Counter::kAvgIterations);
}

// One datagram sealed by the client and, with `open`, opened by the
// server, in place.
void Seal(benchmark::State& state, SecureCipher cipher, bool open) {
    SecureSession client, server;
    if (!Connect(state, cipher, &client, &server))
        return;
    const uint32 payload = uint32(state.range(0));
    uint8 datagram[Room];
    std::memset(datagram, 0x5A, sizeof datagram);
    uint64_t before = Bench::hooks.allocations;
    for (auto _ : state) {
        uint32 sealed = 0, opened = 0;
        SealDatagram(&client, &Layout, datagram, payload, Room, &sealed);
        if (open && OpenDatagram(&server, &Layout, datagram, sealed, &opened) != SecureResult::Ok) {
            state.SkipWithError("a datagram did not open");
            break;
        }
        benchmark::DoNotOptimize(datagram);
    }
    CountAllocations(state, before);
    state.SetBytesProcessed(int64_t(state.iterations()) * payload);
}

// What a server computes for one client that completes a handshake: the
// cookie made and checked, its own share, the transcript, the keys, the
// proof and the session.
void ServerHandshake(benchmark::State& state) {
    CookieSecrets secrets;
    SigningKey identity;
    KeyShare client;
    if (StartCookieSecrets(&secrets, 10, 0) != SecureResult::Ok || MakeSigningKey(&identity) != SecureResult::Ok ||
        MakeKeyShare(&client) != SecureResult::Ok) {
        state.SkipWithError("no keys");
        return;
    }
    const SecureAddress from = {4, {127, 0, 0, 1}, 40000};
    uint64_t before = Bench::hooks.allocations;
    for (auto _ : state) {
        uint8 cookie[CookieSize];
        MakeCookie(&secrets, 1, &from, client.publicKey, KeyShareSize, cookie);
        if (CheckCookie(&secrets, 1, &from, client.publicKey, KeyShareSize, cookie) != SecureResult::Ok) {
            state.SkipWithError("cookie refused");
            break;
        }
        KeyShare own;
        MakeKeyShare(&own);
        Transcript transcript;
        StartTranscript(&transcript);
        AddToTranscript(&transcript, client.publicKey, KeyShareSize);
        AddToTranscript(&transcript, own.publicKey, KeyShareSize);
        uint8 hash[TranscriptHashSize];
        TranscriptHash(&transcript, hash);
        SessionKeys keys;
        DeriveSessionKeys(&keys, SecureRole::Server, &own, client.publicKey, hash);
        uint8 signature[SignatureSize];
        SignTranscript(&identity, hash, signature);
        SecureSession session;
        StartSecureSession(&session, AgreeCipher(SupportedCiphers()), &keys);
        benchmark::DoNotOptimize(session);
    }
    CountAllocations(state, before);
}

// The client's side: its share, the keys and the check of the proof.
void ClientHandshake(benchmark::State& state) {
    SigningKey identity;
    KeyShare server;
    uint8 hash[TranscriptHashSize] = {1};
    uint8 signature[SignatureSize];
    if (MakeSigningKey(&identity) != SecureResult::Ok || MakeKeyShare(&server) != SecureResult::Ok ||
        SignTranscript(&identity, hash, signature) != SecureResult::Ok) {
        state.SkipWithError("no keys");
        return;
    }
    for (auto _ : state) {
        KeyShare own;
        MakeKeyShare(&own);
        SessionKeys keys;
        DeriveSessionKeys(&keys, SecureRole::Client, &own, server.publicKey, hash);
        if (VerifyTranscript(identity.publicKey, hash, signature) != SecureResult::Ok) {
            state.SkipWithError("proof refused");
            break;
        }
        benchmark::DoNotOptimize(keys);
    }
}

BENCHMARK_CAPTURE(Seal, AndOpenChaCha20Poly1305, SecureCipher::ChaCha20Poly1305, true)->Arg(64)->Arg(1200);
BENCHMARK_CAPTURE(Seal, AndOpenAes256Gcm, SecureCipher::Aes256Gcm, true)->Arg(64)->Arg(1200);
BENCHMARK_CAPTURE(Seal, OnlyChaCha20Poly1305, SecureCipher::ChaCha20Poly1305, false)->Arg(1200);
BENCHMARK_CAPTURE(Seal, OnlyAes256Gcm, SecureCipher::Aes256Gcm, false)->Arg(1200);
BENCHMARK(ServerHandshake);
BENCHMARK(ClientHandshake);

} // namespace

BENCHMARK_MAIN();
