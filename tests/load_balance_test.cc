/*
 * Exercises server selection on small in-memory groups: round robin with weights, random choice,
 * retries of marked-down servers, connection limits, affinity picks and the fallback to backups.
 * Most tests build a group with makeGroup, bring servers into a state through markDown or by
 * writing their fields, pick with serverGroupSelectServer and settle the pick with finish. Until
 * it is settled, a pick keeps its server's pending count and a claimed retry, and some tests rely
 * on that. The shared round-robin position starts at random, so tests that expect an exact order
 * set it first with nextFirstPickAt. Tests of the seed counter compare it with a value read just
 * before, because it carries over from one group to the next.
 */
#include "servers/load_balance.h"

#include <gtest/gtest.h>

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
#include "support/log_capture.h"
#include "support/server_lookup.h"

namespace {

// Lets unique_ptr release the group through serverGroupDestroy, also when a failed ASSERT returns
// from a test early.
struct GroupDeleter {
  void operator()(ServerGroup* g) const { serverGroupDestroy(g); }
};
using GroupPtr = std::unique_ptr<ServerGroup, GroupDeleter>;

// Fixed, so the salt adds no variation between runs.
constexpr uintptr_t kSalt = 12345;

// Whole seconds, the unit in which the tests set markedDownTime and the retry interval.
int64_t now() { return static_cast<int64_t>(time(nullptr)); }

// Returns nullptr when no server could be created. Tests call destroyServer only for servers they
// create outside a group; one added here is left to the group.
Server* addServer(ServerGroup* g, const char* name, int maxWeight = 1) {
  Server* s = serverCreate();
  if (s == nullptr) return nullptr;
  serverSetName(s, name);
  serverSetMaxWeight(s, maxWeight);
  serverGroupAddServer(g, s);
  return s;
}

// Servers are added in reverse, so the candidates run in the order given.
GroupPtr makeGroup(const std::vector<std::pair<const char*, int>>& servers, int scheme = kLoadBalanceRoundRobin) {
  GroupPtr g(serverGroupCreate());
  serverGroupSetName(g.get(), "grp");
  serverGroupSetLoadBalance(g.get(), scheme);
  for (auto it = servers.rbegin(); it != servers.rend(); ++it) addServer(g.get(), it->first, it->second);
  return g;
}

// A resolved name list in the order given (lists add at the head).
List* serverList(ServerGroup* g, const std::vector<const char*>& names) {
  List* list = listCreate();
  for (auto it = names.rbegin(); it != names.rend(); ++it) listAdd(list, byName(g, *it));
  return list;
}

// The count passed along has to match the list's length. An empty `names` still installs a list,
// which differs from never calling this: with no list the group's own servers are the candidates,
// with an empty one there are none.
void setPrimaries(ServerGroup* g, const std::vector<const char*>& names) {
  serverGroupSetPrimaryServerList(g, serverList(g, names), static_cast<int>(names.size()));
}

// The order of `names` matters here, since the first usable backup in the list is the one taken.
void setBackups(ServerGroup* g, const std::vector<const char*>& names) {
  serverGroupSetBackupServerList(g, serverList(g, names), static_cast<int>(names.size()));
}

// The next first pick of a request lands on candidate `index`.
void nextFirstPickAt(ServerGroup* g, int index, int candidates) {
  // A first pick steps the shared position forward before it looks at a server, so the position is
  // put one place before `index`. With 2 candidates and index 0 that is (0 + 2 - 1) % 2 = 1, and
  // the next step wraps to 0. Adding `candidates` keeps the value from going negative at index 0.
  MutexHold hold(g->lock);
  serverGroupGetServerIterator(g, (index + candidates - 1) % candidates);
}

// Writes the state directly instead of going through a failed request. The weight is zeroed as
// well, so a test that wants another weight on a down server must set it after this call. Whether
// the server is due for a retry depends on `secondsAgo` against the group's retry interval.
void markDown(Server* s, int64_t secondsAgo) {
  s->markedDownTime = now() - secondsAgo;
  s->curWeight = 0;
}

// Settles one pick: the pending count goes down and an open retry ends. Status 0 also clears a
// down mark, while 2 marks the server down. It takes the group lock itself, so the tests call it
// only where they do not already hold that lock.
void finish(ServerGroup* g, Server* s, int status = 0) {
  MutexHold hold(g->lock);
  serverSetFailoverStatus(s, status);
}

// One new request's pick, its outcome recorded at once as a success.
std::string pickAndFinish(ServerGroup* g, int* status = nullptr) {
  QXRequest request{};
  // Starts at a value no test expects, so a pick that failed to write its status would show.
  int st = -1;
  Server* s = serverGroupSelectServer(g, kSalt, &st, &request);
  if (status != nullptr) *status = st;
  // An empty name stands for "no server", which lets callers count failed picks under the key "".
  if (s == nullptr) return "";
  finish(g, s);
  return serverGetName(s);
}

// Each status check logs one such line, so the result is the number of servers examined while
// `cap` was active. The capture has to include LOG_STATS for this to work.
int checkStatusLines(const LogCapture& cap) {
  int n = 0;
  for (const CapturedLine& line : cap.lines())
    if (line.text.find("serverGroupCheckServerStatus: Checking status of") != std::string::npos) ++n;
  return n;
}

// Runs the check on bare servers outside a group, so no pick or refill interferes. A server at its
// limit is refused before anything else, then a down server is judged by its retry time, and only
// a server that is up is judged by weight.
TEST(ServerStatus, FollowsLimitThenWeightThenRetryRules) {
  struct Case {
    const char* what;
    int64_t downSecondsAgo;  // 0: marked up
    int retryInProgress;
    int curWeight;
    int ignoreWeights;
    int maxConnections;
    int pending;
    int expected;
    int retryFlagAfter;
  };
  // The retry interval below is 60 seconds, so 30 seconds down is too early and 120 is due. A due
  // server is usable even at weight 0, and the check claims the retry by setting the flag. At the
  // connection limit the flag stays 0, because a refused server must not hold a claim that no
  // request would ever settle.
  const Case cases[] = {
      {"up with weight", 0, 0, 1, 0, 0, 0, kServerUsable, 0},
      {"up, weight used up", 0, 0, 0, 0, 0, 0, kServerWeightUsedUp, 0},
      {"up, negative weight", 0, 0, -3, 0, 0, 0, kServerWeightUsedUp, 0},
      {"up, weights ignored", 0, 0, -3, 1, 0, 0, kServerUsable, 0},
      {"down, not yet due", 30, 0, 0, 0, 0, 0, kServerMarkedDown, 0},
      {"down, due for retry", 120, 0, 0, 0, 0, 0, kServerUsable, 1},
      {"down, due, weights ignored", 120, 0, 0, 1, 0, 0, kServerUsable, 1},
      {"down, retry already running", 120, 1, 0, 0, 0, 0, kServerMarkedDown, 1},
      {"at its limit", 0, 0, 5, 1, 2, 2, kServerAtMaxConnections, 0},
      {"at its limit and due for retry", 120, 0, 0, 0, 2, 2, kServerAtMaxConnections, 0},
      {"below its limit", 0, 0, 5, 0, 2, 1, kServerUsable, 0},
      {"no limit configured", 0, 0, 5, 0, 0, 1000, kServerUsable, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Server* s = serverCreate();
    serverSetName(s, "app");
    s->markedDownTime = c.downSecondsAgo != 0 ? now() - c.downSecondsAgo : 0;
    s->retryInProgress = c.retryInProgress;
    s->curWeight = c.curWeight;
    s->maxConnections = c.maxConnections;
    s->pendingRequests = c.pending;
    EXPECT_EQ(serverGroupCheckServerStatus(s, 60, kSalt, c.ignoreWeights), c.expected);
    EXPECT_EQ(s->retryInProgress, c.retryFlagAfter);
    destroyServer(s);
  }
}

TEST(ServerStatus, LogsTheCheckAndTheReason) {
  Server* s = serverCreate();
  serverSetName(s, "app1");
  s->curWeight = 4;
  s->maxConnections = 1;
  s->pendingRequests = 1;
  LogCapture cap;
  // The weight of 4 would allow the pick, so the limit alone is the reason for the refusal.
  EXPECT_EQ(serverGroupCheckServerStatus(s, 60, kSalt, 0), kServerAtMaxConnections);
  EXPECT_TRUE(cap.has(LOG_STATS,
                      "qx_server_group: serverGroupCheckServerStatus: Checking status of app1, ignoreWeights 0, "
                      "markedDown 0, retryNow 0, retryInSec --, wlbAllows 4 reachedMaxConnectionsLimit 1"));
  EXPECT_TRUE(cap.has(LOG_WARNING,
                      "qx_server_group: serverGroupCheckServerStatus: Server app1 has reached maximmum connections and "
                      "is not selected"));
  // Lifting the limit lets the check get as far as the down mark. Ignoring weights does not make a
  // down server usable.
  s->maxConnections = 0;
  s->markedDownTime = now() - 20;
  s->curWeight = 0;
  cap.clear();
  EXPECT_EQ(serverGroupCheckServerStatus(s, 1000000, kSalt, 1), kServerMarkedDown);
  // About 999980 seconds remain (1000000 less the 20 already passed), but the log shows no more
  // than 9999.
  EXPECT_TRUE(cap.contains("markedDown 1, retryNow 0, retryInSec 9999"));
  destroyServer(s);
}

// Picks `rounds` full weight cycles and checks that every cycle ends with each
// server picked exactly its weight's share.
// The count an affinity lookup makes after its check: by compare-and-swap
// against the limit, so a server that others filled since the check is not
// taken past it, and a retry the check claimed is given back.
TEST(ServerStatus, ACheckedPickIsCountedOnlyWithinTheLimit) {
  struct Case {
    const char* what;
    int64_t downSecondsAgo;  // 0: marked up
    int maxConnections;
    int pendingAtCheck;
    int pendingAtCount;      // others' picks between the check and the count
    int expectedStatus;
    int pendingAfter;
    int retryFlagAfter;
  } cases[] = {
      {"room left", 0, 2, 1, 1, kServerUsable, 2, 0},
      {"no limit", 0, 0, 7, 7, kServerUsable, 8, 0},
      {"filled since the check", 0, 2, 1, 2, kServerAtMaxConnections, 2, 0},
      {"retry claimed, room left", 120, 2, 0, 0, kServerUsable, 1, 1},
      {"retry claimed, filled since the check", 120, 1, 0, 1, kServerAtMaxConnections, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Server* s = serverCreate();
    ASSERT_NE(s, nullptr);
    serverSetName(s, "app");
    s->markedDownTime = c.downSecondsAgo != 0 ? now() - c.downSecondsAgo : 0;
    s->maxConnections = c.maxConnections;
    s->pendingRequests = c.pendingAtCheck;
    // Drops a claim that an earlier check may have left behind, so the claim read at the end
    // belongs to this case.
    serverGroupTakeRetryClaim();
    ASSERT_EQ(serverGroupCheckServerStatus(s, 60, kSalt, 1), kServerUsable);
    // Plays the part of other requests picking the server after the check. In "filled since the
    // check" the count goes from 1 to 2 with a limit of 2, so the count must refuse although the
    // check had passed.
    s->pendingRequests = c.pendingAtCount;
    EXPECT_EQ(serverGroupCountCheckedPick(s), c.expectedStatus);
    EXPECT_EQ(s->pendingRequests, c.pendingAfter);
    EXPECT_EQ(s->retryInProgress, c.retryFlagAfter);
    // Taking the claim also clears it, so it cannot leak into the next case. A refused count
    // leaves neither a claim nor the server's retry flag, which keeps the server open for a later
    // retry.
    EXPECT_EQ(serverGroupTakeRetryClaim(), c.retryFlagAfter != 0 ? s : nullptr) << "the claim is kept only when counted";
    destroyServer(s);
  }
  // The combined call checks and counts in one step. With a limit of 1 the first call fills the
  // server and the second is refused, and the refusal adds to neither the pending nor the total
  // count. A null server is reported as marked down.
  Server* s = serverCreate();
  ASSERT_NE(s, nullptr);
  serverSetName(s, "app");
  s->maxConnections = 1;
  EXPECT_EQ(serverGroupCheckAndCount(s, 60), kServerUsable);
  EXPECT_EQ(serverGroupCheckAndCount(s, 60), kServerAtMaxConnections);
  EXPECT_EQ(s->pendingRequests, 1);
  EXPECT_EQ(s->totalRequests, 1);
  EXPECT_EQ(serverGroupCountCheckedPick(nullptr), kServerMarkedDown);
  destroyServer(s);
}

// Weights are refilled only once the candidates have used theirs up, so a cycle is as many picks
// as the weights add up to. For {1, 2, 3} that is 6 picks, and after cycle 4 the counts must be 4,
// 8 and 12. The random starting position changes the order within a cycle but not the shares.
TEST(RoundRobin, WeightsGiveExactSharesInEveryCycle) {
  const char* kNames[] = {"s0", "s1", "s2", "s3"};
  const std::vector<std::vector<int>> weightSets = {{1, 2, 3}, {2, 1}, {5}, {1, 1, 1, 1}, {4, 1, 7}};
  for (const auto& weights : weightSets) {
    std::vector<std::pair<const char*, int>> servers;
    int sum = 0;
    for (size_t i = 0; i < weights.size(); ++i) {
      servers.push_back({kNames[i], weights[i]});
      sum += weights[i];
    }
    GroupPtr g = makeGroup(servers);
    std::map<std::string, int> counts;
    for (int cycle = 1; cycle <= 20; ++cycle) {
      for (int i = 0; i < sum; ++i) counts[pickAndFinish(g.get())]++;
      for (size_t k = 0; k < weights.size(); ++k)
        ASSERT_EQ(counts[kNames[k]], cycle * weights[k]) << "weights set of size " << weights.size() << " cycle " << cycle;
    }
    // A failed pick would have been counted under the empty name.
    EXPECT_EQ(counts.count(""), 0u);
  }
}

// Weights start at a 2, b 1. Picks a, b, a use them up, and the fourth pick refills and lands on
// b. The fifth takes a; the sixth steps to b, finds it used up and takes a instead. The shared
// position stays at b, so the seventh refills and starts at a again.
TEST(RoundRobin, ExactSequenceOfASmallGroup) {
  GroupPtr g = makeGroup({{"a", 2}, {"b", 1}});
  nextFirstPickAt(g.get(), 0, 2);
  std::vector<std::string> seq;
  for (int i = 0; i < 9; ++i) seq.push_back(pickAndFinish(g.get()));
  // Each new request moves the shared position by one; a used-up server is
  // passed over within the request's own sweep.
  const std::vector<std::string> expected = {"a", "b", "a", "b", "a", "a", "a", "b", "a"};
  EXPECT_EQ(seq, expected);
}

// A new group has no current weight, so its first pick has to refill before it can choose. That
// gives a 3 and b 2, and the pick itself then takes one from a.
TEST(RoundRobin, FirstPickRefillsUsedUpWeights) {
  GroupPtr g = makeGroup({{"a", 3}, {"b", 2}});
  LogCapture cap(LOG_DEBUG);
  nextFirstPickAt(g.get(), 0, 2);
  EXPECT_EQ(pickAndFinish(g.get()), "a");
  EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_server_group: weights_need_reset: Time to reset the weights"));
  EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_server_group: assureWeightsValid: max multiplication factor 1."));
  EXPECT_EQ(byName(g.get(), "a")->curWeight, 2);
  EXPECT_EQ(byName(g.get(), "b")->curWeight, 2);
}

// The refill adds factor times maximum weight to each server that is up. The factor is the
// smallest that lifts the servers above zero: for -5 with maximum 2 it is 5 / 2 + 1 = 3, giving -5
// + 6 = 1. A down server still counts towards the factor, though its own weight is left alone: -4
// with maximum 3 asks for 2, so a goes from 0 to 4. A maximum of 0 is left out, as it could never
// be lifted.
TEST(AssureWeights, LiftsNegativeWeightsAndLeavesMarkedDownServers) {
  struct Case {
    const char* what;
    int maxA, curA;
    bool downB;
    int maxB, curB;
    int factor, expectA, expectB;
  };
  const Case cases[] = {
      {"all at zero refill by one share", 2, 0, false, 1, 0, 1, 2, 1},
      {"-5 with max 2 needs factor 3", 2, -5, false, 1, 0, 3, 1, 3},
      {"a marked-down server keeps its weight", 2, 0, true, 3, -4, 2, 4, -4},
      {"zero max weight is no factor", 0, -9, false, 1, 0, 1, -9, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GroupPtr g = makeGroup({{"a", c.maxA}, {"b", c.maxB}});
    Server* a = byName(g.get(), "a");
    Server* b = byName(g.get(), "b");
    a->curWeight = c.curA;
    // markDown zeroes the weight, so b's weight from the table is written only afterwards.
    if (c.downB) markDown(b, 5);
    b->curWeight = c.curB;
    LogCapture cap(LOG_DEBUG);
    {
      // assureWeightsValid is called with the group lock held. The inner block gives it back
      // before the results are compared.
      MutexHold hold(g->lock);
      assureWeightsValid(g.get());
    }
    EXPECT_TRUE(cap.has(LOG_DEBUG,
                        "qx_server_group: assureWeightsValid: max multiplication factor " + std::to_string(c.factor) + "."));
    EXPECT_EQ(a->curWeight, c.expectA);
    EXPECT_EQ(b->curWeight, c.expectB);
  }
}

// Only a is a candidate, so b's weight has no say in when a refill happens. Once a is at 0, both
// servers receive their maximum: a goes to 1 and b from 5 to 5 + 2 = 7.
TEST(AssureWeights, DecidesOnCandidatesButRefillsTheWholeGroup) {
  GroupPtr g = makeGroup({{"a", 1}, {"b", 2}});
  setPrimaries(g.get(), {"a"});
  Server* a = byName(g.get(), "a");
  Server* b = byName(g.get(), "b");
  a->curWeight = 1;
  b->curWeight = 0;
  // Declared after the group, so the lock is released before the group it belongs to is destroyed.
  MutexHold hold(g->lock);
  assureWeightsValid(g.get());
  EXPECT_EQ(b->curWeight, 0) << "a candidate still has weight";
  a->curWeight = 0;
  b->curWeight = 5;  // weight outside the candidates does not prevent a refill
  assureWeightsValid(g.get());
  EXPECT_EQ(a->curWeight, 1);
  EXPECT_EQ(b->curWeight, 7);
}

// Large weights keep a refill from playing a part. Down for 30 seconds of a 60-second interval, b
// must not be picked at all.
TEST(RoundRobin, MarkedDownServerIsSkippedUntilDueThenRetriedOnce) {
  GroupPtr g = makeGroup({{"a", 100}, {"b", 100}, {"c", 100}});
  serverGroupSetRetryInterval(g.get(), 60);
  Server* b = byName(g.get(), "b");
  markDown(b, 30);
  for (int i = 0; i < 12; ++i) EXPECT_NE(pickAndFinish(g.get()), "b");

  // One second past the interval. The clock only moves on while the test runs, so b stays due.
  b->markedDownTime = now() - 61;
  std::vector<Server*> outstanding;
  int bPicks = 0;
  // The picks are left open on purpose. The first request to reach b claims its retry, and until
  // that outcome is known the other requests pass b over. Settling inside the loop would clear the
  // mark and let b be picked again.
  for (int i = 0; i < 12; ++i) {
    QXRequest request{};
    int status = -1;
    Server* s = serverGroupSelectServer(g.get(), kSalt, &status, &request);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(status, kServerUsable);
    if (s == b) ++bPicks;
    outstanding.push_back(s);
  }
  EXPECT_EQ(bPicks, 1) << "exactly one request retries the server while its outcome is open";
  EXPECT_EQ(b->retryInProgress, 1);
  // A success on b ends the retry and clears its down mark.
  for (Server* s : outstanding) finish(g.get(), s);
  EXPECT_EQ(b->retryInProgress, 0);
  EXPECT_EQ(serverIsMarkedDown(b), 0);
  EXPECT_EQ(b->pendingRequests, 0);
}

// The limits of 1 and 2 leave room for three open picks, whichever server the random start
// favours. The weights of 5 are not used up by then, so the fourth request fails on the limits
// alone.
TEST(RoundRobin, ServersAtTheirLimitAreSkippedAndAllAtLimitGiveStatusThree) {
  GroupPtr g = makeGroup({{"a", 5}, {"b", 5}});
  Server* a = byName(g.get(), "a");
  Server* b = byName(g.get(), "b");
  serverSetMaxConnections(a, 1);
  serverSetMaxConnections(b, 2);
  int status = -1;
  for (int i = 0; i < 3; ++i) {
    QXRequest request{};
    ASSERT_NE(serverGroupSelectServer(g.get(), kSalt, &status, &request), nullptr);
  }
  QXRequest r4{};
  EXPECT_EQ(a->pendingRequests, 1);
  EXPECT_EQ(b->pendingRequests, 2);
  LogCapture cap(LOG_ERROR);
  EXPECT_EQ(serverGroupSelectServer(g.get(), kSalt, &status, &r4), nullptr);
  EXPECT_EQ(status, kServerAtMaxConnections);
  EXPECT_TRUE(cap.has(LOG_ERROR,
                      "qx_server_group: NewserverGroupNextRoundRobinServer: Failed to find a server in group grp; all "
                      "could be down or have reached the maximimum connections limit"));
  // The three picks are settled by server, once for a and twice for b, to match what each was
  // given.
  finish(g.get(), a);
  finish(g.get(), b);
  finish(g.get(), b);
  EXPECT_EQ(a->pendingRequests + b->pendingRequests, 0);
}

// A request's first pick moves the shared position, and its later picks walk on from the request's
// own. Here the retried request takes b, c, d, a while other requests go on from the shared
// position in between. On the last round that one steps to b, finds b, c and d down and also ends
// at a.
TEST(RoundRobin, LaterPicksOfARequestAdvanceOnlyItsOwnPosition) {
  GroupPtr g = makeGroup({{"a", 10}, {"b", 10}, {"c", 10}, {"d", 10}});
  nextFirstPickAt(g.get(), 1, 4);
  QXRequest retried{};
  std::vector<std::string> sweep;
  // The last one passes over the servers already marked down.
  const char* othersExpected[] = {"c", "d", "a", "a"};
  for (int attempt = 0; attempt < 4; ++attempt) {
    int status = -1;
    Server* s = serverGroupSelectServer(g.get(), kSalt, &status, &retried);
    ASSERT_NE(s, nullptr);
    sweep.push_back(serverGetName(s));
    ListCursor groupPosition = g->iterator;
    // Another request in between moves the shared position, not this one's.
    EXPECT_EQ(pickAndFinish(g.get()), othersExpected[attempt]);
    EXPECT_NE(g->iterator, groupPosition);
    // Recorded only after the other request has picked, so the server is still up during that pick
    // and down for the following rounds.
    finish(g.get(), s, 2);  // marks the server down
  }
  const std::vector<std::string> expected = {"b", "c", "d", "a"};
  EXPECT_EQ(sweep, expected);
  // The count tells a first pick from a later one and is not raised by the three failover picks.
  // By now all four servers are down, so a fifth attempt finds none.
  EXPECT_EQ(retried.rrPickCount, 1);
  int status = -1;
  EXPECT_EQ(serverGroupSelectServer(g.get(), kSalt, &status, &retried), nullptr);
  EXPECT_EQ(status, kServerMarkedDown);
}

// A failover pick goes to the next server even when its weight is used up;
// otherwise the server whose weight a 503 refilled would take the same
// request again.
TEST(RoundRobin, FailoverPickIgnoresUsedUpWeightOfTheNextServer) {
  // After b's pick, b is at weight 0 and a is still at 1, so the new request starts on a. Going by
  // weight, its second pick would pass over b and return to the refilled a. Because a failover
  // ignores weight, it takes b.
  GroupPtr g = makeGroup({{"a", 1}, {"b", 1}});
  nextFirstPickAt(g.get(), 1, 2);
  EXPECT_EQ(pickAndFinish(g.get()), "b");  // b's weight is now used up
  QXRequest request{};
  int status = -1;
  Server* first = serverGroupSelectServer(g.get(), kSalt, &status, &request);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(serverGetName(first), "a");
  // The 503 path: a's weight refilled, the outcome recorded.
  first->curWeight = first->maxWeight;
  finish(g.get(), first, 8);
  Server* second = serverGroupSelectServer(g.get(), kSalt, &status, &request);
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(serverGetName(second), "b");
  finish(g.get(), second);
}

// The first step lands on b, which is down, and the request's own position moves on to index 2.
// The shared position stays at b. If it followed the whole sweep, the next request would start at
// a and skip c's turn.
TEST(RoundRobin, SweepWithinOneCallMovesTheSharedPositionOnce) {
  GroupPtr g = makeGroup({{"a", 5}, {"b", 5}, {"c", 5}});
  markDown(byName(g.get(), "b"), 5);
  nextFirstPickAt(g.get(), 1, 3);
  QXRequest request{};
  int status = -1;
  Server* s = NewserverGroupNextRoundRobinServer(g.get(), kSalt, &status, &request);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(serverGetName(s), "c");
  EXPECT_EQ(request.rrPosition, 2);
  EXPECT_EQ(g->iterator.load()->data, byName(g.get(), "b"));
  finish(g.get(), s);
  EXPECT_EQ(pickAndFinish(g.get()), "c") << "the next request starts after b, the first one's first step";
}

// The position is deliberately not set here, because the first pick of a fresh group chooses a
// random start and that moves the counter by another 3571. The second pick finds a position and
// adds 1. The counter wraps at 100000, so from 99000 the first pick gives 102572 % 100000 = 2572.
TEST(RoundRobin, SeedCounterAdvancesByOnePerAttemptAndByTheRandomStepOnInit) {
  GroupPtr g = makeGroup({{"a", 1}, {"b", 1}});
  unsigned before = serverGroupGetSeedCounter();
  QXRequest first{};
  // A null status pointer is accepted when the caller does not want the reason.
  Server* s = NewserverGroupNextRoundRobinServer(g.get(), kSalt, nullptr, &first);
  ASSERT_NE(s, nullptr);
  finish(g.get(), s);
  EXPECT_EQ(serverGroupGetSeedCounter(), (before + 1 + 3571) % 100000) << "one attempt and one random start";
  before = serverGroupGetSeedCounter();
  EXPECT_NE(pickAndFinish(g.get()), "");
  EXPECT_EQ(serverGroupGetSeedCounter(), (before + 1) % 100000);
  EXPECT_LT(serverGroupGetSeedCounter(), 100000u);
}

// Without a request there is no position to continue from, so the pick steps the shared position
// as a first pick does and lands on b. The error is logged, but a server is still returned and
// counted.
TEST(RoundRobin, MissingRequestIsLoggedAndPickedAsAFirstPick) {
  GroupPtr g = makeGroup({{"a", 1}, {"b", 1}});
  nextFirstPickAt(g.get(), 1, 2);
  LogCapture cap(LOG_ERROR);
  int status = -1;
  Server* s = NewserverGroupNextRoundRobinServer(g.get(), kSalt, &status, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(serverGetName(s), "b");
  EXPECT_TRUE(cap.has(LOG_ERROR, "NewserverGroupNextRoundRobin : Null request"));
  finish(g.get(), s);
}

// An affinity request reaches its server without a round-robin pick. It costs weight only under
// round robin with affinity not ignored; random choice does not use weights. The call counts the
// affinity request but leaves the pending count alone.
TEST(Affinity, UseServerSpendsWeightOnlyWhenAffinityIsNotIgnored) {
  struct Case {
    int scheme;
    int ignoreAffinity;
    int expectedWeight;
  };
  const Case cases[] = {
      {kLoadBalanceRoundRobin, 1, 3},
      {kLoadBalanceRoundRobin, 0, 2},
      {kLoadBalanceRandom, 0, 3},
  };
  for (const Case& c : cases) {
    // Scheme and flag in one number, to tell the cases apart in a failure message.
    SCOPED_TRACE(c.scheme * 10 + c.ignoreAffinity);
    GroupPtr g = makeGroup({{"a", 3}}, c.scheme);
    serverGroupSetIgnoreAffinityRequests(g.get(), c.ignoreAffinity);
    Server* a = byName(g.get(), "a");
    a->curWeight = 3;
    LogCapture cap(LOG_DEBUG);
    lockedServerGroupUseServer(g.get(), a);
    EXPECT_EQ(a->curWeight, c.expectedWeight);
    EXPECT_EQ(a->affinityRequests, 1);
    EXPECT_EQ(a->pendingRequests, 0);
    EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_server_group: lockedServerGroupUseServer: Server a picked, weight " +
                                       std::to_string(c.expectedWeight) + "."));
  }
}

// With a at 1 and b at 2 after the affinity pick, three round-robin picks use up what is left
// without a refill. The affinity pick has therefore taken one of a's two turns.
TEST(Affinity, SpentWeightTakesAffinityPicksOutOfTheRoundRobinShare) {
  GroupPtr g = makeGroup({{"a", 2}, {"b", 2}});
  serverGroupSetIgnoreAffinityRequests(g.get(), 0);
  Server* a = byName(g.get(), "a");
  lockedServerGroupUseServer(g.get(), a);  // refills to 2 and 2, then a spends one
  std::map<std::string, int> counts;
  for (int i = 0; i < 3; ++i) counts[pickAndFinish(g.get())]++;
  EXPECT_EQ(counts["a"], 1);
  EXPECT_EQ(counts["b"], 2);
}

// Primaries whose weight is used up are refilled, so twenty picks at weight 1 never reach a
// backup. Only when both are down is the backup list walked from its start, and a backup taken
// this way is counted like an ordinary pick.
TEST(Backup, UsedOnlyWhenNoCandidateCanTakeTheRequest) {
  for (int scheme : {kLoadBalanceRoundRobin, kLoadBalanceRandom}) {
    SCOPED_TRACE(scheme);
    GroupPtr g = makeGroup({{"p1", 1}, {"p2", 1}, {"bk1", 1}, {"bk2", 1}}, scheme);
    setPrimaries(g.get(), {"p1", "p2"});
    setBackups(g.get(), {"bk1", "bk2"});
    for (int i = 0; i < 20; ++i) {
      std::string name = pickAndFinish(g.get());
      EXPECT_TRUE(name == "p1" || name == "p2") << name;
    }
    markDown(byName(g.get(), "p1"), 5);
    markDown(byName(g.get(), "p2"), 5);
    int status = -1;
    EXPECT_EQ(pickAndFinish(g.get(), &status), "bk1") << "the first usable backup, in file order";
    EXPECT_EQ(status, kServerUsable);
    EXPECT_EQ(byName(g.get(), "bk1")->totalRequests, 1);
    markDown(byName(g.get(), "bk1"), 5);
    EXPECT_EQ(pickAndFinish(g.get()), "bk2");
    markDown(byName(g.get(), "bk2"), 5);
    // Started after the earlier picks, so the message can only come from the one that finds all
    // four servers down.
    LogCapture cap(LOG_DEBUG);
    EXPECT_EQ(pickAndFinish(g.get(), &status), "");
    EXPECT_EQ(status, kServerMarkedDown);
    EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_server_group: serverGroupGetNextUpBackupServer: No backup servers is selected"));
  }
}

// Server a is up but on neither list. An empty primary list must not fall back to the whole group,
// or a would be picked.
TEST(Backup, PrimaryListThatResolvedToNothingGoesStraightToTheBackups) {
  for (int scheme : {kLoadBalanceRoundRobin, kLoadBalanceRandom}) {
    SCOPED_TRACE(scheme);
    GroupPtr g = makeGroup({{"a", 1}, {"bk", 1}}, scheme);
    setPrimaries(g.get(), {});
    setBackups(g.get(), {"bk"});
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pickAndFinish(g.get()), "bk");
  }
}

// b is up and has weight, so its absence shows that the candidates come from the list alone. Each
// primary only has to appear at some point, as the random scheme promises no exact shares.
TEST(Candidates, PrimaryListReplacesTheServersForBothSchemes) {
  for (int scheme : {kLoadBalanceRoundRobin, kLoadBalanceRandom}) {
    SCOPED_TRACE(scheme);
    GroupPtr g = makeGroup({{"a", 1}, {"b", 1}, {"c", 1}}, scheme);
    setPrimaries(g.get(), {"c", "a"});
    std::map<std::string, int> counts;
    for (int i = 0; i < 60; ++i) counts[pickAndFinish(g.get())]++;
    EXPECT_EQ(counts.count("b"), 0u);
    EXPECT_EQ(counts.count(""), 0u);
    EXPECT_GT(counts["a"], 0);
    EXPECT_GT(counts["c"], 0);
  }
}

TEST(Random, SpreadsOverEveryUsableServer) {
  GroupPtr g = makeGroup({{"a", 1}, {"b", 1}, {"c", 1}}, kLoadBalanceRandom);
  // The seed is a multiple of the thread id, so the spread is taken over
  // several threads, one after another.
  constexpr int kThreads = 4;
  constexpr int kPicksPerThread = 750;
  std::map<std::string, int> counts;
  for (int t = 0; t < kThreads; ++t) {
    // Joined before the next worker starts, so `counts` needs no lock although several threads
    // write to it.
    std::thread worker([&] {
      for (int i = 0; i < kPicksPerThread; ++i) counts[pickAndFinish(g.get())]++;
    });
    worker.join();
  }
  // 3000 picks give about 1000 per server if spread evenly. The bound of 300 is loose enough for
  // random variation but catches a server that is hardly picked.
  const int total = kThreads * kPicksPerThread;
  EXPECT_EQ(counts.count(""), 0u);
  for (const char* name : {"a", "b", "c"}) EXPECT_GT(counts[name], total / 10) << name;
}

// Two of the three servers are down, so a random start often lands on one of them and the pick has
// to go on until it reaches b.
TEST(Random, SkipsUnusableServersAndChecksEachAtMostOnce) {
  GroupPtr g = makeGroup({{"a", 1}, {"b", 1}, {"c", 1}}, kLoadBalanceRandom);
  markDown(byName(g.get(), "a"), 5);
  markDown(byName(g.get(), "c"), 5);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(pickAndFinish(g.get()), "b");
  markDown(byName(g.get(), "b"), 5);
  for (int i = 0; i < 20; ++i) {
    // A new capture for each pick, so the line count covers that pick alone. Three lines for three
    // servers mean that none was left out or checked twice.
    LogCapture cap(LOG_STATS);
    int status = -1;
    EXPECT_EQ(pickAndFinish(g.get(), &status), "");
    EXPECT_EQ(status, kServerMarkedDown);
    EXPECT_EQ(checkStatusLines(cap), 3);
    EXPECT_TRUE(cap.has(LOG_ERROR,
                        "qx_server_group: serverGroupNextRandomServer: Failed to find a server; all could be down or "
                        "have reached the maximimum connections limit"));
  }
}

// The pending counts are written directly, which puts the servers at their limit without open
// picks to settle afterwards. The servers are up, so the final status can only come from the
// limits.
TEST(Random, ServerAtItsLimitIsNotPickedAndAllAtLimitGiveStatusThree) {
  GroupPtr g = makeGroup({{"a", 1}, {"b", 1}}, kLoadBalanceRandom);
  serverSetMaxConnections(byName(g.get(), "a"), 1);
  byName(g.get(), "a")->pendingRequests = 1;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(pickAndFinish(g.get()), "b");
  serverSetMaxConnections(byName(g.get(), "b"), 1);
  byName(g.get(), "b")->pendingRequests = 1;
  int status = -1;
  EXPECT_EQ(pickAndFinish(g.get(), &status), "");
  EXPECT_EQ(status, kServerAtMaxConnections);
}

// All servers in a case share one reason, so the expected status does not depend on which was
// examined last. The groups have no backups, so nothing can stand in for them.
TEST(NoServer, EveryServerUnavailableGivesNoneWithTheLastReason) {
  struct Case {
    int scheme;
    bool atLimit;
    int expected;
  };
  const Case cases[] = {
      {kLoadBalanceRoundRobin, false, kServerMarkedDown},
      {kLoadBalanceRoundRobin, true, kServerAtMaxConnections},
      {kLoadBalanceRandom, false, kServerMarkedDown},
      {kLoadBalanceRandom, true, kServerAtMaxConnections},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme * 10 + c.atLimit);
    GroupPtr g = makeGroup({{"a", 1}, {"b", 1}, {"c", 1}}, c.scheme);
    ListCursor cur;
    for (Server* s = serverGroupGetFirstServer(g.get(), &cur); s != nullptr; s = serverGroupGetNextServer(g.get(), &cur)) {
      if (c.atLimit) {
        s->maxConnections = 1;
        s->pendingRequests = 1;
      } else {
        markDown(s, 5);
      }
    }
    int status = -1;
    EXPECT_EQ(pickAndFinish(g.get(), &status), "");
    EXPECT_EQ(status, c.expected);
  }
  // With no servers there is no last reason to report, and the status must still be written
  // instead of staying at -1.
  for (int scheme : {kLoadBalanceRoundRobin, kLoadBalanceRandom}) {
    GroupPtr empty = makeGroup({}, scheme);
    int status = -1;
    EXPECT_EQ(pickAndFinish(empty.get(), &status), "");
    EXPECT_EQ(status, kServerMarkedDown) << "no server examined still gives a defined reason";
  }
}

// These lookups only find a server and do not take it, so the pending count stays 0 and no finish
// is needed. The caller holds the lock and owns the position.
TEST(UpPrimary, NextUpWalksFromThePositionAndDoesNotCount) {
  GroupPtr g = makeGroup({{"a", 1}, {"b", 1}, {"c", 1}});
  setPrimaries(g.get(), {"a", "b", "c"});
  markDown(byName(g.get(), "c"), 5);
  MutexHold hold(g->lock);
  ListCursor position;
  serverGroupGetFirstPrimaryServer(g.get(), &position);
  // The walk looks at the server after the position. From b it reaches c first, which is down, and
  // then wraps to a.
  listGetNext(g->primaryServers, &position);  // at b
  int status = -1;
  Server* s = serverGroupGetNextUpPrimaryServer(g.get(), &position, kSalt, &status);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(serverGetName(s), "a") << "c is down, so the walk wraps to a";
  EXPECT_EQ(status, kServerUsable);
  EXPECT_EQ(s->pendingRequests, 0);

  // markDown takes no lock, so it can be used while the test holds the group's. All three
  // primaries are down after this.
  markDown(byName(g.get(), "a"), 5);
  markDown(byName(g.get(), "b"), 5);
  EXPECT_EQ(serverGroupGetNextUpPrimaryServer(g.get(), &position, kSalt, &status), nullptr);
  EXPECT_EQ(status, kServerMarkedDown);
}

TEST(UpPrimary, RandomUpSkipsThenChecksAtMostCount) {
  struct Case {
    int skip;
    int count;
    const char* expected;  // "" for none
  };
  // Primaries a, b, c, d with b down; the position starts at a.
  const Case cases[] = {
      {1, 4, "c"},  // b is down, the next one is taken
      {2, 4, "c"},
      {3, 1, "d"},
      {4, 1, "a"},  // wraps
      {1, 1, ""},   // only b is checked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.skip) + "/" + std::to_string(c.count));
    GroupPtr g = makeGroup({{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}});
    setPrimaries(g.get(), {"a", "b", "c", "d"});
    markDown(byName(g.get(), "b"), 5);
    MutexHold hold(g->lock);
    ListCursor position;
    serverGroupGetFirstPrimaryServer(g.get(), &position);
    int status = -1;
    Server* s = serverGroupGetRandomUpPrimaryServer(g.get(), &position, kSalt, &status, c.skip, c.count);
    EXPECT_EQ(s != nullptr ? std::string(serverGetName(s)) : std::string(), c.expected);
    if (s != nullptr) {
      EXPECT_EQ(s->pendingRequests, 0);
    }
  }
  // This group never had a primary list. The call has to cope with a null position and a null
  // status pointer and return no server.
  GroupPtr none = makeGroup({{"a", 1}});
  LogCapture cap(LOG_DEBUG);
  MutexHold hold(none->lock);
  ListCursor position = nullptr;
  EXPECT_EQ(serverGroupGetRandomUpPrimaryServer(none.get(), &position, kSalt, nullptr, 1, 1), nullptr);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_server_group: serverGroupGetRandomUpPrimaryServer: No primary servers is selected"));
}

// A bound of zero or less has no valid index and gives 0. For 7, each call moves the counter by
// 3571 modulo 100000, whatever the salt. In 700 draws an index should come up about 100 times, so
// one that never appears points to a poor generator.
TEST(RandomIndex, StaysBelowTheBoundAndAdvancesTheCounter) {
  EXPECT_EQ(serverGroupRandomIndex(0, kSalt), 0u);
  EXPECT_EQ(serverGroupRandomIndex(-3, kSalt), 0u);
  std::vector<int> seen(7, 0);
  for (int i = 0; i < 700; ++i) {
    unsigned before = serverGroupGetSeedCounter();
    unsigned index = serverGroupRandomIndex(7, kSalt + i);
    ASSERT_LT(index, 7u);
    ASSERT_EQ(serverGroupGetSeedCounter(), (before + 3571) % 100000);
    seen[index]++;
  }
  for (int count : seen) EXPECT_GT(count, 0);
}

// The seed is a multiple of the thread id, so a generator that mixes its seed
// poorly favours some indexes for some ids: the C runtime's rand left 4 of 7
// indexes unpicked in 700 draws for a few ids (403, 655, 13 x 65536 among
// them) while most ids spread well. Every id must spread evenly, checked by
// the chi-square statistic of its counts against a bound that an even spread
// exceeds with a chance of about 1e-10.
TEST(RandomIndex, SpreadIsEvenForEveryThreadId) {
  // The ranges overlap for some powers of two, which only tests those ids twice.
  std::vector<unsigned> threadIds;
  for (unsigned id = 1; id <= 1000; ++id) threadIds.push_back(id);
  // Thread ids run up to 2^22; ids with many factors of two keep the low bits
  // of every seed at zero.
  for (unsigned shift = 10; shift <= 22; ++shift) threadIds.push_back(1u << shift);
  // Covers the larger multiples of 65536, among them the 13 x 65536 mentioned above.
  for (unsigned k = 1; k < 64; ++k) threadIds.push_back(k << 16);
  const struct {
    int n;
    double bound;  // chi-square with n - 1 degrees of freedom
  } cases[] = {{2, 40.0}, {3, 45.0}, {7, 60.0}};
  for (const auto& c : cases) {
    // 100 draws per index, so the expected count is 100 for each n.
    const int draws = 100 * c.n;
    const double expected = draws / static_cast<double>(c.n);
    // Uneven ids are collected instead of failing at the first, so the message can tell how many
    // are affected.
    std::vector<std::string> uneven;
    for (unsigned id : threadIds) {
      std::vector<int> counts(c.n, 0);
      for (int i = 0; i < draws; ++i) {
        // Takes the thread id as an argument, which allows ids to be tried without starting
        // threads. Salt and id stay the same over the draws, so the variation has to come from
        // inside the function.
        const unsigned index = serverGroupRandomIndexForThread(c.n, kSalt, id);
        ASSERT_LT(index, static_cast<unsigned>(c.n));
        counts[index]++;
      }
      double chiSquare = 0;
      // For n = 2, counts of 130 and 70 give 9 + 9 = 18, well below the bound of 40. Counts of 150
      // and 50 give 25 + 25 = 50 and are reported.
      for (int count : counts) chiSquare += (count - expected) * (count - expected) / expected;
      if (chiSquare >= c.bound) uneven.push_back(std::to_string(id) + " (" + std::to_string(chiSquare) + ")");
    }
    EXPECT_TRUE(uneven.empty()) << "n " << c.n << ": " << uneven.size() << " uneven thread ids, the first "
                                << (uneven.empty() ? std::string() : uneven.front());
  }
}

}  // namespace
