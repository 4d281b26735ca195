#include "foundation/mpool.h"

#include <climits>
#include <cstring>
#include <new>

namespace {

// A block header and its data area live in one allocation.
MPool* newBlock(size_t dataSize) {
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

void* mpoolAlloc(MPool* pool, size_t n) {
  if (pool == nullptr) return nullptr;
  // Sizes are computed unsigned and bounded so that a huge request (a
  // browser's Content-Length, say) fails instead of wrapping into a small one.
  if (n > static_cast<size_t>(INT_MAX) - 8) return nullptr;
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
    delete[] reinterpret_cast<char*>(pool);
    pool = next;
  }
}
