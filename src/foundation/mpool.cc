#include "foundation/mpool.h"

#include <climits>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QX_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QX_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define QX_POISON(p, n) ((void)(p), (void)(n))
#define QX_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// Blocks of the standard size that a thread's pools gave back, for its next
// pools: a request then takes its blocks without a heap call. Plain data, so
// that it outlives the guard below (pools destroyed by a thread's last
// destructors are freed, not kept).
constexpr int kCachedBlocks = kMPoolCachedBlocks;
struct BlockCache {
  MPool* blocks[kCachedBlocks];
  int count;
  bool closed;
};
thread_local BlockCache cache;

void freeBlock(MPool* block) { delete[] reinterpret_cast<char*>(block); }

struct CacheGuard {
  bool armed = false;
  ~CacheGuard() {
    cache.closed = true;
    while (cache.count > 0) freeBlock(cache.blocks[--cache.count]);
  }
};
thread_local CacheGuard guard;

MPool* cachedBlock() {
  if (cache.count == 0) return nullptr;
  MPool* block = cache.blocks[--cache.count];
  // Memory from a pool was never cleared; what callers need zeroed they zero.
  QX_UNPOISON(block->data, static_cast<size_t>(block->size));
  block->next = block->data;
  block->remaining = block->size;
  block->nextBlock = nullptr;
  return block;
}

void releaseBlock(MPool* block) {
  if (block->size != kMPoolBlockSize || cache.closed || cache.count == kCachedBlocks) {
    freeBlock(block);
    return;
  }
  guard.armed = true;  // the guard frees the cache when the thread ends
  // Until it is handed out again, any use of the block is a use after free.
  QX_POISON(block->data, static_cast<size_t>(block->size));
  cache.blocks[cache.count++] = block;
}

// A block header and its data area live in one allocation.
MPool* newBlock(size_t dataSize) {
  if (dataSize == static_cast<size_t>(kMPoolBlockSize)) {
    if (MPool* block = cachedBlock()) return block;
  }
  char* raw = new (std::nothrow) char[sizeof(MPool) + dataSize];
  if (raw == nullptr) return nullptr;
  MPool* block = reinterpret_cast<MPool*>(raw);
  block->data = raw + sizeof(MPool);
  block->next = block->data;
  block->size = static_cast<int>(dataSize);
  block->remaining = static_cast<int>(dataSize);
  block->nextBlock = nullptr;
  return block;
}

char* take(MPool* block, int rounded) {
  char* p = block->next;
  block->next += rounded;
  block->remaining -= rounded;
  return p;
}

}  // namespace

MPool* mpoolCreate() { return newBlock(kMPoolBlockSize); }

void* mpoolAllocFromChain(MPool* pool, size_t n) {
  if (pool == nullptr) return nullptr;
  // Sizes are computed unsigned and bounded so that a huge request (a
  // browser's Content-Length, say) fails instead of wrapping into a small one.
  if (n > kMPoolLargestRequest) return nullptr;
  const int rounded = static_cast<int>(n + (8 - n % 8));
  if (pool->remaining >= rounded) return take(pool, rounded);

  MPool* last = pool;
  for (MPool* b = pool->nextBlock; b != nullptr; b = b->nextBlock) {
    if (b->remaining >= rounded) return take(b, rounded);
    last = b;
  }
  MPool* block = newBlock(rounded > kMPoolBlockSize ? rounded : kMPoolBlockSize);
  if (block == nullptr) return nullptr;
  last->nextBlock = block;
  return take(block, rounded);
}

char* mpoolStrdup(MPool* pool, const char* s) {
  if (s == nullptr) return nullptr;
  const size_t len = std::strlen(s);
  char* copy = static_cast<char*>(mpoolAlloc(pool, len + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, s, len + 1);
  return copy;
}

void mpoolDestroy(MPool* pool) {
  while (pool != nullptr) {
    MPool* next = pool->nextBlock;
    releaseBlock(pool);
    pool = next;
  }
}

int mpoolCachedBlocks() { return cache.count; }
