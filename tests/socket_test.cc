/*
 * Checks the socket layer against the real host: error translation, the per-thread last error,
 * address resolution, connecting, waiting and socket options. Where a far end is needed, a
 * LoopbackPeer is given its script first, then started, and only then does the client connect to
 * its port. A failing call reports through its return value and leaves the reason in
 * sockLastError, which the tests read before they make another socket call. The SocketConnect
 * fixture keeps the resolved address and the refusing socket alive until the test ends.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "support/loopback_peer.h"

namespace {

// The three "not yet" numbers collapse into kSockErrWouldBlock, so one comparison covers both an
// empty buffer and a connect still under way. ECONNREFUSED and ECONNRESET come back unchanged.
TEST(SocketErrors, HostErrorsMapToTheNumbersTheEngineTests) {
  const struct {
    int err;
    int expected;
  } cases[] = {
      {EAGAIN, kSockErrWouldBlock},     {EWOULDBLOCK, kSockErrWouldBlock}, {EINPROGRESS, kSockErrWouldBlock},
      {ETIMEDOUT, kSockErrTimedOut},    {EMFILE, kSockErrOutOfHandles},     {ENFILE, kSockErrOutOfHandles},
      {ECONNREFUSED, ECONNREFUSED},     {ECONNRESET, ECONNRESET},           {EINTR, kSockErrInterrupted},
  };
  for (const auto& c : cases) EXPECT_EQ(sockErrorFromErrno(c.err), c.expected) << "errno " << c.err;
}

// With one variable shared by all threads, the helper's 99 would overwrite the 1234 set here and
// the last check would fail.
TEST(SocketErrors, LastErrorIsPerThread) {
  sockSetLastError(1234);
  int other = -1;
  std::thread t([&] {
    sockSetLastError(99);
    other = sockLastError();
  });
  // The join also orders the helper's write to other before the read below; without it the two
  // would race.
  t.join();
  EXPECT_EQ(other, 99);
  EXPECT_EQ(sockLastError(), 1234);
}

// A failed conversion yields "?", which matches no expected address, so the caller's comparison
// fails instead of reading an unfilled buffer.
std::string numericText(const SockAddress* a) {
  char text[65];
  return sockAddressToText(sockAddressData(a), sockAddressLength(a), 1, text, sizeof text) == 0 ? text : "?";
}

TEST(SocketResolve, NumericAddressGivesOneIPv4StreamEntry) {
  SockAddress* list = nullptr;
  ASSERT_EQ(sockResolve("127.0.0.1", "8080", &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(sockLastError(), 0);
  EXPECT_EQ(sockAddressFamily(list), AF_INET);
  EXPECT_EQ(sockAddressSocktype(list), SOCK_STREAM);
  EXPECT_EQ(sockAddressLength(list), static_cast<int>(sizeof(sockaddr_in)));
  EXPECT_EQ(sockAddressIsIPv6(list), 0);
  // sin_port is in network byte order, so it needs ntohs before it can be compared with 8080.
  EXPECT_EQ(ntohs(static_cast<const sockaddr_in*>(sockAddressData(list))->sin_port), 8080);
  EXPECT_EQ(numericText(list), "127.0.0.1");
  EXPECT_EQ(sockAddressNext(list), nullptr);
  sockFreeAddresses(list);
}

TEST(SocketResolve, LocalhostGivesOnlyLoopbackAddresses) {
  SockAddress* list = nullptr;
  ASSERT_EQ(sockResolve("localhost", "80", &list), 0);
  int entries = 0;
  // The limit of 32 ends the walk even if a broken list links back to itself.
  for (const SockAddress* a = list; a != nullptr && entries < 32; a = sockAddressNext(a), ++entries) {
    const std::string text = numericText(a);
    EXPECT_TRUE(text == "127.0.0.1" || text == "::1") << text;
    EXPECT_EQ(sockAddressIsIPv6(a), text == "::1" ? 1 : 0);
  }
  // An empty list would skip the loop and all its checks, so at least one entry is required.
  EXPECT_GE(entries, 1);
  sockFreeAddresses(list);
}

TEST(SocketResolve, UnknownNameFailsWithTheResolverCodeAsLastError) {
  // Starting from a non-null pointer shows that a failed resolve stores null itself. The .invalid
  // domain is reserved and never resolves.
  SockAddress* list = reinterpret_cast<SockAddress*>(&list);
  const int rc = sockResolve("no.such.host.invalid", "80", &list);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(sockLastError(), rc);
  EXPECT_STRNE(sockResolveErrorText(rc), "");
}

// socketFor must run before connect, because connect takes its address from the list_ that
// socketFor fills. The socket it returns belongs to the test, which closes it; TearDown releases
// only list_ and closed_.
class SocketConnect : public ::testing::Test {
 protected:
  // A bound socket that does not listen: connects to it are refused.
  int refusingPort() {
    // Held open until TearDown, so that no other process can take the port and start listening on
    // it during the test.
    closed_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is still 0 here, so the host picks a free one and getsockname reads it back. A
    // failed bind returns 0, which the tests reject with ASSERT_GT.
    if (bind(closed_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
    getsockname(closed_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  QxSocket socketFor(int port) {
    const std::string service = std::to_string(port);
    if (sockResolve("127.0.0.1", service.c_str(), &list_) != 0) return kInvalidSocket;
    return sockCreate(sockAddressFamily(list_), sockAddressSocktype(list_), sockAddressProtocol(list_));
  }
  int connect(QxSocket s) { return sockConnect(s, sockAddressData(list_), sockAddressLength(list_)); }
  void TearDown() override {
    sockFreeAddresses(list_);
    if (closed_ >= 0) close(closed_);
  }
  SockAddress* list_ = nullptr;
  int closed_ = -1;
};

TEST_F(SocketConnect, BlockingConnectExchangesBytesAndKnowsItsLocalPort) {
  LoopbackPeer peer;
  peer.read(4).send("pong");
  ASSERT_TRUE(peer.start());
  QxSocket s = socketFor(peer.port());
  ASSERT_NE(s, kInvalidSocket);
  ASSERT_EQ(connect(s), 0);
  int local = 0;
  ASSERT_EQ(sockLocalPort(s, &local), 0);
  EXPECT_GT(local, 0);
  EXPECT_NE(local, peer.port());
  EXPECT_EQ(sockSend(s, "ping", 4), 4);
  char buf[8] = {};
  // The last argument picks the direction: 1 waits until the socket can be read, 0 until it can be
  // written.
  ASSERT_GT(sockWait(s, 1, 1), 0);
  EXPECT_EQ(sockRecv(s, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
  EXPECT_EQ(sockClose(s), 0);
  ASSERT_TRUE(peer.finish());
  EXPECT_EQ(peer.received(), "ping");
}

TEST_F(SocketConnect, BlockingConnectRefusedReportsTheHostError) {
  const int port = refusingPort();
  ASSERT_GT(port, 0);
  QxSocket s = socketFor(port);
  ASSERT_NE(s, kInvalidSocket);
  EXPECT_EQ(connect(s), -1);
  EXPECT_EQ(sockLastError(), ECONNREFUSED);
  sockClose(s);
}

TEST_F(SocketConnect, NonBlockingConnectSucceedsAfterTheWait) {
  LoopbackPeer peer;
  peer.readToEnd();
  ASSERT_TRUE(peer.start());
  QxSocket s = socketFor(peer.port());
  ASSERT_EQ(sockSetNonBlocking(s, 1), 0);
  // A loopback connect may complete at once even in non-blocking mode; then there is nothing to
  // wait for.
  if (connect(s) != 0) {
    ASSERT_EQ(sockLastError(), kSockErrWouldBlock);
    SockConnectWait w{};
    EXPECT_GT(sockWaitConnect(s, 1, &w), 0);
    EXPECT_EQ(w.writable, 1);
    EXPECT_EQ(w.exception, 0);
  }
  sockClose(s);
  ASSERT_TRUE(peer.finish());
}

// The host reports a refused non-blocking connect as writable; only the
// pending socket error shows that it failed.
TEST_F(SocketConnect, NonBlockingConnectRefusedIsAnException) {
  const int port = refusingPort();
  ASSERT_GT(port, 0);
  QxSocket s = socketFor(port);
  ASSERT_EQ(sockSetNonBlocking(s, 1), 0);
  ASSERT_EQ(connect(s), -1);
  if (sockLastError() == kSockErrWouldBlock) {
    SockConnectWait w{};
    EXPECT_GT(sockWaitConnect(s, 1, &w), 0);
    EXPECT_EQ(w.exception, 1);
  }
  // Holds on both paths: refused at once, or refused during the wait, which must replace the
  // earlier would-block value with the real error.
  EXPECT_EQ(sockLastError(), ECONNREFUSED);
  sockClose(s);
}

// An empty handler is needed: SIG_IGN would discard the signal without interrupting the poll, and
// the default action of SIGUSR1 would end the process.
void ignoreSignal(int) {}

TEST(SocketWait, ReadWaitTimesOutOnASilentPeerEvenWhenInterrupted) {
  LoopbackPeer peer;
  peer.hang();
  ASSERT_TRUE(peer.start());
  QxSocket s = peer.connectClient();
  ASSERT_NE(s, kInvalidSocket);
  EXPECT_GT(sockWait(s, 1, 0), 0);  // writable at once

  struct sigaction quiet{};
  struct sigaction previous{};
  quiet.sa_handler = ignoreSignal;  // no SA_RESTART: poll sees EINTR
  sigaction(SIGUSR1, &quiet, &previous);
  // Taken before the thread starts, since pthread_self inside the lambda would name the
  // interrupter.
  const pthread_t waiter = pthread_self();
  std::thread interrupter([waiter] {
    // The delay lets the main thread enter sockWait first, so the signal lands in the middle of
    // the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pthread_kill(waiter, SIGUSR1);
  });
  EXPECT_EQ(sockWait(s, 1, 1), 0);
  // Joined before the old action returns; a late SIGUSR1 under the default action would kill the
  // test process.
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);

  char byte;
  ASSERT_EQ(sockSetNonBlocking(s, 1), 0);
  EXPECT_EQ(sockRecv(s, &byte, 1), -1);
  EXPECT_EQ(sockLastError(), kSockErrWouldBlock);
  sockClose(s);
}

TEST(SocketWait, SendToAClosedPeerFailsWithoutASignal) {
  LoopbackPeer peer;
  peer.close();
  ASSERT_TRUE(peer.start());
  QxSocket s = peer.connectClient();
  ASSERT_NE(s, kInvalidSocket);
  ASSERT_TRUE(peer.finish());
  // The first send may still be taken; the reset then fails later ones.
  int rc = 0;
  // At most 50 tries 10 ms apart, so about half a second for the peer's reset to arrive.
  for (int i = 0; i < 50 && rc >= 0; ++i) {
    rc = sockSend(s, "x", 1);
    if (rc >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(sockLastError() == EPIPE || sockLastError() == ECONNRESET) << sockLastError();
  sockClose(s);
}

TEST(SocketOptions, ModeAndNoDelayReachTheSocket) {
  LoopbackPeer peer;
  peer.readToEnd();
  ASSERT_TRUE(peer.start());
  QxSocket s = peer.connectClient();
  ASSERT_NE(s, kInvalidSocket);
  ASSERT_EQ(sockSetNonBlocking(s, 1), 0);
  EXPECT_NE(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(sockSetNonBlocking(s, 0), 0);
  EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(sockSetNoDelay(s), 0);
  // Starts at 0, so a getsockopt that fails also fails the check.
  int on = 0;
  socklen_t len = sizeof on;
  getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, &len);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(sockShutdown(s), 0);
  EXPECT_EQ(sockClose(s), 0);
  EXPECT_EQ(sockClose(s), -1);
  EXPECT_EQ(sockLastError(), EBADF);
  ASSERT_TRUE(peer.finish());
}

}  // namespace
