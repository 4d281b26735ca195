// qrvhost's reading of a request head, below the server: header names
// compared without case, and the headers kept in the request's memory.
#include "http_head.h"

#include <http_parser.h>

#include <cctype>
#include <memory_resource>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qrvhost {
namespace {

char asciiLower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// Every pair of bytes: only the ASCII letters are folded.
TEST(HttpHead, EqualsNoCaseFoldsAsciiLettersOnly) {
  int mismatches = 0;
  for (int x = 0; x < 256; ++x) {
    for (int y = 0; y < 256; ++y) {
      const char a[2] = {static_cast<char>(x), 'k'};
      const char b[2] = {static_cast<char>(y), 'K'};
      const bool expected = asciiLower(static_cast<unsigned char>(x)) == asciiLower(static_cast<unsigned char>(y));
      if (httpEqualsNoCase(std::string_view(a, 2), std::string_view(b, 2)) != expected && ++mismatches <= 5)
        ADD_FAILURE() << "bytes " << x << " and " << y;
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_FALSE(httpEqualsNoCase("host", "hos"));
  EXPECT_TRUE(httpEqualsNoCase("", ""));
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

}  // namespace
}  // namespace qrvhost
