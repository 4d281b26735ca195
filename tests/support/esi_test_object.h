// TestObject: a reference-counted object for EsiCache tests, with the key,
// size, expiration and dependency ids a test gives it. The creator holds the
// first reference. Every count change happens under the cache's lock (or
// before the object is shared), as the cache's callers do; destroyed objects
// are counted so that a test can check that every reference came back.
#pragma once

#include <atomic>
#include <initializer_list>
#include <string>

#include "esi/esi_cache.h"

struct TestObject {
  std::string key;
  int64_t size = 0;
  int64_t expiration = 0;
  EsiList* dependencyIds = nullptr;  // of EsiGroupRef
  int refs = 1;
  EsiCacheEle* ele = nullptr;

  static TestObject* make(const std::string& key, int64_t size, int64_t expiration,
                          std::initializer_list<const char*> dependencyIds = {});
  // Objects destroyed since the process started.
  static std::atomic<long> destroyed;
};

// The callbacks of a cache of TestObjects; `withGroups` and `withExpiry` say
// whether it has dependency ids and expiration times at all.
EsiCacheCallbacks testObjectCallbacks(bool withGroups = true, bool withExpiry = true);
