/*
 * Keeps reference-counted objects under string keys, with a size limit, expiry and invalidation by
 * dependency id. A store wraps the object in an entry, evicts those that expire soonest until it
 * fits, and links it into the objects table, the expiration chain and its groups;
 * esiCacheEleRemove undoes all these links. A lookup drops what has expired, then hands out the
 * object with an extra reference, which the caller gives back through esiCacheReleaseObj. One lock
 * per cache guards these structures and the plain counters; size, limit, entry count and misses
 * are atomics, readable without it.
 */
#include "esi/esi_cache.h"

#include <cstring>
#include <new>

#include "esi/esi_clock.h"
#include "esi/esi_settings.h"
#include "esi/esi_string.h"

namespace {

// Misses are spread over shards by thread and need no lock, so that a lookup in an empty cache
// never has to take it. Relaxed order is enough because nothing else is deduced from the count.
void countMiss(EsiCache* cache) { cache->misses[threadShard()].count.fetch_add(1, std::memory_order_relaxed); }

void resetMisses(EsiCache* cache) {
  for (EsiMissShard& shard : cache->misses) shard.count.store(0, std::memory_order_relaxed);
}

const char* keyOf(const EsiCacheEle* ele) { return esiPrintable(ele->key); }

// Called with the cache locked, once no reference counts on the group any more. The group leaves
// the table first, while its id can still be used to find the node.
void esiGroupDestroy(EsiGroup* group) {
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: esiGroupDestroy: destroying '%s'", group->id);
  // A no-op when the groups table is being cleared (its nodes are detached).
  esiHashPut(group->cache->groups, group->id, group->hash, nullptr);
  esiListDestroy(group->members);
  esiFree(group->id);
  esiFree(group);
}

void destroyGroupValue(void* value) { esiGroupDestroy(static_cast<EsiGroup*>(value)); }

// Compares instead of subtracting, since the difference of two 64-bit times could overflow, and
// would be cut when returned as an int.
int compareExpiration(const void* a, const void* b) {
  const int64_t x = static_cast<const EsiCacheEle*>(a)->expiration;
  const int64_t y = static_cast<const EsiCacheEle*>(b)->expiration;
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Needs no lock, as it only asks the callbacks about the object and links nothing. An object
// without a cache id gets no entry. The memory comes raw from esiMalloc, so a field added to
// EsiCacheEle must be set here too.
EsiCacheEle* esiCacheEleCreate(EsiCache* cache, void* obj) {
  const char* key = cache->callbacks.getCacheId(obj);
  if (key == nullptr) return nullptr;
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: esiCacheEleCreate: '%s'", key);
  EsiCacheEle* ele = static_cast<EsiCacheEle*>(esiMalloc(sizeof(EsiCacheEle)));
  if (ele == nullptr) return nullptr;
  ele->cache = cache;
  ele->obj = obj;
  // The pointer is kept, not copied: the string from getCacheId must stay valid and unchanged as
  // long as the entry is in the cache.
  ele->key = key;
  ele->hash = esiHashString(key);
  const int64_t size = cache->callbacks.getSize != nullptr ? cache->callbacks.getSize(obj) : 0;
  // A negative size counts as 0, so that an entry can never lower the total when it is added.
  ele->size = size > 0 ? size : 0;
  ele->expiration = cache->callbacks.getExpiration != nullptr ? cache->callbacks.getExpiration(obj) : 0;
  ele->expirationEle = nullptr;
  ele->inObjectsTable = false;
  ele->inCache = false;
  return ele;
}

void esiCacheEleRemove(EsiCacheEle* ele);

void esiCacheEleDestroy(EsiCacheEle* ele) {
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
    cb->logDebug("ESI: esiCacheEleDestroy: '%s': %p", keyOf(ele), static_cast<void*>(ele));
  // The table, chain and groups hold bare pointers to the entry, so it must be unlinked before its
  // memory goes. For an entry that is not in the cache this does nothing.
  esiCacheEleRemove(ele);
  esiFree(ele);
}

void destroyEleValue(void* value) { esiCacheEleDestroy(static_cast<EsiCacheEle*>(value)); }

void esiCacheEleRemoveFromGroups(EsiCacheEle* ele) {
  EsiCache* cache = ele->cache;
  if (cache->callbacks.getDependencyIds == nullptr) return;
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
    cb->logDebug("ESI: esiCacheEleRemoveFromGroups: removing '%s' from groups", keyOf(ele));
  // The references belong to the object's own list. Popping and destroying each one takes the
  // entry out of that group, frees the group if it was the last member, and leaves the list empty.
  EsiList* refs = cache->callbacks.getDependencyIds(ele->obj);
  if (refs == nullptr) return;
  while (esiListCount(refs) > 0) esiGroupRefDestroy(static_cast<EsiGroupRef*>(esiListPop(refs)));
}

// Cache locked, after every change of the objects table.
void noteEntries(EsiCache* cache) { cache->entries.store(cache->objects->count, std::memory_order_relaxed); }

// Cache locked. Leaves every structure of the cache; the object loses the
// cache's reference last, so its destructor finds nothing of it in the cache.
void esiCacheEleRemove(EsiCacheEle* ele) {
  if (!ele->inCache) return;
  EsiCache* cache = ele->cache;
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: esiCacheEleRemove: removing '%s'", keyOf(ele));
  cache->size.fetch_sub(ele->size, std::memory_order_relaxed);
  if (ele->inObjectsTable) {
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
      cb->logDebug("ESI: esiCacheEleRemoveFromObjHT: '%s'", keyOf(ele));
    EsiHashNode** link = esiFindEntry(cache->objects, ele->key, ele->hash, nullptr);
    // Finds nothing while esiHashClear is running, as the nodes are detached by then. The
    // comparison of the value keeps a different entry under the same key from being removed.
    if (*link != nullptr && (*link)->value == ele) esiHashPut(cache->objects, ele->key, ele->hash, nullptr);
    ele->inObjectsTable = false;
    noteEntries(cache);
  }
  if (ele->expirationEle != nullptr) {
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
      cb->logDebug("ESI: esiCacheEleRemoveFromExpirationChain: removing '%s'; expirationEle = '%p'", keyOf(ele),
                   static_cast<void*>(ele->expirationEle));
    esiListRemove(cache->expirationChain, ele->expirationEle);
    ele->expirationEle = nullptr;
  }
  esiCacheEleRemoveFromGroups(ele);
  // Cleared before the callbacks below, so that a second removal of the same entry returns at its
  // first line and neither the size nor the reference is taken off twice.
  ele->inCache = false;
  // The object's link back is cleared only if it still names this entry. A cache that sets
  // getCacheEle must therefore set setCacheEle as well.
  if (cache->callbacks.getCacheEle != nullptr && cache->callbacks.getCacheEle(ele->obj) == ele)
    cache->callbacks.setCacheEle(ele->obj, nullptr);
  // This may be the last reference, and the key may live in the object. The callers therefore do
  // nothing more with the entry than free it.
  cache->callbacks.decrRef(ele->obj);
}

// Cache locked. Puts the entry under its key; an entry already there for the
// key is superseded: its table flag is cleared first so that its removal
// leaves the new node alone.
bool esiCacheEleAddToObjHT(EsiCacheEle* ele) {
  EsiCache* cache = ele->cache;
  if (ele->inObjectsTable) return true;
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
    cb->logDebug("ESI: esiCacheEleAddToObjHT: adding '%s'", keyOf(ele));
  // Passing the entry makes esiFindEntry add a node if the key has none; passing nullptr, as in
  // esiCacheEleRemove, only looks. Null here means that the node could not be made, and nothing
  // has changed yet.
  EsiHashNode** link = esiFindEntry(cache->objects, ele->key, ele->hash, ele);
  if (link == nullptr) return false;
  EsiHashNode* node = *link;
  EsiCacheEle* replaced = node->value != ele ? static_cast<EsiCacheEle*>(node->value) : nullptr;
  // The key pointer is switched along with the value, because the old one came from the replaced
  // object, which may be gone after the removal below.
  node->key = ele->key;
  node->value = ele;
  ele->inObjectsTable = true;
  if (replaced != nullptr) {
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
      cb->logDebug("ESI: esiCacheEleAddToObjHT: replacing '%s'", keyOf(replaced));
    replaced->inObjectsTable = false;
    esiCacheEleRemove(replaced);
    esiFree(replaced);
  }
  noteEntries(cache);
  return true;
}

bool esiCacheEleAddToExpirationChain(EsiCacheEle* ele) {
  // 0 means that the entry never expires. It stays out of the chain, so it is neither expired nor
  // evicted for room, and that counts as success.
  if (ele->expiration == 0) return true;
  ele->expirationEle = esiListInsertOrdered(ele->cache->expirationChain, ele);
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
    cb->logDebug("ESI: esiCacheEleAddToExpirationChain: adding '%s'; expirationEle = '%p'", keyOf(ele),
                 static_cast<void*>(ele->expirationEle));
  return ele->expirationEle != nullptr;
}

// The group of the id, made when it does not exist yet.
EsiGroup* esiGroupGet(EsiCache* cache, const char* id) {
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: esiGroupGet: getting '%s'", id);
  const uint32_t hash = esiHashString(id);
  if (EsiGroup* group = static_cast<EsiGroup*>(esiHashGet(cache->groups, id, hash))) return group;
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: esiGroupCreate: '%s'", id);
  EsiGroup* group = static_cast<EsiGroup*>(esiMalloc(sizeof(EsiGroup)));
  if (group == nullptr) return nullptr;
  group->id = esiStrdup(id);
  group->hash = hash;
  group->cache = cache;
  // A new group starts without members and already sits in the table, so the caller has to add one
  // or destroy it; esiGroupAddMember does either.
  group->refCount = 0;
  group->members = esiListCreate(nullptr, nullptr);
  if (group->id == nullptr || group->members == nullptr ||
      esiFindEntry(cache->groups, group->id, hash, group) == nullptr) {
    esiListDestroy(group->members);
    esiFree(group->id);
    esiFree(group);
    return nullptr;
  }
  return group;
}

bool esiGroupAddMember(EsiGroup* group, EsiCacheEle* ele, EsiGroupRef* ref) {
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
    cb->logDebug("ESI: esiGroupAddMember: adding '%s' to '%s'", keyOf(ele), group->id);
  EsiListEle* member = esiListAppend(group->members, ele);
  if (member == nullptr) {
    // Only a group just made by esiGroupGet has a count of 0 here. One with members stays, as
    // their references still point to it.
    if (group->refCount < 1) esiGroupDestroy(group);
    return false;
  }
  ++group->refCount;
  // The reference remembers its node in the member list, so that esiGroupRefDestroy can unlink it
  // without a search.
  ref->group = group;
  ref->memberEle = member;
  return true;
}

bool esiCacheEleAddToGroups(EsiCacheEle* ele) {
  EsiCache* cache = ele->cache;
  if (cache->callbacks.getDependencyIds == nullptr) return true;
  EsiList* refs = cache->callbacks.getDependencyIds(ele->obj);
  if (refs == nullptr) return true;
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
    cb->logDebug("ESI: esiCacheEleAddToGroups: adding '%s' to groups", keyOf(ele));
  for (EsiListEle* e = esiListFirst(refs); e != nullptr; e = esiListNext(e)) {
    EsiGroupRef* ref = static_cast<EsiGroupRef*>(esiListData(e));
    // Already bound to a group; adding it again would list the entry twice and lose the first
    // node.
    if (ref->group != nullptr) continue;
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
      cb->logDebug("ESI: esiCacheEleAddToGroups: adding '%s' to group '%s'", keyOf(ele), ref->id);
    EsiGroup* group = esiGroupGet(cache, ref->id);
    // The groups joined so far are left as they are: esiCacheEleAdd answers the failure with
    // esiCacheEleRemove, which takes the entry out of them.
    if (group == nullptr || !esiGroupAddMember(group, ele, ref)) return false;
  }
  return true;
}

// Cache locked. An entry that cannot be put everywhere it belongs is not
// kept: one missing from its groups would survive their invalidation.
bool esiCacheEleAdd(EsiCacheEle* ele) {
  EsiCache* cache = ele->cache;
  if (ele->inCache) return true;
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: esiCacheEleAdd: adding '%s'", keyOf(ele));
  // Taken before the table is touched: if the same object is stored again, removing its old entry
  // gives up a reference, and this one keeps the object alive.
  cache->callbacks.incrRef(ele->obj);
  if (!esiCacheEleAddToObjHT(ele)) {
    cache->callbacks.decrRef(ele->obj);
    return false;
  }
  // Set, and the size added, before the steps that can still fail, because esiCacheEleRemove skips
  // entries without the flag and subtracts the size. If one does fail, an entry that was
  // superseded under the key is already gone, so the key is left empty.
  ele->inCache = true;
  cache->size.fetch_add(ele->size, std::memory_order_relaxed);
  if (!esiCacheEleAddToExpirationChain(ele) || !esiCacheEleAddToGroups(ele)) {
    esiCacheEleRemove(ele);
    return false;
  }
  if (cache->callbacks.setCacheEle != nullptr) cache->callbacks.setCacheEle(ele->obj, ele);
  return true;
}

void esiCacheRemoveExpiredObjs(EsiCache* cache) {
  const int64_t now = esiClockNow();
  // The chain runs from the earliest expiration to the latest, so the first entry still valid ends
  // the search. At time 100, entries for 90 and 100 go and one for 130 stops the loop. Each pass
  // takes the first node off the chain, hence the fresh esiListFirst.
  while (EsiListEle* first = esiListFirst(cache->expirationChain)) {
    EsiCacheEle* ele = static_cast<EsiCacheEle*>(esiListData(first));
    if (ele->expiration > now) break;
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
      cb->logDebug("ESI: esiCacheRemoveExpiredObjs: '%s' expired", keyOf(ele));
    esiCacheEleDestroy(ele);
    ++cache->expirations;
  }
}

// For the counters that are plain integers changed under the lock; the pointer to member says
// which one to read.
uint32_t readCounter(EsiCache* cache, const uint32_t EsiCache::*counter) {
  EsiLockHold hold(cache->lock, "cacheGetCounter");
  return cache->*counter;
}

}  // namespace

EsiCache* esiCacheCreate(const char* name, const EsiCacheCallbacks& callbacks, int64_t maxSize) {
  EsiCache* cache = new (std::nothrow) EsiCache;
  if (cache == nullptr) {
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_ERROR)) cb->logError("ESI: esiMalloc: malloc failure");
    return nullptr;
  }
  // Only the pointer is kept, so the name must outlive the cache.
  cache->name = name;
  cache->lock = esiLockCreate(name);
  cache->objects = esiHashCreate(destroyEleValue);
  cache->groups = esiHashCreate(destroyGroupValue);
  cache->expirationChain = esiListCreate(compareExpiration, nullptr);
  if (cache->lock == nullptr || cache->objects == nullptr || cache->groups == nullptr ||
      cache->expirationChain == nullptr) {
    esiLockDestroy(cache->lock);
    esiHashDestroy(cache->objects);
    esiHashDestroy(cache->groups);
    esiListDestroy(cache->expirationChain);
    delete cache;
    return nullptr;
  }
  // Copied, so the caller's structure may go. getCacheId, incrRef and decrRef are called without a
  // check and must be set; getSize, getExpiration, getDependencyIds and getCacheEle may be null.
  // Without getSize every entry counts as 0 bytes and the size limit has no effect.
  cache->callbacks = callbacks;
  cache->size.store(0, std::memory_order_relaxed);
  cache->maxSize.store(maxSize, std::memory_order_relaxed);
  cache->entries.store(0, std::memory_order_relaxed);
  cache->hits = cache->expirations = cache->evictions = 0;
  resetMisses(cache);
  cache->invalidations = cache->invalidatedObjs = 0;
  return cache;
}

void esiCacheDestroy(EsiCache* cache) {
  if (cache == nullptr) return;
  // Gives up the cache's references while the groups and the chain still exist, since removing an
  // entry uses both. No other thread may use the cache any more, as its lock is destroyed too.
  esiCacheInvalidateAll(cache);
  esiHashDestroy(cache->objects);
  esiHashDestroy(cache->groups);
  esiListDestroy(cache->expirationChain);
  esiLockDestroy(cache->lock);
  delete cache;
}

bool esiCacheMissIfEmpty(EsiCache* cache) {
  // Seeing an entry stored a moment ago or not is the lookup's order
  // against the store either way; an empty cache has nothing to expire.
  if (cache->entries.load(std::memory_order_relaxed) != 0) return false;
  // The miss is counted here, so a caller that gets true must not count it again.
  countMiss(cache);
  return true;
}

void* esiCacheObtainObj(EsiCache* cache, const char* key) {
  if (esiCacheMissIfEmpty(cache)) return nullptr;
  const uint32_t hash = esiHashString(key);
  // Without getExpiration every entry has expiration 0, so both the clock and the sweep can be
  // skipped. The clock is refreshed and the key hashed before the lock is taken, to hold it for
  // less time.
  const bool expires = cache->callbacks.getExpiration != nullptr;
  if (expires) esiClockRefresh();
  EsiLockHold hold(cache->lock, "cacheObtainObj");
  if (expires) esiCacheRemoveExpiredObjs(cache);
  EsiCacheEle* ele = static_cast<EsiCacheEle*>(esiHashGet(cache->objects, key, hash));
  if (ele == nullptr) {
    countMiss(cache);
    return nullptr;
  }
  // Taken under the lock, before another thread can remove the entry and with it the cache's
  // reference. The object then stays usable after being evicted or invalidated, until the caller
  // releases it.
  cache->callbacks.incrRef(ele->obj);
  ++cache->hits;
  return ele->obj;
}

void esiCacheReleaseObj(EsiCache* cache, void* obj) {
  // The object need not be in the cache any more. The lock is held because every reference the
  // cache code takes or gives up is counted under it.
  EsiLockHold hold(cache->lock, "cacheReleaseObj");
  cache->callbacks.decrRef(obj);
}

// Returns 0 when stored and -1 when not. The caller's own reference is untouched either way; the
// cache takes one for itself.
int esiCacheStoreObj(EsiCache* cache, void* obj) {
  EsiCacheEle* ele = esiCacheEleCreate(cache, obj);
  if (ele == nullptr) return -1;
  bool stored = false;
  {
    EsiLockHold hold(cache->lock, "cacheStoreObj");
    const int64_t maxSize = cache->maxSize.load(std::memory_order_relaxed);
    bool fits = true;
    // A limit of 0 or less means no limit.
    if (maxSize > 0) {
      if (ele->size > maxSize) {
        if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
          cb->logDebug("ESI: esiCacheStoreObj: object '%s' too big for cache: %lld > %lld", ele->key,
                       static_cast<long long>(ele->size), static_cast<long long>(maxSize));
        fits = false;
      }
      // With a limit of 1000, 900 in use and 300 to store, a victim of 150 leaves 750, still 50
      // too many; another of 100 leaves 650, and the new total is 950. An entry larger than the
      // whole limit is refused above, before anything is evicted for it.
      while (fits && cache->size.load(std::memory_order_relaxed) + ele->size > maxSize) {
        EsiListEle* first = esiListFirst(cache->expirationChain);
        if (first == nullptr) {
          // What is left never expires, so it is never evicted either.
          if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
            cb->logDebug("ESI: esiCacheStoreObj: no room for '%s': nothing left to evict", ele->key);
          fits = false;
          break;
        }
        EsiCacheEle* victim = static_cast<EsiCacheEle*>(esiListData(first));
        if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
          cb->logDebug("ESI: esiCacheStoreObj: evicting '%s'", keyOf(victim));
        esiCacheEleDestroy(victim);
        ++cache->evictions;
      }
    }
    stored = fits && esiCacheEleAdd(ele);
  }
  if (!stored) {
    // Plain esiFree is enough: the entry was either never linked or already unlinked by
    // esiCacheEleAdd.
    esiFree(ele);
    return -1;
  }
  return 0;
}

void esiCacheInvalidateGroup(EsiCache* cache, const char* id) {
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
    cb->logDebug("ESI: esiCacheInvalidateGroup: invalidating '%s' ...", id);
  const uint32_t hash = esiHashString(id);
  {
    EsiLockHold hold(cache->lock, "cacheInvalidateGroup");
    // Counts the requests, including those for a group that does not exist; invalidatedObjs counts
    // the entries removed.
    ++cache->invalidations;
    EsiGroup* group = static_cast<EsiGroup*>(esiHashGet(cache->groups, id, hash));
    if (group == nullptr) {
      if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
        cb->logDebug("ESI: esiCacheInvalidateGroup: '%s' not found", id);
      return;
    }
    // Pinned, so that the last member leaving does not free it mid-loop.
    ++group->refCount;
    while (EsiListEle* first = esiListFirst(group->members)) {
      esiCacheEleDestroy(static_cast<EsiCacheEle*>(esiListData(first)));
      ++cache->invalidatedObjs;
    }
    // A group of two members goes from 2 to 3 with the pin, down to 1 as they leave, and to 0
    // here, where it is destroyed.
    if (--group->refCount < 1) esiGroupDestroy(group);
  }
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
    cb->logDebug("ESI: esiCacheInvalidateGroup: done invalidating '%s'", id);
}

void esiCacheInvalidateAll(EsiCache* cache) {
  EsiLockHold hold(cache->lock, "cacheInvalidateAll");
  // Each entry is destroyed through destroyEleValue, which also takes it out of its groups and the
  // chain. The table therefore goes first, while those still exist. Objects held by callers live
  // on until they are released.
  esiHashClear(cache->objects);
  noteEntries(cache);
  esiHashClear(cache->groups);
  esiListRemoveAll(cache->expirationChain);
  cache->size.store(0, std::memory_order_relaxed);
}

// Walks the expiration chain, so objects are visited from the earliest expiration on and those
// with expiration 0 are not visited. The visitor runs with the cache locked. Its two result bits
// are independent: it can remove an object and stop, or remove it and go on.
void esiCacheScan(EsiCache* cache, int (*visit)(void* obj, void* arg), void* arg) {
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: esiCacheScan: beginning scan ...");
  {
    EsiLockHold hold(cache->lock, "cacheScan");
    EsiListEle* e = esiListFirst(cache->expirationChain);
    while (e != nullptr) {
      // Read before the visit, because removing the entry frees its node. The visitor must not
      // remove other entries itself, as this could be one of them.
      EsiListEle* next = esiListNext(e);
      EsiCacheEle* ele = static_cast<EsiCacheEle*>(esiListData(e));
      const int r = visit(ele->obj, arg);
      if ((r & kEsiScanRemove) != 0) esiCacheEleDestroy(ele);
      if ((r & kEsiScanContinue) == 0) break;
      e = next;
    }
  }
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: esiCacheScan: completed scan");
}

// Evicts nothing by itself: after lowering the limit the cache may stay above it until the next
// store makes room.
void esiCacheSetMaxSize(EsiCache* cache, int64_t bytes) { cache->maxSize.store(bytes, std::memory_order_relaxed); }

int64_t esiCacheGetMaxSize(EsiCache* cache) { return cache->maxSize.load(std::memory_order_relaxed); }

// Asked once per page for the free space: it is read without the lock,
// which only orders its changes with the table's.
// Asked for by every page (the free space): read without the lock.
int64_t esiCacheGetSize(EsiCache* cache) { return cache->size.load(std::memory_order_relaxed); }

uint32_t esiCacheGetHits(EsiCache* cache) { return readCounter(cache, &EsiCache::hits); }
// Adds up the shards without the lock, so misses counted meanwhile may or may not be included.
uint32_t esiCacheGetMisses(EsiCache* cache) {
  uint32_t sum = 0;
  for (const EsiMissShard& shard : cache->misses) sum += shard.count.load(std::memory_order_relaxed);
  return sum;
}
uint32_t esiCacheGetExpirations(EsiCache* cache) { return readCounter(cache, &EsiCache::expirations); }
uint32_t esiCacheGetEvictions(EsiCache* cache) { return readCounter(cache, &EsiCache::evictions); }
uint32_t esiCacheGetInvalidations(EsiCache* cache) { return readCounter(cache, &EsiCache::invalidations); }
uint32_t esiCacheGetInvalidatedObjs(EsiCache* cache) { return readCounter(cache, &EsiCache::invalidatedObjs); }

// Size and entry count are left alone, as they describe what is in the cache and the eviction and
// the empty-cache test depend on them.
void esiCacheResetCounters(EsiCache* cache) {
  EsiLockHold hold(cache->lock, "cacheResetCounters");
  cache->hits = cache->expirations = cache->evictions = 0;
  resetMisses(cache);
  cache->invalidations = cache->invalidatedObjs = 0;
}

void esiCacheDump(EsiCache* cache, const char* label) {
  const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG);
  // Returns before locking, so that the call costs next to nothing with debug logging off.
  // Otherwise the lock is held for the whole listing, which includes every member of every group
  // an entry belongs to.
  if (cb == nullptr) return;
  EsiLockHold hold(cache->lock, "cacheDump");
  cb->logDebug("ESI: esiCacheDump: BEGIN %s %s", cache->name, esiPrintable(label));
  cb->logDebug("     size = %lld", static_cast<long long>(cache->size.load(std::memory_order_relaxed)));
  EsiHashIter* iter = esiHashIterCreate(cache->objects);
  while (iter != nullptr && esiHashIterNext(iter) != nullptr) {
    const EsiCacheEle* ele = static_cast<const EsiCacheEle*>(esiHashIterValue(iter));
    cb->logDebug("   hash key: '%s'", esiHashIterKey(iter));
    cb->logDebug("   -> cache element: (%p)", static_cast<const void*>(ele));
    cb->logDebug("      key            = %s", keyOf(ele));
    cb->logDebug("      cache          = %p", static_cast<const void*>(ele->cache));
    cb->logDebug("      obj            = %p", ele->obj);
    cb->logDebug("      hash           = %u", ele->hash);
    cb->logDebug("      size           = %lld", static_cast<long long>(ele->size));
    cb->logDebug("      expiration     = %lld", static_cast<long long>(ele->expiration));
    cb->logDebug("      expirationEle  = %p", static_cast<const void*>(ele->expirationEle));
    EsiList* refs = cache->callbacks.getDependencyIds != nullptr ? cache->callbacks.getDependencyIds(ele->obj) : nullptr;
    for (EsiListEle* r = esiListFirst(refs); r != nullptr; r = esiListNext(r)) {
      const EsiGroupRef* ref = static_cast<const EsiGroupRef*>(esiListData(r));
      cb->logDebug("      member of group '%s': ref=%p", ref->id, static_cast<const void*>(ref));
      if (ref->group == nullptr) continue;
      cb->logDebug("      -> group '%s'; refcnt=%d", ref->group->id, ref->group->refCount);
      for (EsiListEle* m = esiListFirst(ref->group->members); m != nullptr; m = esiListNext(m))
        cb->logDebug("         %s", keyOf(static_cast<const EsiCacheEle*>(esiListData(m))));
    }
  }
  esiHashIterDestroy(iter);
  cb->logDebug("ESI: esiCacheDump: END %s %s", cache->name, esiPrintable(label));
}

// Starts unbound, with its own copy of the id; esiCacheEleAddToGroups binds it when the object is
// stored. Returns null when memory runs out.
EsiGroupRef* esiGroupRefCreate(const char* id) {
  EsiGroupRef* ref = static_cast<EsiGroupRef*>(esiMalloc(sizeof(EsiGroupRef)));
  if (ref == nullptr) return nullptr;
  ref->id = esiStrdup(id);
  if (ref->id == nullptr) {
    esiFree(ref);
    return nullptr;
  }
  ref->group = nullptr;
  ref->memberEle = nullptr;
  return ref;
}

void esiGroupRefDestroy(EsiGroupRef* ref) {
  if (ref == nullptr) return;
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
    cb->logDebug("ESI: esiGroupRefDestroy: destroy ref to '%s'", ref->id);
  // A bound reference changes the group and its member list, so the cache must be locked by the
  // caller; no lock is taken here. An unbound one touches nothing but itself.
  if (EsiGroup* group = ref->group) {
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
      cb->logDebug("ESI: esiGroupRemoveMember: removing '%s' from '%s'",
                   keyOf(static_cast<const EsiCacheEle*>(esiListData(ref->memberEle))), group->id);
    esiListRemove(group->members, ref->memberEle);
    // The last member leaving destroys the group, unless esiCacheInvalidateGroup has it pinned.
    if (--group->refCount < 1) esiGroupDestroy(group);
  }
  esiFree(ref->id);
  esiFree(ref);
}
