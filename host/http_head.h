// Reading a request head: finding its end in the received bytes while
// enforcing the size limits and the strict line rules, then parsing it with
// http_parser into an HttpRequest. A HeadScan belongs to one connection and
// is used by one thread at a time.
#pragma once

#include <http_parser.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qrvhost {

// A request's header texts live in its exchange's memory, not on the heap.
struct Header {
  // Takes the texts over, so that a header can be built in its list's place.
  Header(std::pmr::string&& headerName, std::pmr::string&& headerValue)
      : name(std::move(headerName)), value(std::move(headerValue)) {}
  std::pmr::string name;
  std::pmr::string value;
};

inline Header httpHeader(std::pmr::memory_resource* memory, std::string_view name, std::string_view value) {
  return Header{std::pmr::string(name, memory), std::pmr::string(value, memory)};
}

struct HeadLimits {
  size_t maxRequestLineBytes;
  size_t maxHeaderBytes;
};

// Progress of finding the head's end in a connection's input, kept across
// reads so that each byte is examined once.
struct HeadScan {
  size_t pos = 0;           // next byte to examine
  size_t lineStart = 0;     // first byte of the line being read
  size_t headStart = 0;     // first byte of the request line
  size_t headersStart = 0;  // first byte after the request line
  bool started = false;     // the request line has begun
  bool inHeaders = false;   // the request line is complete
  int emptyLines = 0;       // empty lines before the request line
  size_t end = 0;           // with a complete head: its length, empty line included
  int errorStatus = 0;      // with a refused head: the HTTP status to answer
};

enum HeadScanResult { kHeadIncomplete, kHeadComplete, kHeadRefused };

// Examines the bytes of input that the scan has not seen yet. Refuses a NUL,
// a CR not followed by LF, a folded header line, a request line longer than
// the limit (414) and a header section larger than the limit (431).
HeadScanResult headScan(HeadScan* scan, std::string_view input, const HeadLimits& limits);

struct HttpRequest {
  explicit HttpRequest(std::pmr::memory_resource* memory = std::pmr::get_default_resource()) : headers(memory) {}
  std::string method;
  std::string url;  // the request target as received
  unsigned short major = 1;
  unsigned short minor = 1;
  std::pmr::vector<Header> headers;  // in order of arrival
  bool chunked = false;
  bool hasContentLength = false;
  uint64_t contentLength = 0;
  bool keepAlive = false;
  bool expectContinue = false;
  bool upgrade = false;  // an upgrade was asked for; answered normally, then the connection closes
};

// Parses the complete head head (as found by headScan) into request, leaving
// parser ready for the body. 0 on success, else the HTTP status to refuse the
// request with.
int httpParseHead(std::string_view head, HttpRequest* request, http_parser* parser);

// The characters of an HTTP token (RFC 9110 tchar), looked up in a table:
// names are checked byte by byte on every request.
inline constexpr std::array<bool, 256> kHttpTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

inline bool httpIsTokenChar(unsigned char c) { return kHttpTokenChars[c]; }

bool httpEqualsNoCase(std::string_view a, std::string_view b);

// A lower-case header name known when compiling, kept as the words a name
// of its length is read in, with 0x20 over each letter: a name as sent, in
// any case, is the same name when each of its words with those bits set is
// the kept word. Folding only the letters keeps CR apart from '-'.
class HttpName {
 public:
  template <size_t N>
  consteval HttpName(const char (&text)[N]) : size_(N - 1) {  // NOLINT: built from literals only
    static_assert(N - 1 >= 4 && N - 1 <= 32, "names of 4 to 32 bytes");
    for (size_t i = 0; i + 1 < N; ++i) {
      if (text[i] >= 'A' && text[i] <= 'Z') throw "an HttpName is written in lower case";
    }
    if (size_ >= 8) {
      for (size_t at = 0; at + 8 < size_; at += 8) put(text, at, 8, 0);
      put(text, size_ - 8, 8, 0);
    } else {
      put(text, 0, 4, 0);
      put(text, size_ - 4, 4, 32);  // the two halves make one word
    }
  }

  // Inline and branch-light: it is called for every header told by name.
  bool matches(std::string_view name) const {
    if (name.size() != size_) return false;
    const char* p = name.data();
    if (size_ < 8) return (loadHalves(p) | mask_[0]) == word_[0];
    size_t k = 0;
    for (size_t at = 0; at + 8 < size_; at += 8, ++k) {
      if ((load(p + at) | mask_[k]) != word_[k]) return false;
    }
    return (load(p + size_ - 8) | mask_[k]) == word_[k];
  }

 private:
  consteval void put(const char* text, size_t at, size_t bytes, unsigned shift) {
    // Four bytes go into the lower or (shift 32) the upper half of word 0.
    const size_t k = bytes == 8 ? words_++ : 0;
    for (size_t i = 0; i < bytes; ++i) {
      const auto c = static_cast<unsigned char>(text[at + i]);
      word_[k] |= static_cast<uint64_t>(c) << (shift + 8 * i);
      if (c >= 'a' && c <= 'z') mask_[k] |= static_cast<uint64_t>(0x20) << (shift + 8 * i);
    }
  }
  static uint64_t load(const char* at) {
    uint64_t word;
    std::memcpy(&word, at, 8);
    return word;
  }
  uint64_t loadHalves(const char* at) const {
    uint32_t low;
    uint32_t high;
    std::memcpy(&low, at, 4);
    std::memcpy(&high, at + size_ - 4, 4);
    return low | static_cast<uint64_t>(high) << 32;
  }

  size_t size_;
  size_t words_ = 0;
  uint64_t word_[4] = {};
  uint64_t mask_[4] = {};
};
// The offset of the first NUL, CR or LF in data[at, end), else end: the
// bytes that end or break a head's line, looked for eight at a time.
size_t httpFindLineBreakOrNul(const char* data, size_t at, size_t end);
// The server-variable form of a header name: upper case, '-' becomes '_'.
std::string httpVariableName(std::string_view headerName);
// True when headerName's server-variable form is variableName; allocates nothing.
// A request target's path, before any '?', and its query, after it (empty
// without one).
inline std::string_view httpUrlPath(std::string_view url) { return url.substr(0, url.find('?')); }
inline std::string_view httpUrlQuery(std::string_view url) {
  const size_t q = url.find('?');
  return q == std::string_view::npos ? std::string_view() : url.substr(q + 1);
}

bool httpVariableNameIs(std::string_view headerName, std::string_view variableName);
bool httpVariableNameStartsWith(std::string_view headerName, std::string_view variablePrefix);

}  // namespace qrvhost
