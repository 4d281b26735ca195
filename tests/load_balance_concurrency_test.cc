// Request threads pick servers of one group and record the outcomes at the
// same time; every pick must be counted once, paired with one outcome, and no
// server may ever hold more requests than its limit.
#include "servers/load_balance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/request.h"
#include "foundation/os.h"
#include "servers/server.h"
#include "servers/server_group.h"

namespace {

constexpr int kThreads = 8;
constexpr int kIterations = 1000;
constexpr int kMaxConnections = 2;
constexpr uintptr_t kSalt = 99;

struct GroupDeleter {
  void operator()(ServerGroup* g) const { serverGroupDestroy(g); }
};
using GroupPtr = std::unique_ptr<ServerGroup, GroupDeleter>;

struct Tally {
  std::map<Server*, int> picks;     // counted picks per server
  std::map<Server*, int> failures;  // failure outcomes recorded per server
  int affinity = 0;
  int none = 0;
  int badNoneStatus = 0;
  int overLimit = 0;
};

// Mostly successes; some failures that leave the server up and some that
// mark it down (with a retry interval of 0 it is due again at once).
int outcomeFor(int iteration, int slot) {
  const int k = iteration * 2 + slot;
  if (k % 13 == 0) return 2;
  if (k % 7 == 0) return 10;
  return 0;
}

Server* pickCounted(ServerGroup* g, QXRequest* request, Tally* tally) {
  int status = -1;
  Server* s = serverGroupSelectServer(g, kSalt, &status, request);
  if (s == nullptr) {
    tally->none++;
    if (status != kServerMarkedDown && status != kServerAtMaxConnections) tally->badNoneStatus++;
    return nullptr;
  }
  tally->picks[s]++;
  MutexHold hold(g->lock);
  if (s->pendingRequests > kMaxConnections) tally->overLimit++;
  return s;
}

void record(ServerGroup* g, Server* s, int status, Tally* tally) {
  if (status != 0) tally->failures[s]++;
  MutexHold hold(g->lock);
  serverSetFailoverStatus(s, status);
}

void requestLoop(ServerGroup* g, Tally* tally) {
  for (int i = 0; i < kIterations; ++i) {
    // Two requests in flight per thread, so the limits are reached.
    QXRequest requests[2] = {};
    Server* picked[2];
    for (int slot = 0; slot < 2; ++slot) picked[slot] = pickCounted(g, &requests[slot], tally);
    for (int slot = 0; slot < 2; ++slot) {
      if (picked[slot] == nullptr) continue;
      const int status = outcomeFor(i, slot);
      record(g, picked[slot], status, tally);
      // A failed request moves on to another server from its own position.
      if (status != 0)
        if (Server* again = pickCounted(g, &requests[slot], tally)) record(g, again, 0, tally);
    }
    if (i % 9 == 0) {
      ListCursor c;
      Server* s = serverGroupGetFirstServer(g, &c);
      for (int k = 0; k < i % 4 && s != nullptr; ++k) s = serverGroupGetNextServer(g, &c);
      lockedServerGroupUseServer(g, s);
      tally->affinity++;
    }
  }
}

TEST(LoadBalanceConcurrency, CountersAddUpAfterConcurrentPicksAndOutcomes) {
  for (int scheme : {kLoadBalanceRoundRobin, kLoadBalanceRandom}) {
    SCOPED_TRACE(scheme);
    GroupPtr g(serverGroupCreate());
    ASSERT_NE(g, nullptr);
    serverGroupSetLoadBalance(g.get(), scheme);
    serverGroupSetRetryInterval(g.get(), 0);
    serverGroupSetIgnoreAffinityRequests(g.get(), 0);
    const char* names[] = {"a", "b", "c", "d"};
    for (int i = 0; i < 4; ++i) {
      Server* s = serverCreate();
      ASSERT_NE(s, nullptr);
      serverSetName(s, names[i]);
      serverSetMaxWeight(s, i + 1);
      serverSetMaxConnections(s, kMaxConnections);
      serverGroupAddServer(g.get(), s);
    }

    std::vector<Tally> tallies(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(requestLoop, g.get(), &tallies[t]);
    for (std::thread& t : threads) t.join();

    std::map<Server*, int> picks, failures;
    int affinity = 0, none = 0, totalPicks = 0;
    for (const Tally& t : tallies) {
      EXPECT_EQ(t.overLimit, 0);
      EXPECT_EQ(t.badNoneStatus, 0);
      for (const auto& [s, n] : t.picks) {
        picks[s] += n;
        totalPicks += n;
      }
      for (const auto& [s, n] : t.failures) failures[s] += n;
      affinity += t.affinity;
      none += t.none;
    }
    EXPECT_GT(totalPicks, kThreads * kIterations) << "most requests found a server";

    int affinitySeen = 0;
    ListCursor c;
    for (Server* s = serverGroupGetFirstServer(g.get(), &c); s != nullptr; s = serverGroupGetNextServer(g.get(), &c)) {
      SCOPED_TRACE(serverGetName(s));
      EXPECT_EQ(s->pendingRequests, 0);
      EXPECT_EQ(s->retryInProgress, 0);
      EXPECT_EQ(s->failedRequests, failures[s]);
      EXPECT_EQ(s->totalRequests, picks[s] - failures[s]);
      EXPECT_GT(picks[s], 0);
      affinitySeen += s->affinityRequests;
    }
    EXPECT_EQ(affinitySeen, affinity);
  }
}

TEST(LoadBalanceConcurrency, SeedCounterLosesNoStep) {
  constexpr int kCalls = 5000;
  const unsigned start = serverGroupGetSeedCounter();
  std::atomic<int> outOfRange{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        if (serverGroupRandomIndex(5, kSalt + t) >= 5u) outOfRange++;
        if (serverGroupGetSeedCounter() >= 100000u) outOfRange++;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(outOfRange.load(), 0);
  const unsigned long long steps = static_cast<unsigned long long>(kThreads) * kCalls * 3571ull;
  EXPECT_EQ(serverGroupGetSeedCounter(), static_cast<unsigned>((start + steps) % 100000ull));
}

// Round robin without the group lock keeps the weighted shares: every pick
// takes one unit of its server's weight, and a refill adds maxWeight x F to
// every server at once, so for each server picks + weight left is its
// maxWeight times one number R shared by all of them. A unit taken twice, or
// a pick that took none, breaks the equation for its server.
// Refills under contention, once a round: small weights make the rounds
// short, so most picks meet a refill that another pick is making. Whatever
// the interleaving, each server gets its weight's share of every round.
TEST(LoadBalanceConcurrency, RoundRobinPicksKeepTheWeightedShares) {
  constexpr int kPickers = 6;
  constexpr int kPicks = 3000;
  const std::vector<std::vector<int>> weightSets = {{3, 2, 1}, {1, 1, 1, 1}, {1, 5}};
  for (const std::vector<int>& weights : weightSets) {
    SCOPED_TRACE(::testing::PrintToString(weights));
    GroupPtr g(serverGroupCreate());
    ASSERT_NE(g, nullptr);
    int weightSum = 0;
    for (size_t i = 0; i < weights.size(); ++i) {
      Server* s = serverCreate();
      ASSERT_NE(s, nullptr);
      serverSetName(s, std::string(1, static_cast<char>('a' + i)).c_str());
      serverSetMaxWeight(s, weights[i]);
      serverGroupAddServer(g.get(), s);
      weightSum += weights[i];
    }
    std::vector<std::map<Server*, int>> picks(kPickers);
    std::atomic<int> misses{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kPickers; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPicks; ++i) {
          QXRequest request{};
          int status = -1;
          Server* s = serverGroupSelectServer(g.get(), kSalt, &status, &request);
          if (s == nullptr) {
            misses.fetch_add(1);
            continue;
          }
          picks[t][s]++;
          serverGroupRecordOutcome(g.get(), s, 0, 0);
        }
      });
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(misses.load(), 0) << "every server stays up, so every request gets one";
    EXPECT_EQ(g->refilling.load(), 0);
    std::map<Server*, int> total;
    for (const auto& tally : picks)
      for (const auto& [s, n] : tally) total[s] += n;
    ListCursor c;
    Server* first = serverGroupGetFirstServer(g.get(), &c);
    ASSERT_NE(first, nullptr);
    const int consumed = total[first] + serverGetCurWeight(first);
    ASSERT_EQ(consumed % serverGetMaxWeight(first), 0);
    const int rounds = consumed / serverGetMaxWeight(first);
    // No lower bound on the rounds holds: a pick that finds the weights used
    // up while another refills them takes a server beyond its weight (below
    // zero), for as long as the refilling thread is kept off its CPU, and
    // only the next refill makes up for it. What holds whatever the timing
    // is that each server's picks and weight left add up to whole rounds of
    // its weight, the same rounds for all.
    for (Server* s = first; s != nullptr; s = serverGroupGetNextServer(g.get(), &c)) {
      SCOPED_TRACE(serverGetName(s));
      EXPECT_EQ(total[s] + serverGetCurWeight(s), serverGetMaxWeight(s) * rounds);
      EXPECT_EQ(serverGetPendingRequests(s), 0);
      EXPECT_EQ(serverGetTotalRequests(s), total[s]);
    }
  }
}

// A marked-down server due for retry lets exactly one of many requests that
// check it at once through; the others find it marked down.
TEST(LoadBalanceConcurrency, OneOfManyConcurrentPicksClaimsTheRetry) {
  constexpr int kPickers = 8;
  constexpr int kRuns = 50;
  for (int scheme : {kLoadBalanceRoundRobin, kLoadBalanceRandom}) {
    SCOPED_TRACE(scheme);
    for (int run = 0; run < kRuns; ++run) {
      GroupPtr g(serverGroupCreate());
      ASSERT_NE(g, nullptr);
      serverGroupSetLoadBalance(g.get(), scheme);
      serverGroupSetRetryInterval(g.get(), 60);
      Server* s = serverCreate();
      ASSERT_NE(s, nullptr);
      serverSetName(s, "only");
      serverGroupAddServer(g.get(), s);
      s->markedDownTime = static_cast<int64_t>(time(nullptr)) - 120;

      std::atomic<int> ready{0};
      std::atomic<int> got{0};
      std::atomic<int> wrongStatus{0};
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      std::vector<std::thread> threads;
      for (int t = 0; t < kPickers; ++t)
        threads.emplace_back([&] {
          ready.fetch_add(1);
          while (ready.load() < kPickers && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
          QXRequest request{};
          int status = -1;
          if (serverGroupSelectServer(g.get(), kSalt, &status, &request) != nullptr)
            got.fetch_add(1);
          else if (status != kServerMarkedDown)
            wrongStatus.fetch_add(1);
        });
      for (std::thread& t : threads) t.join();
      ASSERT_EQ(got.load(), 1);
      EXPECT_EQ(wrongStatus.load(), 0);
      EXPECT_EQ(serverGetRetryInProgress(s), 1);
      EXPECT_EQ(serverGetPendingRequests(s), 1);
    }
  }
}

}  // namespace
