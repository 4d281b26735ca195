/*
 * Carries the engine's socket calls on Winsock, from name lookup to close, with select doing the
 * timed waits. A connection usually runs from sockResolve through sockCreate, with the family,
 * type and protocol of one list entry, to sockConnect, and to sockWaitConnect if the socket is
 * non-blocking. Resolving and creating start Winsock on demand; the calls that take a socket rely
 * on that having happened. Most failures leave their code in a per-thread variable that
 * sockLastError reads.
 */
#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/win/winsock_ready.h"

// Winsock's own error values are the numbers the engine names, so they pass
// through unchanged; only errno values from the C runtime are translated.
static_assert(WSAEWOULDBLOCK == kSockErrWouldBlock, "would block passes through");
static_assert(WSAETIMEDOUT == kSockErrTimedOut, "timed out passes through");
static_assert(WSAEMFILE == kSockErrOutOfHandles, "out of handles passes through");

namespace {

// Kept apart from Winsock's own last error, which later system calls may change. A successful send
// or receive does not clear it, so read it only after a call has reported failure.
thread_local int lastError = 0;

// Call it directly after the failing call, before anything else can replace Winsock's value.
void captureError() { lastError = WSAGetLastError(); }

// SockAddress is only an opaque name for addrinfo. The const is cast away for freeaddrinfo; the
// accessors just read.
addrinfo* info(const SockAddress* address) {
  return reinterpret_cast<addrinfo*>(const_cast<SockAddress*>(address));
}

SOCKET handle(QxSocket socket) { return static_cast<SOCKET>(socket); }

// select on the one socket (no descriptor limit on Windows: an fd_set is a
// list of handles). timeoutSeconds below 0 waits without limit. An
// interrupted wait goes on for the time that remains.
int selectOne(QxSocket socket, bool read, bool write, bool except, int timeoutSeconds, int* readable,
              int* writable, int* failed) {
  using Clock = std::chrono::steady_clock;
  const bool unlimited = timeoutSeconds < 0;
  // The end is fixed once, on a clock that wall-time changes do not move, so repeated
  // interruptions cannot stretch the wait.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(unlimited ? 0 : timeoutSeconds);
  for (;;) {
    // select overwrites the sets with the sockets that are ready, so every round must fill them
    // anew.
    fd_set readSet, writeSet, exceptSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&exceptSet);
    if (read) FD_SET(handle(socket), &readSet);
    if (write) FD_SET(handle(socket), &writeSet);
    if (except) FD_SET(handle(socket), &exceptSet);
    timeval limit{};
    if (!unlimited) {
      // With 2.5 s left this gives tv_sec 2 and tv_usec 500000. A deadline already passed becomes
      // 0, which makes select poll once.
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      const long long micros = left < 0 ? 0 : left;
      const long long seconds = micros / 1000000;
      limit.tv_sec = seconds > LONG_MAX ? LONG_MAX : static_cast<long>(seconds);
      limit.tv_usec = static_cast<long>(micros % 1000000);
    }
    // Winsock ignores the first argument. It refuses a call in which all three sets are null, so a
    // caller must ask for at least one condition.
    const int rc = select(0, read ? &readSet : nullptr, write ? &writeSet : nullptr, except ? &exceptSet : nullptr,
                          unlimited ? nullptr : &limit);
    if (rc == SOCKET_ERROR) {
      captureError();
      if (lastError == WSAEINTR && (unlimited || Clock::now() < deadline)) continue;
      // An interruption after the deadline counts as a timeout. The three results are not written
      // here, so callers set them to 0 beforehand.
      if (lastError == WSAEINTR) return 0;
      return -1;
    }
    *readable = read && FD_ISSET(handle(socket), &readSet) ? 1 : 0;
    *writable = write && FD_ISSET(handle(socket), &writeSet) ? 1 : 0;
    *failed = except && FD_ISSET(handle(socket), &exceptSet) ? 1 : 0;
    return rc;
  }
}

// The pending error of a socket whose connect is done, or 0.
int pendingError(QxSocket socket, int* error) {
  // SO_ERROR is cleared by reading it, so the code must be kept from this one call. A return of -1
  // means the query itself failed, and *error then says why.
  int pending = 0;
  int len = sizeof pending;
  if (getsockopt(handle(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &len) == SOCKET_ERROR) {
    *error = WSAGetLastError();
    return -1;
  }
  *error = pending;
  return 0;
}

}  // namespace

int winsockReady() {
  // The static's initializer runs once even when threads race for it. A failed start is remembered
  // too: later calls fail with the same code, copied into the calling thread's lastError.
  static const int startup = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (startup != 0) {
    lastError = startup;
    return 0;
  }
  return 1;
}

int sockLastError() { return lastError; }

void sockSetLastError(int code) { lastError = code; }

int sockErrorFromErrno(int err) {
  // EAGAIN and EWOULDBLOCK are different numbers in the Windows C runtime, so both can be case
  // labels. On Linux they are equal and this would not compile.
  switch (err) {
    case EAGAIN:
    case EWOULDBLOCK:
    case EINPROGRESS:
      return kSockErrWouldBlock;
    case ETIMEDOUT:
      return kSockErrTimedOut;
    case EMFILE:
    case ENFILE:
      return kSockErrOutOfHandles;
    default:
      return err;
  }
}

int sockResolve(const char* host, const char* service, SockAddress** out) {
  *out = nullptr;
  if (!winsockReady()) return lastError;
  addrinfo hints{};
  // Both address families are wanted; naming the stream type avoids a repeated entry for each
  // socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int rc = getaddrinfo(host, service, &hints, &result);
  if (rc != 0) {
    lastError = rc;
    if (result != nullptr) freeaddrinfo(result);
    return rc;
  }
  // From here the list is the caller's, to be released with sockFreeAddresses.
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

// Points into the resolved list, so it is valid only until the list is freed.
const void* sockAddressData(const SockAddress* address) { return info(address)->ai_addr; }

int sockAddressLength(const SockAddress* address) { return static_cast<int>(info(address)->ai_addrlen); }

int sockAddressIsIPv4(const SockAddress* address) { return info(address)->ai_family == AF_INET ? 1 : 0; }

int sockAddressIsIPv6(const SockAddress* address) { return info(address)->ai_family == AF_INET6 ? 1 : 0; }

int sockAddressToText(const void* address, int length, int numericHost, char* buffer, int size) {
  if (address == nullptr || length <= 0 || buffer == nullptr || size <= 0) return EAI_FAIL;
  if (!winsockReady()) {
    buffer[0] = '\0';
    return lastError;
  }
  // Without numericHost a real name is required: an address that has none fails instead of coming
  // back as digits.
  const int rc = getnameinfo(static_cast<const sockaddr*>(address), length, buffer, static_cast<DWORD>(size), nullptr,
                             0, numericHost ? NI_NUMERICHOST : NI_NAMEREQD);
  if (rc != 0) {
    lastError = rc;
    buffer[0] = '\0';
  }
  return rc;
}

// The result stays valid until the same thread calls this again.
const char* sockResolveErrorText(int code) {
  // The system's text, per thread: gai_strerror's buffer is shared by all.
  thread_local char text[256];
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                 static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text,
                                 sizeof text, nullptr);
  if (n == 0) {
    std::snprintf(text, sizeof text, "resolver error %d", code);
    return text;
  }
  // Cuts the line end and full stop so that the text fits inside a longer message: "No such host
  // is known.\r\n" loses its last three characters.
  size_t end = n;
  while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n' || text[end - 1] == ' ' || text[end - 1] == '.'))
    --end;
  text[end] = '\0';
  return text;
}

QxSocket sockCreate(int family, int socktype, int protocol) {
  if (!winsockReady()) return kInvalidSocket;
  // Not inherited by programs the process starts, as SOCK_CLOEXEC on Linux.
  const SOCKET s = WSASocketW(family, socktype, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    captureError();
    return kInvalidSocket;
  }
  return static_cast<QxSocket>(s);
}

int sockConnect(QxSocket socket, const void* address, int length) {
  int rc;
  do {
    // On a non-blocking socket a connect under way also ends in -1, with kSockErrWouldBlock as the
    // error; sockWaitConnect then waits for the outcome.
    rc = connect(handle(socket), static_cast<const sockaddr*>(address), length);
  } while (rc == SOCKET_ERROR && WSAGetLastError() == WSAEINTR);
  if (rc == SOCKET_ERROR) {
    captureError();
    return -1;
  }
  return 0;
}

int sockWaitConnect(QxSocket socket, int timeoutSeconds, SockConnectWait* out) {
  // A failed connect is reported in the exception set on Windows, never as
  // writable; the pending error then says why.
  int readable = 0, writable = 0, failed = 0;
  const int rc = selectOne(socket, true, true, true, timeoutSeconds, &readable, &writable, &failed);
  out->result = rc;
  out->osErrno = WSAGetLastError();
  out->readable = rc > 0 ? readable : 0;
  out->writable = rc > 0 ? writable : 0;
  out->exception = 0;
  if (rc > 0) {
    int error = 0;
    // Any of the three signs means the connect failed. WSAENOTCONN stands in when there is no
    // code, and writable is cleared so that it alone cannot be taken for success. The return value
    // stays positive.
    if (pendingError(socket, &error) < 0 || error != 0 || failed) {
      lastError = error != 0 ? error : WSAENOTCONN;
      out->exception = 1;
      out->writable = 0;
    }
  }
  return rc;
}

// Waits for one direction only: readable when forRead is set, otherwise writable. 0 means the time
// ran out.
int sockWait(QxSocket socket, int timeoutSeconds, int forRead) {
  int readable = 0, writable = 0, failed = 0;
  return selectOne(socket, forRead != 0, forRead == 0, false, timeoutSeconds, &readable, &writable, &failed);
}

int sockSend(QxSocket socket, const void* buffer, int length) {
  // May take fewer bytes than asked; the caller sends the rest.
  const int n = send(handle(socket), static_cast<const char*>(buffer), length, 0);
  if (n == SOCKET_ERROR) {
    captureError();
    return -1;
  }
  return n;
}

int sockRecv(QxSocket socket, void* buffer, int length) {
  // 0 for a non-zero length means the peer has finished sending, not an error.
  const int n = recv(handle(socket), static_cast<char*>(buffer), length, 0);
  if (n == SOCKET_ERROR) {
    captureError();
    return -1;
  }
  return n;
}

int sockRecvSpilling(QxSocket socket, void* buffer, int length, void* spill, int spillLength) {
  // One call fills buffer first and then spill. With length 100 and 150 bytes received, 100 are in
  // buffer and 50 in spill; the return value is the total.
  WSABUF pieces[2];
  pieces[0].len = static_cast<ULONG>(length);
  pieces[0].buf = static_cast<char*>(buffer);
  pieces[1].len = static_cast<ULONG>(spillLength);
  pieces[1].buf = static_cast<char*>(spill);
  DWORD received = 0;
  DWORD flags = 0;
  if (WSARecv(handle(socket), pieces, 2, &received, &flags, nullptr, nullptr) == SOCKET_ERROR) {
    captureError();
    return -1;
  }
  return static_cast<int>(received);
}

int sockShutdown(QxSocket socket) {
  // Ends traffic both ways but keeps the handle, which still needs sockClose.
  if (shutdown(handle(socket), SD_BOTH) == SOCKET_ERROR) {
    captureError();
    return -1;
  }
  return 0;
}

int sockClose(QxSocket socket) {
  if (closesocket(handle(socket)) == SOCKET_ERROR) {
    captureError();
    return -1;
  }
  return 0;
}

int sockSetNonBlocking(QxSocket socket, int on) {
  u_long mode = on ? 1 : 0;
  if (ioctlsocket(handle(socket), FIONBIO, &mode) == SOCKET_ERROR) {
    captureError();
    return -1;
  }
  return 0;
}

int sockSetNoDelay(QxSocket socket) {
  // Turns off Nagle's algorithm, so small writes go out without waiting for earlier ones to be
  // acknowledged.
  const BOOL one = TRUE;
  if (setsockopt(handle(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) ==
      SOCKET_ERROR) {
    captureError();
    return -1;
  }
  return 0;
}

int sockPendingInput(QxSocket socket) {
  u_long pending = 0;
  // A failed query looks like no input and leaves lastError alone.
  if (ioctlsocket(handle(socket), FIONREAD, &pending) == SOCKET_ERROR) return 0;
  return pending > static_cast<u_long>(INT_MAX) ? INT_MAX : static_cast<int>(pending);
}

// No host runs requests on fibers under Windows: nothing is ever watched.
int sockWatch(QxSocket, int) { return 0; }

uint64_t sockWatchToken(QxSocket) { return 0; }

int sockIdleState(QxSocket) { return kSockIdleUnknown; }

int sockLocalPort(QxSocket socket, int* port) {
  // Large enough for either family; the port is converted from network byte order.
  sockaddr_storage local{};
  int len = sizeof local;
  if (getsockname(handle(socket), reinterpret_cast<sockaddr*>(&local), &len) == SOCKET_ERROR) {
    captureError();
    return -1;
  }
  if (local.ss_family == AF_INET) {
    *port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  } else if (local.ss_family == AF_INET6) {
    *port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  } else {
    // Winsock reported no error here, so the code is set by hand.
    lastError = WSAEAFNOSUPPORT;
    return -1;
  }
  return 0;
}
