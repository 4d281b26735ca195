/*
 * Checks how a rules text and a browser request become a cache id, and how rules learned for a
 * path are kept and found again. The id tests go through idFor, which builds a request, parses the
 * rules, asks for the id and releases everything in turn. The cache tests go through learn and
 * lookup, which share one process-wide rules cache and run on a fake clock. The switch that puts
 * the host into ids is process-wide too, so a test that turns it on must turn it off before it
 * ends.
 */
#include "esi/esi_rules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "esi/esi_clock.h"
#include "esi/esi_string.h"
#include "support/fake_esi_plugin.h"

namespace {

// Stub callbacks that answer no, zero and nothing, enough for esiRequestCreate, as these tests
// attach no responses to their requests.
const EsiResponseOps kNoResponses = {
    [](const EsiResponse*) { return false; },
    [](const EsiResponse*) { return int64_t{0}; },
    [](EsiResponse*) {},
};

// A browser's request: "METHOD SCHEME url?query", cookies and headers.
struct Req {
  const char* method = "GET";
  const char* scheme = "HTTP";
  const char* url = "/a";
  const char* query = nullptr;
  std::vector<std::pair<std::string, std::string>> cookies = {};
  std::vector<std::pair<std::string, std::string>> headers = {};
  const char* host = "www.example.com";

  FakeEsiRequest fake() const {
    FakeEsiRequest r;
    r.method = method;
    r.scheme = scheme;
    r.url = url;
    // A null query leaves the fake's own default in place, which is how a row asks for a request
    // without a query.
    if (query != nullptr) r.query = query;
    for (const auto& [n, v] : cookies) r.cookies[n] = v;
    for (const auto& [n, v] : headers) r.headers[n] = v;
    // Set after the listed headers, so host wins over an entry spelled Host among them. A null
    // host sends no such header from here.
    if (host != nullptr) r.headers["Host"] = host;
    return r;
  }
};

// The id the rules text gives the request; nullopt when it gives none.
std::optional<std::string> idFor(const char* rulesText, const Req& req) {
  // The request is made from a handle to browser, which therefore has to live until
  // esiRequestDestroy has run.
  FakeEsiRequest browser = req.fake();
  EsiRequest* esiReq = esiRequestCreate(browser.handle(), &kNoResponses);
  EXPECT_NE(esiReq, nullptr);
  EsiRules* rules = rulesCreate(esiRequestGetPath(esiReq), rulesText);
  // An ASSERT cannot be used in a function that returns a value, so a failed parse is recorded
  // here and the null is tested again below.
  EXPECT_NE(rules, nullptr) << rulesText;
  std::optional<std::string> out;
  if (rules != nullptr) {
    // The reference taken here is given back by rulesDecr, which is how the rules are released;
    // there is no separate destroy call.
    rulesIncr(rules);
    if (char* id = rulesGetCacheId(rules, esiReq)) {
      out = id;
      // The id belongs to the caller, so it is copied into out before being freed.
      esiFree(id);
    }
    rulesDecr(rules);
  }
  esiRequestDestroy(esiReq);
  return out;
}

struct IdCase {
  const char* rules;
  Req req;
  std::optional<std::string> id;
};

// Commas separate the groups: query parameters, then cookies, then headers. Here region is
// required and lang optional, the visitor cookie is optional and adds only its name, and the
// user-agent header must be A or B. A request with user-agent C therefore gets no id, even with
// region present.
const char* kShop = "(region [lang] , [<visitor>], user-agent={A B})";

// An id is method, scheme and path joined by underscores, then an underscore and the matched
// elements joined by colons in the order of the rule: (a b) with b=2&a=1 gives _a=1:b=2. Rules are
// tried from left to right, so (x={1 2})URL with x=3 fails the first and takes the whole URL.
// Separators inside values are encoded, turning 1_2=3 into 1%5F2%3D3. A name used in two groups
// gets a q~ or c~ prefix to show where its value came from.
const IdCase kIds[] = {
    // Whole URL, path alone.
    {"URL", {.query = "x=1"}, "GET_HTTP_/a?x=1"},
    {"URL", {.query = "x=2"}, "GET_HTTP_/a?x=2"},
    {"URL", {}, "GET_HTTP_/a"},
    {"()", {.query = "x=1"}, "GET_HTTP_/a"},
    {"()", {.query = "x=2"}, "GET_HTTP_/a"},
    // Query parameters: required, optional, value lists, name only, the whole query.
    {"(x)", {.query = "y=1"}, std::nullopt},
    {"([x])", {.query = "y=1"}, "GET_HTTP_/a"},
    {"(x)", {.query = "X=7"}, "GET_HTTP_/a_x=7"},  // parameter names ignore case
    {"(x={1 2})URL", {.query = "x=1"}, "GET_HTTP_/a_x=1"},
    {"(x={1 2})URL", {.query = "x=3"}, "GET_HTTP_/a?x=3"},
    {"(x!={1 2})", {.query = "x=3"}, "GET_HTTP_/a_x=3"},
    {"(x!={1 2})", {.query = "x=1"}, std::nullopt},
    {"([x={1}])", {.query = "x=2"}, "GET_HTTP_/a"},
    {"(x={})", {.query = "x=1"}, std::nullopt},
    {"(x!={})", {.query = "x=1"}, "GET_HTTP_/a_x=1"},
    {"(<x>)", {.query = "x=5"}, "GET_HTTP_/a_x"},
    {"(a b)", {.query = "b=2&a=1"}, "GET_HTTP_/a_a=1:b=2"},
    {"(*)", {.query = "b=1&c=2"}, "GET_HTTP_/a_*=b%3D1&c%3D2"},
    {"(*)", {}, std::nullopt},
    {"(x)()", {.query = "y=1"}, "GET_HTTP_/a"},
    {"(x)(y)URL", {.query = "z=1"}, "GET_HTTP_/a?z=1"},
    // Cookies, headers (names without case), groups past the third.
    {kShop, {.url = "/shop/item.jsp", .query = "region=eu", .cookies = {{"visitor", "v1"}}, .headers = {{"User-Agent", "A"}}},
     "GET_HTTP_/shop/item.jsp_region=eu:visitor:user-agent=A"},
    {kShop, {.url = "/shop/item.jsp", .query = "region=eu&lang=de", .headers = {{"user-agent", "B"}}},
     "GET_HTTP_/shop/item.jsp_region=eu:lang=de:user-agent=B"},
    {kShop, {.url = "/shop/item.jsp", .query = "region=eu", .headers = {{"User-Agent", "C"}}}, std::nullopt},
    {"(,session)", {.cookies = {{"session", "s-1"}}}, "GET_HTTP_/a_session=s-1"},
    {"(,Session)", {.cookies = {{"session", "s-1"}}}, std::nullopt},  // cookie names are exact
    {"(,,,x)", {.query = "x=1"}, std::nullopt},
    {"(,,,[x])", {.query = "x=1"}, "GET_HTTP_/a"},
    // Method and scheme tell requests apart.
    {"URL", {.method = "HEAD", .query = "x=1"}, "HEAD_HTTP_/a?x=1"},
    {"URL", {.scheme = "HTTPS", .query = "x=1"}, "GET_HTTPS_/a?x=1"},
    // Browser-chosen parts cannot forge a separator.
    {"()", {.url = "/my_page"}, "GET_HTTP_/my%5Fpage"},
    {"(region, [<visitor>])", {.query = "region=eu:visitor"}, "GET_HTTP_/a_region=eu%3Avisitor"},
    {"(x)", {.query = "x=1_2=3?4%5~6"}, "GET_HTTP_/a_x=1%5F2%3D3%3F4%255%7E6"},
    {"([lang],[lang])", {.query = "lang=fr"}, "GET_HTTP_/a_q~lang=fr"},
    {"([lang],[lang])", {.cookies = {{"lang", "fr"}}}, "GET_HTTP_/a_c~lang=fr"},
};

TEST(EsiRules, CacheIdsFromRulesAndRequests) {
  FakeEsiPlugin plugin(ESI_LOG_ERROR);
  for (const IdCase& c : kIds) {
    const std::optional<std::string> id = idFor(c.rules, c.req);
    EXPECT_EQ(id, c.id) << c.rules << " for " << c.req.url << "?" << (c.req.query ? c.req.query : "");
  }
  // A request that gets no id is an ordinary outcome and must log no error. The streamed message
  // is evaluated only on failure, when there is at least one line for front() to return.
  EXPECT_TRUE(plugin.lines().empty()) << plugin.lines().front().text;
}

// Pairs of requests that differ in what the rules look at, shaped so that
// a naive join of the parts would give them one id.
TEST(EsiRules, RequestsTheRulesTellApartNeverShareAnId) {
  FakeEsiPlugin plugin(ESI_LOG_NONE);
  // Each side has its own rules text, because two ids can also collide across different rules. In
  // the first pair the query value eu:visitor becomes eu%3Avisitor, while the real cookie adds a
  // bare :visitor, so the ids differ.
  struct Pair {
    const char* rulesA;
    Req a;
    const char* rulesB;
    Req b;
  } pairs[] = {
      // A query value imitating a second element.
      {"(region, [<visitor>])", {.query = "region=eu:visitor"},
       "(region, [<visitor>])", {.query = "region=eu", .cookies = {{"visitor", "1"}}}},
      // A path imitating a generic rule's element.
      {"()", {.url = "/a_x=1"}, "(x)", {.url = "/a", .query = "x=1"}},
      // A path imitating a query.
      {"URL", {.url = "/a%3Fx=1"}, "URL", {.url = "/a", .query = "x=1"}},
      {"()", {.url = "/a?x=1"}, "URL", {.url = "/a", .query = "x=1"}},
      // A value imitating the next element, and the element itself.
      {"(a [b])", {.query = "a=1:b=2"}, "(a [b])", {.query = "a=1&b=2"}},
      {"(a [b])", {.query = "a=1=b"}, "(a [<b>])", {.query = "a=1&b=x"}},
      // The same name in the query and in a cookie.
      {"([lang],[lang])", {.query = "lang=fr"}, "([lang],[lang])", {.cookies = {{"lang", "fr"}}}},
      // A method that carries the scheme separator.
      {"()", {.method = "GET_HTTPS", .scheme = "HTTP"}, "()", {.method = "GET", .scheme = "HTTPS_HTTP"}},
  };
  for (const Pair& p : pairs) {
    const auto a = idFor(p.rulesA, p.a), b = idFor(p.rulesB, p.b);
    // Both sides must give an id: a missing one would prove nothing about collisions and could not
    // be dereferenced below.
    ASSERT_TRUE(a.has_value() && b.has_value()) << p.rulesA << " / " << p.rulesB;
    EXPECT_NE(*a, *b) << p.rulesA << " / " << p.rulesB;
  }
}

TEST(EsiRules, CacheidFullPutsTheHostInEveryId) {
  FakeEsiPlugin plugin(ESI_LOG_NONE);
  esiCacheidFullInit(1);
  EXPECT_EQ(idFor("URL", {.query = "x=1"}), "GET_HTTP_www.example.com:/a?x=1");
  EXPECT_EQ(idFor("()", {.query = "x=1"}), "GET_HTTP_www.example.com:/a");
  // The colon before the port is encoded as %3A, so the bare colon after the host stays the mark
  // that ends it.
  EXPECT_EQ(idFor("(x)", {.query = "x=1", .host = "other.example:8080"}), "GET_HTTP_other.example%3A8080:/a_x=1");
  // Without a Host header the id has the same form as with the setting off.
  EXPECT_EQ(idFor("()", {.host = nullptr}), "GET_HTTP_/a");
  // The setting would otherwise carry over into later tests; the last check shows that ids lose
  // the host again.
  esiCacheidFullInit(0);
  EXPECT_EQ(idFor("URL", {.query = "x=1"}), "GET_HTTP_/a?x=1");
}

struct BadRules {
  const char* text;
  const char* error;  // null: refused without a message of its own
};

TEST(EsiRules, MalformedRulesAreRefusedWithTheirError) {
  FakeEsiPlugin plugin(ESI_LOG_ERROR);
  // Each message quotes the text left where parsing stopped. In (x !={1}) the space ends the
  // element x, so !={1} starts a new one that has no name. The first three rows show that the
  // keyword is matched by case and that no space may stand before a rule or between two.
  const BadRules cases[] = {
      {"URL ()", "ESI: ruleListCreate: invalid start of rule at ' ()'"},
      {"url", "ESI: ruleListCreate: invalid start of rule at 'url'"},
      {" URL", "ESI: ruleListCreate: invalid start of rule at ' URL'"},
      {"(x", "ESI: findClosing: no closing ')' at 'x'"},
      {"([x)", "ESI: findClosing: no closing ']' at 'x'"},
      {"(<x)", "ESI: findClosing: no closing '>' at 'x'"},
      {"(x=1)", "ESI: parseRuleEleValues: expecting '{' at '1'"},
      {"(x={1)", "ESI: findClosing: no closing '}' at '1'"},
      {"(x={1}y)", "ESI: parseRuleEleValues: invalid rule termination at 'y'"},
      {"(x<{1})", "ESI: parseRuleEleList: invalid operator at '<{1}'"},
      {"(x !={1})", "ESI: ruleEleCreate: missing name at '!={1}'"},
      {"([={1}])", "ESI: ruleEleCreate: missing name at '={1}'"},
      {"", nullptr},
  };
  for (const BadRules& c : cases) {
    // Earlier lines are dropped so that the message found must come from this text.
    plugin.clear();
    EXPECT_EQ(rulesCreate("/a", c.text), nullptr) << c.text;
    if (c.error != nullptr) {
      EXPECT_TRUE(plugin.has(ESI_LOG_ERROR, c.error)) << c.text << "\n  wanted: " << c.error;
    }
  }
}

TEST(EsiRules, ParsesGroupsKindsAndFlags) {
  FakeEsiPlugin plugin(ESI_LOG_NONE);
  // Three rules in a row: a generic one with elements in all three groups, then the whole URL,
  // then the path alone.
  EsiRules* rules = rulesCreate("/a", "(q1 [q2={v w}], [<c1>] c2!={x}, h1)URL()");
  ASSERT_NE(rules, nullptr);
  ASSERT_EQ(esiListCount(rules->rules), 3);
  const EsiRule* generic = static_cast<const EsiRule*>(esiListData(esiListFirst(rules->rules)));
  EXPECT_EQ(generic->type, ESI_RULE_GENERIC);
  EXPECT_EQ(static_cast<const EsiRule*>(esiListData(esiListNext(esiListFirst(rules->rules))))->type, ESI_RULE_URL);
  EXPECT_EQ(static_cast<const EsiRule*>(esiListData(rules->rules->tail))->type, ESI_RULE_PATH);
  struct Expected {
    // The number of the comma-separated group: 0 for query parameters, 1 for cookies, 2 for
    // headers. The parser puts the elements of the groups into one list, in the order of the text.
    int kind;
    const char* name;
    bool optional, nameOnly, equals;
    std::vector<std::string> values;  // empty with no operator
    bool hasOperator;
  } expected[] = {
      {0, "q1", false, false, true, {}, false},   {0, "q2", true, false, true, {"v", "w"}, true},
      {1, "c1", true, true, true, {}, false},     {1, "c2", false, false, false, {"x"}, true},
      {2, "h1", false, false, true, {}, false},
  };
  size_t i = 0;
  for (EsiListEle* l = esiListFirst(generic->elements); l != nullptr; l = esiListNext(l), ++i) {
    const EsiRuleEle* e = static_cast<const EsiRuleEle*>(esiListData(l));
    // Stops before expected is read past its end if the parser yields too many elements; the count
    // after the loop catches too few.
    ASSERT_LT(i, std::size(expected));
    EXPECT_EQ(e->kind, expected[i].kind) << i;
    EXPECT_STREQ(e->name, expected[i].name) << i;
    EXPECT_EQ(e->optional, expected[i].optional) << i;
    EXPECT_EQ(e->nameOnly, expected[i].nameOnly) << i;
    EXPECT_EQ(e->values != nullptr, expected[i].hasOperator) << i;
    // Without an operator there is nothing to compare, so equals is left unchecked for such
    // elements.
    if (expected[i].hasOperator) {
      EXPECT_EQ(e->equals, expected[i].equals) << i;
      std::vector<std::string> values;
      // The values form an array that ends with a null pointer.
      for (char** v = e->values; *v != nullptr; ++v) values.emplace_back(*v);
      EXPECT_EQ(values, expected[i].values) << i;
    }
  }
  EXPECT_EQ(i, std::size(expected));
  rulesIncr(rules);
  rulesDecr(rules);
}

// ---- the rules cache ------------------------------------------------------

std::atomic<int64_t> fakeNow{1'000'000};
// The source is called without arguments, so the time it returns lives in a global that the tests
// move by hand.
int64_t readFakeNow() { return fakeNow.load(); }

// Runs each cache test on the fake clock. The plugin logs at detail level, which lets a test look
// for the message a miss writes.
class EsiRulesCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    esiClockSetSource(readFakeNow);
    // The global keeps its value between tests, and some of them move it, so it is set back here.
    fakeNow = 1'000'000;
  }
  void TearDown() override { esiClockSetSource(nullptr); }

  std::optional<std::string> learn(const Req& req, const char* rulesText) { return call(req, rulesText); }
  std::optional<std::string> lookup(const Req& req) { return call(req, nullptr); }

  FakeEsiPlugin plugin_{ESI_LOG_DETAIL};

 private:
  std::optional<std::string> call(const Req& req, const char* rulesText) {
    FakeEsiRequest browser = req.fake();
    EsiRequest* esiReq = esiRequestCreate(browser.handle(), &kNoResponses);
    // A null text means lookup: the id must then come from rules already in the cache. With a
    // text, the rules are stored first and then applied.
    char* id = rulesText != nullptr ? esiRulesAddAndGetCacheId(esiReq, rulesText) : esiRulesGetCacheId(esiReq);
    std::optional<std::string> out;
    if (id != nullptr) out = id;
    esiFree(id);
    esiRequestDestroy(esiReq);
    return out;
  }
};

TEST_F(EsiRulesCacheTest, RulesLearnedForAPathServeLaterRequests) {
  EXPECT_EQ(lookup({.query = "x=1"}), std::nullopt);
  EXPECT_TRUE(plugin_.has(ESI_LOG_DETAIL, "ESI: esiRulesGetCacheId: cache miss; no rule for '/a'"));
  EXPECT_EQ(learn({.query = "x=1"}, "(x)"), "GET_HTTP_/a_x=1");
  EXPECT_EQ(lookup({.query = "x=2"}), "GET_HTTP_/a_x=2");
  EXPECT_EQ(lookup({.query = "y=2"}), std::nullopt);  // the rules give no id
  EXPECT_EQ(lookup({.url = "/b", .query = "x=2"}), std::nullopt);
  // The lookups before the first learn and for /b count as misses. The one with y=2 does not:
  // rules were found for /a, they just gave no id.
  EXPECT_EQ(esiRulesGetMisses(), 2u);
  // Rules that give no id for this request are still kept for the path.
  EXPECT_EQ(learn({.url = "/c"}, "(x)"), std::nullopt);
  EXPECT_EQ(lookup({.url = "/c", .query = "x=1"}), "GET_HTTP_/c_x=1");
  // New rules for the path supersede the old.
  EXPECT_EQ(learn({.query = "x=1"}, "()"), "GET_HTTP_/a");
  EXPECT_EQ(lookup({.query = "x=9"}), "GET_HTTP_/a");
  // Text that does not parse stores nothing.
  EXPECT_EQ(learn({.url = "/d"}, "URL ()"), std::nullopt);
  EXPECT_EQ(lookup({.url = "/d"}), std::nullopt);
  esiRulesResetCounters();
  EXPECT_EQ(esiRulesGetMisses(), 0u);
  // A re-initialisation empties the cache.
  ASSERT_EQ(esiRulesInit(), 0);
  // The same lookup gave GET_HTTP_/a before the re-initialisation, so the null result shows the
  // stored rules are gone.
  EXPECT_EQ(lookup({.query = "x=9"}), std::nullopt);
}

// Without messages that show the key, a lookup in the empty cache misses
// without making it; the miss is counted all the same.
TEST_F(EsiRulesCacheTest, QuietLookupsInTheEmptyCacheMissAndCount) {
  FakeEsiPlugin quiet(ESI_LOG_WARNING);
  {
    // Nor the page's URL, which only the key needed.
    FakeEsiRequest browser = Req{}.fake();
    EsiRequest* esiReq = esiRequestCreate(browser.handle(), &kNoResponses);
    ASSERT_NE(esiReq, nullptr);
    EXPECT_EQ(esiRulesGetCacheId(esiReq), nullptr);
    // The URL is made on demand, and a null here shows that the lookup never asked for it.
    EXPECT_EQ(esiReq->url, nullptr);
    esiRequestDestroy(esiReq);
  }
  // Drops the miss counted in the block above, so the totals below start from zero.
  esiRulesResetCounters();
  EXPECT_EQ(lookup({.query = "x=1"}), std::nullopt);
  EXPECT_EQ(lookup({.url = "/b"}), std::nullopt);
  EXPECT_EQ(esiRulesGetMisses(), 2u);
  EXPECT_EQ(learn({.query = "x=1"}, "(x)"), "GET_HTTP_/a_x=1");
  EXPECT_EQ(lookup({.query = "x=2"}), "GET_HTTP_/a_x=2");
  EXPECT_EQ(lookup({.url = "/b"}), std::nullopt);
  // The third miss is /b again, now against a cache that holds rules for /a; the hit for x=2 adds
  // nothing.
  EXPECT_EQ(esiRulesGetMisses(), 3u);
}

TEST_F(EsiRulesCacheTest, WithCacheidFullRulesAreKeptPerHost) {
  esiCacheidFullInit(1);
  EXPECT_EQ(learn({.query = "x=1", .host = "one.example"}, "(x)"), "GET_HTTP_one.example:/a_x=1");
  // The host is part of the key here, so rules learned for one.example do not serve the same path
  // on two.example.
  EXPECT_EQ(lookup({.query = "x=1", .host = "two.example"}), std::nullopt);
  EXPECT_EQ(lookup({.query = "x=2", .host = "one.example"}), "GET_HTTP_one.example:/a_x=2");
  esiCacheidFullInit(0);
}

TEST_F(EsiRulesCacheTest, RulesExpireAfterADay) {
  EXPECT_EQ(learn({}, "()"), "GET_HTTP_/a");
  fakeNow += kRulesLifetime - 1;
  EXPECT_EQ(lookup({}), "GET_HTTP_/a");
  // Rules are gone once their age equals the lifetime, not one tick later. The hit just before did
  // not extend their life.
  fakeNow += 1;
  EXPECT_EQ(lookup({}), std::nullopt);
}

// Browser-chosen paths cannot grow the rules cache past its bound: the
// oldest rules make room.
TEST_F(EsiRulesCacheTest, TheRulesCacheIsBounded) {
  FakeEsiPlugin quiet(ESI_LOG_NONE);
  const std::string name(400, 'p');
  const std::string text = "(" + name + ")", query = name + "=1";
  std::vector<std::string> paths;
  // The paths are complete before the loop starts because Req holds bare pointers into these
  // strings.
  for (int i = 0; i < 20000; ++i) paths.push_back("/item/" + std::to_string(i));
  for (const std::string& path : paths) {
    // Each path gets a time of its own, so the first is clearly the oldest and the last the
    // newest.
    fakeNow += 1;
    // This request lacks the required parameter and gets no id, but the rules are stored all the
    // same. At over 800 bytes each, 20,000 of them come to more than 16 million bytes.
    learn({.url = path.c_str()}, text.c_str());
  }
  // Each rules text here takes over 800 bytes of the limit, so not all fit.
  EXPECT_EQ(lookup({.url = paths.front().c_str(), .query = query.c_str()}), std::nullopt);
  EXPECT_EQ(lookup({.url = paths.back().c_str(), .query = query.c_str()}), "GET_HTTP_/item/19999_" + query);
}

}  // namespace
