/*
 * Finds the end of a request head in a growing buffer and parses it into a RequestHead, or names
 * the status to refuse it with. requestHeadEnd is called again as bytes arrive until it returns a
 * length or an error; that many bytes then go to parseRequestHead, which checks the request line
 * and each field. It ends in parseFraming, which settles body framing, keep-alive and Expect from
 * the collected headers. The results are copied into strings, so the buffer may be reused
 * afterwards.
 */
#include "request_head.h"

#include <cstring>

namespace qrvwin {

namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case to lower, 'A' 0x41 to 'a' 0x61, so one range test covers
  // both.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating zero of its string, so a zero byte has to be excluded first.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!isTokenChar(c)) return false;
  return true;
}

// Field values: visible characters, blanks and tabs, and bytes above 0x7f.
bool isFieldValue(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A line without its end, which is CRLF or a bare LF.
std::string_view nextLine(std::string_view* rest) {
  // Without a line feed lf is npos: the line is then all that is left and rest becomes empty,
  // which ends the callers' loops.
  const size_t lf = rest->find('\n');
  std::string_view line = rest->substr(0, lf);
  rest->remove_prefix(lf == std::string_view::npos ? rest->size() : lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool containsToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    // Whole list elements are compared, so "closed" does not match "close", while "Upgrade, close"
    // does.
    if (equalsNoCase(trimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Content-Length: digits only; copies of it must agree.
bool parseLength(std::string_view text, uint64_t* out) {
  text = trimBlanks(text);
  // At most 18 digits, so the sum below cannot overflow. A list such as "5, 5" fails on its comma.
  if (text.empty() || text.size() > 18) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = n;
  return true;
}

// Collects from all headers first and decides the framing after the loop, since a conflict between
// two fields shows only once both have been seen. Returns 0 or the status to answer.
int parseFraming(RequestHead* head) {
  bool lengthSeen = false;
  bool encodingSeen = false;
  std::string encoding;
  size_t hosts = 0;
  for (const Header& h : head->headers) {
    if (equalsNoCase(h.name, "Content-Length")) {
      uint64_t n = 0;
      if (!parseLength(h.value, &n)) return 400;
      // Numbers are compared, not text: "5" and "05" agree, "5" and "6" do not.
      if (lengthSeen && n != head->contentLength) return 400;
      head->contentLength = n;
      lengthSeen = true;
    } else if (equalsNoCase(h.name, "Transfer-Encoding")) {
      // Repeated fields are joined as one list, so two "chunked" headers become "chunked,chunked"
      // and get 501 below.
      if (encodingSeen) encoding += ",";
      encoding += h.value;
      encodingSeen = true;
    } else if (equalsNoCase(h.name, "Host")) {
      ++hosts;
    } else if (equalsNoCase(h.name, "Connection")) {
      // HTTP/1.1 arrives here with keepAlive true and needs "close" to end it; HTTP/1.0 arrives
      // with false and needs "keep-alive" to stay open.
      if (containsToken(h.value, "close")) head->keepAlive = false;
      if (containsToken(h.value, "keep-alive") && head->version == "HTTP/1.0") head->keepAlive = true;
    } else if (equalsNoCase(h.name, "Expect")) {
      if (!equalsNoCase(trimBlanks(h.value), "100-continue")) return 417;
      head->expectContinue = head->version == "HTTP/1.1";
    }
  }
  // HTTP/1.1 needs exactly one Host; HTTP/1.0 may leave it out but not repeat it.
  if (head->version == "HTTP/1.1" && hosts != 1) return 400;
  if (hosts > 1) return 400;
  // Both framings at once is how requests are smuggled past a front end.
  if (lengthSeen && encodingSeen) return 400;
  if (encodingSeen) {
    if (head->version == "HTTP/1.0") return 400;
    if (!equalsNoCase(trimBlanks(encoding), "chunked")) return 501;
    head->framing = BodyFraming::kChunked;
  } else if (lengthSeen && head->contentLength > 0) {
    head->framing = BodyFraming::kLength;
  }
  return 0;
}

}  // namespace

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // Only ASCII letters are folded, whatever the locale; folding every byte would make '@' equal
    // to '`'.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x | 0x20);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y | 0x20);
    if (x != y) return false;
  }
  return true;
}

// The result points into the vector's own element and is good only while the vector is unchanged.
const std::string* findHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers)
    if (equalsNoCase(h.name, name)) return &h.value;
  return nullptr;
}

size_t requestHeadEnd(std::string_view data, int* errorStatus) {
  *errorStatus = 0;
  // Empty lines before the request line are tolerated (a browser's CRLF
  // after a body); they count as part of this head.
  size_t start = 0;
  while (start < data.size() && (data[start] == '\r' || data[start] == '\n')) ++start;
  // The limit also applies while the line feed is still missing, so an endless request line gets
  // 414 without waiting for its end. A carriage return before the line feed counts towards the
  // length.
  const size_t firstEnd = data.find('\n', start);
  if ((firstEnd == std::string_view::npos ? data.size() - start : firstEnd - start) > kMaxRequestLine) {
    *errorStatus = 414;
    return 0;
  }
  // Each line feed is tried as the last one before the blank line. In "GET / HTTP/1.1" with two
  // CRLFs the first line feed is at 15, next is 16, and the CRLF found there gives an end of 18.
  for (size_t at = data.find('\n', start); at != std::string_view::npos; at = data.find('\n', at + 1)) {
    const size_t next = at + 1;
    if (next < data.size() && data[next] == '\n') return next + 1 <= kMaxHead ? next + 1 : (*errorStatus = 431, 0);
    if (next + 1 < data.size() && data[next] == '\r' && data[next + 1] == '\n')
      return next + 2 <= kMaxHead ? next + 2 : (*errorStatus = 431, 0);
    if (next > kMaxHead) break;
  }
  // With no blank line found, 0 and no error mean "read more"; only data already past the limit
  // turns that into 431.
  if (data.size() > kMaxHead) *errorStatus = 431;
  return 0;
}

int parseRequestHead(std::string_view head, RequestHead* out) {
  *out = RequestHead{};
  std::string_view rest = head;
  while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) rest.remove_prefix(1);
  const std::string_view line = nextLine(&rest);
  // The target is all that lies between the first and the last blank. "GET /a b HTTP/1.1"
  // therefore yields "/a b", which the byte check on the target refuses.
  const size_t firstBlank = line.find(' ');
  const size_t lastBlank = line.rfind(' ');
  if (firstBlank == std::string_view::npos || firstBlank == lastBlank) return 400;
  const std::string_view method = line.substr(0, firstBlank);
  const std::string_view target = line.substr(firstBlank + 1, lastBlank - firstBlank - 1);
  const std::string_view version = line.substr(lastBlank + 1);
  if (!isToken(method) || target.empty()) return 400;
  for (unsigned char c : target)
    if (c <= 0x20 || c >= 0x7f) return 400;
  // The shape is tested before the number, so "HTTP/x" gets 400 while a well-formed "HTTP/2.0"
  // gets 505.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9')
    return 400;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return 505;
  // Only an origin-form target ("/path?query") is served; an absolute URI
  // or "*" is for a proxy, which this host is not.
  if (target.front() != '/') return 400;
  out->method.assign(method);
  out->target.assign(target);
  out->version.assign(version);
  out->keepAlive = version == "HTTP/1.1";

  while (!rest.empty()) {
    const std::string_view field = nextLine(&rest);
    if (field.empty()) break;
    // A folded line continues a value in a way proxies read differently.
    if (field.front() == ' ' || field.front() == '\t') return 400;
    // Split at the first colon, so a value such as "localhost:8080" keeps its own.
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) return 400;
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = trimBlanks(field.substr(colon + 1));
    // The name is not trimmed, so a blank before the colon, as in "Host : x", is refused.
    if (!isToken(name) || !isFieldValue(value)) return 400;
    // Tested before the push: the 100th header is still taken, the 101st gets 431.
    if (out->headers.size() >= kMaxHeaders) return 431;
    out->headers.push_back(Header{std::string(name), std::string(value)});
  }
  return parseFraming(out);
}

}  // namespace qrvwin
