/*
 * Table tests of the functions that mask session ids and cookie values for the log: five stars
 * stand for the secret part, and clone ids stay readable.
 */
#include "foundation/log_mask.h"

#include <gtest/gtest.h>

namespace {

// The id ends at the first ':' or '+'. An empty id still gives the stars, so ":c1" becomes
// "*****:c1".
TEST(LogMask, SessionsKeepOnlyTheirCloneIds) {
  const struct {
    const char* value;
    const char* logged;
  } cases[] = {
      {"0000ABCDEF:c1:c2", "*****:c1:c2"},
      {"0000ABCDEF+c1", "*****+c1"},
      {"0000ABCDEF", "*****"},
      {"", "*****"},
      {":c1", "*****:c1"},
  };
  for (const auto& c : cases) EXPECT_EQ(logMaskSession(c.value), c.logged) << c.value;
}

// A value starts at the first '=', so "b=two=2" becomes "b=*****". A piece without '=' is masked
// whole.
TEST(LogMask, EveryCookieValueIsMasked) {
  const struct {
    const char* cookies;
    const char* logged;
  } cases[] = {
      {"JSESSIONID=0000SECRET:c1", "JSESSIONID=*****:c1"},
      {"a=1; JSESSIONID=0000SECRET:c1, b=two=2", "a=*****; JSESSIONID=*****:c1, b=*****"},
      {"novalue", "*****"},
      {"a=1; junk", "a=*****; *****"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(logMaskCookies(c.cookies), c.logged) << c.cookies;
}

// The name counts only with '=' after it; the id's masking leaves what follows ';' or '/'.
TEST(LogMask, UrlSessionParametersAreMasked) {
  const struct {
    const char* url;
    const char* logged;
  } cases[] = {
      {"/app/x;jsessionid=0000SECRET:c1", "/app/x;jsessionid=*****:c1"},
      {"/app/x;jsessionid=0000SECRET:c1;other=1/y", "/app/x;jsessionid=*****:c1;other=1/y"},
      {"/a;jsessionid=S1:c1/b;jsessionid=S2", "/a;jsessionid=*****:c1/b;jsessionid=*****"},
      {"/app/jsessionid/x", "/app/jsessionid/x"},
      {"/app/x;jsessionid", "/app/x;jsessionid"},
      {"jsessionid=0000SECRET:c2", "jsessionid=*****:c2"},
  };
  for (const auto& c : cases) EXPECT_EQ(logMaskUrlSessions(c.url, "jsessionid"), c.logged) << c.url;
}

}  // namespace
