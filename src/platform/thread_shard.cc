#include "platform/thread_shard.h"

#include <atomic>

namespace {

std::atomic<unsigned> g_nextShard{0};

// Asked several times a request: initial-exec, so that the module (loaded
// with dlopen) reads it from the thread's static block in one instruction
// rather than calling __tls_get_addr each time. Four bytes of the block's
// surplus, which the loader keeps for such use.
__attribute__((tls_model("initial-exec"))) thread_local int t_shard = -1;

}  // namespace

int threadShard() {
  if (t_shard < 0) t_shard = static_cast<int>(g_nextShard.fetch_add(1, std::memory_order_relaxed) % kThreadShards);
  return t_shard;
}
