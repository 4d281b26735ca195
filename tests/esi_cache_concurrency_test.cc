// Many request and monitor threads on one cache: stores that evict, lookups
// that hit, miss and expire entries, group invalidations and full clears,
// all at once. Run under ThreadSanitizer (label concurrency) and
// AddressSanitizer: any unlocked access, lost reference or double free shows.
#include "esi/esi_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "esi/esi_clock.h"
#include "support/esi_test_object.h"

namespace {

std::atomic<int64_t> fakeNow{1000};
int64_t readFakeNow() { return fakeNow.load(); }

constexpr int kThreads = 8;
constexpr int kOpsPerThread = 4000;
constexpr int kKeys = 64;
constexpr int kGroups = 5;

TEST(EsiCacheConcurrency, StoreLookupInvalidateAndEvictTogether) {
  esiClockSetSource(readFakeNow);
  // Room for a third to a half of the keys, so that stores keep evicting.
  EsiCache* cache = esiCacheCreate("responseCache", testObjectCallbacks(), 20 * 100);
  ASSERT_NE(cache, nullptr);
  const long destroyedBefore = TestObject::destroyed.load();
  std::atomic<long> created{0}, stores{0}, lookups{0}, wrongObjects{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
      for (int i = 0; i < kOpsPerThread; ++i) {
        const int op = static_cast<int>(rng() % 100);
        const std::string key = "k" + std::to_string(rng() % kKeys);
        if (op < 45) {
          const std::string group = "g" + std::to_string(rng() % kGroups);
          TestObject* o = TestObject::make(key, 50 + static_cast<int>(rng() % 100),
                                           fakeNow.load() + static_cast<int>(rng() % 20), {group.c_str()});
          ++created;
          if (esiCacheStoreObj(cache, o) == 0) ++stores;
          esiCacheReleaseObj(cache, o);  // the creator's reference
        } else if (op < 90) {
          ++lookups;
          if (void* found = esiCacheObtainObj(cache, key.c_str())) {
            if (static_cast<TestObject*>(found)->key != key) ++wrongObjects;
            esiCacheReleaseObj(cache, found);
          }
        } else if (op < 97) {
          esiCacheInvalidateGroup(cache, ("g" + std::to_string(rng() % kGroups)).c_str());
        } else if (op < 98) {
          esiCacheInvalidateAll(cache);
        } else if (op < 99) {
          // A reload changing the limit while others store (read without the lock).
          esiCacheSetMaxSize(cache, (i % 2 == 0 ? 20 : 30) * 100);
        } else {
          fakeNow += 3;  // moves lookups' expiry forward
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(wrongObjects.load(), 0);
  EXPECT_GT(stores.load(), 0);
  EXPECT_LE(esiCacheGetSize(cache), 30 * 100);
  EXPECT_GT(esiCacheGetEvictions(cache), 0u);
  EXPECT_EQ(static_cast<long>(esiCacheGetHits(cache) + esiCacheGetMisses(cache)), lookups.load());
  // The objects still stored are exactly the ones not yet destroyed.
  EXPECT_EQ(created.load() - (TestObject::destroyed.load() - destroyedBefore), cache->objects->count);
  esiCacheInvalidateAll(cache);
  EXPECT_EQ(TestObject::destroyed.load() - destroyedBefore, created.load());
  esiCacheDestroy(cache);
  esiClockSetSource(nullptr);
}

}  // namespace
