/*
 * Checks the list's ordering, linking, removal and teardown by storing pointers to local ints and
 * comparing what comes back. Most order checks go through a shared helper that walks the list from
 * the head, while others read the head and tail nodes directly. The elements live on the stack, so
 * a destroy callback used here must not free them.
 */
#include "foundation/list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<int> contents(List* list) {
  std::vector<int> out;
  ListCursor c;
  for (void* d = listGetFirst(list, &c); d != nullptr; d = listGetNext(list, &c))
    out.push_back(*static_cast<int*>(d));
  return out;
}

// Global because the callback receives just the element pointer, with no context argument to carry
// a counter.
int destroyed = 0;
void countDestroy(void*) { ++destroyed; }

TEST(List, AddPutsNewestFirstAndTailAppends) {
  int v[4] = {1, 2, 3, 4};
  List* l = listCreate();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->orderFlag, 1);
  EXPECT_TRUE(listAdd(l, &v[0]));
  EXPECT_TRUE(listAdd(l, &v[1]));
  EXPECT_TRUE(listAddToTail(l, &v[2]));
  EXPECT_TRUE(listAddToHead(l, &v[3]));
  // The order grows as 1, then 2 1, then 2 1 3, then 4 2 1 3.
  EXPECT_EQ(contents(l), (std::vector<int>{4, 2, 1, 3}));
  listDestroy(l);
}

TEST(List, AddAfterByPointerIdentity) {
  int v[4] = {1, 2, 3, 4};
  int stranger = 1;  // equal value, different pointer
  List* l = listCreate();
  EXPECT_TRUE(listAddAfter(l, &v[0], &stranger));  // empty list: goes to the head
  EXPECT_TRUE(listAddAfter(l, &v[1], &v[0]));      // after the tail: new tail
  EXPECT_TRUE(listAddAfter(l, &v[2], &v[0]));      // between two
  EXPECT_FALSE(listAddAfter(l, &v[3], &stranger)); // no such element
  EXPECT_EQ(contents(l), (std::vector<int>{1, 3, 2}));
  EXPECT_EQ(l->tail->data, &v[1]);
  // Checks the backward link after the middle insertion, which the forward walk in contents()
  // cannot see.
  EXPECT_EQ(l->tail->previous->data, &v[2]);
  listDestroy(l);
}

TEST(List, RemoveHeadDequeuesUntilEmpty) {
  int v[2] = {1, 2};
  List* l = listCreate();
  listAddToTail(l, &v[0]);
  listAddToTail(l, &v[1]);
  EXPECT_EQ(listRemoveHead(l), &v[0]);
  EXPECT_EQ(listRemoveHead(l), &v[1]);
  EXPECT_EQ(listRemoveHead(l), nullptr);
  EXPECT_EQ(l->head, nullptr);
  EXPECT_EQ(l->tail, nullptr);
  listAddToTail(l, &v[0]);  // usable again after emptying
  EXPECT_EQ(contents(l), (std::vector<int>{1}));
  listDestroy(l);
}

TEST(List, DestroyCallsDestroyFuncOnEveryElement) {
  int v[3] = {1, 2, 3};
  List* l = listCreate();
  listSetDestroyFunc(l, countDestroy);
  for (int& x : v) listAdd(l, &x);
  // Reset after the adds, so the count covers listDestroy alone.
  destroyed = 0;
  listDestroy(l);
  EXPECT_EQ(destroyed, 3);
  listDestroy(nullptr);
}

TEST(List, NullDataIsRefusedAndNullCursorEndsIteration) {
  List* l = listCreate();
  EXPECT_FALSE(listAdd(l, nullptr));
  EXPECT_EQ(l->head, nullptr);
  // A null cursor means no next element, even before any walk has started.
  ListCursor c = nullptr;
  EXPECT_EQ(listGetNext(l, &c), nullptr);
  listDestroy(l);
}

}  // namespace
