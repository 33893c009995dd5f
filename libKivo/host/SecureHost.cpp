// Setting a host up for secure connections, and opening one.
#include "host/SecureHost.h"

#include "core/Memory.h"
#include "host/Host.h"
#include "peer/Peer.h"

#include "platform/Log.h"

#include <chrono>
#include <cstring>
#include <ctime>

namespace Kivo {

namespace {

// Stands in when the settings give a period of 0, which is also what a caller with a shorter
// settings record ends up with.
constexpr uint32 DefaultCookiePeriod = 10; // seconds

void SecureLog(const char* what, SecureResult result) {
    LogFormatted(LogLevel::Error, 0, "%s: %s", what, SecureResultText(result));
}

// The search starts at slot 0, and a result at or past peerCount means it found no active slot. A
// host with 0 slots therefore counts as unused.
bool HostHasSlotsInUse(const Host* host) {
    return NextActiveSlot(&host->slots, 0, host->peerCount) < host->peerCount;
}

// A record the caller may know in an older, shorter form: what it has, the
// rest zero.
template <typename Record>
Record Known(const Record* given, uint32 givenSize) {
    // Zeroing first is what makes a short record work: each field the caller did not supply reads
    // as null or 0, which the settings treat as not given. With 8-byte pointers, a givenSize of 8
    // yields only the first pointer of SecureHostSettings, and backendKey stays null. Bytes past
    // sizeof record are ignored, and a null record gives all zeros.
    Record record{};
    if (given != nullptr)
        std::memcpy(&record, given, givenSize < sizeof record ? givenSize : sizeof record);
    return record;
}

} // namespace

uint64 SecureSeconds() {
    using namespace std::chrono;
    return uint64(duration_cast<seconds>(steady_clock::now().time_since_epoch()).count());
}

uint64 SecureWallSeconds() { return uint64(std::time(nullptr)); }

// The new part is built completely aside and installed only once nothing can be refused any more,
// so a call that returns -1 leaves the host as it was, including a secure setup from an earlier
// call.
int32 SetHostSecure(Host* host, const SecureHostSettings* given, uint32 settingsSize) {
    if (!SecureAvailable()) {
        SecureLog("Secure mode", SecureResult::Unavailable);
        return -1;
    }
    // The smallest record accepted holds the first field, secretKeyFile, whole; less would copy
    // part of a pointer.
    if (given == nullptr || settingsSize < sizeof(const char*))
        return -1;
    // The per-slot secure state is replaced below, so a connection in progress would lose its own.
    if (HostHasSlotsInUse(host)) {
        Log(LogLevel::Error, 0, "Secure host: a host is made secure before it has any connection");
        return -1;
    }
    const SecureHostSettings settings = Known(given, settingsSize);
    if (settings.backendKey != nullptr &&
        (settings.publicAddress.family == AddressFamily::None || settings.publicAddress.port == 0)) {
        Log(LogLevel::Error, 0, "Secure host: connect tokens need the address clients reach it at");
        return -1;
    }

    // Zeroed memory leaves proves and takesTokens false until their keys are in place, and starts
    // the figures at 0.
    auto* secure = static_cast<SecureHost*>(AllocateZeroedMemory(1, sizeof(SecureHost)));
    if (settings.secretKeyFile != nullptr) {
        SecureResult loaded = LoadSigningKeyFile(settings.secretKeyFile, &secure->signing);
        if (loaded != SecureResult::Ok) {
            LogFormatted(LogLevel::Error, 0, "Secure host: key file %s: %s", settings.secretKeyFile,
                         SecureResultText(loaded));
            FreeMemory(secure);
            return -1;
        }
        secure->proves = true;
    }
    if (settings.backendKey != nullptr) {
        std::memcpy(secure->backendKey, settings.backendKey, BackendKeySize);
        secure->takesTokens = true;
        secure->self = SecureAddressFrom(&settings.publicAddress);
    }
    SecureResult started = StartCookieSecrets(&secure->cookies,
                                              settings.cookiePeriod != 0 ? settings.cookiePeriod : DefaultCookiePeriod,
                                              SecureSeconds());
    if (started != SecureResult::Ok) {
        SecureLog("Secure host", started);
        // By now the record may hold the signing key and the backend key, so it is wiped before
        // the memory goes back.
        WipeBytes(secure, sizeof *secure);
        FreeMemory(secure);
        return -1;
    }
    // Must run before the two assignments below: it finds the old record and slot table through
    // the same pointers they overwrite.
    EndHostSecure(host);
    host->secure = secure;
    // One entry per peer slot, indexed by the peer's incomingPeerId.
    host->slots.secureSlots = static_cast<SecureSlot*>(AllocateZeroedMemory(host->peerCount, sizeof(SecureSlot)));
    return 0;
}

// Everything is wiped before it is freed, and the cookie secrets are ended while their record is
// still intact. Both pointers end up null, so a second call returns at once.
void EndHostSecure(Host* host) {
    if (host->secure == nullptr)
        return;
    for (uint32 i = 0; i < host->peerCount; ++i)
        WipeSecureSlot(&host->slots.secureSlots[i]);
    FreeMemory(host->slots.secureSlots);
    host->slots.secureSlots = nullptr;
    EndCookieSecrets(&host->secure->cookies);
    WipeBytes(host->secure, sizeof *host->secure);
    FreeMemory(host->secure);
    host->secure = nullptr;
}

// The wipe removes what an earlier connection left in the slot. It would equally remove a pinned
// key or token, so this has to run before ConnectHostSecureTo writes those.
bool StartSecureClient(Host* host, Peer* peer) {
    SecureSlot* slot = &host->slots.secureSlots[peer->incomingPeerId];
    WipeSecureSlot(slot);
    return MakeKeyShare(&slot->share) == SecureResult::Ok;
}

Peer* ConnectHostSecure(Host* host, const Address* address, uint32 channelCount,
                        const SecureConnectSettings* given, uint32 settingsSize) {
    const Endpoint endpoint = EndpointFromAddress(*address);
    return ConnectHostSecureTo(host, &endpoint, channelCount, given, settingsSize);
}

Peer* ConnectHostSecureTo(Host* host, const Endpoint* address, uint32 channelCount,
                          const SecureConnectSettings* given, uint32 settingsSize) {
    // The channel count is checked here because ConnectHostTo would quietly accept 0 as 1 and
    // anything above 255 as 255.
    if (host->secure == nullptr || channelCount < 1 || channelCount > MaximumChannelCount)
        return nullptr;
    const SecureConnectSettings settings = Known(given, settingsSize);
    // Checked before a slot is taken, so a refusal has nothing to undo; it also bounds the copy
    // into slot->token below.
    if (settings.token != nullptr && (settings.tokenLength < ConnectTokenMinimumSize ||
                                      settings.tokenLength > ConnectTokenMaximumSize))
        return nullptr;
    Peer* peer = ConnectHostTo(host, address, channelCount);
    if (peer == nullptr)
        return nullptr;
    // ConnectHostTo only queues the Connect, which leaves with a later service or flush call, so
    // the pinned key and token written here are in place before the handshake is sent.
    SecureSlot* slot = &host->slots.secureSlots[peer->incomingPeerId];
    if (settings.serverKey != nullptr) {
        slot->pinned = true;
        std::memcpy(slot->serverKey, settings.serverKey, SigningPublicKeySize);
    }
    if (settings.token != nullptr) {
        std::memcpy(slot->token, settings.token, settings.tokenLength);
        slot->tokenLength = uint16(settings.tokenLength);
    }
    return peer;
}

// The text is tried as a key line first and as a path second, so a valid key line never touches
// the file system.
int32 ReadPublicKey(const char* textOrPath, uint8* key) {
    if (textOrPath == nullptr)
        return -1;
    const uint32 length = uint32(std::strlen(textOrPath));
    SecureResult parsed = ParsePublicKey(textOrPath, length, key);
    if (parsed == SecureResult::Ok)
        return 0;
    // Not a key line: then it names a file.
    SecureResult loaded = LoadPublicKeyFile(textOrPath, key);
    if (loaded == SecureResult::Ok)
        return 0;
    // When no such file can be read, the text was more likely a mistyped key, so the parse error
    // is reported; otherwise the file was read and its own error says more.
    LogFormatted(LogLevel::Error, 0, "Public key %s: %s", textOrPath,
                 SecureResultText(loaded == SecureResult::FileUnreadable ? parsed : loaded));
    return -1;
}

int32 MakeBackendKeyFor(uint8* key) { return MakeBackendKey(key) == SecureResult::Ok ? 0 : -1; }

int32 IssueConnectTokenFor(const uint8* backendKey, const ConnectTokenSettings* settings, uint8* token,
                           uint32 capacity, uint32* length) {
    // Bounds the loop below, which indexes both address arrays by this count.
    if (settings->addressCount < 1 || settings->addressCount > TokenAddressLimit)
        return -1;
    ConnectTokenContent content{};
    content.expiry = settings->expiry;
    content.clientId = settings->clientId;
    content.addressCount = settings->addressCount;
    for (uint32 i = 0; i < settings->addressCount; ++i)
        content.addresses[i] = SecureAddressFrom(&settings->addresses[i]);
    std::memcpy(content.userData, settings->userData, TokenUserDataSize);
    SecureResult issued = IssueConnectToken(backendKey, &content, token, capacity, length);
    // Wiped whether or not the token was issued, since it holds the client's id and user data in
    // the clear.
    WipeBytes(&content, sizeof content);
    return issued == SecureResult::Ok ? 0 : -1;
}

// The slot table is null on a plain host. The state is tested as well as tokenAdmitted, so a free
// slot never answers with an earlier client's values. On -1 neither output is written; clientId
// must not be null, userData may be.
int32 GetPeerToken(const Peer* peer, uint64* clientId, uint8* userData) {
    const SecureSlot* slots = SlotsOf(peer)->secureSlots;
    if (slots == nullptr || peer->state == PeerState::Disconnected || !slots[peer->incomingPeerId].tokenAdmitted)
        return -1;
    const SecureSlot& slot = slots[peer->incomingPeerId];
    *clientId = slot.clientId;
    if (userData != nullptr)
        std::memcpy(userData, slot.userData, TokenUserDataSize);
    return 0;
}

int32 GetHostSecureFigures(const Host* host, SecureFigures* figures, uint32 figuresSize) {
    if (host->secure == nullptr || figuresSize < sizeof(uint64))
        return -1;
    // A shorter size gets the leading figures: 24 bytes hold cookiesSent, badCookies and
    // handshakesAccepted. With a larger size, the bytes past the record stay untouched.
    std::memcpy(figures, &host->secure->figures,
                figuresSize < sizeof(SecureFigures) ? figuresSize : sizeof(SecureFigures));
    return 0;
}

} // namespace Kivo
