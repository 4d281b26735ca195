/*
 * Turns a request body, framed by Content-Length or in chunks, into a plain run of bytes. read is
 * a state machine over the connection's buffer: it asks for more input only when the buffer cannot
 * satisfy the current state. Chunked bodies cycle through size, data and data end until a zero
 * size leads to the trailer; others stay in the data state. kDone and kFailed are final. Whatever
 * follows the body stays in the buffer.
 */
#include "body.h"

#include <cstring>
#include <string>

namespace qrvwin {

namespace {

// Limits how much is buffered while waiting for a line end that may never come.
constexpr size_t kMaxChunkLine = 1024;
constexpr size_t kMaxTrailerBytes = 8 * 1024;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "1A3;name=value": the size before any extension; false when it is not one.
bool parseChunkSize(const std::string& line, uint64_t* size) {
  size_t i = 0;
  uint64_t n = 0;
  // "1A3" gives 1 * 256 + 10 * 16 + 3 = 419. A sixteenth digit is refused, leading zeros included,
  // so n stays within 60 bits and cannot overflow.
  for (; i < line.size() && hexValue(line[i]) >= 0; ++i) {
    if (i >= 15) return false;
    n = n * 16 + static_cast<uint64_t>(hexValue(line[i]));
  }
  if (i == 0) return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i < line.size() && line[i] != ';') return false;
  *size = n;
  return true;
}

}  // namespace

// A Content-Length of 0 starts in kData, so finished() turns true only after the first read.
// state_ is computed from chunked_, which must therefore stay declared before it.
BodyReader::BodyReader(Connection* connection, const RequestHead& head, uint64_t maxBytes)
    : connection_(connection),
      chunked_(head.framing == BodyFraming::kChunked),
      remaining_(head.framing == BodyFraming::kLength ? head.contentLength : 0),
      maxBytes_(maxBytes),
      state_(head.framing == BodyFraming::kNone ? State::kDone
             : chunked_                         ? State::kSize
                                                : State::kData) {}

long BodyReader::fail(int status) {
  state_ = State::kFailed;
  errorStatus_ = status;
  return -1;
}

bool BodyReader::more() {
  const long n = connection_->fill();
  if (n > 0) return true;
  // 408 can still be answered; 0 means there is nobody left to answer.
  fail(n == kNetTimedOut ? 408 : 0);
  return false;
}

// False with tooLong unset means "wait for more"; nothing is consumed then, and the search starts
// over next time. For "5\r\n" the line is "5" and 3 bytes are consumed. A bare '\n' ends a line
// too.
bool BodyReader::takeLine(std::string* line, bool* tooLong) {
  *tooLong = false;
  const char* data = connection_->data();
  const size_t available = connection_->available();
  const void* lf = std::memchr(data, '\n', available);
  if (lf == nullptr) {
    *tooLong = available > kMaxChunkLine;
    return false;
  }
  size_t length = static_cast<size_t>(static_cast<const char*>(lf) - data);
  line->assign(data, length);
  if (!line->empty() && line->back() == '\r') line->pop_back();
  connection_->consume(length + 1);
  *tooLong = line->size() > kMaxChunkLine;
  return true;
}

long BodyReader::read(char* out, size_t size) {
  // Each pass of the loop makes progress or ends it: a bounded number of
  // passes per byte of the body.
  for (;;) {
    switch (state_) {
      case State::kDone:
        return 0;
      case State::kFailed:
        return -1;
      case State::kSize: {
        std::string line;
        bool tooLong = false;
        if (!takeLine(&line, &tooLong)) {
          if (tooLong) return fail(400);
          if (!more()) return -1;
          break;
        }
        uint64_t chunk = 0;
        if (tooLong || !parseChunkSize(line, &chunk)) return fail(400);
        // A chunk that cannot fit is refused before its bytes are waited for.
        if (chunk > maxBytes_ - total_) return fail(413);
        if (chunk == 0) {
          state_ = State::kTrailer;
        } else {
          remaining_ = chunk;
          state_ = State::kData;
        }
        break;
      }
      case State::kData: {
        if (remaining_ == 0) {
          state_ = chunked_ ? State::kDataEnd : State::kDone;
          break;
        }
        // Waits only when nothing is buffered, so a read returns what has arrived, often less than
        // size.
        if (connection_->available() == 0 && !more()) return -1;
        size_t n = connection_->available();
        if (n > size) n = size;
        if (n > remaining_) n = static_cast<size_t>(remaining_);
        // Checked before the copy, so total_ never passes maxBytes_. The unsigned subtraction in
        // kSize depends on that.
        if (total_ + n > maxBytes_) return fail(413);
        std::memcpy(out, connection_->data(), n);
        connection_->consume(n);
        remaining_ -= n;
        total_ += n;
        // Lets finished() turn true with the last byte. A chunked body still has its line end,
        // final chunk and trailer to come.
        if (remaining_ == 0 && !chunked_) state_ = State::kDone;
        return static_cast<long>(n);
      }
      case State::kDataEnd: {
        std::string line;
        bool tooLong = false;
        if (!takeLine(&line, &tooLong)) {
          // Two bytes without '\n' cannot be the line end that must follow a chunk. A lone '\r'
          // may still become one.
          if (connection_->available() >= 2) return fail(400);
          if (!more()) return -1;
          break;
        }
        if (!line.empty()) return fail(400);
        state_ = State::kSize;
        break;
      }
      case State::kTrailer: {
        std::string line;
        bool tooLong = false;
        if (!takeLine(&line, &tooLong)) {
          if (tooLong) return fail(400);
          if (!more()) return -1;
          break;
        }
        // Trailer fields are read and dropped; the empty line ends the body.
        trailerBytes_ += line.size() + 2;
        // The limit covers all trailer lines together, with 2 bytes counted for each line end.
        if (tooLong || trailerBytes_ > kMaxTrailerBytes) return fail(400);
        if (line.empty()) state_ = State::kDone;
        break;
      }
    }
  }
}

bool BodyReader::drain(uint64_t limit) {
  char scratch[16 * 1024];
  uint64_t drained = 0;
  while (!finished()) {
    const long n = read(scratch, sizeof scratch);
    if (n < 0) return false;
    drained += static_cast<uint64_t>(n);
    // Tested after each piece, so up to 16 KB beyond the limit may have been read by then.
    if (drained > limit) return false;
  }
  return true;
}

}  // namespace qrvwin
