// The browser's body source: the installed table's readBody for the request's
// RequestInfo, and 500 whenever one of the three is missing.
#include "core/server_callbacks.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/request.h"

namespace {

// Set by readThree and cleared before each case, so a non-null value proves that the callback ran
// in that case and shows which RequestInfo it was given.
RequestInfo* lastInfo = nullptr;

// Returns 7, a status no other outcome here yields, so a forwarded result can't be confused with
// the 500. A size below 3 shortens the copy.
int readThree(RequestInfo* info, char* buffer, int size, int* length) {
  lastInfo = info;
  const int n = size < 3 ? size : 3;
  std::memcpy(buffer, "abc", static_cast<size_t>(n));
  *length = n;
  return 7;
}

const ServerCallbacks kWithBody{nullptr, nullptr, readThree, nullptr, nullptr, nullptr};
const ServerCallbacks kWithoutBody{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(BrowserBodySource, ReadsThroughTheInstalledTableOr500) {
  RequestInfo info{};
  struct Case {
    const char* name;
    const ServerCallbacks* table;
    RequestInfo* info;
    int status;
    int length;
  };
  const Case cases[] = {
      {"table with readBody", &kWithBody, &info, 7, 3},
      {"no table", nullptr, &info, 500, -1},
      {"table without readBody", &kWithoutBody, &info, 500, -1},
      {"no RequestInfo", &kWithBody, nullptr, 500, -1},
  };
  // The installed table outlasts the test, so the earlier one is saved here and put back after the
  // last case.
  const ServerCallbacks* previous = queltaGetServerCallbacks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queltaSetServerCallbacks(c.table);
    lastInfo = nullptr;
    const RequestBodySource source = queltaBrowserBodySource(c.info);
    char buffer[8] = {};
    // A 500 case must leave this -1 untouched, which its expected length checks.
    int length = -1;
    EXPECT_EQ(source.read(source.context, buffer, sizeof buffer, &length), c.status);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(lastInfo, c.status == 7 ? &info : nullptr);
    if (c.status == 7) {
      EXPECT_STREQ(buffer, "abc");
    }
  }
  queltaSetServerCallbacks(previous);
}

}  // namespace
