/*
 * Table-driven tests that pin down how canonicalPath turns a raw request path into a decoded and
 * an encoded form, or rejects it with a result code and a reason. Each test shares one pool across
 * its rows and destroys it only after the last row's output has been checked. A zeroed
 * CanonicalPath per row keeps one row's output from leaking into the next.
 */
#include "foundation/canonical_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/mpool.h"

namespace {

// The decoded form is what routes are matched on, the encoded one what the
// app server gets: decoding the second must give the first.
TEST(CanonicalPath, DecodedAndEncodedFormsAgree) {
  // Dot segments are recognised after decoding and with parameters ignored: %2e%2E and ..;p=1 both
  // remove the segment before them. An escaped semicolon is data, so .%3b stays an ordinary
  // segment and is written back as %3B.
  const struct {
    const char* raw;
    const char* decoded;
    const char* encoded;
  } cases[] = {
      {"/", "/", "/"},
      {"/app/a%20b", "/app/a b", "/app/a%20b"},
      {"/app/./a/b/../c", "/app/a/c", "/app/a/c"},
      {"/app/a/..", "/app/", "/app/"},
      {"/app/..", "/", "/"},
      {"//app///x//", "/app/x/", "/app/x/"},
      {"/app/%2e%2E/x", "/x", "/x"},
      {"/a/..;p=1/b", "/b", "/b"},
      {"/a/.%3b/b", "/a/.;/b", "/a/.%3B/b"},
      {"/app/x;jsessionid=0000A:c1", "/app/x;jsessionid=0000A:c1", "/app/x;jsessionid=0000A:c1"},
      {"/app/%3Bx%25y%41", "/app/;x%yA", "/app/%3Bx%25y%41"},
      {"/caf\xC3\xA9", "/caf\xC3\xA9", "/caf%C3%A9"},
      {"/a b\"<>^`{|}", "/a b\"<>^`{|}", "/a%20b%22%3C%3E%5E%60%7B%7C%7D"},
      {"/...", "/...", "/..."},
      {"/-._~!$&'()*+,;=:@Zz09", "/-._~!$&'()*+,;=:@Zz09", "/-._~!$&'()*+,;=:@Zz09"},
      {"/#[]\x7E\x80\xFF", "/#[]~\x80\xFF", "/%23%5B%5D~%80%FF"},
  };
  MPool* pool = mpoolCreate();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    CanonicalPath out{};
    ASSERT_EQ(canonicalPath(pool, c.raw, &out), kPathCanonical);
    EXPECT_STREQ(out.decoded, c.decoded);
    EXPECT_STREQ(out.encoded, c.encoded);
    // Lengths count bytes without the terminator: /caf\xC3\xA9 gives 6 decoded and 10 encoded.
    EXPECT_EQ(out.decodedLength, std::strlen(c.decoded));
    EXPECT_EQ(out.encodedLength, std::strlen(c.encoded));
  }
  mpoolDestroy(pool);
}

TEST(CanonicalPath, AmbiguousPathsAreRefusedAndBrokenOnesMalformed) {
  // Climbing is judged segment by segment: in /a/../..;x/b the first .. cancels a, and the second
  // has nothing left to remove.
  const struct {
    const char* raw;
    int result;
    const char* reason;
  } cases[] = {
      {"/app/a%00b", kPathRefused, "control byte"},
      {"/app/a%0Db", kPathRefused, "control byte"},
      {"/app/a\tb", kPathRefused, "control byte"},
      {"/app/a%7f", kPathRefused, "control byte"},
      {"/app/a%2Fb", kPathRefused, "encoded slash or backslash"},
      {"/app/a%5cb", kPathRefused, "encoded slash or backslash"},
      {"/app/a\\b", kPathRefused, "backslash"},
      {"/..", kPathRefused, "climbs above the root"},
      {"/a/../..;x/b", kPathRefused, "climbs above the root"},
      {"/app/%zz", kPathMalformed, "invalid escape"},
      {"/app/%2", kPathMalformed, "invalid escape"},
      {"app/x", kPathMalformed, "not a path"},
      {"", kPathMalformed, "not a path"},
  };
  MPool* pool = mpoolCreate();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    CanonicalPath out{};
    EXPECT_EQ(canonicalPath(pool, c.raw, &out), c.result);
    // The reason is compared as exact text, so rewording a message means updating this table.
    EXPECT_STREQ(out.reason, c.reason);
    EXPECT_EQ(out.decoded, nullptr);
  }
  mpoolDestroy(pool);
}

}  // namespace
