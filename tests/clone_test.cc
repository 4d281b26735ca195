// Clone and partition lookups inside a ServerGroup: the partition-table text,
// the partition-id match, and the primary/backup rules when the server of a
// session cannot take the request. Every returned server must have been
// counted exactly once, so that its one recorded outcome balances it.
#include "servers/clone.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/request.h"
#include "engine/partition_table.h"
#include "foundation/os.h"
#include "servers/load_balance.h"
#include "servers/partition_state.h"
#include "servers/server.h"
#include "servers/server_group.h"
#include "support/log_capture.h"
#include "support/server_lookup.h"

namespace {

// Lets unique_ptr release a group through serverGroupDestroy, so a test that leaves early on a
// failed ASSERT still gives back the group and what it holds.
struct GroupDeleter {
  void operator()(ServerGroup* g) const { serverGroupDestroy(g); }
};
using GroupPtr = std::unique_ptr<ServerGroup, GroupDeleter>;

// Wall-clock time in whole seconds, the unit markDown needs to back-date markedDownTime.
int64_t now() { return static_cast<int64_t>(time(nullptr)); }

// Servers named after their clone ids, candidates in the order given.
GroupPtr makeGroup(const std::vector<const char*>& clones) {
  // The retry interval of 60 seconds is chosen against markDown: its default of 5 seconds ago lies
  // inside the interval, so such a server stays down, while 600 seconds ago lies beyond it and
  // makes the server due for retry.
  GroupPtr g(serverGroupCreate());
  serverGroupSetName(g.get(), "grp");
  serverGroupSetRetryInterval(g.get(), 60);
  // Walked backwards because the group lists the server added last first: for {c1, c2} the loop
  // adds c2, then c1, and c1 becomes the first candidate.
  for (auto it = clones.rbegin(); it != clones.rend(); ++it) {
    Server* s = serverCreate();
    serverSetName(s, *it);
    serverSetCloneID(s, *it);
    serverSetMaxWeight(s, 1);
    serverGroupAddServer(g.get(), s);
  }
  return g;
}

// Collects servers that the group already has, in the order of the names; no new Server is made.
// The two callers below pass the List on to the group and do not destroy it themselves.
List* serverList(ServerGroup* g, const std::vector<const char*>& names) {
  List* list = listCreate();
  for (const char* name : names) listAddToTail(list, byName(g, name));
  return list;
}

void setPrimaries(ServerGroup* g, const std::vector<const char*>& names) {
  serverGroupSetPrimaryServerList(g, serverList(g, names), static_cast<int>(names.size()));
}

void setBackups(ServerGroup* g, const std::vector<const char*>& names) {
  serverGroupSetBackupServerList(g, serverList(g, names), static_cast<int>(names.size()));
}

// Writes the fields directly so that a test can pick how long ago the server went down. The weight
// is cleared along with the time, leaving the server with neither a clean mark nor any weight to
// be picked by.
void markDown(ServerGroup* g, const char* name, int64_t secondsAgo = 5) {
  Server* s = byName(g, name);
  s->markedDownTime = now() - secondsAgo;
  s->curWeight = 0;
}

// Ids in a List of the caller's strings, as the affinity parser hands them over.
struct Ids {
  // The List receives bare pointers into the strings of texts, so texts must not grow or change
  // while the List is in use.
  explicit Ids(std::vector<std::string> ids) : texts(std::move(ids)), list(listCreate()) {
    for (std::string& t : texts) listAddToTail(list, t.data());
  }
  // Only the List is destroyed here; the characters its entries point to belong to texts, which
  // frees them afterwards.
  ~Ids() { listDestroy(list); }
  // Lookups take ids off the List as they try them, so an empty List shows that each id was used
  // up.
  bool empty() const { return list->head == nullptr; }
  std::vector<std::string> texts;
  List* list;
};

// Null becomes an empty text, so a lookup that unexpectedly finds nothing shows up as a failed
// comparison and not as a crash.
std::string nameOf(const Server* s) { return s != nullptr ? serverGetName(s) : ""; }

// Records the one outcome, status 0, that balances the count taken when a lookup returned the
// server. The group's lock is held around the call, as it is around the direct lookup by id
// further down.
void finish(ServerGroup* g, Server* s) {
  MutexHold hold(g->lock);
  serverSetFailoverStatus(s, 0);
}

// Copies both texts of each pair, so the result stays usable after the table has been destroyed.
std::vector<std::pair<std::string, std::string>> pairsOf(List* table) {
  std::vector<std::pair<std::string, std::string>> out;
  ListCursor c;
  for (void* p = listGetFirst(table, &c); p != nullptr; p = listGetNext(table, &c)) {
    const PCPair* pair = static_cast<const PCPair*>(p);
    out.emplace_back(pair->partitionID, pair->cloneID);
  }
  return out;
}

TEST(PartitionTable, ParsesEntriesInOrderAndSkipsWhatIsNoPair) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // An entry is split at its first colon: "p1:c1:x" gives the id p1 and the clone "c1:x". Either
  // half may be empty and the pair is still kept, as in "p2:" and ":c1". An entry without a colon,
  // such as "junk", or an empty one between two semicolons is passed over without ending the
  // parse.
  const struct {
    const char* text;
    Pairs expected;
  } cases[] = {
      {"p1:c1;p2:c2", {{"p1", "c1"}, {"p2", "c2"}}},
      {"", {}},
      {"no pairs here", {}},
      {"p1:c1;", {{"p1", "c1"}}},
      {";;p1:c1;;junk;p2:c2;", {{"p1", "c1"}, {"p2", "c2"}}},
      {"p1:c1:x;p2:", {{"p1", "c1:x"}, {"p2", ""}}},
      {":c1", {{"", "c1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    List* table = ParsePartitionIDs(c.text);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(pairsOf(table), c.expected);
    listDestroy(table);
  }
  // Null text gives no table, unlike the empty text above, which gives a table without entries
  // that has to be destroyed.
  EXPECT_EQ(ParsePartitionIDs(nullptr), nullptr);
}

TEST(PartitionTable, AHugeTableIsParsedWhole) {
  std::string text;
  // Clone numbers repeat every seven entries. The last entry is p19999:c0, since 19999 is 7 times
  // 2857, and finding it at the end shows that neither length nor count cut the text short.
  for (int i = 0; i < 20000; ++i) text += "p" + std::to_string(i) + ":c" + std::to_string(i % 7) + ";";
  List* table = ParsePartitionIDs(text.c_str());
  ASSERT_NE(table, nullptr);
  const auto pairs = pairsOf(table);
  // Asserted, not just expected, because back() on an empty vector is undefined.
  ASSERT_EQ(pairs.size(), 20000u);
  EXPECT_EQ(pairs.back(), std::make_pair(std::string("p19999"), "c" + std::to_string(19999 % 7)));
  listDestroy(table);
}

TEST(PartitionTable, ReplacedWithItsVersionAndMatchedByTheFirstKnownId) {
  GroupPtr g = makeGroup({"c1", "c2"});
  ASSERT_TRUE(serverGroupSetPartitionTable(g.get(), "p1:c1;p2:c2", "v1"));
  {
    // The read is confined to this block, so it has ended before the table is replaced below; what
    // state() returned is used only while the read is held.
    PartitionRead read(&g->partition);
    ASSERT_NE(read.state(), nullptr);
    EXPECT_STREQ(read.state()->version, "v1");
    // The order of the ids decides, not that of the table: p9 is in no entry and is passed over,
    // then p2 gives c2, although p1 stands first in the table.
    Ids ids({"p9", "p2", "p1"});
    EXPECT_STREQ(serverGroupMatchPartitionID(read.state(), ids.list), "c2");
    // Consumed up to the match only.
    EXPECT_STREQ(static_cast<const char*>(ids.list->head->data), "p1");
  }
  // A new table replaces the old one as a whole. The entry for p2 is gone, so the lookup below
  // uses up p2 and matches p1, and a null version clears "v1" where it might have been kept.
  ASSERT_TRUE(serverGroupSetPartitionTable(g.get(), "p1:c2", nullptr));
  PartitionRead read(&g->partition);
  ASSERT_NE(read.state(), nullptr);
  EXPECT_EQ(read.state()->version, nullptr);
  Ids ids({"p2", "p1"});
  EXPECT_STREQ(serverGroupMatchPartitionID(read.state(), ids.list), "c2");
  EXPECT_TRUE(ids.empty());
  Ids unknown({"p7"});
  EXPECT_EQ(serverGroupMatchPartitionID(read.state(), unknown.list), nullptr);
  Ids any({"p1"});
  EXPECT_EQ(serverGroupMatchPartitionID(nullptr, any.list), nullptr) << "a group without a table matches nothing";
}

TEST(PartitionTable, GetServerByIdLooksAtCandidatesThenBackups) {
  GroupPtr g = makeGroup({"a", "b", "k"});
  setPrimaries(g.get(), {"a", "b"});
  setBackups(g.get(), {"k"});
  // The lookup by id hands back a plain pointer and is called with the group's lock held by the
  // caller.
  MutexHold hold(g->lock);
  EXPECT_EQ(nameOf(serverGroupGetServerByID(g.get(), "b")), "b");
  EXPECT_EQ(nameOf(serverGroupGetServerByID(g.get(), "k")), "k");
  // Clone ids are compared exactly, so "B" does not find "b"; a null id finds nothing.
  EXPECT_EQ(serverGroupGetServerByID(g.get(), "B"), nullptr);
  EXPECT_EQ(serverGroupGetServerByID(g.get(), nullptr), nullptr);
}

// One lookup with its setup. Names in down are marked down 5 seconds ago, and more than one name
// in expected means that the choice is random among them.
struct CloneCase {
  const char* what;
  std::vector<const char*> primaries;  // empty: no primary list
  std::vector<const char*> backups;
  std::vector<const char*> down;
  bool failoverToNext;
  std::vector<std::string> ids;
  std::set<std::string> expected;  // empty: none
  // 0 when the server returned is one that the ids name, 1 when it is a substitute or when there
  // is none.
  int noMatch;
};

TEST(FindClone, FollowsTheSessionAndTheFailoverRules) {
  // A substitute comes from the lists. With c2 and c3 down and failover to the next, a session on
  // c2 tries c3, wraps round and gets c1. A session on a backup keeps it only while no primary is
  // usable: k2 is refused with c2 up, and returned with c1 and c2 both down.
  const CloneCase cases[] = {
      {"first up id wins", {}, {}, {}, false, {"c2", "c1"}, {"c2"}, 0},
      {"later id when the first is down", {}, {}, {"c2"}, false, {"c2", "c1"}, {"c1"}, 0},
      {"unknown id, no primary list", {}, {}, {}, false, {"zz"}, {}, 1},
      {"down, no primary list", {}, {}, {"c2"}, false, {"c2"}, {}, 1},
      {"case matters", {}, {}, {}, false, {"C1"}, {}, 1},
      {"next primary", {"c1", "c2", "c3"}, {}, {"c2"}, true, {"c2"}, {"c3"}, 1},
      {"next primary wraps", {"c1", "c2", "c3"}, {}, {"c2", "c3"}, true, {"c2"}, {"c1"}, 1},
      {"distributed primary", {"c1", "c2", "c3"}, {}, {"c2"}, false, {"c2"}, {"c1", "c3"}, 1},
      {"no primary up: next backup", {"c1", "c2"}, {"k1"}, {"c1", "c2"}, true, {"c2"}, {"k1"}, 1},
      {"session on a backup, another primary up", {"c1", "c2"}, {"k1", "k2"}, {"c1", "k1"}, true, {"k2"}, {}, 1},
      {"session on a backup, a primary up", {"c1", "c2"}, {"k1"}, {}, false, {"k1"}, {}, 1},
      {"session on a backup, primaries down", {"c1", "c2"}, {"k1", "k2"}, {"c1", "c2"}, false, {"k2"}, {"k2"}, 0},
      {"unknown id, primaries up", {"c1", "c2"}, {}, {}, false, {"zz"}, {}, 1},
      {"everything down", {"c1", "c2"}, {"k1"}, {"c1", "c2", "k1"}, false, {"c1"}, {}, 1},
  };
  for (const CloneCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Every group holds the same five servers, whatever lists the case sets. So when k1 is
    // expected with c1 and c2 down, c3 and k2 are up too and must not be taken, because they are
    // on neither list.
    std::vector<const char*> all = {"c1", "c2", "c3", "k1", "k2"};
    GroupPtr g = makeGroup(all);
    // An empty vector leaves the list unset, which is a different state from setting an empty list
    // and is the one the cases without a primary list need.
    if (!c.primaries.empty()) setPrimaries(g.get(), c.primaries);
    if (!c.backups.empty()) setBackups(g.get(), c.backups);
    serverGroupSetFailoverToNext(g.get(), c.failoverToNext ? 1 : 0);
    for (const char* d : c.down) markDown(g.get(), d);
    // The random substitute is drawn anew per salt: it must never be the
    // session's own server.
    for (uintptr_t salt = 1; salt <= (c.expected.size() > 1 ? 40u : 1u); ++salt) {
      // Built anew for each salt because the lookup uses the ids up.
      Ids ids(c.ids);
      // Starting at -1 makes an output that was never written differ from both expected values, 0
      // and 1.
      int status = -1;
      int noMatch = -1;
      Server* s = serverGroupFindClone(g.get(), ids.list, salt, &status, &noMatch);
      // The whole List is emptied even when the first id already matched, unlike the partition
      // match, which stops at its hit.
      EXPECT_TRUE(ids.empty());
      if (c.expected.empty()) {
        EXPECT_EQ(s, nullptr) << nameOf(s);
      } else {
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(c.expected.count(nameOf(s)), 1u) << nameOf(s);
        // Exactly 1 in each round, because finish() took back the count of the round before.
        EXPECT_EQ(serverGetPendingRequests(s), 1);
        finish(g.get(), s);
      }
      EXPECT_EQ(noMatch, c.noMatch);
    }
    // Also covers the servers that were looked at and turned down: a count left on one of them
    // would show here.
    ListCursor cur;
    for (Server* s = serverGroupGetFirstServer(g.get(), &cur); s != nullptr; s = serverGroupGetNextServer(g.get(), &cur))
      EXPECT_EQ(serverGetPendingRequests(s), 0) << serverGetName(s);
  }
}

TEST(FindClone, WarnsWithoutPrimaryListAndLeavesNoRetryClaimBehind) {
  {
    GroupPtr g = makeGroup({"c1", "c2"});
    // Five seconds is within the retry interval, so c2 is refused; without a primary list there is
    // no substitute, only the warning and the marked-down status.
    markDown(g.get(), "c2");
    LogCapture cap;
    Ids ids({"c2"});
    int status = -1, noMatch = -1;
    EXPECT_EQ(serverGroupFindClone(g.get(), ids.list, 1, &status, &noMatch), nullptr);
    EXPECT_TRUE(cap.has(LOG_WARNING, "PrimaryServer tag missing from config"));
    EXPECT_EQ(status, kServerMarkedDown);
  }
  // A primary server due for retry answers "usable" to the availability
  // check; no request goes to it from there, so its claim must go again.
  GroupPtr g = makeGroup({"c1", "k1"});
  setPrimaries(g.get(), {"c1"});
  setBackups(g.get(), {"k1"});
  // Ten minutes exceed the retry interval of 60 seconds, so c1 passes as usable. That alone keeps
  // the session off its backup k1, and the lookup returns nothing.
  markDown(g.get(), "c1", 600);
  Ids ids({"k1"});
  int status = -1, noMatch = -1;
  EXPECT_EQ(serverGroupFindClone(g.get(), ids.list, 1, &status, &noMatch), nullptr);
  EXPECT_EQ(noMatch, 1);
  EXPECT_EQ(byName(g.get(), "c1")->retryInProgress, 0);
  EXPECT_EQ(serverGetPendingRequests(byName(g.get(), "k1")), 0);
}

TEST(FindClone, AffinityIgnoresWeightsButNotTheConnectionLimit) {
  GroupPtr g = makeGroup({"c1", "c2", "c3"});
  setPrimaries(g.get(), {"c1", "c2", "c3"});
  serverGroupSetFailoverToNext(g.get(), 1);
  Server* affine = byName(g.get(), "c2");
  // A weight below zero would keep the server out of a weighted choice, but the session still gets
  // it, with noMatch 0.
  affine->curWeight = -4;
  {
    Ids ids({"c2"});
    int status = -1, noMatch = -1;
    EXPECT_EQ(serverGroupFindClone(g.get(), ids.list, 1, &status, &noMatch), affine);
    EXPECT_EQ(noMatch, 0);
    finish(g.get(), affine);
  }
  // With a limit of 1 and one request pending, c2 is full, so the next primary, c3, is returned as
  // a substitute. The count of c2 must stay at 1: being refused adds nothing to it.
  serverSetMaxConnections(affine, 1);
  affine->pendingRequests = 1;
  Ids ids({"c2"});
  int status = -1, noMatch = -1;
  Server* s = serverGroupFindClone(g.get(), ids.list, 1, &status, &noMatch);
  EXPECT_EQ(nameOf(s), "c3");
  EXPECT_EQ(noMatch, 1);
  EXPECT_EQ(affine->pendingRequests, 1);
  EXPECT_EQ(serverGetPendingRequests(s), 1);
}

TEST(FindDwlmServer, WalksTheDwlmStates) {
  // dwlmIn is passed in and dwlmOut is what the lookup leaves in the same variable. Here noMatch
  // is 1 only when no server is returned; a substitute for a partition server that is down still
  // gives 0, unlike in FindClone.
  struct Case {
    const char* what;
    int dwlmIn;
    std::vector<std::string> ids;
    std::vector<const char*> down;
    std::set<std::string> expected;  // empty: none
    int dwlmOut;
    int noMatch;
  } cases[] = {
      {"table match", 20, {"p9", "p2"}, {}, {"c2"}, 21, 0},
      {"after a new table", 23, {"p2"}, {}, {"c2"}, 21, 0},
      {"ids not in the table", 20, {"p7"}, {}, {}, 20, 1},
      {"partition server down", 20, {"p2"}, {"c2"}, {"c1"}, 22, 0},
      {"down again after a new table", 23, {"p2"}, {"c2"}, {"c1"}, 26, 0},
      {"no table after the fetch", 24, {"p2"}, {}, {"c1", "c2"}, 26, 0},
      {"fetch pending", 22, {"p2"}, {}, {"c1", "c2"}, 22, 0},
      {"everything down", 20, {"p2"}, {"c1", "c2"}, {}, 25, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GroupPtr g = makeGroup({"c1", "c2"});
    // The table is set in each case, also where the state passed in is 22 or 24. There p2 still
    // maps to c2, but the case accepts either server.
    ASSERT_TRUE(serverGroupSetPartitionTable(g.get(), "p1:c1;p2:c2", "v1"));
    for (const char* d : c.down) markDown(g.get(), d);
    QXRequest request{};
    Ids ids(c.ids);
    int status = -1, noMatch = -1, dwlm = c.dwlmIn;
    // The salt is fixed, so a case that allows two servers accepts whichever one it leads to.
    Server* s = serverGroupFindDwlmServer(g.get(), ids.list, 7, &status, &dwlm, &noMatch, &request);
    if (c.expected.empty()) {
      EXPECT_EQ(s, nullptr) << nameOf(s);
    } else {
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(c.expected.count(nameOf(s)), 1u) << nameOf(s);
      // The request is never finished; the group is made anew for each case, so the count is not
      // carried over.
      EXPECT_EQ(serverGetPendingRequests(s), 1);
    }
    EXPECT_EQ(dwlm, c.dwlmOut);
    EXPECT_EQ(noMatch, c.noMatch);
  }
}

}  // namespace
