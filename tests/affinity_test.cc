// Session affinity of one request: the session ids in the cookies and the
// rewritten URL, the clone ids behind them, the order of the sources, the
// "$QXFO" failover mark, and the counting of the affinity pick.
#include "engine/affinity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/request.h"
#include "core/status.h"
#include "engine/partition_table.h"
#include "foundation/list.h"
#include "foundation/mpool.h"
#include "foundation/os.h"
#include "http/htclient.h"
#include "http/htrequest.h"
#include "servers/clone.h"
#include "servers/server.h"
#include "servers/server_group.h"

namespace {

// Copies each entry into its own string, so the result stays valid after the list is destroyed.
// The entries have to be NUL-terminated text, and the walk ends at the first null that the cursor
// returns.
std::vector<std::string> texts(List* list) {
  std::vector<std::string> out;
  ListCursor c;
  for (void* p = listGetFirst(list, &c); p != nullptr; p = listGetNext(list, &c)) out.emplace_back(static_cast<char*>(p));
  return out;
}

struct PoolDeleter {
  void operator()(MPool* p) const { mpoolDestroy(p); }
};

// Everything before the first separator is the session id and is dropped; after that, each
// separator opens one clone id, even an empty one. So "s:c1:" gives "c1" and "", and "::" gives
// two empty ids. A '*' cuts its id short up to the next separator.
TEST(ParseCloneID, TakesThePartsAfterTheSessionId) {
  using V = std::vector<std::string>;
  const std::string longSession(100000, 'S');
  std::string manyIds = "s";
  // Builds "s:c0:c1:...:c999", which must give back 1000 ids in their order, so the count of ids
  // is not held to a small fixed size.
  for (int i = 0; i < 1000; ++i) manyIds += ":c" + std::to_string(i);
  const struct {
    const char* what;
    std::string text;
    char separator;
    V expected;
  } cases[] = {
      {"two clone ids", "0000ABC:c1:c2", ':', {"c1", "c2"}},
      {"no separator", "0000ABC", ':', {}},
      {"empty", "", ':', {}},
      {"'*' ends a clone id", "s:c1*xyz:c2*", ':', {"c1", "c2"}},
      {"'+' as separator", "s+c1:x+c2", '+', {"c1:x", "c2"}},
      {"':' ignored with '+'", "s:c1", '+', {}},
      {"separator first", ":c1", ':', {"c1"}},
      {"separator last", "s:c1:", ':', {"c1", ""}},
      {"separators only", "::", ':', {"", ""}},
      {"overlong session id", longSession + ":c1", ':', {"c1"}},
      {"overlong clone id", "s:" + longSession, ':', {longSession}},
  };
  std::unique_ptr<MPool, PoolDeleter> pool(mpoolCreate());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    List* ids = queltaParseCloneID(pool.get(), c.text.c_str(), c.separator);
    // Text without a clone id still gives a list, an empty one. queltaParseSessionID below
    // differs: it returns null when it finds nothing.
    ASSERT_NE(ids, nullptr);
    EXPECT_EQ(texts(ids), c.expected);
    listDestroy(ids);
  }
  List* ids = queltaParseCloneID(pool.get(), manyIds.c_str(), ':');
  const V many = texts(ids);
  ASSERT_EQ(many.size(), 1000u);
  EXPECT_EQ(many.front(), "c0");
  EXPECT_EQ(many.back(), "c999");
  listDestroy(ids);
}

// Each entry found keeps its whole "identifier=value" text and ends at the next ';'. The
// identifier must match in case and be followed directly by '=', so "jsessionidx=1" and a bare
// "jsessionid" are passed over, while "jsessionid=" counts with an empty value.
TEST(ParseSessionID, FindsEachPathParameterOfTheIdentifier) {
  using V = std::vector<std::string>;
  const struct {
    const char* url;
    const char* identifier;
    V expected;  // empty: none
  } cases[] = {
      {"/app/page;jsessionid=0000A:c1", "jsessionid", {"jsessionid=0000A:c1"}},
      {"/app/page;jsessionid=0000A:c1;other=1", "jsessionid", {"jsessionid=0000A:c1"}},
      {"/a;jsessionid=x:c1;jsessionid=y:c2", "jsessionid", {"jsessionid=x:c1", "jsessionid=y:c2"}},
      {"/a;jsessionid=x:c1;", "jsessionid", {"jsessionid=x:c1"}},
      {"/a;JSESSIONID=x:c1", "jsessionid", {}},
      {"/a;jsessionidx=1;jsessionid", "jsessionid", {}},
      {"/a;jsessionid=", "jsessionid", {"jsessionid="}},
      {"/a;sid=x+c1", "sid", {"sid=x+c1"}},
      {"", "jsessionid", {}},
      {"/a;jsessionid=x:c1", "", {}},
  };
  std::unique_ptr<MPool, PoolDeleter> pool(mpoolCreate());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    char* copy = mpoolStrdup(pool.get(), c.url);
    List* ids = queltaParseSessionID(pool.get(), copy, c.identifier);
    if (c.expected.empty()) {
      EXPECT_EQ(ids, nullptr);
    } else {
      ASSERT_NE(ids, nullptr);
      EXPECT_EQ(texts(ids), c.expected);
    }
    // Runs for the cases without a match too, where the list is null.
    listDestroy(ids);
  }
}

struct GroupDeleter {
  void operator()(ServerGroup* g) const { serverGroupDestroy(g); }
};

// A group of servers c1..c3 (named after their clone ids) and one request to it.
class Affinity : public ::testing::Test {
 protected:
  // Builds a new group and request. The retry interval of 60 seconds matters to the tests that
  // mark a server down 5 seconds ago: 55 seconds remain, so the server stays out of use for the
  // whole test.
  void SetUp() override {
    group_.reset(serverGroupCreate());
    serverGroupSetName(group_.get(), "grp");
    serverGroupSetRetryInterval(group_.get(), 60);
    for (const char* name : {"c3", "c2", "c1"}) {
      Server* s = serverCreate();
      serverSetName(s, name);
      serverSetCloneID(s, name);
      serverSetMaxWeight(s, 5);
      // The current weight is set beside the maximum so that picks count down from a known 5.
      s->curWeight = 5;
      serverGroupAddServer(group_.get(), s);
    }
    info_ = requestInfoCreate();
    info_->requestTime = static_cast<int64_t>(time(nullptr));
    request_.requestInfo = info_;
    request_.serverGroup = group_.get();
    // The client is allocated in the request's pool, so TearDown needs no separate release for it.
    request_.client = htclientCreate(info_->pool, 200);
    htrequestSetURL(htreq(), "/app/page");
  }
  // Gives back the request only. The group stays until the next SetUp replaces it or the fixture
  // itself goes.
  void TearDown() override {
    requestInfoDestroy(info_);
    info_ = nullptr;
  }
  // A fresh group and request for the next case of a table.
  void reset() {
    // request_ is not cleared as a whole: fields that SetUp does not assign, such as
    // affinityCookie and affinityURL, keep the last case's values. A table that uses them must set
    // them for each case, null included.
    TearDown();
    SetUp();
  }

  HTRequest* htreq() { return htclientGetRequest(request_.client); }
  // Returns null for a name that the group does not have. Callers use the result unchecked, so
  // they must ask for c1, c2 or c3.
  Server* server(const char* name) {
    ListCursor c;
    for (Server* s = serverGroupGetFirstServer(group_.get(), &c); s != nullptr;
         s = serverGroupGetNextServer(group_.get(), &c))
      if (std::strcmp(serverGetName(s), name) == 0) return s;
    return nullptr;
  }
  // Counts the marks instead of stopping at the first, so that a mark added twice is noticed, and
  // checks the value of each one on the way.
  int failoverHeaders() {
    int n = 0;
    for (int i = 0; i < htreq()->headerCount; ++i)
      if (std::strcmp(htreq()->headers[i]->name, "$QXFO") == 0) {
        EXPECT_STREQ(htreq()->headers[i]->value, "TRUE");
        ++n;
      }
    return n;
  }
  // One pick with its outcome recorded, as the attempt loop does.
  std::string findAndFinish(int* status = nullptr) {
    // Clears the last pick, so that a server left from an earlier attempt cannot pass for the
    // result of this one.
    request_.server = nullptr;
    const int st = queltaFindServer(&request_);
    if (status != nullptr) *status = st;
    Server* s = request_.server;
    // A failed lookup gives an empty name and records no outcome, as no server was counted for it.
    if (st != kStatusOk || s == nullptr) return "";
    // The pick must have counted itself exactly once. Recording the outcome below takes the count
    // back to 0, which lets the next call expect 1 again.
    EXPECT_EQ(serverGetPendingRequests(s), 1);
    // The outcome is recorded under the group's lock, which is held until the name has been copied
    // into the result.
    MutexHold hold(group_->lock);
    serverSetFailoverStatus(s, 0);
    return serverGetName(s);
  }

  std::unique_ptr<ServerGroup, GroupDeleter> group_;
  RequestInfo* info_ = nullptr;
  QXRequest request_{};
};

// The expected servers show the order of the sources: the SSL cookie, then the session cookie,
// then the URL. Within a source, sessions and their clone ids are tried from left to right, and an
// id such as "zz" that no server has is passed over.
TEST_F(Affinity, ChoosesTheServerOfTheFirstUsableSession) {
  const struct {
    const char* what;
    std::vector<const char*> cookies;  // Cookie header values
    const char* url;
    const char* cookieName;            // the Uri's AffinityCookie, null for the default
    const char* urlIdentifier;
    int separatorChange;
    const char* expected;
  } cases[] = {
      {"cookie", {"JSESSIONID=0000A:c2"}, nullptr, nullptr, nullptr, 0, "c2"},
      {"SSL cookie first", {"JSESSIONID=0000A:c1", "SSLJSESSION=0000B:c3"}, nullptr, nullptr, nullptr, 0, "c3"},
      {"values in header order", {"JSESSIONID=0000A:zz", "JSESSIONID=0000B:c3; JSESSIONID=0000C:c1"}, nullptr,
       nullptr, nullptr, 0, "c3"},
      {"clone ids in order", {"JSESSIONID=0000A:zz:c2:c1"}, nullptr, nullptr, nullptr, 0, "c2"},
      {"custom cookie", {"JSESSIONID=0000A:c1; MYSESS=0000B:c3"}, nullptr, "MYSESS", nullptr, 0, "c3"},
      {"cookie before URL", {"JSESSIONID=0000A:c1"}, "/app/page;jsessionid=0000B:c2", nullptr, nullptr, 0, "c1"},
      {"URL", {}, "/app/page;jsessionid=0000B:c2", nullptr, nullptr, 0, "c2"},
      {"custom URL identifier", {}, "/app/page;jsessionid=0000B:c1;sid=0000C:c3", nullptr, "sid", 0, "c3"},
      {"'+' separator", {"JSESSIONID=0000A:c1+c2"}, nullptr, nullptr, nullptr, 1, "c2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    for (const char* cookie : c.cookies) htrequestSetHeader(htreq(), "Cookie", cookie);
    if (c.url != nullptr) htrequestSetURL(htreq(), c.url);
    request_.affinityCookie = c.cookieName;
    request_.affinityURL = c.urlIdentifier;
    // With '+' as separator, "0000A:c1+c2" has the session id "0000A:c1" and the single clone id
    // "c2". With ':' the clone id would be "c1+c2", which no server has.
    serverGroupSetCloneSeparatorChange(group_.get(), c.separatorChange);
    EXPECT_EQ(findAndFinish(), c.expected);
    // Exactly 1 holds because reset() gave this case a new group, whose counters start afresh.
    EXPECT_EQ(serverGetAffinityRequests(server(c.expected)), 1);
    EXPECT_EQ(failoverHeaders(), 0);
  }
}

// While affinity picks are weighed, three of them take c2 from weight 5 to 2. Once they are
// ignored, three more leave it at 2, though the session still goes to c2.
TEST_F(Affinity, StaysOnItsServerAndWeighsAffinityPicksOnlyWhenAsked) {
  htrequestSetHeader(htreq(), "Cookie", "JSESSIONID=0000A:c2");
  serverGroupSetIgnoreAffinityRequests(group_.get(), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(findAndFinish(), "c2");
  EXPECT_EQ(serverGetCurWeight(server("c2")), 2);
  EXPECT_EQ(serverGetPendingRequests(server("c2")), 0);
  EXPECT_EQ(serverGetAffinityRequests(server("c2")), 3);
  serverGroupSetIgnoreAffinityRequests(group_.get(), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(findAndFinish(), "c2");
  EXPECT_EQ(serverGetCurWeight(server("c2")), 2);
}

// Two kinds of session end up with the balancer. One that carries no clone id is simply balanced;
// one that names a clone the group lacks, an empty name included, has lost its server and gets the
// failover mark.
TEST_F(Affinity, SessionsWithoutAUsableCloneAreLoadBalanced) {
  const struct {
    const char* what;
    const char* cookie;
    int failover;
  } cases[] = {
      {"no separator", "JSESSIONID=0000A", 0},
      {"empty value", "JSESSIONID=", 0},
      {"unknown clone", "JSESSIONID=0000A:nosuch", 1},
      {"empty clone", "JSESSIONID=0000A:", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    htrequestSetHeader(htreq(), "Cookie", c.cookie);
    int status = -1;
    const std::string name = findAndFinish(&status);
    EXPECT_EQ(status, kStatusOk);
    // The balancer may choose any of the three, so only the status and the mark are fixed here.
    EXPECT_TRUE(name == "c1" || name == "c2" || name == "c3") << name;
    EXPECT_EQ(failoverHeaders(), c.failover);
  }
}

// With c2 down, failover to the next primary in the list c1, c2, c3 gives c3 each time. The
// request keeps its headers between attempts, so each attempt has to cope with the mark that an
// earlier one set.
TEST_F(Affinity, FailoverIsMarkedOnceAndUnmarkedWhenTheSessionIsReachedAgain) {
  List* primaries = listCreate();
  for (const char* name : {"c1", "c2", "c3"}) listAddToTail(primaries, server(name));
  serverGroupSetPrimaryServerList(group_.get(), primaries, 3);
  serverGroupSetFailoverToNext(group_.get(), 1);
  htrequestSetHeader(htreq(), "Cookie", "JSESSIONID=0000A:c2");
  Server* affine = server("c2");
  {
    MutexHold hold(group_->lock);
    // Both fields are needed to take c2 out, and both are restored below to bring it back.
    affine->markedDownTime = static_cast<int64_t>(time(nullptr)) - 5;
    affine->curWeight = 0;
  }
  // Every later attempt of the request fails over again: one mark only.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(findAndFinish(), "c3");
    EXPECT_EQ(failoverHeaders(), 1);
  }
  {
    MutexHold hold(group_->lock);
    affine->markedDownTime = 0;
    affine->curWeight = 5;
  }
  EXPECT_EQ(findAndFinish(), "c2");
  EXPECT_EQ(failoverHeaders(), 0);
}

// The mark must go even though the session reaches its own server, or the application server would
// be told of a failover that did not happen.
TEST_F(Affinity, TheBrowsersOwnFailoverMarkIsNotPassedOn) {
  htrequestSetHeader(htreq(), "$QXFO", "TRUE");
  htrequestSetHeader(htreq(), "Cookie", "JSESSIONID=0000A:c1");
  EXPECT_EQ(findAndFinish(), "c1");
  EXPECT_EQ(failoverHeaders(), 0);
}

// Only the last of 301 sessions names a known clone. The 300 before it must neither end the search
// nor leave a failover mark.
TEST_F(Affinity, ManyCookiesOfOneNameAreTriedInTurn) {
  std::string cookies;
  for (int i = 0; i < 300; ++i) cookies += "JSESSIONID=0000" + std::to_string(i) + ":zz" + std::to_string(i) + "; ";
  cookies += "JSESSIONID=0000X:c3";
  htrequestSetHeader(htreq(), "Cookie", cookies.c_str());
  EXPECT_EQ(findAndFinish(), "c3");
  EXPECT_EQ(failoverHeaders(), 0);
}

// The same request is used twice: without a cookie the cluster address takes it, and once the
// cookie names c2 the affinity lookup comes first.
TEST_F(Affinity, ClusterAddressTakesRequestsWithoutAffinity) {
  Server* cluster = serverCreate();
  serverSetName(cluster, "cluster");
  serverGroupSetClusterAddress(group_.get(), cluster);
  EXPECT_EQ(findAndFinish(), "cluster");
  htrequestSetHeader(htreq(), "Cookie", "JSESSIONID=0000A:c2");
  EXPECT_EQ(findAndFinish(), "c2");
}

// The table maps partition id pB to clone c3, so the id in the cookie is found through the table
// rather than as a clone id of its own.
TEST_F(Affinity, PartitionIdsResolveThroughTheGroupTable) {
  ASSERT_TRUE(serverGroupSetPartitionTable(group_.get(), "pA:c1;pB:c3", "7"));
  htrequestSetHeader(htreq(), "Cookie", "JSESSIONID=0000A:pB");
  EXPECT_EQ(findAndFinish(), "c3");
  EXPECT_EQ(info_->dwlmStatus, kDwlmLookupDone);
  EXPECT_EQ(failoverHeaders(), 0);
  // Its server down: another one is picked to send a new table first.
  {
    MutexHold hold(group_->lock);
    server("c3")->markedDownTime = static_cast<int64_t>(time(nullptr)) - 5;
  }
  // The lookup leaves its result in dwlmStatus, so it is set back before each new attempt.
  info_->dwlmStatus = kDwlmStatusInitial;
  const std::string other = findAndFinish();
  EXPECT_TRUE(other == "c1" || other == "c2") << other;
  EXPECT_EQ(info_->dwlmStatus, kDwlmFetchTable);
  // No server at all: the lookup's own status.
  {
    MutexHold hold(group_->lock);
    // c3 is still marked down from the step above, so this leaves the group without a usable
    // server.
    for (const char* name : {"c1", "c2"}) server(name)->markedDownTime = static_cast<int64_t>(time(nullptr)) - 5;
  }
  info_->dwlmStatus = kDwlmStatusInitial;
  int status = -1;
  EXPECT_EQ(findAndFinish(&status), "");
  EXPECT_EQ(status, kStatusServerFailed);
  EXPECT_EQ(info_->dwlmStatus, kDwlmNoServer);
}

}  // namespace
