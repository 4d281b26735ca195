#include "platform/thread_shard.h"

#include <atomic>

namespace {

std::atomic<unsigned> g_nextShard{0};

// A DLL's thread-locals live in the block the Windows loader gives each
// thread for it; there is no access model to choose.
thread_local int t_shard = -1;

}  // namespace

int threadShard() {
  if (t_shard < 0) t_shard = static_cast<int>(g_nextShard.fetch_add(1, std::memory_order_relaxed) % kThreadShards);
  return t_shard;
}
