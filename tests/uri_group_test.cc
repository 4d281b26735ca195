/*
 * Checks how a Uri derives a score from its name and how a UriGroup orders its entries by that
 * score. uriSetName compiles the name and sets the score, and uriGroupAddUri reads it to pick the
 * place, so the tests name a Uri before adding it. The resulting order is read back by walking the
 * group with a cursor.
 */
#include "config/uri_group.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/uri.h"
#include "config/wildcard.h"
#include "support/log_capture.h"

namespace {

// The cursor belongs to the caller and carries the position from the first call to the following
// ones. Names must not be null here, since each becomes a std::string.
std::vector<std::string> names(const UriGroup* g) {
  std::vector<std::string> out;
  ListCursor c;
  for (Uri* u = uriGroupGetFirstUri(g, &c); u != nullptr; u = uriGroupGetNextUri(g, &c)) out.push_back(u->name);
  return out;
}

// The tests pass the result to a group and afterwards destroy only the group.
Uri* namedUri(const char* name) {
  Uri* u = uriCreate();
  uriSetName(u, name);
  return u;
}

TEST(Uri, CreateGivesTheAffinityDefaults) {
  Uri* u = uriCreate();
  ASSERT_NE(u, nullptr);
  EXPECT_STREQ(uriGetAffinityCookie(u), "JSESSIONID");
  EXPECT_STREQ(uriGetAffinityURL(u), "jsessionid");
  EXPECT_EQ(uriGetName(u), nullptr);
  EXPECT_EQ(uriGetPattern(u), nullptr);
  EXPECT_TRUE(uriSetAffinityCookie(u, "APPSESSION"));
  EXPECT_TRUE(uriSetAffinityURL(u, "appsid"));
  // Null is refused, and the check of "appsid" below shows that the earlier value survives.
  EXPECT_FALSE(uriSetAffinityURL(u, nullptr));
  EXPECT_STREQ(uriGetAffinityCookie(u), "APPSESSION");
  EXPECT_STREQ(uriGetAffinityURL(u), "appsid");
  uriDestroy(u);
}

TEST(Uri, SetNameCompilesAndScores) {
  LogCapture cap;
  Uri* u = uriCreate();
  ASSERT_TRUE(uriSetName(u, "/servlet/*"));
  // "/servlet/" has nine characters, and the star adds nothing.
  EXPECT_EQ(uriGetScore(u), 9);
  EXPECT_EQ(uriGetExactMatch(u), 9);
  EXPECT_TRUE(cap.has(LOG_TRACE, "qx_uri: uriSetName: Setting the name /servlet/* with score 9, exact match 9"));

  ASSERT_TRUE(uriSetName(u, "*"));  // a lone star compiles but scores 0
  EXPECT_EQ(uriGetScore(u), 0);
  EXPECT_NE(uriGetPattern(u), nullptr);

  EXPECT_FALSE(uriSetName(u, ""));  // kept without pattern: never matches
  EXPECT_STREQ(uriGetName(u), "");
  EXPECT_EQ(uriGetPattern(u), nullptr);
  EXPECT_EQ(uriGetScore(u), 0);
  uriDestroy(u);
}

TEST(UriGroup, KeepsAscendingScoreAndStableOrderAmongEquals) {
  LogCapture cap;
  UriGroup* g = uriGroupCreate();
  ASSERT_NE(g, nullptr);
  ASSERT_TRUE(uriGroupSetName(g, "app"));
  // Scores 9, 4, 9, 6 in that order.
  for (const char* n : {"/abcdefgh", "/app", "/zyxwvuts", "/image"}) EXPECT_TRUE(uriGroupAddUri(g, namedUri(n)));
  EXPECT_EQ(names(g), (std::vector<std::string>{"/app", "/image", "/abcdefgh", "/zyxwvuts"}));
  // The first Uri enters an empty list, and /app goes before it because 4 is below 9. /zyxwvuts
  // ties with the last entry and goes behind it, then /image with 6 fits between 4 and 9.
  EXPECT_TRUE(cap.has(LOG_TRACE, "qx_uri_group: uriGroupAddUri: Adding uri /abcdefgh to front of list"));
  EXPECT_TRUE(cap.has(LOG_TRACE, "qx_uri_group: uriGroupAddUri: Adding uri /app to front of list"));
  EXPECT_TRUE(cap.has(LOG_TRACE, "qx_uri_group: uriGroupAddUri: Adding uri /zyxwvuts after /abcdefgh(end of list)"));
  EXPECT_TRUE(cap.has(LOG_DEBUG,
                      "qx_uri_group: uriGroupAddUri: Adding uri /image(6) after /app(4) and before /abcdefgh(9)"));
  uriGroupDestroy(g);
}

TEST(UriGroup, EqualScoresGoAfterEveryEqualOneAlreadyThere) {
  UriGroup* g = uriGroupCreate();
  // Scores 2, 3, 2, 2, 3, 2: each newcomer lands behind every Uri of its score.
  for (const char* n : {"/a", "/bc", "/d", "/e", "/fg", "/h"}) uriGroupAddUri(g, namedUri(n));
  EXPECT_EQ(names(g), (std::vector<std::string>{"/a", "/d", "/e", "/h", "/bc", "/fg"}));
  // The forward walk would not notice a stale tail pointer, so it is checked on its own. The last
  // insertion, /h, lands in the middle and must leave the tail at /fg.
  Uri* tail = g->uris->tail != nullptr ? static_cast<Uri*>(g->uris->tail->data) : nullptr;
  ASSERT_NE(tail, nullptr);
  EXPECT_STREQ(tail->name, "/fg");
  uriGroupDestroy(g);
}

}  // namespace
