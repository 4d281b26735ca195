// qrvhost's reading of a request head, below the server: header names
// compared without case, and the headers kept in the request's memory.
#include "http_head.h"

#include <http_parser.h>

#include <algorithm>
#include <cctype>
#include <memory_resource>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qrvhost {
namespace {

char asciiLower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// Every pair of bytes at every place of names of every length up to two
// words and a byte (compared a byte, half a word or a word at a time, the
// last piece overlapping): only the ASCII letters are folded.
TEST(HttpHead, EqualsNoCaseFoldsAsciiLettersOnly) {
  int mismatches = 0;
  for (size_t length = 1; length <= 17; ++length) {
    for (size_t at = 0; at < length; ++at) {
      for (int x = 0; x < 256; ++x) {
        for (int y = 0; y < 256; ++y) {
          std::string a = std::string("kkkkkkkkkkkkkkkkk").substr(0, length);
          std::string b = std::string("KkKkKkKkKkKkKkKkK").substr(0, length);
          a[at] = static_cast<char>(x);
          b[at] = static_cast<char>(y);
          const bool expected = asciiLower(static_cast<unsigned char>(x)) == asciiLower(static_cast<unsigned char>(y));
          if (httpEqualsNoCase(a, b) != expected && ++mismatches <= 5)
            ADD_FAILURE() << "bytes " << x << " and " << y << " at " << at << " of " << length;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_FALSE(httpEqualsNoCase("host", "hos"));
  EXPECT_TRUE(httpEqualsNoCase("", ""));
}

// A name known when compiling matches what the byte-wise comparison
// matches: every byte at every place of the name as sent in lower, upper and
// mixed case, for names read as two halves, as one word, as words and an
// overlapping last one. CR in place of '-' and the bytes a fold would bring
// near a letter ('@', '[', '`', '{') are among the bytes tried.
TEST(HttpHead, NameKnownWhenCompilingMatchesInAnyCaseOnly) {
  const std::pair<HttpName, std::string_view> names[] = {
      {HttpName("host"), "host"},
      {HttpName("date"), "date"},
      {HttpName("expect"), "expect"},
      {HttpName("keep-al"), "keep-al"},
      {HttpName("x-12-ab"), "x-12-ab"},
      {HttpName("connecti"), "connecti"},
      {HttpName("keep-alive"), "keep-alive"},
      {HttpName("content-length"), "content-length"},
      {HttpName("content-length-x"), "content-length-x"},
      {HttpName("transfer-encoding"), "transfer-encoding"},
  };
  int mismatches = 0;
  for (const auto& [name, text] : names) {
    std::string upper(text);
    std::string mixed(text);
    for (size_t i = 0; i < upper.size(); ++i) {
      upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
      if (i % 2 == 0) mixed[i] = upper[i];
    }
    for (const std::string& base : {std::string(text), upper, mixed}) {
      if (!name.matches(base) && ++mismatches <= 5) ADD_FAILURE() << base << " does not match " << text;
      for (size_t at = 0; at < base.size(); ++at) {
        for (int c = 0; c < 256; ++c) {
          std::string sent = base;
          sent[at] = static_cast<char>(c);
          if (name.matches(sent) != httpEqualsNoCase(sent, text) && ++mismatches <= 5)
            ADD_FAILURE() << "byte " << c << " at " << at << " of " << ::testing::PrintToString(sent) << " against "
                          << text;
        }
      }
      if (name.matches(base.substr(1)) || name.matches(base + "x")) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs namesAndValues(const HttpRequest& request) {
  Pairs out;
  for (const Header& h : request.headers) out.emplace_back(std::string(h.name), std::string(h.value));
  return out;
}

// The headers come out whole whether the request's memory holds them or
// has to take more from the heap, and they are taken from that memory.
TEST(HttpHead, HeadersLiveInTheRequestsMemory) {
  const std::string longName = "X-A-Name-Longer-Than-Any-Short-String";
  const std::string longValue(300, 'v');
  const std::string head = "GET /p?q=1 HTTP/1.1\r\nHost: a\r\n" + longName + ": " + longValue +
                           "\r\nCookie: c=1\r\nCookie: d=2\r\n\r\n";
  const Pairs expected = {{"Host", "a"}, {longName, longValue}, {"Cookie", "c=1"}, {"Cookie", "d=2"}};
  for (const size_t bytes : {size_t{16}, size_t{8192}}) {
    SCOPED_TRACE(bytes);
    std::vector<char> buffer(bytes);
    std::pmr::monotonic_buffer_resource memory(buffer.data(), buffer.size());
    HttpRequest request(&memory);
    http_parser parser;
    ASSERT_EQ(httpParseHead(head, &request, &parser), 0);
    EXPECT_EQ(request.url, "/p?q=1");
    EXPECT_EQ(namesAndValues(request), expected);
    for (const Header& h : request.headers) {
      EXPECT_EQ(h.name.get_allocator().resource(), &memory);
      EXPECT_EQ(h.value.get_allocator().resource(), &memory);
    }
    if (bytes == 8192) {
      const char* longText = request.headers[1].value.data();
      EXPECT_TRUE(longText >= buffer.data() && longText < buffer.data() + buffer.size());
    }
  }
}


struct ScanCase {
  const char* label;
  std::string input;
  HeadScanResult result;
  size_t end;       // with a complete head
  int errorStatus;  // with a refused one
};

HeadScan scanInPieces(const std::string& input, size_t piece, const HeadLimits& limits, HeadScanResult* result) {
  HeadScan scan;
  *result = kHeadIncomplete;
  for (size_t have = std::min(piece, input.size());; have = std::min(have + piece, input.size())) {
    *result = headScan(&scan, std::string_view(input).substr(0, have), limits);
    if (*result != kHeadIncomplete || have == input.size()) break;
  }
  return scan;
}

// Each head scanned whole and arriving in pieces of every size down to one
// byte: the outcome is decided by the first byte that breaks a rule, not by
// where a read ended. The limits are 20 bytes of request line and 30 of
// header section.
TEST(HttpHead, ScanRefusesAtTheFirstBadByteWhateverThePieces) {
  const std::string line20 = "GET /" + std::string(6, 'a') + " HTTP/1.1";  // 20 bytes
  const std::vector<ScanCase> cases = {
      {"complete", "GET / HTTP/1.1\r\nHost: a\r\n\r\nnext", kHeadComplete, 27, 0},
      {"bare line feeds", "GET / HTTP/1.1\nHost: a\n\n", kHeadComplete, 24, 0},
      {"no headers", "GET / HTTP/1.0\r\n\r\n", kHeadComplete, 18, 0},
      {"eight empty lines first", "\r\n\r\n\r\n\r\n\n\n\n\nGET / HTTP/1.1\r\n\r\n", kHeadComplete, 30, 0},
      {"nine empty lines first", std::string(9, '\n') + "GET / HTTP/1.1\r\n\r\n", kHeadRefused, 0, 400},
      {"not yet ended", "GET / HTTP/1.1\r\nHost: a\r\n", kHeadIncomplete, 0, 0},
      {"carriage return last", "GET / HTTP/1.1\r\nHost: a\r\n\r", kHeadIncomplete, 0, 0},
      {"NUL in the request line", std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), kHeadRefused, 0, 400},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), kHeadRefused, 0, 400},
      {"NUL after the limit", std::string(40, 'a') + std::string("\0", 1), kHeadRefused, 0, 414},
      {"lone carriage return", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", kHeadRefused, 0, 400},
      {"folded line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", kHeadRefused, 0, 400},
      {"folded by a tab", "GET / HTTP/1.1\r\nX: a\n\tb\n\n", kHeadRefused, 0, 400},
      {"blank inside a line", "GET / HTTP/1.1\r\nX:  a b\r\n\r\n", kHeadComplete, 27, 0},
      {"request line at the limit", line20 + "\r\n\r\n", kHeadComplete, 24, 0},
      {"request line over the limit", "GET /" + std::string(7, 'a') + " HTTP/1.1\r\n\r\n", kHeadRefused, 0, 414},
      {"long line still arriving", std::string(21, 'a'), kHeadRefused, 0, 414},
      {"headers at the limit", "GET / HTTP/1.1\r\nA: " + std::string(9, 'v') + "\r\nB: " + std::string(13, 'v') + "\r\n\r\n",
       kHeadComplete, 50, 0},
      {"headers over the limit", "GET / HTTP/1.1\r\nA: " + std::string(9, 'v') + "\r\nB: " + std::string(14, 'v') + "\r\n\r\n",
       kHeadRefused, 0, 431},
      {"folding before the limit", "GET / HTTP/1.1\r\n " + std::string(40, 'v'), kHeadRefused, 0, 400},
  };
  const HeadLimits limits{20, 30};
  for (const ScanCase& c : cases) {
    for (size_t piece = c.input.size(); piece >= 1; --piece) {
      SCOPED_TRACE(std::string(c.label) + ", pieces of " + std::to_string(piece));
      HeadScanResult result;
      const HeadScan scan = scanInPieces(c.input, piece, limits, &result);
      ASSERT_EQ(result, c.result);
      if (result == kHeadComplete) {
        EXPECT_EQ(scan.end, c.end);
      }
      if (result == kHeadRefused) {
        EXPECT_EQ(scan.errorStatus, c.errorStatus);
      }
    }
  }
}


// Against the plain byte search: every length up to a few words, each of the
// three bytes (and their neighbours, which must not count) at every place,
// once alone and once after another, over ordinary and high bytes.
TEST(HttpHead, FindLineBreakOrNulFindsTheFirstOfThem) {
  const auto plain = [](const std::string& text, size_t from) {
    const size_t found = text.find_first_of(std::string_view("\0\r\n", 3), from);
    return found == std::string::npos ? text.size() : found;
  };
  const std::string fills[] = {"abcdefgh", "\x80\xff\x7f\x01\x0b\x0c\x0e\x09"};
  const char specials[] = {'\0', '\r', '\n', '\x0b', '\x0c', '\x0e', '\x01', '\x8a', '\x8d'};
  int mismatches = 0;
  for (const std::string& fill : fills) {
    for (size_t length = 0; length <= 26; ++length) {
      std::string base;
      for (size_t i = 0; i < length; ++i) base.push_back(fill[i % fill.size()]);
      for (size_t from = 0; from <= std::min<size_t>(length, 9); ++from) {
        std::vector<std::string> texts = {base};
        for (size_t at = 0; at < length; ++at) {
          for (const char c : specials) {
            std::string one = base;
            one[at] = c;
            texts.push_back(one);
            for (size_t later = at + 1; later < length; later += 3) {
              std::string two = one;
              two[later] = '\n';
              texts.push_back(two);
            }
          }
        }
        for (const std::string& text : texts) {
          if (httpFindLineBreakOrNul(text.data(), from, text.size()) != plain(text, from) && ++mismatches <= 5)
            ADD_FAILURE() << "length " << length << " from " << from << " text " << ::testing::PrintToString(text);
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace qrvhost
