// The app-server response reader over a real Stream: the input's first byte
// chooses the body block size and the Rio's read buffer (its own size, or
// for one value in eight a buffer of 1 to 32 bytes, which cuts lines across
// reads), the rest is what the app server sends on one connection (written
// whole into a socketpair, then shut down). The read buffer is allocated at
// exactly its size, so that a scan beyond a full buffer's data is caught.
// Responses are read one after the other while the connection is reported
// reusable, as a transport's idle queue would reuse it. Checked: every line of
// an accepted head is well formed and its headers are the ones a plain
// reading of its lines gives; no more body bytes than input; a reusable
// response ended exactly at its framing end (a length body is the bytes right
// after its header block, a chunked one ends with its blank line); a body
// running to the end of the connection is never reusable.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/connection.h"
#include "foundation/mpool.h"
#include "fuzz_input.h"
#include "http/htresponse.h"
#include "http/stream.h"

namespace {

// Fits a socketpair's buffer, so writing it all before reading never blocks.
constexpr size_t kMaxInput = 64 * 1024;
constexpr int kMaxResponses = 16;
constexpr int kMaxHeaders = 64;

// Input bytes the reader has taken: what neither the socket nor the Rio's
// buffer still holds.
size_t consumed(Stream* stream, size_t total) {
  int queued = 0;
  FUZZ_CHECK(ioctl(streamGetSocket(stream), FIONREAD, &queued) == 0);
  Rio* rio = streamGetRio(stream);
  const size_t buffered = static_cast<size_t>(rio->readEnd - rio->readPos);
  FUZZ_CHECK(static_cast<size_t>(queued) + buffered <= total);
  return total - static_cast<size_t>(queued) - buffered;
}

bool endsWith(const std::string& text, size_t end, const char* tail) {
  const size_t n = std::strlen(tail);
  return end >= n && text.compare(end - n, n, tail) == 0;
}

bool bodyless(int status) { return status == 204 || status == 304 || (status >= 100 && status <= 199); }

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The next line from *pos, line feed included; false without one.
bool nextLine(const std::string& in, size_t* pos, std::string_view* line) {
  const size_t lf = in.find('\n', *pos);
  if (lf == std::string::npos) return false;
  *line = std::string_view(in).substr(*pos, lf + 1 - *pos);
  *pos = lf + 1;
  return true;
}

// A plain decoding of a chunked body starting at pos, with the leniencies
// the reader allows (one blank line before a size line, blanks and an
// extension around the size); *end is where its last trailer line ends.
bool referenceChunked(const std::string& in, size_t pos, std::string* body, size_t* end) {
  for (;;) {
    std::string_view line;
    if (!nextLine(in, &pos, &line)) return false;
    if (blank(line) && !nextLine(in, &pos, &line)) return false;
    if (line.size() < 2 || line[line.size() - 2] != '\r' || line.find_first_of(std::string_view("\r\0", 2)) < line.size() - 2)
      return false;
    size_t i = line.find_first_not_of(" \t");
    uint64_t size = 0;
    int digits = 0;
    for (; i < line.size() - 2 && std::isxdigit(static_cast<unsigned char>(line[i])); ++i, ++digits) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
      size = size * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      if (size > kHTMaxChunkSize) return false;
    }
    i = line.find_first_not_of(" \t", i);
    if (digits == 0 || (i != line.size() - 2 && line[i] != ';')) return false;
    if (size == 0) break;
    if (size > in.size() - pos || in.size() - pos - size < 2 || in.compare(pos + size, 2, "\r\n") != 0) return false;
    body->append(in, pos, size);
    pos += size + 2;
  }
  for (;;) {
    std::string_view line;
    if (!nextLine(in, &pos, &line) || line.find('\0') != std::string_view::npos) return false;
    if (blank(line)) break;
  }
  *end = pos;
  return true;
}

bool sameName(std::string_view a, const char* b) {
  return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// The line without its ending (CRLF or a lone LF).
std::string_view withoutEnding(std::string_view line) {
  line.remove_suffix(line.size() >= 2 && line[line.size() - 2] == '\r' ? 2 : 1);
  return line;
}

// The final head of an accepted answer, the bytes [start, headerEnd) of the
// input (interim heads before it): each of its lines is well formed, and its
// headers are what a plain reading of the lines gives, in order.
void checkHead(const std::string& in, size_t start, size_t headerEnd, HTResponse* response) {
  std::vector<std::string_view> lines;
  for (size_t pos = start; pos < headerEnd;) {
    std::string_view line;
    FUZZ_CHECK(nextLine(in, &pos, &line) && pos <= headerEnd);
    FUZZ_CHECK(line.find('\0') == std::string_view::npos);
    const size_t cr = line.find('\r');
    FUZZ_CHECK(cr == std::string_view::npos || cr == line.size() - 2);
    // A blank line ends a head; the next line starts the next head.
    if (blank(line) && !lines.empty()) {
      if (pos < headerEnd) lines.clear();
      continue;
    }
    lines.push_back(line);
  }
  struct Header {
    std::string_view name;
    std::string value;
  };
  std::vector<Header> headers;
  bool transferEncoding = false;
  bool dropped = false;  // the last header found no slot; its folds go with it
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = withoutEnding(lines[i]);
    if (line[0] == ' ' || line[0] == '\t') {
      FUZZ_CHECK(dropped || !headers.empty());
      if (!dropped) headers.back().value.append(line);
      continue;
    }
    const size_t colon = line.find(':');
    FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
    const std::string_view name = line.substr(0, colon);
    FUZZ_CHECK(name.find_first_of(" \t") == std::string_view::npos);
    std::string_view value = line.substr(colon + 1);
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    if (sameName(name, "Transfer-Encoding")) transferEncoding = true;
    if (sameName(name, "Connection")) continue;
    dropped = headers.size() >= kMaxHeaders;
    if (!dropped) headers.push_back({name, std::string(value)});
  }
  // Removing the lengths of a 304 frees slots while the head is read: where
  // the limit was reached, what follows is not compared.
  if (dropped || headers.size() >= kMaxHeaders) return;
  if (htresponseGetStatus(response) == 304 || transferEncoding) {
    std::vector<Header> kept;
    for (Header& h : headers)
      if (!sameName(h.name, "Content-Length")) kept.push_back(std::move(h));
    headers.swap(kept);
  }
  FUZZ_CHECK(htresponseGetHeaderCount(response) == static_cast<int>(headers.size()));
  for (size_t i = 0; i < headers.size(); ++i) {
    const HTHeader* h = htresponseGetHeaderAt(response, static_cast<int>(i));
    FUZZ_CHECK(std::string_view(h->name, h->nameLength) == headers[i].name && h->name[h->nameLength] == '\0');
    FUZZ_CHECK(std::string_view(h->value, h->valueLength) == headers[i].value && h->value[h->valueLength] == '\0');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0 || size - 1 > kMaxInput) return 0;
  // 0 is the reader's default block; otherwise small blocks split bodies.
  const int maxBlock = data[0] % 8 == 0 ? 0 : 1 + data[0] / 2;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = write(fds[1], input.data() + written, input.size() - written);
    FUZZ_CHECK(n > 0);
    written += static_cast<size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);
  close(fds[1]);

  MPool* pool = mpoolCreate();
  int rc = -1;
  Stream* stream = openStream(fds[0], 1, nullptr, &rc);
  FUZZ_CHECK(stream != nullptr && rc == kStreamOpened);
  Rio* rio = streamGetRio(stream);
  const int bufferSize = data[0] % 8 == 7 ? 1 + data[0] / 8 : kRioBufferSize;
  std::free(rio->readBuffer);
  rio->readBuffer = static_cast<char*>(std::malloc(static_cast<size_t>(bufferSize)));
  FUZZ_CHECK(rio->readBuffer != nullptr);
  rio->bufferSize = bufferSize;
  HTResponse* response = htresponseCreate(pool, kMaxHeaders);
  FUZZ_CHECK(response != nullptr);

  size_t delivered = 0;
  size_t start = 0;  // where the current response begins in the input
  for (int r = 0; r < kMaxResponses; ++r) {
    if (!htresponseRead(response, stream)) break;
    const size_t headerEnd = consumed(stream, input.size());
    // The header block ends with a blank line ended by CRLF or a lone LF
    // (the reader takes blanks and tabs before it as blank too).
    FUZZ_CHECK(headerEnd > start && endsWith(input, headerEnd, "\n"));
    const size_t lastLine = input.rfind('\n', headerEnd - 2);
    FUZZ_CHECK(lastLine != std::string::npos && lastLine >= start &&
               blank(std::string_view(input).substr(lastLine + 1, headerEnd - lastLine - 1)));
    checkHead(input, start, headerEnd, response);

    std::string body;
    int length = 0;
    // Each piece delivers at least one byte, so this ends within the input.
    for (size_t i = 0; i <= input.size() + 1; ++i) {
      char* piece = htresponseReadBody(response, stream, maxBlock, &length);
      if (piece == nullptr || length <= 0) break;
      FUZZ_CHECK(response->chunked || maxBlock == 0 || length <= maxBlock);
      body.append(piece, static_cast<size_t>(length));
    }
    delivered += body.size();
    FUZZ_CHECK(delivered <= input.size());
    const size_t end = consumed(stream, input.size());
    FUZZ_CHECK(body.size() <= end - headerEnd);

    const int status = htresponseGetStatus(response);
    const int64_t contentLength = htresponseGetContentLength(response);
    const bool byLength = !response->chunked && contentLength >= 0 && !bodyless(status);
    if (length == 0 && byLength) {
      FUZZ_CHECK(body.size() == static_cast<size_t>(contentLength));
      FUZZ_CHECK(input.compare(headerEnd, body.size(), body) == 0);
    }
    if (!queltaStreamMayBeReused(response, stream)) break;
    // Bodyless and chunked responses end by dropping the Rio's read-ahead
    // (the connection is clean between two requests), so the next response
    // cannot be placed in the input: they end the connection's run.
    if (bodyless(status)) {
      FUZZ_CHECK(body.empty());
      break;
    }
    if (response->chunked) {
      std::string expected;
      size_t framingEnd = 0;
      FUZZ_CHECK(referenceChunked(input, headerEnd, &expected, &framingEnd));
      FUZZ_CHECK(body == expected);
      // The read-ahead dropped at the end is at most one Rio buffer.
      FUZZ_CHECK(framingEnd <= end && end - framingEnd <= static_cast<size_t>(kRioBufferSize));
      break;
    }
    FUZZ_CHECK(byLength && end == headerEnd + static_cast<size_t>(contentLength));
    start = end;
  }

  destroyStream(stream);
  mpoolDestroy(pool);
  return 0;
}
