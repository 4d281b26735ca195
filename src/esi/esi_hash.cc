/*
 * A string-keyed table whose callers hash first: they pass esiHashString's value along with the
 * key, and the table never computes it itself. Lookup, insertion and removal all run through
 * esiFindEntry, which returns the address of the pointer to the node, so a node can be linked or
 * unlinked without a search for its predecessor. Values displaced by a put go back to the caller;
 * clear and destroy hand the rest to the destroy function.
 */
#include "esi/esi_hash.h"

#include <cstring>
#include <random>

#include "esi/esi_settings.h"
#include "esi/esi_string.h"

namespace {

// Must be a power of two minus one, since hash & mask picks the bucket: 16 buckets at first, then
// 32, 64.
constexpr int kInitialMask = 15;

void ignoreValue(void*) {}

struct SipKey {
  uint64_t k0, k1;
};

const SipKey& processKey() {
  // Drawn once, at the first hash, and constant from then on: nodes keep their hash, so a changed
  // key would make stored entries unfindable. Hashes differ between processes and must not be
  // stored or exchanged.
  static const SipKey key = [] {
    std::random_device device;
    const auto draw = [&device] { return (static_cast<uint64_t>(device()) << 32) ^ device(); };
    SipKey k;
    k.k0 = draw();
    k.k1 = draw();
    return k;
  }();
  return key;
}

// b must be 1..63; a shift by 64 would be undefined.
constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

// SipHash-2-4 of the bytes.
uint64_t sipHash(const SipKey& key, const unsigned char* data, size_t length) {
  SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
             key.k1 ^ 0x7465646279746573ULL};
  const size_t whole = length - length % 8;
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m = 0;
    // Assembled byte by byte, lowest first, so neither alignment nor the host's byte order
    // matters.
    for (int b = 7; b >= 0; --b) m = (m << 8) | data[i + b];
    s.absorb(m);
  }
  // The last word has the length's low byte on top and the up to 7 leftover bytes below: "abc"
  // gives 0x0300000000636261. It is absorbed even when nothing is left over, so an empty text is
  // hashed too.
  uint64_t last = static_cast<uint64_t>(length) << 56;
  for (size_t b = 0; b < length % 8; ++b) last |= static_cast<uint64_t>(data[whole + b]) << (8 * b);
  s.absorb(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

EsiHashNode** newBuckets(int mask) {
  const size_t n = static_cast<size_t>(mask) + 1;
  EsiHashNode** buckets = static_cast<EsiHashNode**>(esiMalloc(n * sizeof(EsiHashNode*)));
  if (buckets != nullptr) std::memset(buckets, 0, n * sizeof(EsiHashNode*));
  return buckets;
}

// On failure the old array stays: the table works on with longer chains.
void esiResizeArray(EsiHashTable* table) {
  const int oldMask = table->mask;
  const int newMask = oldMask * 2 + 1;
  EsiHashNode** buckets = newBuckets(newMask);
  if (buckets == nullptr) return;
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
    cb->logDebug("ESI: esiResizeArray: growing from %d to %d", oldMask, newMask);
  for (int i = 0; i <= oldMask; ++i) {
    EsiHashNode* node = table->buckets[i];
    while (node != nullptr) {
      EsiHashNode* next = node->next;
      // The stored hash is used again, so no key is read: hash 0x15 moves from bucket 5 (mask 15)
      // to bucket 21 (mask 31). Nodes go in at the head, so the order within a chain can change.
      EsiHashNode** head = &buckets[node->hash & static_cast<uint32_t>(newMask)];
      node->next = *head;
      *head = node;
      node = next;
    }
  }
  esiFree(table->buckets);
  table->buckets = buckets;
  table->mask = newMask;
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: esiResizeArray: done");
}

}  // namespace

EsiHashTable* esiHashCreate(EsiHashDestroyFunc destroy) {
  EsiHashTable* table = static_cast<EsiHashTable*>(esiMalloc(sizeof(EsiHashTable)));
  if (table == nullptr) return nullptr;
  table->buckets = newBuckets(kInitialMask);
  if (table->buckets == nullptr) {
    esiFree(table);
    return nullptr;
  }
  table->count = 0;
  table->mask = kInitialMask;
  table->destroy = destroy != nullptr ? destroy : ignoreValue;
  return table;
}

uint32_t esiHashString(const char* text) {
  const uint64_t h = sipHash(processKey(), reinterpret_cast<const unsigned char*>(text), std::strlen(text));
  return static_cast<uint32_t>(h ^ (h >> 32));
}

EsiHashNode** esiFindEntry(EsiHashTable* table, const char* key, uint32_t hash, void* value) {
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
    cb->logDebug("ESI: esiFindEntry: key = '%s'; hash = %x", key, hash);
  // Growth comes before the link is taken, because it frees the array a link may point into. With
  // mask 15, adding the 17th entry triggers it: count is 16 by then.
  if (value != nullptr && table->count > table->mask) esiResizeArray(table);
  EsiHashNode** link = &table->buckets[hash & static_cast<uint32_t>(table->mask)];
  for (; *link != nullptr; link = &(*link)->next) {
    if ((*link)->hash == hash && std::strcmp((*link)->key, key) == 0) {
      if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: esiFindEntry: found");
      return link;
    }
  }
  if (value != nullptr) {
    EsiHashNode* node = static_cast<EsiHashNode*>(esiMalloc(sizeof(EsiHashNode)));
    // Only an insertion can return null; with a null value the result is a link in every case,
    // which is why removal and esiHashGet follow it untested.
    if (node == nullptr) return nullptr;
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
      cb->logDebug("ESI: esiFindEntry: not found ... adding new entry");
    node->next = nullptr;
    node->hash = hash;
    node->key = key;
    node->value = value;
    *link = node;
    ++table->count;
  }
  return link;
}

void* esiHashPut(EsiHashTable* table, const char* key, uint32_t hash, void* value) {
  if (value == nullptr) {
    EsiHashNode** link = esiFindEntry(table, key, hash, nullptr);
    EsiHashNode* node = *link;
    if (node == nullptr) return nullptr;
    *link = node->next;
    void* old = node->value;
    esiFree(node);
    --table->count;
    return old;
  }
  EsiHashNode** link = esiFindEntry(table, key, hash, value);
  // No memory for a node: the key stays absent and the caller learns nothing
  // was replaced; esiHashGet will not find the value.
  if (link == nullptr) return nullptr;
  EsiHashNode* node = *link;
  // A node just added also lands here, since it already holds value.
  if (node->value == value) {
    node->key = key;
    return nullptr;
  }
  void* old = node->value;
  // The key pointer is renewed with the value, so the caller may free the old key along with the
  // old value.
  node->key = key;
  node->value = value;
  return old;
}

void* esiHashGet(EsiHashTable* table, const char* key, uint32_t hash) {
  EsiHashNode* node = *esiFindEntry(table, key, hash, nullptr);
  return node != nullptr ? node->value : nullptr;
}

void esiHashClear(EsiHashTable* table) {
  const int n = table->mask + 1;
  EsiHashNode* all = nullptr;
  for (int i = 0; i < n; ++i) {
    EsiHashNode* node = table->buckets[i];
    table->buckets[i] = nullptr;
    while (node != nullptr) {
      EsiHashNode* next = node->next;
      node->next = all;
      all = node;
      node = next;
    }
  }
  table->count = 0;
  while (all != nullptr) {
    EsiHashNode* next = all->next;
    table->destroy(all->value);
    esiFree(all);
    all = next;
  }
}

void esiHashDestroy(EsiHashTable* table) {
  if (table == nullptr) return;
  esiHashClear(table);
  esiFree(table->buckets);
  esiFree(table);
}

EsiHashIter* esiHashIterCreate(EsiHashTable* table) {
  EsiHashIter* iter = static_cast<EsiHashIter*>(esiMalloc(sizeof(EsiHashIter)));
  if (iter == nullptr) return nullptr;
  iter->table = table;
  // Before the first bucket: esiHashIterNext increments before it looks.
  iter->bucket = -1;
  iter->node = nullptr;
  return iter;
}

EsiHashIter* esiHashIterNext(EsiHashIter* iter) {
  if (iter->node != nullptr) iter->node = iter->node->next;
  while (iter->node == nullptr) {
    // After the end, another call returns null again. Key and value may be read only after a call
    // that returned iter.
    if (++iter->bucket > iter->table->mask) return nullptr;
    iter->node = iter->table->buckets[iter->bucket];
  }
  return iter;
}

const char* esiHashIterKey(const EsiHashIter* iter) { return iter->node->key; }

void* esiHashIterValue(const EsiHashIter* iter) { return iter->node->value; }

void esiHashIterDestroy(EsiHashIter* iter) { esiFree(iter); }
