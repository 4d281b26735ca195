/*
 * Sends one fixed-form GET and flushes it, then reads the status line, the head up to its blank
 * line and exactly Content-Length bytes of body. An early return leaves ok false, with what was
 * read so far still in the reply.
 */
#include "support/stream_get.h"

#include <cstdlib>

#include "http/rio.h"

StreamReply streamGet(Stream* stream, const std::string& path) {
  StreamReply r;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: app\r\n\r\n";
  if (streamWriteString(stream, request.c_str(), static_cast<int>(request.size())) < 0) return r;
  rflush(streamGetRio(stream));
  char line[1024];
  if (streamReadLine(stream, line, sizeof line) == nullptr) return r;
  r.status = line;
  long length = -1;
  while (streamReadLine(stream, line, sizeof line) != nullptr) {
    const std::string h = line;
    if (h == "\r\n") break;
    // 15 is the length of "Content-Length:"; strtol skips the blank that follows.
    if (h.rfind("Content-Length:", 0) == 0) length = std::strtol(h.c_str() + 15, nullptr, 10);
  }
  if (length < 0) return r;
  r.body.resize(static_cast<size_t>(length));
  if (length > 0 && streamRead(stream, r.body.data(), static_cast<int>(length)) != length) return r;
  r.ok = true;
  return r;
}
