/*
 * Wraps send, recv, errno and address parsing in the form the TLS code calls, keeping no state.
 */
#include "socket_io.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int tlxSocketSend(int socket, const char* data, int length) {
  ssize_t n;
  do {
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of raising SIGPIPE.
    n = send(socket, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int tlxSocketRecv(int socket, char* data, int length) {
  ssize_t n;
  do {
    n = recv(socket, data, static_cast<size_t>(length), 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int tlxSocketError() { return errno; }

bool tlxSocketErrorIsWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

const char* tlxSocketErrorText(int error, char* buffer, int size) {
  std::snprintf(buffer, static_cast<size_t>(size), "%s", std::strerror(error));
  return buffer;
}

bool tlxIsNumericAddress(const char* name) {
  // Sixteen bytes hold an IPv6 address, the larger of the two; only the parse result is used.
  unsigned char address[16];
  return inet_pton(AF_INET, name, address) == 1 || inet_pton(AF_INET6, name, address) == 1;
}
