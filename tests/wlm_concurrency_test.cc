// Request threads asking the process-wide WLM transport cache for the same
// and for different servers at once: one Transport per key, whoever built it.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include "wlm/wlm_transports.h"

namespace {

TEST(WlmTransportsConcurrency, ThreadsRacingForAServerShareOneTransport) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  constexpr int kKeys = 4;
  const int before = wlmCachedTransportCount();
  std::vector<std::vector<Transport*>> seen(kThreads, std::vector<Transport*>(kKeys, nullptr));
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen, &mismatches] {
      for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < kKeys; ++k) {
          QplServerEntry e{};
          // Every other thread names the host in upper case.
          std::snprintf(e.host, sizeof e.host, "%s", t % 2 == 0 ? "localhost" : "LOCALHOST");
          e.port = 42000 + k;
          e.protocol = QPL_PROTOCOL_HTTP;
          Transport* found = wlmFindTransport(&e, nullptr);
          if (found == nullptr || (seen[t][k] != nullptr && seen[t][k] != found)) ++mismatches[t];
          seen[t][k] = found;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  for (int k = 0; k < kKeys; ++k) {
    std::set<Transport*> distinct;
    for (int t = 0; t < kThreads; ++t) distinct.insert(seen[t][k]);
    EXPECT_EQ(distinct.size(), 1u) << "port " << 42000 + k;
  }
  EXPECT_EQ(wlmCachedTransportCount(), before + kKeys);
}

}  // namespace
