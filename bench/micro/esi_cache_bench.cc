// The ESI cache on a page's path: a lookup that hits, one that misses, and a
// store into a full cache (each store evicts the entry that expires soonest),
// on one thread and on several sharing the one cache and its lock.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include "esi/esi_cache.h"

namespace {

constexpr int kStored = 10000;
constexpr int kObjectSize = 1024;

struct Fragment {
  std::string key;
  int64_t expiration;
  int refs = 1;  // the benchmark's own; changed only under the cache lock
};

Fragment* of(void* obj) { return static_cast<Fragment*>(obj); }

EsiCacheCallbacks fragmentCallbacks() {
  EsiCacheCallbacks c{};
  c.getCacheId = [](void* obj) { return of(obj)->key.c_str(); };
  c.getSize = [](void*) { return int64_t{kObjectSize}; };
  c.getExpiration = [](void* obj) { return of(obj)->expiration; };
  c.incrRef = [](void* obj) { ++of(obj)->refs; };
  c.decrRef = [](void* obj) { --of(obj)->refs; };  // the benchmark keeps every fragment alive
  return c;
}

std::string keyOf(const char* kind, int i) { return "GET_HTTP_/shop/" + std::string(kind) + "/item.jsp_id=" + std::to_string(i); }

// kStored fragments that expire far in the future, stored once per process.
struct Filled {
  EsiCache* cache = esiCacheCreate("responseCache", fragmentCallbacks(), 0);
  std::vector<Fragment*> fragments;
  std::vector<std::string> missing;
  Filled() {
    for (int i = 0; i < kStored; ++i) {
      fragments.push_back(new Fragment{keyOf("stored", i), 4'000'000'000LL});
      esiCacheStoreObj(cache, fragments.back());
      missing.push_back(keyOf("absent", i));
    }
  }
};

Filled& filled() {
  static Filled f;
  return f;
}

void BM_EsiCacheLookupHit(benchmark::State& state) {
  Filled& f = filled();
  int i = state.thread_index() * 7919;
  for (auto _ : state) {
    void* obj = esiCacheObtainObj(f.cache, f.fragments[i++ % kStored]->key.c_str());
    if (obj == nullptr) {
      state.SkipWithError("a stored fragment was not found");
      break;
    }
    esiCacheReleaseObj(f.cache, obj);
  }
}
BENCHMARK(BM_EsiCacheLookupHit)->ThreadRange(1, 8)->UseRealTime();

void BM_EsiCacheLookupMiss(benchmark::State& state) {
  Filled& f = filled();
  int i = state.thread_index() * 7919;
  for (auto _ : state) {
    void* obj = esiCacheObtainObj(f.cache, f.missing[i++ % kStored].c_str());
    if (obj != nullptr) {
      state.SkipWithError("an absent fragment was found");
      break;
    }
  }
}
BENCHMARK(BM_EsiCacheLookupMiss)->ThreadRange(1, 8)->UseRealTime();

// Each thread stores its own fragments, each with a later time than the last,
// into a cache with room for half of all of them. The fragments of a thread
// index are made once and kept for later runs (the cache may still hold them).
void BM_EsiCacheStore(benchmark::State& state) {
  static constexpr int kPerThread = 4096;
  static constexpr int kMaxThreads = 8;
  static EsiCache* cache = esiCacheCreate("responseCache", fragmentCallbacks(), 0);
  static std::atomic<int64_t> clock{1'000'000};
  static std::vector<Fragment*> fragments[kMaxThreads];
  if (state.thread_index() >= kMaxThreads) {
    state.SkipWithError("more threads than fragment sets");
    return;
  }
  if (state.thread_index() == 0) esiCacheSetMaxSize(cache, int64_t{kPerThread} / 2 * state.threads() * kObjectSize);
  std::vector<Fragment*>& mine = fragments[state.thread_index()];
  for (int i = static_cast<int>(mine.size()); i < kPerThread; ++i)
    mine.push_back(new Fragment{keyOf(("t" + std::to_string(state.thread_index())).c_str(), i), 0});
  int i = 0;
  for (auto _ : state) {
    Fragment* fragment = mine[i++ % kPerThread];
    // Only this thread stores it, and the cache reads the time only while storing.
    fragment->expiration = clock.fetch_add(1, std::memory_order_relaxed);
    if (esiCacheStoreObj(cache, fragment) != 0) {
      state.SkipWithError("a store was refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EsiCacheStore)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
