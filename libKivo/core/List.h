// Intrusive circular list with a sentinel. Linking and unlinking never
// allocate and never fail; the list owns nothing it links.
#ifndef KIVO_LIST_H
#define KIVO_LIST_H

#include "Kivo.h"

#include <cassert>

namespace Kivo {

inline ListNode* ListBegin(List* list) { return list->sentinel.next; }
inline ListNode* ListEnd(List* list) { return &list->sentinel; }
inline bool ListEmpty(List* list) { return ListBegin(list) == ListEnd(list); }
inline bool ListEmpty(const List* list) { return list->sentinel.next == &list->sentinel; }
inline ListNode* ListFront(List* list) { return list->sentinel.next; }
inline ListNode* ListBack(List* list) { return list->sentinel.previous; }

inline void ClearList(List* list) {
    list->sentinel.next = &list->sentinel;
    list->sentinel.previous = &list->sentinel;
}

// Links node in immediately before position (an element or a list's end).
inline ListNode* InsertListNode(ListNode* position, ListNode* node) {
    node->previous = position->previous;
    node->next = position;
    position->previous->next = node;
    position->previous = node;
    return node;
}

// Unlinks node; its own links keep their values.
inline ListNode* RemoveListNode(ListNode* node) {
    // A node removed twice would quietly corrupt the ring.
    assert(node->next->previous == node && node->previous->next == node);
    node->previous->next = node->next;
    node->next->previous = node->previous;
    return node;
}

inline uint32 CountList(List* list) {
    uint32 count = 0;
    for (ListNode* node = ListBegin(list); node != ListEnd(list); node = node->next)
        ++count;
    return count;
}

} // namespace Kivo

#endif
