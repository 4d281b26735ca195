/*
 * Exercises ordered insertion, duplicate handling and the ownership of element data in the ESI
 * list, walking it from both ends so that a wrong link in either direction shows up. Items are
 * made with new and handed to the list, whose destroy callback notes the tag before deleting. That
 * note tells a test which items the list freed itself and which it gave back. It is shared between
 * the tests, so each clears it first.
 */
#include "esi/esi_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Item {
  int key;
  std::string tag;
};

// Compares instead of subtracting, because the difference of two keys far apart could overflow
// int.
int compareKeys(const void* a, const void* b) {
  const int x = static_cast<const Item*>(a)->key, y = static_cast<const Item*>(b)->key;
  return x < y ? -1 : (x > y ? 1 : 0);
}

std::vector<std::string> destroyed;
void destroyItem(void* data) {
  destroyed.push_back(static_cast<Item*>(data)->tag);
  delete static_cast<Item*>(data);
}

std::vector<std::string> tags(const EsiList* list) {
  std::vector<std::string> out;
  for (EsiListEle* e = esiListFirst(list); e != nullptr; e = esiListNext(e))
    out.push_back(static_cast<Item*>(esiListData(e))->tag);
  return out;
}

std::vector<std::string> tagsBackwards(const EsiList* list) {
  std::vector<std::string> out;
  for (EsiListEle* e = list->tail; e != nullptr; e = esiListPrev(e)) out.push_back(static_cast<Item*>(esiListData(e))->tag);
  return out;
}

TEST(EsiList, InsertOrderedKeepsEqualKeysInInsertionOrder) {
  destroyed.clear();
  EsiList* list = esiListCreate(compareKeys, destroyItem);
  ASSERT_NE(list, nullptr);
  // The letters give the insertion order among equal keys: 5b must land behind 5a and in front of
  // 9a, not ahead of 5a.
  const Item items[] = {{5, "5a"}, {1, "1a"}, {5, "5b"}, {3, "3a"}, {1, "1b"}, {9, "9a"}, {5, "5c"}, {0, "0a"}};
  for (const Item& i : items) ASSERT_NE(esiListInsertOrdered(list, new Item(i)), nullptr);
  const std::vector<std::string> expected = {"0a", "1a", "1b", "3a", "5a", "5b", "5c", "9a"};
  EXPECT_EQ(tags(list), expected);
  EXPECT_EQ(tagsBackwards(list), std::vector<std::string>(expected.rbegin(), expected.rend()));
  EXPECT_EQ(esiListCount(list), 8);
  esiListDestroy(list);
  EXPECT_EQ(destroyed.size(), 8u);
}

TEST(EsiList, WithoutDuplicatesAnEqualElementIsReturnedAndTheNewDataDestroyed) {
  destroyed.clear();
  EsiList* list = esiListCreate(compareKeys, destroyItem);
  list->duplicatesAllowed = false;
  EsiListEle* first = esiListInsertOrdered(list, new Item{4, "first"});
  // The list destroys the second item during this call, so the test must not touch or delete it
  // afterwards.
  EsiListEle* again = esiListInsertOrdered(list, new Item{4, "second"});
  EXPECT_EQ(again, first);
  EXPECT_EQ(destroyed, std::vector<std::string>{"second"});
  EXPECT_EQ(tags(list), std::vector<std::string>{"first"});
  esiListDestroy(list);
}

TEST(EsiList, RemoveAndPopHandTheDataBackUndestroyed) {
  destroyed.clear();
  EsiList* list = esiListCreate(nullptr, destroyItem);
  esiListAppend(list, new Item{0, "b"});
  EsiListEle* c = esiListAppend(list, new Item{0, "c"});
  esiListPush(list, new Item{0, "a"});
  EXPECT_EQ(tags(list), (std::vector<std::string>{"a", "b", "c"}));

  // The removed element is the tail, so the tail pointer must move back to b; the backward walk
  // below starts there.
  Item* removed = static_cast<Item*>(esiListRemove(list, c));
  EXPECT_EQ(removed->tag, "c");
  delete removed;
  Item* popped = static_cast<Item*>(esiListPop(list));
  EXPECT_EQ(popped->tag, "a");
  delete popped;
  EXPECT_TRUE(destroyed.empty());
  EXPECT_EQ(tags(list), std::vector<std::string>{"b"});
  EXPECT_EQ(tagsBackwards(list), std::vector<std::string>{"b"});
  EXPECT_EQ(esiListCount(list), 1);

  esiListRemoveAll(list);
  EXPECT_EQ(destroyed, std::vector<std::string>{"b"});
  EXPECT_EQ(esiListCount(list), 0);
  EXPECT_EQ(esiListFirst(list), nullptr);
  EXPECT_EQ(esiListPop(list), nullptr);
  esiListDestroy(list);
  esiListDestroy(nullptr);
}

}  // namespace
