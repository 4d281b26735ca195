/*
 * Checks how an ESI URL is split, looked up and turned into cache text. Each test builds URLs with
 * esiUrlCreate while a FakeEsiPlugin is alive, reads them back through the accessors or fields,
 * and releases them with esiUrlDestroy. The cache test also switches a setting that outlives the
 * URLs, so it has to put it back.
 */
#include "esi/esi_url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "esi/esi_string.h"
#include "support/fake_esi_plugin.h"

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Copies the list in order, so comparing the result also checks parameter order and duplicates.
Params params(const EsiUrl* url) {
  Params out;
  for (EsiListEle* e = esiListFirst(url->params); e != nullptr; e = esiListNext(e)) {
    const EsiUrlParam* p = static_cast<const EsiUrlParam*>(esiListData(e));
    // The stored lengths must match the terminated strings. A parameter without "=" must hold ""
    // rather than null, since std::string cannot be built from null.
    EXPECT_EQ(p->nameLength, std::string(p->name).size());
    EXPECT_EQ(p->valueLength, std::string(p->value).size());
    out.emplace_back(p->name, p->value);
  }
  return out;
}

struct UrlCase {
  const char* url;
  const char* query;  // given apart
  const char* full;
  const char* path;
  const char* ownQuery;  // null: none
  Params params;
};

TEST(EsiUrl, SplitsPathQueryAndParameters) {
  FakeEsiPlugin plugin;
  // In "a=1=2&&b=" only the first "=" separates, giving a → "1=2", and the empty piece between the
  // two "&" yields no parameter.
  const UrlCase cases[] = {
      {"/p?x=1&y", nullptr, "/p?x=1&y", "/p", "x=1&y", {{"x", "1"}, {"y", ""}}},
      {"/p", "a&b=c", "/p?a&b=c", "/p", "a&b=c", {{"a", ""}, {"b", "c"}}},
      {"/p", nullptr, "/p", "/p", nullptr, {}},
      {"/p", "", "/p", "/p", nullptr, {}},
      {"/p?", nullptr, "/p?", "/p", nullptr, {}},
      {"/p?a=1=2&&b=", nullptr, "/p?a=1=2&&b=", "/p", "a=1=2&&b=", {{"a", "1=2"}, {"b", ""}}},
      {"http://host.example", "q=1", "http://host.example?q=1", "", nullptr, {}},
      {"http://host.example/f?z=9", nullptr, "http://host.example/f?z=9", "/f", "z=9", {{"z", "9"}}},
      {"HTTP://host/f", nullptr, "HTTP://host/f", "HTTP://host/f", nullptr, {}},  // the prefix is exact
  };
  for (const UrlCase& c : cases) {
    EsiUrl* u = esiUrlCreate(c.url, c.query, nullptr);
    ASSERT_NE(u, nullptr) << c.url;
    EXPECT_STREQ(u->full, c.full) << c.url;
    EXPECT_STREQ(esiUrlGetPath(u), c.path) << c.url;
    if (c.ownQuery == nullptr) {
      EXPECT_EQ(esiUrlGetQueryString(u), nullptr) << c.url;
    } else {
      EXPECT_STREQ(esiUrlGetQueryString(u), c.ownQuery) << c.url;
      EXPECT_EQ(u->queryLength, std::string(c.ownQuery).size());
    }
    EXPECT_EQ(params(u), c.params) << c.url;
    esiUrlDestroy(u);
  }
  EXPECT_TRUE(plugin.has(ESI_LOG_DEBUG, "ESI: esiUrlCreate: empty path"));
}

TEST(EsiUrl, NullUrlIsRefused) {
  FakeEsiPlugin plugin(ESI_LOG_ERROR);
  EXPECT_EQ(esiUrlCreate(nullptr, "a=1", "h"), nullptr);
  EXPECT_TRUE(plugin.has(ESI_LOG_ERROR, "ESI: esiUrlCreate: null URL"));
}

TEST(EsiUrl, GetParamIgnoresCaseAndTakesTheFirst) {
  FakeEsiPlugin plugin;
  EsiUrl* u = esiUrlCreate("/p", "Lang=de&lang=fr&empty", nullptr);
  EXPECT_STREQ(esiUrlGetParam(u, "LANG"), "de");
  // A name without a value gives "", which keeps it distinct from the null of an absent name.
  EXPECT_STREQ(esiUrlGetParam(u, "empty"), "");
  EXPECT_EQ(esiUrlGetParam(u, "missing"), nullptr);
  esiUrlDestroy(u);
}

TEST(EsiUrl, CacheUrlCarriesTheHostOnlyWhenAsked) {
  FakeEsiPlugin plugin;
  std::string host = "www.example.com";
  EsiUrl* u = esiUrlCreate("/p", "a=1", host.c_str());
  host.assign("overwritten.example");  // the URL keeps its own copy
  EsiUrl* noHost = esiUrlCreate("/p", "a=1", nullptr);
  struct {
    int full;
    const EsiUrl* url;
    const char* expected;
  } cases[] = {
      {0, u, "/p?a=1"}, {1, u, "www.example.com:/p?a=1"}, {0, noHost, "/p?a=1"}, {1, noHost, "/p?a=1"}};
  for (const auto& c : cases) {
    // cacheURL takes no flag of its own, so this must be set before each call.
    esiCacheidFullInit(c.full);
    char* text = cacheURL(c.url);
    EXPECT_STREQ(text, c.expected);
    esiFree(text);
  }
  EXPECT_STREQ(esiUrlGetHost(u), "www.example.com");
  // Restores 0 so that later tests in the same process don't inherit the last row's 1.
  esiCacheidFullInit(0);
  esiUrlDestroy(u);
  esiUrlDestroy(noHost);
}

}  // namespace
