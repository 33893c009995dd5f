// Fuzz target: one datagram through HandleDatagram on a host whose
// slot 0 holds a live connection.
//
// The input is the datagram, cut at the receive area's 4096 bytes. Its
// header's flags byte is never read by a receiver, so it steers the run
// instead, leaving every other byte to the fuzzer:
//   bit 0     set: leave peerId and challenge as they are; clear (about half
//             of all inputs, and every seed aimed at the connection): write
//             slot 0's id and challenge, so the input reaches the command walk
//   bits 1-3  the state slot 0 is in (0 and 7 Connected, 1 Connecting,
//             2 AcknowledgingConnect, 3 Disconnecting, 4 AcknowledgingDisconnect,
//             5 Zombie, 6 Disconnected)
//   bit 4     the datagram comes from 127.0.0.2 instead of the peer's address
// After the datagram, every event is dispatched, delivered packets are
// destroyed and the host sends what it queued; the host is rebuilt before
// the next input.
#include "FuzzDriver.h"
#include "FuzzHost.h"
#include "FuzzInvariants.h"

#include <vector>

using namespace KivoFuzz;

namespace {

constexpr PeerState StateFromFlags(uint8 flags) {
    switch ((flags >> 1) & 7) {
    case 1: return PeerState::Connecting;
    case 2: return PeerState::AcknowledgingConnect;
    case 3: return PeerState::Disconnecting;
    case 4: return PeerState::AcknowledgingDisconnect;
    case 5: return PeerState::Zombie;
    case 6: return PeerState::Disconnected;
    default: return PeerState::Connected;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzHost& fixture = SharedFuzzHost();
    uint8 flags = size > 2 ? data[2] : 0;
    fixture.Rebuild(StateFromFlags(flags));
    Host* host = fixture.host();
    Peer* slot = fixture.peer();

    Address from = fixture.remote();
    if ((flags & 0x10) != 0)
        from.host = htonl(0x7F000002);
    fixture.Receive(data, size, from);
    if ((flags & 1) == 0)
        PatchHeader(host->receivedData, host->receivedDataLength);

    // A datagram that names slot 0 but fails its checks must change nothing.
    bool foreign = false;
    if (host->receivedDataLength >= ProtocolHeaderSize && ReadBig16(host->receivedData) == 0)
        foreign = slot->state == PeerState::Disconnected || slot->state == PeerState::Zombie ||
                  from.host != slot->address.host || std::memcmp(host->receivedData + 8, &slot->challenge, 4) != 0;
    PeerState stateBefore = slot->state;
    uint32 acknowledgementsBefore = CountList(&slot->acknowledgements);
    uint32 receivedBefore = slot->incomingDataTotal;

    Event event{};
    event.type = EventType::None;
    int32 result = HandleDatagram(host, &event, host->receivedData);
    FUZZ_CHECK(result == 0 || result == 1, "result %d", result);
    FUZZ_CHECK((result == 1) == (event.type != EventType::None), "result %d with event %u", result,
               unsigned(event.type));
    if (foreign) {
        FUZZ_CHECK(result == 0 && slot->state == stateBefore && CountList(&slot->acknowledgements) == acknowledgementsBefore &&
                       slot->incomingDataTotal == receivedBefore,
                   "a datagram with the wrong challenge or address was taken");
        for (uint32 i = 1; i < host->peerCount; ++i)
            FUZZ_CHECK(host->peers[i].state == PeerState::Disconnected, "a refused datagram opened slot %u", i);
    }
    CheckSlots(host);

    auto checkPacket = [](uint8, const Packet* packet) {
        FUZZ_CHECK(packet->dataLength <= MaximumPacketLength, "delivered %u bytes", packet->dataLength);
        // Read both ends so the sanitizers check the buffer's extent.
        volatile uint8 sum = 0;
        for (uint32 i = 0; i < packet->dataLength && i < 4096; ++i)
            sum = uint8(sum + packet->data[i] + packet->data[packet->dataLength - 1 - i]);
        (void)sum;
    };
    fixture.DispatchAll(checkPacket);
    SendOutgoingCommands(host, &event, 1);
    fixture.DispatchAll(checkPacket);
    CheckSlots(host);
    fixture.Clear();
    return 0;
}

std::vector<FuzzInput> FuzzSeedInputs() { return IncomingSeedInputs(); }
