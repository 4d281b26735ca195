/*
 * Gives each thread a shard index, dealt in turn at its first call.
 */
#include "foundation/thread_shard.h"

#include <atomic>

namespace {

std::atomic<unsigned> g_nextShard{0};

}  // namespace

int threadShard() {
  thread_local const int shard =
      static_cast<int>(g_nextShard.fetch_add(1, std::memory_order_relaxed) % kThreadShards);
  return shard;
}
