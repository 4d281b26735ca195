#include "config/wildcard.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// "A:text" for an anchored segment, "F:text" for a floating one, joined by '|'.
std::string segments(const Wildcard* w) {
  std::string out;
  for (; w != nullptr; w = w->next) {
    if (!out.empty()) out += '|';
    out += w->floating ? "F:" : "A:";
    out += w->text;
    EXPECT_EQ(w->length, static_cast<int>(std::string(w->text).size()));
  }
  return out;
}

struct CompileCase {
  const char* text;
  int score;
  int exact;
  const char* segments;
};

TEST(Wildcard, CompileGivesSegmentsScoreAndExactMatch) {
  const CompileCase cases[] = {
      {"/servlet/*", 9, 9, "A:/servlet/|F:"},
      {"*.jsp", 4, 0, "F:.jsp"},
      {"/snoop", 6, 6, "A:/snoop"},
      {"*", 0, 0, "F:"},
      {"**", 0, 0, "F:"},
      {"/a\\*b", 4, 3, "A:/a*b"},          // escaped star is literal, scored, not exact
      {"\\*x*", 2, 1, "A:*x|F:"},          // an escaped star does not end the exact prefix
      {"a**b*c", 3, 1, "A:a|F:b|F:c"},     // two stars in a row make no empty segment
      {"*.intranet", 9, 0, "F:.intranet"},
      {"apphost", 7, 7, "A:apphost"},
      {"ab\\", 3, 3, "A:ab\\"},            // a trailing backslash has nothing to escape
  };
  for (const CompileCase& c : cases) {
    SCOPED_TRACE(c.text);
    int score = 100;  // the counters are added to, not set
    int exact = 10;
    Wildcard* w = wildcardCompile(c.text, &score, &exact);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(score - 100, c.score);
    EXPECT_EQ(exact - 10, c.exact);
    EXPECT_EQ(segments(w), c.segments);
    wildcardDestroy(w);
  }
}

TEST(Wildcard, NullAndEmptyTextCompileToNothing) {
  int score = 0;
  int exact = 0;
  EXPECT_EQ(wildcardCompile(nullptr, &score, &exact), nullptr);
  EXPECT_EQ(wildcardCompile("", &score, &exact), nullptr);
  EXPECT_EQ(score, 0);
  EXPECT_EQ(exact, 0);
  wildcardDestroy(nullptr);
}

struct MatchCase {
  const char* pattern;
  const char* text;
  bool exact;   // wildcardMatch
  bool noCase;  // wildcardMatchNoCase
};

TEST(Wildcard, MatchTable) {
  const MatchCase cases[] = {
      {"/servlet/*", "/servlet/x", true, true},
      {"/servlet/*", "/servlet/", true, true},  // trailing star takes nothing
      {"/servlet/*", "/servlet", false, false},
      {"/servlet/*", "/SERVLET/x", false, true},
      {"*.jsp", "/a/b.jsp", true, true},
      {"*.jsp", ".jsp", true, true},
      {"*.jsp", "/a/b.jsp.bak", false, false},  // a last segment must end the text
      {"*.jsp", "/a/b.JSP", false, true},
      {"/snoop", "/snoop", true, true},
      {"/snoop", "/snoop/", false, false},
      {"/snoop", "/snoo", false, false},
      {"*", "", true, true},
      {"*", "anything at all", true, true},
      // Overlapping occurrences are tried too.
      {"*aba", "ababa", true, true},
      {"*aa", "aaa", true, true},
      {"*ab*ab", "abab", true, true},
      {"*ab*ab", "aabab", true, true},
      {"*ab*ab", "aba", false, false},
      {"*ab*ba", "aba", false, false},  // consecutive segments never share characters
      {"*abc*c", "abc", false, false},
      {"x*ab*ba*", "xababa", true, true},
      // The anchored start and the floating end never share characters.
      {"a*a", "a", false, false},
      {"a*a", "aa", true, true},
      {"ab*ba", "aba", false, false},
      {"ab*ba", "abba", true, true},
      {"a*b*", "ab", true, true},
      {"a*b*", "ba", false, false},
      {"*a*b*c", "xaybzc", true, true},
      {"*a*b*c", "xcybza", false, false},
      {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false, false},
      {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", true, true},
      {"/a\\*b", "/a*b", true, true},
      {"/a\\*b", "/axb", false, false},
      {"*.Intranet", "HOST.intranet", false, true},
      {"apphost", "AppHost", false, true},
      {"apphost", "apphost2", false, false},
      // Texts that end inside an anchored segment, or before a floating one.
      {"/servlet/*", "/SERV", false, false},
      {"ab*", "", false, false},
      {"x*yz", "xy", false, false},
      {"x*yz", "xyz", true, true},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.text);
    int score = 0;
    int exact = 0;
    Wildcard* w = wildcardCompile(c.pattern, &score, &exact);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(wildcardMatch(w, c.text), c.exact ? 1 : 0);
    EXPECT_EQ(wildcardMatchNoCase(w, c.text), c.noCase ? 1 : 0);
    wildcardDestroy(w);
  }
}

TEST(Wildcard, NullPatternOrTextNeverMatches) {
  int score = 0;
  int exact = 0;
  Wildcard* w = wildcardCompile("*", &score, &exact);
  EXPECT_EQ(wildcardMatch(w, nullptr), 0);
  EXPECT_EQ(wildcardMatchNoCase(w, nullptr), 0);
  EXPECT_EQ(wildcardMatch(nullptr, "x"), 0);
  EXPECT_EQ(wildcardMatchNoCase(nullptr, "x"), 0);
  wildcardDestroy(w);
}

}  // namespace
