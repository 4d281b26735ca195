/*
 * Checks a ServerGroup from creation to destruction: its defaults, its setters, the order and
 * ownership of its server lists, and the release of its partition tables. Most tests hold the
 * group in a GroupPtr and fill it through addServer, while names walks a list with a matching pair
 * of first and next functions. Primary and backup lists take two steps: names are collected first,
 * then resolve turns them into a second list that points at servers already in the group. The
 * partition tests destroy the group by hand, because they count released entries afterwards.
 */
#include "servers/server_group.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "servers/server.h"
#include "support/log_capture.h"

namespace {

// Lets a GroupPtr destroy its group when a failed ASSERT leaves the test early, along with the
// servers added to it.
struct GroupDeleter {
  void operator()(ServerGroup* g) const { serverGroupDestroy(g); }
};
using GroupPtr = std::unique_ptr<ServerGroup, GroupDeleter>;

// Gives the group a new named server and returns a pointer the caller must not free. Until
// serverGroupAddServer succeeds the server still belongs to this function, so any failing step
// destroys it here and yields nullptr.
Server* addServer(ServerGroup* g, const char* name, const char* cloneID = nullptr) {
  Server* s = serverCreate();
  if (s == nullptr) return nullptr;
  // The clone ID is set before the server joins, as the affinity test expects the group to report
  // affinity as soon as the add has returned.
  if (!serverSetName(s, name) || (cloneID != nullptr && !serverSetCloneID(s, cloneID)) ||
      !serverGroupAddServer(g, s)) {
    destroyServer(s);
    return nullptr;
  }
  return s;
}

// Taking the first and next functions as parameters lets one walk serve the full, primary and
// backup lists. The two must belong to the same list, since they share the cursor that first sets
// up.
std::vector<std::string> names(const ServerGroup* g, Server* (*first)(const ServerGroup*, ListCursor*),
                               Server* (*next)(const ServerGroup*, ListCursor*)) {
  std::vector<std::string> out;
  ListCursor c;
  // The limit of 16 names ends the walk if a damaged list runs in a circle, so the test fails on
  // the comparison instead of hanging.
  for (Server* s = first(g, &c); s != nullptr && out.size() < 16; s = next(g, &c)) out.push_back(serverGetName(s));
  return out;
}

// Returns the first server with this name, still owned by the group, or nullptr. Each server in
// the group needs a name, because strcmp can't take a null one; addServer sees to that.
Server* findServer(const ServerGroup* g, const char* name) {
  ListCursor c;
  for (Server* s = serverGroupGetFirstServer(g, &c); s != nullptr; s = serverGroupGetNextServer(g, &c))
    if (std::strcmp(serverGetName(s), name) == 0) return s;
  return nullptr;
}

// Resolves a name list the way the parser does: walking the names and adding
// each named server at the head, which turns the list back into file order.
List* resolve(const ServerGroup* g, List* nameList, int* count) {
  List* servers = listCreate();
  *count = 0;
  ListCursor c;
  for (void* n = listGetFirst(nameList, &c); n != nullptr; n = listGetNext(nameList, &c)) {
    // A name without a server is skipped and not counted, so the count matches the servers in the
    // list rather than the names.
    if (Server* s = findServer(g, static_cast<const char*>(n))) {
      // Adding at the head reverses the order: the names app3, app1 become the servers app1, app3.
      listAdd(servers, s);
      ++*count;
    }
  }
  return servers;
}

TEST(ServerGroup, NewGroupHasTheDefaults) {
  GroupPtr g(serverGroupCreate());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(serverGroupGetName(g.get()), nullptr);
  EXPECT_EQ(serverGroupGetRetryInterval(g.get()), 60);
  EXPECT_EQ(serverGroupGetRemoveSpecialHeaders(g.get()), 1);
  EXPECT_EQ(serverGroupGetLoadBalance(g.get()), kLoadBalanceRoundRobin);
  EXPECT_STREQ(serverGroupGetLoadBalanceName(g.get()), "Round Robin");
  EXPECT_EQ(serverGroupGetIgnoreAffinityRequests(g.get()), 1);
  EXPECT_EQ(serverGroupGetFailoverToNext(g.get()), 0);
  EXPECT_EQ(serverGroupGetHasSessionAffinity(g.get()), 0);
  EXPECT_EQ(serverGroupGetServerCount(g.get()), 0);
  EXPECT_EQ(serverGroupGetPrimaryServerCount(g.get()), 0);
  EXPECT_EQ(serverGroupGetBackupServerCount(g.get()), 0);
  EXPECT_EQ(serverGroupGetCloneSeparatorChange(g.get()), 0);
  EXPECT_EQ(serverGroupGetPostSizeLimit(g.get()), -1);
  EXPECT_EQ(serverGroupGetPostBufferSize(g.get()), 65536);
  EXPECT_EQ(serverGroupGetClusterAddress(g.get()), nullptr);
  EXPECT_EQ(serverGroupGetGetDWLMTable(g.get()), 0);
  EXPECT_EQ(serverGroupGetMarkBusyDown(g.get()), 0);
  EXPECT_EQ(serverGroupGetServerIOTimeoutRetry(g.get()), -1);
  EXPECT_EQ(serverGroupGetPrimaryServerNames(g.get()), nullptr);
  EXPECT_EQ(g->iterator, nullptr);
  EXPECT_EQ(g->partition.current.load(), nullptr);
  // The lock has to exist from creation on, since installing a partition table passes it along.
  EXPECT_NE(g->lock, nullptr);
  ListCursor c;
  EXPECT_EQ(serverGroupGetFirstServer(g.get(), &c), nullptr);
  EXPECT_EQ(serverGroupGetFirstPrimaryServer(g.get(), &c), nullptr);
  // Asking for the next server after first has found nothing must give nullptr again, not step off
  // the empty list.
  EXPECT_EQ(serverGroupGetNextPrimaryServer(g.get(), &c), nullptr);
  EXPECT_EQ(serverGroupGetFirstBackupServer(g.get(), &c), nullptr);
}

// Schemes 0 and 3 lie just outside the two named ones and must fall back to "Unknown" rather than
// to a neighbour's name.
TEST(ServerGroup, LoadBalanceNames) {
  const struct {
    int scheme;
    const char* name;
  } cases[] = {{1, "Round Robin"}, {2, "Random"}, {0, "Unknown"}, {3, "Unknown"}};
  GroupPtr g(serverGroupCreate());
  ASSERT_NE(g, nullptr);
  for (const auto& c : cases) {
    serverGroupSetLoadBalance(g.get(), c.scheme);
    EXPECT_STREQ(serverGroupGetLoadBalanceName(g.get()), c.name) << c.scheme;
  }
}

TEST(ServerGroup, PostSizeLimitInKilobytesAndBufferSizeInBytes) {
  // Positive limits are multiplied by 1024 and capped at INT_MAX. 2097151 KB gives 2147482624,
  // which still fits; 2097152 KB would give 2147483648, one more than an int holds. Zero and
  // negative values pass through unscaled, so -5 stays -5 and the default -1 can be set again.
  const struct {
    int kilobytes;
    int bytes;
  } limits[] = {{0, 0}, {-1, -1}, {-5, -5}, {1, 1024}, {2, 2048}, {2097151, 2097151 * 1024}, {2097152, INT_MAX},
                {INT_MAX, INT_MAX}};
  GroupPtr g(serverGroupCreate());
  ASSERT_NE(g, nullptr);
  for (const auto& c : limits) {
    serverGroupSetPostSizeLimit(g.get(), c.kilobytes);
    EXPECT_EQ(serverGroupGetPostSizeLimit(g.get()), c.bytes) << c.kilobytes;
  }
  // The buffer size is already in bytes, so 1024 must come back as 1024 and not be scaled like the
  // limit.
  for (int bytes : {0, 65536, 1024}) {
    serverGroupSetPostBufferSize(g.get(), bytes);
    EXPECT_EQ(serverGroupGetPostBufferSize(g.get()), bytes);
  }
}

TEST(ServerGroup, ServersIterateNewestFirstAndCloneIdsMeanAffinity) {
  LogCapture cap(LOG_TRACE);
  GroupPtr g(serverGroupCreate());
  ASSERT_NE(g, nullptr);
  ASSERT_NE(addServer(g.get(), "app1"), nullptr);
  ASSERT_NE(addServer(g.get(), "app2"), nullptr);
  // Two servers without a clone ID leave affinity off; the single one that has an ID turns it on
  // for the whole group.
  EXPECT_EQ(serverGroupGetHasSessionAffinity(g.get()), 0);
  ASSERT_NE(addServer(g.get(), "app3", "c3"), nullptr);
  EXPECT_EQ(serverGroupGetHasSessionAffinity(g.get()), 1);
  EXPECT_EQ(serverGroupGetServerCount(g.get()), 3);
  // A null server is refused with 0 and must not raise the count.
  EXPECT_EQ(serverGroupAddServer(g.get(), nullptr), 0);
  EXPECT_EQ(serverGroupGetServerCount(g.get()), 3);
  EXPECT_EQ(names(g.get(), serverGroupGetFirstServer, serverGroupGetNextServer),
            (std::vector<std::string>{"app3", "app2", "app1"}));
  EXPECT_TRUE(cap.contains("qx_server_group: serverGroupGetFirstServer: "));
  EXPECT_TRUE(cap.contains("qx_server_group: serverGroupGetNextServer: "));
}

TEST(ServerGroup, PrimaryAndBackupListsEndInFileOrder) {
  GroupPtr g(serverGroupCreate());
  ASSERT_NE(g, nullptr);
  for (const char* n : {"app1", "app2", "app3"}) ASSERT_NE(addServer(g.get(), n), nullptr);
  EXPECT_EQ(serverGroupAddPrimaryServerName(g.get(), "app1"), 0);  // no list yet

  // The name list has to be created before names can be added, which is why the same call returned
  // 0 above and returns 1 below.
  ASSERT_EQ(serverGroupCreatePrimaryServerNameList(g.get()), 1);
  ASSERT_EQ(serverGroupAddPrimaryServerName(g.get(), "app1"), 1);
  ASSERT_EQ(serverGroupAddPrimaryServerName(g.get(), "app3"), 1);
  ASSERT_EQ(serverGroupCreateBackupServerNameList(g.get()), 1);
  ASSERT_EQ(serverGroupAddBackupServerName(g.get(), "app2"), 1);
  // Names are accepted without looking for the server. The unknown one drops out in resolve, which
  // leaves a backup count of 1 from two names.
  ASSERT_EQ(serverGroupAddBackupServerName(g.get(), "missing"), 1);

  ListCursor c;
  List* primaryNames = serverGroupGetPrimaryServerNames(g.get());
  ASSERT_NE(primaryNames, nullptr);
  // Names are stored newest first: app1 was added before app3 and is read after it. The second
  // reversal, in resolve, restores the order.
  EXPECT_STREQ(static_cast<const char*>(listGetFirst(primaryNames, &c)), "app3");
  EXPECT_STREQ(static_cast<const char*>(listGetNext(primaryNames, &c)), "app1");

  int primaryCount = 0, backupCount = 0;
  List* primary = resolve(g.get(), primaryNames, &primaryCount);
  List* backup = resolve(g.get(), serverGroupGetBackupServerNames(g.get()), &backupCount);
  ASSERT_EQ(serverGroupSetPrimaryServerList(g.get(), primary, primaryCount), 1);
  ASSERT_EQ(serverGroupSetBackupServerList(g.get(), backup, backupCount), 1);
  EXPECT_EQ(serverGroupGetPrimaryServerCount(g.get()), 2);
  EXPECT_EQ(serverGroupGetBackupServerCount(g.get()), 1);
  EXPECT_EQ(names(g.get(), serverGroupGetFirstPrimaryServer, serverGroupGetNextPrimaryServer),
            (std::vector<std::string>{"app1", "app3"}));
  EXPECT_EQ(names(g.get(), serverGroupGetFirstBackupServer, serverGroupGetNextBackupServer),
            (std::vector<std::string>{"app2"}));
  // The lists refer to the group's servers; destroying the group frees each once.
  EXPECT_EQ(serverGroupGetFirstPrimaryServer(g.get(), &c), findServer(g.get(), "app1"));
}

TEST(ServerGroup, MarkedUpCountUsesTheCandidateList) {
  LogCapture cap(LOG_DEBUG);
  GroupPtr g(serverGroupCreate());
  ASSERT_NE(g, nullptr);
  Server* app1 = addServer(g.get(), "app1");
  Server* app2 = addServer(g.get(), "app2");
  ASSERT_NE(addServer(g.get(), "app3"), nullptr);
  ASSERT_NE(app1, nullptr);
  ASSERT_NE(app2, nullptr);
  EXPECT_EQ(serverGroupGetNumberOfMarkedUpServers(g.get()), 3);
  // Any nonzero time counts as marked down, so setting the field directly is enough, without going
  // through a failed request.
  app2->markedDownTime = 1000;
  EXPECT_EQ(serverGroupGetNumberOfMarkedUpServers(g.get()), 2);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_server_group: serverGroupGetNumberOfMarkedUpServers: Number of marked up servers: 2"));

  // A primary list replaces the servers, even one that resolved to nothing.
  ASSERT_EQ(serverGroupSetPrimaryServerList(g.get(), listCreate(), 0), 1);
  // The empty primary list is in force although two of the group's servers are still up; an empty
  // list is not treated as a missing one.
  EXPECT_EQ(serverGroupGetNumberOfMarkedUpServers(g.get()), 0);
  List* primary = listCreate();
  ASSERT_NE(primary, nullptr);
  // app3 is left out on purpose. It stays up throughout, so a count over all servers would give 2
  // and then 1, where the primary list gives 1 and then 0.
  listAdd(primary, app2);
  listAdd(primary, app1);
  ASSERT_EQ(serverGroupSetPrimaryServerList(g.get(), primary, 2), 1);
  EXPECT_EQ(serverGroupGetNumberOfMarkedUpServers(g.get()), 1);
  app1->markedDownTime = 1000;
  EXPECT_EQ(serverGroupGetNumberOfMarkedUpServers(g.get()), 0);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_server_group: serverGroupGetNumberOfMarkedUpServers: Number of marked up servers: 0"));
}

TEST(ServerGroup, ClusterAddressReplacesAndOwnsItsServer) {
  GroupPtr g(serverGroupCreate());
  ASSERT_NE(g, nullptr);
  Server* first = serverCreate();
  Server* second = serverCreate();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(serverGroupSetClusterAddress(g.get(), first), 1);
  EXPECT_EQ(serverGroupGetClusterAddress(g.get()), first);
  // The first one is destroyed here (the sanitizer run sees a leak or a double free).
  ASSERT_EQ(serverGroupSetClusterAddress(g.get(), second), 1);
  EXPECT_EQ(serverGroupGetClusterAddress(g.get()), second);
  // Setting the server that is already in place must keep it alive; destroying the old one without
  // comparing would leave the group with a dangling pointer.
  ASSERT_EQ(serverGroupSetClusterAddress(g.get(), second), 1);
  EXPECT_EQ(serverGroupGetClusterAddress(g.get()), second);
  // The cluster address is held apart from the server list and doesn't add to its count.
  EXPECT_EQ(serverGroupGetServerCount(g.get()), 0);
}

// Lives outside the tests because the lists' destroy callbacks are captureless lambdas. Each test
// that uses it resets it first.
int destroyedEntries = 0;

TEST(ServerGroup, DestroyReleasesThePartitionTableAndItsVersion) {
  destroyedEntries = 0;
  ServerGroup* g = serverGroupCreate();
  ASSERT_NE(g, nullptr);
  // Static storage is enough, since the lists hold only addresses and the destroy callback counts
  // entries without freeing them.
  static int entries[5];
  // The first table is replaced while a reader holds it, so it is retired
  // rather than freed; the group frees it and the current one.
  auto install = [&](int count, const char* version) {
    // A failed ASSERT in here returns from the lambda alone, and the test body carries on.
    List* table = listCreate();
    ASSERT_NE(table, nullptr);
    listSetDestroyFunc(table, [](void*) { ++destroyedEntries; });
    for (int i = 0; i < count; ++i) listAdd(table, &entries[i]);
    ASSERT_TRUE(partitionSlotInstall(&g->partition, g->lock, table, strdup(version)));
  };
  install(2, "v1");
  {
    // The read must begin before v2 is installed and end before the group is destroyed. It pins
    // v1, so the install can't free that table's two entries yet.
    PartitionRead read(&g->partition);
    install(3, "v2");
    ASSERT_NE(read.state(), nullptr);
    EXPECT_STREQ(read.state()->version, "v1") << "a reader keeps the state it pinned";
    EXPECT_EQ(destroyedEntries, 0);
  }
  serverGroupDestroy(g);
  // Two entries from v1 and three from v2 make 5; a leaked table would lower the count and a
  // double release raise it.
  EXPECT_EQ(destroyedEntries, 5);
  serverGroupDestroy(nullptr);
}

TEST(ServerGroup, AReplacedPartitionTableIsFreedOnceNoReaderHoldsIt) {
  destroyedEntries = 0;
  ServerGroup* g = serverGroupCreate();
  ASSERT_NE(g, nullptr);
  static int entry;
  // Installing v2 frees v1 and installing v3 frees v2, one entry each, so the count is 2 after the
  // loop. The group still holds v3, whose entry brings it to 3 on destruction.
  for (const char* version : {"v1", "v2", "v3"}) {
    List* table = listCreate();
    ASSERT_NE(table, nullptr);
    listSetDestroyFunc(table, [](void*) { ++destroyedEntries; });
    listAdd(table, &entry);
    ASSERT_TRUE(partitionSlotInstall(&g->partition, g->lock, table, strdup(version)));
  }
  EXPECT_EQ(destroyedEntries, 2) << "without readers each replacement frees the table it replaced";
  // With no reader around, nothing may be parked on the retired list to wait for the group's end.
  EXPECT_EQ(g->partition.retired, nullptr);
  serverGroupDestroy(g);
  EXPECT_EQ(destroyedEntries, 3);
}

}  // namespace
