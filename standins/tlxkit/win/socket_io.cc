/*
 * Sends and receives on Winsock sockets that callers hold as int. After a -1, tlxSocketError gives
 * the cause, but only on the same thread and before another Winsock call replaces it.
 */
#include "socket_io.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>

namespace {

// Widening with the sign first turns -1 into INVALID_SOCKET on 64-bit builds too.
SOCKET asSocket(int socket) { return static_cast<SOCKET>(static_cast<intptr_t>(socket)); }

}  // namespace

// Winsock raises no signal when the partner has closed; an interrupted call
// is repeated, as on Linux.
int tlxSocketSend(int socket, const char* data, int length) {
  int n;
  do {
    n = send(asSocket(socket), data, length, 0);
  } while (n == SOCKET_ERROR && WSAGetLastError() == WSAEINTR);
  return n == SOCKET_ERROR ? -1 : n;
}

int tlxSocketRecv(int socket, char* data, int length) {
  int n;
  do {
    n = recv(asSocket(socket), data, length, 0);
  } while (n == SOCKET_ERROR && WSAGetLastError() == WSAEINTR);
  // For a nonzero length, 0 means the peer has closed its side in order.
  return n == SOCKET_ERROR ? -1 : n;
}

int tlxSocketError() { return WSAGetLastError(); }

bool tlxSocketErrorIsWouldBlock(int error) { return error == WSAEWOULDBLOCK; }

const char* tlxSocketErrorText(int error, char* buffer, int size) {
  std::snprintf(buffer, static_cast<size_t>(size), "socket error %d", error);
  return buffer;
}

bool tlxIsNumericAddress(const char* name) {
  unsigned char address[16];
  return inet_pton(AF_INET, name, address) == 1 || inet_pton(AF_INET6, name, address) == 1;
}
