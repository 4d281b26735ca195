// Affinity lookups run beside the load-balancing picks without the group
// lock: a server's MaxConnections holds whichever path counts the request,
// and a partition table replaced while requests read it is read whole, never
// after it was freed.
#include "servers/clone.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/request.h"
#include "engine/partition_table.h"
#include "foundation/list.h"
#include "foundation/mpool.h"
#include "servers/load_balance.h"
#include "servers/partition_state.h"
#include "servers/server.h"
#include "servers/server_group.h"

namespace {

constexpr uintptr_t kSalt = 7;

struct GroupDeleter {
  void operator()(ServerGroup* g) const { serverGroupDestroy(g); }
};
using GroupPtr = std::unique_ptr<ServerGroup, GroupDeleter>;

struct PoolDeleter {
  void operator()(MPool* p) const { mpoolDestroy(p); }
};

GroupPtr makeGroup(int maxConnections) {
  GroupPtr g(serverGroupCreate());
  if (g == nullptr) return g;
  serverGroupSetIgnoreAffinityRequests(g.get(), 0);
  const char* names[] = {"a", "b"};
  const char* clones[] = {"c1", "c2"};
  for (int i = 0; i < 2; ++i) {
    Server* s = serverCreate();
    if (s == nullptr) return nullptr;
    serverSetName(s, names[i]);
    serverSetCloneID(s, clones[i]);
    serverSetMaxConnections(s, maxConnections);
    serverGroupAddServer(g.get(), s);
  }
  return g;
}

List* idList(const char* id) {
  List* ids = listCreate();
  if (ids != nullptr) listAddToTail(ids, const_cast<char*>(id));
  return ids;
}

enum PickPath { kByBalance, kByClone, kByPartition };

// One request's pick along `path`, counted by whichever lookup found it.
Server* pickAlong(ServerGroup* g, PickPath path, QXRequest* request) {
  int status = -1;
  if (path == kByBalance) return serverGroupSelectServer(g, kSalt, &status, request);
  List* ids = idList(path == kByClone ? "c1" : "p1");
  if (ids == nullptr) return nullptr;
  int noMatch = 0;
  Server* s = nullptr;
  if (path == kByClone) {
    s = serverGroupFindClone(g, ids, kSalt, &status, &noMatch);
  } else {
    int dwlmStatus = kDwlmStatusInitial;
    s = serverGroupFindDwlmServer(g, ids, kSalt, &status, &dwlmStatus, &noMatch, request);
  }
  listDestroy(ids);
  if (s != nullptr) lockedServerGroupUseServer(g, s);
  return s;
}

// Requests that come by the balancer, by clone id and by partition id all
// compete for the few connections of two servers; every path must count its
// request by the same compare-and-swap, or one of them takes a server past
// its limit.
TEST(AffinityConcurrency, PicksAndAffinityLookupsNeverExceedMaxConnections) {
  constexpr int kThreads = 9;
  constexpr int kIterations = 3000;
  constexpr int kMaxConnections = 2;
  GroupPtr g = makeGroup(kMaxConnections);
  ASSERT_NE(g, nullptr);
  ASSERT_TRUE(serverGroupSetPartitionTable(g.get(), "p1:c1", "v1"));

  std::atomic<int> overLimit{0};
  std::atomic<int> picked{0};
  std::atomic<int> pickedByAffinity{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const PickPath path = static_cast<PickPath>(t % 3);
      for (int i = 0; i < kIterations; ++i) {
        QXRequest request{};
        serverGroupTakeRetryClaim();
        Server* s = pickAlong(g.get(), path, &request);
        if (s == nullptr) continue;
        picked.fetch_add(1);
        if (path != kByBalance) pickedByAffinity.fetch_add(1);
        if (s->pendingRequests.load() > kMaxConnections) overLimit.fetch_add(1);
        // Held a little, so that the limits are reached.
        std::this_thread::yield();
        serverGroupRecordOutcome(g.get(), s, 0, 0);
      }
    });
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(overLimit.load(), 0);
  EXPECT_GT(pickedByAffinity.load(), 0);
  int total = 0;
  ListCursor c;
  for (Server* s = serverGroupGetFirstServer(g.get(), &c); s != nullptr; s = serverGroupGetNextServer(g.get(), &c)) {
    SCOPED_TRACE(serverGetName(s));
    EXPECT_EQ(serverGetPendingRequests(s), 0) << "every counted pick had its outcome";
    total += serverGetTotalRequests(s);
  }
  EXPECT_EQ(total, picked.load());
}

// Requests announce the group's partition version while tables replace each
// other: each read sees one table whole (its version and its pairs belong
// together), versions never go back for one reader, and no replaced table is
// freed under a reader (AddressSanitizer would see it).
TEST(AffinityConcurrency, PartitionVersionReadsDuringReplacementsSeeOneWholeTable) {
  constexpr int kReaders = 6;
  constexpr int kMostReads = 1000000;
  constexpr int kReplacements = 2000;
  GroupPtr g = makeGroup(0);
  ASSERT_NE(g, nullptr);
  ASSERT_TRUE(serverGroupSetPartitionTable(g.get(), "p1:c1", "v1"));

  std::atomic<int> torn{0};
  std::atomic<int> backwards{0};
  std::atomic<int> ready{0};
  std::atomic<bool> writing{true};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::thread writer([&] {
    // The readers are reading before the first replacement and until the last.
    while (ready.load() < kReaders && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    for (int n = 2; n <= kReplacements; ++n) {
      const std::string table = "p" + std::to_string(n) + ":c" + std::to_string(n);
      const std::string version = "v" + std::to_string(n);
      serverGroupSetPartitionTable(g.get(), table.c_str(), version.c_str());
    }
    writing.store(false);
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t)
    readers.emplace_back([&, t] {
      std::unique_ptr<MPool, PoolDeleter> pool(mpoolCreate());
      RequestInfo info{};
      info.pool = pool.get();
      QXRequest request{};
      request.requestInfo = &info;
      request.serverGroup = g.get();
      int last = 0;
      ready.fetch_add(1);
      for (int i = 0; i < kMostReads && writing.load() && std::chrono::steady_clock::now() < deadline; ++i) {
        int n = 0;
        if (t % 2 == 0) {
          if (std::sscanf(queltaPartitionVersion(&request), "v%d", &n) != 1) torn.fetch_add(1);
        } else {
          PartitionRead read(&g->partition);
          const PartitionState* state = read.state();
          const PCPair* pair = state != nullptr && state->pairs->head != nullptr
                                   ? static_cast<const PCPair*>(state->pairs->head->data)
                                   : nullptr;
          int partition = -1, clone = -2;
          if (pair == nullptr || std::sscanf(state->version, "v%d", &n) != 1 ||
              std::sscanf(pair->partitionID, "p%d", &partition) != 1 ||
              std::sscanf(pair->cloneID, "c%d", &clone) != 1 || partition != n || clone != n)
            torn.fetch_add(1);
        }
        if (n < last) backwards.fetch_add(1);
        if (n > last) last = n;
        // The pool holds every copy made: start it afresh now and then.
        if (i % 1024 == 1023) {
          pool.reset(mpoolCreate());
          info.pool = pool.get();
        }
      }
    });
  writer.join();
  for (std::thread& t : readers) t.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(g->partition.readers.load(), 0);
  // With no reader left the next replacement frees whatever readers held back.
  ASSERT_TRUE(serverGroupSetPartitionTable(g.get(), "p0:c0", "v0"));
  EXPECT_EQ(g->partition.retired, nullptr);
}

}  // namespace
