#include "platform/host_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/socket.h"

namespace {

// The TLS toolkit reads errno after the engine's I/O callbacks; the engine
// reads its socket error back after the toolkit returns. Both must name the
// same failure, an interrupted call (which both sides repeat) above all.
TEST(HostError, SocketErrorsReachTheHostAndComeBackUnchanged) {
  const struct {
    int socketError;
    int hostErrno;
  } cases[] = {
      {kSockErrInterrupted, EINTR},     {kSockErrWouldBlock, EWOULDBLOCK}, {kSockErrTimedOut, ETIMEDOUT},
      {kSockErrOutOfHandles, EMFILE}, {ECONNRESET, ECONNRESET},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socketError);
    errno = 0;
    sockSetHostError(c.socketError);
    EXPECT_EQ(errno, c.hostErrno);
    EXPECT_EQ(sockLastError(), c.socketError);
    EXPECT_EQ(sockErrorFromErrno(errno), c.socketError);
  }
}

}  // namespace
