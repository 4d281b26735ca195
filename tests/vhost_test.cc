/*
 * Checks how one configured text is split into host, port, pattern and score by vhostSetHostname,
 * and in which order a VhostGroup returns its entries. Host and port have to be judged together,
 * since a text without a port leaves the Vhost's present port alone. The group test hands its
 * Vhosts over and destroys only the group.
 */
#include "config/vhost.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/vhost_group.h"
#include "config/wildcard.h"
#include "support/log_capture.h"

namespace {

// score and exact are the values read after the call, also for rows where the call fails.
struct HostnameCase {
  const char* text;
  bool ok;
  const char* hostname;  // null: any host
  int port;
  int score;
  int exact;
};

TEST(Vhost, SetHostnameSplitsHostAndPort) {
  // A star as port gives -1. Other port text is read up to the first non-digit, so "81x" gives 81
  // and "abc" gives 0, and a number too large is held at 2147483647.
  const HostnameCase cases[] = {
      {"*", true, nullptr, 80, 1, 0},
      {"*:*", true, nullptr, -1, 1, 0},
      {"*:443", true, nullptr, 443, 1, 0},
      {"apphost", true, "apphost", 80, 7, 7},
      {"apphost:8080", true, "apphost", 8080, 7, 7},
      {"apphost:*", true, "apphost", -1, 7, 7},
      {"apphost:abc", true, "apphost", 0, 7, 7},
      {"apphost:81x", true, "apphost", 81, 7, 7},
      {"*.intranet", true, "*.intranet", 80, 9, 0},
      {"[::1]:81", true, "::1", 81, 3, 3},
      {"[::1]", true, "::1", 80, 3, 3},
      {"[fe80::1]:*", true, "fe80::1", -1, 7, 7},
      {"apphost:99999999999999999999", true, "apphost", 2147483647, 7, 7},
      {"[::1", false, nullptr, 80, 1, 0},  // the Vhost is left for any host
      {":81", false, "", 81, 1, 0},        // empty host: no pattern
  };
  for (const HostnameCase& c : cases) {
    SCOPED_TRACE(c.text);
    // A new Vhost for each row, because a port left by the previous row would hide the starting
    // value of 80.
    Vhost* v = vhostCreate();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(vhostSetHostname(v, c.text), c.ok ? 1 : 0);
    if (c.hostname == nullptr) {
      EXPECT_EQ(vhostGetHostname(v), nullptr);
    } else {
      ASSERT_NE(vhostGetHostname(v), nullptr);
      EXPECT_STREQ(vhostGetHostname(v), c.hostname);
    }
    // A lone star succeeds without a pattern: a null host already stands for any host.
    EXPECT_EQ(vhostGetPattern(v) != nullptr, c.ok && c.hostname != nullptr);
    EXPECT_EQ(vhostGetPort(v), c.port);
    EXPECT_EQ(vhostGetScore(v), c.score);
    EXPECT_EQ(vhostGetExactMatch(v), c.exact);
    vhostDestroy(v);
  }
}

TEST(Vhost, UnclosedIPv6BracketIsLoggedWithTheWholeText) {
  LogCapture cap;
  Vhost* v = vhostCreate();
  EXPECT_EQ(vhostSetHostname(v, "[::1:81"), 0);
  EXPECT_TRUE(cap.has(LOG_ERROR, "qx_vhost: vhostSetHostname: invalid IPv6 format |[::1:81|"));
  vhostDestroy(v);
}

TEST(Vhost, ResettingTheHostnameReplacesTheOldPattern) {
  LogCapture cap;
  Vhost* v = vhostCreate();
  ASSERT_TRUE(vhostSetHostname(v, "first.example.com:81"));
  ASSERT_TRUE(vhostSetHostname(v, "second"));
  EXPECT_STREQ(vhostGetHostname(v), "second");
  EXPECT_EQ(vhostGetPort(v), 81);  // no port given: the earlier one stays
  EXPECT_EQ(vhostGetScore(v), 6);
  // Matching with both names shows that the pattern was replaced along with the text.
  EXPECT_TRUE(wildcardMatchNoCase(vhostGetPattern(v), "SECOND"));
  EXPECT_FALSE(wildcardMatchNoCase(vhostGetPattern(v), "first.example.com"));
  EXPECT_TRUE(cap.has(LOG_TRACE, "qx_vhost: vhostSetHostname: Setting the hostname: |second|; score: 6; exact match: 6"));
  EXPECT_TRUE(cap.has(LOG_TRACE, "qx_vhost: vhostSetPort: Setting the port 81"));
  vhostDestroy(v);
}

TEST(VhostGroup, IteratesTheVhostAddedLastFirst) {
  VhostGroup* g = vhostGroupCreate();
  ASSERT_NE(g, nullptr);
  ASSERT_TRUE(vhostGroupSetName(g, "hosts"));
  EXPECT_STREQ(vhostGroupGetName(g), "hosts");
  for (const char* name : {"a", "b", "c"}) {
    Vhost* v = vhostCreate();
    vhostSetHostname(v, name);
    EXPECT_TRUE(vhostGroupAddVhost(g, v));
  }
  std::vector<std::string> order;
  ListCursor c;
  for (Vhost* v = vhostGroupGetFirstVhost(g, &c); v != nullptr; v = vhostGroupGetNextVhost(g, &c))
    order.push_back(vhostGetHostname(v));
  // The newest entry comes first, unlike a UriGroup, which sorts by score.
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a"}));
  vhostGroupDestroy(g);
  // Destroying null must do nothing; a failure here would show as a crash.
  vhostGroupDestroy(nullptr);
}

}  // namespace
