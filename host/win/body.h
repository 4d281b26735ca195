// A request body as its framing gives it (Content-Length or chunked), read
// from the connection piece by piece with the browser's waits bounded. What
// the browser gets wrong ends the body with the status to answer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "connection.h"
#include "request_head.h"

namespace qrvwin {

class BodyReader {
 public:
  BodyReader(Connection* connection, const RequestHead& head, uint64_t maxBytes);

  // Up to size bytes of the body: their count, 0 at its end, -1 when it
  // failed (errorStatus() says how: 400 bad chunking, 408 too slow, 413
  // too large, 0 the browser went away).
  long read(char* out, size_t size);
  bool finished() const { return state_ == State::kDone; }
  bool failed() const { return state_ == State::kFailed; }
  int errorStatus() const { return errorStatus_; }
  uint64_t bytesRead() const { return total_; }
  // Reads what is left, up to limit bytes more; true when the body ended.
  bool drain(uint64_t limit);

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone, kFailed };
  long fail(int status);
  // Makes at least one more byte available; false when none came.
  bool more();
  // One line of chunk framing without its end; false until it is complete.
  bool takeLine(std::string* line, bool* tooLong);

  Connection* connection_;
  bool chunked_;
  uint64_t remaining_;  // of the Content-Length or of the current chunk
  uint64_t maxBytes_;
  uint64_t total_ = 0;
  size_t trailerBytes_ = 0;
  State state_;
  int errorStatus_ = 0;
};

}  // namespace qrvwin
