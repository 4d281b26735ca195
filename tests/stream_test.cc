/*
 * Tests openStream, the stream's read and write calls and destroyStream over a real loopback
 * socket, first plain and then with a fake TLS layer. The plain tests give a LoopbackPeer a
 * script, connect to it and compare the bytes each side saw. The SecureStream fixture installs
 * FakeSecure's operations before each test, and the test sets the fake's results and then checks
 * the outcome, the log and the socket. One ownership rule runs through them: a failed openStream
 * leaves the socket to the caller, while destroyStream closes it.
 */
#include "http/stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/fake_secure.h"
#include "support/log_capture.h"
#include "support/loopback_peer.h"

namespace {

// The loopback peer accepts on its own thread, so a closed number may already
// name its side of the connection: "open" means the same socket (inode).
ino_t inodeOf(QxSocket s) {
  struct stat st;
  // A number that names no open descriptor makes fstat fail, and 0 then stands for "no socket".
  return fstat(s, &st) == 0 ? st.st_ino : 0;
}

int errorLines(const LogCapture& cap) {
  int n = 0;
  // The comparison adds 0 or 1, so n is the number of captured LOG_ERROR lines. Tests use it
  // beside has() to rule out extra errors.
  for (const auto& l : cap.lines()) n += l.level == LOG_ERROR;
  return n;
}

TEST(Stream, PlainStreamReadsWritesAndFlushesThroughItsRio) {
  LogCapture cap(LOG_DEBUG);
  LoopbackPeer peer;
  // 22 is all the client sends: 16 bytes of request line, 4 of "Host" and 2 of ":x". The reply
  // comes after them, so the output must be flushed before the first read can succeed.
  peer.read(22).send("HTTP/1.1 200 OK\r\nbody").readToEnd();
  ASSERT_TRUE(peer.start());
  const QxSocket s = peer.connectClient();
  ASSERT_NE(s, kInvalidSocket);
  // With a non-blocking socket the stream must cope with a reply that has not arrived yet.
  ASSERT_EQ(rsetnonblocking(s), 0);
  int result = -1;
  Stream* stream = openStream(s, 1, nullptr, &result);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(result, kStreamOpened);
  EXPECT_EQ(stream->secureHandle, nullptr);
  EXPECT_EQ(stream->peerInfo, nullptr);
  EXPECT_EQ(streamGetCloseOnEnd(stream), 0);
  EXPECT_EQ(streamGetSocket(stream), s);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "lib_stream: openStream: Opening the stream"));

  EXPECT_EQ(streamWriteString(stream, "GET / HTTP/1.1\r\n", 16), 16);
  EXPECT_EQ(streamWriteString(stream, "Host", 3), -1);  // all 4 bytes go, but not the 3 asked
  EXPECT_EQ(streamWrite(stream, ":x", 2), 2);
  EXPECT_EQ(flushStream(stream), 1);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "lib_stream: flushStream: Flushing the stream"));

  char line[64];
  ASSERT_EQ(streamReadLine(stream, line, sizeof line), line);
  EXPECT_STREQ(line, "HTTP/1.1 200 OK\r\n");
  char body[4];
  // Exactly the four bytes sent are asked for, because the peer then keeps the connection open
  // until the client closes. The array has no room for a terminator, hence the explicit length in
  // the next comparison.
  EXPECT_EQ(streamRead(stream, body, 4), 4);
  EXPECT_EQ(std::string(body, 4), "body");
  EXPECT_EQ(rerror(streamGetRio(stream)), 0);

  streamSetCloseOnEnd(stream, 1);
  EXPECT_EQ(streamGetCloseOnEnd(stream), 1);
  // Destroying the stream closes the socket, which ends the peer's readToEnd(), so finish() has to
  // come after this.
  EXPECT_EQ(destroyStream(stream), 1);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "lib_stream: destroyStream: Destroying the stream"));
  ASSERT_TRUE(peer.finish());
  EXPECT_EQ(peer.received(), "GET / HTTP/1.1\r\nHost:x");
  EXPECT_TRUE(peer.sawClientClose());
}

TEST(Stream, ReadAtEndOfFileIsMinusOne) {
  LoopbackPeer peer;
  peer.close();
  ASSERT_TRUE(peer.start());
  const QxSocket s = peer.connectClient();
  ASSERT_NE(s, kInvalidSocket);
  int result = -1;
  Stream* stream = openStream(s, 0, nullptr, &result);
  ASSERT_NE(stream, nullptr);
  char buf[8];
  // End of file is reported as -1, not 0, and as null by streamReadLine; reof() on the rio tells
  // what happened.
  EXPECT_EQ(streamRead(stream, buf, sizeof buf), -1);
  EXPECT_EQ(reof(streamGetRio(stream)), 1);
  EXPECT_EQ(streamReadLine(stream, buf, sizeof buf), nullptr);
  destroyStream(stream);
}

// Gives each test a connected socket and a fresh FakeSecure. The socket's inode is saved while the
// descriptor is known to be open, so that a later check can tell this socket from another one that
// got the same number.
class SecureStream : public ::testing::Test {
 protected:
  void SetUp() override {
    streamInstallSecureOps(&FakeSecure::ops());
    ASSERT_TRUE(peer_.start());
    socket_ = peer_.connectClient();
    ASSERT_NE(socket_, kInvalidSocket);
    socketInode_ = inodeOf(socket_);
  }
  // If SetUp stopped before saving the inode, the 0 makes this false and TearDown closes nothing.
  bool socketOpen() const { return socketInode_ != 0 && inodeOf(socket_) == socketInode_; }
  void TearDown() override {
    streamInstallSecureOps(nullptr);
    // Tests whose openStream failed still own the socket and leave it to be closed here. Tests
    // that destroyed a stream set socket_ to kInvalidSocket, as the number is no longer theirs.
    if (socket_ != kInvalidSocket && socketOpen()) sockClose(socket_);
  }
  LoopbackPeer peer_;
  QxSocket socket_ = kInvalidSocket;
  ino_t socketInode_ = 0;
  FakeSecure tls_;
};

TEST_F(SecureStream, HandshakeDoneGivesPeerInfoAndTlsIo) {
  LogCapture cap(LOG_DEBUG);
  tls_.dn = "CN=app,O=Example";
  tls_.input = "HTTP/1.1 200 OK\r\n";
  int result = -1;
  Stream* stream = openStream(socket_, 7, tls_.asConfig(), &result);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(result, kStreamOpened);
  EXPECT_EQ(tls_.socket, socket_);
  EXPECT_EQ(tls_.timeout, 7);
  ASSERT_NE(stream->peerInfo, nullptr);
  // No serial was given to the fake, so the text shows a fixed phrase in its place.
  EXPECT_STREQ(stream->peerInfo, "PARTNER CERTIFICATE DN=CN=app,O=Example, Serial=No Information Available");
  // EXPECT_EQ on two char pointers compares addresses: the rio must share the stream's string, not
  // hold an equal copy.
  EXPECT_EQ(streamGetRio(stream)->peerInfo, stream->peerInfo);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "lib_stream: openStream: Stream is SSL"));
  EXPECT_TRUE(cap.has(LOG_DEBUG, "lib_stream: openStream: setting TLX_USER_DATA (timeout=7)"));

  char line[32];
  ASSERT_NE(streamReadLine(stream, line, sizeof line), nullptr);
  EXPECT_STREQ(line, "HTTP/1.1 200 OK\r\n");
  // No flushStream follows, so these ten bytes can reach the session only through destroyStream.
  EXPECT_EQ(streamWrite(stream, "last words", 10), 10);
  destroyStream(stream);
  // Buffered output went out through the session, and the session ended
  // while its socket was still open; then the socket was closed.
  EXPECT_EQ(tls_.output, "last words");
  EXPECT_EQ(tls_.closes, 1);
  EXPECT_TRUE(tls_.socketOpenAtClose);
  EXPECT_FALSE(socketOpen());
  socket_ = kInvalidSocket;
}

TEST_F(SecureStream, SetUpFailuresGiveResultTwoAndLeaveTheSocketOpen) {
  // Each case makes one step of the TLS set-up fail. `closes` is the number of session closes
  // expected: 0 when the open itself failed, as there is no session yet, and 1 for the later
  // steps.
  const struct {
    int FakeSecure::*step;
    int rc;
    const char* message;
    int closes;
  } cases[] = {
      {&FakeSecure::openResult, 5, "lib_stream: openStream: Failed in r_tlx_secure_soc_open: fake failure(tlx rc = 5)", 0},
      {&FakeSecure::setSocketResult, 6,
       "lib_stream: openStream: Failed in r_tlx_attribute_set_numeric_value: fake failure(tlx rc = 6)", 1},
      {&FakeSecure::setTimeoutResult, 8,
       "lib_stream: openStream: Failed in r_tlx_attribute_set_buffer: fake failure(tlx rc = 8)", 1},
      {&FakeSecure::handshakeResult, 11,
       "lib_stream: openStream: Failed in r_tlx_secure_soc_init: fake failure(tlx rc = 11) "
       "PARTNER CERTIFICATE DN=CN=app, Serial=0A1B",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    LogCapture cap(LOG_DEBUG);
    // A new fake for each case starts with no closes counted and without the previous case's
    // failure. The socket is shared by all cases, which works only because a failed openStream
    // leaves it open.
    FakeSecure tls;
    tls.dn = "CN=app";
    tls.serial = "0A1B";
    // Member access binds tighter than .*, so this is tls.*(c.step): it sets the one result that
    // the case names.
    tls.*c.step = c.rc;
    int result = -1;
    EXPECT_EQ(openStream(socket_, 1, tls.asConfig(), &result), nullptr);
    EXPECT_EQ(result, kStreamTlsFailed);
    EXPECT_TRUE(cap.has(LOG_ERROR, c.message));
    EXPECT_EQ(errorLines(cap), 1);
    EXPECT_EQ(tls.closes, c.closes);
    EXPECT_TRUE(socketOpen());
  }
}

TEST_F(SecureStream, HandshakeTimeOutLogsTwoErrorsWithoutPeerInfo) {
  LogCapture cap(LOG_DEBUG);
  tls_.handshakeResult = kSecureTimedOut;
  // Makes the certificate unavailable, so the openStream message below ends right after the return
  // code and its space.
  tls_.certResult = 1;
  int result = -1;
  EXPECT_EQ(openStream(socket_, 1, tls_.asConfig(), &result), nullptr);
  EXPECT_EQ(result, kStreamTlsFailed);
  EXPECT_TRUE(cap.has(LOG_ERROR, "lib_stream: timeout during handshake operation"));
  EXPECT_TRUE(cap.has(LOG_ERROR, "lib_stream: openStream: Failed in r_tlx_secure_soc_init: timed out(tlx rc = 502) "));
  // One line is for the timeout itself and one is openStream's general failure line.
  EXPECT_EQ(errorLines(cap), 2);
  EXPECT_TRUE(socketOpen());
}

TEST_F(SecureStream, LongCertificateTextIsCutAtItsLimit) {
  tls_.dn = std::string(9000, 'd');
  tls_.serial = std::string(2000, 's');
  int result = -1;
  Stream* stream = openStream(socket_, 1, tls_.asConfig(), &result);
  ASSERT_NE(stream, nullptr);
  const std::string expected = "PARTNER CERTIFICATE DN=" + tls_.dn + ", Serial=" + tls_.serial;
  // The full text has 23 + 9000 + 9 + 2000 = 11032 characters. The first 9999 are kept, so the cut
  // falls inside the serial, after 967 of its characters.
  EXPECT_EQ(std::string(stream->peerInfo), expected.substr(0, 9999));
  destroyStream(stream);
  socket_ = kInvalidSocket;
}

TEST_F(SecureStream, NoTlsBindingMeansNoSecureStream) {
  // Takes away what SetUp installed. A TLS config must then make openStream fail, not fall back to
  // a plain stream.
  streamInstallSecureOps(nullptr);
  LogCapture cap(LOG_ERROR);
  int result = -1;
  EXPECT_EQ(openStream(socket_, 1, tls_.asConfig(), &result), nullptr);
  EXPECT_EQ(result, kStreamTlsFailed);
  EXPECT_EQ(errorLines(cap), 1);
  EXPECT_TRUE(socketOpen());
}

TEST_F(SecureStream, FailedSessionCloseIsLoggedAndTheSocketStillClosed) {
  LogCapture cap(LOG_ERROR);
  tls_.closeResult = 13;
  int result = -1;
  Stream* stream = openStream(socket_, 1, tls_.asConfig(), &result);
  ASSERT_NE(stream, nullptr);
  // The result is still 1 although the session close fails; the failure shows only in the log.
  EXPECT_EQ(destroyStream(stream), 1);
  EXPECT_TRUE(cap.has(LOG_ERROR, "lib_stream: destroyStream: Failed in r_tlx_secure_soc_close: fake failure(tlx rc = 13)"));
  EXPECT_FALSE(socketOpen());
  socket_ = kInvalidSocket;
}

}  // namespace
