#include "platform/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <type_traits>

#include "platform/host_fiber.h"

namespace {

thread_local int lastError = 0;

// A request parked on a fiber keeps its own last error while others run.
void saveLastError(void* to) { std::memcpy(to, &lastError, sizeof lastError); }
void restoreLastError(const void* from) { std::memcpy(&lastError, from, sizeof lastError); }
[[maybe_unused]] const int lastErrorFollowsFibers = hostFiberLocal(saveLastError, restoreLastError, sizeof lastError);

// The host's registration of each watched socket by descriptor (0: none).
// Written by the one thread using the socket at a time; the hand-over of
// the socket between threads orders the accesses.
constexpr int kWatchableSockets = 1 << 16;
std::atomic<uint64_t> watchTokens[kWatchableSockets];

// Taken unsigned, so that kInvalidSocket and any other value out of the
// table's range fail the one test whatever QxSocket's signedness.
bool isWatchable(QxSocket socket) {
  return static_cast<std::make_unsigned_t<QxSocket>>(socket) < static_cast<unsigned>(kWatchableSockets);
}

uint64_t watchToken(QxSocket socket) {
  return isWatchable(socket) ? watchTokens[socket].load(std::memory_order_relaxed) : 0;
}

// Records the failure of the call that just returned, before anything else can
// touch errno.
void captureErrno() { lastError = sockErrorFromErrno(errno); }

addrinfo* info(const SockAddress* address) {
  return reinterpret_cast<addrinfo*>(const_cast<SockAddress*>(address));
}

// poll on one descriptor. timeoutSeconds below 0 waits without limit. An
// interrupted poll is repeated with the time that remains, so a stream of
// signals cannot stretch the wait.
int pollOne(QxSocket socket, short events, int timeoutSeconds, short* revents) {
  using Clock = std::chrono::steady_clock;
  const bool unlimited = timeoutSeconds < 0;
  if (timeoutSeconds != 0) {
    // Under a host that runs requests on fibers the wait parks this request
    // only, and the thread serves others meanwhile.
    const int64_t ms = unlimited ? -1 : int64_t{timeoutSeconds} * 1000;
    const int waitMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    const uint64_t token = watchToken(socket);
    const int rc = token != 0 ? hostWaitWatched(socket, token, events, waitMs, revents)
                              : hostWaitSocket(socket, events, waitMs, revents);
    if (rc != kHostWaitUnavailable) {
      if (rc < 0) captureErrno();
      if (rc <= 0) *revents = 0;
      return rc;
    }
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(unlimited ? 0 : timeoutSeconds);
  pollfd p{socket, events, 0};
  for (;;) {
    int waitMs = -1;
    if (!unlimited) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      waitMs = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    p.revents = 0;
    const int rc = poll(&p, 1, waitMs);
    if (rc < 0 && errno == EINTR) {
      if (!unlimited && Clock::now() >= deadline) {
        *revents = 0;
        return 0;
      }
      continue;
    }
    if (rc < 0) captureErrno();
    *revents = p.revents;
    return rc;
  }
}

}  // namespace

int sockLastError() { return lastError; }

void sockSetLastError(int code) { lastError = code; }

int sockErrorFromErrno(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
      return kSockErrWouldBlock;
    case ETIMEDOUT:
      return kSockErrTimedOut;
    case EMFILE:
    case ENFILE:
      return kSockErrOutOfHandles;
    case EINTR:
      return kSockErrInterrupted;
    default:
      return err;
  }
}

int sockResolve(const char* host, const char* service, SockAddress** out) {
  *out = nullptr;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int rc = getaddrinfo(host, service, &hints, &result);
  if (rc != 0) {
    // A system failure of the resolver carries its reason in errno.
    lastError = rc == EAI_SYSTEM ? sockErrorFromErrno(errno) : rc;
    if (result != nullptr) freeaddrinfo(result);
    return rc;
  }
  lastError = 0;
  *out = reinterpret_cast<SockAddress*>(result);
  return 0;
}

void sockFreeAddresses(SockAddress* list) {
  if (list != nullptr) freeaddrinfo(info(list));
}

const SockAddress* sockAddressNext(const SockAddress* address) {
  return reinterpret_cast<const SockAddress*>(info(address)->ai_next);
}

int sockAddressFamily(const SockAddress* address) { return info(address)->ai_family; }

int sockAddressSocktype(const SockAddress* address) { return info(address)->ai_socktype; }

int sockAddressProtocol(const SockAddress* address) { return info(address)->ai_protocol; }

const void* sockAddressData(const SockAddress* address) { return info(address)->ai_addr; }

int sockAddressLength(const SockAddress* address) { return static_cast<int>(info(address)->ai_addrlen); }

int sockAddressIsIPv4(const SockAddress* address) { return info(address)->ai_family == AF_INET ? 1 : 0; }

int sockAddressIsIPv6(const SockAddress* address) { return info(address)->ai_family == AF_INET6 ? 1 : 0; }

int sockAddressToText(const void* address, int length, int numericHost, char* buffer, int size) {
  if (address == nullptr || length <= 0 || buffer == nullptr || size <= 0) return EAI_FAIL;
  const int rc = getnameinfo(static_cast<const sockaddr*>(address), static_cast<socklen_t>(length), buffer,
                             static_cast<socklen_t>(size), nullptr, 0, numericHost ? NI_NUMERICHOST : NI_NAMEREQD);
  if (rc != 0) {
    lastError = rc;
    buffer[0] = '\0';
  }
  return rc;
}

const char* sockResolveErrorText(int code) { return gai_strerror(code); }

QxSocket sockCreate(int family, int socktype, int protocol) {
  const int s = socket(family, socktype | SOCK_CLOEXEC, protocol);
  if (s < 0) {
    captureErrno();
    return kInvalidSocket;
  }
  return s;
}

int sockConnect(QxSocket socket, const void* address, int length) {
  int rc;
  do {
    rc = connect(socket, static_cast<const sockaddr*>(address), static_cast<socklen_t>(length));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    captureErrno();
    return -1;
  }
  return 0;
}

int sockWaitConnect(QxSocket socket, int timeoutSeconds, SockConnectWait* out) {
  short revents = 0;
  const int rc = pollOne(socket, POLLIN | POLLOUT, timeoutSeconds, &revents);
  out->result = rc;
  out->osErrno = errno;
  out->readable = (rc > 0 && (revents & POLLIN)) ? 1 : 0;
  out->writable = (rc > 0 && (revents & POLLOUT)) ? 1 : 0;
  out->exception = 0;
  if (rc > 0) {
    // A refused or unreachable connect shows up as writable here: only the
    // pending socket error tells it from a connection made.
    int pending = 0;
    socklen_t len = sizeof pending;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &len) < 0) {
      captureErrno();
      out->exception = 1;
    } else if (pending != 0) {
      lastError = sockErrorFromErrno(pending);
      out->exception = 1;
    }
  }
  return rc;
}

int sockWait(QxSocket socket, int timeoutSeconds, int forRead) {
  short revents = 0;
  return pollOne(socket, forRead ? POLLIN : POLLOUT, timeoutSeconds, &revents);
}

int sockSend(QxSocket socket, const void* buffer, int length) {
  const ssize_t n = send(socket, buffer, static_cast<size_t>(length), MSG_NOSIGNAL);
  if (n < 0) {
    captureErrno();
    if (lastError == kSockErrWouldBlock) {
      if (const uint64_t token = watchToken(socket)) hostSocketDrained(socket, token, POLLOUT);
    }
    return -1;
  }
  return static_cast<int>(n);
}

int sockRecv(QxSocket socket, void* buffer, int length) {
  const ssize_t n = recv(socket, buffer, static_cast<size_t>(length), 0);
  if (n < 0) captureErrno();
  // Less than asked for, or nothing yet: the socket was empty just now, so
  // the host's next event for it is news.
  if ((n >= 0 && n < length) || (n < 0 && lastError == kSockErrWouldBlock)) {
    if (const uint64_t token = watchToken(socket)) hostSocketDrained(socket, token, POLLIN);
  }
  return n < 0 ? -1 : static_cast<int>(n);
}

int sockRecvSpilling(QxSocket socket, void* buffer, int length, void* spill, int spillLength) {
  iovec pieces[2] = {{buffer, static_cast<size_t>(length)}, {spill, static_cast<size_t>(spillLength)}};
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = 2;
  const ssize_t n = recvmsg(socket, &message, 0);
  if (n < 0) captureErrno();
  if ((n >= 0 && n < int64_t{length} + spillLength) || (n < 0 && lastError == kSockErrWouldBlock)) {
    if (const uint64_t token = watchToken(socket)) hostSocketDrained(socket, token, POLLIN);
  }
  return n < 0 ? -1 : static_cast<int>(n);
}

int sockShutdown(QxSocket socket) {
  if (shutdown(socket, SHUT_RDWR) < 0) {
    captureErrno();
    return -1;
  }
  return 0;
}

int sockClose(QxSocket socket) {
  if (isWatchable(socket)) {
    if (const uint64_t token = watchTokens[socket].exchange(0, std::memory_order_relaxed))
      hostForgetSocket(socket, token);
  }
  // The descriptor is released even when close reports an error; retrying
  // could close a descriptor another thread was just given.
  if (close(socket) < 0) {
    captureErrno();
    return -1;
  }
  return 0;
}

int sockSetNonBlocking(QxSocket socket, int on) {
  const int flags = fcntl(socket, F_GETFL, 0);
  if (flags < 0) {
    captureErrno();
    return -1;
  }
  const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && fcntl(socket, F_SETFL, wanted) < 0) {
    captureErrno();
    return -1;
  }
  return 0;
}

int sockSetNoDelay(QxSocket socket) {
  const int one = 1;
  if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) {
    captureErrno();
    return -1;
  }
  return 0;
}

int sockPendingInput(QxSocket socket) {
  int pending = 0;
  if (ioctl(socket, FIONREAD, &pending) < 0 || pending < 0) return 0;
  return pending;
}

int sockWatch(QxSocket socket, int emptyNow) {
  if (!isWatchable(socket)) return 0;
  uint64_t token = 0;
  if (hostWatchSocket(socket, watchToken(socket), emptyNow, &token) != 1) return 0;
  watchTokens[socket].store(token, std::memory_order_relaxed);
  return 1;
}

uint64_t sockWatchToken(QxSocket socket) { return watchToken(socket); }

int sockIdleState(QxSocket socket) {
  const uint64_t token = watchToken(socket);
  if (token == 0) return kSockIdleUnknown;
  switch (hostSocketState(socket, token)) {
    case kHostSocketQuiet:
      return kSockIdleQuiet;
    case kHostSocketHungUp:
      return kSockIdleClosed;
    default:
      return kSockIdleUnknown;
  }
}

int sockLocalPort(QxSocket socket, int* port) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &len) < 0) {
    captureErrno();
    return -1;
  }
  if (local.ss_family == AF_INET) {
    *port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  } else if (local.ss_family == AF_INET6) {
    *port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  } else {
    lastError = EAFNOSUPPORT;
    return -1;
  }
  return 0;
}
