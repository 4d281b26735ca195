/*
 * Checks the HTTP response reader and the HTTP client object by feeding exact bytes through real
 * sockets and looking at the parsed result, the error code, the log lines and whether the
 * connection may be reused. Most tests go the same way: a peer is scripted with its bytes and the
 * way it ends, htresponseRead takes the head, readAll pulls the body, and queltaStreamMayBeReused
 * judges the Stream afterwards. That order matters, since a body can only be framed by the head
 * read before it, and reuse depends on how far the body was read. Responses come from an MPool and
 * go with it, while Streams have to be closed on their own. The client tests at the end cover
 * retry counting, ownership of the held Stream, duplication and the growth of header slots.
 */
#include "http/htresponse.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/connection.h"
#include "foundation/mpool.h"
#include "http/htclient.h"
#include "http/htrequest.h"
#include "support/log_capture.h"
#include "support/peer_stream.h"

namespace {

using namespace std::string_literals;

// How the peer ends after sending its bytes.
enum class End { kClose, kKeepOpen, kReset };

// Connects a Stream to a peer that plays one answer. The peer's whole script is queued before
// conn.open(), so a test can start reading as soon as the constructor returns. The Stream comes
// from conn, so a test uses it only while its Served is in scope. In the reset case the pause lets
// the bytes arrive first, because a TCP reset may discard data the receiver has not read yet.
struct Served {
  PeerStream conn;
  Stream* stream = nullptr;
  Served(const std::string& bytes, End end) {
    if (end == End::kClose)
      conn.peer().send(bytes).close();
    else if (end == End::kKeepOpen)
      conn.peer().send(bytes).readToEnd();
    else
      conn.peer().send(bytes).pause(50).reset();
    stream = conn.open();
  }
};

// The bytes written whole into a socketpair before anything is read, so
// that each fill of the Stream's Rio takes as much as its buffer holds. With
// a buffer size, the Rio reads through a buffer of exactly that many bytes:
// each fill ends there, and a read beyond the data is one beyond the
// allocation, which AddressSanitizer reports.
struct Piped {
  // Stays null when the socketpair, the write or openStream fails, so tests assert on it before
  // reading.
  Stream* stream = nullptr;
  explicit Piped(const std::string& bytes, int bufferSize = 0) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    // Nothing reads the other end yet, so the bytes must fit the socket's buffer: a blocking write
    // of more than that would wait forever. A short write counts as a failure, since the case
    // would then test a cut-off head.
    const bool written = write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // With the writing end closed, the reader gets an end of data right after the last byte
    // instead of waiting for more.
    close(fds[1]);
    int rc = -1;
    stream = written ? openStream(fds[0], 2, nullptr, &rc) : nullptr;
    // Without a Stream there is nothing for the destructor to destroy, so the reading end has to
    // be closed here.
    if (stream == nullptr) {
      close(fds[0]);
      return;
    }
    // The buffer is swapped before the first read, while it holds no data that could be lost. The
    // new one comes from malloc, as the old one goes through free, and bufferSize must change with
    // it: a larger size left in place would let a fill run past the allocation.
    if (bufferSize > 0) {
      Rio* rio = streamGetRio(stream);
      std::free(rio->readBuffer);
      rio->readBuffer = static_cast<char*>(std::malloc(static_cast<size_t>(bufferSize)));
      rio->bufferSize = bufferSize;
    }
  }
  ~Piped() {
    if (stream != nullptr) destroyStream(stream);
  }
  // A copy would hold the same Stream pointer, and both destructors would destroy it.
  Piped(const Piped&) = delete;
  Piped& operator=(const Piped&) = delete;
};

// What a whole body read gave: the joined bytes, the length of each piece in order, and the length
// reported by the call that ended it.
struct Body {
  std::string data;
  std::vector<int> pieces;
  // 0 after a complete body and -1 after a failed one. The starting value 1 is neither, so a read
  // that never reported an end shows up as a mismatch.
  int last = 1;
};

// Pulls the body as the reply code does: each call wishes for the length the
// previous one delivered.
Body readAll(HTResponse* response, Stream* stream, int maxBlock = 0) {
  Body body;
  // Serves both ways: it goes in as the wish and comes out as the length delivered. Zero means
  // that the first call wishes for nothing in particular.
  int length = 0;
  // The bound keeps a reader that never reports an end from hanging the test run. After 1000
  // pieces the loop just stops, and last keeps its starting value.
  for (int i = 0; i < 1000; ++i) {
    char* piece = htresponseReadBody(response, stream, maxBlock, &length);
    // Either sign ends the loop, a null piece or a length that is not positive, so a negative
    // length is never cast to size_t in the append below.
    if (piece == nullptr || length <= 0) {
      body.last = length;
      break;
    }
    // The piece is copied before the next call, so the result does not depend on how long the
    // reader keeps that memory unchanged.
    body.data.append(piece, static_cast<size_t>(length));
    body.pieces.push_back(length);
  }
  return body;
}

// Gives each test a pool of its own and one response with room for 300 headers. Table tests create
// further responses from the same pool, one per case, and none is released singly: destroying the
// pool in TearDown ends them together.
class HTResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = mpoolCreate();
    response_ = htresponseCreate(pool_, 300);
    // A fatal failure here makes googletest skip the test body but still run TearDown, so the pool
    // is released all the same.
    ASSERT_NE(response_, nullptr);
  }
  void TearDown() override { mpoolDestroy(pool_); }

  MPool* pool_ = nullptr;
  HTResponse* response_ = nullptr;
};

// A new response already reads as a plain 200 with an unknown length, which is written as -1 and
// not 0, because 0 is a real length. Asking about reuse with a null Stream is allowed and answers
// no.
TEST_F(HTResponseTest, CreateGivesTheDefaults) {
  EXPECT_STREQ(htresponseGetProtocol(response_), "HTTP/1.0");
  EXPECT_EQ(htresponseGetStatus(response_), 200);
  EXPECT_STREQ(htresponseGetReason(response_), "OK");
  EXPECT_EQ(htresponseGetContentLength(response_), -1);
  EXPECT_EQ(response_->remaining, -1);
  EXPECT_EQ(response_->readCount, 0);
  EXPECT_EQ(queltaStreamMayBeReused(response_, nullptr), 0);
}

// A status line needs a protocol, a numeric code followed by a blank, and a reason that is not
// empty. Blanks before the reason are skipped but those inside it stay, so "302  Moved
// Temporarily" gives "Moved  Temporarily". A line may end in CRLF or a lone LF, while a CR or NUL
// inside it is refused. Malformed lines report kHTInvalidFormat, whereas a connection that ends
// before the line does reports kHTReadFailed. The 9000-character reason is refused, though a
// header value of that length is accepted further down.
TEST_F(HTResponseTest, StatusLines) {
  struct Case {
    std::string raw;
    int ok;
    int errorCode;
    int status;
    const char* protocol;
    const char* reason;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", 1, 0, 200, "HTTP/1.1", "OK"},
      {"HTTP/1.1 404 Not Found\r\n\r\n", 1, 0, 404, "HTTP/1.1", "Not Found"},
      {"HTTP/1.0 302  Moved  Temporarily\r\n\r\n", 1, 0, 302, "HTTP/1.0", "Moved  Temporarily"},
      {"HTTP/1.1 200\r\n\r\n", 0, kHTInvalidFormat, 0, nullptr, nullptr},
      {"HTTP/1.1 200 \r\n\r\n", 0, kHTInvalidFormat, 0, nullptr, nullptr},
      {"HTTP/1.1 abc OK\r\n\r\n", 0, kHTInvalidFormat, 0, nullptr, nullptr},
      {"HTTP/1.1 200OK\r\n\r\n", 0, kHTInvalidFormat, 0, nullptr, nullptr},
      {"HTTP/1.1 200 OK\n\r\n", 1, 0, 200, "HTTP/1.1", "OK"},
      {"HTTP/1.1 204 No Content\n\n", 1, 0, 204, "HTTP/1.1", "No Content"},
      {"HTTP/1.1 200 O\rK\r\n\r\n", 0, kHTInvalidFormat, 0, nullptr, nullptr},
      {"HTTP/1.1 200 O\0K\r\n\r\n"s, 0, kHTInvalidFormat, 0, nullptr, nullptr},
      {"HTTP/1.1 200 " + std::string(9000, 'r') + "\r\n\r\n", 0, kHTInvalidFormat, 0, nullptr, nullptr},
      {"", 0, kHTReadFailed, 0, nullptr, nullptr},
      {"HTTP/1.1 200 OK", 0, kHTReadFailed, 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 40));
    // A new response for each case, so that nothing a former case parsed can make this one pass.
    HTResponse* response = htresponseCreate(pool_, 300);
    Served served(c.raw, End::kClose);
    ASSERT_NE(served.stream, nullptr);
    LogCapture cap;
    EXPECT_EQ(htresponseRead(response, served.stream), c.ok);
    EXPECT_EQ(htresponseGetErrorCode(response), c.errorCode);
    EXPECT_EQ(response->hasError, c.errorCode != 0);
    // The parsed fields are compared for accepted lines only; the refused cases carry just
    // placeholders for them.
    if (c.ok) {
      EXPECT_EQ(htresponseGetStatus(response), c.status);
      EXPECT_STREQ(htresponseGetProtocol(response), c.protocol);
      EXPECT_STREQ(htresponseGetReason(response), c.reason);
    }
  }
}

// The message names the code 200, so the number was parsed before the missing reason made the line
// fail.
TEST_F(HTResponseTest, StatusLineWithoutReasonIsRefusedWithItsMessage) {
  Served served("HTTP/1.1 200\r\n\r\n", End::kClose);
  LogCapture cap;
  EXPECT_EQ(htresponseRead(response_, served.stream), 0);
  EXPECT_TRUE(cap.has(LOG_ERROR,
                      "lib_htresponse: htresponseRead: Response code 200 received. Error occured in reading response 2."));
}

// Pins which fault each bad head is reported as. A fold is refused when no header stands before
// it, and also after Content-Length or Transfer-Encoding, the two headers that decide where the
// body ends. A name may not be empty or hold a blank or tab, not even right before its colon. A
// Content-Length must be plain digits that fit the type: 99999999999999999999 lies beyond the
// 64-bit range. A second, different length is refused with the later value in the message, while
// an equal repeat is accepted in a later test.
TEST_F(HTResponseTest, MalformedHeaderLinesAreRefused) {
  struct Case {
    std::string headers;
    int errorCode;
    const char* message;
  } cases[] = {
      {" X-A: one\r\n\r\n", kHTInvalidFormat,
       "lib_htresponse: htresponseRead: Folded response header line continues no header it may"},
      {"Content-Length: 1\r\n 2\r\n\r\n", kHTInvalidFormat,
       "lib_htresponse: htresponseRead: Folded response header line continues no header it may"},
      {"Transfer-Encoding: chunked\r\n\tgzip\r\n\r\n", kHTInvalidFormat,
       "lib_htresponse: htresponseRead: Folded response header line continues no header it may"},
      {"NoColon\r\n\r\n", kHTInvalidFormat, "lib_htresponse: htresponseRead: Response header line without a colon"},
      {"X A: one\r\n\r\n", kHTInvalidFormat, "lib_htresponse: htresponseRead: Malformed response header name"},
      {"X\tA: one\r\n\r\n", kHTInvalidFormat, "lib_htresponse: htresponseRead: Malformed response header name"},
      {"X-A : one\r\n\r\n", kHTInvalidFormat, "lib_htresponse: htresponseRead: Malformed response header name"},
      {"X-A\t: one\r\n\r\n", kHTInvalidFormat, "lib_htresponse: htresponseRead: Malformed response header name"},
      {": one\r\n\r\n", kHTInvalidFormat, "lib_htresponse: htresponseRead: Malformed response header name"},
      {"X-A: o\rne\r\n\r\n", kHTInvalidFormat,
       "lib_htresponse: htresponseRead: Malformed response header line (bare CR, or NUL)"},
      {"X-A: one\r\r\n\r\n", kHTInvalidFormat,
       "lib_htresponse: htresponseRead: Malformed response header line (bare CR, or NUL)"},
      {"X-A: o\0ne\r\n\r\n"s, kHTInvalidFormat,
       "lib_htresponse: htresponseRead: Malformed response header line (bare CR, or NUL)"},
      {"X-A: one\r\n", kHTReadFailed, "lib_htresponse: htresponseRead: The connection ended inside the response headers"},
      {"X-A: on", kHTReadFailed, "lib_htresponse: htresponseRead: The connection ended inside the response headers"},
      {"Content-Length: 1x\r\n\r\n", kHTInvalidFormat,
       "lib_htresponse: htresponseRead: Invalid or conflicting Content-Length |1x|"},
      {"Content-Length: -1\r\n\r\n", kHTInvalidFormat,
       "lib_htresponse: htresponseRead: Invalid or conflicting Content-Length |-1|"},
      {"Content-Length: 99999999999999999999\r\n\r\n", kHTInvalidFormat,
       "lib_htresponse: htresponseRead: Invalid or conflicting Content-Length |99999999999999999999|"},
      {"Content-Length: 5\r\nContent-Length: 6\r\n\r\n", kHTInvalidFormat,
       "lib_htresponse: htresponseRead: Invalid or conflicting Content-Length |6|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    HTResponse* response = htresponseCreate(pool_, 300);
    // The status line is good in every case, so a failure can only come from the header lines. The
    // peer closes after them, which is what turns "X-A: one" with its CRLF, but without the empty
    // line after it, into a read failure and not a format error.
    Served served("HTTP/1.1 200 OK\r\n" + c.headers, End::kClose);
    LogCapture cap;
    EXPECT_EQ(htresponseRead(response, served.stream), 0);
    EXPECT_EQ(htresponseGetErrorCode(response), c.errorCode);
    EXPECT_TRUE(cap.has(LOG_ERROR, c.message));
  }
}

// Each fault of a header line is found wherever it lies: the line's scan
// goes sixteen bytes a step and takes the data's last bytes one at a time,
// so the faulty byte is moved across both and across the steps' borders,
// with the line going on after it or not, and the data ending right after
// the line or further on.
TEST_F(HTResponseTest, HeaderLineFaultsAreFoundAtEveryOffset) {
  // The three messages are locals because the table below holds references to them; they have to
  // outlive the loop that reads the table.
  const std::string bareCrOrNul = "lib_htresponse: htresponseRead: Malformed response header line (bare CR, or NUL)";
  const std::string badName = "lib_htresponse: htresponseRead: Malformed response header name";
  const std::string noColon = "lib_htresponse: htresponseRead: Response header line without a colon";
  const struct {
    const char* fault;
    std::string before;  // the padding goes between these two
    std::string after;
    const std::string& message;
  } faults[] = {
      {"NUL in the name", "X-", "\0A: v"s, bareCrOrNul},
      {"NUL in the value", "X: ", "o\0ne"s, bareCrOrNul},
      {"NUL right before the line ending", "X: ", "one\0"s, bareCrOrNul},
      {"CR in the name", "X-", "\rA: v", bareCrOrNul},
      {"CR in the value", "X: ", "o\rne", bareCrOrNul},
      {"CR CR LF", "X: ", "one\r", bareCrOrNul},
      {"blank before the colon", "X-", " : v", badName},
      {"tab before the colon", "X-", "\t: v", badName},
      {"blank inside the name", "X-", " A: v", badName},
      {"colon first", "", ": v", badName},  // padded after the fault
      {"no colon", "X-", "", noColon},
  };
  // An optional good header behind the faulty line, long enough that the buffered data goes on for
  // more than two sixteen-byte steps after it.
  const std::string more = "X-Next: " + std::string(40, 'n') + "\r\n";
  for (const auto& f : faults) {
    // One counter runs through all combinations: the quotient by 4 is the padding, from 0 to 34
    // bytes, the lowest bit says whether the line goes on and the next bit whether another header
    // follows. Variant 75, for example, means padding 18 with both. The 35 paddings move the fault
    // across more than two full steps.
    for (int variant = 0; variant < 35 * 4; ++variant) {
      const size_t pad = static_cast<size_t>(variant / 4);
      const std::string tail = variant % 2 == 1 ? std::string(40, 'z') : "";
      const std::string next = variant % 4 >= 2 ? more : "";
      // The filler is an ordinary letter, so the padding itself adds no fault. It is a "v" where
      // it lies in the value and an "n" where it lies in the name, which makes a failing case
      // easier to read.
      const std::string padding(pad, f.before == "X: " ? 'v' : 'n');
      // Only the "colon first" case has an empty front part. Its padding goes behind the fault,
      // since any byte before the colon would give the line a name and remove the fault.
      const std::string line = (f.before.empty() ? f.after + padding : f.before + padding + f.after) + tail;
      SCOPED_TRACE(std::string(f.fault) + ", padding " + std::to_string(pad) + (tail.empty() ? "" : ", line goes on") +
                   (next.empty() ? "" : ", more after"));
      HTResponse* response = htresponseCreate(pool_, 300);
      // Piped and not Served, so the first fill can take the complete head and the fault's offset
      // within the buffered data is the one chosen here, not one set by how packets arrived.
      Piped piped("HTTP/1.1 200 OK\r\n" + line + "\r\n" + next + "\r\n");
      ASSERT_NE(piped.stream, nullptr);
      LogCapture cap;
      EXPECT_EQ(htresponseRead(response, piped.stream), 0);
      EXPECT_EQ(htresponseGetErrorCode(response), kHTInvalidFormat);
      EXPECT_TRUE(cap.has(LOG_ERROR, f.message));
    }
  }
}

// The line's own ending, CRLF or a lone LF, is never a fault, wherever it
// falls: lines of every length around the sixteen-byte steps keep their
// name and value whole, blanks and colons after the first colon included.
TEST_F(HTResponseTest, HeaderLinesOfEveryLengthAroundTheStepsAreRead) {
  for (size_t valueLength = 0; valueLength <= 40; ++valueLength) {
    for (const char* ending : {"\r\n", "\n"}) {
      std::string value;
      // Puts colons and blanks at shifting places, the colon winning where both fall together, as
      // at index 17. A length of 5 gives "aa :a". A scan that took the last colon, or cut the
      // value at a blank, would give a different name or value.
      for (size_t i = 0; i < valueLength; ++i) value += i % 7 == 3 ? ':' : (i % 5 == 2 ? ' ' : 'a');
      // Keeps this value from ending in a blank, so length 3 gives "aaz" and not "aa ". Trailing
      // blanks are covered by the second header, which ends in a tab.
      if (!value.empty() && value.back() == ' ') value.back() = 'z';
      SCOPED_TRACE("value of " + std::to_string(valueLength) + (ending[0] == '\r' ? " with CRLF" : " with LF"));
      HTResponse* response = htresponseCreate(pool_, 300);
      const std::string name = "X-" + std::string(valueLength, 'n');
      // Three headers in one head: one whose value alone grows, one whose name and value grow
      // together, and one with nothing after its colon. The chosen ending applies to the first
      // only, so the LF cases also mix both endings within a head.
      Piped piped("HTTP/1.1 200 OK\r\nX-Value: " + value + ending + name + ": " + value + "\t\r\nX-Last:\r\n\r\n");
      ASSERT_NE(piped.stream, nullptr);
      ASSERT_EQ(htresponseRead(response, piped.stream), 1);
      ASSERT_EQ(htresponseGetHeaderCount(response), 3);
      const HTHeader* first = htresponseGetHeaderAt(response, 0);
      EXPECT_STREQ(first->name, "X-Value");
      EXPECT_EQ(std::string(first->value), value);
      EXPECT_EQ(first->valueLength, value.size());
      const HTHeader* second = htresponseGetHeaderAt(response, 1);
      EXPECT_EQ(std::string(second->name), name);
      EXPECT_EQ(second->nameLength, name.size());
      // A trailing tab stays part of the value. With an empty value, though, the tab is just one
      // more blank after the colon and is skipped with the others, which leaves an empty string.
      EXPECT_EQ(std::string(second->value), value.empty() ? "" : value + "\t");
      // A header without a value is stored as an empty string, not as null, so callers can compare
      // it directly.
      EXPECT_STREQ(htresponseGetHeaderAt(response, 2)->value, "");
    }
  }
}

// The Rio's buffer ends at every byte of the head in turn: a line that ends
// exactly where the buffered data does, lines cut across two reads, and a
// buffer of one byte, where every line is. The head reads the same at each
// cut, and no scan reads beyond the data (the buffer is exactly that large).
TEST_F(HTResponseTest, AHeadReadsTheSameWhereverTheBufferedDataEnds) {
  // One head that mixes the forms a cut could break: a fold, a line ending in a lone LF, a
  // 300-byte value longer than many of the buffers tried, and a Connection header between stored
  // ones.
  const std::string head =
      "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Fri, 25 Dec 2026 08:17:42 GMT\r\n"
      "Content-Type: application/octet-stream\r\nX-Fold: one\r\n two\r\nX-16: 12345678\r\n"
      "X-32: 1234567890123456789012\r\nX-Lf: lf\nContent-Length: 5\r\nX-Long: " +
      std::string(300, 'L') + "\r\nConnection: keep-alive\r\nX-Last: last\r\n\r\n";
  // Ten headers are expected from eleven in the head, because Connection is acted on but not
  // stored. The fold appears joined, as "one two", without its line ending.
  const struct {
    const char* name;
    std::string value;
  } expected[] = {
      {"Server", "nginx/1.22.1"}, {"Date", "Fri, 25 Dec 2026 08:17:42 GMT"},
      {"Content-Type", "application/octet-stream"}, {"X-Fold", "one two"}, {"X-16", "12345678"},
      {"X-32", "1234567890123456789012"}, {"X-Lf", "lf"}, {"Content-Length", "5"},
      {"X-Long", std::string(300, 'L')}, {"X-Last", "last"},
  };
  // Starts at a single byte, where every read needs a fill, and ends one byte beyond the head,
  // where the first fill takes the whole head and the first byte of the body.
  for (int bufferSize = 1; bufferSize <= static_cast<int>(head.size()) + 1; ++bufferSize) {
    SCOPED_TRACE("buffer of " + std::to_string(bufferSize));
    HTResponse* response = htresponseCreate(pool_, 300);
    Piped piped(head + "hello", bufferSize);
    ASSERT_NE(piped.stream, nullptr);
    ASSERT_EQ(htresponseRead(response, piped.stream), 1);
    EXPECT_STREQ(htresponseGetProtocol(response), "HTTP/1.1");
    EXPECT_STREQ(htresponseGetReason(response), "OK");
    ASSERT_EQ(htresponseGetHeaderCount(response), static_cast<int>(std::size(expected)));
    for (size_t i = 0; i < std::size(expected); ++i) {
      const HTHeader* h = htresponseGetHeaderAt(response, static_cast<int>(i));
      EXPECT_STREQ(h->name, expected[i].name);
      EXPECT_EQ(std::string(h->value), expected[i].value) << expected[i].name;
      EXPECT_EQ(h->valueLength, expected[i].value.size()) << expected[i].name;
    }
    EXPECT_EQ(htresponseGetContentLength(response), 5);
    // The body proves that the head took exactly its own bytes: one too many or too few at any cut
    // would change "hello".
    EXPECT_EQ(readAll(response, piped.stream).data, "hello");
  }
}

// Stored headers keep the order and the spelling they arrived in, while lookups ignore case and
// return the first match. Connection: close is turned into a setting on the Stream instead of a
// header.
TEST_F(HTResponseTest, HeadersAreStoredInOrderAndConnectionIsNot) {
  LogCapture cap(LOG_DETAIL);
  Served served(
      "HTTP/1.1 200 OK\r\nX-A:   one\r\nConnection: close\r\nSet-Cookie: s=secret\r\nx-a: two\r\n"
      "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
      End::kKeepOpen);
  ASSERT_EQ(htresponseRead(response_, served.stream), 1);
  // X-A, Set-Cookie, x-a and both Content-Length lines. An equal repeat of the length is accepted
  // and keeps a slot of its own.
  ASSERT_EQ(htresponseGetHeaderCount(response_), 5);
  EXPECT_STREQ(htresponseGetHeader(response_, "x-A"), "one");
  EXPECT_STREQ(htresponseGetHeaderAt(response_, 1)->name, "Set-Cookie");
  EXPECT_STREQ(htresponseGetHeaderAt(response_, 2)->value, "two");
  // The stored lengths must agree with the terminated strings, so that code using either gets the
  // same text.
  for (int i = 0; i < htresponseGetHeaderCount(response_); ++i) {
    const HTHeader* h = htresponseGetHeaderAt(response_, i);
    EXPECT_EQ(h->nameLength, std::strlen(h->name)) << i;
    EXPECT_EQ(h->valueLength, std::strlen(h->value)) << i;
  }
  // An index at the count, a negative one and one at the response's maximum all give null, so a
  // loop may also run until null.
  EXPECT_EQ(htresponseGetHeaderAt(response_, 5), nullptr);
  EXPECT_EQ(htresponseGetHeaderAt(response_, -1), nullptr);
  EXPECT_EQ(htresponseGetHeaderAt(response_, 300), nullptr);
  EXPECT_EQ(htresponseGetHeader(response_, "Connection"), nullptr);
  EXPECT_EQ(streamGetCloseOnEnd(served.stream), 1);
  EXPECT_EQ(htresponseGetContentLength(response_), 5);
  EXPECT_TRUE(cap.has(LOG_DETAIL, "   HTTP/1.1 200 OK"));
  // The log shows the line as it was received, with all three blanks, whereas the stored value
  // starts after them. A cookie's value is masked in the log but kept in the header.
  EXPECT_TRUE(cap.has(LOG_DETAIL, "   X-A:   one"));
  EXPECT_TRUE(cap.has(LOG_DETAIL, "   Set-Cookie: *****"));
  EXPECT_FALSE(cap.contains("secret"));

  // A null value removes every header of that name in any case and returns how many went. The
  // others move down to close the gaps: of five headers three remain, Set-Cookie moves from index
  // 1 to 0, and index 3 is now past the end.
  EXPECT_EQ(htresponseSetHeader(response_, "x-a", nullptr), 2);
  EXPECT_STREQ(htresponseGetHeaderAt(response_, 0)->name, "Set-Cookie");
  EXPECT_EQ(htresponseGetHeaderAt(response_, 3), nullptr);
}

// Lookups and removals match the whole name in any case: not a name that
// only begins like it, nor one of the same length that differs.
TEST_F(HTResponseTest, HeadersAreFoundAndRemovedByTheirWholeName) {
  Served served("HTTP/1.1 200 OK\r\nX-Ab: 1\r\nX-A: 2\r\nX-Ac: 3\r\nx-a: 4\r\nX-AbC: 5\r\n\r\n", End::kKeepOpen);
  ASSERT_EQ(htresponseRead(response_, served.stream), 1);
  // Adds one header by call, so that the lookups below cover parsed and added headers alike.
  ASSERT_EQ(htresponseSetHeader(response_, "X-Added", "6"), 1);
  // The rows build on each other, since each removes from the same response: six headers at the
  // start, then 4, 3, 2 and 1 left, two misses that change nothing, and 0. Their order therefore
  // cannot be changed without new counts.
  const struct {
    const char* name;
    const char* found;  // null: none
    int removed;
    int left;
  } cases[] = {
      {"X-A", "2", 2, 4}, {"x-ab", "1", 1, 3}, {"X-ABC", "5", 1, 2}, {"X-Added", "6", 1, 1},
      {"X-", nullptr, 0, 1}, {"X-Acc", nullptr, 0, 1}, {"X-AC", "3", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.found == nullptr) {
      EXPECT_EQ(htresponseGetHeader(response_, c.name), nullptr);
    } else {
      EXPECT_STREQ(htresponseGetHeader(response_, c.name), c.found);
    }
    // Removing a name that is not there returns 0 and is no error.
    EXPECT_EQ(htresponseSetHeader(response_, c.name, nullptr), c.removed);
    EXPECT_EQ(htresponseGetHeaderCount(response_), c.left);
    EXPECT_EQ(htresponseGetHeader(response_, c.name), nullptr);
  }
}

// A 9000-byte value is read whole, and the X-B after it shows that exactly one line was consumed.
// A value of 110000 bytes crosses the limit and ends the read with a format error, although the
// head itself is complete and well formed.
TEST_F(HTResponseTest, LongHeaderLinesUpToTheLimit) {
  const std::string fits(9000, 'v');
  Served ok("HTTP/1.1 200 OK\r\nX-Long: " + fits + "\r\nX-B: b\r\n\r\n", End::kClose);
  ASSERT_EQ(htresponseRead(response_, ok.stream), 1);
  EXPECT_EQ(htresponseGetHeader(response_, "X-Long"), fits);
  EXPECT_STREQ(htresponseGetHeader(response_, "X-B"), "b");

  HTResponse* response = htresponseCreate(pool_, 300);
  Served tooLong("HTTP/1.1 200 OK\r\nX-Long: " + std::string(110000, 'v') + "\r\n\r\n", End::kClose);
  LogCapture cap;
  EXPECT_EQ(htresponseRead(response, tooLong.stream), 0);
  EXPECT_EQ(htresponseGetErrorCode(response), kHTInvalidFormat);
  EXPECT_TRUE(cap.has(LOG_WARNING, "lib_htresponse: htresponseRead: Response header exceeds 100k limit"));
}

// With room for three headers, D and Content-Length find no slot, yet the length still frames the
// body. The peer keeps the connection open, so the clean end after "ok" can only come from that
// length. Too many headers are no error: the read succeeds and the connection stays reusable.
TEST_F(HTResponseTest, HeadersBeyondMaxHeadersAreIgnoredButStillFrame) {
  HTResponse* response = htresponseCreate(pool_, 3);
  LogCapture cap(LOG_DEBUG);
  Served served("HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nContent-Length: 2\r\n\r\nok", End::kKeepOpen);
  ASSERT_EQ(htresponseRead(response, served.stream), 1);
  EXPECT_EQ(htresponseGetHeaderCount(response), 3);
  EXPECT_EQ(htresponseGetHeader(response, "D"), nullptr);
  EXPECT_TRUE(cap.has(LOG_DEBUG,
                      "lib_htrequest: htresponseSetHeader: maximum number of response headers allowed has been "
                      "reached. Ignoring the rest"));
  const Body body = readAll(response, served.stream);
  EXPECT_EQ(body.data, "ok");
  EXPECT_EQ(body.last, 0);
  EXPECT_EQ(queltaStreamMayBeReused(response, served.stream), 1);
}

// Bytes an app server sends beyond its answer's end keep the connection out
// of the pool, whether they come behind a small body or behind a large one
// that is read straight into the caller's memory (its last read also takes
// what follows, to see whether the socket has more).
TEST_F(HTResponseTest, BytesBeyondTheAnswerKeepItsConnectionOutOfThePool) {
  const std::string large(20000, 'b');
  const struct {
    const char* name;
    std::string body;
    std::string beyond;
    int reusable;
  } cases[] = {
      {"small body, nothing beyond", "ok", "", 1},
      {"small body, bytes beyond", "ok", "XYZ", 0},
      {"large body, nothing beyond", large, "", 1},
      {"large body, bytes beyond", large, "XYZ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n";
    const std::string bytes = head + c.body + c.beyond;
    Served served(bytes, End::kKeepOpen);
    ASSERT_NE(served.stream, nullptr);
    // Everything is in the socket before the first read, so that what the
    // reads find does not depend on how the bytes were paced.
    int queued = 0;
    // Polls the count of unread bytes up to 400 times with 5 ms between, about two seconds in all.
    // A time-out leaves the loop quietly and is caught by the assertion after it.
    for (int i = 0; i < 400 && queued < static_cast<int>(bytes.size()); ++i) {
      ASSERT_EQ(ioctl(streamGetSocket(served.stream), FIONREAD, &queued), 0);
      if (queued < static_cast<int>(bytes.size())) usleep(5000);
    }
    ASSERT_EQ(queued, static_cast<int>(bytes.size()));
    HTResponse* response = htresponseCreate(pool_, 300);
    ASSERT_EQ(htresponseRead(response, served.stream), 1);
    // The block size is far above the 20000-byte body, so only the body's length limits what is
    // delivered. The extra bytes must not show in the data; their one effect is on the reuse check
    // below.
    const Body body = readAll(response, served.stream, 65536);
    EXPECT_EQ(body.data, c.body);
    EXPECT_EQ(queltaStreamMayBeReused(response, served.stream), c.reusable);
  }
}

// A 304 ends with its head whatever length it states. The Content-Length is dropped from the
// stored headers too, so nobody waits for, or passes on, 100 bytes that do not come. As the head
// is the end of the answer, the connection may be reused at once.
TEST_F(HTResponseTest, NotModifiedKeepsNoLengthAndHasNoBody) {
  Served served("HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\nETag: x\r\n\r\n", End::kKeepOpen);
  ASSERT_EQ(htresponseRead(response_, served.stream), 1);
  EXPECT_EQ(htresponseGetHeader(response_, "Content-Length"), nullptr);
  EXPECT_EQ(htresponseGetContentLength(response_), -1);
  // Starts at a value that cannot be a result here, to show that the call writes the length even
  // when it returns null.
  int length = 99;
  EXPECT_EQ(htresponseReadBody(response_, served.stream, 0, &length), nullptr);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(queltaStreamMayBeReused(response_, served.stream), 1);
}

// Interim answers are read past to the final one, taking none of its bytes
// as a body even when they carry a length (found by the htresponse fuzz
// target in an earlier reader); 101 is final and has no body either.
TEST_F(HTResponseTest, InterimAnswersAreReadPastToTheFinalOne) {
  struct Case {
    std::string raw;
    int status;
    std::string body;
  } cases[] = {
      {"HTTP/1.1 100 Continue\r\nContent-Length: 3\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
      {"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\nHTTP/1.1 199 x\r\n\r\n"
       "HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nn",
       404, "n"},
      {"HTTP/1.1 101 Switching\r\nContent-Length: 3\r\n\r\nabc", 101, ""},
  };
  // In the first case, taking the stated three bytes as a body would swallow "HTT" of the next
  // status line and spoil the final answer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 30));
    HTResponse* response = htresponseCreate(pool_, 300);
    Served served(c.raw, End::kKeepOpen);
    ASSERT_EQ(htresponseRead(response, served.stream), 1);
    EXPECT_EQ(htresponseGetStatus(response), c.status);
    // Headers of an interim answer must not be left among those of the final one.
    EXPECT_EQ(htresponseGetHeader(response, "Link"), nullptr);
    const Body body = readAll(response, served.stream);
    EXPECT_EQ(body.data, c.body);
    EXPECT_EQ(body.last, 0);
  }
}

// The number of interim answers is bounded, or a peer could keep the reader busy without end. A
// good final answer follows the 40 here, so the failure comes from the count and not from the data
// running out, and it is reported as a bad format.
TEST_F(HTResponseTest, EndlessInterimAnswersAreABadAnswer) {
  std::string raw;
  for (int i = 0; i < 40; ++i) raw += "HTTP/1.1 102 Processing\r\n\r\n";
  Served served(raw + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", End::kKeepOpen);
  LogCapture cap;
  EXPECT_EQ(htresponseRead(response_, served.stream), 0);
  EXPECT_EQ(htresponseGetErrorCode(response_), kHTInvalidFormat);
}

// Old servers fold long headers and end lines with a bare LF: the fold is
// joined to its header with its blank, the LF taken as the line end.
TEST_F(HTResponseTest, FoldedAndLfOnlyHeadersAreRead) {
  struct Case {
    std::string head;
    const char* name;
    const char* value;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nX-A: one\r\n two\r\nContent-Length: 2\r\n\r\n", "X-A", "one two"},
      {"HTTP/1.1 200 OK\r\nX-A: one\r\n two\r\n\tthree\r\nX-B: b\r\nContent-Length: 2\r\n\r\n", "X-A", "one two\tthree"},
      {"HTTP/1.1 200 OK\nX-A: one\nContent-Length: 2\n\n", "X-A", "one"},
      {"HTTP/1.1 200 OK\nX-A: one\n two\r\nContent-Length: 2\n\r\n", "X-A", "one two"},
      // A line of blanks alone ends the head; it folds nothing into the
      // header before it.
      {"HTTP/1.1 200 OK\r\nX-A: one\r\nContent-Length: 2\r\n \t\r\n", "X-A", "one"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-A: one\r\n \r\n", "X-A", "one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    HTResponse* response = htresponseCreate(pool_, 300);
    // The body follows the head directly, so reading "ok" shows that the head's end was found at
    // the right byte for each kind of line ending.
    Served served(c.head + "ok", End::kKeepOpen);
    ASSERT_EQ(htresponseRead(response, served.stream), 1);
    EXPECT_STREQ(htresponseGetHeader(response, c.name), c.value);
    EXPECT_EQ(htresponseGetContentLength(response), 2);
    EXPECT_EQ(readAll(response, served.stream).data, "ok");
    EXPECT_EQ(queltaStreamMayBeReused(response, served.stream), 1);
  }
}

// Folds share the long-line limit: many small ones cannot grow a head
// without bound.
TEST_F(HTResponseTest, FoldsBeyondTheLongLineLimitAreRefused) {
  // 110 folds of 1001 bytes, the blank included, make 110110 bytes in one header, although no
  // single line is long. The limit has to count the joined header, not each line.
  std::string head = "HTTP/1.1 200 OK\r\nX-A: a\r\n";
  for (int i = 0; i < 110; ++i) head += " " + std::string(1000, 'b') + "\r\n";
  Served served(head + "\r\n", End::kKeepOpen);
  LogCapture cap(LOG_DEBUG);
  EXPECT_EQ(htresponseRead(response_, served.stream), 0);
  EXPECT_EQ(htresponseGetErrorCode(response_), kHTInvalidFormat);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "lib_htresponse: htresponseRead: Response header exceeds 100k limit"));
}

// A 503 makes the read fail while the error code stays 0, which tells it apart from a broken
// answer. A caller must therefore look at the return value and not at the error code alone. The
// answer was complete, with a length of 0, so its connection can still be reused.
TEST_F(HTResponseTest, ServiceUnavailableFailsWithoutErrorCode) {
  LogCapture cap;
  Served served("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n", End::kKeepOpen);
  EXPECT_EQ(htresponseRead(response_, served.stream), 0);
  EXPECT_EQ(htresponseGetErrorCode(response_), 0);
  EXPECT_EQ(htresponseGetStatus(response_), 503);
  EXPECT_TRUE(cap.has(LOG_ERROR, "lib_htresponse: htresponseRead: Response code 503 received; retrying"));
  EXPECT_EQ(queltaStreamMayBeReused(response_, served.stream), 1);
}

// Without a block size a piece holds at most 65536 bytes, so 200000 comes as three full pieces and
// 3392 more. With a block size of 4, ten bytes come as 4, 4 and 2. If the connection ends early,
// the bytes that did arrive are delivered first and the next call fails: 4 of 10 bytes give one
// piece, then -1 and a message about the 6 that are missing.
TEST_F(HTResponseTest, BodiesByLength) {
  struct Case {
    std::string body;
    int64_t length;
    int maxBlock;
    std::vector<int> pieces;
    int last;
  } cases[] = {
      {"hello", 5, 0, {5}, 0},
      {std::string(200000, 'b'), 200000, 0, {65536, 65536, 65536, 3392}, 0},
      {std::string(10, 'b'), 10, 4, {4, 4, 2}, 0},
      {"abcd", 10, 0, {4}, -1},
      {"", 10, 0, {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    HTResponse* response = htresponseCreate(pool_, 300);
    Served served("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.length) + "\r\n\r\n" + c.body,
                  End::kClose);
    LogCapture cap;
    // The head is complete even in the short cases, so this succeeds. The shortfall is only known
    // once the body is read.
    ASSERT_EQ(htresponseRead(response, served.stream), 1);
    const Body body = readAll(response, served.stream, c.maxBlock);
    EXPECT_EQ(body.data, c.body);
    EXPECT_EQ(body.pieces, c.pieces);
    EXPECT_EQ(body.last, c.last);
    EXPECT_EQ(htresponseGetErrorCode(response), c.last < 0 ? kHTReadFailed : 0);
    if (c.last < 0) {
      EXPECT_TRUE(cap.has(LOG_ERROR, "lib_htresponse: htresponseReadBody: The body ended " +
                                         std::to_string(c.length - static_cast<int64_t>(c.body.size())) +
                                         " bytes before its length"));
    }
  }
}

// A body shorter than a block is read into the pool's first block; only a
// body that needs a whole block gets one of its own.
TEST(HTResponseBuffer, ABodyShorterThanABlockTakesNoBlockOfItsOwn) {
  const struct {
    int length;
    bool ownBlock;
  } cases[] = {{1024, false}, {kMPoolBlockSize / 2, false}, {100000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // Each case needs a fresh pool, as the check below looks for a second block: other allocations
    // in a shared pool could have added one.
    MPool* pool = mpoolCreate();
    ASSERT_NE(pool, nullptr);
    HTResponse* response = htresponseCreate(pool, 300);
    const std::string data(static_cast<size_t>(c.length), 'x');
    Served served("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.length) + "\r\n\r\n" + data, End::kClose);
    ASSERT_EQ(htresponseRead(response, served.stream), 1);
    EXPECT_EQ(readAll(response, served.stream).data, data);
    // No next block means that everything, response, headers and body alike, fitted into the
    // pool's first one.
    EXPECT_EQ(pool->nextBlock != nullptr, c.ownBlock);
    mpoolDestroy(pool);
  }
}

// With neither a length nor chunks, the close is what ends the body, so it counts as a clean end:
// 0 and no error code. The price is the connection, which cannot be reused.
TEST_F(HTResponseTest, BodyWithoutLengthRunsToTheEndOfTheConnection) {
  Served served("HTTP/1.1 200 OK\r\n\r\nabcdefghij", End::kClose);
  ASSERT_EQ(htresponseRead(response_, served.stream), 1);
  const Body body = readAll(response_, served.stream, 4);
  EXPECT_EQ(body.data, "abcdefghij");
  EXPECT_EQ(body.pieces, (std::vector<int>{4, 4, 2}));
  EXPECT_EQ(body.last, 0);
  EXPECT_EQ(htresponseGetErrorCode(response_), 0);
  EXPECT_EQ(queltaStreamMayBeReused(response_, served.stream), 0);
}

TEST_F(HTResponseTest, ChunkedBodies) {
  const std::string big(70000, 'k');
  // A trailer line longer than the 8190-character line buffer whose tail
  // past the buffer is only blanks.
  const std::string longTrailer = "X-Long: " + std::string(8190 - 8, 'x') + "\r\r\r \t\n";
  // Each row gives the raw chunks, the data and pieces they must yield, the final length and, for
  // failures, the logged message. Chunks are not joined, so 5 and 3 stay two pieces, while 11170
  // in hex is 70000 bytes and is split into 65536 and 4464. An empty line before a chunk length is
  // tolerated, but a lone LF after the length, a 0x prefix or stray characters are not. A chunk
  // that fits one block is delivered only when its data and CRLF are complete, so "hel" of 5 gives
  // nothing.
  struct Case {
    std::string body;
    std::string data;
    std::vector<int> pieces;
    int last;
    const char* message;
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello", {5}, 0, nullptr},
      {"5;name=v\r\nhello\r\n3 ; x\r\nabc\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n", "helloabc", {5, 3}, 0, nullptr},
      {"a\r\n0123456789\r\n\r\n0\r\n\r\n", "0123456789", {10}, 0, nullptr},
      {"11170\r\n" + big + "\r\n0\r\n\r\n", big, {65536, 4464}, 0, nullptr},
      {"7FFFFFFF\r\nabc", "", {}, -1, "lib_htresponse: htresponseGetChunk: The connection ended inside a chunk"},
      {"FFFFFFFFFFFFFFFF\r\nabc", "", {}, -1,
       "lib_htresponse: htresponseGetChunk: Chunk length out of range: FFFFFFFFFFFFFFFF"},
      {"10000000000000000\r\n", "", {}, -1,
       "lib_htresponse: htresponseGetChunk: Chunk length out of range: 10000000000000000"},
      {"zz\r\nabc", "", {}, -1, "lib_htresponse: htresponseGetChunk: Failed to scan the chunk length line"},
      {"0x5\r\nhello\r\n", "", {}, -1, "lib_htresponse: htresponseGetChunk: Failed to scan the chunk length line"},
      {"5x\r\nhello\r\n", "", {}, -1, "lib_htresponse: htresponseGetChunk: Failed to scan the chunk length line"},
      {"5\nhello\r\n", "", {}, -1, "lib_htresponse: htresponseGetChunk: Failed to scan the chunk length line"},
      {"5\r\nhelloXX0\r\n\r\n", "", {}, -1, "lib_htresponse: htresponseGetChunk: Chunk data not followed by CRLF"},
      {"5\r\nhel", "", {}, -1, "lib_htresponse: htresponseGetChunk: The connection ended inside a chunk"},
      {"5\r\nhello\r\n", "hello", {5}, -1, "lib_htresponse: htresponseGetChunk: Failed to read the length of the chunk"},
      {"5\r\nhello\r\n0\r\nX-T: 1\r\n", "hello", {5}, -1,
       "lib_htresponse: htresponseReadBody: The connection ended inside the chunked trailers"},
      {"3\r\nabc\r\n0\r\n" + longTrailer, "abc", {3}, -1,
       "lib_htresponse: htresponseReadBody: The connection ended inside the chunked trailers"},
      {"3\r\nabc\r\n0\r\n" + longTrailer + "\r\n", "abc", {3}, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 30));
    HTResponse* response = htresponseCreate(pool_, 300);
    // The coding name is written with a capital on purpose, since it has to match in any case.
    Served served("HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n" + c.body, End::kClose);
    LogCapture cap;
    ASSERT_EQ(htresponseRead(response, served.stream), 1);
    const Body body = readAll(response, served.stream);
    EXPECT_EQ(body.data, c.data);
    EXPECT_EQ(body.pieces, c.pieces);
    EXPECT_EQ(body.last, c.last);
    EXPECT_EQ(htresponseGetErrorCode(response), c.last < 0 ? kHTReadFailed : 0);
    if (c.message != nullptr) {
      EXPECT_TRUE(cap.has(LOG_ERROR, c.message));
    }
    // Once ended, further calls read nothing more.
    int length = 0;
    EXPECT_EQ(htresponseReadBody(response, served.stream, 0, &length), nullptr);
    // The result is kept: a finished body goes on reporting 0 and a failed one -1, so a further
    // call cannot turn a failure into a clean end.
    EXPECT_EQ(length, c.last);
  }
}

// Cuts the answer at each stage with a reset. The case without length or chunks matters most:
// there an orderly close is a good end of the body, so the reader has to tell a reset from a
// close, or a truncated body would pass as complete.
TEST_F(HTResponseTest, ConnectionResetAtEveryStageIsNeverASuccess) {
  const std::vector<std::string> prefixes = {
      "",
      "HTTP/1.1 2",
      "HTTP/1.1 200 OK\r\n",
      "HTTP/1.1 200 OK\r\nContent-Len",
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
      "HTTP/1.1 200 OK\r\n\r\nabc",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: 1\r\n",
  };
  for (const std::string& prefix : prefixes) {
    SCOPED_TRACE(prefix);
    HTResponse* response = htresponseCreate(pool_, 300);
    Served served(prefix, End::kReset);
    ASSERT_NE(served.stream, nullptr);
    LogCapture cap;
    // The outcome depends on the stage: a complete head is accepted and the error appears while
    // the body is read, an incomplete one fails right here. Either way an error code is set and
    // the connection is not kept.
    if (htresponseRead(response, served.stream) == 1) {
      const Body body = readAll(response, served.stream);
      EXPECT_EQ(body.last, -1);
      EXPECT_EQ(htresponseGetErrorCode(response), kHTReadFailed);
    } else {
      EXPECT_NE(htresponseGetErrorCode(response), 0);
    }
    EXPECT_EQ(queltaStreamMayBeReused(response, served.stream), 0);
  }
}

TEST_F(HTResponseTest, ReusableOnlyAtTheFramingEndWithKeepAlive) {
  struct Case {
    std::string raw;
    bool readBody;
    int reusable;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, 1},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 1},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", true, 0},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\nContent-Length: 2\r\n\r\nok", true, 0},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", true, 0},
      {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok", true, 1},
      {"HTTP/1.0 200 OK\r\nConnection: close, keep-alive\r\nContent-Length: 2\r\n\r\nok", true, 0},
      {"HTTP/1.0 200 OK\r\nConnection: Upgrade,  KEEP-ALIVE \r\nContent-Length: 2\r\n\r\nok", true, 1},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alives\r\nContent-Length: 2\r\n\r\nok", true, 0},
      {"HTTP/1.1 200 OK\r\nConnection: closed,x\r\nContent-Length: 2\r\n\r\nok", true, 1},
      {"HTTP/1.1 204 No Content\r\n\r\n", false, 1},
      {"HTTP/1.1 200 OK\r\n\r\n", false, 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n", false, 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", true, 1},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    HTResponse* response = htresponseCreate(pool_, 300);
    // The peer keeps its end open, so a refusal comes from the answer's own framing and headers,
    // not from a socket that was already closed.
    Served served(c.raw, End::kKeepOpen);
    ASSERT_EQ(htresponseRead(response, served.stream), 1);
    if (c.readBody) {
      const Body body = readAll(response, served.stream);
      EXPECT_EQ(body.data, "ok");
      EXPECT_EQ(body.last, 0);
    }
    EXPECT_EQ(queltaStreamMayBeReused(response, served.stream), c.reusable);
  }
}

// The chunked coding wins over the length, which is removed both as a header and as a value. Had
// the length of 3 been followed, the body would have been "2" and its CRLF and not "ok".
TEST_F(HTResponseTest, ChunkedBodyBesideALengthDropsTheLength) {
  Served served("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
                End::kClose);
  ASSERT_EQ(htresponseRead(response_, served.stream), 1);
  EXPECT_EQ(htresponseGetHeader(response_, "Content-Length"), nullptr);
  EXPECT_EQ(htresponseGetContentLength(response_), -1);
  EXPECT_EQ(readAll(response_, served.stream).data, "ok");
}

TEST_F(HTResponseTest, EachReadStartsFromTheDefaults) {
  // Both answers lie on one connection. The first has a length of 0, so the second begins right
  // behind its head and can be read without reading a body in between.
  Served served("HTTP/1.1 404 Gone\r\nX-A: 1\r\nContent-Length: 0\r\n\r\nHTTP/1.1 201 Created\r\n\r\n", End::kClose);
  ASSERT_EQ(htresponseRead(response_, served.stream), 1);
  EXPECT_EQ(htresponseGetHeaderCount(response_), 2);
  ASSERT_EQ(htresponseRead(response_, served.stream), 1);
  // The count of reads is the one value that goes on across reads; status, reason, headers and
  // length must all come from the second answer. That one states no length, so -1 also shows that
  // the former 0 is gone.
  EXPECT_EQ(response_->readCount, 2);
  EXPECT_EQ(htresponseGetStatus(response_), 201);
  EXPECT_STREQ(htresponseGetReason(response_), "Created");
  EXPECT_EQ(htresponseGetHeaderCount(response_), 0);
  EXPECT_EQ(htresponseGetHeader(response_, "X-A"), nullptr);
  EXPECT_EQ(htresponseGetContentLength(response_), -1);
}

// A limit of -1, the default, allows retries without end, 0 allows none, and 2 allows exactly two.
// The expected count for no limit is the probe's own bound of 10.
TEST(HTClient, RetriesAfterTimeOutsFollowTheLimit) {
  struct Case {
    int limit;
    int retriesAllowed;  // -1: no limit within the probe
  } cases[] = {{-1, -1}, {0, 0}, {2, 2}};
  MPool* pool = mpoolCreate();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    HTClient* client = htclientCreate(pool, 300);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(htclientGetServerIOTimeoutRetry(client), -1);
    htclientSetServerIOTimeoutRetry(client, c.limit);
    int allowed = 0;
    // Asks before it counts, in the order a caller has to keep. With a limit of 2 the increments
    // return 1 and 2, and the third question is answered no.
    while (htclientCanRetry(client) && allowed < 10) {
      ++allowed;
      EXPECT_EQ(htclientIncrementIOTimeoutRetries(client), allowed);
    }
    EXPECT_EQ(allowed, c.retriesAllowed < 0 ? 10 : c.retriesAllowed);
  }
  // Without a client there is no limit to apply, so a retry is allowed.
  EXPECT_EQ(htclientCanRetry(nullptr), 1);
  mpoolDestroy(pool);
}

// The peer's thread may be given the same descriptor number once a socket is
// closed, so "still open" means the same socket (inode) at that number.
ino_t inode(QxSocket s) {
  struct stat st;
  return fstat(s, &st) == 0 ? st.st_ino : 0;
}

// The client owns the Stream it is given: setting another one, or null, destroys the one held.
// Setting the same Stream again has to be recognised, because destroying it first would leave the
// client with a dead pointer.
TEST(HTClient, SetStreamDestroysTheStreamHeldBefore) {
  MPool* pool = mpoolCreate();
  HTClient* client = htclientCreate(pool, 300);
  ASSERT_NE(client, nullptr);
  PeerStream first;
  first.peer().readToEnd();
  ASSERT_NE(first.open(), nullptr);
  const QxSocket socket = streamGetSocket(first.stream());
  int rc = -1;
  // Opened directly and not through first.open(), so that this Stream is the test's own to hand to
  // a client that will destroy it.
  Stream* mine = openStream(first.peer().connectClient(), 1, nullptr, &rc);
  ASSERT_NE(mine, nullptr);
  const QxSocket mineSocket = streamGetSocket(mine);
  const ino_t mineInode = inode(mineSocket);
  ASSERT_NE(mineInode, 0u);
  htclientSetStream(client, mine);
  htclientSetStream(client, mine);  // the same Stream again is kept
  EXPECT_EQ(htclientGetStream(client), mine);
  EXPECT_EQ(inode(mineSocket), mineInode);
  htclientSetStream(client, nullptr);
  EXPECT_EQ(htclientGetStream(client), nullptr);
  EXPECT_NE(inode(mineSocket), mineInode);
  // The other Stream, which was not given to the client, must still have its socket open.
  EXPECT_NE(fcntl(socket, F_GETFD), -1);
  mpoolDestroy(pool);
}

// Hand-over and close are two verbs: a taken Stream is the caller's and stays
// open, a closed one is destroyed.
TEST(HTClient, TakeHandsTheStreamOverAndCloseDestroysIt) {
  MPool* pool = mpoolCreate();
  HTClient* client = htclientCreate(pool, 300);
  ASSERT_NE(client, nullptr);
  PeerStream peer;
  peer.peer().readToEnd();
  ASSERT_NE(peer.open(), nullptr);
  int rc = -1;
  Stream* mine = openStream(peer.peer().connectClient(), 1, nullptr, &rc);
  ASSERT_NE(mine, nullptr);
  const QxSocket socket = streamGetSocket(mine);
  const ino_t before = inode(socket);
  ASSERT_NE(before, 0u);
  htclientSetStream(client, mine);
  EXPECT_EQ(htclientTakeStream(client), mine);
  EXPECT_EQ(htclientGetStream(client), nullptr);
  // Taking empties the client, so a second take gives null and the same Stream cannot be handed
  // out twice.
  EXPECT_EQ(htclientTakeStream(client), nullptr);
  htclientCloseStream(client);
  EXPECT_EQ(inode(socket), before) << "a taken Stream is not the client's to close";
  // Gives the Stream back after the check that it survived, so the client owns it again and the
  // close below has something to destroy.
  htclientSetStream(client, mine);
  htclientCloseStream(client);
  EXPECT_EQ(htclientGetStream(client), nullptr);
  EXPECT_NE(inode(socket), before);
  mpoolDestroy(pool);
}

// The copy gets its own request with the same headers, a new response with the same header
// maximum, and the same retry limit. What belongs to one exchange is not carried over: the retry
// counter starts at 0 and no Stream is held. A shared Stream would have two owners, each free to
// destroy it. Both clients live in the same pool, so one mpoolDestroy ends them together.
TEST(HTClient, DupCopiesTheRequestAndMakesANewResponse) {
  MPool* pool = mpoolCreate();
  HTClient* client = htclientCreate(pool, 7);
  ASSERT_NE(client, nullptr);
  htclientSetServerIOTimeoutRetry(client, 3);
  htclientIncrementIOTimeoutRetries(client);
  htrequestSetHeader(htclientGetRequest(client), "A", "1");
  LogCapture cap(LOG_DEBUG);
  HTClient* copy = htclientDup(client);
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "lib_htclient: Initializing response object from ESI inherited request object"));
  EXPECT_NE(htclientGetRequest(copy), htclientGetRequest(client));
  EXPECT_STREQ(htrequestGetHeader(htclientGetRequest(copy), "A"), "1");
  EXPECT_NE(htclientGetResponse(copy), htclientGetResponse(client));
  EXPECT_EQ(htclientGetResponse(copy)->maxHeaders, 7);
  EXPECT_EQ(htclientGetStream(copy), nullptr);
  EXPECT_EQ(htclientGetServerIOTimeoutRetry(copy), 3);
  EXPECT_EQ(htclientGetIOTimeoutRetries(copy), 0);
  EXPECT_EQ(htclientGetPool(copy), pool);
  mpoolDestroy(pool);
}

// Response slots grow as headers come up to maxHeaders; the next is refused
// and every header stays reachable by its index.
TEST(HTResponseSlots, GrowOnDemandUpToMaxHeaders) {
  MPool* pool = mpoolCreate();
  // More than twice the starting slots, so the array has to grow before the maximum is reached.
  const int kMax = 2 * kHTInitialHeaderSlots + 3;
  HTResponse* r = htresponseCreate(pool, kMax);
  ASSERT_NE(r, nullptr);
  EXPECT_LE(r->headerCapacity, kHTInitialHeaderSlots);
  // Setting a name that is already there adds another header and replaces nothing, as several
  // cookies need. Each value is its own index, so the check below finds any header lost, doubled
  // or moved while the slots grew.
  for (int i = 0; i < kMax; ++i) ASSERT_EQ(htresponseSetHeader(r, "Set-Cookie", std::to_string(i).c_str()), 1) << i;
  EXPECT_EQ(htresponseSetHeader(r, "X-Over", "v"), 0);
  ASSERT_EQ(htresponseGetHeaderCount(r), kMax);
  for (int i = 0; i < kMax; ++i) EXPECT_EQ(std::string(htresponseGetHeaderAt(r, i)->value), std::to_string(i));
  EXPECT_EQ(htresponseGetHeaderAt(r, kMax), nullptr);
  // Removes all of them in one call, the returned count being the full maximum. The set after it
  // succeeds, which shows that a response once full takes headers again as soon as slots are free.
  EXPECT_EQ(htresponseSetHeader(r, "Set-Cookie", nullptr), kMax);
  EXPECT_EQ(htresponseGetHeaderAt(r, 0), nullptr);
  EXPECT_EQ(htresponseSetHeader(r, "X-After", "v"), 1);
  mpoolDestroy(pool);
}

}  // namespace
