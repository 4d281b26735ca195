/*
 * Checks the text helpers: Base64 output, trimming and searching of lines, URI decoding, Host
 * header parsing, number parsing and comparison without case. Most tests run a table of inputs
 * through one function and name the failing input in the message. Functions that log are run under
 * a LogCapture, so the message is checked along with the result. decodeURI also needs a memory
 * pool, which the test creates before the call and destroys once the result has been compared.
 */
#include "foundation/util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

// The null pointer message of parseHostHeader prints addresses, and the look of %p differs between
// platforms. Expected text is therefore made with the same format.
std::string ptr(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

TEST(Base64, Rfc4648Vectors) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    char out[16];
    // Filled with a visible byte so that the comparison passes only if base64Encode writes the
    // terminator itself.
    std::memset(out, 'X', sizeof out);
    const int n = base64Encode(reinterpret_cast<const unsigned char*>(c.in), static_cast<int>(std::strlen(c.in)), out);
    EXPECT_STREQ(out, c.out) << c.in;
    // The returned length counts the terminator: "foo" gives "Zm9v" and 5.
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.out)) + 1) << c.in;
  }
}

TEST(Base64, HighBytesUseTheWholeAlphabetAndStayInTheDeclaredSize) {
  // Bytes above 0x7f must not sign-extend: 0xFB 0xEF 0xBE gives "++++".
  const unsigned char in[] = {0xFB, 0xEF, 0xBE, 0xFF, 0xFF};
  // Five bytes make two groups of four characters plus the terminator, which is 9. The tenth byte
  // is the guard.
  char out[4 * 2 + 1 + 1];
  out[sizeof out - 1] = 'G';  // guard byte just past the documented size
  EXPECT_EQ(base64Encode(in, 5, out), 9);
  // 0xFF 0xFF splits into the six-bit values 63, 63 and 60, giving "//8", and one "=" stands for
  // the absent third byte.
  EXPECT_STREQ(out, "++++//8=");
  EXPECT_EQ(out[sizeof out - 1], 'G');
}

TEST(LineUtilities, SkipWhitespaceStripAndBlank) {
  const char* allSpace = " \t\r\n";
  EXPECT_STREQ(skipWhitespace(" \t\r\n x y"), "x y");
  // Text of white space alone yields a pointer to its terminator, not null, so the result can
  // still be read as a string.
  EXPECT_EQ(skipWhitespace(allSpace), allSpace + 4);
  const char* empty = "";
  EXPECT_EQ(skipWhitespace(empty), empty);
  EXPECT_STREQ(skipWhitespace("\vx"), "\vx");  // only the four line characters are skipped

  // The text is cut at whichever of CR and LF comes first, even in the middle: "ab\rc\nd" becomes
  // "ab".
  const struct {
    const char* in;
    const char* out;
  } strips[] = {{"abc\r\n", "abc"}, {"abc\n", "abc"}, {"ab\rc\nd", "ab"}, {"ab\nc\rd", "ab"}, {"abc", "abc"}, {"", ""}};
  for (const auto& s : strips) {
    char buf[16];
    // stripCRLF changes its argument in place, and a string literal must not be written to, hence
    // the copy.
    std::strcpy(buf, s.in);
    stripCRLF(buf);
    EXPECT_STREQ(buf, s.out) << s.in;
  }

  EXPECT_TRUE(isBlankLine(""));
  EXPECT_TRUE(isBlankLine("\r\n"));
  EXPECT_TRUE(isBlankLine(" \t \r\n"));
  EXPECT_FALSE(isBlankLine("  x\r\n"));
  EXPECT_FALSE(isBlankLine("\v"));
}

TEST(StrFindNoCase, FindsFirstOccurrenceIgnoringAsciiCase) {
  const char* text = "www.Example.COM/example";
  EXPECT_EQ(strFindNoCase(text, "EXAMPLE"), text + 4);
  EXPECT_EQ(strFindNoCase(text, "com/"), text + 12);
  EXPECT_EQ(strFindNoCase(text, "ample"), text + 6);
  EXPECT_EQ(strFindNoCase(text, "examplex"), nullptr);
  // The first "Example" is followed by a dot and the second by the end of the text, so neither
  // occurrence can complete the match.
  EXPECT_EQ(strFindNoCase(text, "example/"), nullptr);
  EXPECT_EQ(strFindNoCase("abab", "aab"), nullptr);
  // Results are compared by address, and two equal literals need not share one, so the text is
  // held in a variable.
  const char* aaab = "aaab";
  EXPECT_EQ(strFindNoCase(aaab, "AAB"), aaab + 1);  // restarts after a partial match
  EXPECT_EQ(strFindNoCase(text, ""), text);
  EXPECT_EQ(strFindNoCase("", ""), nullptr);  // empty text never matches
  EXPECT_EQ(strFindNoCase("", "a"), nullptr);
  // 0xC9 and 0xE9 lie 0x20 apart, like an ASCII capital and its small letter. Folding by that
  // distance alone would make the second search succeed at the start.
  const char* latin = "\xC9t\xE9";
  EXPECT_EQ(strFindNoCase(latin, "\xC9"), latin);  // other bytes compare exactly
  EXPECT_EQ(strFindNoCase(latin, "\xE9t"), nullptr);
}

// A row sets either decoded or error and leaves the other null; the test picks its branch by
// decoded.
struct DecodeCase {
  const char* uri;
  const char* decoded;  // null: decoding fails
  const char* error;    // the ERROR line, when it fails
};

TEST(DecodeURI, TableOfCases) {
  // Error messages show the escape in capitals, so "%zz" is reported as '%ZZ'. In "/a%%41" the two
  // characters after the first percent sign are "%4", which is not a hex pair, so the sequence
  // fails there and the later "%41" is never reached.
  const DecodeCase cases[] = {
      {"/a%2fb", "/a/b", nullptr},
      {"/a%2Fb%20c", "/a/b c", nullptr},
      {"/a+b", "/a+b", nullptr},
      {"/plain/path?x=1", "/plain/path?x=1", nullptr},
      {"%41%42", "AB", nullptr},
      {"/a%00b", "/a", nullptr},  // a decoded zero byte ends the text
      {"/a%e9", "/a\xE9", nullptr},
      {"/a%2", nullptr, "lib_util: decodeURI: Invalid escape sequence - ran off end of URI."},
      {"/a%", nullptr, "lib_util: decodeURI: Invalid escape sequence - ran off end of URI."},
      {"/a%zz", nullptr, "lib_util: decodeURI: Invalid escape sequence: '%ZZ'"},
      {"/a%4g", nullptr, "lib_util: decodeURI: Invalid escape sequence: '%4G'"},
      {"/a%%41", nullptr, "lib_util: decodeURI: Invalid escape sequence: '%%4'"},
      {"", nullptr, "lib_util: decodeURI: Zero length URI."},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps a line logged by an earlier row from satisfying this one.
    LogCapture cap;
    MPool* pool = mpoolCreate();
    char* out = decodeURI(pool, c.uri);
    if (c.decoded == nullptr) {
      EXPECT_EQ(out, nullptr) << c.uri;
      EXPECT_TRUE(cap.has(LOG_ERROR, c.error)) << c.uri;
    } else {
      ASSERT_NE(out, nullptr) << c.uri;
      EXPECT_STREQ(out, c.decoded) << c.uri;
      EXPECT_TRUE(cap.has(LOG_DEBUG, std::string("lib_util: decodeURI: Decoding '") + c.uri + "'")) << c.uri;
      EXPECT_TRUE(cap.has(LOG_DEBUG, std::string("lib_util: decodeURI: Decoded to '") + c.decoded + "'")) << c.uri;
    }
    mpoolDestroy(pool);
  }
}

TEST(DecodeURI, NullArgumentsAndQuietBelowDebug) {
  {
    // The inner block ends this capture before the next one starts with a different level.
    LogCapture cap;
    MPool* pool = mpoolCreate();
    EXPECT_EQ(decodeURI(pool, nullptr), nullptr);
    EXPECT_TRUE(cap.has(LOG_ERROR, "lib_util: decodeURI: Null URI."));
    EXPECT_EQ(decodeURI(nullptr, "/a"), nullptr);
    EXPECT_TRUE(cap.has(LOG_ERROR, "lib_util: decodeURI: Null memory pool."));
    mpoolDestroy(pool);
  }
  LogCapture cap(LOG_ERROR);
  MPool* pool = mpoolCreate();
  EXPECT_STREQ(decodeURI(pool, "/x%41"), "/xA");
  // With the level at ERROR a successful decode must leave no line, so the two DEBUG messages are
  // held back.
  EXPECT_TRUE(cap.lines().empty());
  mpoolDestroy(pool);
}

TEST(DecodeURI, LongUriLeavesTheFirstBlockAndIsCopiedWhole) {
  std::string uri(20000, 'a');
  uri += "%2F";
  MPool* pool = mpoolCreate();
  char* out = decodeURI(pool, uri.c_str());
  ASSERT_NE(out, nullptr);
  // 20003 characters go in and 20001 come out, because "%2F" shrinks to a single slash.
  EXPECT_EQ(std::strlen(out), 20001u);
  EXPECT_EQ(out[20000], '/');
  mpoolDestroy(pool);
}

// extraLevel has a meaning only when extraLine is set.
struct HostCase {
  const char* header;
  const char* scheme;
  const char* host;
  int port;
  const char* extraLine;  // a message the case must write, or null
  int extraLevel;
};

TEST(ParseHostHeader, TableOfCases) {
  // Two different defaults apply. A header without a port takes the port of the scheme, 443 for
  // https and otherwise 80, with a warning if the scheme is unknown. A port that is present but
  // empty, zero, negative or too large takes the caller's default, 9080 here. A null header takes
  // the caller's host and port, whereas an empty one keeps an empty host and uses the scheme.
  const HostCase cases[] = {
      {"apphost:81", "https", "apphost", 81, nullptr, 0},
      {"apphost", "https", "apphost", 443,
       "lib_util: parseHostHeader: Defaulting port for scheme 'https'", LOG_DEBUG},
      {"apphost", "HTTP", "apphost", 80, "lib_util: parseHostHeader: Defaulting port for scheme 'HTTP'", LOG_DEBUG},
      {"apphost", "ftp", "apphost", 80, "lib_util: parseHostHeader: Unrecognized scheme 'ftp'", LOG_WARNING},
      {"apphost:0", "http", "apphost", 9080, nullptr, 0},
      {"apphost:", "http", "apphost", 9080, nullptr, 0},
      {"apphost:-5", "http", "apphost", 9080, nullptr, 0},
      {"apphost:81abc", "http", "apphost", 81, nullptr, 0},
      {"apphost:99999999999", "http", "apphost", 9080, nullptr, 0},  // too large for a port number
      {"[::1]:81", "http", "::1", 81, nullptr, 0},
      {"[::1]", "https", "::1", 443, "lib_util: parseHostHeader: Defaulting port for scheme 'https'", LOG_DEBUG},
      {"[fe80::1]x:82", "http", "fe80::1", 82, nullptr, 0},  // the port is searched from the "]"
      {nullptr, "https", "server.local", 9080, nullptr, 0},  // no header: both defaults
      {"", "http", "", 80, nullptr, 0},
  };
  for (const auto& c : cases) {
    LogCapture cap;
    char host[512];
    // No row expects -1, so a call that reports success without setting the port is caught.
    int port = -1;
    ASSERT_TRUE(parseHostHeader(c.header, c.scheme, host, sizeof host, &port, "server.local", 9080))
        << (c.header ? c.header : "(null)");
    EXPECT_STREQ(host, c.host);
    EXPECT_EQ(port, c.port) << (c.header ? c.header : "(null)");
    if (c.extraLine != nullptr) {
      EXPECT_TRUE(cap.has(c.extraLevel, c.extraLine)) << c.header;
    }
    EXPECT_TRUE(cap.has(LOG_DEBUG, "lib_util: parseHostHeader: Host: '" + std::string(c.host) + "', port " +
                                       std::to_string(c.port)));
  }
}

TEST(ParseHostHeader, Failures) {
  LogCapture cap;
  char host[64];
  int port = 0;
  EXPECT_FALSE(parseHostHeader("[::1:81", "http", host, sizeof host, &port, "d", 1));
  EXPECT_TRUE(cap.has(LOG_ERROR, "lib_util: parseHostHeader: invalid IPv6 format |[::1:81|"));

  // Held in variables so that the addresses in the expected message are the very ones passed to
  // the call.
  const char* scheme = "http";
  const char* defaultHost = "d";
  EXPECT_FALSE(parseHostHeader("h", scheme, host, sizeof host, nullptr, defaultHost, 1));
  // The message lists scheme, host buffer, default host and port pointer, which is not the order
  // of the parameters.
  EXPECT_TRUE(cap.has(LOG_ERROR, "lib_util: parseHostHeader: Null pointer (" + ptr(scheme) + ", " + ptr(host) +
                                     ", " + ptr(defaultHost) + ", " + ptr(nullptr) + ")"));
  // Cleared so that the count below covers just the next three calls, one line for each null
  // argument.
  cap.clear();
  EXPECT_FALSE(parseHostHeader("h", nullptr, host, sizeof host, &port, "d", 1));
  EXPECT_FALSE(parseHostHeader("h", "http", nullptr, 64, &port, "d", 1));
  EXPECT_FALSE(parseHostHeader("h", "http", host, sizeof host, &port, nullptr, 1));
  EXPECT_EQ(cap.lines().size(), 3u);
}

TEST(ParseHostHeader, LongHeaderIsCutTo511AndOutputBounded) {
  // The port sits beyond character 511, so it is cut off with the rest.
  std::string header(600, 'h');
  header += ":81";
  char host[1024];
  int port = 0;
  ASSERT_TRUE(parseHostHeader(header.c_str(), "https", host, sizeof host, &port, "d", 1));
  // The colon is character 601 of the header, so after the cut no port is left and https supplies
  // 443.
  EXPECT_EQ(std::strlen(host), 511u);
  EXPECT_EQ(port, 443);

  // Six bytes hold five characters and the terminator, so the host is shortened to "appho". The
  // port is still read from the whole header and stays 81.
  char small[6];
  std::memset(small, 'X', sizeof small);
  ASSERT_TRUE(parseHostHeader("apphost.example:81", "http", small, sizeof small, &port, "d", 1));
  EXPECT_STREQ(small, "appho");
  EXPECT_EQ(port, 81);
}

TEST(ParseHostHeader, DefaultHostOrHeaderMayBeTheOutputBuffer) {
  char host[16] = "server.local";
  int port = 0;
  ASSERT_TRUE(parseHostHeader(nullptr, "http", host, sizeof host, &port, host, 8080));
  EXPECT_STREQ(host, "server.local");
  EXPECT_EQ(port, 8080);

  // Here the header is overwritten by the result. Writing "apphost" with its terminator over
  // "apphost:81" wipes out the colon, so a parser that stored the host before looking for the port
  // would lose the 81.
  const struct {
    const char* header;
    const char* host;
    int port;
  } cases[] = {{"apphost:81", "apphost", 81}, {"[::1]:82", "::1", 82}, {"[fe80::2]", "fe80::2", 80}};
  for (const auto& c : cases) {
    char buffer[32];
    // Each header is copied into a writable buffer, since the call overwrites it.
    std::snprintf(buffer, sizeof buffer, "%s", c.header);
    ASSERT_TRUE(parseHostHeader(buffer, "http", buffer, sizeof buffer, &port, "d", 1)) << c.header;
    EXPECT_STREQ(buffer, c.host);
    EXPECT_EQ(port, c.port) << c.header;
  }
}

}  // namespace

namespace {

TEST(HeaderValues, ContentLengthIsDigitsOnlyWithin64Bits) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"0", true, 0},
      {"1234", true, 1234},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"", false, 0},
      {"+5", false, 0},
      {"-5", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"10abc", false, 0},
      {"1,2", false, 0},
  };
  for (const Case& c : cases) {
    int64_t value = -1;
    EXPECT_EQ(parseDigits64(c.text, &value) != 0, c.ok) << c.text;
    // After a refusal the output is not compared, so the zeros in the failing rows carry no
    // meaning.
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

// The same number as std::atoi for every form a port text can take.
TEST(Numbers, TextToIntAgreesWithAtoi) {
  // The literal "\x80" "5" is split on purpose: written together, the 5 would be read as a further
  // hex digit of the escape.
  const char* const cases[] = {
      "0", "80", "65535", "0080", "+443", "-1", "-0", " \t\n\v\f\r8080", "8080 ", "8080abc", "80:81", "12x3",
      "", " ", "+", "-", "+-5", "--5", "abc", "\x80" "5", "2147483647", "2147483648", "-2147483648",
      "-2147483649", "4294967296", "4294967297", "9223372036854775807", "-9223372036854775808",
  };
  // The expected number comes from the C library in use, so these rows stay within 64 bits.
  for (const char* text : cases) EXPECT_EQ(textToInt(text), std::atoi(text)) << '"' << text << '"';
}

// Beyond 64 bits the C libraries part (one clamps, another wraps): textToInt
// clamps to 64 bits and keeps the low 32, the same on every platform.
TEST(Numbers, TextToIntBeyondSixtyFourBitsIsTheSameEverywhere) {
  // The largest 64-bit value has its low 32 bits all set, which reads as -1. The smallest has only
  // its top bit set, so its low half is 0.
  const struct {
    const char* text;
    int value;
  } cases[] = {
      {"9223372036854775808", -1},      {"99999999999999999999999", -1},
      {"-9223372036854775809", 0},      {"-99999999999999999999999", 0},
      {" +18446744073709551616x", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(textToInt(c.text), c.value) << '"' << c.text << '"';
}

TEST(HeaderValues, TokenListsMatchWholeItemsWithoutCase) {
  // Empty items and surrounding blanks are passed over, so " ,close ," still holds "close".
  // "closed" and "xclose" would be found by a plain substring search, which is why both are
  // listed.
  struct Case {
    const char* list;
    const char* token;
    bool found;
  } cases[] = {
      {"close", "close", true},       {"Keep-Alive, Close", "close", true}, {" ,close ,", "close", true},
      {"closed", "close", false},     {"xclose", "close", false},           {"", "close", false},
      {"keep-alive", "close", false}, {"TE, Upgrade", "upgrade", true},
  };
  for (const Case& c : cases) EXPECT_EQ(headerListHasToken(c.list, c.token) != 0, c.found) << c.list;
}

}  // namespace

TEST(EqualsNoCase, OnlyAsciiLettersFoldAndTheWholeTextCounts) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"TE", "te", true},
      {"", "", true},
      {"Host", "Hos", false},
      {"Hos", "Host", false},
      {"Host", "", false},
      // Characters 0x20 apart that are not letters stay different.
      {"@", "`", false},
      {"[", "{", false},
      {"^", "~", false},
      {"\xC4", "\xE4", false},
      {"\xC4", "\xC4", true},
  };
  for (const auto& c : cases) {
    // Run in both orders, because a comparison that stops at the end of one text could accept
    // "Host" against "Hos" in one direction only.
    EXPECT_EQ(equalsNoCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equalsNoCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}
