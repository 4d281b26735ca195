// EsiCache: a thread-safe cache of reference-counted objects that it knows
// only through callbacks (key, size, expiration, dependency ids, references).
// The ESI processor keeps two: the responses of pages and fragments, and the
// cache-id rules of URLs.
//
// Entries are found by key in a hash table, kept in an expiration chain
// sorted by time (equal times in insertion order) and joined to one group per
// dependency id, so that one invalidation removes every entry naming the id.
// A size limit is kept by evicting the entries that expire soonest; expired
// entries leave lazily, on lookups, measured by the ESI clock those lookups
// refresh.
//
// Locking: one lock per cache guards entries, groups, chain, size and
// counters. incrRef and decrRef run under it, so an object's destructor runs
// there too and must never call back into a cache. The limit is read and
// written without the lock (an atomic).
//
// References: the cache holds one on each object from store to removal; each
// successful esiCacheObtainObj adds one that esiCacheReleaseObj gives back.
#pragma once

#include <atomic>
#include <cstdint>

#include "esi/esi_hash.h"
#include "esi/esi_list.h"
#include "esi/esi_lock.h"
#include "platform/thread_shard.h"

struct EsiCache;
struct EsiCacheEle;
struct EsiGroup;

// One dependency id of one object. Made when the object's headers are
// parsed; joins the id's group while its object is in a cache. An object's
// list of refs destroys the refs left in it with esiGroupRefDestroy.
struct EsiGroupRef {
  char* id;
  EsiGroup* group;        // null until the entry joins it
  EsiListEle* memberEle;  // the entry's element in the group's member list
};

struct EsiCacheCallbacks {
  const char* (*getCacheId)(void* obj);      // the key, owned by the object
  int64_t (*getSize)(void* obj);             // null: every object has size 0
  EsiList* (*getDependencyIds)(void* obj);   // of EsiGroupRef; null: the cache has no groups
  int64_t (*getExpiration)(void* obj);       // seconds since 1970, 0 for none; null: nothing expires
  void (*incrRef)(void* obj);
  void (*decrRef)(void* obj);                // destroys the object when its count drops below 1
  EsiCacheEle* (*getCacheEle)(void* obj);    // the object's back-reference to its entry
  void (*setCacheEle)(void* obj, EsiCacheEle* ele);
};

struct EsiCacheEle {
  EsiCache* cache;
  void* obj;
  const char* key;  // from getCacheId
  uint32_t hash;
  int64_t size;
  int64_t expiration;       // 0: never expires, not in the chain
  EsiListEle* expirationEle;
  bool inObjectsTable;
  bool inCache;
};

struct EsiGroup {
  char* id;
  uint32_t hash;
  EsiCache* cache;
  int refCount;      // member entries plus pins
  EsiList* members;  // of EsiCacheEle, unordered
};

struct alignas(kCacheLine) EsiMissShard {
  std::atomic<uint32_t> count;
};

struct EsiCache {
  const char* name;
  EsiLock* lock;
  EsiHashTable* objects;  // key -> EsiCacheEle
  EsiHashTable* groups;   // dependency id -> EsiGroup
  EsiList* expirationChain;
  EsiCacheCallbacks callbacks;
  std::atomic<int64_t> size;     // bytes held: changed under the lock, read without it
  std::atomic<int64_t> maxSize;  // bytes; 0 or less: no limit
  // The objects table's count: changed under the lock, read without it, so
  // that a lookup in an empty cache (most pages store no rules) takes no
  // lock and hashes nothing.
  std::atomic<int> entries;
  uint32_t hits;
  uint32_t expirations;
  uint32_t evictions;
  uint32_t invalidations;       // group invalidations asked
  uint32_t invalidatedObjs;     // entries removed by group invalidation
  // Misses, also counted by lookups that take no lock (every page in an
  // empty cache): per thread shard, apart from the fields those lookups read.
  EsiMissShard misses[kThreadShards];
};

// Null when any part cannot be made (nothing is left behind).
EsiCache* esiCacheCreate(const char* name, const EsiCacheCallbacks& callbacks, int64_t maxSize);
// Empties the cache and frees it; accepts null. The processor's own caches
// live as long as the process.
void esiCacheDestroy(EsiCache* cache);

// The object stored under key with one more reference, or null.
void* esiCacheObtainObj(EsiCache* cache, const char* key);
// True, with the miss counted, when the cache holds nothing, so that a
// lookup of any key would miss: the caller need not make its key.
bool esiCacheMissIfEmpty(EsiCache* cache);
void esiCacheReleaseObj(EsiCache* cache, void* obj);

// 0 when stored (an entry with the same key leaves the cache), -1 when the
// entry cannot be made, the object is larger than the limit, or room cannot
// be made because the entries left never expire.
int esiCacheStoreObj(EsiCache* cache, void* obj);

void esiCacheInvalidateGroup(EsiCache* cache, const char* id);
void esiCacheInvalidateAll(EsiCache* cache);

// Visits the entries of the expiration chain in order. Bit 1 of visit's
// result removes the entry just visited; the scan goes on only while bit 2
// is set. Runs under the cache lock: visit must not call into a cache.
constexpr int kEsiScanRemove = 1;
constexpr int kEsiScanContinue = 2;
void esiCacheScan(EsiCache* cache, int (*visit)(void* obj, void* arg), void* arg);

// The new limit applies at the next store; nothing is evicted at once.
void esiCacheSetMaxSize(EsiCache* cache, int64_t bytes);
int64_t esiCacheGetMaxSize(EsiCache* cache);
int64_t esiCacheGetSize(EsiCache* cache);

uint32_t esiCacheGetHits(EsiCache* cache);
uint32_t esiCacheGetMisses(EsiCache* cache);
uint32_t esiCacheGetExpirations(EsiCache* cache);
uint32_t esiCacheGetEvictions(EsiCache* cache);
uint32_t esiCacheGetInvalidations(EsiCache* cache);
uint32_t esiCacheGetInvalidatedObjs(EsiCache* cache);
void esiCacheResetCounters(EsiCache* cache);

// Lists every entry with its groups at DEBUG, for diagnosis.
void esiCacheDump(EsiCache* cache, const char* label);

// A ref for one dependency id (the id is copied); null when no memory.
EsiGroupRef* esiGroupRefCreate(const char* id);
// Frees the ref; one still joined to a group leaves it, which needs the
// group's cache lock held (only the cache itself does that).
void esiGroupRefDestroy(EsiGroupRef* ref);
