// The host's Winsock calls behind a small interface, so that the files that
// speak ISAPI never include a system header (their declarations would clash
// with our own ISAPI types). Every wait is bounded by the caller's time-out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qrvwin {

using Socket = std::uintptr_t;
inline constexpr Socket kNoSocket = ~Socket{0};

// Results of netReceive besides a byte count.
inline constexpr long kNetClosed = 0;
inline constexpr long kNetFailed = -1;
inline constexpr long kNetTimedOut = -2;

// Winsock 2.2, once per process; false (with the reason) when it cannot start.
bool netStart(std::string* error);

// A listening socket on a numeric address (IPv4 or IPv6) and port.
Socket netListen(const std::string& address, int port, std::string* error);

// The next connection, waiting at most timeoutMs; kNoSocket when none came.
// The accepted socket has TCP_NODELAY and a send time-out of sendTimeoutMs.
Socket netAccept(Socket listener, int timeoutMs, int sendTimeoutMs, std::string* peerAddress, int* peerPort);

// Up to size bytes, waiting at most timeoutMs for the first of them.
long netReceive(Socket s, char* buffer, size_t size, int timeoutMs);

// All size bytes or false (the peer is gone or stopped reading).
bool netSendAll(Socket s, const char* data, size_t size);

// The local port of a socket, and its address as text.
int netLocalPort(Socket s, std::string* address);

// Wakes a receive blocked on the socket without releasing it.
void netShutdown(Socket s);
void netClose(Socket s);
// Closes with a reset rather than an orderly end.
void netAbort(Socket s);

// The calling thread's last Winsock error.
unsigned netLastError();

}  // namespace qrvwin
