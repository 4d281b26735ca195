/*
 * Checks what an ESI request keeps for one page: the page's URL, the stack of include URLs, the
 * responses used and the cache id. It runs on a fake browser request and a small table of response
 * operations, so responses are plain structs cast to the opaque type. An include pushed on the
 * stack gets the query of the URL below it, followed by its own. Adding responses settles step by
 * step whether the page is bypassed and whether it can be answered as not modified. Many checks
 * are about ownership: what the request frees at its end and what stays with the caller.
 */
#include "esi/esi_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "esi/esi_string.h"
#include "support/fake_esi_plugin.h"

namespace {

// A stand-in for the response module's objects: what the request asks of a
// response, and a record of the references given back.
struct FakeResponse {
  bool control;
  int64_t lastModified;
  // Counts the references given back: one for a response the request accepted, none for one it
  // refused.
  int released = 0;
};

// Filled by position: whether the response carries control information, its modification time, and
// the release of a reference.
const EsiResponseOps kOps = {
    [](const EsiResponse* r) { return reinterpret_cast<const FakeResponse*>(r)->control; },
    [](const EsiResponse* r) { return reinterpret_cast<const FakeResponse*>(r)->lastModified; },
    [](EsiResponse* r) { ++reinterpret_cast<FakeResponse*>(r)->released; },
};

EsiResponse* handle(FakeResponse& r) { return reinterpret_cast<EsiResponse*>(&r); }

// A null query or host leaves that part out altogether, which differs from setting it to an empty
// string.
FakeEsiRequest browser(const char* url, const char* query, const char* host = "www.example.com") {
  FakeEsiRequest r;
  r.url = url;
  if (query != nullptr) r.query = query;
  if (host != nullptr) r.headers["Host"] = host;
  return r;
}

TEST(EsiRequest, CreateReadsThePageAndItsConditions) {
  FakeEsiPlugin plugin;
  FakeEsiRequest b = browser("/p", "a=1");
  // Written in lower case on purpose, as header names must be found whatever their case.
  b.headers["if-modified-since"] = "Sun, 06 Nov 1994 08:49:37 GMT";
  b.headers["If-None-Match"] = "\"v1\"";
  EsiRequest* r = esiRequestCreate(b.handle(), &kOps);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->bypass);
  EXPECT_TRUE(r->topFromCache);
  EXPECT_FALSE(r->notModified);
  EXPECT_TRUE(r->hasEtagConditions);
  // The date above as seconds since 1970.
  EXPECT_EQ(r->ifModifiedSince, 784111777);
  EXPECT_EQ(r->request, b.handle());
  const EsiUrl* top = esiRequestGetTopUrl(r);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top, r->url);
  EXPECT_STREQ(esiRequestGetPath(r), "/p");
  EXPECT_STREQ(esiRequestGetQueryString(r), "a=1");
  EXPECT_STREQ(esiRequestGetHost(r), "www.example.com");
  // The page has "a", so the parameter is found without regard to case.
  EXPECT_STREQ(esiRequestGetParam(r, "A"), "1");
  EXPECT_TRUE(plugin.has(ESI_LOG_DEBUG, "ESI: esiRequestCreate: success"));
  esiRequestDestroy(r);

  FakeEsiRequest plain = browser("/p", nullptr, nullptr);
  plain.headers["If-Modified-Since"] = "yesterday";
  r = esiRequestCreate(plain.handle(), &kOps);
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->hasEtagConditions);
  // A date that cannot be parsed does not make the creation fail; it is kept as -1.
  EXPECT_EQ(r->ifModifiedSince, -1);
  EXPECT_EQ(esiRequestGetHost(r), nullptr);
  esiRequestDestroy(r);
  EXPECT_EQ(esiRequestCreate(plain.handle(), nullptr), nullptr);
}

// Most pages are passed through without their URL: it is made by the first
// question about it, the same whichever asks, and only once.
TEST(EsiRequest, ThePageUrlIsMadeWhenFirstAskedFor) {
  struct AskCase {
    const char* what;
    std::string (*ask)(EsiRequest* r);
    const char* answer;
  };
  const AskCase cases[] = {
      {"top", [](EsiRequest* r) { return std::string(esiRequestGetTopUrl(r)->full); }, "/p?a=1&b=2"},
      {"path", [](EsiRequest* r) { return std::string(esiRequestGetPath(r)); }, "/p"},
      {"query", [](EsiRequest* r) { return std::string(esiRequestGetQueryString(r)); }, "a=1&b=2"},
      {"host", [](EsiRequest* r) { return std::string(esiRequestGetHost(r)); }, "www.example.com"},
      {"param", [](EsiRequest* r) { return std::string(esiRequestGetParam(r, "b")); }, "2"},
      {"cache URL",
       [](EsiRequest* r) {
         // The text belongs to the caller, so it is copied and freed here.
         char* text = esiRequestGetCacheUrl(r);
         std::string out = text;
         esiFree(text);
         return out;
       },
       "/p?a=1&b=2"},
      {"push",
       [](EsiRequest* r) {
         EsiUrl* include = esiUrlCreate("/f", "c=3", nullptr);
         // Copied before the pop, because the pushed URL belongs to the request, while the include
         // stays with the caller.
         std::string out = esiRequestPushUrl(r, include)->full;
         esiRequestPopUrl(r);
         esiUrlDestroy(include);
         return out;
       },
       "/f?a=1&b=2&c=3"},
  };
  for (const AskCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeEsiPlugin plugin(ESI_LOG_ERROR);
    FakeEsiRequest b = browser("/p", "a=1&b=2");
    // A new request for each case, so that the question under test really is the first one.
    EsiRequest* r = esiRequestCreate(b.handle(), &kOps);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->url, nullptr);
    EXPECT_EQ(c.ask(r), c.answer);
    const EsiUrl* made = r->url;
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->full, "/p?a=1&b=2");
    // Compares pointers, not text: a URL made a second time would be equal in content but a
    // different object.
    EXPECT_EQ(esiRequestGetTopUrl(r), made);
    EXPECT_EQ(esiRequestGetPageUrl(r), made);
    esiRequestDestroy(r);
  }
  // Ended unasked, it is never made (and the sanitizer build sees no leak
  // either way).
  FakeEsiPlugin plugin(ESI_LOG_ERROR);
  FakeEsiRequest b = browser("/p", "a=1");
  EsiRequest* r = esiRequestCreate(b.handle(), &kOps);
  ASSERT_NE(r, nullptr);
  // Ends the request without freeing its memory, which keeps the field readable for the check
  // below; the memory is then freed separately.
  esiRequestEnd(r);
  EXPECT_EQ(r->url, nullptr);
  esiFree(r);
}

struct PushCase {
  const char* pageQuery;
  std::vector<const char*> includes;  // pushed in turn, each on top of the last
  const char* full;                   // of the last pushed
};

TEST(EsiRequest, PushJoinsThePageQueryBeforeTheIncludes) {
  FakeEsiPlugin plugin;
  // Each push builds on the top of the stack, not on the page: "/f?b=2" on "a=1" gives "a=1&b=2",
  // and "/h" pushed on that takes over both. For an absolute include, the text compared leaves out
  // the host.
  const PushCase cases[] = {
      {"a=1", {"/f?b=2"}, "/f?a=1&b=2"},
      {"a=1", {"/g"}, "/g?a=1"},
      {nullptr, {"/f?b=2"}, "/f?b=2"},
      {nullptr, {"/g"}, "/g"},
      {"a=1", {"/f?b=2", "/h"}, "/h?a=1&b=2"},
      {"a=1", {"/f?b=2", "/h?c=3"}, "/h?a=1&b=2&c=3"},
      {"a=1", {"http://elsewhere.example/f?b=2"}, "/f?a=1&b=2"},
  };
  for (const PushCase& c : cases) {
    FakeEsiRequest b = browser("/p", c.pageQuery);
    EsiRequest* r = esiRequestCreate(b.handle(), &kOps);
    ASSERT_NE(r, nullptr);
    std::vector<EsiUrl*> includes;
    const EsiUrl* pushed = nullptr;
    for (const char* inc : c.includes) {
      includes.push_back(esiUrlCreate(inc, nullptr, nullptr));
      pushed = esiRequestPushUrl(r, includes.back());
      ASSERT_NE(pushed, nullptr);
    }
    EXPECT_STREQ(pushed->full, c.full);
    EXPECT_EQ(esiRequestGetTopUrl(r), pushed);
    // An include is fetched with the page's Host header.
    EXPECT_STREQ(esiRequestGetHost(r), "www.example.com");
    // As many pops as pushes, after which the page's own URL must be on top again.
    for (size_t i = 0; i < c.includes.size(); ++i) esiRequestPopUrl(r);
    EXPECT_EQ(esiRequestGetTopUrl(r), r->url);
    // The include elements keep their own URLs.
    for (EsiUrl* u : includes) {
      EXPECT_NE(u->full, nullptr);
      esiUrlDestroy(u);
    }
    esiRequestDestroy(r);
  }
}

// Pushed copies left on the stack are freed with the request (the leak check
// of the sanitizer build sees any that is not).
// The same for a request on the heap and one in its caller's memory, which
// starts from whatever that memory held.
TEST(EsiRequest, DestroyPopsEverythingAndEndsTheIncludeStream) {
  for (const bool inCallersMemory : {false, true}) {
    SCOPED_TRACE(inCallersMemory ? "in the caller's memory" : "on the heap");
    FakeEsiPlugin plugin(ESI_LOG_DETAIL);
    FakeEsiRequest b = browser("/p", "a=1");
    FakeEsiRequest include = browser("/p", "a=1");
    EsiRequest own;
    // Fills the memory with a pattern, so a field the initialisation forgot would hold a wild
    // value instead of a lucky null.
    std::memset(&own, 0xab, sizeof own);
    EsiRequest* r = nullptr;
    if (inCallersMemory) {
      ASSERT_TRUE(esiRequestInit(&own, b.handle(), &kOps));
      r = &own;
    } else {
      r = esiRequestCreate(b.handle(), &kOps);
    }
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->bypass);
    EXPECT_EQ(r->includeRequest, nullptr);
    EXPECT_EQ(r->cacheId, nullptr);
    EsiUrl* f = esiUrlCreate("/f", "b=2", nullptr);
    esiRequestPushUrl(r, f);
    // The same include twice: each push makes its own copy, and both are left for the end of the
    // request to free.
    esiRequestPushUrl(r, f);
    r->includeRequest = include.handle();
    esiRequestSetCacheId(r, esiStrdup("GET_HTTP_/p"));
    if (inCallersMemory)
      esiRequestEnd(r);
    else
      esiRequestDestroy(r);
    // Ending the request ends the stream of the include under way exactly once, and leaves the
    // browser's own stream alone.
    EXPECT_EQ(include.streamEnds, 1);
    EXPECT_EQ(b.streamEnds, 0);
    EXPECT_TRUE(plugin.has(ESI_LOG_DETAIL, "ESI: esiRequestPopUrl: '/f?a=1&b=2'"));
    EXPECT_TRUE(plugin.has(ESI_LOG_DETAIL, "ESI: esiRequestPopUrl: '/p?a=1'"));
    esiUrlDestroy(f);
  }
}

struct AddCase {
  const char* ifModifiedSince;  // null: no header
  std::vector<FakeResponse> responses;
  bool bypass;
  bool notModified;
  // Result of the last response only; -1 means that it was refused.
  int lastResult;
};

constexpr const char* kDate = "Sun, 06 Nov 1994 08:49:37 GMT";  // 784111777

TEST(EsiRequest, AddResponseDecidesBypassAndNotModified) {
  FakeEsiPlugin plugin(ESI_LOG_WARNING);
  // Bypass starts true and drops with the first controlled response, as the second row shows.
  // Against the browser's date 784111777, parts from that second or earlier keep the page
  // unmodified, while 784111778 or an unknown time of 0 ends that. A time of -1 gets the response
  // refused and leaves the earlier verdict standing.
  const AddCase cases[] = {
      // Nothing is processed until a response carries Surrogate-Control.
      {nullptr, {{false, 0}}, true, false, 0},
      {nullptr, {{false, 0}, {true, 0}}, false, false, 0},
      // 304 needs a valid date, a controlled first response and no part newer.
      {kDate, {{true, 784111777}, {true, 784111000}}, false, true, 0},
      {kDate, {{true, 784111777}, {true, 784111778}}, false, false, 0},
      {kDate, {{true, 784111777}, {true, 0}}, false, false, 0},
      {kDate, {{false, 784111000}}, true, false, 0},
      {kDate, {{true, 784111000}, {true, -1}}, false, true, -1},
      {"not a date", {{true, 784111000}, {true, 784111000}}, false, false, 0},
  };
  for (const AddCase& c : cases) {
    FakeEsiRequest b = browser("/p", nullptr);
    if (c.ifModifiedSince != nullptr) b.headers["If-Modified-Since"] = c.ifModifiedSince;
    EsiRequest* r = esiRequestCreate(b.handle(), &kOps);
    // A copy, because the cases are const and the release counters change. The request holds
    // pointers into this vector, so it must not grow or go away before the request is destroyed.
    std::vector<FakeResponse> responses = c.responses;
    int result = 0;
    size_t added = 0;
    for (FakeResponse& resp : responses) {
      result = esiRequestAddResponse(r, handle(resp));
      if (result == 0) ++added;
    }
    EXPECT_EQ(r->bypass, c.bypass);
    EXPECT_EQ(r->notModified, c.notModified);
    EXPECT_EQ(result, c.lastResult);
    size_t listed = 0;
    EsiListEle* cursor = nullptr;
    for (EsiResponse* e = esiRequestFirstResponse(r, &cursor); e != nullptr; e = esiRequestNextResponse(&cursor)) {
      EXPECT_EQ(e, handle(responses[listed]));  // in the order added
      ++listed;
    }
    EXPECT_EQ(listed, added);
    esiRequestDestroy(r);
    // The accepted responses come first in these cases, so the index alone tells them apart. A
    // refused one is not released by the request and remains the caller's.
    for (size_t i = 0; i < responses.size(); ++i) EXPECT_EQ(responses[i].released, i < added ? 1 : 0);
  }
  EXPECT_TRUE(plugin.has(ESI_LOG_WARNING,
                         "ESI: esiRequestAddResponse: invalid If-Modified-Since header value: 0xffffffffffffffff"));
  EXPECT_TRUE(plugin.has(ESI_LOG_ERROR,
                         "ESI: esiRequestAddResponse: invalid Last-Modified header value: 0xffffffffffffffff"));
}

TEST(EsiRequest, CacheIdIsOwnedUntilTakenOrReplaced) {
  FakeEsiPlugin plugin;
  FakeEsiRequest b = browser("/p", nullptr);
  EsiRequest* r = esiRequestCreate(b.handle(), &kOps);
  esiRequestSetCacheId(r, esiStrdup("one"));
  // Replacing the id makes the request free "one"; the test has no pointer left to do it.
  esiRequestSetCacheId(r, esiStrdup("two"));
  // Taking the id hands over its ownership and clears the field, so the destroy below does not
  // free it again.
  char* taken = esiRequestTakeCacheId(r);
  EXPECT_STREQ(taken, "two");
  EXPECT_EQ(r->cacheId, nullptr);
  esiFree(taken);
  esiRequestDestroy(r);
}

}  // namespace
