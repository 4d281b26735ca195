/*
 * Looks up request headers through the plugin callbacks in two ways, all names in one call and one
 * name at a time, and holds both to the same expected values. Each case builds a client in a fresh
 * memory pool, adds its headers in the listed order, runs both lookups and then destroys the pool.
 */
#include "esi/esi_glue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/request.h"
#include "esi/esi_callbacks.h"
#include "foundation/mpool.h"
#include "http/htclient.h"
#include "http/htrequest.h"

namespace {

using Headers = std::vector<std::pair<const char*, const char*>>;

// The order matters: index k here is also index k in LookupCase::expected and in the values array.
constexpr const char* kNames[] = {"Host", "If-Modified-Since", "If-Match", "If-None-Match"};
// Derived from the array, so adding a name also widens expected and values; rows not extended then
// expect null for it.
constexpr int kCount = sizeof kNames / sizeof kNames[0];

struct LookupCase {
  const char* what;
  Headers headers;
  const char* expected[kCount];  // null: absent
};

// The one-pass lookup must give what a lookup per name gives: browsers'
// spellings, the first of repeated headers, and names that share a first
// letter or begin like one of ours.
TEST(EsiGlue, HeadersInOnePassAreThoseFoundOneByOne) {
  const LookupCase cases[] = {
      {"all, in other spellings",
       {{"host", "a.example"}, {"IF-MODIFIED-SINCE", "Tue, 01 Dec 2026 10:00:00 GMT"}, {"if-match", "*"},
        {"If-None-Match", "\"e\""}},
       {"a.example", "Tue, 01 Dec 2026 10:00:00 GMT", "*", "\"e\""}},
      {"the first of repeated headers", {{"Host", "first"}, {"X-A", "b"}, {"HOST", "second"}},
       {"first", nullptr, nullptr, nullptr}},
      {"none", {{"Accept", "*/*"}, {"Cookie", "a=1"}}, {nullptr, nullptr, nullptr, nullptr}},
      {"near misses",
       {{"Hostname", "x"}, {"H", "y"}, {"If-Match-Extra", "z"}, {"If-None", "w"}, {"I", "v"}, {"If-Modified", "u"}},
       {nullptr, nullptr, nullptr, nullptr}},
      {"same first letter, reversed order",
       {{"If-None-Match", "n"}, {"If-Match", "m"}, {"If-Modified-Since", "d"}, {"Host", "h"}},
       {"h", "d", "m", "n"}},
      {"no headers at all", {}, {nullptr, nullptr, nullptr, nullptr}},
  };
  const EsiCallbacks* cb = esiPluginCallbacks();
  ASSERT_NE(cb->requestGetHeaders, nullptr);
  for (const LookupCase& c : cases) {
    MPool* pool = mpoolCreate();
    ASSERT_NE(pool, nullptr);
    QXRequest request{};
    request.client = htclientCreate(pool, 50);
    ASSERT_NE(request.client, nullptr);
    for (const auto& [name, value] : c.headers)
      ASSERT_TRUE(htrequestAddHeaderN(htclientGetRequest(request.client), name, std::strlen(name), value,
                                      std::strlen(value)));
    const char* values[kCount];
    // Every slot starts with a marker, so the call has to write null for an absent header. A slot
    // it skipped would still read "untouched" and fail the comparison.
    for (const char*& v : values) v = "untouched";
    cb->requestGetHeaders(&request, kNames, kCount, values);
    for (int k = 0; k < kCount; ++k) {
      const char* oneByOne = cb->requestGetHeader(&request, kNames[k]);
      if (c.expected[k] == nullptr) {
        EXPECT_EQ(values[k], nullptr) << c.what << ": " << kNames[k];
        EXPECT_EQ(oneByOne, nullptr) << c.what << ": " << kNames[k];
      } else {
        ASSERT_NE(values[k], nullptr) << c.what << ": " << kNames[k];
        EXPECT_STREQ(values[k], c.expected[k]) << c.what << ": " << kNames[k];
        EXPECT_STREQ(oneByOne, c.expected[k]) << c.what << ": " << kNames[k];
      }
    }
    // Comes after the comparisons because the client was created from this pool and the results
    // are bare pointers, not copies made here.
    mpoolDestroy(pool);
  }
}

}  // namespace
