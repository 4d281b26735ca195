/*
 * Keeps one atomic pointer: the release store and acquire load let readers see a fully built
 * cache.
 */
#include "esi/esi_response_cache.h"

#include <atomic>

namespace {

std::atomic<EsiCache*> responseCache{nullptr};

}  // namespace

EsiCache* esiResponseCacheGet() { return responseCache.load(std::memory_order_acquire); }

void esiResponseCachePublish(EsiCache* cache) { responseCache.store(cache, std::memory_order_release); }
