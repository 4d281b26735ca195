#include "esi/esi_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/fake_esi_plugin.h"

namespace {

std::vector<std::string> destroyedValues;
void recordDestroy(void* value) { destroyedValues.push_back(static_cast<const char*>(value)); }

void* value(const char* text) { return const_cast<char*>(text); }

TEST(EsiHash, PutGetReplaceAndRemove) {
  EsiHashTable* t = esiHashCreate(recordDestroy);
  ASSERT_NE(t, nullptr);
  const std::string key = "key", sameText = "key";
  const uint32_t h = esiHashString(key.c_str());
  EXPECT_EQ(esiHashString(sameText.c_str()), h);  // the text decides, not the pointer

  EXPECT_EQ(esiHashPut(t, key.c_str(), h, value("v1")), nullptr);
  EXPECT_STREQ(static_cast<char*>(esiHashGet(t, sameText.c_str(), h)), "v1");
  EXPECT_STREQ(static_cast<char*>(esiHashPut(t, sameText.c_str(), h, value("v2"))), "v1");
  EXPECT_EQ((*esiFindEntry(t, key.c_str(), h, nullptr))->key, sameText.c_str());  // the new key pointer is kept
  EXPECT_EQ(esiHashPut(t, key.c_str(), h, esiHashGet(t, key.c_str(), h)), nullptr);  // the same value
  EXPECT_EQ(t->count, 1);
  // Keys are case-sensitive.
  EXPECT_EQ(esiHashGet(t, "KEY", esiHashString("KEY")), nullptr);

  EXPECT_STREQ(static_cast<char*>(esiHashPut(t, key.c_str(), h, nullptr)), "v2");
  EXPECT_EQ(esiHashGet(t, key.c_str(), h), nullptr);
  EXPECT_EQ(esiHashPut(t, key.c_str(), h, nullptr), nullptr);
  EXPECT_EQ(t->count, 0);
  destroyedValues.clear();
  esiHashDestroy(t);
  EXPECT_TRUE(destroyedValues.empty());  // removed values are the caller's
}

TEST(EsiHash, GrowsWhenFullAndKeepsEveryEntry) {
  FakeEsiPlugin plugin(ESI_LOG_DEBUG);
  EsiHashTable* t = esiHashCreate(nullptr);
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) keys.push_back("k" + std::to_string(i));
  for (int i = 0; i < 16; ++i) esiHashPut(t, keys[i].c_str(), esiHashString(keys[i].c_str()), value("x"));
  EXPECT_EQ(t->mask, 15);  // as many entries as buckets, not more yet
  EXPECT_FALSE(plugin.contains("esiResizeArray"));
  esiHashPut(t, keys[16].c_str(), esiHashString(keys[16].c_str()), value("x"));
  EXPECT_EQ(t->mask, 31);
  EXPECT_TRUE(plugin.has(ESI_LOG_DEBUG, "ESI: esiResizeArray: growing from 15 to 31"));
  for (int i = 17; i < 40; ++i) esiHashPut(t, keys[i].c_str(), esiHashString(keys[i].c_str()), value("x"));
  EXPECT_EQ(t->mask, 63);
  EXPECT_EQ(t->count, 40);
  for (const std::string& k : keys) EXPECT_NE(esiHashGet(t, k.c_str(), esiHashString(k.c_str())), nullptr) << k;

  // Iteration visits each entry once.
  std::multiset<std::string> seen;
  EsiHashIter* it = esiHashIterCreate(t);
  while (esiHashIterNext(it) != nullptr) seen.insert(esiHashIterKey(it));
  EXPECT_EQ(esiHashIterNext(it), nullptr);
  esiHashIterDestroy(it);
  EXPECT_EQ(seen, std::multiset<std::string>(keys.begin(), keys.end()));

  // Cleared, the table keeps its buckets: growth goes on from 64.
  esiHashClear(t);
  EXPECT_EQ(t->count, 0);
  EXPECT_EQ(t->mask, 63);
  for (const std::string& k : keys) EXPECT_EQ(esiHashGet(t, k.c_str(), esiHashString(k.c_str())), nullptr);
  esiHashDestroy(t);
}

TEST(EsiHash, ClearDestroysEachValueOnce) {
  EsiHashTable* t = esiHashCreate(recordDestroy);
  destroyedValues.clear();
  const char* keys[] = {"a", "b", "c"};
  for (const char* k : keys) esiHashPut(t, k, esiHashString(k), value(k));
  esiHashClear(t);
  std::sort(destroyedValues.begin(), destroyedValues.end());
  EXPECT_EQ(destroyedValues, (std::vector<std::string>{"a", "b", "c"}));
  destroyedValues.clear();
  esiHashDestroy(t);
  EXPECT_TRUE(destroyedValues.empty());
}

// Keys that all share one value of the unkeyed h*33+c hash ("AB" and "B!"
// both give 2211, and so does any concatenation of them) spread over the
// buckets: browser-chosen paths cannot build one long chain.
TEST(EsiHash, KeysCollidingUnderTheUnkeyedHashSpreadOut) {
  EsiHashTable* t = esiHashCreate(nullptr);
  std::vector<std::string> keys;
  for (int bits = 0; bits < 1024; ++bits) {
    std::string k;
    for (int b = 0; b < 10; ++b) k += (bits >> b) & 1 ? "AB" : "B!";
    keys.push_back(k);
  }
  for (const std::string& k : keys) esiHashPut(t, k.c_str(), esiHashString(k.c_str()), value("x"));
  ASSERT_EQ(t->count, 1024);
  int longest = 0;
  for (int b = 0; b <= t->mask; ++b) {
    int chain = 0;
    for (EsiHashNode* n = t->buckets[b]; n != nullptr; n = n->next) ++chain;
    longest = std::max(longest, chain);
  }
  EXPECT_LE(longest, 16);
  esiHashDestroy(t);
}

}  // namespace
