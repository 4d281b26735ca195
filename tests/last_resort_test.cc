/*
 * Fills one server group with servers in different states and asks serverGroupPickMarkedDown for
 * picks on behalf of two requests, checking their order, the pending counts and the warning. What
 * a request has already tried is carried in its own uint64_t, passed by pointer to each call, so a
 * fresh zero starts again from the oldest mark.
 */
#include "servers/last_resort.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "servers/server.h"
#include "servers/server_group.h"
#include "support/log_capture.h"

namespace {

struct GroupDeleter {
  void operator()(ServerGroup* g) const { serverGroupDestroy(g); }
};

// Oldest mark first, each server once per request, never one at its
// MaxConnections nor one that is up; each pick is counted.
TEST(LastResort, MarkedDownServersOldestFirstOncePerRequest) {
  std::unique_ptr<ServerGroup, GroupDeleter> group(serverGroupCreate());
  ASSERT_NE(group, nullptr);
  serverGroupSetName(group.get(), "cluster");
  const struct {
    const char* name;
    int64_t markedDownTime;
    int maxConnections;
  } servers[] = {{"late", 300, 0}, {"early", 100, 0}, {"busy", 50, 1}, {"up", 0, 0}, {"middle", 200, 0}};
  for (const auto& c : servers) {
    Server* s = serverCreate();
    ASSERT_NE(s, nullptr);
    serverSetName(s, c.name);
    s->markedDownTime = c.markedDownTime;
    s->maxConnections = c.maxConnections;
    // Puts busy at its limit, 1 of 1, so its mark of 50, the oldest, must not win; a maximum of 0
    // sets no limit.
    s->pendingRequests = c.maxConnections;
    ASSERT_TRUE(serverGroupAddServer(group.get(), s));
  }
  LogCapture cap;
  uint64_t tried = 0;
  std::vector<std::string> picked;
  // The fourth call must return null; the spare rounds would expose a repeat.
  for (int i = 0; i < 6; ++i) {
    Server* s = serverGroupPickMarkedDown(group.get(), &tried);
    if (s == nullptr) break;
    picked.push_back(serverGetName(s));
    EXPECT_EQ(serverGetPendingRequests(s), 1);
  }
  EXPECT_EQ(picked, (std::vector<std::string>{"early", "middle", "late"}));
  EXPECT_TRUE(cap.has(LOG_WARNING, "qx_server_group: serverGroupPickMarkedDown: No server of cluster is usable; trying "
                                   "early, marked down longest ago"));
  uint64_t another = 0;
  Server* again = serverGroupPickMarkedDown(group.get(), &another);
  ASSERT_NE(again, nullptr);
  EXPECT_STREQ(serverGetName(again), "early");
}

}  // namespace
