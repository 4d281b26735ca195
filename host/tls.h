// TLS for browser connections: the listeners' context, made once at start
// from the options and read-only afterwards, and the non-blocking server-side
// handshake, driven one step per readiness event. After the handshake a Connection's
// reads and writes go through its SSL object (connection.cc).
#pragma once

#include <string>

#include "connection.h"
#include "options.h"

struct ssl_ctx_st;
typedef struct ssl_ctx_st SSL_CTX;

namespace qrvhost {

// The context of every TLS listener; null with error set when the certificate,
// key or client CA cannot be used.
SSL_CTX* tlsContextCreate(const HostOptions& options, std::string* error);
void tlsContextDestroy(SSL_CTX* context);

// Starts the server side of TLS on an accepted connection. 0 on failure.
int tlsAttach(SSL_CTX* context, Connection* connection);

enum TlsStep { kTlsDone, kTlsAgain, kTlsFailed };

// Runs the handshake as far as the socket allows without blocking; on
// kTlsAgain connection->tlsWants says what to wait for. On kTlsDone the
// client certificate, if one was presented, is in connection->clientCertDer.
TlsStep tlsHandshakeStep(Connection* connection);

// One non-blocking read or write over the connection's TLS, as recv and send:
// the count, 0 at the end of the stream (read), or -1 with errno set (EAGAIN:
// not now, connection->tlsWantsWrite says whether to wait for POLLOUT).
long tlsRead(Connection* connection, char* buffer, size_t size);
long tlsWrite(Connection* connection, const char* data, size_t length);
// Sends close_notify without waiting for the client's; the socket stays open.
void tlsShutdown(Connection* connection);
void tlsDetach(Connection* connection);

}  // namespace qrvhost
