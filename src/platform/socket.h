// Sockets for the engine: a thin layer over the host's sockets that reports
// every failure as the socket error numbers the engine tests, kept in a
// per-thread last error set at the failing call. No shared state besides that
// per-thread value; every call may be made from any thread.
#pragma once

#include <cstdint>

#ifdef _WIN32
// A Winsock SOCKET, which is as wide as a pointer.
using QxSocket = uintptr_t;
constexpr QxSocket kInvalidSocket = ~uintptr_t{0};
#else
using QxSocket = int;
constexpr QxSocket kInvalidSocket = -1;
#endif

// A socket as log texts print it, with "%lld": a socket is an int here but
// a 64-bit handle on Windows. The invalid socket shows as -1 on both.
inline long long sockLogValue(QxSocket socket) { return static_cast<long long>(socket); }

// Interfaces of others that hold a socket in an int (the TLS toolkit's I/O
// callbacks, the web server's relay request) carry it through these. A
// Winsock handle is a kernel handle, whose value fits 32 bits sign-extended,
// so a real socket survives the trip; sockFitsInt tells one that would not,
// which the caller refuses rather than pass on another socket's number. A
// template, so that each platform's rule is tested on the other too.
template <typename Socket = QxSocket>
constexpr bool sockFitsInt(Socket socket) {
  return static_cast<Socket>(static_cast<int>(socket)) == socket;
}

// The socket such an int stands for: sign-extended, so -1 is kInvalidSocket.
template <typename Socket = QxSocket>
constexpr Socket sockFromInt(int value) {
  return static_cast<Socket>(value);
}

// The socket errors the engine names. Any other failure is reported with the
// host's own error number.
constexpr int kSockErrWouldBlock = 10035;
constexpr int kSockErrTimedOut = 10060;
constexpr int kSockErrOutOfHandles = 10024;
// An interrupted call, which the engine repeats: Winsock's number on
// Windows, EINTR's on Linux, where other errors pass through as errno too.
// The one value here that differs by platform.
#ifdef _WIN32
constexpr int kSockErrInterrupted = 10004;
#else
constexpr int kSockErrInterrupted = 4;
#endif

// The last socket error of the calling thread. Resolution failures store the
// resolver's result code here too.
int sockLastError();
void sockSetLastError(int code);
// The one translation of a host error number into a socket error number.
int sockErrorFromErrno(int err);

// ---- Address resolution -------------------------------------------------

// One resolved address of a list made by sockResolve; the list is owned by
// whoever resolved it and freed with sockFreeAddresses.
struct SockAddress;

// Resolves host and service (either may be null) to stream-socket addresses of
// any family. Returns 0 with the list in *out, or the resolver's result code
// (also the thread's last socket error) with *out null.
int sockResolve(const char* host, const char* service, SockAddress** out);
void sockFreeAddresses(SockAddress* list);
const SockAddress* sockAddressNext(const SockAddress* address);
int sockAddressFamily(const SockAddress* address);
int sockAddressSocktype(const SockAddress* address);
int sockAddressProtocol(const SockAddress* address);
const void* sockAddressData(const SockAddress* address);
int sockAddressLength(const SockAddress* address);
int sockAddressIsIPv4(const SockAddress* address);
int sockAddressIsIPv6(const SockAddress* address);
// The host of a socket address as text: numeric (numericHost 1) or the name
// the resolver finds for it. Returns 0 or the resolver's result code.
int sockAddressToText(const void* address, int length, int numericHost, char* buffer, int size);
// The resolver's text for one of its result codes.
const char* sockResolveErrorText(int code);

// ---- Sockets ------------------------------------------------------------

// A socket of the given family, type and protocol (as resolved), or
// kInvalidSocket.
QxSocket sockCreate(int family, int socktype, int protocol);
// 0 when connected, -1 otherwise; a non-blocking socket whose connect is under
// way fails with kSockErrWouldBlock.
int sockConnect(QxSocket socket, const void* address, int length);

// The outcome of waiting for a non-blocking connect, shaped like a select on
// the read, write and exception sets of the one socket.
struct SockConnectWait {
  int result;     // above 0 ready, 0 timed out, below 0 the wait failed
  int readable;
  int writable;
  int exception;  // the connect failed; the last error is its socket error
  int osErrno;    // the host's error value right after the wait
};
// Waits at most timeoutSeconds for a connect in progress. A connect that
// failed is reported in `exception`, not as ready to write.
int sockWaitConnect(QxSocket socket, int timeoutSeconds, SockConnectWait* out);

// Waits until the socket is readable (forRead 1) or writable. timeoutSeconds
// below 0 waits without limit, 0 only looks. Returns above 0 ready, 0 timed
// out, below 0 failed. An interrupted wait goes on for the time that is left.
int sockWait(QxSocket socket, int timeoutSeconds, int forRead);

// Count sent or received, or -1. Sending never raises a signal.
int sockSend(QxSocket socket, const void* buffer, int length);
int sockRecv(QxSocket socket, void* buffer, int length);
// One receive into buffer and, once that is full, on into spill: the count
// in all, as sockRecv.
int sockRecvSpilling(QxSocket socket, void* buffer, int length, void* spill, int spillLength);
// Both directions. 0 or -1.
int sockShutdown(QxSocket socket);
int sockClose(QxSocket socket);
// Non-blocking mode on (1) or off (0). 0 or -1.
int sockSetNonBlocking(QxSocket socket, int on);
// Turns Nagle's algorithm off. 0 or -1.
int sockSetNoDelay(QxSocket socket);
// Bytes the system has received for the socket and not yet handed out; 0
// when it cannot tell.
int sockPendingInput(QxSocket socket);
// Under a host that runs requests on fibers: keeps a connected socket in the
// calling worker's event set until it is closed (taking it over from another
// worker's), so that waits on it arm nothing and the worker notes what
// arrives while it lies idle. emptyNow: the caller just saw nothing waiting
// in it. 1 watched, 0 not (any other host, a thread that is no fiber).
int sockWatch(QxSocket socket, int emptyNow);
// What the calling worker knows of an idle socket without asking the system.
constexpr int kSockIdleUnknown = 0;  // not watched by this worker, or data came: look
constexpr int kSockIdleQuiet = 1;    // nothing arrived since it was last read empty
constexpr int kSockIdleClosed = 2;   // the peer closed or reset it
int sockIdleState(QxSocket socket);
// The host's registration of a watched socket, for a host call that waits on
// it itself; 0 when it is not watched.
uint64_t sockWatchToken(QxSocket socket);
// The local port of a bound or connected socket. 0 or -1.
int sockLocalPort(QxSocket socket, int* port);
