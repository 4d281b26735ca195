/*
 * Drives the buffered stream Rio against scripted peers and checks the data, the error flags, the
 * error code and the buffer positions. Each socket test scripts a LoopbackPeer first, then opens
 * the Rio, which starts the peer and connects to it; the TLS tests replace the socket with a
 * FakeSecure whose results are set beforehand. Reads use up buffered input before they receive
 * more, and large reads and writes bypass the buffer, so many tests use one size on each side of
 * that limit. Once an operation has failed, the flags stay set and later calls refuse.
 */
#include "http/rio.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/fake_secure.h"
#include "support/log_capture.h"
#include "support/loopback_peer.h"

namespace {

// Byte i is (i * 31 + seed) % 251, so the data starts 0, 31, 62 and byte 9 is 279 % 251 = 28. It
// repeats only every 251 bytes, which does not divide a power-of-two buffer size, so a block that
// is lost, doubled or swapped shows up. It contains zero bytes and must be compared by length.
std::string pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) % 251);
  return s;
}

// Holds one Rio at a time and closes what is left in TearDown. That call also runs with null,
// after closeRio or when opening failed.
class RioTest : public ::testing::Test {
 protected:
  // Starts the peer and opens a Rio on a connection to it. With a time-out the
  // socket is non-blocking, as connection set-up leaves it.
  Rio* open(LoopbackPeer& peer, int timeout, bool nonBlocking = true, const char* peerInfo = nullptr) {
    // The peer has to be listening before the client connects. All failures come back as null,
    // which the tests assert on before they use the Rio.
    if (!peer.start()) return nullptr;
    const QxSocket s = peer.connectClient();
    if (s == kInvalidSocket) return nullptr;
    if (nonBlocking && rsetnonblocking(s) != 0) return nullptr;
    rio_ = ropen(s, timeout, nullptr, peerInfo);
    return rio_;
  }
  // Clearing the pointer keeps TearDown from closing the same Rio twice. A test that opens several
  // must call this before each new open, which overwrites rio_.
  void closeRio() {
    rclose(rio_);
    rio_ = nullptr;
  }
  void TearDown() override { rclose(rio_); }
  Rio* rio_ = nullptr;
};

// The reads take 100 + 5000 + 4000 + 900 bytes, exactly the 10000 sent, so the one-byte read after
// the loop has to meet the end. The end shows as 0 with reof set and rerror clear, which is how a
// caller tells it from a failure.
TEST_F(RioTest, ReadsAcrossBufferBoundariesInItemsOfAnySize) {
  const std::string data = pattern(10000);
  LoopbackPeer peer;
  peer.send(data).close();
  Rio* rio = open(peer, 1);
  ASSERT_NE(rio, nullptr);
  // Small reads come from the buffer, the 5000-byte one also reads straight
  // into the caller's memory.
  const struct {
    int size;
    int count;
  } reads[] = {{1, 100}, {1, 5000}, {8, 500}, {100, 9}};
  std::string got;
  for (const auto& r : reads) {
    std::vector<char> buf(static_cast<size_t>(r.size * r.count));
    ASSERT_EQ(rread(buf.data(), r.size, r.count, rio), r.count) << r.size << "x" << r.count;
    got.append(buf.data(), buf.size());
  }
  EXPECT_EQ(got, data);
  char byte;
  EXPECT_EQ(rread(&byte, 1, 1, rio), 0);
  EXPECT_EQ(reof(rio), 1);
  EXPECT_EQ(rerror(rio), 0);
}

TEST_F(RioTest, EndOfFileCountsOnlyWholeItems) {
  LoopbackPeer peer;
  peer.send("0123456789").close();
  Rio* rio = open(peer, 1);
  ASSERT_NE(rio, nullptr);
  char buf[12];
  // Ten bytes make two whole items of four. The last two bytes are used up without being counted:
  // the one-byte read below finds nothing.
  EXPECT_EQ(rread(buf, 4, 3, rio), 2);
  EXPECT_EQ(reof(rio), 1);
  EXPECT_EQ(rerror(rio), 0);
  EXPECT_EQ(rread(buf, 1, 1, rio), 0);
}

TEST_F(RioTest, PeerClosingMidReadGivesWhatArrivedThenEndOfFile) {
  const std::string data = pattern(3000);
  LoopbackPeer peer;
  peer.send(data).close();
  Rio* rio = open(peer, 1);
  ASSERT_NE(rio, nullptr);
  std::vector<char> buf(6000);
  EXPECT_EQ(rread(buf.data(), 1, 6000, rio), 3000);
  EXPECT_EQ(std::string(buf.data(), 3000), data);
  EXPECT_EQ(reof(rio), 1);
  EXPECT_EQ(rerror(rio), 0);
  char line[16];
  EXPECT_EQ(rgets(line, sizeof line, rio), nullptr);
}

// The 5001-byte line must come back in one piece, however many fills it takes. A last line without
// a line feed is still returned, and only the call after it gives null.
TEST_F(RioTest, LineReadsKeepTheLineFeedAndEndWithTheLastPartialLine) {
  const std::string longLine = std::string(5000, 'x') + "\n";
  LoopbackPeer peer;
  peer.send("first\r\nsecond\n" + longLine + "last").close();
  Rio* rio = open(peer, 1);
  ASSERT_NE(rio, nullptr);
  std::vector<char> line(8192);
  for (const std::string& expected : {std::string("first\r\n"), std::string("second\n"), longLine, std::string("last")}) {
    ASSERT_EQ(rgets(line.data(), static_cast<int>(line.size()), rio), line.data());
    EXPECT_EQ(std::string(line.data()), expected);
  }
  EXPECT_EQ(rgets(line.data(), static_cast<int>(line.size()), rio), nullptr);
  EXPECT_EQ(rerror(rio), 0);
}

TEST_F(RioTest, LineReadsStopAtTheBufferSizeAndSizeOneReadsNothing) {
  LoopbackPeer peer;
  peer.send("abcdef\n").close();
  Rio* rio = open(peer, 1);
  ASSERT_NE(rio, nullptr);
  char line[4];
  // Size 1 has room only for the terminator. The call gives null and takes no input, as the next
  // read still starts at 'a'. Size 4 then yields three characters at a time.
  EXPECT_EQ(rgets(line, 1, rio), nullptr);
  for (const char* expected : {"abc", "def", "\n"}) {
    ASSERT_NE(rgets(line, sizeof line, rio), nullptr);
    EXPECT_STREQ(line, expected);
  }
}

// Buffered input is shown where it lies, and only what the caller consumes
// is taken: the next reads go on right after it. A Rio in error shows none.
TEST_F(RioTest, BufferedInputIsShownInPlaceAndTakenOnlyWhenConsumed) {
  const std::string sent = "first\r\nsecond\nlast";
  LoopbackPeer peer;
  peer.send(sent).close();
  Rio* rio = open(peer, 1);
  ASSERT_NE(rio, nullptr);
  char* at = nullptr;
  EXPECT_EQ(rbufferedInPlace(rio, &at), 0) << "nothing is buffered before the first read";
  ASSERT_EQ(rfillIfEmpty(rio), 1);
  const int n = rbufferedInPlace(rio, &at);
  // The first line with its line ending is 7 bytes, and the steps below need all of it. The upper
  // bound is loose because one receive may bring less than was sent.
  ASSERT_GE(n, 7);
  ASSERT_LE(n, static_cast<int>(sent.size()));
  EXPECT_EQ(std::string(at, static_cast<size_t>(n)), sent.substr(0, static_cast<size_t>(n)));
  EXPECT_EQ(at, rio->readBuffer) << "shown in place, not copied";
  EXPECT_EQ(rbufferedInPlace(rio, &at), n) << "showing consumes nothing";
  // Index 6 is the line feed, the last of the seven bytes consumed next. Writing any further would
  // damage "second", which is still to be read.
  at[6] = '\0';  // the caller may cut what it consumes where it lies
  rconsume(rio, 7);
  char* rest = nullptr;
  EXPECT_EQ(rbufferedInPlace(rio, &rest), n - 7);
  EXPECT_EQ(rest, at + 7);
  std::vector<char> line(64);
  for (const char* expected : {"second\n", "last"}) {
    ASSERT_NE(rgets(line.data(), static_cast<int>(line.size()), rio), nullptr);
    EXPECT_STREQ(line.data(), expected);
  }
  EXPECT_EQ(rbufferedInPlace(rio, &at), 0);
  EXPECT_EQ(rgets(line.data(), static_cast<int>(line.size()), rio), nullptr);
  EXPECT_EQ(rbufferedInPlace(rio, &at), 0) << "at the end";

  closeRio();
  LoopbackPeer second;
  second.send("HTTP/1.1 200 OK\r\n").close();
  Rio* failed = open(second, 1);
  ASSERT_NE(failed, nullptr);
  ASSERT_EQ(rfillIfEmpty(failed), 1);
  ASSERT_GT(rbufferedInPlace(failed, &at), 0);
  // The flag is set by hand while input is known to be buffered, so the 0 below can only come from
  // the error state and not from an empty buffer.
  failed->errorFlags = kRioWriteFailed;
  EXPECT_EQ(rbufferedInPlace(failed, &at), 0) << "a Rio in error shows its buffered input to nobody";
}

// An empty buffer is filled without consuming, so that the first line of
// what arrives can be read in place; at the end nothing is filled.
TEST_F(RioTest, FillingAnEmptyBufferConsumesNothing) {
  LoopbackPeer peer;
  peer.send("HTTP/1.1 200 OK\r\nX: y\r\n").close();
  Rio* rio = open(peer, 1);
  ASSERT_NE(rio, nullptr);
  char* at = nullptr;
  ASSERT_EQ(rbufferedInPlace(rio, &at), 0);
  ASSERT_EQ(rfillIfEmpty(rio), 1);
  // The result 1 means that input is there, not that something was received. At the end of the
  // input, further down, the same call gives 0 and sets reof.
  EXPECT_EQ(rfillIfEmpty(rio), 1) << "a buffer with input is left as it is";
  const int n = rbufferedInPlace(rio, &at);
  ASSERT_GE(n, 17);
  EXPECT_EQ(std::string(at, 17), "HTTP/1.1 200 OK\r\n");
  rconsume(rio, 17);
  std::vector<char> line(64);
  ASSERT_NE(rgets(line.data(), static_cast<int>(line.size()), rio), nullptr);
  EXPECT_STREQ(line.data(), "X: y\r\n");
  EXPECT_EQ(rfillIfEmpty(rio), 0);
  EXPECT_NE(reof(rio), 0);
  EXPECT_EQ(rgets(line.data(), static_cast<int>(line.size()), rio), nullptr);
}

TEST_F(RioTest, ReadTimeOutIsStickyAndRecordedAsWouldBlock) {
  // Both the buffered and the direct read path time out alike.
  for (int want : {10, 8000}) {
    SCOPED_TRACE(want);
    LogCapture cap(LOG_DEBUG);
    LoopbackPeer peer;
    peer.hang();
    Rio* rio = open(peer, 1);
    ASSERT_NE(rio, nullptr);
    std::vector<char> buf(static_cast<size_t>(want));
    EXPECT_EQ(rread(buf.data(), 1, want, rio), 0);
    EXPECT_EQ(rerror(rio), kRioReadFailed | kRioTimedOut);
    EXPECT_EQ(rerrorcode(rio), kSockErrWouldBlock);
    EXPECT_EQ(reof(rio), 0);
    EXPECT_TRUE(cap.has(LOG_DEBUG, "lib_rio: wait_on_socket: ServerIOTimeout fired."));
    EXPECT_TRUE(cap.contains("Read failed, rc=10035"));
    // Every later operation refuses at once.
    char line[8];
    EXPECT_EQ(rread(buf.data(), 1, 1, rio), 0);
    EXPECT_EQ(rgets(line, sizeof line, rio), nullptr);
    EXPECT_EQ(rwrite("x", 1, 1, rio), 0);
    // A Rio already in error makes the flush return -1. The flush that itself runs into the
    // time-out returns 0, as FlushTimeOutKeepsTheTimeOutBit shows.
    EXPECT_EQ(rflush(rio), -1);
    EXPECT_EQ(rerror(rio), kRioReadFailed | kRioTimedOut);
    peer.release();
    closeRio();
  }
}

// Time-out 0 means waiting without a limit. On a non-blocking socket a plain receive would report
// would-block during the peer's 300 pause, so the read has to wait for input first.
TEST_F(RioTest, WithoutTimeOutAReadWaitsForASlowPeer) {
  // A non-blocking socket without a time-out must wait too, not time out at
  // once or spin.
  for (bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking);
    LoopbackPeer peer;
    peer.pause(300).send("late").close();
    Rio* rio = open(peer, 0, nonBlocking);
    ASSERT_NE(rio, nullptr);
    char buf[4];
    EXPECT_EQ(rread(buf, 1, 4, rio), 4);
    EXPECT_EQ(std::string(buf, 4), "late");
    EXPECT_EQ(rerror(rio), 0);
    closeRio();
  }
}

TEST_F(RioTest, ConnectionResetIsAStickyReadFailure) {
  LoopbackPeer peer;
  peer.reset();
  Rio* rio = open(peer, 1);
  ASSERT_NE(rio, nullptr);
  char buf[16];
  EXPECT_EQ(rread(buf, 1, sizeof buf, rio), 0);
  // The call-failed bit replaces the time-out bit here, and the code is the socket's own error. A
  // caller can thus tell a broken connection from a slow one.
  EXPECT_EQ(rerror(rio), kRioReadFailed | kRioCallFailed);
  EXPECT_EQ(rerrorcode(rio), ECONNRESET);
  EXPECT_EQ(rwrite("x", 1, 1, rio), 0);
  EXPECT_EQ(rgets(buf, sizeof buf, rio), nullptr);
}

TEST_F(RioTest, SmallWritesStayBufferedUntilFlushed) {
  const std::string data = pattern(100);
  LoopbackPeer peer;
  peer.read(100).send("ok");
  Rio* rio = open(peer, 1);
  ASSERT_NE(rio, nullptr);
  // The result counts items, 10 of 10 bytes, while writePos counts bytes and stands at 100. The
  // peer answers only after those 100 bytes, so the reply proves that the flush sent them.
  EXPECT_EQ(rwrite(data.data(), 10, 10, rio), 10);
  EXPECT_EQ(rio->writePos, 100);
  EXPECT_EQ(rflush(rio), 0);
  EXPECT_EQ(rio->writePos, 0);
  char reply[2];
  ASSERT_EQ(rread(reply, 1, 2, rio), 2);
  EXPECT_EQ(std::string(reply, 2), "ok");
  ASSERT_TRUE(peer.finish());
  EXPECT_EQ(peer.received(), data);
}

TEST_F(RioTest, LargeWritesGoStraightOutWithoutAFlush) {
  const std::string data = pattern(10000);
  LoopbackPeer peer;
  peer.read(10000).send("ok");
  Rio* rio = open(peer, 1);
  ASSERT_NE(rio, nullptr);
  EXPECT_EQ(rwrite(data.data(), 1, 10000, rio), 10000);
  // No flush is called in this test. Anything left in the buffer would keep the peer from
  // answering, and the read below would time out.
  EXPECT_EQ(rio->writePos, 0);
  char reply[2];
  ASSERT_EQ(rread(reply, 1, 2, rio), 2);  // the peer answers only after all 10000 bytes
  ASSERT_TRUE(peer.finish());
  EXPECT_EQ(peer.received(), data);
}

// The 100 'A' bytes are still waiting in the buffer when the 10000-byte piece arrives, which is
// large enough to go straight out. The buffer must be sent first, or the peer would see the two
// swapped.
TEST_F(RioTest, MixedWritesKeepTheirOrder) {
  const std::string parts[] = {std::string(100, 'A'), pattern(10000, 7), std::string(4000, 'C'), std::string(200, 'D')};
  std::string all;
  for (const auto& p : parts) all += p;
  LoopbackPeer peer;
  peer.read(all.size());
  Rio* rio = open(peer, 1);
  ASSERT_NE(rio, nullptr);
  for (const auto& p : parts) ASSERT_EQ(rwrite(p.data(), 1, static_cast<int>(p.size()), rio), static_cast<int>(p.size()));
  // The 0 is the number of characters written, not a failure; the rerror check at the end confirms
  // that.
  EXPECT_EQ(rputs("", rio), 0);
  EXPECT_EQ(rflush(rio), 0);
  ASSERT_TRUE(peer.finish());
  EXPECT_EQ(peer.received(), all);
  EXPECT_EQ(rerror(rio), 0);
}

class RioWriteTimeOut : public RioTest {
 protected:
  // A connection to a peer that never reads, with small socket buffers.
  Rio* openStalled(LoopbackPeer& peer) {
    peer.hang();
    Rio* rio = open(peer, 1);
    if (rio == nullptr) return nullptr;
    const int small = 4096;
    // The system may round or raise the requested size, so the tests don't count on 4096 and write
    // far more than the buffers can hold.
    setsockopt(rio->socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    return rio;
  }
  // Being a member, the peer outlives TearDown, so the Rio is closed while its peer still exists.
  LoopbackPeer peer_{4096};
};

TEST_F(RioWriteTimeOut, DirectWriteTimesOut) {
  Rio* rio = openStalled(peer_);
  ASSERT_NE(rio, nullptr);
  // 8 << 20 is 8388608 bytes, too much for the small buffers, so the write must stall. It then
  // reports 0 items even though the system may have accepted some of the bytes; the result does
  // not tell how much went out.
  const std::string big(8 << 20, 'w');
  EXPECT_EQ(rwrite(big.data(), 1, static_cast<int>(big.size()), rio), 0);
  EXPECT_EQ(rerror(rio), kRioWriteFailed | kRioTimedOut);
  EXPECT_EQ(rerrorcode(rio), kSockErrWouldBlock);
}

// A flush that times out still reports the time-out bit, so that the caller
// treats it as the fired ServerIOTimeout it is.
TEST_F(RioWriteTimeOut, FlushTimeOutKeepsTheTimeOutBit) {
  LogCapture cap(LOG_ERROR);
  Rio* rio = openStalled(peer_);
  ASSERT_NE(rio, nullptr);
  const std::string chunk(65536, 'f');
  bool full = false;
  // Fills the socket behind the Rio's back until it takes no more, so that the later flush has to
  // wait. The limit of 2000 rounds ends the loop if that never happens, and the assertion below
  // reports it.
  for (int i = 0; i < 2000 && !full; ++i)
    full = sockSend(rio->socket, chunk.data(), static_cast<int>(chunk.size())) < 0 && sockLastError() == kSockErrWouldBlock;
  ASSERT_TRUE(full);
  // The write succeeds because four bytes only go into the buffer; the full socket is noticed at
  // the flush. That flush returns 0 despite its failure, so a caller has to ask rerror.
  EXPECT_EQ(rwrite("tail", 1, 4, rio), 4);
  EXPECT_EQ(rflush(rio), 0);
  EXPECT_EQ(rerror(rio), kRioWriteFailed | kRioCallFailed | kRioTimedOut);
  EXPECT_EQ(rerrorcode(rio), kSockErrWouldBlock);
  EXPECT_TRUE(cap.contains("Write failed, rc=10035"));
  EXPECT_EQ(rflush(rio), -1);
}

TEST_F(RioTest, CloseFlushesAndClosesTheSocket) {
  LogCapture cap(LOG_DEBUG);
  LoopbackPeer peer;
  peer.readToEnd();
  Rio* rio = open(peer, 1);
  ASSERT_NE(rio, nullptr);
  // The number is kept because the Rio can't be used after the close, and the log line is checked
  // against it.
  const QxSocket s = rio->socket;
  EXPECT_EQ(rputs("bye", rio), 3);
  closeRio();
  ASSERT_TRUE(peer.finish());
  EXPECT_EQ(peer.received(), "bye");
  EXPECT_TRUE(peer.sawClientClose());
  EXPECT_TRUE(cap.has(LOG_DEBUG, "lib_rio: rclose: socket " + std::to_string(s) + " closed"));
}

// The peer sends "next" only after it has read the four bytes of "ping", so the flush inside
// rdiscard is what brings the new line. "line2" was sent before and never read; it must not come
// back. On null the result is 0 instead of 1.
TEST_F(RioTest, DiscardFlushesOutputAndDropsUnreadInput) {
  LoopbackPeer peer;
  peer.send("line1\nline2\n").read(4).send("next\n");
  Rio* rio = open(peer, 1);
  ASSERT_NE(rio, nullptr);
  char line[32];
  ASSERT_NE(rgets(line, sizeof line, rio), nullptr);
  EXPECT_STREQ(line, "line1\n");
  EXPECT_EQ(rputs("ping", rio), 4);
  EXPECT_EQ(rdiscard(rio), 1);
  ASSERT_NE(rgets(line, sizeof line, rio), nullptr);
  EXPECT_STREQ(line, "next\n");
  EXPECT_EQ(rerror(rio), 0);
  ASSERT_TRUE(peer.finish());
  EXPECT_EQ(peer.received(), "ping");
  EXPECT_EQ(rdiscard(nullptr), 0);
}

// ---- Through a TLS session ----------------------------------------------

constexpr const char* kPeerInfo = "PARTNER CERTIFICATE DN=CN=app, Serial=01";

// There is no socket at all, so every byte has to pass through the session. The 16-byte request
// line waits in the buffer and must still come out ahead of the 9000 bytes. The handle is passed
// by pointer, and the Rio is closed before it goes out of scope.
TEST(RioSecure, ReadsAndWritesGoThroughTheSession) {
  FakeSecure tls;
  tls.input = "HTTP/1.1 200 OK\r\n" + pattern(6000);
  SecureHandle handle = tls.handle();
  Rio* rio = ropen(kInvalidSocket, 1, &handle, kPeerInfo);
  ASSERT_NE(rio, nullptr);
  char line[64];
  ASSERT_NE(rgets(line, sizeof line, rio), nullptr);
  EXPECT_STREQ(line, "HTTP/1.1 200 OK\r\n");
  std::vector<char> body(6000);
  EXPECT_EQ(rread(body.data(), 1, 6000, rio), 6000);
  EXPECT_EQ(std::string(body.data(), body.size()), pattern(6000));
  const std::string big = pattern(9000, 3);
  EXPECT_EQ(rputs("GET / HTTP/1.1\r\n", rio), 16);
  EXPECT_EQ(rwrite(big.data(), 1, 9000, rio), 9000);
  EXPECT_EQ(rflush(rio), 0);
  EXPECT_EQ(tls.output, "GET / HTTP/1.1\r\n" + big);
  EXPECT_EQ(rerror(rio), 0);
  rclose(rio);
}

// The same TLS result is reported differently on the two paths. Result 502 on a 10-byte read gives
// 0 and the would-block code; on an 8000-byte read it gives -1 and the code stays 502. A caller
// must therefore take both 0 and -1 as a possible failure and look at the flags, where the
// time-out bit is set either way.
TEST(RioSecure, ReadFailuresRecordTheTlsResult) {
  const struct {
    int want;        // below 4096 refills the buffer, else reads straight
    int tlsResult;
    int returned;
    int flags;
    int code;
  } cases[] = {
      {10, 502, 0, kRioReadFailed | kRioTimedOut, kSockErrWouldBlock},
      {10, 77, 0, kRioReadFailed | kRioCallFailed, 77},
      {8000, 502, -1, kRioReadFailed | kRioTimedOut, 502},
      {8000, 77, -1, kRioReadFailed, 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.want << " " << c.tlsResult);
    LogCapture cap(LOG_DEBUG);
    FakeSecure tls;
    tls.readResult = c.tlsResult;
    SecureHandle handle = tls.handle();
    Rio* rio = ropen(kInvalidSocket, 1, &handle, kPeerInfo);
    ASSERT_NE(rio, nullptr);
    std::vector<char> buf(static_cast<size_t>(c.want));
    EXPECT_EQ(rread(buf.data(), 1, c.want, rio), c.returned);
    EXPECT_EQ(rerror(rio), c.flags);
    EXPECT_EQ(rerrorcode(rio), c.code);
    EXPECT_TRUE(cap.has(LOG_DEBUG, std::string("lib_rio: rread: ") + kPeerInfo));
    EXPECT_EQ(cap.contains("(SSL read timeout)"), c.tlsResult == 502);
    rclose(rio);
  }
}

TEST(RioSecure, WriteFailuresRecordTheTlsResult) {
  for (int tlsResult : {502, 9}) {
    SCOPED_TRACE(tlsResult);
    LogCapture cap(LOG_DEBUG);
    FakeSecure tls;
    tls.writeResult = tlsResult;
    SecureHandle handle = tls.handle();
    Rio* rio = ropen(kInvalidSocket, 1, &handle, kPeerInfo);
    ASSERT_NE(rio, nullptr);
    const std::string big = pattern(5000);
    EXPECT_EQ(rwrite(big.data(), 1, 5000, rio), 0);
    // For writes the code stays the raw TLS result even on a time-out, so only this bit marks 502
    // as one. The call-failed bit is set in both rounds, unlike the socket write that times out
    // directly.
    const int timeOutBit = tlsResult == 502 ? kRioTimedOut : 0;
    EXPECT_EQ(rerror(rio), kRioWriteFailed | kRioCallFailed | timeOutBit);
    EXPECT_EQ(rerrorcode(rio), tlsResult);
    EXPECT_TRUE(cap.has(LOG_DEBUG, std::string("lib_rio: r_writen: ") + kPeerInfo));
    EXPECT_EQ(cap.contains("(SSL write timeout)"), tlsResult == 502);
    rclose(rio);
  }
}

}  // namespace

namespace {

// What rread would wait for (a whole count) rreadsome hands on as it comes:
// the buffered rest first, then what one receive brings, and 0 at the end.
TEST_F(RioTest, ReadSomeHandsOnWhatHasArrived) {
  LoopbackPeer peer;
  peer.send("abcdef").pause(300).send("gh").hang();
  Rio* rio = open(peer, 1);
  ASSERT_NE(rio, nullptr);
  char buf[64];
  char first;
  // Asking for one byte takes in everything that has arrived, which leaves "bcdef" buffered. The
  // next call hands on those five at once and does not wait for the "gh" that follows the pause.
  ASSERT_EQ(rread(&first, 1, 1, rio), 1);
  EXPECT_EQ(first, 'a');
  ASSERT_EQ(rreadsome(buf, sizeof buf, rio), 5);
  EXPECT_EQ(std::string(buf, 5), "bcdef");
  ASSERT_EQ(rreadsome(buf, sizeof buf, rio), 2) << "one receive, not a full buffer";
  EXPECT_EQ(std::string(buf, 2), "gh");
  // A time-out and the end of the input both give 0. Here the time-out bit in rerror tells them
  // apart; in the next test it is reof.
  ASSERT_EQ(rreadsome(buf, 1, rio), 0) << "the time-out ends a wait for what never comes";
  EXPECT_NE(rerror(rio) & kRioTimedOut, 0);
  peer.release();
}

// Three bytes read two at a time come as 2, then 1, then 0. The short second result is not yet the
// end.
TEST_F(RioTest, ReadSomeEndsAtTheCloseAndTakesNoMoreThanAsked) {
  LoopbackPeer peer;
  peer.send("xyz").close();
  Rio* rio = open(peer, 5);
  ASSERT_NE(rio, nullptr);
  char buf[2];
  ASSERT_EQ(rreadsome(buf, 2, rio), 2);
  ASSERT_EQ(rreadsome(buf, 2, rio), 1);
  EXPECT_EQ(buf[0], 'z');
  EXPECT_EQ(rreadsome(buf, 2, rio), 0);
  EXPECT_NE(reof(rio), 0);
}

}  // namespace
