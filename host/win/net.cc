/*
 * Wraps Winsock's blocking TCP calls behind the Socket type, with time limits on accepting,
 * receiving and sending. netStart has to succeed before the other calls can work. Accepting and
 * receiving first wait in select, while sending relies on a timeout that netAccept sets on each
 * connection. Failures come back as return values, and the Winsock code behind them stays in the
 * calling thread's last error.
 */
#include "net.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

namespace qrvwin {

namespace {

// A family other than AF_INET6 is read as IPv4. The port is stored in network byte order, so the
// bytes 0x1F 0x90 become 8080. port may be null.
std::string addressText(const sockaddr_storage& address, int* port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    if (port != nullptr) *port = ntohs(in6->sin6_port);
  } else {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
    if (port != nullptr) *port = ntohs(in4->sin_port);
  }
  return text;
}

// select on one socket: 1 ready, 0 timed out, -1 failed.
int waitReadable(SOCKET s, int timeoutMs) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  // timeval takes seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  // Winsock ignores the first argument, so 0 is fine here.
  const int n = select(0, &readable, nullptr, nullptr, &limit);
  return n == SOCKET_ERROR ? -1 : n;
}

}  // namespace

bool netStart(std::string* error) {
  WSADATA data;
  // WSAStartup returns its error code directly; WSAGetLastError cannot be used for it.
  const int rc = WSAStartup(MAKEWORD(2, 2), &data);
  if (rc != 0) {
    *error = "WSAStartup failed: " + std::to_string(rc);
    return false;
  }
  return true;
}

Socket netListen(const std::string& address, int port, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric flags keep getaddrinfo from looking up names, so a host name fails here. Only the
  // first result is used.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(address.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    *error = "not a numeric address: " + address;
    return kNoSocket;
  }
  SOCKET s = socket(found->ai_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    *error = "socket failed: " + std::to_string(WSAGetLastError());
    freeaddrinfo(found);
    return kNoSocket;
  }
  // Another process may not take the port while this one listens on it.
  BOOL exclusive = TRUE;
  // This has to precede bind, which is where the option takes effect.
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  if (bind(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) == SOCKET_ERROR ||
      listen(s, SOMAXCONN) == SOCKET_ERROR) {
    *error = "cannot listen on " + address + ":" + service + ": " + std::to_string(WSAGetLastError());
    // Closed only after the message has taken the error code, which closesocket could replace.
    closesocket(s);
    freeaddrinfo(found);
    return kNoSocket;
  }
  freeaddrinfo(found);
  return static_cast<Socket>(s);
}

// A timeout and a failure both return kNoSocket, leaving peerAddress and peerPort untouched. On
// success the caller owns the socket.
Socket netAccept(Socket listener, int timeoutMs, int sendTimeoutMs, std::string* peerAddress, int* peerPort) {
  const SOCKET l = static_cast<SOCKET>(listener);
  if (waitReadable(l, timeoutMs) <= 0) return kNoSocket;
  sockaddr_storage peer{};
  int length = sizeof peer;
  SOCKET s = accept(l, reinterpret_cast<sockaddr*>(&peer), &length);
  if (s == INVALID_SOCKET) {
    // Out of handles or memory: the listener stays readable, so the next
    // try waits a little rather than spinning.
    Sleep(50);
    return kNoSocket;
  }
  BOOL on = TRUE;
  // Small writes go out at once instead of waiting for earlier data to be acknowledged.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  // Windows takes this timeout as a DWORD of milliseconds, not as a timeval.
  DWORD limit = static_cast<DWORD>(sendTimeoutMs);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  *peerAddress = addressText(peer, peerPort);
  return static_cast<Socket>(s);
}

long netReceive(Socket s, char* buffer, size_t size, int timeoutMs) {
  const SOCKET sock = static_cast<SOCKET>(s);
  const int ready = waitReadable(sock, timeoutMs);
  if (ready == 0) {
    // select sets no error when it times out, so one is set here for netLastError to report.
    WSASetLastError(WSAETIMEDOUT);
    return kNetTimedOut;
  }
  if (ready < 0) return kNetFailed;
  // recv takes an int length, so larger buffers are capped. A result of 0 for a nonempty buffer
  // means the peer closed its sending side.
  const int want = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
  const int n = recv(sock, buffer, want, 0);
  if (n == SOCKET_ERROR) return kNetFailed;
  return n;
}

// send may accept less than it is offered, so the loop advances by n; 2.5 MiB needs at least three
// calls. After false, part of the data may already have gone out.
bool netSendAll(Socket s, const char* data, size_t size) {
  const SOCKET sock = static_cast<SOCKET>(s);
  while (size > 0) {
    const int piece = size > 0x100000 ? 0x100000 : static_cast<int>(size);
    const int n = send(sock, data, piece, 0);
    if (n == SOCKET_ERROR || n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Returns 0 on failure. For a socket bound to port 0, this gives the port the system chose.
int netLocalPort(Socket s, std::string* address) {
  sockaddr_storage local{};
  int length = sizeof local;
  if (getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&local), &length) == SOCKET_ERROR) return 0;
  int port = 0;
  std::string text = addressText(local, &port);
  if (address != nullptr) *address = text;
  return port;
}

// Ends traffic both ways but keeps the handle, which netClose must still release.
void netShutdown(Socket s) { shutdown(static_cast<SOCKET>(s), SD_BOTH); }

void netClose(Socket s) { closesocket(static_cast<SOCKET>(s)); }

void netAbort(Socket s) {
  // Lingering for zero seconds makes closesocket reset the connection and drop unsent data.
  linger reset{1, 0};
  setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
  closesocket(static_cast<SOCKET>(s));
}

unsigned netLastError() { return static_cast<unsigned>(WSAGetLastError()); }

}  // namespace qrvwin
