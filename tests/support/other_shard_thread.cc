/*
 * Compares shards inside the new thread before running the work, and starts a second thread if the
 * first shares the caller's shard.
 */
#include "support/other_shard_thread.h"

#include <thread>

#include "config/transport.h"

bool runOnThreadOfAnotherShard(const std::function<void()>& work) {
  const int own = transportIdleShardOfThisThread();
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool ran = false;
    std::thread([&] {
      if (transportIdleShardOfThisThread() == own) return;
      work();
      ran = true;
    }).join();
    if (ran) return true;
  }
  return false;
}
