// The request head as a browser sends it, read strictly: what does not parse
// is answered with the 4xx or 5xx status it deserves, never guessed at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qrvwin {

inline constexpr size_t kMaxRequestLine = 8 * 1024;
inline constexpr size_t kMaxHead = 32 * 1024;
inline constexpr size_t kMaxHeaders = 100;

struct Header {
  std::string name;
  std::string value;
};

enum class BodyFraming { kNone, kLength, kChunked };

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.0" or "HTTP/1.1"
  std::vector<Header> headers;
  BodyFraming framing = BodyFraming::kNone;
  uint64_t contentLength = 0;
  bool keepAlive = true;       // by the version and the Connection header
  bool expectContinue = false;
};

bool equalsNoCase(std::string_view a, std::string_view b);

// The first value of a header, or null.
const std::string* findHeader(const std::vector<Header>& headers, std::string_view name);

// Where the head in data ends (after its blank line), 0 while it is not
// complete. A head that cannot be complete within the limits sets
// *errorStatus (414 or 431).
size_t requestHeadEnd(std::string_view data, int* errorStatus);

// Parses a complete head (what requestHeadEnd measured) and its framing.
// 0 on success, else the status to answer: 400, 417, 431, 501 or 505.
int parseRequestHead(std::string_view head, RequestHead* out);

}  // namespace qrvwin
