// Writing the response: the head this server builds around the module's
// header lines, and the bookkeeping that decides whether the connection may
// carry another request. The connection stays open only when the browser can
// see where this response ends: a Content-Length that the body met, a chunked
// body whose last chunk was written, or a response that has no body. A body
// the module sends without any framing goes to an HTTP/1.1 browser in chunks
// framed here, so that a cut one never looks complete.
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "exchange.h"
#include "host_context.h"
#include "reason_phrase.h"

namespace qrvhost {

namespace {

constexpr size_t kPendingLimit = 64 * 1024;
// A send buffer grown past this (a large head) goes back to the heap.
constexpr size_t kSpareBufferLimit = 2 * kPendingLimit;

thread_local std::string t_spareSendBuffer;
// The largest body piece copied to go out with its chunk framing.
constexpr size_t kChunkCopyLimit = 256 * 1024;

const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool parseStatus(std::string_view status, int* code) {
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  if (status.size() < 3) return false;
  int value = 0;
  for (int i = 0; i < 3; ++i) {
    if (status[i] < '0' || status[i] > '9') return false;
    value = value * 10 + (status[i] - '0');
  }
  if (status.size() > 3 && status[3] != ' ') return false;
  *code = value;
  return value >= 100 && value <= 999;
}

bool parseLength(std::string_view text, uint64_t* out) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty() || text.size() > 19) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = value;
  return true;
}

bool hasToken(std::string_view list, std::string_view token) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = list.substr(pos, comma - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (httpEqualsNoCase(item, token)) return true;
    pos = comma + 1;
  }
  return false;
}

// Advances the tracker over bytes the module wrote to a chunked response;
// returns how many of them belong to the response (bytes after the last chunk
// do not).
size_t trackChunks(ChunkTracker* t, const char* data, size_t length) {
  size_t i = 0;
  while (i < length && t->state != ChunkTracker::kDone && t->state != ChunkTracker::kBroken) {
    char c = data[i];
    switch (t->state) {
      case ChunkTracker::kSize: {
        int digit = (c >= '0' && c <= '9') ? c - '0' : ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') ? (c | 0x20) - 'a' + 10 : -1;
        if (digit >= 0 && t->digits < 15) {
          t->size = t->size * 16 + static_cast<uint64_t>(digit);
          ++t->digits;
        } else if (t->digits > 0 && (c == ';' || c == ' ' || c == '\t')) {
          t->state = ChunkTracker::kExtension;
        } else if (t->digits > 0 && c == '\r') {
          t->state = ChunkTracker::kSizeLf;
        } else {
          t->state = ChunkTracker::kBroken;
        }
        ++i;
        break;
      }
      case ChunkTracker::kExtension:
        if (c == '\r') t->state = ChunkTracker::kSizeLf;
        ++i;
        break;
      case ChunkTracker::kSizeLf:
        if (c != '\n') {
          t->state = ChunkTracker::kBroken;
        } else if (t->size == 0) {
          t->state = ChunkTracker::kTrailer;
          t->trailerLineEmpty = true;
        } else {
          t->state = ChunkTracker::kData;
        }
        ++i;
        break;
      case ChunkTracker::kData: {
        size_t take = length - i;
        if (take > t->size) take = static_cast<size_t>(t->size);
        t->size -= take;
        i += take;
        if (t->size == 0) t->state = ChunkTracker::kDataCr;
        break;
      }
      case ChunkTracker::kDataCr:
        t->state = c == '\r' ? ChunkTracker::kDataLf : ChunkTracker::kBroken;
        ++i;
        break;
      case ChunkTracker::kDataLf:
        if (c == '\n') {
          t->state = ChunkTracker::kSize;
          t->size = 0;
          t->digits = 0;
        } else {
          t->state = ChunkTracker::kBroken;
        }
        ++i;
        break;
      case ChunkTracker::kTrailer:
        if (c == '\r') {
          t->state = ChunkTracker::kTrailerLf;
        } else {
          t->trailerLineEmpty = false;
        }
        ++i;
        break;
      case ChunkTracker::kTrailerLf:
        if (c != '\n') {
          t->state = ChunkTracker::kBroken;
        } else if (t->trailerLineEmpty) {
          t->state = ChunkTracker::kDone;
        } else {
          t->state = ChunkTracker::kTrailer;
          t->trailerLineEmpty = true;
        }
        ++i;
        break;
      default:
        break;
    }
  }
  return i;
}

int sendBytes(Exchange* exchange, const char* data, size_t length) {
  Response& r = exchange->response;
  if (r.failed) return 0;
  // Bytes that would be sent at once anyway skip the copy into pending.
  const bool direct = r.flushEach && r.pending.empty();
  if (!direct && r.pending.size() + length > kPendingLimit) {
    // What is pending (the head, mostly) leaves with the data, uncopied:
    // also a piece of exactly the limit, the size bodies are relayed in.
    if (!connectionSendBoth(exchange->connection, r.pending.data(), r.pending.size(), data, length,
                            requestTimeoutMs(exchange->host))) {
      r.failed = true;
      r.pending.clear();
      return 0;
    }
    r.bytesSent += r.pending.size() + length;
    r.pending.clear();
    return 1;
  }
  if (direct) {
    if (!connectionSendAll(exchange->connection, data, length, requestTimeoutMs(exchange->host))) {
      r.failed = true;
      return 0;
    }
    r.bytesSent += length;
    return 1;
  }
  r.pending.append(data, length);
  return r.flushEach ? responseFlush(exchange) : 1;
}

// One chunk of a body this server frames. Size line, data and line end leave
// in one send unless the data is large: copying it costs less than two more
// small packets.
int sendChunk(Exchange* exchange, const char* data, size_t length) {
  Response& r = exchange->response;
  if (r.failed) return 0;
  char sizeLine[24];
  const size_t lineLength = static_cast<size_t>(std::snprintf(sizeLine, sizeof sizeLine, "%zX\r\n", length));
  if (r.pending.size() + length <= kChunkCopyLimit) {
    r.pending.append(sizeLine, lineLength);
    r.pending.append(data, length);
    r.pending.append("\r\n", 2);
    return r.flushEach || r.pending.size() > kPendingLimit ? responseFlush(exchange) : 1;
  }
  const bool flushEach = r.flushEach;
  r.flushEach = false;
  int ok = sendBytes(exchange, sizeLine, lineLength) && sendBytes(exchange, data, length) &&
           sendBytes(exchange, "\r\n", 2);
  r.flushEach = flushEach;
  if (ok && flushEach) ok = responseFlush(exchange);
  return ok;
}

}  // namespace

// Formatting the date is a large share of a small answer's work; each thread
// formats it once a second.
const std::string& httpDateNow() {
  thread_local time_t formattedAt = -1;
  thread_local std::string formatted;
  const time_t now = time(nullptr);
  if (now != formattedAt) {
    formatted = httpDate(now);
    formattedAt = now;
  }
  return formatted;
}

std::string httpDate(time_t when) {
  struct tm t;
  gmtime_r(&when, &t);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDayNames[t.tm_wday], t.tm_mday,
                kMonthNames[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

int responseFlush(Exchange* exchange) {
  Response& r = exchange->response;
  if (r.failed) return 0;
  if (r.pending.empty()) return 1;
  if (!connectionSendAll(exchange->connection, r.pending.data(), r.pending.size(), requestTimeoutMs(exchange->host))) {
    r.failed = true;
    r.pending.clear();
    return 0;
  }
  r.bytesSent += r.pending.size();
  r.pending.clear();
  return 1;
}

namespace {

// One header line of the module's head: as it came in the text form (line),
// or as a name and value given as data, written "name: value".
struct HeadLine {
  std::string_view name;
  std::string_view value;
  std::string_view line;  // empty for data
};

// The head from the module's header lines, whichever form they came in:
// this server's framing and connection headers added, and the lines it owns
// or cannot trust left out. rest is body given with the head.
// The header names this server acts on, told by their length first: most
// headers are none of these.
enum class HeadName { kOther, kConnection, kKeepAlive, kContentLength, kTransferEncoding, kDate, kServer };

HeadName headName(std::string_view name) {
  switch (name.size()) {
    case 4:
      return HttpName("date").matches(name) ? HeadName::kDate : HeadName::kOther;
    case 6:
      return HttpName("server").matches(name) ? HeadName::kServer : HeadName::kOther;
    case 10:
      if (HttpName("connection").matches(name)) return HeadName::kConnection;
      return HttpName("keep-alive").matches(name) ? HeadName::kKeepAlive : HeadName::kOther;
    case 14:
      return HttpName("content-length").matches(name) ? HeadName::kContentLength : HeadName::kOther;
    case 17:
      return HttpName("transfer-encoding").matches(name) ? HeadName::kTransferEncoding : HeadName::kOther;
    default:
      return HeadName::kOther;
  }
}

// Copies text to out and returns the end of the copy. An empty view may
// have no data at all, which memcpy must not be given.
char* put(char* out, std::string_view text) {
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// status is the status line after "HTTP/1.1 ", in one or two pieces.
int sendHeadLines(Exchange* exchange, std::string_view status, std::string_view statusRest, int code,
                  const HeadLine* lines, size_t count, std::string_view rest, bool keepConn) {
  Response& r = exchange->response;
  const std::string& serverSoftware = exchange->host->options.serverSoftware;
  // Every line this server may add but the Server line (an HTTP date is 29
  // bytes), with room to spare.
  constexpr size_t kOwnLines = 128;
  size_t size = 9 + status.size() + statusRest.size() + 2 + kOwnLines + serverSoftware.size() + r.extraHeaders.size();
  for (size_t i = 0; i < count; ++i) size += lines[i].name.size() + lines[i].value.size() + lines[i].line.size() + 4;
  // The head is composed where it waits to be sent, behind anything already
  // waiting there, written through a cursor and cut to its length at the end.
  std::string& head = r.pending;
  const size_t headStart = head.size();
  head.resize(headStart + size);
  char* out = head.data() + headStart;
  out = put(out, "HTTP/1.1 ");
  out = put(out, status);
  out = put(out, statusRest);
  out = put(out, "\r\n");
  bool haveDate = false;
  bool haveServer = false;
  bool transferEncoding = false;
  bool lengthValid = true;
  bool closeAsked = false;
  for (size_t i = 0; i < count; ++i) {
    const std::string_view name = lines[i].name;
    const std::string_view value = lines[i].value;
    switch (headName(name)) {
      case HeadName::kConnection:
        closeAsked = closeAsked || hasToken(value, "close");
        continue;  // this server owns the connection header
      case HeadName::kKeepAlive:
        continue;
      case HeadName::kContentLength: {
        uint64_t length = 0;
        if (!parseLength(value, &length) || (r.hasLength && length != r.length)) {
          lengthValid = false;
          continue;
        }
        if (r.hasLength) continue;
        r.hasLength = true;
        r.length = length;
        break;
      }
      case HeadName::kTransferEncoding:
        transferEncoding = true;
        r.chunked = hasToken(value, "chunked");
        break;
      case HeadName::kDate:
        haveDate = true;
        break;
      case HeadName::kServer:
        haveServer = true;
        break;
      case HeadName::kOther:
        break;
    }
    if (lines[i].line.empty()) {
      out = put(out, name);
      out = put(out, ": ");
      out = put(out, value);
    } else {
      out = put(out, lines[i].line);
    }
    out = put(out, "\r\n");
  }
  if (!lengthValid) {
    // A length the browser cannot trust is not sent at all: its lines are
    // squeezed out of what is written so far.
    r.hasLength = false;
    char* kept = head.data() + headStart;
    for (const char* at = kept; at < out;) {
      const char* eol = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(out - at))) + 1;
      const std::string_view line(at, static_cast<size_t>(eol - at));
      if (!(line.size() > 17 && httpEqualsNoCase(line.substr(0, 15), "content-length:"))) {
        std::memmove(kept, at, line.size());
        kept += line.size();
      }
      at = eol;
    }
    out = kept;
  }
  if (r.chunked && r.hasLength) r.hasLength = false;  // chunked wins, as for requests
  if (r.chunked && exchange->request.minor == 0) r.chunked = false;  // an HTTP/1.0 browser cannot use it

  const HttpRequest& request = exchange->request;
  r.status = code;
  r.noBody = request.method == "HEAD" || code == 204 || code == 304;
  // A module that sends a transfer coding of its own frames the body itself.
  r.hostChunked = !r.noBody && !r.hasLength && !transferEncoding && request.minor >= 1;
  bool framed = r.noBody || r.hasLength || r.chunked || r.hostChunked;
  // A module that cannot frame its body asks for the connection to end with
  // it; once this server frames the body, that reason is gone. An explicit
  // close (Connection: close, HSE_REQ_CLOSE_CONNECTION) still holds.
  r.keepAlive = (keepConn || r.hostChunked) && !closeAsked && framed && request.keepAlive && !exchange->closeAfter &&
                !exchange->host->stopping.load();
  if (r.hostChunked) out = put(out, "Transfer-Encoding: chunked\r\n");
  if (!haveDate) {
    out = put(out, "Date: ");
    out = put(out, httpDateNow());
    out = put(out, "\r\n");
  }
  if (!haveServer) {
    out = put(out, "Server: ");
    out = put(out, serverSoftware);
    out = put(out, "\r\n");
  }
  out = put(out, r.extraHeaders);
  if (!r.keepAlive) {
    out = put(out, "Connection: close\r\n");
  } else if (request.minor == 0) {
    out = put(out, "Connection: keep-alive\r\n");
  }
  out = put(out, "\r\n");
  head.resize(static_cast<size_t>(out - head.data()));
  r.headSent = true;
  // Body bytes given with the head leave in the same send as the head.
  const bool flushEach = r.flushEach;
  r.flushEach = false;
  int ok = 1;
  if (r.failed) {
    head.resize(headStart);
    ok = 0;
  } else if (head.size() > kPendingLimit) {
    ok = responseFlush(exchange);
  }
  if (ok && !rest.empty()) ok = responseWrite(exchange, rest.data(), rest.size());
  r.flushEach = flushEach;
  if (!ok) return 0;
  if (r.flushEach && !responseFlush(exchange)) return 0;
  return 1;
}

// Every value of every head passes here.
bool hasLineBreakOrNul(std::string_view text) {
  return httpFindLineBreakOrNul(text.data(), 0, text.size()) != text.size();
}

// Every name of every head passes here, and nearly all are tokens: the
// table's answers are gathered without a branch a byte.
bool isToken(std::string_view text) {
  bool all = !text.empty();
  for (const char c : text) all &= httpIsTokenChar(static_cast<unsigned char>(c));
  return all;
}

}  // namespace

int responseSendHead(Exchange* exchange, std::string_view status, std::string_view headerBlock, bool keepConn) {
  Response& r = exchange->response;
  if (r.headSent) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (status.empty()) status = "200 OK";
  int code = 0;
  if (!parseStatus(status, &code) || code < 200 || status.find_first_of("\r\n") != std::string_view::npos) {
    // 1xx answers belong to this server (it answers Expect itself).
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }

  // The module's header lines; what follows the empty line is body.
  std::vector<HeadLine> lines;
  std::string_view rest;
  size_t pos = 0;
  while (pos < headerBlock.size()) {
    size_t eol = headerBlock.find('\n', pos);
    std::string_view line = headerBlock.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? headerBlock.size() : eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      rest = headerBlock.substr(pos);
      break;
    }
    size_t colon = line.find(':');
    bool nameOk = colon != std::string_view::npos && colon > 0;
    for (size_t i = 0; nameOk && i < colon; ++i) nameOk = httpIsTokenChar(static_cast<unsigned char>(line[i]));
    if (!nameOk || line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    lines.push_back(HeadLine{line.substr(0, colon), line.substr(colon + 1), line});
  }
  return sendHeadLines(exchange, status, {}, code, lines.data(), lines.size(), rest, keepConn);
}

int responseSendHeadData(Exchange* exchange, const QRV_RESPONSE_HEAD& data) {
  Response& r = exchange->response;
  const std::string_view reason = data.pszReason != nullptr ? std::string_view(data.pszReason, data.cchReason) : "";
  // What the text form would refuse is refused here too.
  if (r.headSent || data.dwStatus < 200 || data.dwStatus > 999 || hasLineBreakOrNul(reason) ||
      (data.cHeaders > 0 && data.pHeaders == nullptr) || (data.cbBody > 0 && data.pbBody == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // In the exchange's memory: a fixed array on the stack cost more to
  // initialise than the head took to check.
  std::pmr::vector<HeadLine> lines(&exchange->memory);
  lines.reserve(data.cHeaders);
  for (DWORD i = 0; i < data.cHeaders; ++i) {
    const QRV_HEADER& h = data.pHeaders[i];
    const std::string_view name(h.pszName != nullptr ? h.pszName : "", h.pszName != nullptr ? h.cchName : 0);
    const std::string_view value(h.pszValue != nullptr ? h.pszValue : "", h.pszValue != nullptr ? h.cchValue : 0);
    if (!isToken(name) || hasLineBreakOrNul(value)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    lines.push_back(HeadLine{name, value, {}});
  }
  // "<status> <reason>", as the text form gives it.
  const char code[4] = {static_cast<char>('0' + data.dwStatus / 100), static_cast<char>('0' + data.dwStatus / 10 % 10),
                        static_cast<char>('0' + data.dwStatus % 10), ' '};
  const std::string_view body(reinterpret_cast<const char*>(data.pbBody), data.pbBody != nullptr ? data.cbBody : 0);
  return sendHeadLines(exchange, std::string_view(code, sizeof code), reason, static_cast<int>(data.dwStatus),
                       lines.data(), lines.size(), body, data.fKeepConn != 0);
}

int responseWrite(Exchange* exchange, const char* data, size_t length) {
  Response& r = exchange->response;
  if (r.failed) {
    SetLastError(ERROR_NETNAME_DELETED);
    return 0;
  }
  if (!r.headSent) {
    // A module that writes before sending headers writes the whole response,
    // status line included; this server cannot tell where it ends.
    r.headSent = true;
    if (length >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
      r.raw = true;
      std::string_view line(data, length);
      size_t blank = line.find(' ');
      int code = 0;
      if (blank != std::string_view::npos && parseStatus(line.substr(blank + 1), &code)) r.status = code;
    } else {
      std::string head = "HTTP/1.1 200 OK\r\nDate: " + httpDateNow() + "\r\nServer: " +
                         exchange->host->options.serverSoftware + "\r\n" + r.extraHeaders +
                         "Connection: close\r\n\r\n";
      r.status = 200;
      if (!sendBytes(exchange, head.data(), head.size())) return 0;
    }
  }
  if (r.hostChunked) {
    // Nothing belongs to the response after its last chunk, and an empty
    // chunk would be taken for the last one.
    if (r.lastChunkSent) {
      r.overrun = true;
      return 1;
    }
    if (length == 0) return 1;
    r.bodyBytes += length;
    if (!sendChunk(exchange, data, length)) {
      SetLastError(ERROR_NETNAME_DELETED);
      return 0;
    }
    return 1;
  }
  size_t take = length;
  if (!r.raw) {
    if (r.noBody) {
      take = 0;
    } else if (r.chunked) {
      take = trackChunks(&r.chunks, data, length);
      if (r.chunks.state == ChunkTracker::kBroken) r.overrun = true;
    } else if (r.hasLength && r.bodyBytes + take > r.length) {
      take = static_cast<size_t>(r.length - r.bodyBytes);
    }
    if (take < length && !r.noBody) r.overrun = true;
  }
  r.bodyBytes += take;
  if (take > 0 && !sendBytes(exchange, data, take)) {
    SetLastError(ERROR_NETNAME_DELETED);
    return 0;
  }
  return 1;
}

int responseSendPage(Exchange* exchange, int status, std::string_view reason, std::string_view contentType,
                     std::string_view body, std::string_view extraHeaders) {
  if (reason.empty()) reason = httpReasonPhrase(status);
  std::string headers;
  if (!contentType.empty()) {
    headers += "Content-Type: ";
    headers.append(contentType);
    headers += "\r\n";
  }
  headers += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  headers.append(extraHeaders);
  headers += "\r\n";
  std::string statusText = std::to_string(status) + " ";
  statusText.append(reason);
  if (!responseSendHead(exchange, statusText, headers, true)) return 0;
  return responseWrite(exchange, body.data(), body.size());
}

int responseSendError(Exchange* exchange, int status, std::string_view reason) {
  if (reason.empty()) reason = httpReasonPhrase(status);
  std::string title = std::to_string(status) + " ";
  for (char c : reason) {
    if (c == '<' || c == '>' || c == '&') continue;  // the reason may come from the module
    title.push_back(c);
  }
  std::string body = "<html><head><title>" + title + "</title></head><body><h1>" + title + "</h1></body></html>\n";
  return responseSendPage(exchange, status, reason, "text/html", body, {});
}

int responseEnd(Exchange* exchange) {
  Response& r = exchange->response;
  if (!r.hostChunked || r.lastChunkSent || r.failed || exchange->abortive) return 1;
  r.lastChunkSent = true;
  static const char kLastChunk[] = "0\r\n\r\n";
  return sendBytes(exchange, kLastChunk, sizeof kLastChunk - 1);
}

bool responseWhole(const Exchange* exchange) {
  const Response& r = exchange->response;
  if (!r.headSent || r.raw) return false;
  if (r.noBody) return true;
  if (r.hostChunked) return r.lastChunkSent;
  if (r.chunked) return r.chunks.state == ChunkTracker::kDone;
  return r.hasLength && r.bodyBytes == r.length;
}

bool responseComplete(const Exchange* exchange) {
  const Response& r = exchange->response;
  return !r.failed && !r.overrun && r.keepAlive && responseWhole(exchange);
}

// Moved rather than swapped: the side that gives its buffer up holds none
// worth keeping (a new response's is empty, the spare's is smaller), and a
// move is a few stores where a swap is a call.
SendBufferLoan::SendBufferLoan(Response* response) : response_(response) {
  if (response_->pending.capacity() < t_spareSendBuffer.capacity()) response_->pending = std::move(t_spareSendBuffer);
}

SendBufferLoan::~SendBufferLoan() {
  std::string& buffer = response_->pending;
  if (buffer.capacity() > kSpareBufferLimit || buffer.capacity() <= t_spareSendBuffer.capacity()) return;
  buffer.clear();
  t_spareSendBuffer = std::move(buffer);
}

}  // namespace qrvhost
