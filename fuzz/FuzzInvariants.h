// What must hold of every slot of a host whatever reached it, checked by the
// targets after each step.
#ifndef KIVO_FUZZ_INVARIANTS_H
#define KIVO_FUZZ_INVARIANTS_H

#include "FuzzDriver.h"

#include "Kivo.h"
#include "core/List.h"
#include "host/Host.h"

namespace KivoFuzz {

using namespace Kivo;

// The payload bytes the sent queue holds in transit.
inline uint32 SentTransit(Peer* peer) {
    uint32 total = 0;
    for (ListNode* node = ListBegin(&peer->sentReliableCommands); node != ListEnd(&peer->sentReliableCommands);
         node = node->next) {
        auto* outgoing = reinterpret_cast<OutgoingCommand*>(node);
        if (outgoing->packet != nullptr)
            total += outgoing->fragmentLength;
    }
    return total;
}

// Free slots hold nothing; the others have their mtu and window in bounds
// and, while live, count exactly the bytes their sent queue holds.
inline void CheckSlots(Host* host) {
    for (uint32 i = 0; i < host->peerCount; ++i) {
        Peer* peer = &host->peers[i];
        if (peer->state == PeerState::Disconnected) {
            FUZZ_CHECK(peer->channels == nullptr && peer->channelCount == 0, "slot %u free but holds channels", i);
            FUZZ_CHECK(ListEmpty(&peer->acknowledgements) && ListEmpty(&peer->sentReliableCommands) &&
                           ListEmpty(&peer->outgoingReliableCommands) && ListEmpty(&peer->outgoingUnreliableCommands),
                       "slot %u free but holds queued commands", i);
            continue;
        }
        if (peer->channels != nullptr)
            FUZZ_CHECK(peer->channelCount >= 1 && peer->channelCount <= MaximumChannelCount, "slot %u has %u channels",
                       i, peer->channelCount);
        FUZZ_CHECK(peer->mtu >= MinimumMtu && peer->mtu <= MaximumMtu, "slot %u mtu %u", i, unsigned(peer->mtu));
        // A host with a transport may agree a larger window, never past its own.
        const uint32 largest = host->slots.transport.maximumWindow;
        FUZZ_CHECK(peer->windowSize >= MinimumWindowSize &&
                       peer->windowSize <= (largest > MaximumWindowSize ? largest : MaximumWindowSize),
                   "slot %u window %u", i, peer->windowSize);
        // Emptying the queues of a connection that is ending leaves the count
        // as it was; only a live connection's count has to be right.
        bool live = peer->state == PeerState::Connected || peer->state == PeerState::Connecting ||
                    peer->state == PeerState::AcknowledgingConnect;
        FUZZ_CHECK(!live || peer->reliableDataInTransit == SentTransit(peer),
                   "slot %u counts %u bytes in transit, sent holds %u", i, peer->reliableDataInTransit, SentTransit(peer));
    }
}

} // namespace KivoFuzz

#endif
