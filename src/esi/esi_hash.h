// EsiHashTable: string key -> pointer value, with separate chains and a
// bucket array that doubles when it holds as many entries as buckets. The
// table does not copy keys: the caller keeps a key alive while its entry is
// there. No locking; the owning cache locks.
//
// Keys come from browsers (URL paths, query values, cookies), so the hash is
// keyed with a per-process random secret: nobody outside the process can
// choose keys that share a chain.
#pragma once

#include <cstdint>

using EsiHashDestroyFunc = void (*)(void* value);

struct EsiHashNode {
  EsiHashNode* next;
  uint32_t hash;
  const char* key;
  void* value;
};

struct EsiHashTable {
  EsiHashNode** buckets;  // mask + 1 chains
  int count;
  int mask;               // 15 at creation; always a power of two minus one
  EsiHashDestroyFunc destroy;  // applied to values by clear and destroy
};

struct EsiHashIter {
  EsiHashTable* table;
  int bucket;
  EsiHashNode* node;
};

EsiHashTable* esiHashCreate(EsiHashDestroyFunc destroy);

// The keyed 32-bit hash of text.
uint32_t esiHashString(const char* text);

// The link at which key's node is, or would be. With a non-null value, grows
// the table first when count > mask and appends a node {key, hash, value}
// when the key is absent.
EsiHashNode** esiFindEntry(EsiHashTable* table, const char* key, uint32_t hash, void* value);

// A null value removes the key's node and returns its value (not destroyed).
// Otherwise a new key is added (null returned), or an existing key takes the
// new key pointer and value and the old value is returned (null when it was
// the same value).
void* esiHashPut(EsiHashTable* table, const char* key, uint32_t hash, void* value);
void* esiHashGet(EsiHashTable* table, const char* key, uint32_t hash);

// Detaches every chain first, then destroys each value, so a destroy
// function that removes keys from this table finds it already empty.
void esiHashClear(EsiHashTable* table);
void esiHashDestroy(EsiHashTable* table);  // accepts null

// Iteration in bucket order; the table must not change meanwhile.
EsiHashIter* esiHashIterCreate(EsiHashTable* table);  // positioned before the first entry
EsiHashIter* esiHashIterNext(EsiHashIter* iter);      // iter, or null at the end
const char* esiHashIterKey(const EsiHashIter* iter);
void* esiHashIterValue(const EsiHashIter* iter);
void esiHashIterDestroy(EsiHashIter* iter);
