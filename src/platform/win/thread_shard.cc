#include "platform/thread_shard.h"

#include <atomic>

namespace {

std::atomic<unsigned> g_nextShard{0};

thread_local int t_shard = -1;

}  // namespace

int threadShard() {
  if (t_shard < 0) t_shard = static_cast<int>(g_nextShard.fetch_add(1, std::memory_order_relaxed) % kThreadShards);
  return t_shard;
}
