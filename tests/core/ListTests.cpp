// The intrusive list behind every queue: order of insertion, both walks,
// and what removal leaves behind (callers rely on a removed node keeping
// its own links).
#include "core/List.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace {

using namespace Kivo;

// Checks the ring structure of a doubly linked list whose nodes sit inside the records they link.
// Each CoreList test starts from a cleared list and four loose items, links or removes nodes, and
// compares the letters read in one or both directions with the expected order. ExpectLinked looks
// at the pointers themselves, in both directions, after the changes.
struct Item {
    ListNode node; // first, so node and record share one address
    char name;
};
// NameOf casts a node to its Item. Only in a standard-layout type is the address of the first
// member sure to be the address of the object.
static_assert(std::is_standard_layout_v<Item>);

char NameOf(ListNode* node) { return reinterpret_cast<Item*>(node)->name; }

std::string Forward(List* list) {
    std::string names;
    // The bound of 100 names makes a ring that misses the sentinel fail the comparison instead of
    // hanging the test.
    for (ListNode* node = ListBegin(list); node != ListEnd(list) && names.size() < 100; node = node->next)
        names += NameOf(node);
    return names;
}

std::string Backward(List* list) {
    std::string names;
    for (ListNode* node = ListBack(list); node != ListEnd(list) && names.size() < 100; node = node->previous)
        names += NameOf(node);
    return names;
}

// Every node's neighbours point back at it, the sentinel included.
void ExpectLinked(List* list) {
    ListNode* node = ListEnd(list);
    // A sound ring of n items closes after n + 1 steps, the sentinel being one of them; an empty
    // list closes after one.
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(node, node->next->previous);
        EXPECT_EQ(node, node->previous->next);
        node = node->next;
        if (node == ListEnd(list))
            return;
    }
    ADD_FAILURE() << "the ring does not close";
}

class CoreList : public ::testing::Test {
protected:
    void SetUp() override { ClearList(&list); }
    List list;
    Item a{{}, 'a'}, b{{}, 'b'}, c{{}, 'c'}, d{{}, 'd'};
};

TEST_F(CoreList, ClearedListIsEmpty) {
    EXPECT_TRUE(ListEmpty(&list));
    EXPECT_EQ(ListEnd(&list), ListBegin(&list));
    EXPECT_EQ(0u, CountList(&list));
}

TEST_F(CoreList, AppendAndPutAtTheFront) {
    EXPECT_EQ(&a.node, InsertListNode(ListEnd(&list), &a.node));
    InsertListNode(ListEnd(&list), &b.node);
    // Insertion goes before the given position: ListEnd appends, ListBegin puts in front. So a, b
    // and then c give c, a, b.
    InsertListNode(ListBegin(&list), &c.node);
    EXPECT_EQ("cab", Forward(&list));
    EXPECT_EQ("bac", Backward(&list));
    EXPECT_EQ(3u, CountList(&list));
    EXPECT_EQ(&c.node, ListFront(&list));
    EXPECT_EQ(&b.node, ListBack(&list));
    ExpectLinked(&list);

    InsertListNode(a.node.next, &d.node); // right after a
    EXPECT_EQ("cadb", Forward(&list));
    ExpectLinked(&list);
}

TEST_F(CoreList, RemovingTheOnlyElementEmptiesTheList) {
    InsertListNode(ListEnd(&list), &a.node);
    EXPECT_EQ(&a.node, RemoveListNode(&a.node));
    EXPECT_TRUE(ListEmpty(&list));
    // A stale backward link would not show in a forward walk, so it is checked on its own.
    EXPECT_EQ(ListEnd(&list), list.sentinel.previous);
    EXPECT_EQ(0u, CountList(&list));
    EXPECT_EQ(ListEnd(&list), a.node.next) << "a removed node keeps its links";
    EXPECT_EQ(ListEnd(&list), a.node.previous) << "a removed node keeps its links";
}

TEST_F(CoreList, RemovingFromTheFrontVisitsEachOnce) {
    for (Item* item : {&a, &b, &c})
        InsertListNode(ListEnd(&list), &item->node);
    std::string removed;
    // Ten rounds end the loop even if removal never emptied the list.
    for (int i = 0; i < 10 && !ListEmpty(&list); ++i) {
        ListNode* front = ListFront(&list);
        ListNode* next = front->next;
        RemoveListNode(front);
        removed += NameOf(front);
        EXPECT_EQ(next, front->next) << "the walk reads next after removal";
        ExpectLinked(&list);
    }
    EXPECT_EQ("abc", removed);
    EXPECT_TRUE(ListEmpty(&list));
}

TEST_F(CoreList, RemovingFromTheMiddleKeepsTheRest) {
    for (Item* item : {&a, &b, &c})
        InsertListNode(ListEnd(&list), &item->node);
    RemoveListNode(&b.node);
    EXPECT_EQ("ac", Forward(&list));
    EXPECT_EQ("ca", Backward(&list));
    EXPECT_EQ(2u, CountList(&list));
    ExpectLinked(&list);
}

} // namespace
