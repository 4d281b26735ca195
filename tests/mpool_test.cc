#include "foundation/mpool.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

int blockCount(const MPool* pool) {
  int n = 0;
  for (const MPool* b = pool; b != nullptr; b = b->nextBlock) ++n;
  return n;
}

bool inside(const MPool* block, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  return c >= block->data && c + n <= block->data + block->size;
}

TEST(MPool, CreateGivesOneBlockOf16200Bytes) {
  MPool* pool = mpoolCreate();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->size, 16200);
  EXPECT_EQ(pool->remaining, 16200);
  EXPECT_EQ(pool->next, pool->data);
  EXPECT_EQ(pool->nextBlock, nullptr);
  mpoolDestroy(pool);
  mpoolDestroy(nullptr);
}

TEST(MPool, RoundsEveryRequestUpPastTheNextMultipleOfEight) {
  const struct {
    size_t n;
    int rounded;
  } cases[] = {{0, 8}, {1, 8}, {7, 8}, {8, 16}, {13, 16}, {16, 24}, {17, 24}};
  for (const auto& c : cases) {
    MPool* pool = mpoolCreate();
    char* a = static_cast<char*>(mpoolAlloc(pool, c.n));
    char* b = static_cast<char*>(mpoolAlloc(pool, 1));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, pool->data);
    EXPECT_EQ(b - a, c.rounded) << c.n;
    EXPECT_EQ(pool->remaining, 16200 - c.rounded - 8) << c.n;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
    mpoolDestroy(pool);
  }
}

TEST(MPool, FillsTheFirstBlockExactlyBeforeChaining) {
  MPool* pool = mpoolCreate();
  // 16192 rounds to 16200: the whole data area.
  void* all = mpoolAlloc(pool, 16192);
  EXPECT_EQ(all, pool->data);
  EXPECT_EQ(pool->remaining, 0);
  EXPECT_EQ(blockCount(pool), 1);
  void* more = mpoolAlloc(pool, 0);
  ASSERT_NE(more, nullptr);
  EXPECT_EQ(blockCount(pool), 2);
  EXPECT_EQ(pool->nextBlock->size, 16200);
  EXPECT_TRUE(inside(pool->nextBlock, more, 8));
  mpoolDestroy(pool);
}

TEST(MPool, LargeRequestGetsABlockOfItsOwnSize) {
  MPool* pool = mpoolCreate();
  char* big = static_cast<char*>(mpoolAlloc(pool, 20000));
  ASSERT_NE(big, nullptr);
  ASSERT_EQ(blockCount(pool), 2);
  const MPool* own = pool->nextBlock;
  EXPECT_EQ(own->size, 20008);
  EXPECT_EQ(own->remaining, 0);
  EXPECT_EQ(big, own->data);
  std::memset(big, 0xAB, 20000);  // the whole request is usable (ASan checks the bounds)
  EXPECT_EQ(pool->remaining, 16200);  // the first block was not touched
  mpoolDestroy(pool);
}

TEST(MPool, FirstBlockFirstThenTheFirstLaterBlockWithRoom) {
  MPool* pool = mpoolCreate();
  ASSERT_NE(mpoolAlloc(pool, 16000), nullptr);  // 192 bytes left in the first block
  ASSERT_NE(mpoolAlloc(pool, 20000), nullptr);  // block 2, exactly full
  void* c = mpoolAlloc(pool, 1000);             // fits neither: block 3
  ASSERT_EQ(blockCount(pool), 3);
  MPool* second = pool->nextBlock;
  MPool* third = second->nextBlock;
  EXPECT_EQ(c, third->data);
  EXPECT_EQ(third->remaining, 16200 - 1008);

  void* d = mpoolAlloc(pool, 100);  // fits the first block again
  EXPECT_TRUE(inside(pool, d, 104));
  EXPECT_EQ(pool->remaining, 192 - 104);

  void* e = mpoolAlloc(pool, 500);  // first block too small, block 2 full: block 3
  EXPECT_EQ(e, static_cast<char*>(c) + 1008);
  EXPECT_EQ(third->remaining, 16200 - 1008 - 504);
  EXPECT_EQ(blockCount(pool), 3);
  mpoolDestroy(pool);
}

TEST(MPool, OverflowingSizesFailInsteadOfGivingATinyBlock) {
  const size_t sizes[] = {SIZE_MAX, SIZE_MAX - 7, SIZE_MAX - 8, static_cast<size_t>(UINT_MAX),
                          static_cast<size_t>(INT_MAX) + 1, static_cast<size_t>(INT_MAX),
                          static_cast<size_t>(INT_MAX) - 7};
  MPool* pool = mpoolCreate();
  for (size_t n : sizes) {
    EXPECT_EQ(mpoolAlloc(pool, n), nullptr) << n;
  }
  EXPECT_EQ(blockCount(pool), 1);
  EXPECT_EQ(pool->remaining, 16200);
  EXPECT_EQ(mpoolAlloc(nullptr, 8), nullptr);
  mpoolDestroy(pool);
}

TEST(MPool, StrdupCopiesWithTerminator) {
  MPool* pool = mpoolCreate();
  char* a = mpoolStrdup(pool, "hello");
  char* empty = mpoolStrdup(pool, "");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(a, "hello");
  EXPECT_STREQ(empty, "");
  EXPECT_EQ(empty - a, 8);  // 6 bytes round to 8
  EXPECT_EQ(mpoolStrdup(pool, nullptr), nullptr);
  EXPECT_EQ(mpoolStrdup(nullptr, "x"), nullptr);
  mpoolDestroy(pool);
}

// A stretch out of a longer text: its bytes and a terminator, nothing past it.
TEST(MPool, StrndupCopiesTheStretchWithTerminator) {
  MPool* pool = mpoolCreate();
  const char text[] = {'a', 'b', 'c', 'd'};  // not terminated
  char* two = mpoolStrndup(pool, text + 1, 2);
  char* none = mpoolStrndup(pool, text, 0);
  ASSERT_NE(two, nullptr);
  ASSERT_NE(none, nullptr);
  EXPECT_STREQ(two, "bc");
  EXPECT_STREQ(none, "");
  EXPECT_EQ(mpoolStrndup(nullptr, text, 2), nullptr);
  mpoolDestroy(pool);
}

}  // namespace

namespace {

// A request's pools take the blocks the thread's last pools gave back; a
// block from the cache starts empty, whatever its last pool left in it, and
// what needs zeroing is zeroed by who asks for it.
TEST(MPoolCache, BlocksOfTheStandardSizeAreReusedEmptyAndLargeOnesAreNot) {
  MPool* first = mpoolCreate();
  ASSERT_NE(first, nullptr);
  char* bytes = static_cast<char*>(mpoolAlloc(first, 1000));
  ASSERT_NE(bytes, nullptr);
  std::memset(bytes, 0xAB, 1000);
  void* large = mpoolAlloc(first, 20000);
  ASSERT_NE(large, nullptr);
  ASSERT_EQ(blockCount(first), 2);
  MPool* const firstBlock = first;
  const int cached = mpoolCachedBlocks();
  mpoolDestroy(first);
  EXPECT_EQ(mpoolCachedBlocks(), std::min(cached + 1, kMPoolCachedBlocks));

  MPool* second = mpoolCreate();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second, firstBlock);
  EXPECT_EQ(second->next, second->data);
  EXPECT_EQ(second->remaining, kMPoolBlockSize);
  EXPECT_EQ(second->nextBlock, nullptr);
  // The large block went back to the heap: the next large one is new.
  void* again = mpoolAlloc(second, 20000);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(blockCount(second), 2);
  EXPECT_EQ(second->nextBlock->size, 20000 + 8);
  mpoolDestroy(second);
}

TEST(MPoolCache, TheCacheIsBoundedAndEachThreadHasItsOwn) {
  // A start without cached blocks: those there are held until the end.
  std::vector<MPool*> held;
  while (mpoolCachedBlocks() > 0) held.push_back(mpoolCreate());
  constexpr int kPools = 20;
  MPool* pools[kPools];
  for (MPool*& p : pools) ASSERT_NE(p = mpoolCreate(), nullptr);
  for (int i = 0; i < kPools; ++i) {
    mpoolDestroy(pools[i]);
    EXPECT_EQ(mpoolCachedBlocks(), std::min(i + 1, kMPoolCachedBlocks));
  }
  // A pool made here and destroyed on another thread goes to that thread's
  // cache, which that thread frees when it ends.
  MPool* moved = mpoolCreate();
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(mpoolCachedBlocks(), kMPoolCachedBlocks - 1);
  int otherCache = -1;
  std::thread([&] {
    mpoolDestroy(moved);
    otherCache = mpoolCachedBlocks();
  }).join();
  EXPECT_EQ(otherCache, 1);
  EXPECT_EQ(mpoolCachedBlocks(), kMPoolCachedBlocks - 1);
  for (MPool* p : held) mpoolDestroy(p);
}

}  // namespace
