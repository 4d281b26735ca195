#include "http_head.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace qrvhost {

namespace {

constexpr int kMaxEmptyLinesBeforeRequest = 8;

struct ParseState {
  explicit ParseState(HttpRequest* r) : request(r), field(r->headers.get_allocator()), value(r->headers.get_allocator()) {}
  HttpRequest* request;
  // In the request's memory, so that a finished header takes them over.
  std::pmr::string field;
  std::pmr::string value;
  bool inValue = false;
  bool done = false;
};

void finishHeader(ParseState* state) {
  if (!state->inValue) return;
  // Built in its place: a temporary would be moved once more and destroyed.
  state->request->headers.emplace_back(std::move(state->field), std::move(state->value));
  state->field.clear();
  state->value.clear();
  state->inValue = false;
}

int onUrl(http_parser* parser, const char* at, size_t length) {
  static_cast<ParseState*>(parser->data)->request->url.append(at, length);
  return 0;
}

int onHeaderField(http_parser* parser, const char* at, size_t length) {
  auto* state = static_cast<ParseState*>(parser->data);
  finishHeader(state);
  state->field.append(at, length);
  return 0;
}

int onHeaderValue(http_parser* parser, const char* at, size_t length) {
  auto* state = static_cast<ParseState*>(parser->data);
  state->inValue = true;
  state->value.append(at, length);
  return 0;
}

int onHeadersComplete(http_parser* parser) {
  auto* state = static_cast<ParseState*>(parser->data);
  finishHeader(state);
  state->done = true;
  return 0;
}

// Every header line is "token:" followed by the value: no blank before the
// colon, no empty name. (http_parser lets a blank before the colon pass.)
bool headerLinesWellFormed(std::string_view head, size_t firstLineEnd) {
  size_t pos = firstLineEnd;
  while (pos < head.size()) {
    size_t eol = head.find('\n', pos);
    if (eol == std::string_view::npos) eol = head.size();
    std::string_view line = head.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    for (size_t i = 0; i < colon; ++i) {
      if (!httpIsTokenChar(static_cast<unsigned char>(line[i]))) return false;
    }
    pos = eol + 1;
  }
  return true;
}

// Line by line with memchr: std::count looks at one byte at a time.
size_t lineCount(std::string_view head) {
  size_t lines = 0;
  for (const char* at = head.data(); const void* eol = std::memchr(at, '\n', static_cast<size_t>(head.end() - at));) {
    ++lines;
    at = static_cast<const char*>(eol) + 1;
  }
  return lines;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// ASCII lower case by table: names and paths are compared so many times a
// request that two range tests a letter show.
constexpr std::array<unsigned char, 256> kLowerChars = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
  return table;
}();

namespace {

// Eight bytes in ASCII lower case at once: a byte from 'A' to 'Z' gains 0x20,
// every other byte (those from 0x80 on included) stays.
uint64_t lowerWord(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  const uint64_t low7 = word & ~kHighs;
  const uint64_t aboveZ = low7 + kOnes * (0x7F - 'Z');
  const uint64_t fromA = low7 + kOnes * (0x80 - 'A');
  const uint64_t upper = fromA & ~aboveZ & ~word & kHighs;
  return word | (upper >> 2);
}

}  // namespace

bool httpEqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y && lowerWord(x) != lowerWord(y)) return false;
  }
  for (; i < a.size(); ++i) {
    if (kLowerChars[static_cast<unsigned char>(a[i])] != kLowerChars[static_cast<unsigned char>(b[i])]) return false;
  }
  return true;
}

std::string httpVariableName(std::string_view headerName) {
  std::string name(headerName);
  for (char& c : name) {
    if (c == '-') {
      c = '_';
    } else if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return name;
}

size_t httpFindLineBreakOrNul(const char* data, size_t at, size_t end) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  static_assert(std::endian::native == std::endian::little, "the lowest flagged byte is the first one");
  for (; at + 8 <= end; at += 8) {
    uint64_t word;
    std::memcpy(&word, data + at, 8);
    // A byte of x is flagged when it is 0; a flag can be wrong only above a
    // true one, so the lowest flag is exact.
    const uint64_t cr = word ^ (kOnes * '\r');
    const uint64_t lf = word ^ (kOnes * '\n');
    const uint64_t flags = ((word - kOnes) & ~word) | ((cr - kOnes) & ~cr) | ((lf - kOnes) & ~lf);
    if ((flags & kHighs) != 0) return at + static_cast<size_t>(std::countr_zero(flags & kHighs)) / 8;
  }
  while (at < end && data[at] != '\0' && data[at] != '\r' && data[at] != '\n') ++at;
  return at;
}

bool httpVariableNameIs(std::string_view headerName, std::string_view variableName) {
  if (headerName.size() != variableName.size()) return false;
  return httpVariableNameStartsWith(headerName, variableName);
}

bool httpVariableNameStartsWith(std::string_view headerName, std::string_view variablePrefix) {
  if (headerName.size() < variablePrefix.size()) return false;
  for (size_t i = 0; i < variablePrefix.size(); ++i) {
    char c = headerName[i];
    if (c == '-') {
      c = '_';
    } else if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
    if (c != variablePrefix[i]) return false;
  }
  return true;
}

HeadScanResult headScan(HeadScan* scan, std::string_view input, const HeadLimits& limits) {
  const char* data = input.data();
  const size_t size = input.size();
  while (scan->pos < size) {
    // The bytes up to the next line byte are examined as one run: what the
    // first of them may not be, and whether the last of them passes a limit.
    const size_t runStart = scan->pos;
    // Every line ends in two line bytes and the head in four: the run after
    // one of them is most often empty and needs no search.
    const char first = data[runStart];
    const size_t runEnd =
        first == '\n' || first == '\r' || first == '\0' ? runStart : httpFindLineBreakOrNul(data, runStart, size);
    if (runEnd > runStart) {
      if (!scan->started) {
        scan->started = true;
        scan->headStart = runStart;
        scan->lineStart = runStart;
      } else if (scan->inHeaders && runStart == scan->lineStart && (data[runStart] == ' ' || data[runStart] == '\t')) {
        scan->errorStatus = 400;  // obsolete line folding
        return kHeadRefused;
      }
      if (!scan->inHeaders && runEnd - scan->headStart > limits.maxRequestLineBytes) {
        scan->errorStatus = 414;
        return kHeadRefused;
      }
      if (scan->inHeaders && runEnd - scan->headersStart > limits.maxHeaderBytes) {
        scan->errorStatus = 431;
        return kHeadRefused;
      }
      scan->pos = runEnd;
      if (runEnd == size) break;
    }
    const size_t i = runEnd;
    const char c = data[i];
    if (c == '\0') {
      scan->errorStatus = 400;
      return kHeadRefused;
    }
    if (c == '\r') {
      if (i + 1 == size) break;  // wait for the byte after it
      if (data[i + 1] != '\n') {
        scan->errorStatus = 400;
        return kHeadRefused;
      }
      scan->pos = i + 1;
      continue;
    }
    size_t lineLength = i - scan->lineStart;
    if (lineLength > 0 && data[i - 1] == '\r') --lineLength;
    scan->pos = i + 1;
    if (!scan->started) {
      if (++scan->emptyLines > kMaxEmptyLinesBeforeRequest) {
        scan->errorStatus = 400;
        return kHeadRefused;
      }
      scan->lineStart = i + 1;
      continue;
    }
    if (!scan->inHeaders) {
      scan->inHeaders = true;
      scan->headersStart = i + 1;
      scan->lineStart = i + 1;
      continue;
    }
    if (lineLength == 0) {
      scan->end = i + 1;
      return kHeadComplete;
    }
    scan->lineStart = i + 1;
  }
  return kHeadIncomplete;
}

int httpParseHead(std::string_view head, HttpRequest* request, http_parser* parser) {
  size_t firstLineEnd = head.find('\n');
  if (firstLineEnd == std::string_view::npos || !headerLinesWellFormed(head, firstLineEnd + 1)) return 400;

  http_parser_settings settings;
  http_parser_settings_init(&settings);
  settings.on_url = onUrl;
  settings.on_header_field = onHeaderField;
  settings.on_header_value = onHeaderValue;
  settings.on_headers_complete = onHeadersComplete;

  ParseState state(request);
  // Room for every line of the head and the headers a filter usually adds,
  // so that the list is not moved while it is read or changed.
  constexpr size_t kAddedByFilters = 8;
  request->headers.reserve(lineCount(head) + kAddedByFilters);
  http_parser_init(parser, HTTP_REQUEST);
  parser->data = &state;
  size_t parsed = http_parser_execute(parser, &settings, head.data(), head.size());
  parser->data = nullptr;
  enum http_errno error = HTTP_PARSER_ERRNO(parser);
  if (!state.done || (error != HPE_OK && error != HPE_PAUSED) || (parsed != head.size() && !parser->upgrade)) {
    return error == HPE_INVALID_TRANSFER_ENCODING ? 501 : 400;
  }
  if (parser->http_major != 1) return 505;

  request->method = http_method_str(static_cast<http_method>(parser->method));
  request->major = parser->http_major;
  request->minor = parser->http_minor;
  request->chunked = (parser->flags & F_CHUNKED) != 0;
  request->hasContentLength = (parser->flags & F_CONTENTLENGTH) != 0;
  request->contentLength = request->hasContentLength ? parser->content_length : 0;
  request->keepAlive = http_should_keep_alive(parser) != 0;
  request->upgrade = parser->upgrade != 0;
  if (parser->method == HTTP_CONNECT) return 405;

  int hosts = 0;
  int transferEncodings = 0;
  for (const Header& header : request->headers) {
    if (HttpName("host").matches(header.name)) {
      ++hosts;
    } else if (HttpName("transfer-encoding").matches(header.name)) {
      // Only plain "chunked" is understood; anything else would reach the
      // module with a framing this server did not apply.
      ++transferEncodings;
      if (!httpEqualsNoCase(trimmed(header.value), "chunked")) return 501;
    } else if (HttpName("expect").matches(header.name)) {
      if (!httpEqualsNoCase(trimmed(header.value), "100-continue")) return 417;
      request->expectContinue = true;
    }
  }
  if (transferEncodings > 1) return 400;
  if (hosts > 1 || (hosts == 0 && request->minor >= 1)) return 400;
  if (request->url.empty()) return 400;
  return 0;
}

}  // namespace qrvhost
