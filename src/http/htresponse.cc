#include "http/htresponse.h"

#include <strings.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "foundation/log.h"
#include "foundation/mpool.h"
#include "foundation/util.h"
#include "http/stream.h"

namespace {

constexpr int kLineSize = 8191;          // 8190 characters and the terminator
constexpr int kLongLineSize = 102400;    // long header lines
constexpr int kDefaultBlock = 65536;
constexpr int kChunkCapacity = 65536;
constexpr const char* kDefaultProtocol = "HTTP/1.0";
constexpr const char* kDefaultReason = "OK";

bool sameName(const char* a, const char* b) { return equalsNoCase(a, b); }

// A header's name told by its length first: lookups and removals walk every
// header, and most names differ in length from the one asked for.
bool isHeader(const HTHeader* h, const char* name, size_t nameLength) {
  return h->nameLength == nameLength && equalsNoCase(h->name, name);
}

unsigned logId(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

enum class Line {
  kComplete,   // ends with its line feed
  kLong,       // the buffer filled before a line feed came
  kNone,       // nothing read: end of the connection or a failed Rio
  kTruncated,  // the connection ended inside the line
  kNul,        // a NUL byte inside the line
};

// Reads one line with streamReadLine and tells how it ended; *length is the
// byte count read (a NUL in the data cuts the text, which is told apart from
// a full buffer or the end of the connection).
Line readLine(Stream* stream, char* buffer, int size, size_t* length) {
  *length = 0;
  if (streamReadLine(stream, buffer, size) == nullptr) return Line::kNone;
  *length = std::strlen(buffer);
  if (*length > 0 && buffer[*length - 1] == '\n') return Line::kComplete;
  if (*length == static_cast<size_t>(size - 1)) return Line::kLong;
  Rio* rio = streamGetRio(stream);
  if (rerror(rio) != 0 || reof(rio) != 0) return Line::kTruncated;
  return Line::kNul;
}

constexpr size_t kNoColon = SIZE_MAX;

// What one look at a head line found. The line is the bytes up to its first
// line feed, which it includes.
struct LineScan {
  size_t length = 0;
  size_t colon = kNoColon;        // offset of the first ':'
  bool malformed = false;         // a NUL, or a CR other than the one right before the line feed
  bool blankBeforeColon = false;  // a blank or tab before the first colon (anywhere without one)
};

// The byte-at-a-time scan from byte `at` on, with what the bytes before it
// held: for the data's last bytes, too few for a block, and the whole scan
// where there are no vector instructions. False when the bytes up to n hold
// no line feed.
bool scanLineBytes(const char* p, size_t at, size_t n, size_t colon, bool malformed, bool blank, LineScan* scan) {
  for (size_t i = at; i < n; ++i) {
    const char c = p[i];
    if (c == '\n') {
      scan->length = i + 1;
      scan->colon = colon;
      scan->malformed = malformed;
      scan->blankBeforeColon = blank;
      return true;
    }
    if (c == '\r') {
      if (i + 1 < n && p[i + 1] != '\n') malformed = true;
    } else if (c == '\0') {
      malformed = true;
    } else if (c == ':') {
      if (colon == kNoColon) colon = i;
    } else if (isBlankOrTab(c) && colon == kNoColon) {
      blank = true;
    }
  }
  return false;
}

#if defined(__SSE2__)
// The first colon among a block's bytes within mask, and the blanks and tabs
// before it, while no colon was found in the blocks before.
inline void findColon(__m128i bytes, unsigned mask, size_t at, size_t* colonAt, unsigned* blankBeforeColon) {
  const unsigned colons = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(':')))) & mask;
  const unsigned blanks = static_cast<unsigned>(_mm_movemask_epi8(
      _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t')))));
  *blankBeforeColon |= blanks & (colons != 0 ? (colons & (0u - colons)) - 1 : mask);
  if (colons != 0) *colonAt = at + static_cast<unsigned>(__builtin_ctz(colons));
}
#endif

// One pass over a head line instead of a search per question: its end, a NUL
// or bare CR, its colon and a blank before it, sixteen bytes a step; the
// data's last bytes, fewer than sixteen, one at a time, so that nothing past
// the data is read. False when the n bytes hold no line feed.
bool scanLine(const char* p, size_t n, LineScan* scan) {
#if defined(__SSE2__)
  size_t colonAt = kNoColon;
  unsigned bad = 0;           // a CR or NUL in the blocks before, their last bytes aside
  unsigned badLastByte = 0;   // the last byte of the block before is a CR or NUL
  unsigned blankBeforeColon = 0;
  size_t at = 0;
  // Bit k of each mask stands for byte at + k.
  for (; n - at >= 16; at += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const unsigned lfBits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))));
    const unsigned badBits = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(bytes, _mm_setzero_si128()))));
    if (lfBits == 0) {
      if (colonAt == kNoColon) findColon(bytes, 0xffffu, at, &colonAt, &blankBeforeColon);
      bad |= badLastByte | (badBits & 0x7fffu);
      badLastByte = badBits >> 15;
      continue;
    }
    const unsigned lfAt = static_cast<unsigned>(__builtin_ctz(lfBits));
    const unsigned inLine = (1u << lfAt) - 1;
    if (colonAt == kNoColon) findColon(bytes, inLine, at, &colonAt, &blankBeforeColon);
    // The CR right before the line feed is the line's ending, in this block
    // or as the last byte of the one before.
    const size_t lfPos = at + lfAt;
    const bool crEnding = lfPos > 0 && p[lfPos - 1] == '\r';
    const unsigned ending = crEnding && lfAt > 0 ? 1u << (lfAt - 1) : 0;
    const unsigned lastByte = crEnding && lfAt == 0 ? 0 : badLastByte;
    scan->length = lfPos + 1;
    scan->colon = colonAt;
    scan->malformed = (bad | lastByte | (badBits & inLine & ~ending)) != 0;
    scan->blankBeforeColon = blankBeforeColon != 0;
    return true;
  }
  if (at == n) return false;
  // A CR that ended the last block is bare unless a line feed comes next.
  const bool malformed = bad != 0 || (badLastByte != 0 && (p[at - 1] != '\r' || p[at] != '\n'));
  return scanLineBytes(p, at, n, colonAt, malformed, blankBeforeColon != 0, scan);
#else
  return scanLineBytes(p, 0, n, kNoColon, false, false, scan);
#endif
}

// The next head line where the Rio holds it whole (an empty buffer is
// filled first, so that the head's first line, and the rest with it, is read
// in place too): scanned there and taken without a copy. False when it does
// not lie whole there, with nothing consumed.
inline bool takeLineInPlace(Rio* rio, char** line, LineScan* scan) {
  char* data = nullptr;
  int available = rbufferedInPlace(rio, &data);
  if (available == 0 && rfillIfEmpty(rio) != 0) available = rbufferedInPlace(rio, &data);
  if (available == 0 || !scanLine(data, static_cast<size_t>(std::min(available, kLineSize - 1)), scan)) return false;
  rconsume(rio, static_cast<int>(scan->length));
  *line = data;
  return true;
}

// Reads one head line: in place where the Rio holds it whole, else copied
// into buffer by readLine. *line is where it is; a complete line comes with
// its scan.
inline Line readHeadLine(Stream* stream, char* buffer, char** line, size_t* length, LineScan* scan) {
  if (takeLineInPlace(streamGetRio(stream), line, scan)) {
    *length = scan->length;
    return Line::kComplete;
  }
  *line = buffer;
  const Line kind = readLine(stream, buffer, kLineSize, length);
  if (kind == Line::kComplete) scanLine(buffer, *length, scan);
  return kind;
}

// A chunk-size line must end with CRLF and hold no other CR.
bool endsWithCrlfOnly(const char* line, size_t length) {
  if (length < 2 || line[length - 1] != '\n' || line[length - 2] != '\r') return false;
  return std::memchr(line, '\r', length - 2) == nullptr;
}

// The length of a scanned line's ending: 2 for CRLF, 1 for a lone LF (old
// servers send it, and the line is rebuilt before it goes on).
size_t headLineEnd(const char* line, size_t length) { return length >= 2 && line[length - 2] == '\r' ? 2 : 1; }

// Reads a whole header line into *lineOut (in place in the Rio, the 8 KB buffer,
// or a 100 KB one from the pool when longer) and cuts its line ending;
// *lineLength is what is left, *scan what it holds. A NUL or a CR inside is
// refused: parsers on the way read such a line differently. Returns 1 for a
// line, 0 with the response's error set.
int readHeaderLine(HTResponse* response, Stream* stream, char* buffer, char** lineOut, size_t* lineLength,
                   LineScan* scan) {
  size_t length = 0;
  char* line = nullptr;
  Line kind = readHeadLine(stream, buffer, &line, &length, scan);
  if (kind == Line::kLong) {
    char* big = static_cast<char*>(mpoolAlloc(response->pool, kLongLineSize));
    if (big == nullptr) {
      response->hasError = 1;
      response->errorCode = kHTAllocationFailure;
      QX_LOG(ERROR, "lib_htresponse: htresponseRead: Failed to allocate memory");
      return 0;
    }
    std::memcpy(big, buffer, length + 1);
    size_t rest = 0;
    kind = readLine(stream, big + length, static_cast<int>(kLongLineSize - length), &rest);
    if (kind == Line::kNone) kind = Line::kTruncated;
    length += rest;
    line = big;
    if (kind == Line::kLong) {
      response->hasError = 1;
      response->errorCode = kHTInvalidFormat;
      QX_LOG(WARNING, "lib_htresponse: htresponseRead: Response header exceeds 100k limit");
      return 0;
    }
    if (kind == Line::kComplete) scanLine(big, length, scan);
  }
  if (kind == Line::kNone || kind == Line::kTruncated) {
    response->hasError = 1;
    response->errorCode = kHTReadFailed;
    QX_LOG(ERROR, "lib_htresponse: htresponseRead: The connection ended inside the response headers");
    return 0;
  }
  if (kind == Line::kNul || scan->malformed) {
    response->hasError = 1;
    response->errorCode = kHTInvalidFormat;
    QX_LOG(ERROR, "lib_htresponse: htresponseRead: Malformed response header line (bare CR, or NUL)");
    return 0;
  }
  const size_t end = headLineEnd(line, length);
  line[length - end] = '\0';
  *lineOut = line;
  *lineLength = length - end;
  return 1;
}

// The chunk-size line without its CRLF: optional blanks, hexadecimal digits,
// then nothing, blanks or a ";" extension. False for anything else and for
// sizes above kHTMaxChunkSize.
bool parseChunkSize(const char* line, uint64_t* size, bool* tooLarge) {
  *tooLarge = false;
  const char* p = line;
  while (isBlankOrTab(*p)) ++p;
  uint64_t value = 0;
  int digits = 0;
  for (;; ++p, ++digits) {
    int d;
    if (*p >= '0' && *p <= '9')
      d = *p - '0';
    else if (*p >= 'a' && *p <= 'f')
      d = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F')
      d = *p - 'A' + 10;
    else
      break;
    if (value > (UINT64_MAX >> 4)) {
      *tooLarge = true;
      return false;
    }
    value = (value << 4) | static_cast<uint64_t>(d);
  }
  if (digits == 0) return false;
  while (isBlankOrTab(*p)) ++p;
  if (*p != '\0' && *p != ';') return false;
  if (value > kHTMaxChunkSize) {
    *tooLarge = true;
    return false;
  }
  *size = value;
  return true;
}

void setError(HTResponse* response, int code) {
  response->hasError = 1;
  response->errorCode = code;
}

bool bodyless(int status) { return status == 204 || status == 304 || (status >= 100 && status <= 199); }

// Whether the app server keeps the connection open after this response.
bool allowsKeepAlive(const char* protocol, bool sawClose, bool sawKeepAlive) {
  if (sawClose) return false;
  if (sameName(protocol, "HTTP/1.1")) return true;
  return sameName(protocol, "HTTP/1.0") && sawKeepAlive;
}

}  // namespace

int htStatusLineParse(char* line, char** protocol, int* status, char** reason) {
  *protocol = nullptr;
  *reason = nullptr;
  *status = 0;
  char* p = line;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '\0') return 0;
  *protocol = p;
  while (*p != '\0' && !isBlankOrTab(*p)) ++p;
  char* protocolEnd = p;
  while (isBlankOrTab(*p)) ++p;
  int value = 0;
  int digits = 0;
  while (*p >= '0' && *p <= '9' && digits < 9) {
    value = value * 10 + (*p - '0');
    ++p;
    ++digits;
  }
  int fields = 1;
  if (digits > 0 && (*p == '\0' || isBlankOrTab(*p))) {
    *status = value;
    fields = 2;
    while (isBlankOrTab(*p)) ++p;
    if (*p != '\0') {
      *reason = p;
      fields = 3;
    }
  }
  *protocolEnd = '\0';
  return fields;
}

namespace {

// The tokens of a Connection header this reader acts on, in one pass.
void connectionTokens(const char* value, bool* close, bool* keepAlive) {
  size_t length = 0;
  for (const char* start; (start = headerListNextToken(&value, &length)) != nullptr;) {
    if (length == 5 && strncasecmp(start, "close", 5) == 0)
      *close = true;
    else if (length == 10 && strncasecmp(start, "keep-alive", 10) == 0)
      *keepAlive = true;
  }
}

// Appends a header of known lengths, as long as the slots allow. With line,
// name and value lie in it as read (the name at its start, the value after
// it): both are copied in one piece. Inline: the reader stores one a line.
inline bool storeHeader(HTResponse* response, const char* name, size_t nameLength, const char* value,
                        size_t valueLength, const char* line = nullptr) {
  if (response->headerCount >= response->maxHeaders) {
    QX_LOG(DEBUG,
           "lib_htrequest: htresponseSetHeader: maximum number of response headers allowed has been reached. "
           "Ignoring the rest");
    return false;
  }
  if (!htheaderSlotsMakeRoom(response->pool, &response->headers, &response->headerCapacity, response->headerCount,
                             response->maxHeaders))
    return false;
  HTHeader* header = line != nullptr ? htheaderCreateFromLine(response->pool, line, nameLength, value, valueLength)
                                      : htheaderCreateN(response->pool, name, nameLength, value, valueLength);
  if (header == nullptr) return false;
  response->headers[response->headerCount++] = header;
  return true;
}

}  // namespace

HTResponse* htresponseCreate(MPool* pool, int maxHeaders) {
  HTResponse* response = static_cast<HTResponse*>(mpoolAlloc(pool, sizeof(HTResponse)));
  const int slots = std::clamp(maxHeaders, 0, kHTMaxHeaderSlots);
  const int capacity = std::min(slots, kHTInitialHeaderSlots);
  HTHeader** headers = response != nullptr ? htheaderSlotsCreate(pool, capacity) : nullptr;
  if (headers == nullptr) {
    QX_LOG(ERROR, "lib_htresponse: htresponseCreate: Failed to create the response");
    return nullptr;
  }
  std::memset(response, 0, sizeof *response);
  response->pool = pool;
  response->headers = headers;
  response->headerCapacity = capacity;
  response->maxHeaders = slots;
  htresponseInit(response);
  return response;
}

void htresponseInit(HTResponse* response) {
  response->protocol = const_cast<char*>(kDefaultProtocol);
  response->status = 200;
  response->reason = const_cast<char*>(kDefaultReason);
  response->contentLength = -1;
  response->remaining = -1;
  response->errorCode = 0;
  response->hasError = 0;
  response->chunked = 0;
  for (int i = 0; i < response->headerCount; ++i) response->headers[i] = nullptr;
  response->headerCount = 0;
  response->keepAlive = 0;
  response->bodyComplete = 0;
  response->chunkRemaining = 0;
  response->stream = nullptr;
}

int htresponseSetHeader(HTResponse* response, const char* name, const char* value) {
  if (name == nullptr) return 0;
  if (value == nullptr) {
    QX_LOG(DEBUG, "lib_htresponse: htresponseSetHeader: removing header name |%s| from response |%x|", name,
           logId(response));
    const size_t nameLength = std::strlen(name);
    int kept = 0;
    for (int i = 0; i < response->headerCount; ++i)
      if (!isHeader(response->headers[i], name, nameLength)) response->headers[kept++] = response->headers[i];
    const int removed = response->headerCount - kept;
    for (int i = kept; i < response->headerCount; ++i) response->headers[i] = nullptr;
    response->headerCount = kept;
    return removed;
  }
  return storeHeader(response, name, std::strlen(name), value, std::strlen(value)) ? 1 : 0;
}

const char* htresponseGetHeader(HTResponse* response, const char* name) {
  const size_t nameLength = std::strlen(name);
  for (int i = 0; i < response->headerCount; ++i)
    if (isHeader(response->headers[i], name, nameLength)) return response->headers[i]->value;
  return nullptr;
}

HTHeader* htresponseGetHeaderAt(HTResponse* response, int index) {
  if (index < 0 || index >= response->headerCount) return nullptr;
  return response->headers[index];
}

int htresponseGetStatus(HTResponse* response) { return response->status; }
const char* htresponseGetReason(HTResponse* response) { return response->reason; }
const char* htresponseGetProtocol(HTResponse* response) { return response->protocol; }
int64_t htresponseGetContentLength(HTResponse* response) { return response->contentLength; }
int htresponseGetErrorCode(HTResponse* response) { return response->errorCode; }
int htresponseGetHeaderCount(HTResponse* response) { return response->headerCount; }

namespace {

// Interim answers (1xx but 101) read past before the final one; a server that
// sends more is not answering.
constexpr int kMostInterimAnswers = 16;

bool isInterim(int status) { return status >= 100 && status <= 199 && status != 101; }

// What a folded line (one that starts with a blank or tab) continues.
struct Fold {
  enum Kind { kNothing, kHeader, kDropped } kind = kNothing;
  HTHeader* header = nullptr;
  size_t capacity = 0;   // of header->value once it was moved for joining
  size_t length = 0;
};

// Appends a folded line, its leading blank kept, to the header it continues.
// Folds of one head share the long-line limit, so that a server cannot make
// the joins grow without bound.
int continueHeader(HTResponse* response, Fold* fold, const char* line, size_t* foldedBytes) {
  if (fold->kind == Fold::kDropped) return 1;
  if (fold->kind == Fold::kNothing) {
    setError(response, kHTInvalidFormat);
    QX_LOG(ERROR, "lib_htresponse: htresponseRead: Folded response header line continues no header it may");
    return 0;
  }
  HTHeader* header = fold->header;
  QX_LOG(DEBUG, "lib_htresponse: htresponseRead: Multi-line header...%s", htheaderLogValue(header->name, line));
  const size_t add = std::strlen(line);
  if (fold->capacity == 0) fold->length = header->valueLength;
  *foldedBytes += add;
  if (fold->length + add > static_cast<size_t>(kLongLineSize - 1) || *foldedBytes > static_cast<size_t>(kLongLineSize)) {
    setError(response, kHTInvalidFormat);
    QX_LOG(DEBUG, "lib_htresponse: htresponseRead: Response header exceeds 100k limit");
    return 0;
  }
  if (fold->length + add + 1 > fold->capacity) {
    const size_t capacity = std::min<size_t>(std::max<size_t>(2 * (fold->length + add + 1), 256), kLongLineSize);
    char* joined = static_cast<char*>(mpoolAlloc(response->pool, capacity));
    if (joined == nullptr) {
      setError(response, kHTAllocationFailure);
      QX_LOG(ERROR, "lib_htresponse: htresponseRead: Failed to allocate memory");
      return 0;
    }
    std::memcpy(joined, header->value, fold->length + 1);
    header->value = joined;
    fold->capacity = capacity;
  }
  std::memcpy(header->value + fold->length, line, add + 1);
  fold->length += add;
  header->valueLength = fold->length;
  return 1;
}

// Reads one head, status line and headers, into the response (reset by the
// caller). 1 when read, 0 with the error code set.
int readHead(HTResponse* response, Stream* stream) {
  response->stream = stream;
  char buffer[kLineSize];
  size_t length = 0;
  char* statusLine = nullptr;
  LineScan scan;
  const Line kind = readHeadLine(stream, buffer, &statusLine, &length, &scan);
  if (kind == Line::kNone || kind == Line::kTruncated) {
    setError(response, kHTReadFailed);
    return 0;
  }
  if (kind != Line::kComplete || scan.malformed) {
    setError(response, kHTInvalidFormat);
    QX_LOG(ERROR, "lib_htresponse: htresponseRead: Malformed status line (bare CR, NUL, or too long)");
    return 0;
  }
  const size_t end = headLineEnd(statusLine, length);
  statusLine[length - end] = '\0';
  QX_LOG(DETAIL, "   %s", statusLine);
  char* protocol = nullptr;
  char* reason = nullptr;
  int status = 0;
  const int fields = htStatusLineParse(statusLine, &protocol, &status, &reason);
  if (fields < 3) {
    QX_LOG(ERROR, "lib_htresponse: htresponseRead: Response code %d received. Error occured in reading response %d.",
           status, fields);
    setError(response, kHTInvalidFormat);
    return 0;
  }
  // Protocol and reason both lie in the status line (the protocol cut by the
  // parse): the line is copied once and both point into the copy.
  const size_t statusLength = length - end;
  char* copy = static_cast<char*>(mpoolAlloc(response->pool, statusLength + 1));
  if (copy == nullptr) {
    setError(response, kHTAllocationFailure);
    QX_LOG(ERROR, "lib_htresponse: htresponseRead: Failed to allocate memory");
    return 0;
  }
  std::memcpy(copy, statusLine, statusLength + 1);
  response->protocol = copy + (protocol - statusLine);
  response->reason = copy + (reason - statusLine);
  response->status = status;

  bool sawClose = false;
  bool sawKeepAlive = false;
  bool sawTransferEncoding = false;
  Fold fold;
  size_t foldedBytes = 0;
  const bool logLines = logFor(LOG_DETAIL) != nullptr;
  for (;;) {
    char* line = nullptr;
    size_t lineLength = 0;
    if (!readHeaderLine(response, stream, buffer, &line, &lineLength, &scan)) return 0;
    // A read line holds no CR, LF or NUL: only one that starts with a blank
    // can be all blanks.
    if (lineLength == 0 || (isBlankOrTab(line[0]) && isBlankLine(line))) break;
    if (isBlankOrTab(line[0])) {
      if (!continueHeader(response, &fold, line, &foldedBytes)) return 0;
      continue;
    }
    fold = Fold{};
    if (logLines) htheaderLogLine(line);
    if (scan.colon == kNoColon) {
      setError(response, kHTInvalidFormat);
      QX_LOG(ERROR, "lib_htresponse: htresponseRead: Response header line without a colon");
      return 0;
    }
    char* colon = line + scan.colon;
    const size_t nameLength = scan.colon;
    if (nameLength == 0 || scan.blankBeforeColon) {
      setError(response, kHTInvalidFormat);
      QX_LOG(ERROR, "lib_htresponse: htresponseRead: Malformed response header name");
      return 0;
    }
    *colon = '\0';
    const char* name = line;
    char* value = colon + 1;
    while (isBlankOrTab(*value)) ++value;
    const size_t valueLength = static_cast<size_t>(line + lineLength - value);

    // The framing and connection headers act as they are read; a fold of
    // one of them is refused rather than read two ways. Names are told by
    // their length first: most headers are none of these.
    const bool isConnection = nameLength == 10 && sameName(name, "Connection");
    const bool isLength = nameLength == 14 && sameName(name, "Content-Length");
    const bool isTransferEncoding = nameLength == 17 && sameName(name, "Transfer-Encoding");
    if (isConnection) {
      bool close = false;
      connectionTokens(value, &close, &sawKeepAlive);
      if (close) {
        sawClose = true;
        streamSetCloseOnEnd(stream, 1);
      }
      continue;
    }
    const bool stored = storeHeader(response, name, nameLength, value, valueLength, line);
    if (isLength) {
      if (status == 304) {
        htresponseSetHeader(response, "Content-Length", nullptr);
        continue;
      }
      int64_t contentLength = 0;
      if (!parseDigits64(value, &contentLength) ||
          (response->contentLength >= 0 && response->contentLength != contentLength)) {
        setError(response, kHTInvalidFormat);
        QX_LOG(ERROR, "lib_htresponse: htresponseRead: Invalid or conflicting Content-Length |%s|", value);
        return 0;
      }
      QX_LOG(DEBUG, "lib_htresponse: htresponseSetContentLength: Setting the content length |%" PRId64 "|",
             contentLength);
      response->contentLength = contentLength;
      response->remaining = contentLength;
    } else if (isTransferEncoding) {
      sawTransferEncoding = true;
      response->chunked = sameName(value, "chunked") ? 1 : 0;
    } else if (stored) {
      fold.kind = Fold::kHeader;
      fold.header = response->headers[response->headerCount - 1];
    } else {
      fold.kind = Fold::kDropped;
    }
  }

  bool framingConflict = false;
  if (sawTransferEncoding && response->contentLength >= 0) {
    // Transfer-Encoding decides the framing; a length beside it is dropped so
    // that nothing downstream frames the body by it.
    framingConflict = true;
    htresponseSetHeader(response, "Content-Length", nullptr);
    response->contentLength = -1;
    response->remaining = -1;
  }
  response->keepAlive = allowsKeepAlive(response->protocol, sawClose, sawKeepAlive) && !framingConflict &&
                                (!sawTransferEncoding || response->chunked)
                            ? 1
                            : 0;
  if (bodyless(status) || response->remaining == 0) response->bodyComplete = 1;
  return 1;
}

enum HeadRead { kHeadFailed = 0, kHeadFinal = 1, kHeadContinue = 2 };

// Reads heads until a final one, dropping interim answers; with
// stopAtContinue a "100 Continue" ends the read instead.
HeadRead readFinalHead(HTResponse* response, Stream* stream, bool stopAtContinue) {
  if (response->readCount > 0) htresponseInit(response);
  ++response->readCount;
  for (int interim = 0;; ++interim) {
    if (!readHead(response, stream)) return kHeadFailed;
    const int status = response->status;
    if (!isInterim(status)) return kHeadFinal;
    if (status == 100 && stopAtContinue) return kHeadContinue;
    if (interim >= kMostInterimAnswers) {
      setError(response, kHTInvalidFormat);
      QX_LOG(ERROR, "lib_htresponse: htresponseRead: More than %d interim answers; no final answer",
             kMostInterimAnswers);
      return kHeadFailed;
    }
    QX_LOG(DEBUG, "lib_htresponse: htresponseRead: Interim answer %d dropped; reading on", status);
    htresponseInit(response);
  }
}

}  // namespace

int htresponseRead(HTResponse* response, Stream* stream) {
  QX_LOG(DETAIL, "lib_htresponse: htresponseRead: Reading the response: %x", logId(response));
  if (readFinalHead(response, stream, false) != kHeadFinal) return 0;
  if (response->status == 503) {
    QX_LOG(ERROR, "lib_htresponse: htresponseRead: Response code %d received; retrying", response->status);
    return 0;
  }
  return 1;
}

int htresponseReadContinue(HTResponse* response, Stream* stream) {
  QX_LOG(DETAIL, "lib_htresponse: htresponseRead: Reading the continue response: %x", logId(response));
  switch (readFinalHead(response, stream, true)) {
    case kHeadContinue:
      htresponseInit(response);
      return kHTContinueReceived;
    case kHeadFinal:
      return kHTContinueFinalAnswer;
    default:
      return kHTContinueFailed;
  }
}

namespace {

// One block of the body into the response's buffer; with asItArrives, what
// the connection has now (waiting only while it has nothing) instead of the
// whole block.
char* contentBlock(HTResponse* response, Stream* stream, int blockSize, int* lengthInOut, bool asItArrives) {
  QX_LOG(DEBUG, "lib_htresponse: htresponseGetContentBlock: Getting the next content block");
  if (blockSize < 1) blockSize = kDefaultBlock;
  if (response->contentBuffer == nullptr) {
    response->contentBuffer = static_cast<char*>(mpoolAlloc(response->pool, static_cast<size_t>(blockSize) + 3));
    if (response->contentBuffer == nullptr) {
      QX_LOG(ERROR, "lib_htresponse: htresponseGetContentBlock: Failed to allocate the content block of %d", blockSize);
      *lengthInOut = -1;
      return nullptr;
    }
    response->bufferCapacity = blockSize;
  }
  int want = *lengthInOut;
  if (want <= 0 || want > response->bufferCapacity) want = response->bufferCapacity;
  int got = asItArrives ? rreadsome(response->contentBuffer, want, streamGetRio(stream))
                        : streamRead(stream, response->contentBuffer, want);
  if (got < 1 || (got < want && !asItArrives)) {
    // Nothing at a clean end of the connection is the end (0), not a failure.
    if (got < 1) got = rerror(streamGetRio(stream)) == 0 && reof(streamGetRio(stream)) != 0 ? 0 : -1;
    QX_LOG(WARNING, "lib_htresponse: htresponseGetContentBlock: Read %d; not expected length of %d", got, want);
  }
  *lengthInOut = got;
  return got > 0 ? response->contentBuffer : nullptr;
}

}  // namespace

char* htresponseGetContentBlock(HTResponse* response, Stream* stream, int blockSize, int* lengthInOut) {
  return contentBlock(response, stream, blockSize, lengthInOut, false);
}

char* htresponseGetChunk(HTResponse* response, Stream* stream, int* lengthOut) {
  QX_LOG(DEBUG, "lib_htresponse: htresponseGetChunk: Getting the next chunk");
  *lengthOut = -1;
  if (response->contentBuffer == nullptr) {
    response->contentBuffer = static_cast<char*>(mpoolAlloc(response->pool, kChunkCapacity + 3));
    if (response->contentBuffer == nullptr) {
      QX_LOG(ERROR, "lib_htresponse: htresponseGetChunk: Failed to allocate the chunk");
      return nullptr;
    }
    response->bufferCapacity = kChunkCapacity;
  }
  if (response->chunkRemaining == 0) {
    char line[kLineSize];
    size_t length = 0;
    Line kind = readLine(stream, line, kLineSize, &length);
    if (kind == Line::kNone || kind == Line::kTruncated) {
      QX_LOG(ERROR, "lib_htresponse: htresponseGetChunk: Failed to read the length of the chunk");
      return nullptr;
    }
    if (kind == Line::kComplete && isBlankLine(line)) {
      QX_LOG(DEBUG, "lib_htresponse: htresponseGetChunk: Extra blank line found; Reading next line");
      kind = readLine(stream, line, kLineSize, &length);
      if (kind == Line::kNone || kind == Line::kTruncated) {
        QX_LOG(ERROR,
               "lib_htresponse: htresponseGetChunk: Failed to read the length of the chunk after extra blank line");
        return nullptr;
      }
    }
    uint64_t size = 0;
    bool tooLarge = false;
    const bool wellFormed = kind == Line::kComplete && endsWithCrlfOnly(line, length);
    if (wellFormed) line[length - 2] = '\0';
    if (!wellFormed || !parseChunkSize(line, &size, &tooLarge)) {
      if (Logger* l = logFor(LOG_ERROR)) {
        if (tooLarge)
          logError(l, "lib_htresponse: htresponseGetChunk: Chunk length out of range: %s", line);
        else
          logError(l, "lib_htresponse: htresponseGetChunk: Failed to scan the chunk length line");
      }
      return nullptr;
    }
    QX_LOG(DEBUG, "lib_htresponse: htresponseGetChunk: Chunk length hex: %s -> %" PRIu64, line, size);
    if (size == 0) {
      QX_LOG(DEBUG, "lib_htresponse: htresponseGetChunk: Read 0 chunk length so we are done");
      *lengthOut = 0;
      return nullptr;
    }
    response->chunkRemaining = static_cast<int64_t>(size);
  }

  // A chunk is handed out in pieces of at most the buffer's capacity; the
  // piece that ends it takes its CRLF along (the buffer has room for it).
  const int piece = static_cast<int>(std::min<int64_t>(response->chunkRemaining, response->bufferCapacity));
  const bool last = piece == response->chunkRemaining;
  const int want = piece + (last ? 2 : 0);
  const int got = streamRead(stream, response->contentBuffer, want);
  if (got != want) {
    QX_LOG(DEBUG, "lib_htresponse: htresponseGetChunk: Didn't read the full chunk %d", piece);
    QX_LOG(ERROR, "lib_htresponse: htresponseGetChunk: The connection ended inside a chunk");
    return nullptr;
  }
  if (last && (response->contentBuffer[piece] != '\r' || response->contentBuffer[piece + 1] != '\n')) {
    QX_LOG(ERROR, "lib_htresponse: htresponseGetChunk: Chunk data not followed by CRLF");
    return nullptr;
  }
  response->chunkRemaining -= piece;
  *lengthOut = piece;
  return response->contentBuffer;
}

int htresponseDestroyChunkedFooters(HTResponse* response, Stream* stream) {
  QX_LOG(DEBUG, "lib_htresponse: htresponseDestroyChunkedFooters: Destroying the chunked footers");
  char line[kLineSize];
  bool ended = false;
  // Trailers are dropped; a server cannot keep this loop going beyond one
  // header block's worth of lines.
  for (int i = 0; i <= kHTMaxHeaderSlots && !ended; ++i) {
    size_t length = 0;
    Line kind = readLine(stream, line, kLineSize, &length);
    bool longLine = false;
    while (kind == Line::kLong) {
      longLine = true;
      kind = readLine(stream, line, kLineSize, &length);
    }
    if (kind != Line::kComplete) break;
    // The tail of a long line is never the empty line that ends the
    // trailers, however blank it looks.
    ended = !longLine && isBlankLine(line) != 0;
  }
  if (ended && rerror(streamGetRio(stream)) == 0) response->bodyComplete = 1;
  flushStream(stream);
  return 1;
}

char* htresponseReadBody(HTResponse* response, Stream* stream, int maxBlock, int* lengthInOut) {
  if (bodyless(response->status)) {
    QX_LOG(DEBUG, "lib_htresponse: htresponseReadBody: No response body to read");
    *lengthInOut = 0;
    flushStream(stream);
    return nullptr;
  }
  if (response->hasError) {
    *lengthInOut = -1;
    return nullptr;
  }
  const int block = maxBlock > 0 ? maxBlock : kDefaultBlock;
  if (response->chunked) {
    if (response->bodyComplete) {
      *lengthInOut = 0;
      return nullptr;
    }
    char* piece = htresponseGetChunk(response, stream, lengthInOut);
    if (piece != nullptr) return piece;
    if (*lengthInOut == 0) {
      htresponseDestroyChunkedFooters(response, stream);
      if (response->bodyComplete) return nullptr;
      QX_LOG(ERROR, "lib_htresponse: htresponseReadBody: The connection ended inside the chunked trailers");
    }
    setError(response, kHTReadFailed);
    *lengthInOut = -1;
    return nullptr;
  }
  if (response->remaining < 0) {
    // Up to the end of the connection, which never leaves it reusable.
    char* piece = htresponseGetContentBlock(response, stream, block, lengthInOut);
    if (*lengthInOut < 0) setError(response, kHTReadFailed);
    return piece;
  }
  if (response->remaining < 1) {
    *lengthInOut = 0;
    return nullptr;
  }
  int length = static_cast<int>(std::min<int64_t>(response->remaining, block));
  // No piece of this body is longer than the first: a short body's buffer
  // fits in the pool's block instead of taking a block of its own.
  char* piece = htresponseGetContentBlock(response, stream, length, &length);
  if (piece == nullptr) {
    QX_LOG(ERROR, "lib_htresponse: htresponseReadBody: The body ended %" PRId64 " bytes before its length",
           response->remaining);
    setError(response, kHTReadFailed);
    *lengthInOut = -1;
    return nullptr;
  }
  response->remaining -= length;
  if (response->remaining == 0) response->bodyComplete = 1;
  *lengthInOut = length;
  return piece;
}

char* htresponseReadBodyAsItArrives(HTResponse* response, Stream* stream, int maxBlock, int* lengthInOut) {
  if (bodyless(response->status) || response->hasError || response->chunked || response->remaining >= 0)
    return htresponseReadBody(response, stream, maxBlock, lengthInOut);
  // Allocated as htresponseGetContentBlock would, so either may follow.
  *lengthInOut = 0;
  char* piece = contentBlock(response, stream, maxBlock > 0 ? maxBlock : kDefaultBlock, lengthInOut, true);
  if (*lengthInOut < 0) setError(response, kHTReadFailed);
  return piece;
}

int htresponseFirstPieceBuffered(const HTResponse* response, int maxBlock) {
  if (bodyless(response->status) || response->remaining == 0) return 1;
  if (response->hasError || response->chunked || response->remaining < 0 || response->stream == nullptr) return 0;
  const int64_t block = maxBlock > 0 ? maxBlock : kDefaultBlock;
  const int64_t first = std::min<int64_t>(response->remaining, block);
  const Rio* rio = streamGetRio(response->stream);
  // A large first piece is rarely all in the read buffer, but it has often
  // arrived with the head: then it is read at once, and a head sent alone
  // would cost the browser's connection a small packet of its own.
  return rbuffered(rio) >= first || rarrived(rio) >= first ? 1 : 0;
}
