// One browser connection: its socket (non-blocking), addresses and the bytes
// received but not yet used. A Connection belongs to one worker thread for its
// whole life, and its socket to that worker's epoll set (registered once);
// while a request runs it also belongs to that request's fiber, whose waits
// for the browser park the fiber on the connection's source.
#pragma once

#include <cstdint>
#include <string>

#include "fiber.h"
#include "http_head.h"

struct ssl_st;
typedef struct ssl_st SSL;

namespace qrvhost {

struct Connection {
  int fd = -1;
  uint64_t id = 0;  // never reused
  FiberSource source;     // its socket in the worker's epoll set
  bool serving = false;   // a fiber runs its requests; the worker's loop leaves it alone
  int headError = 0;      // the status its next head was refused with, 0: none
  std::string peerAddress;
  uint16_t peerPort = 0;
  std::string localAddress;
  uint16_t localPort = 0;
  // The ports as the server variables give them, written once a connection:
  // the module asks for them on every request.
  std::string peerPortText = "0";
  std::string localPortText = "0";
  std::string input;   // received bytes not yet consumed by a request
  HeadScan scan;       // progress of finding the next head in input
  bool peerClosed = false;  // the client sent its end of stream
  int64_t deadlineMs = 0;   // while waiting for a request: when the worker gives up on it
  bool lingering = false;   // answered and half-closed: input is read and dropped until the client closes
  SSL* tls = nullptr;       // set: a TLS connection, every read and write goes through it
  bool handshaking = false; // TLS: the handshake is not done yet
  bool tlsWantsWrite = false;  // TLS: the last operation waits for the socket to take bytes
  std::string clientCertDer;   // TLS: the browser's certificate, DER; empty: none
};

// One non-blocking read or write, plain or TLS, as recv and send: the count,
// 0 at the end of the stream (read), -1 with errno set (EAGAIN: not now).
long connectionReadSome(Connection* connection, char* buffer, size_t size);
long connectionWriteSome(Connection* connection, const char* data, size_t length);
// False when nothing can have come since a read found the connection's
// socket empty: anything later raises an event of its source (already seen,
// or still to come from the worker's loop), so a read now would only say
// EAGAIN. Always true for TLS, which may hold what it has decrypted.
bool connectionMayHaveInput(const Connection* connection);
// The poll events that let the last read or write that said EAGAIN go on.
short connectionWaitEvents(const Connection* connection, short plain);
// Waits until the connection's socket has one of the poll events (an error
// or hang-up always counts), at most timeoutMs: 1 ready, 0 timed out, -1
// failed with errno set.
int connectionWait(Connection* connection, short events, int timeoutMs);
// Ends the sending side: close_notify first on TLS, then the TCP FIN.
void connectionShutdownWrite(Connection* connection);

// Monotonic milliseconds.
int64_t nowMs();

// Receives at least one byte into connection->input, waiting at most
// timeoutMs (on a fiber the wait parks only the fiber; every wait below does). Returns the count, 0 when the client closed, -1 on failure with
// the last error set (WSAETIMEDOUT for a time-out, ERROR_NETNAME_DELETED when
// the connection is gone).
long connectionReceive(Connection* connection, int timeoutMs);
// Receives straight into buffer (at most size bytes), as connectionReceive.
long connectionReceiveInto(Connection* connection, char* buffer, size_t size, int timeoutMs);
// Sends all of data, each wait for the client to take more bounded by
// timeoutMs. 1, or 0 with the last error set.
int connectionSendAll(Connection* connection, const char* data, size_t length, int timeoutMs);
// Sends first and then second as connectionSendAll does, in as few system
// calls as the socket takes them (one writev for a plain connection).
int connectionSendBoth(Connection* connection, const char* first, size_t firstLength, const char* second,
                       size_t secondLength, int timeoutMs);
// Sends up to length bytes of the open file fd from offset, as connectionSendAll.
int connectionSendFile(Connection* connection, int fd, uint64_t offset, uint64_t length, int timeoutMs);
// Makes the coming close a reset (RST) that drops whatever was not sent yet,
// and skips TLS's close_notify: the client must not take the end for the
// end of a message.
void connectionSetResetOnClose(Connection* connection);
// True while the client has neither closed nor reset the connection.
bool connectionAlive(const Connection* connection);
void connectionClose(Connection* connection);

}  // namespace qrvhost
