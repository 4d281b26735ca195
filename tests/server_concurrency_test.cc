// Request threads put idle Streams back and take them out of one Transport at
// the same time; no Stream may be lost, duplicated or handed to two threads.
// Each thread gets its own Streams back first and still finds the others';
// the Transport's destruction closes them all, whichever thread queued them.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "config/transport.h"
#include "http/stream.h"
#include "support/other_shard_thread.h"

namespace {

constexpr int kThreads = 6;
constexpr int kStreamsPerThread = 20;
constexpr int kRounds = 400;

struct Pair {
  Stream* stream;
  int peer;
};

// A plain Stream over one end of a socket pair; the other end is the peer.
Pair openPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {nullptr, -1};
  int result = -1;
  Stream* s = openStream(fds[0], 1, nullptr, &result);
  if (s == nullptr) {
    close(fds[0]);
    close(fds[1]);
    return {nullptr, -1};
  }
  return {s, fds[1]};
}

TEST(TransportQueueConcurrency, ConcurrentEnqueuesKeepEveryStreamOnceInEachThreadsOrder) {
  Transport* t = transportCreate();
  ASSERT_NE(t, nullptr);
  std::vector<std::vector<Pair>> perThread(kThreads);
  std::map<Stream*, std::pair<int, int>> origin;  // thread, position
  for (int i = 0; i < kThreads; ++i) {
    for (int j = 0; j < kStreamsPerThread; ++j) {
      Pair p = openPair();
      ASSERT_NE(p.stream, nullptr);
      perThread[i].push_back(p);
      origin[p.stream] = {i, j};
    }
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (const Pair& p : perThread[i])
        if (transportStreamEnqueue(t, p.stream) != 1) failures++;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  std::vector<int> nextPosition(kThreads, 0);
  std::map<Stream*, int> seen;
  for (int n = 0; n < kThreads * kStreamsPerThread + 1; ++n) {
    Stream* s = transportStreamDequeue(t);
    if (s == nullptr) break;
    ASSERT_TRUE(origin.count(s));
    EXPECT_EQ(seen[s]++, 0);
    const auto [thread, position] = origin[s];
    EXPECT_EQ(position, nextPosition[thread]++) << "thread " << thread;
    destroyStream(s);
  }
  EXPECT_EQ(seen.size(), origin.size());
  EXPECT_EQ(transportStreamDequeue(t), nullptr);
  for (auto& list : perThread)
    for (const Pair& p : list) close(p.peer);
  transportDestroy(t);
}

TEST(TransportQueueConcurrency, StreamsCirculateBetweenThreadsWithoutLossOrSharing) {
  Transport* t = transportCreate();
  ASSERT_NE(t, nullptr);
  std::vector<Pair> pairs;
  std::map<Stream*, int> index;
  for (int i = 0; i < kThreads * 2; ++i) {
    Pair p = openPair();
    ASSERT_NE(p.stream, nullptr);
    index[p.stream] = static_cast<int>(pairs.size());
    pairs.push_back(p);
    ASSERT_EQ(transportStreamEnqueue(t, p.stream), 1);
  }
  // The peers read what the requests write: a thread reuses its own Stream
  // round after round, more often than a socket pair holds unread writes.
  std::atomic<bool> stop{false};
  std::thread drainer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buffer[4096];
    while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
      bool read = false;
      for (const Pair& p : pairs)
        for (int n = 0; n < 64 && recv(p.peer, buffer, sizeof buffer, MSG_DONTWAIT) > 0; ++n) read = true;
      if (!read) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // held[i] is 1 while some thread owns stream i; two owners at once is a fault.
  std::vector<std::atomic<int>> held(pairs.size());
  std::atomic<int> sharing{0}, unknown{0}, reused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        Stream* s = transportStreamDequeue(t);
        if (s == nullptr) continue;  // all taken by the others this instant
        auto it = index.find(s);
        if (it == index.end()) {
          unknown++;
          continue;
        }
        if (held[it->second].exchange(1) != 0) sharing++;
        streamWriteString(s, "x", 1);  // a request uses the Stream before putting it back
        reused++;
        held[it->second].store(0);
        transportStreamEnqueue(t, s);
      }
    });
  for (auto& th : threads) th.join();
  stop.store(true);
  drainer.join();
  EXPECT_EQ(sharing.load(), 0);
  EXPECT_EQ(unknown.load(), 0);
  EXPECT_GT(reused.load(), 0);

  std::vector<int> count(pairs.size(), 0);
  for (size_t n = 0; n < pairs.size() + 1; ++n) {
    Stream* s = transportStreamDequeue(t);
    if (s == nullptr) break;
    ASSERT_TRUE(index.count(s));
    count[index[s]]++;
  }
  for (size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(count[i], 1) << "stream " << i;
  for (const Pair& p : pairs) {
    destroyStream(p.stream);
    close(p.peer);
  }
  transportDestroy(t);
}

TEST(TransportQueueConcurrency, AThreadTakesItsOwnStreamFirstThenThoseOfOthers) {
  Transport* t = transportCreate();
  ASSERT_NE(t, nullptr);
  Pair other = openPair();
  Pair own = openPair();
  ASSERT_NE(other.stream, nullptr);
  ASSERT_NE(own.stream, nullptr);
  // The other thread queues first and exits, so its Stream is the older one.
  ASSERT_TRUE(runOnThreadOfAnotherShard([&] { EXPECT_EQ(transportStreamEnqueue(t, other.stream), 1); }));
  ASSERT_EQ(transportStreamEnqueue(t, own.stream), 1);

  EXPECT_EQ(transportStreamDequeue(t), own.stream) << "the caller's own Stream comes first";
  EXPECT_EQ(transportStreamDequeue(t), other.stream) << "then the exited thread's";
  EXPECT_EQ(transportStreamDequeue(t), nullptr);
  // A third thread finds what this one queued.
  ASSERT_EQ(transportStreamEnqueue(t, own.stream), 1);
  Stream* found = nullptr;
  ASSERT_TRUE(runOnThreadOfAnotherShard([&] { found = transportStreamDequeue(t); }));
  EXPECT_EQ(found, own.stream);
  destroyStream(own.stream);
  destroyStream(other.stream);
  close(own.peer);
  close(other.peer);
  transportDestroy(t);
}

// Streams queued by threads that are gone, in as many shards as there are
// threads, are each closed exactly when the Transport is destroyed.
TEST(TransportQueueConcurrency, DestroyClosesTheStreamsOfEveryThreadsShard) {
  constexpr int kQueuers = 2 * kTransportIdleShards;
  Transport* t = transportCreate();
  ASSERT_NE(t, nullptr);
  std::vector<Pair> pairs;
  for (int i = 0; i < kQueuers; ++i) {
    pairs.push_back(openPair());
    ASSERT_NE(pairs.back().stream, nullptr);
  }
  std::atomic<int> failures{0};
  std::vector<int> shardUsed(kTransportIdleShards, 0);
  std::vector<std::thread> threads;
  std::vector<int> shardOf(kQueuers, -1);
  for (int i = 0; i < kQueuers; ++i)
    threads.emplace_back([&, i] {
      shardOf[i] = transportIdleShardOfThisThread();
      if (transportStreamEnqueue(t, pairs[i].stream) != 1) failures++;
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);
  for (int shard : shardOf) {
    ASSERT_GE(shard, 0);
    ASSERT_LT(shard, kTransportIdleShards);
    shardUsed[shard]++;
  }
  for (int i = 0; i < kTransportIdleShards; ++i) EXPECT_EQ(shardUsed[i], 2) << "threads take the shards in turn";

  // Still open while queued: nothing to read, and no end of file.
  char byte;
  for (const Pair& p : pairs) EXPECT_EQ(recv(p.peer, &byte, 1, MSG_DONTWAIT), -1);
  transportDestroy(t);
  for (const Pair& p : pairs) {
    EXPECT_EQ(recv(p.peer, &byte, 1, MSG_DONTWAIT), 0) << "the Stream's socket was closed";
    close(p.peer);
  }
}

}  // namespace
