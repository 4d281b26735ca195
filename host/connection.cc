/*
 * Moves bytes between a non-blocking socket, plain or TLS, and memory or a file. The transfer
 * loops try the socket first and wait when it would block, so a time-out bounds each wait and not
 * the whole transfer: a slow but steady client can take much longer. The single-step reads and
 * writes report through errno, which the loops turn into the last error their callers read.
 */
#include "connection.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "platform/isapi/httpfilt.h"
#include "tls.h"

namespace qrvhost {

namespace {

constexpr size_t kReceiveChunk = 16 * 1024;

// An errno without a case of its own is passed on as its plain number, so the last error can hold
// either a Windows code or an errno value.
void setErrorFromErrno(int err) {
  if (err == ETIMEDOUT) {
    SetLastError(WSAETIMEDOUT);
  } else if (err == ECONNRESET || err == EPIPE || err == ENOTCONN) {
    SetLastError(ERROR_NETNAME_DELETED);
  } else {
    SetLastError(static_cast<DWORD>(err));
  }
}

// Waits until the connection is ready for events or the time is up: on a
// fiber by parking it, else in poll, where EINTR resumes with the time that is
// left. 1 ready, 0 timed out, -1 failed.
int waitFor(Connection* connection, short events, int timeoutMs) {
  // The deadline is fixed once, so interruptions do not lengthen the wait: 5000 ms interrupted
  // after 2000 polls again for 3000.
  int64_t deadline = nowMs() + timeoutMs;
  if (fiberRunning()) return fiberWaitSource(&connection->source, static_cast<uint16_t>(events), deadline);
  const int fd = connection->fd;
  for (;;) {
    int64_t left = deadline - nowMs();
    // A negative time would make poll wait without end; 0 still takes one last look.
    if (left < 0) left = 0;
    struct pollfd p = {fd, events, 0};
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return 1;
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// After a read or write that failed: true when it may be tried again (it was
// interrupted, or the socket became ready in time), else false with the last
// error set (WSAETIMEDOUT when the time ran out).
bool readyToTryAgain(Connection* connection, short events, int timeoutMs) {
  // This relies on errno as the failed call left it, so nothing that may change errno can come
  // between that call and this function.
  if (errno == EINTR) return true;
  if (errno != EAGAIN && errno != EWOULDBLOCK) {
    setErrorFromErrno(errno);
    return false;
  }
  const int ready = waitFor(connection, events, timeoutMs);
  if (ready > 0) return true;
  if (ready == 0) {
    SetLastError(WSAETIMEDOUT);
  } else {
    setErrorFromErrno(errno);
  }
  return false;
}

}  // namespace

long connectionReadSome(Connection* connection, char* buffer, size_t size) {
  if (connection->tls != nullptr) return tlsRead(connection, buffer, size);
  const long n = static_cast<long>(recv(connection->fd, buffer, size, 0));
  // A read that brought less than was asked for, or EAGAIN, shows the socket drained, so the input
  // bit is dropped until a new event sets it. With 16384 asked for, 500 bytes clear it, but a full
  // 16384 leave it set because more may be waiting.
  if ((n >= 0 && static_cast<size_t>(n) < size) || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
    connection->source.seen &= ~static_cast<uint32_t>(EPOLLIN);
  return n;
}

bool connectionMayHaveInput(const Connection* connection) {
  if (connection->tls != nullptr) return true;
  // Hang-up and error bits count as input too, since a read is what reports the end of the stream
  // or the error.
  return (connection->source.seen & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
}

long connectionWriteSome(Connection* connection, const char* data, size_t length) {
  if (connection->tls != nullptr) return tlsWrite(connection, data, length);
  // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE, which
  // by default ends the process; with it the send fails with EPIPE.
  return static_cast<long>(send(connection->fd, data, length, MSG_NOSIGNAL));
}

int connectionWait(Connection* connection, short events, int timeoutMs) {
  return waitFor(connection, events, timeoutMs);
}

short connectionWaitEvents(const Connection* connection, short plain) {
  if (connection->tls == nullptr) return plain;
  // A TLS read may have to write first and a TLS write may have to read, so the direction comes
  // from what the last operation lacked, not from the caller's plain.
  return connection->tlsWantsWrite ? POLLOUT : POLLIN;
}

void connectionShutdownWrite(Connection* connection) {
  // close_notify is data to be sent, so it has to go before the sending side is shut.
  if (connection->tls != nullptr) tlsShutdown(connection);
  shutdown(connection->fd, SHUT_WR);
}

int64_t nowMs() {
  struct timespec ts;
  // The monotonic clock keeps deadlines right when the system's time of day is changed.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

long connectionReceiveInto(Connection* connection, char* buffer, size_t size, int timeoutMs) {
  for (;;) {
    // size must be above 0: recv on a plain socket returns 0 for an empty buffer, which would be
    // taken here for the client's close.
    long n = connectionReadSome(connection, buffer, size);
    if (n > 0) return n;
    if (n == 0) {
      connection->peerClosed = true;
      return 0;
    }
    if (!readyToTryAgain(connection, connectionWaitEvents(connection, POLLIN), timeoutMs)) return -1;
  }
}

long connectionReceive(Connection* connection, int timeoutMs) {
  size_t old = connection->input.size();
  // Growing input may move its bytes, so pointers and views into it do not survive this call. With
  // 100 bytes held and 500 arriving, the length goes to 16484 and then back to 600; on a close or
  // failure it returns to 100.
  connection->input.resize(old + kReceiveChunk);
  long n = connectionReceiveInto(connection, connection->input.data() + old, kReceiveChunk, timeoutMs);
  connection->input.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
  return n;
}

int connectionSendAll(Connection* connection, const char* data, size_t length, int timeoutMs) {
  while (length > 0) {
    long n = connectionWriteSome(connection, data, length);
    if (n > 0) {
      data += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      setErrorFromErrno(errno);
      // Part of the data may already be out when this fails, and the caller is not told how much.
      return 0;
    }
    int ready = waitFor(connection, connectionWaitEvents(connection, POLLOUT), timeoutMs);
    if (ready <= 0) {
      if (ready == 0) {
        SetLastError(WSAETIMEDOUT);
      } else {
        setErrorFromErrno(errno);
      }
      return 0;
    }
  }
  return 1;
}

int connectionSendBoth(Connection* connection, const char* first, size_t firstLength, const char* second,
                       size_t secondLength, int timeoutMs) {
  if (connection->tls != nullptr) {
    return connectionSendAll(connection, first, firstLength, timeoutMs) &&
           connectionSendAll(connection, second, secondLength, timeoutMs);
  }
  while (firstLength > 0) {
    struct iovec pieces[2] = {{const_cast<char*>(first), firstLength}, {const_cast<char*>(second), secondLength}};
    struct msghdr message = {};
    message.msg_iov = pieces;
    message.msg_iovlen = 2;
    // sendmsg gathers both pieces as writev would, but also takes MSG_NOSIGNAL.
    ssize_t n = sendmsg(connection->fd, &message, MSG_NOSIGNAL);
    if (n >= 0) {
      const size_t sent = static_cast<size_t>(n);
      // With 200 and 1000 bytes to send, a count of 500 means 300 of second are gone and 700
      // remain; a count of 150 leaves 50 of first, and the loop offers both pieces again.
      if (sent >= firstLength) return connectionSendAll(connection, second + (sent - firstLength),
                                                        secondLength - (sent - firstLength), timeoutMs);
      first += sent;
      firstLength -= sent;
      continue;
    }
    if (!readyToTryAgain(connection, POLLOUT, timeoutMs)) return 0;
  }
  // Reached when first was empty from the start.
  return connectionSendAll(connection, second, secondLength, timeoutMs);
}

namespace {

constexpr size_t kTlsFilePiece = 64 * 1024;

// sendfile cannot encrypt: TLS connections get the file through a buffer, on
// the heap rather than the fiber's stack.
int sendFileThroughTls(Connection* connection, int fd, uint64_t offset, uint64_t length, int timeoutMs) {
  std::unique_ptr<char[]> buffer(new char[kTlsFilePiece]);
  while (length > 0) {
    size_t piece = length > kTlsFilePiece ? kTlsFilePiece : static_cast<size_t>(length);
    // pread leaves the descriptor's own position alone, so offset has to be advanced by hand, by
    // what was read rather than by the piece asked for.
    ssize_t n = pread(fd, buffer.get(), piece, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      SetLastError(n == 0 ? ERROR_INVALID_DATA : static_cast<DWORD>(errno));
      return 0;
    }
    if (!connectionSendAll(connection, buffer.get(), static_cast<size_t>(n), timeoutMs)) return 0;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return 1;
}

}  // namespace

int connectionSendFile(Connection* connection, int fd, uint64_t offset, uint64_t length, int timeoutMs) {
  if (connection->tls != nullptr) return sendFileThroughTls(connection, fd, offset, length, timeoutMs);
  off_t position = static_cast<off_t>(offset);
  while (length > 0) {
    // One sendfile call on Linux moves slightly less than 2 GiB at most, so longer files go in
    // pieces of up to 1 GiB. The call advances position itself; only length is counted down here.
    size_t piece = length > (1u << 30) ? (1u << 30) : static_cast<size_t>(length);
    ssize_t n = sendfile(connection->fd, fd, &position, piece);
    if (n > 0) {
      length -= static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) {
      SetLastError(ERROR_INVALID_DATA);  // the file became shorter
      return 0;
    }
    if (!readyToTryAgain(connection, POLLOUT, timeoutMs)) return 0;
  }
  return 1;
}

void connectionSetResetOnClose(Connection* connection) {
  // Lingering switched on with zero seconds is what turns the close into a reset, so this has to
  // be set before connectionClose.
  struct linger abort = {1, 0};
  setsockopt(connection->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

bool connectionAlive(const Connection* connection) {
  struct pollfd p = {connection->fd, POLLRDHUP, 0};
  // A zero time-out makes this a look, not a wait. Unread input does not matter, as POLLIN is not
  // asked for; a failed poll counts as not alive.
  int rc = poll(&p, 1, 0);
  return rc == 0 || (rc > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0);
}

void connectionClose(Connection* connection) {
  if (connection->tls != nullptr) tlsDetach(connection);
  if (connection->fd >= 0) close(connection->fd);
  // Forgetting the number keeps a second call from closing a descriptor that the system has since
  // given to something else.
  connection->fd = -1;
}

}  // namespace qrvhost
