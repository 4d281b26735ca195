// MPool: an arena for the small strings and records of one request or one
// parsed header set. Memory is never given back piece by piece; mpoolDestroy
// gives back the whole chain. Blocks of the standard size go to a small cache
// of the destroying thread, from which that thread's next pools take theirs,
// so a request's pools cost no heap call; memory from a pool is never
// cleared. A pool is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstring>

struct MPool {
  char* data;       // start of this block's data area
  char* next;       // next free byte
  int size;         // size of the data area
  int remaining;    // bytes still free
  MPool* nextBlock; // null for the last block; the first block is the pool
};

// Size of the data area of a block made for small requests.
inline constexpr int kMPoolBlockSize = 16200;
// Blocks a thread keeps for its next pools.
inline constexpr int kMPoolCachedBlocks = 8;
// Above this a size's rounding would overflow an int.
inline constexpr size_t kMPoolLargestRequest = static_cast<size_t>(2147483647) - 8;

MPool* mpoolCreate();
// n is rounded up to n + (8 - n % 8), so a multiple of 8 gains a further 8.
// Null for a null pool, no memory, or a size whose rounding would overflow.
// Takes a further block when the first has no room (and for a null pool or
// an overflowing size): mpoolAlloc's path past its first test.
void* mpoolAllocFromChain(MPool* pool, size_t n);
// A request makes some thirty of these: the first block's room is tested
// without a call.
inline void* mpoolAlloc(MPool* pool, size_t n) {
  if (pool != nullptr && n <= static_cast<size_t>(kMPoolLargestRequest)) {
    const int rounded = static_cast<int>((n | 7) + 1);
    if (pool->remaining >= rounded) {
      char* p = pool->next;
      pool->next += rounded;
      pool->remaining -= rounded;
      return p;
    }
  }
  return mpoolAllocFromChain(pool, n);
}
char* mpoolStrdup(MPool* pool, const char* s);
// The first n bytes of text (which need not be terminated) and a terminator;
// inline like mpoolAlloc, since request paths call it per header.
inline char* mpoolStrndup(MPool* pool, const char* text, size_t n) {
  char* copy = static_cast<char*>(mpoolAlloc(pool, n + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}
void mpoolDestroy(MPool* pool);
// Blocks in the calling thread's cache (at most kMPoolCachedBlocks).
int mpoolCachedBlocks();
