/*
 * Checks the cache's bookkeeping on a single thread: references, sizes, expiration order, group
 * membership and counters have to agree after every way an entry can come and go. The fixture
 * makes objects on which it keeps one reference of its own, so a test can still read an object's
 * refs and back-pointer after the cache has dropped it. Time comes from a variable that the tests
 * move, and the cache takes notice of it at lookups, not at stores. Several tests look directly
 * into the hash tables and the expiration chain, since a lookup would itself change the counters
 * and remove expired entries.
 */
#include "esi/esi_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "esi/esi_clock.h"
#include "support/esi_test_object.h"
#include "support/fake_esi_plugin.h"

namespace {

std::atomic<int64_t> fakeNow{1000};
// The cache takes its time through a plain function pointer, so the value has to live outside the
// fixture.
int64_t readFakeNow() { return fakeNow.load(); }

// A cache of TestObjects on a clock the test moves. Objects made by obj()
// are the test's until stored; done() gives back the test's references.
class EsiCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    esiClockSetSource(readFakeNow);
    // The variable outlives a test, so each one starts again from 1000 whatever the previous one
    // left.
    fakeNow = 1000;
  }
  // The cache goes first, while the test's references still keep the objects alive for it to
  // release. The objects follow, and the clock is put back last.
  void TearDown() override {
    esiCacheDestroy(cache_);
    for (TestObject* o : mine_) release(o);
    esiClockSetSource(nullptr);
  }

  // Without groups or without expiry the cache gets a smaller set of callbacks and so never asks
  // an object for those. The previous pointer is overwritten, so a test that calls this twice must
  // destroy the first cache itself.
  EsiCache* make(int64_t maxSize, bool withGroups = true, bool withExpiry = true) {
    cache_ = esiCacheCreate("testCache", testObjectCallbacks(withGroups, withExpiry), maxSize);
    return cache_;
  }
  // The object starts with one reference, the test's own. TearDown gives it back through mine_, so
  // a test must not release that one itself.
  TestObject* obj(const std::string& key, int64_t size, int64_t expiration, std::initializer_list<const char*> ids = {}) {
    TestObject* o = TestObject::make(key, size, expiration, ids);
    mine_.push_back(o);
    return o;
  }
  // Gives back one reference and frees the object with the last one. The list of ids has to go
  // before the object through which it is reached.
  void release(TestObject* o) {
    if (--o->refs < 1) {
      esiListDestroy(o->dependencyIds);
      delete o;
    }
  }
  // Whether key is in the cache, without counting a hit or moving the clock.
  bool present(const std::string& key) {
    return esiHashGet(cache_->objects, key.c_str(), esiHashString(key.c_str())) != nullptr;
  }
  // Reads the keys from the soonest expiration to the latest, which is also the order of eviction.
  // Entries without an expiration time are not in this chain.
  std::vector<std::string> chain() {
    std::vector<std::string> keys;
    for (EsiListEle* e = esiListFirst(cache_->expirationChain); e != nullptr; e = esiListNext(e))
      keys.push_back(static_cast<EsiCacheEle*>(esiListData(e))->key);
    return keys;
  }

  FakeEsiPlugin plugin_{ESI_LOG_DEBUG};
  // Null whenever no cache exists; tests that destroy theirs early reset it, so that TearDown does
  // not destroy it a second time.
  EsiCache* cache_ = nullptr;
  std::vector<TestObject*> mine_;
};

// Follows the count through one life: 1 when made, 2 once stored, 3 during a lookup, 2 after its
// release and 1 after the cache is cleared. A successful lookup hands the caller a reference that
// must be returned.
TEST_F(EsiCacheTest, ReferencesFollowStoreLookupAndRemoval) {
  make(0);
  TestObject* a = obj("a", 10, 5000);
  ASSERT_EQ(esiCacheStoreObj(cache_, a), 0);
  EXPECT_EQ(a->refs, 2);  // ours and the cache's
  EXPECT_NE(a->ele, nullptr);
  EXPECT_EQ(a->ele->obj, a);

  EXPECT_EQ(esiCacheObtainObj(cache_, "a"), a);
  EXPECT_EQ(a->refs, 3);
  esiCacheReleaseObj(cache_, a);
  EXPECT_EQ(a->refs, 2);
  EXPECT_EQ(esiCacheObtainObj(cache_, "b"), nullptr);
  EXPECT_EQ(esiCacheGetHits(cache_), 1u);
  EXPECT_EQ(esiCacheGetMisses(cache_), 1u);

  esiCacheInvalidateAll(cache_);
  EXPECT_EQ(a->refs, 1);
  EXPECT_EQ(a->ele, nullptr);  // no back-reference to a freed entry
  EXPECT_EQ(esiCacheGetSize(cache_), 0);
  EXPECT_EQ(esiCacheGetHits(cache_), 1u);  // counters stay
  esiCacheResetCounters(cache_);
  EXPECT_EQ(esiCacheGetHits(cache_), 0u);
  EXPECT_EQ(esiCacheGetMisses(cache_), 0u);
}

// Lookups in an empty cache take a shorter way: whatever emptied it, they
// miss (and count the miss), and what is stored afterwards is found again.
TEST_F(EsiCacheTest, EveryWayOfEmptyingTheCacheLeavesItFindingWhatComesNext) {
  // Each way takes a different path out of the cache. The scan's callback asks for removal without
  // asking to continue, which is enough because only one entry is left after the superseding
  // store.
  const struct {
    const char* name;
    void (*empty)(EsiCache* cache);
  } cases[] = {
      {"invalidated whole", [](EsiCache* c) { esiCacheInvalidateAll(c); }},
      {"its group invalidated", [](EsiCache* c) { esiCacheInvalidateGroup(c, "g"); }},
      {"expired at a lookup",
       [](EsiCache* c) {
         // The time passes the entry's expiration at 4000, and the lookup of an unrelated key is
         // what sweeps it out.
         fakeNow = 5000;
         EXPECT_EQ(esiCacheObtainObj(c, "other"), nullptr);
       }},
      {"scanned out", [](EsiCache* c) { esiCacheScan(c, [](void*, void*) { return kEsiScanRemove; }, nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expiry case leaves the clock at 5000, so it is set back before the next cache is filled.
    fakeNow = 1000;
    make(0);
    ASSERT_EQ(esiCacheStoreObj(cache_, obj("a", 10, 4000, {"g"})), 0);
    ASSERT_EQ(esiCacheStoreObj(cache_, obj("a", 10, 4000, {"g"})), 0);  // supersedes the first
    c.empty(cache_);
    // The expiry case has already counted a miss for its own lookup, so the counters start from
    // zero here for all cases alike.
    esiCacheResetCounters(cache_);
    EXPECT_EQ(esiCacheObtainObj(cache_, "a"), nullptr);
    EXPECT_EQ(esiCacheGetMisses(cache_), 1u);
    TestObject* b = obj("b", 1, 9000);
    ASSERT_EQ(esiCacheStoreObj(cache_, b), 0);
    EXPECT_EQ(esiCacheObtainObj(cache_, "b"), b);
    esiCacheReleaseObj(cache_, b);
    // With b stored the cache is no longer empty, so this miss comes by the normal path and brings
    // the count to 2.
    EXPECT_EQ(esiCacheObtainObj(cache_, "a"), nullptr);
    EXPECT_EQ(esiCacheGetHits(cache_), 1u);
    EXPECT_EQ(esiCacheGetMisses(cache_), 2u);
    esiCacheDestroy(cache_);
    cache_ = nullptr;
  }
}

// An object that only the cache holds dies when it leaves the cache.
TEST_F(EsiCacheTest, AnObjectOnlyTheCacheHoldsIsDestroyedOnRemoval) {
  make(0);
  // Made directly and not through obj(), because the fixture would otherwise keep a reference and
  // the object could not die here.
  TestObject* a = TestObject::make("a", 1, 5000, {"g"});
  ASSERT_EQ(esiCacheStoreObj(cache_, a), 0);
  esiCacheReleaseObj(cache_, a);  // the creator lets go
  // The count of destroyed objects is shared by all tests, so only its difference is compared.
  const long before = TestObject::destroyed.load();
  esiCacheInvalidateGroup(cache_, "g");
  EXPECT_EQ(TestObject::destroyed.load(), before + 1);
  EXPECT_EQ(esiCacheObtainObj(cache_, "a"), nullptr);
}

TEST_F(EsiCacheTest, SizeLimitEvictsTheSoonestExpiringAndEqualTimesInStoreOrder) {
  make(100);
  ASSERT_EQ(esiCacheStoreObj(cache_, obj("late", 30, 9000)), 0);
  ASSERT_EQ(esiCacheStoreObj(cache_, obj("eq1", 30, 5000)), 0);
  ASSERT_EQ(esiCacheStoreObj(cache_, obj("eq2", 30, 5000)), 0);
  // "late" was stored first but stands last: the chain is sorted by time, and only equal times
  // keep their store order.
  EXPECT_EQ(chain(), (std::vector<std::string>{"eq1", "eq2", "late"}));
  ASSERT_EQ(esiCacheStoreObj(cache_, obj("new1", 20, 7000)), 0);  // 110 > 100: one eviction
  EXPECT_FALSE(present("eq1"));
  EXPECT_TRUE(present("eq2"));
  // 80 are stored and 70 come in. Without eq2 the total is 120, still too much; new1 expires at
  // 7000, before late at 9000, and its removal leaves exactly 100.
  ASSERT_EQ(esiCacheStoreObj(cache_, obj("new2", 70, 8000)), 0);  // 150: eq2, then new1
  EXPECT_FALSE(present("eq2"));
  EXPECT_FALSE(present("new1"));
  EXPECT_EQ(chain(), (std::vector<std::string>{"new2", "late"}));
  EXPECT_EQ(esiCacheGetSize(cache_), 100);
  EXPECT_EQ(esiCacheGetEvictions(cache_), 3u);
  EXPECT_TRUE(plugin_.has(ESI_LOG_DEBUG, "ESI: esiCacheStoreObj: evicting 'eq1'"));
}

TEST_F(EsiCacheTest, AnObjectAsLargeAsTheLimitFitsAndOneByteMoreDoesNot) {
  make(100);
  TestObject* exact = obj("exact", 100, 5000);
  EXPECT_EQ(esiCacheStoreObj(cache_, exact), 0);
  TestObject* over = obj("over", 101, 5000);
  // An object larger than the whole limit is refused before any eviction, since emptying the cache
  // would not make room for it.
  EXPECT_EQ(esiCacheStoreObj(cache_, over), -1);
  EXPECT_EQ(over->refs, 1);  // the cache took nothing
  EXPECT_TRUE(present("exact"));  // and evicted nothing for it
  EXPECT_TRUE(plugin_.has(ESI_LOG_DEBUG, "ESI: esiCacheStoreObj: object 'over' too big for cache: 101 > 100"));
}

TEST_F(EsiCacheTest, NoLimitAtZeroOrBelow) {
  // Zero and negative limits down to the smallest 32-bit value mean no limit. Twenty objects of 1
  // << 20 then add up without one eviction.
  for (int64_t limit : {int64_t{0}, int64_t{-1}, int64_t{-2147483648LL}}) {
    make(limit);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(esiCacheStoreObj(cache_, obj("k" + std::to_string(i), 1 << 20, 5000)), 0);
    EXPECT_EQ(esiCacheGetSize(cache_), 20LL << 20);
    EXPECT_EQ(esiCacheGetEvictions(cache_), 0u);
    esiCacheDestroy(cache_);
    cache_ = nullptr;
  }
}

// Entries without an expiration time are never evicted, so a full cache of
// them refuses the next object instead of growing past its limit.
TEST_F(EsiCacheTest, EntriesThatNeverExpireAreNotEvicted) {
  make(50, true, false);
  ASSERT_EQ(esiCacheStoreObj(cache_, obj("n1", 30, 0)), 0);
  // 30 + 30 exceeds 50 and the chain holds nothing to evict, so the store fails and the first
  // entry stays.
  EXPECT_EQ(esiCacheStoreObj(cache_, obj("n2", 30, 0)), -1);
  EXPECT_TRUE(present("n1"));
  EXPECT_EQ(esiCacheGetSize(cache_), 30);
}

TEST_F(EsiCacheTest, NewLimitAppliesAtTheNextStore) {
  make(0);
  for (int i = 0; i < 4; ++i) esiCacheStoreObj(cache_, obj("k" + std::to_string(i), 25, 5000 + i));
  esiCacheSetMaxSize(cache_, 60);
  EXPECT_EQ(esiCacheGetMaxSize(cache_), 60);
  EXPECT_EQ(esiCacheGetSize(cache_), 100);  // nothing evicted at once
  // The store brings 100 + 10 = 110 against the new limit of 60. Dropping k0 gives 85 and dropping
  // k1 gives 60, which fits exactly.
  ASSERT_EQ(esiCacheStoreObj(cache_, obj("k4", 10, 9000)), 0);
  EXPECT_EQ(chain(), (std::vector<std::string>{"k2", "k3", "k4"}));
}

TEST_F(EsiCacheTest, LookupsExpireByTheClockTheyRefresh) {
  make(0);
  ASSERT_EQ(esiCacheStoreObj(cache_, obj("now", 1, 1000)), 0);
  ASSERT_EQ(esiCacheStoreObj(cache_, obj("later", 1, 1001)), 0);
  // An expiration time of 0 means that the entry does not expire, which is why it survives both
  // sweeps below.
  ASSERT_EQ(esiCacheStoreObj(cache_, obj("never", 1, 0)), 0);
  fakeNow = 5000;
  // Stores alone never read the clock: nothing has expired yet.
  ASSERT_EQ(esiCacheStoreObj(cache_, obj("more", 1, 6000)), 0);
  EXPECT_TRUE(present("now"));
  fakeNow = 1000;
  // Even a lookup that finds nothing refreshes the clock and removes what is due. At 1000 that is
  // the entry with time 1000, while the one with 1001 stays.
  EXPECT_EQ(esiCacheObtainObj(cache_, "absent"), nullptr);
  EXPECT_FALSE(present("now"));  // expires at the current time
  EXPECT_TRUE(present("later"));
  EXPECT_EQ(esiCacheGetExpirations(cache_), 1u);
  fakeNow = 1001;
  EXPECT_EQ(esiCacheObtainObj(cache_, "later"), nullptr);
  EXPECT_TRUE(present("never"));
  EXPECT_EQ(esiCacheGetExpirations(cache_), 2u);
  EXPECT_TRUE(plugin_.has(ESI_LOG_DEBUG, "ESI: esiCacheRemoveExpiredObjs: 'later' expired"));
}

TEST_F(EsiCacheTest, ACacheWithoutExpirationsNeverExpires) {
  make(0, true, false);
  ASSERT_EQ(esiCacheStoreObj(cache_, obj("a", 1, 1)), 0);  // its time is not asked for
  fakeNow = 999999;
  EXPECT_NE(esiCacheObtainObj(cache_, "a"), nullptr);
  // The lookup's reference is returned through the fixture's own pointer to the same object, the
  // last one made.
  esiCacheReleaseObj(cache_, mine_.back());
  EXPECT_TRUE(chain().empty());
}

TEST_F(EsiCacheTest, GroupInvalidationRemovesEveryMember) {
  make(0);
  TestObject* news = obj("news", 1, 5000, {"news"});
  TestObject* both = obj("both", 1, 5000, {"news", "sport"});
  TestObject* sport = obj("sport", 1, 5000, {"sport"});
  TestObject* none = obj("none", 1, 5000);
  for (TestObject* o : {news, both, sport, none}) ASSERT_EQ(esiCacheStoreObj(cache_, o), 0);
  // Groups come into being with their first member, so two distinct ids make two groups however
  // many objects name them.
  EXPECT_EQ(cache_->groups->count, 2);

  esiCacheInvalidateGroup(cache_, "news");
  EXPECT_FALSE(present("news"));
  EXPECT_FALSE(present("both"));
  EXPECT_TRUE(present("sport"));
  EXPECT_TRUE(present("none"));
  EXPECT_EQ(esiCacheGetInvalidations(cache_), 1u);
  EXPECT_EQ(esiCacheGetInvalidatedObjs(cache_), 2u);
  EXPECT_EQ(cache_->groups->count, 1);  // news is gone; sport keeps its last member
  EXPECT_EQ(esiListCount(both->dependencyIds), 0);  // its refs left with it
  EXPECT_EQ(both->refs, 1);

  esiCacheInvalidateGroup(cache_, "sport");
  EXPECT_FALSE(present("sport"));
  EXPECT_EQ(cache_->groups->count, 0);
  // An unknown group still counts as an invalidation, which makes three calls, but adds no removed
  // object: news took two and sport one.
  esiCacheInvalidateGroup(cache_, "nobody");
  EXPECT_EQ(esiCacheGetInvalidations(cache_), 3u);
  EXPECT_EQ(esiCacheGetInvalidatedObjs(cache_), 3u);
  EXPECT_TRUE(plugin_.has(ESI_LOG_DEBUG, "ESI: esiCacheInvalidateGroup: 'nobody' not found"));
  EXPECT_EQ(esiCacheGetSize(cache_), 1);
}

TEST_F(EsiCacheTest, AnEntryNamingAnIdTwiceJoinsTwiceAndLeavesOnce) {
  make(0);
  TestObject* twice = obj("twice", 1, 5000, {"g", "g"});
  ASSERT_EQ(esiCacheStoreObj(cache_, twice), 0);
  EsiGroup* g = static_cast<EsiGroup*>(esiHashGet(cache_->groups, "g", esiHashString("g")));
  ASSERT_NE(g, nullptr);
  // Both mentions of the id are recorded, so the group lists the same entry twice. Invalidation
  // must drop both memberships but remove the entry, and give up the cache's reference, just once.
  EXPECT_EQ(g->refCount, 2);
  EXPECT_EQ(esiListCount(g->members), 2);
  esiCacheInvalidateGroup(cache_, "g");
  EXPECT_EQ(esiCacheGetInvalidatedObjs(cache_), 1u);
  EXPECT_EQ(cache_->groups->count, 0);
  EXPECT_EQ(twice->refs, 1);
}

TEST_F(EsiCacheTest, StoringUnderAnExistingKeySupersedesTheOldEntry) {
  make(0);
  TestObject* old = obj("k", 10, 2000, {"oldgroup"});
  TestObject* fresh = obj("k", 25, 3000, {"newgroup"});
  ASSERT_EQ(esiCacheStoreObj(cache_, old), 0);
  ASSERT_EQ(esiCacheStoreObj(cache_, fresh), 0);
  EXPECT_TRUE(plugin_.has(ESI_LOG_DEBUG, "ESI: esiCacheEleAddToObjHT: replacing 'k'"));
  EXPECT_EQ(old->refs, 1);  // lost the cache's reference
  EXPECT_EQ(old->ele, nullptr);
  EXPECT_EQ(fresh->refs, 2);
  EXPECT_EQ(esiCacheGetSize(cache_), 25);  // its size left with it
  EXPECT_EQ(chain(), std::vector<std::string>{"k"});
  EXPECT_EQ(cache_->objects->count, 1);
  // Had the old entry's membership stayed behind, this call could still reach it; the new object
  // under the same key has to survive.
  esiCacheInvalidateGroup(cache_, "oldgroup");  // its groups too
  EXPECT_EQ(esiCacheObtainObj(cache_, "k"), fresh);
  esiCacheReleaseObj(cache_, fresh);
  esiCacheInvalidateGroup(cache_, "newgroup");
  EXPECT_EQ(esiCacheObtainObj(cache_, "k"), nullptr);
}

TEST_F(EsiCacheTest, InvalidateAllEmptiesEverythingAndKeepsTheBuckets) {
  make(0);
  for (int i = 0; i < 40; ++i) esiCacheStoreObj(cache_, obj("k" + std::to_string(i), 1, 5000, {"g"}));
  // Forty entries push the mask past 15, so the later comparison shows that clearing keeps the
  // grown table instead of going back to a smaller one.
  const int mask = cache_->objects->mask;
  EXPECT_GT(mask, 15);
  esiCacheInvalidateAll(cache_);
  EXPECT_EQ(cache_->objects->count, 0);
  EXPECT_EQ(cache_->groups->count, 0);
  EXPECT_TRUE(chain().empty());
  EXPECT_EQ(esiCacheGetSize(cache_), 0);
  EXPECT_EQ(cache_->objects->mask, mask);
  for (TestObject* o : mine_) EXPECT_EQ(o->refs, 1);
  // The same object can be stored again after the clear, because it lost its link to the old entry
  // and went back to one reference.
  ASSERT_EQ(esiCacheStoreObj(cache_, mine_.front()), 0);  // and takes new entries
  EXPECT_TRUE(present("k0"));
}

struct ScanLog {
  std::vector<std::string> visited;
  std::string removeKey;
  std::string stopAfter;
};

// Removing and continuing are separate bits in the result, so a visitor can remove an entry and go
// on, or keep it and stop.
int visitAll(void* obj, void* arg) {
  ScanLog* log = static_cast<ScanLog*>(arg);
  const std::string& key = static_cast<TestObject*>(obj)->key;
  log->visited.push_back(key);
  int r = key == log->removeKey ? kEsiScanRemove : 0;
  if (key != log->stopAfter) r |= kEsiScanContinue;
  return r;
}

TEST_F(EsiCacheTest, ScanVisitsTheChainInOrderRemovesAndStops) {
  make(0);
  esiCacheStoreObj(cache_, obj("c", 1, 3000));
  esiCacheStoreObj(cache_, obj("a", 1, 1000));
  esiCacheStoreObj(cache_, obj("forever", 1, 0));
  esiCacheStoreObj(cache_, obj("b", 1, 2000));
  // The objects were stored as c, a, b but are visited by time. Removing b in the middle must not
  // break the walk, so c is still reached.
  ScanLog all{{}, "b", ""};
  esiCacheScan(cache_, visitAll, &all);
  EXPECT_EQ(all.visited, (std::vector<std::string>{"a", "b", "c"}));  // never the entry without a time
  EXPECT_FALSE(present("b"));
  EXPECT_TRUE(present("forever"));
  // The second scan returns no continue bit at a, so c, the other entry left in the chain, is not
  // visited.
  ScanLog first{{}, "", "a"};
  esiCacheScan(cache_, visitAll, &first);
  EXPECT_EQ(first.visited, std::vector<std::string>{"a"});
}

TEST_F(EsiCacheTest, DumpListsEntriesAndTheirGroups) {
  make(0);
  esiCacheStoreObj(cache_, obj("page", 7, 4000, {"news"}));
  // Drops the lines logged by the store, so that the matches below can only come from the dump.
  plugin_.clear();
  esiCacheDump(cache_, "after store");
  EXPECT_TRUE(plugin_.has(ESI_LOG_DEBUG, "ESI: esiCacheDump: BEGIN testCache after store"));
  EXPECT_TRUE(plugin_.has(ESI_LOG_DEBUG, "   hash key: 'page'"));
  EXPECT_TRUE(plugin_.has(ESI_LOG_DEBUG, "      size           = 7"));
  EXPECT_TRUE(plugin_.has(ESI_LOG_DEBUG, "      -> group 'news'; refcnt=1"));
  EXPECT_TRUE(plugin_.has(ESI_LOG_DEBUG, "         page"));
  EXPECT_TRUE(plugin_.has(ESI_LOG_DEBUG, "ESI: esiCacheDump: END testCache after store"));
}

}  // namespace
