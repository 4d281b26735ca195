// A thread whose shard of the Transports' idle queues is not the caller's,
// for tests of what one worker's idle connections mean to another.
#pragma once

#include <functional>

// Runs `work` on a new thread of another shard and joins it; false when no
// such thread came up (threads take the shards in turn, so the second try
// always does).
bool runOnThreadOfAnotherShard(const std::function<void()>& work);
