// Counters and queues that every request thread writes are split into
// shards, one per thread as long as there are no more threads than shards,
// each on a cache line of its own: a write then stays in its core's cache
// instead of passing one line from core to core on every request.
#pragma once

inline constexpr int kThreadShards = 16;
inline constexpr int kCacheLine = 64;

// The calling thread's shard, 0 to kThreadShards - 1, dealt to threads in
// the order they first ask; fixed for the thread's life.
int threadShard();
