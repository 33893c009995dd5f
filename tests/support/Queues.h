// Readers of the library's queues for the tests that look inside a host: the
// records of a list, front to back, and a sent command's sequence number.
#ifndef KIVO_TEST_QUEUES_H
#define KIVO_TEST_QUEUES_H

#include "Kivo.h"
#include "core/List.h"
#include "protocol/ByteOrder.h"

#include <vector>

namespace KivoTest {

// Bounded, so that a list broken into a cycle fails the test instead of
// hanging it.
template <typename Record>
std::vector<Record*> Entries(Kivo::List* list) {
    std::vector<Record*> all;
    for (Kivo::ListNode* node = Kivo::ListBegin(list); node != Kivo::ListEnd(list) && all.size() < 100000;
         node = node->next)
        all.push_back(reinterpret_cast<Record*>(node));
    return all;
}

// Queued commands hold their header in wire order.
inline Kivo::uint32 SequenceOf(const Kivo::OutgoingCommand* command) {
    return Kivo::NetToHost32(command->command.header.reliableSequenceNumber);
}

} // namespace KivoTest

#endif
