/*
 * Checks the small string helpers: joining, splitting and copying, with the stress on null and
 * empty input. Strings and arrays the helpers return belong to the caller and go back through
 * esiFree.
 */
#include "esi/esi_string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_esi_plugin.h"

namespace {

struct JoinCase {
  const char* a;
  const char* b;
  // Null only when both parts are null; two empty parts still give an empty string.
  const char* joined;  // null: no string
};

TEST(EsiString, Strcat3JoinsOnlyWhatIsThere) {
  const JoinCase cases[] = {
      {"a", "b", "a?b"}, {"a", "", "a"}, {"a", nullptr, "a"}, {"", "b", "b"},
      {nullptr, "b", "b"}, {"", "", ""}, {nullptr, nullptr, nullptr},
  };
  for (const JoinCase& c : cases) {
    char* joined = esiStrcat3(c.a, '?', c.b);
    if (c.joined == nullptr) {
      EXPECT_EQ(joined, nullptr);
    } else {
      ASSERT_NE(joined, nullptr);
      EXPECT_STREQ(joined, c.joined);
      // A copy even when one part is returned alone.
      EXPECT_NE(joined, c.a);
      EXPECT_NE(joined, c.b);
    }
    esiFree(joined);
  }
}

TEST(EsiString, SplitAtCutsAtTheFirstOccurrence) {
  // A writable array is needed, since the split ends the first part inside the text itself.
  char text[] = "name=value=more";
  char* rest = esiSplitAt(text, '=');
  ASSERT_NE(rest, nullptr);
  EXPECT_STREQ(text, "name");
  EXPECT_STREQ(rest, "value=more");
  char none[] = "plain";
  EXPECT_EQ(esiSplitAt(none, '='), nullptr);
  EXPECT_STREQ(none, "plain");
}

std::vector<std::string> words(const char* text) {
  char** array = esiSplitWords(text);
  std::vector<std::string> out;
  for (char** w = array; w != nullptr && *w != nullptr; ++w) out.emplace_back(*w);
  // One call releases the result, so the words are copied out first.
  esiFree(array);
  return out;
}

TEST(EsiString, SplitWordsAtAnyWhiteSpace) {
  EXPECT_EQ(words("A B"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(words("  one\ttwo\r\nthree  "), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(words("single"), (std::vector<std::string>{"single"}));
  EXPECT_TRUE(words("").empty());
  EXPECT_TRUE(words(" \t ").empty());
  char** empty = esiSplitWords("");
  // Callers can thus tell a text without words from a failed split.
  ASSERT_NE(empty, nullptr);  // an empty array, not a failure
  EXPECT_EQ(empty[0], nullptr);
  esiFree(empty);
}

TEST(EsiString, StrdupOfNullIsNull) {
  FakeEsiPlugin plugin;
  EXPECT_EQ(esiStrdup(nullptr), nullptr);
  EXPECT_TRUE(plugin.lines().empty());  // no failure reported for it
  esiFree(nullptr);
}

}  // namespace
