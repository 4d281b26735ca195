/*
 * Makes the objects that cache tests store and the callbacks through which a cache reaches them.
 * make() returns an object with one reference; the decrRef that takes the count below 1 frees it
 * with its dependency list and adds one to `destroyed`.
 */
#include "support/esi_test_object.h"

std::atomic<long> TestObject::destroyed{0};

namespace {

TestObject* of(void* obj) { return static_cast<TestObject*>(obj); }

void destroy(TestObject* o) {
  esiListDestroy(o->dependencyIds);
  delete o;
  ++TestObject::destroyed;
}

}  // namespace

TestObject* TestObject::make(const std::string& key, int64_t size, int64_t expiration,
                             std::initializer_list<const char*> dependencyIds) {
  TestObject* o = new TestObject;
  o->key = key;
  o->size = size;
  o->expiration = expiration;
  // The list is given the function that destroys a group reference, for the references appended
  // below.
  o->dependencyIds = esiListCreate(nullptr, [](void* ref) { esiGroupRefDestroy(static_cast<EsiGroupRef*>(ref)); });
  for (const char* id : dependencyIds) esiListAppend(o->dependencyIds, esiGroupRefCreate(id));
  return o;
}

EsiCacheCallbacks testObjectCallbacks(bool withGroups, bool withExpiry) {
  // Starts with all callbacks null, so the ones not asked for stay null.
  EsiCacheCallbacks c{};
  // The pointer belongs to the object's key and is good only while the object lives.
  c.getCacheId = [](void* obj) { return of(obj)->key.c_str(); };
  c.getSize = [](void* obj) { return of(obj)->size; };
  if (withGroups) c.getDependencyIds = [](void* obj) { return of(obj)->dependencyIds; };
  if (withExpiry) c.getExpiration = [](void* obj) { return of(obj)->expiration; };
  c.incrRef = [](void* obj) { ++of(obj)->refs; };
  c.decrRef = [](void* obj) {
    if (--of(obj)->refs < 1) destroy(of(obj));
  };
  c.getCacheEle = [](void* obj) { return of(obj)->ele; };
  c.setCacheEle = [](void* obj, EsiCacheEle* ele) { of(obj)->ele = ele; };
  return c;
}
