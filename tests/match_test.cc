/*
 * Builds Configs in memory and checks which route a request gets and how a URI group scores. Most
 * routing cases go through decide(), which runs decideOnce() without and then with TRACE;
 * decideOnce() puts one request to the filter's entry point, the extension's, the read-only walk
 * and a decision handed over, and requires one answer. The current Config is process-wide:
 * install() sets it, TearDown clears it, and a Config got from queltaGetConfig has to be released.
 * The last tests call queltaUriMatch and queltaPortNumberForMatching directly.
 */
#include "engine/match.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/route.h"
#include "config/uri.h"
#include "config/uri_group.h"
#include "core/request.h"
#include "engine/engine.h"
#include "servers/server_group.h"
#include "support/config_builder.h"
#include "support/log_capture.h"

namespace {

// A browser request as routing sees it; the URI lives in a buffer of its own
// because matching cuts it at ';' in place.
struct Request {
  Request(const char* host, int physical, int logical, const char* uri) : buffer(uri) {
    info.hostname = host;
    info.physicalPort = physical;
    info.logicalPort = logical;
    // Points into buffer, so the URI is valid and writable for as long as this Request lives.
    info.uri = buffer.data();
  }
  // A copy's info.uri would still point into the buffer of the original.
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  std::string buffer;
  // Value-initialised, so routeDecision starts out null and no decision is handed over by chance.
  RequestInfo info{};
};

struct Decision {
  // 0 when a route takes the request, 1 when none does.
  int handle;  // queltaShouldHandleRequest
  // 0 with a server group found, 1 when no route takes the request, 6 when the best route has no
  // server group.
  int find;    // queltaFindServerGroup
  // This and the strings below are copies, so a Decision can be used after the Config has been
  // released.
  std::string group;
  std::string cookie;
  std::string url;
};

// Treats null and "" alike, so the tables can write "" where no affinity name was set.
std::string orEmpty(const char* s) { return s != nullptr ? s : ""; }

// Asks both entry points about one request against the current Config.
Decision decideOnce(Request& r) {
  // Copied before the first call, to prove at the end that every cut in the URI was undone.
  const std::string uri = r.buffer;
  Decision d{};
  d.handle = queltaShouldHandleRequest(&r.info);
  QXRequest q{};
  q.requestInfo = &r.info;
  // Held until the end of the function: the server group, the affinity names and the chosen route
  // compared below all belong to this Config.
  q.config = queltaGetConfig();
  d.find = queltaFindServerGroup(&q);
  if (q.serverGroup != nullptr) d.group = serverGroupGetName(q.serverGroup);
  d.cookie = orEmpty(q.affinityCookie);
  d.url = orEmpty(q.affinityURL);
  // The read-only walk that --explain shows must reach the same decision and
  // report every route it tests.
  struct Seen {
    int routes = 0;
    int accepted = 0;
  } seen;
  RouteChoice choice;
  // The callback takes its state through the context pointer, so the lambda captures nothing and
  // counts into seen. It is called for rejected routes too, with accepted as 0.
  const Route* chosen = queltaChooseRoute(
      q.config, &r.info, &choice,
      [](void* context, const Route*, int accepted, int, int) {
        Seen* s = static_cast<Seen*>(context);
        s->routes++;
        s->accepted += accepted;
      },
      &seen);
  // When the best route lacks a server group, the walk still returns that route and marks it in
  // noServerGroup, where queltaFindServerGroup answers 6.
  EXPECT_EQ(chosen != nullptr && choice.noServerGroup != 0, d.find == 6);
  // With 6 the request is left without group and names, so there is nothing to compare with the
  // walk's choice.
  if (d.find != 6) {
    EXPECT_EQ(chosen != nullptr ? serverGroupGetName(chosen->serverGroup) : "", d.group);
    EXPECT_EQ(orEmpty(choice.affinityCookie), d.cookie);
    EXPECT_EQ(orEmpty(choice.affinityURL), d.url);
    int routes = 0;
    ListCursor cursor;
    for (const Route* route = q.config != nullptr ? configGetFirstRoute(q.config, &cursor) : nullptr; route != nullptr;
         route = configGetNextRoute(q.config, &cursor))
      ++routes;
    // Counted separately from the Config's own list, so a walk that leaves out a route is noticed.
    EXPECT_EQ(seen.routes, routes);
    // At least one accepted route must go with a result of 0, and none with a result of 1.
    EXPECT_EQ(seen.accepted > 0, d.handle == 0);
  }
  // The filter's way: the best route chosen when the request is first looked
  // at and handed to queltaFindServerGroup, which must come to the same.
  RouteDecision decided;
  EXPECT_EQ(queltaShouldHandleRequest(&r.info, &decided), d.handle);
  // The decision must name a route exactly when the filter takes the request.
  EXPECT_EQ(decided.route != nullptr, d.handle == 0);
  if (decided.route != nullptr) {
    EXPECT_EQ(decided.config, q.config);
    EXPECT_EQ(decided.route, chosen);
  }
  QXRequest handed{};
  handed.requestInfo = &r.info;
  handed.config = q.config;
  r.info.routeDecision = &decided;
  EXPECT_EQ(queltaFindServerGroup(&handed), d.find);
  // decided is a local variable. Left in place, the pointer would dangle when decide() passes the
  // same Request in for the second time.
  r.info.routeDecision = nullptr;
  // Pointers are compared, not texts: a decision handed over must lead to the very same objects as
  // a fresh choice.
  EXPECT_EQ(handed.serverGroup, q.serverGroup);
  EXPECT_EQ(handed.vhostGroup, q.vhostGroup);
  EXPECT_EQ(handed.affinityCookie, q.affinityCookie);
  EXPECT_EQ(handed.affinityURL, q.affinityURL);
  // Comes after the last use of anything that belongs to the Config.
  queltaReleaseConfig(q.config);
  EXPECT_EQ(std::string(r.info.uri), uri) << "the URI must come back unchanged";
  return d;
}

// The same, untraced and then traced: host tests are shared between routes
// only while TRACE is off, and both ways must decide alike.
Decision decide(Request& r) {
  const Decision untraced = decideOnce(r);
  // Must follow the first decideOnce: from here to the end of the function TRACE is on.
  LogCapture cap(LOG_TRACE);
  const Decision traced = decideOnce(r);
  EXPECT_EQ(untraced.handle, traced.handle);
  EXPECT_EQ(untraced.find, traced.find);
  EXPECT_EQ(untraced.group, traced.group);
  EXPECT_EQ(untraced.cookie, traced.cookie);
  EXPECT_EQ(untraced.url, traced.url);
  return untraced;
}

class Match : public ::testing::Test {
 protected:
  // release() hands the Config over, and from then on it lives as the current one. config_ is a
  // plain pointer for tests that change settings, good only until the current Config is replaced
  // or cleared.
  void install(ConfigBuilder& b) {
    config_ = b.release();
    queltaSetCurrentConfig(config_);
  }
  // Runs even when a fatal assertion ends a test early, so the next test does not start with a
  // Config left over from this one.
  void TearDown() override { queltaSetCurrentConfig(nullptr); }
  Config* config_ = nullptr;
};

struct RouteCase {
  const char* host;
  int physical;
  int logical;
  const char* uri;
  // When true, the vhost is matched against the physical port, otherwise against the logical one.
  // With 80 physical and 8080 logical, "*.example.com:8080" matches only when this is false.
  bool compat;
  const char* group;  // null: no route takes the request
  const char* cookie;
  const char* url;
};

TEST_F(Match, RouteDecisions) {
  ConfigBuilder b;
  b.vhostGroup("any", {"*:*"})
      .vhostGroup("shop", {"shop.example.com:80", "*.example.com:8080"})
      .uriGroup("app", {{"/app/*", "APPSESSION", "appsid"}, {"/app/page"}})
      .uriGroup("jsp", {{"*.jsp"}})
      .serverGroup("appServers")
      .serverGroup("jspServers")
      .serverGroup("shopServers")
      .route("any", "app", "appServers")
      .route("any", "jsp", "jspServers")
      .route("shop", "app", "shopServers");
  install(b);
  const RouteCase cases[] = {
      {"www.other.com", 80, 80, "/app/page", false, "appServers", "JSESSIONID", "jsessionid"},
      {"shop.example.com", 80, 80, "/app/page", false, "shopServers", "JSESSIONID", "jsessionid"},
      {"SHOP.Example.COM", 80, 80, "/app/x", false, "shopServers", "APPSESSION", "appsid"},
      {"shop.example.com", 80, 80, "/APP/page", false, nullptr, "", ""},  // URIs are case-sensitive
      {"x.example.com", 80, 8080, "/app/x", false, "shopServers", "APPSESSION", "appsid"},  // logical port
      {"x.example.com", 80, 8080, "/app/x", true, "appServers", "APPSESSION", "appsid"},    // physical port
      {"x.example.com", 8080, 80, "/app/x", true, "shopServers", "APPSESSION", "appsid"},
      {"h", 80, 80, "/x/y.jsp", false, "jspServers", "JSESSIONID", "jsessionid"},
      {"h", 80, 80, "/app/page.jsp", false, "appServers", "APPSESSION", "appsid"},  // 1+5 beats 1+4
      {"h", 80, 80, "/app/page;jsessionid=abc", false, "appServers", "JSESSIONID", "jsessionid"},
      {"h", 80, 80, "/app/x;jsessionid=abc", false, "appServers", "APPSESSION", "appsid"},
      {"h", 80, 80, "/other", false, nullptr, "", ""},
      {"h", 80, 80, "/other;x.jsp", false, nullptr, "", ""},  // path parameters take no part
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + std::to_string(c.physical) + "/" + std::to_string(c.logical) + " " +
                 c.uri + (c.compat ? " compat" : ""));
    // Changes the installed Config itself, so it is set for each case, to 0 as well; otherwise a
    // case would inherit the mode of the one before.
    configSetVHostMatchingCompat(config_, c.compat ? 1 : 0);
    Request r(c.host, c.physical, c.logical, c.uri);
    const Decision d = decide(r);
    // A null group in the table means that both entry points must refuse the request.
    EXPECT_EQ(d.handle, c.group != nullptr ? 0 : 1);
    EXPECT_EQ(d.find, c.group != nullptr ? 0 : 1);
    EXPECT_EQ(d.group, orEmpty(c.group));
    EXPECT_EQ(d.cookie, c.cookie);
    EXPECT_EQ(d.url, c.url);
  }
}

struct CompetingCase {
  const char* what;
  // std::function lets each row carry a lambda of its own, although every lambda has a different
  // type.
  std::function<void(ConfigBuilder&)> build;  // routes in file order
  const char* host;
  const char* uri;
  const char* winner;
};

TEST_F(Match, CompetingRoutesByScoreThenExactThenLaterDefinition) {
  const CompetingCase cases[] = {
      {"full tie: the route defined later wins",
       [](ConfigBuilder& b) { b.route("any", "x", "first").route("any", "x", "second"); }, "h", "/x/y", "second"},
      {"full tie, definitions swapped",
       [](ConfigBuilder& b) { b.route("any", "x", "second").route("any", "x", "first"); }, "h", "/x/y", "first"},
      {"score beats exact match (13/1 over 10/9)",
       [](ConfigBuilder& b) { b.route("example", "slash", "first").route("any", "abcdef", "second"); },
       "h.example.com", "/abc/def/x", "first"},
      {"equal score: exact match decides (5/4 over 5/0)",
       [](ConfigBuilder& b) { b.route("any", "abPrefix", "first").route("any", "abSuffix", "second"); }, "h", "/ab/ab",
       "first"},
      {"a specific host outweighs a longer URI when the sum says so (16 over 15)",
       [](ConfigBuilder& b) { b.route("www", "slash", "first").route("any", "longPath", "second"); },
       "www.example.com", "/a/long/path/x", "first"},
      {"and loses when it does not (10 over 15)",
       [](ConfigBuilder& b) { b.route("shortHost", "slash", "first").route("any", "longPath", "second"); },
       "www.e.com", "/a/long/path/x", "second"},
      {"a route with neither group never wins",
       [](ConfigBuilder& b) { b.route("any", "x", "first").route(nullptr, nullptr, "second"); }, "h", "/x/y", "first"},
  };
  for (const CompetingCase& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigBuilder b;
    b.vhostGroup("any", {"*:*"})
        .vhostGroup("example", {"*.example.com:*"})
        .vhostGroup("www", {"www.example.com:*"})
        .vhostGroup("shortHost", {"www.e.com:*"})
        .uriGroup("x", {{"/x/*"}})
        .uriGroup("slash", {{"/*"}})
        .uriGroup("abcdef", {{"/abc/def/*"}})
        .uriGroup("abPrefix", {{"/ab/*"}})
        .uriGroup("abSuffix", {{"*b/ab"}})
        .uriGroup("longPath", {{"/a/long/path/*"}})
        .serverGroup("first")
        .serverGroup("second");
    // The groups above are the same for all cases; a case differs only in its routes and their
    // order.
    c.build(b);
    install(b);
    Request r(c.host, 80, 80, c.uri);
    const Decision d = decide(r);
    EXPECT_EQ(d.handle, 0);
    EXPECT_EQ(d.find, 0);
    EXPECT_EQ(d.group, c.winner);
    queltaSetCurrentConfig(nullptr);
  }
}

// More host groups than one match call keeps results for, each shared by
// two routes: every request still finds the route of its own host.
TEST_F(Match, ManyHostGroupsSharedByRoutes) {
  constexpr int kGroups = 90;
  // Filled completely before the first c_str() is taken: a later push_back could move the strings
  // and leave the builder with dangling pointers. Group g has its vhost group at 3 * g, its host
  // at 3 * g + 1 and its server group at 3 * g + 2, so g = 17 uses 51, 52 and 53.
  std::vector<std::string> names;  // the builder takes C strings
  for (int g = 0; g < kGroups; ++g) {
    names.push_back("vg" + std::to_string(g));
    names.push_back("h" + std::to_string(g) + ".example.com:80");
    names.push_back("sg" + std::to_string(g));
  }
  ConfigBuilder b;
  b.uriGroup("pages", {{"/p/*"}}).uriGroup("jsp", {{"*.jsp"}});
  for (int g = 0; g < kGroups; ++g) {
    b.vhostGroup(names[3 * g].c_str(), {names[3 * g + 1].c_str()}).serverGroup(names[3 * g + 2].c_str());
  }
  for (int g = 0; g < kGroups; ++g) {
    b.route(names[3 * g].c_str(), "pages", names[3 * g + 2].c_str()).route(names[3 * g].c_str(), "jsp", names[3 * g + 2].c_str());
  }
  install(b);
  // Takes groups from both ends of the list and from around index 64.
  for (int g : {0, 1, 17, 63, 64, 65, 88, 89}) {
    SCOPED_TRACE(g);
    const std::string host = "h" + std::to_string(g) + ".example.com";
    Request r(host.c_str(), 80, 80, "/p/a.jsp");
    EXPECT_EQ(decide(r).group, "sg" + std::to_string(g));
  }
  // One past the last host. A result wrongly reused from another host group would turn this
  // refusal into a match.
  Request unknown("h90.example.com", 80, 80, "/p/a.jsp");
  EXPECT_EQ(decide(unknown).find, 1);
}

struct ScoreZeroCase {
  const char* what;
  std::function<void(ConfigBuilder&)> build;
  // Only the logical port varies; the physical one is 80 in every case.
  int logical;
  const char* uri;
  bool taken;
};

// Both entry points accept a route only with a route score above 0, so the
// filter never takes a request that the extension would fail for want of a
// route.
TEST_F(Match, RoutesScoringZeroTakeNothing) {
  const ScoreZeroCase cases[] = {
      {"host pattern of score 0", [](ConfigBuilder& b) { b.vhostGroup("v", {"**"}).route("v", nullptr, "s"); }, 80,
       "/a", false},
      {"lone * URI", [](ConfigBuilder& b) { b.uriGroup("u", {{"*"}}).route(nullptr, "u", "s"); }, 80, "/a", false},
      {"/* takes a path", [](ConfigBuilder& b) { b.uriGroup("u", {{"/*"}}).route(nullptr, "u", "s"); }, 80, "/a",
       true},
      {"/* needs the slash", [](ConfigBuilder& b) { b.uriGroup("u", {{"/*"}}).route(nullptr, "u", "s"); }, 80, "a",
       false},
      {"neither vhost nor uri group", [](ConfigBuilder& b) { b.route(nullptr, nullptr, "s"); }, 80, "/a", false},
      {"vhost group without vhosts", [](ConfigBuilder& b) { b.vhostGroup("v", {}).route("v", nullptr, "s"); }, 80,
       "/a", false},
      {"uri group without uris", [](ConfigBuilder& b) { b.uriGroup("u", {}).route(nullptr, "u", "s"); }, 80, "/a",
       false},
      {"any host on port 80, asked for 81",
       [](ConfigBuilder& b) { b.vhostGroup("v", {"*"}).route("v", nullptr, "s"); }, 81, "/a", false},
      {"any host on port 80, asked for 80",
       [](ConfigBuilder& b) { b.vhostGroup("v", {"*"}).route("v", nullptr, "s"); }, 80, "/a", true},
      {"no routes", [](ConfigBuilder&) {}, 80, "/a", false},
  };
  for (const ScoreZeroCase& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigBuilder b;
    // Present in every case, so a refusal is never due to a missing server group.
    b.serverGroup("s");
    c.build(b);
    install(b);
    Request r("h", 80, c.logical, c.uri);
    const Decision d = decide(r);
    EXPECT_EQ(d.handle, c.taken ? 0 : 1);
    EXPECT_EQ(d.find, c.taken ? 0 : 1);
    queltaSetCurrentConfig(nullptr);
  }
}

// Relies on the current Config being null at the start, which TearDown leaves behind after each
// test of this fixture.
TEST_F(Match, NoCurrentConfigTakesNothing) {
  Request r("h", 80, 80, "/a");
  EXPECT_EQ(queltaShouldHandleRequest(&r.info), 1);
}

// For "/abcd" the longer pattern wins with 1 + 4 = 5 over 1 + 2 = 3, and its route has no server
// group. The result is then 6, not a fall back to the weaker route, while the filter still answers
// 0 because a route did match.
TEST_F(Match, BestRouteWithoutServerGroupGives6AndSetsNothing) {
  ConfigBuilder b;
  b.vhostGroup("any", {"*:*"})
      .uriGroup("short", {{"/a*"}})
      .uriGroup("long", {{"/abc*"}})
      .serverGroup("s")
      .route("any", "short", "s")
      .route("any", "long", nullptr);
  install(b);
  LogCapture cap;
  Request r("h", 80, 80, "/abcd");
  EXPECT_EQ(queltaShouldHandleRequest(&r.info), 0);
  QXRequest q{};
  q.requestInfo = &r.info;
  q.config = queltaGetConfig();
  EXPECT_EQ(queltaFindServerGroup(&q), 6);
  EXPECT_TRUE(cap.has(LOG_ERROR, "qx_common: queltaFindServerGroup: Failed to get the server group"));
  // The fields keep the null values they were created with, so a caller that sees 6 finds no
  // half-filled result.
  EXPECT_EQ(q.serverGroup, nullptr);
  EXPECT_EQ(q.vhostGroup, nullptr);
  EXPECT_EQ(q.affinityCookie, nullptr);
  queltaReleaseConfig(q.config);

  // "/ab" is too short for "/abc*", so the route that does have a server group is the best one
  // here.
  Request weaker("h", 80, 80, "/ab");  // only the route with a group matches
  EXPECT_EQ(decide(weaker).group, "s");
}

TEST_F(Match, MissingHostIsMatchedAsLocalhostAndKeepsIt) {
  ConfigBuilder b;
  b.vhostGroup("local", {"localhost"}).serverGroup("s").route("local", nullptr, "s");
  install(b);
  LogCapture cap;
  Request r(nullptr, 80, 80, "/a");
  EXPECT_EQ(queltaShouldHandleRequest(&r.info), 0);
  // The call writes the default name into the request info, so whoever uses the same record next
  // sees a host name and not null.
  ASSERT_NE(r.info.hostname, nullptr);
  EXPECT_STREQ(r.info.hostname, "localhost");
  EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_common: queltaShouldHandleRequest: hostname NULL setting to localhost"));
  EXPECT_TRUE(cap.has(LOG_DETAIL,
                      "qx_common: queltaShouldHandleRequest: trying to match a route for: vhost='localhost'; uri='/a'"));
}

TEST_F(Match, WinnerIsRecordedWithItsVhostGroupAndTheUrisOwnNames) {
  ConfigBuilder b;
  b.vhostGroup("any", {"*:*"}).uriGroup("u", {{"/a/*", "C", "u"}}).serverGroup("s").route("any", "u", "s");
  Config* config = b.config();
  Request r("h", 80, 80, "/a/b");
  QXRequest q{};
  q.requestInfo = &r.info;
  // Nothing is installed in this test: queltaFindServerGroup routes by the Config in the request,
  // not by the current one. The Config was not got from queltaGetConfig either, so there is no
  // release at the end.
  q.config = config;
  LogCapture cap;
  ASSERT_EQ(queltaFindServerGroup(&q), 0);
  EXPECT_EQ(q.vhostGroup, configGetVhostGroup(config, "any"));
  ListCursor cursor;
  const Uri* uri = uriGroupGetFirstUri(configGetUriGroup(config, "u"), &cursor);
  // As a reference it is valid only while the Config exists, so a request has to hold its Config
  // for as long as it uses the name.
  EXPECT_EQ(q.affinityCookie, uri->affinityCookie);  // a reference, not a copy
  EXPECT_EQ(q.affinityURL, uri->affinityURLIdentifier);
  EXPECT_TRUE(cap.has(LOG_DETAIL,
                      "qx_common: queltaFindServerGroup: Setting the server group: s; highScore: 4; highExactMatch: 3; "
                      "affinityCookie: C; affinityURL: u"));
}

// A route chosen ahead is taken only for the Config it was chosen from and
// the ports it was chosen for; anything else chooses again. The decision
// below is forged to name the jsp route, which the request's own choice
// never gives, so that taking it shows.
TEST_F(Match, RouteDecidedAheadIsTakenOnlyForItsOwnConfigAndPorts) {
  ConfigBuilder b;
  b.vhostGroup("any", {"*:*"})
      .uriGroup("app", {{"/app/*", "APPSESSION", "appsid"}})
      .uriGroup("jsp", {{"*.jsp", "JSPSESSION", "jspsid"}})
      .serverGroup("appServers")
      .serverGroup("jspServers")
      .route("any", "app", "appServers")
      .route("any", "jsp", "jspServers");
  install(b);
  Request jsp("h", 80, 80, "/x.jsp");
  // Filled by a real call for "/x.jsp", so config, generation and ports are all valid; the cases
  // then hand it to a request for "/app/x".
  RouteDecision forged;
  ASSERT_EQ(queltaShouldHandleRequest(&jsp.info, &forged), 0);
  ASSERT_NE(forged.route, nullptr);
  ASSERT_STREQ(serverGroupGetName(forged.route->serverGroup), "jspServers");
  // Declared outside the loop because one case points a decision at its Config. Only its address
  // has to differ, so it needs no routes.
  ConfigBuilder other;
  other.serverGroup("s");
  const struct {
    const char* what;
    std::function<void(RouteDecision&)> change;
    const char* group;  // the group queltaFindServerGroup gives
  } cases[] = {
      {"same Config and ports: taken", [](RouteDecision&) {}, "jspServers"},
      {"another generation of that address", [](RouteDecision& d) { d.generation += 1; }, "appServers"},
      {"another Config of that generation", [&](RouteDecision& d) { d.config = other.config(); }, "appServers"},
      {"another physical port", [](RouteDecision& d) { d.physicalPort = 81; }, "appServers"},
      {"another logical port", [](RouteDecision& d) { d.logicalPort = 8080; }, "appServers"},
      {"no route", [](RouteDecision& d) { d.route = nullptr; }, "appServers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so that exactly one field at most differs from the valid
    // decision.
    RouteDecision decision = forged;
    c.change(decision);
    Request r("h", 80, 80, "/app/x");
    r.info.routeDecision = &decision;
    QXRequest q{};
    q.requestInfo = &r.info;
    q.config = queltaGetConfig();
    ASSERT_EQ(queltaFindServerGroup(&q), 0);
    ASSERT_NE(q.serverGroup, nullptr);
    EXPECT_STREQ(serverGroupGetName(q.serverGroup), c.group);
    const bool taken = std::string(c.group) == "jspServers";
    // The names have to come from the same route as the server group, so a decision that is
    // refused must leave neither of its names behind.
    EXPECT_STREQ(q.affinityCookie, taken ? "JSPSESSION" : "APPSESSION");
    EXPECT_STREQ(q.affinityURL, taken ? "jspsid" : "appsid");
    queltaReleaseConfig(q.config);
  }
}

// A reload between the filter's choice and the request's own pin: the
// request is routed by the Config it pins, never by a route of the old one.
TEST_F(Match, ReloadBetweenTheChoiceAndTheRequestChoosesAgain) {
  ConfigBuilder before;
  before.vhostGroup("any", {"*:*"}).uriGroup("app", {{"/app/*"}}).serverGroup("old").route("any", "app", "old");
  install(before);
  Request r("h", 80, 80, "/app/x");
  RouteDecision decision;
  ASSERT_EQ(queltaShouldHandleRequest(&r.info, &decision), 0);
  ASSERT_NE(decision.route, nullptr);
  // Saved as a number because after the reload decision.config and decision.route point to a
  // destroyed Config and may no longer be followed.
  const int64_t generation = decision.generation;

  ConfigBuilder after;
  after.vhostGroup("any", {"*:*"}).uriGroup("app", {{"/app/*"}}).serverGroup("new").route("any", "app", "new");
  install(after);  // the old Config is destroyed: nothing pins it
  r.info.routeDecision = &decision;
  QXRequest q{};
  q.requestInfo = &r.info;
  q.config = queltaGetConfig();
  // The new Config could be allocated at the address of the old one, so comparing addresses alone
  // would not reveal the reload; the generation has to differ.
  ASSERT_NE(q.config->generation, generation);
  ASSERT_EQ(queltaFindServerGroup(&q), 0);
  ASSERT_NE(q.serverGroup, nullptr);
  EXPECT_STREQ(serverGroupGetName(q.serverGroup), "new");
  // Looked up in the pinned Config: the vhost group must be the new one, although the old Config
  // had one of the same name.
  EXPECT_EQ(q.vhostGroup, configGetVhostGroup(q.config, "any"));
  queltaReleaseConfig(q.config);
}

// A request no route takes leaves no decision, whatever the record held.
TEST_F(Match, DecisionIsLeftEmptyForARequestNoRouteTakes) {
  ConfigBuilder b;
  b.vhostGroup("any", {"*:*"}).uriGroup("app", {{"/app/*"}}).serverGroup("s").route("any", "app", "s");
  install(b);
  Request r("h", 80, 80, "/static/x");
  RouteDecision decision;
  // Not a Route at all, only a value other than null, so it must never be followed. The checks
  // below need the call to overwrite it.
  decision.route = reinterpret_cast<const Route*>(&decision);  // left over from an earlier use
  decision.generation = 99;
  EXPECT_EQ(queltaShouldHandleRequest(&r.info, &decision), 1);
  EXPECT_EQ(decision.route, nullptr);
  EXPECT_EQ(decision.config, nullptr);
  EXPECT_EQ(decision.generation, 0);
}

// Scores 3, 4, 7, 9 against a 5-character URI: the scan stops at the 7.
TEST(UriMatch, StopsOnceTheUriIsShorterThanTheScore) {
  ConfigBuilder b;
  b.uriGroup("u", {{"*bcd"}, {"/abc*"}, {"/abcdef"}, {"/abcdefgh"}});
  UriGroup* group = configGetUriGroup(b.config(), "u");
  LogCapture cap;
  // A writable array and not a pointer to a literal, because queltaUriMatch may cut the URI in
  // place.
  char uri[] = "/abcd";
  // The starting values are not 0 in order to show that the match adds to them: 10 + 4 = 14 for
  // the score and 1 + 4 = 5 for the exact count.
  int score = 10;
  int exact = 1;
  const char* cookie = nullptr;
  const char* url = nullptr;
  EXPECT_EQ(queltaUriMatch(group, uri, &score, &exact, &cookie, &url), 1);
  EXPECT_EQ(score, 14);  // the best, "/abc*", adds 4 and 4
  EXPECT_EQ(exact, 5);
  int found = 0;
  int stops = 0;
  for (const CapturedLine& l : cap.lines()) {
    // Each comparison adds 1 when true and 0 when false.
    found += l.text.find("queltaUriMatch: Found a match") != std::string::npos;
    stops += l.text == "qx_common: queltaUriMatch: uri length smaller than uri defs so skipping the rest";
  }
  // "*bcd" with 3 and "/abc*" with 4 both fit. The next pattern scores 7, more than the URI's 5
  // characters, so the scan ends there and never tests the last one.
  EXPECT_EQ(found, 2);
  EXPECT_EQ(stops, 1);
}

// The same pattern twice: the Uri added first keeps its affinity names.
TEST(UriMatch, FullTieKeepsTheEarlierUri) {
  ConfigBuilder b;
  b.uriGroup("u", {{"/x/*", "FIRST", "first"}, {"/x/*", "SECOND", "second"}});
  UriGroup* group = configGetUriGroup(b.config(), "u");
  char uri[] = "/x/y";
  int score = 0;
  int exact = 0;
  const char* cookie = nullptr;
  const char* url = nullptr;
  EXPECT_EQ(queltaUriMatch(group, uri, &score, &exact, &cookie, &url), 1);
  // The opposite of competing routes, where the one defined later wins a full tie.
  EXPECT_STREQ(cookie, "FIRST");
  EXPECT_STREQ(url, "first");
}

// Path parameters count towards the length that decides the early stop.
TEST(UriMatch, LengthIsTakenBeforeTheCut) {
  ConfigBuilder b;
  b.uriGroup("u", {{"/ab"}, {"/abcdefgh"}});
  UriGroup* group = configGetUriGroup(b.config(), "u");
  LogCapture cap;
  // 12 characters in all, but only 3 before the ';'. The 9 of "/abcdefgh" lies between the two, so
  // the scan would stop early if the length were taken after the cut.
  char uri[] = "/ab;x=123456";
  int score = 0;
  int exact = 0;
  const char* cookie = nullptr;
  const char* url = nullptr;
  EXPECT_EQ(queltaUriMatch(group, uri, &score, &exact, &cookie, &url), 1);
  // Only "/ab" matches, against the part before the ';', and adds its 3 characters.
  EXPECT_EQ(score, 3);
  EXPECT_FALSE(cap.contains("skipping the rest"));
}

// The groups differ in how the match ends: a hit, a miss, an early stop, an empty group and no
// group at all. The pattern of "stop" has 33 characters against the 28 of the whole URI, path
// parameters included, so it does trigger the stop.
TEST(UriMatch, RestoresTheSemicolonOnEveryPath) {
  ConfigBuilder b;
  b.uriGroup("match", {{"/app/page"}})
      .uriGroup("miss", {{"/other"}})
      .uriGroup("stop", {{"/app/page/and/much/more/than/that"}})
      .uriGroup("empty", {});
  Config* config = b.config();
  const UriGroup* groups[] = {configGetUriGroup(config, "match"), configGetUriGroup(config, "miss"),
                              configGetUriGroup(config, "stop"), configGetUriGroup(config, "empty"), nullptr};
  for (const UriGroup* g : groups) {
    SCOPED_TRACE(g != nullptr ? g->name : "no group");
    char uri[] = "/app/page;jsessionid=abc;x=1";
    int score = 0;
    int exact = 0;
    const char* cookie = nullptr;
    const char* url = nullptr;
    // The result is ignored on purpose, since it differs from group to group; only the state of
    // the URI matters here.
    queltaUriMatch(g, uri, &score, &exact, &cookie, &url);
    EXPECT_STREQ(uri, "/app/page;jsessionid=abc;x=1");
  }
}

TEST(PortNumberForMatching, MissingRequestInfoGivesPort0) {
  LogCapture cap;
  // Without request info there is no port to choose, whatever the Config says, so the call logs an
  // error and gives 0.
  EXPECT_EQ(queltaPortNumberForMatching(nullptr, nullptr), 0);
  EXPECT_TRUE(cap.has(LOG_ERROR, "qx_common: queltaPortNumberForMatching: Null req info."));
}

}  // namespace
