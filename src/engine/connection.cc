/*
 * Finds, opens, checks and gives back the connections to app servers. queltaFindTransport settles
 * which transport of the chosen server to use, and queltaGetStream then takes an idle stream from
 * that transport's queue or connects a new one. After the exchange queltaFreeStream returns the
 * stream to the queue if the answer left it at a known, empty position, and closes it otherwise. A
 * stream has one owner at a time: the transport while it is queued, the code that dequeued it or
 * the client while it is in use.
 */
#include "engine/connection.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "config/transport.h"
#include "config/vhost.h"
#include "config/vhost_group.h"
#include "core/request.h"
#include "core/status.h"
#include "foundation/log.h"
#include "foundation/os.h"
#include "foundation/util.h"
#include "http/htclient.h"
#include "http/htrequest.h"
#include "http/htresponse.h"
#include "http/rio.h"
#include "http/stream.h"
#include "servers/server.h"

namespace {

// A HEAD request, so that a 200 comes back without a body to read away.
constexpr char kExtendedHandshake[] = "HEAD /_QX/EH HTTP/1.1\r\nHost: _QX_EH\r\n\r\n";
constexpr int kHandshakeLineSize = 8191;

// Takes idle Streams out of the queue until one is young enough and still
// open; the others are destroyed on the way.
Stream* reuseIdleStream(Transport* transport, int connectionTTL) {
  const int64_t now = static_cast<int64_t>(time(nullptr));
  while (Stream* stream = transportStreamDequeue(transport)) {
    const int age = static_cast<int>(now - streamGetQueuedAt(stream));
    // With a connectionTTL of 10, a stream queued at 100 is still used at 110 and destroyed at
    // 111. A connectionTTL of 0 or less sets no age limit.
    if (connectionTTL > 0 && streamGetQueuedAt(stream) + connectionTTL < now) {
      QX_LOG(DEBUG, "qx_common: queltaGetStream: Destroying queued stream; socket too old (age %d)", age);
      destroyStream(stream);
      continue;
    }
    // Comes after the age test, so the socket of a stream that is too old anyway is not examined.
    if (queltaSocketIsClosed(streamGetSocket(stream))) {
      QX_LOG(DEBUG, "qx_common: queltaGetStream: Destroying queued stream; socket already closed (age: %d)", age);
      destroyStream(stream);
      continue;
    }
    QX_LOG(DETAIL, "qx_common: queltaGetStream: Using existing stream from transport %s:%d queue, socket = %lld",
           transportGetHostname(transport), transportGetPort(transport), sockLogValue(streamGetSocket(stream)));
    return stream;
  }
  return nullptr;
}

// Connects the socket; true when connected. Every failure is logged here.
bool connectSocket(QxSocket socket, const SockAddress* address, int connectTimeout, const char* host) {
  // On false the socket has already been closed here, so the caller must not close it again. A
  // blocking socket gets its final result from this call; a non-blocking one usually has to go
  // through the wait below.
  if (sockConnect(socket, sockAddressData(address), sockAddressLength(address)) == 0) return true;
  // Read first, since logging or closing could change the last OS error.
  const int error = sockLastError();
  // Would-block means that the connect is under way; any other error is final.
  if (error != kSockErrWouldBlock) {
    QX_LOG(ERROR, "qx_common: queltaGetStream: Failed to connect to app server on host '%s', OS err=%d", host, error);
    sockClose(socket);
    QX_LOG(DEBUG, "qx_common: queltaGetStream: socket %lld closed - failed to connect", sockLogValue(socket));
    return false;
  }
  SockConnectWait wait{};
  const int rc = sockWaitConnect(socket, connectTimeout, &wait);
  QX_LOG(DEBUG, "errno %d ret %d read set %d write set %d except set %d", wait.osErrno, rc, wait.readable,
         wait.writable, wait.exception);
  // A socket with an exception pending has failed to connect even though the wait reported it.
  if (rc > 0 && !wait.exception) return true;
  if (Logger* l = logFor(LOG_ERROR)) {
    if (rc < 0)
      logError(l, "qx_common: queltaGetStream: Failed to connect; OS err = %d", sockErrorFromErrno(wait.osErrno));
    else if (rc == 0)
      logError(l, "qx_common: queltaGetStream: Connect timeout fired");
    else
      logError(l, "qx_common: queltaGetStream: socket error conditions pending");
  }
  sockClose(socket);
  QX_LOG(DEBUG, "qx_common: queltaGetStream: socket %lld closed - failed non-blocking connect", sockLogValue(socket));
  return false;
}

// A null group matches no port, which makes queltaFindTransport settle for the first transport.
bool portOfVhostGroup(const VhostGroup* group, int port) {
  if (group == nullptr) return false;
  ListCursor cursor;
  for (Vhost* v = vhostGroupGetFirstVhost(group, &cursor); v != nullptr; v = vhostGroupGetNextVhost(group, &cursor))
    if (vhostGetPort(v) == port) return true;
  return false;
}

}  // namespace

// Returns a stream with *statusOut 0, or null with the status of the last address tried.
// *newStreamOut is 1 only for a fresh connection, so the caller can tell it from a queued one that
// the app server may have dropped meanwhile.
Stream* queltaGetStream(Transport* transport, int* statusOut, int* newStreamOut, int connectTimeout,
                        int serverIOTimeout, int extendedHandshake, int connectionTTL, int disableNagle) {
  QX_LOG(DEBUG, "qx_common: queltaGetStream: Getting the stream to the app server");
  *newStreamOut = 0;
  // A queued stream is handed out as it is: Nagle setting and extended handshake were dealt with
  // when it was first opened.
  if (Stream* stream = reuseIdleStream(transport, connectionTTL)) {
    *statusOut = 0;
    return stream;
  }

  const char* host = transportGetHostname(transport);
  const int port = transportGetPort(transport);
  int status = 2;
  // Any failure moves on to the next address; the first one that passes all steps is used.
  for (const SockAddress* address = transportGetAddresses(transport); address != nullptr;
       address = sockAddressNext(address)) {
    const QxSocket socket =
        sockCreate(sockAddressFamily(address), sockAddressSocktype(address), sockAddressProtocol(address));
    if (socket == kInvalidSocket) {
      const int error = sockLastError();
      if (Logger* l = logFor(LOG_ERROR)) {
        logError(l, "qx_common: queltaGetStream: Failed to get a socket, OS err=%d", error);
        if (isOutOfHandlesError(error))
          logError(l, "%s Out of file/socket handles during request.", "qx_common: queltaGetStream:");
      }
      // A later address overwrites this: if the first gets no socket (5) and the second refuses
      // the connection (2), the caller sees 2.
      status = 5;
      continue;
    }
    status = 2;
    const bool nonBlocking = connectTimeout > 0;
    // Must precede the connect: on a blocking socket the call would not return until the system
    // gave up, and connectTimeout could not bound it.
    if (nonBlocking) {
      QX_LOG(TRACE,
             "qx_common: queltaGetStream: Have a connect timeout of %d; Setting socket to not block for the "
             "connect using FIONBIO",
             connectTimeout);
      sockSetNonBlocking(socket, 1);
    } else if (Logger* l = logFor(LOG_DEBUG)) {
      logDebug(l, "qx_common: queltaGetStream: calling blocking connect");
    }
    if (!connectSocket(socket, address, connectTimeout, host)) continue;
    sockWatch(socket, 0);

    // The mode needed for the connect is not always the one needed for reading and writing. With a
    // serverIOTimeout the socket ends up non-blocking; without one it goes back to blocking,
    // unless it was never changed.
    if (serverIOTimeout > 0) {
      QX_LOG(DEBUG, "qx_common: queltaGetStream: Setting socket to non-block for ServerIOTimeout over HTTP");
      rsetnonblocking(socket);
    } else if (nonBlocking) {
      QX_LOG(DEBUG, "qx_common: queltaGetStream: Reseting socket to block");
      sockSetNonBlocking(socket, 0);
    }
    QX_LOG(DEBUG, "qx_common: queltaGetStream: socket %lld connected to %s:%d timeout=%d", sockLogValue(socket), host,
           port, serverIOTimeout);

    int openResult = 0;
    Stream* stream = openStream(socket, serverIOTimeout, transportGetSecurityConfig(transport), &openResult);
    if (stream == nullptr) {
      QX_LOG(ERROR, "qx_common: queltaGetStream: Could not open stream");
      // The stream did not come about, so the socket is still this function's to close. Once
      // openStream succeeds the stream owns it, and the handshake failure below destroys only the
      // stream.
      sockClose(socket);
      QX_LOG(DEBUG, "qx_common: queltaGetStream: socket %lld closed - failed to open stream", sockLogValue(socket));
      continue;
    }
    // Done before the handshake, so that its small write is already covered by the setting.
    maybeDisableNagling(socket, disableNagle);
    if (extendedHandshake && !queltaExtendedHandshake(stream)) {
      QX_LOG(ERROR, "qx_common: queltaGetStream: Extended handshake failed");
      destroyStream(stream);
      QX_LOG(DEBUG, "qx_common: queltaGetStream: socket %lld closed - failed ExtendedHandshake", sockLogValue(socket));
      continue;
    }
    // Wanted only for the log line; it stays 0 if the port cannot be told.
    int localPort = 0;
    sockLocalPort(socket, &localPort);
    QX_LOG(DETAIL, "qx_common: queltaGetStream: Created a new stream; queue was empty, socket = %lld Local Port=%d",
           sockLogValue(socket), localPort);
    *statusOut = 0;
    *newStreamOut = 1;
    return stream;
  }
  *statusOut = status;
  return nullptr;
}

// Between requests an app server has nothing to send, so anything pending on an idle socket is
// either the close or stray bytes. Both make it useless for another request, and both are reported
// as closed.
int queltaSocketIsClosed(QxSocket socket) {
  QX_LOG(DEBUG, "qx_common: queltaSocketIsClosed: Checking to see if socket is still open");
  // A socket this worker's event loop watches needs no look of its own
  // unless something came while it was idle.
  const int idle = sockIdleState(socket);
  if (idle == kSockIdleQuiet) return 0;
  // Only an unknown state costs a look at the socket; a state that is neither quiet nor unknown
  // goes straight to the closed result.
  if (idle == kSockIdleUnknown && sockWait(socket, 0, 1) <= 0) {
    // Open and empty: this worker's loop watches it from now on, also when
    // another worker's did until now.
    sockWatch(socket, 1);
    return 0;
  }
  QX_LOG(DEBUG, "qx_common: queltaSocketIsClosed: socket %lld was closed by peer", sockLogValue(socket));
  return 1;
}

int queltaExtendedHandshake(Stream* stream) {
  // The array's size includes the terminating null, which must not be sent.
  const int length = static_cast<int>(sizeof kExtendedHandshake - 1);
  if (streamWrite(stream, kExtendedHandshake, length) != length) {
    QX_LOG(ERROR, "qx_common: queltaExtendedHandshake: Failed writing the extended handshake request");
    return 0;
  }
  // The request may still sit in the write buffer; waiting for the answer without the flush could
  // leave both sides waiting.
  flushStream(stream);
  QX_LOG(DEBUG, "qx_common: queltaExtendedHandshake: Waiting for the extended handshake response");
  char line[kHandshakeLineSize];
  if (streamReadLine(stream, line, sizeof line) == nullptr) {
    QX_LOG(ERROR, "qx_common: queltaExtendedHandshake: Failed to read the extended handshake response");
    return 0;
  }
  stripCRLF(line);
  QX_LOG(DEBUG, "ExtendedHandshake-Response:   %s", line);
  // One byte more than the 63 characters sscanf may store in each, for the terminator.
  char protocol[64];
  char reason[64];
  int status = 0;
  // All three fields must be there: "HTTP/1.1 200 OK" yields 3, while "HTTP/1.1 200" yields 2 and
  // is refused. Only the first word of the reason is taken.
  if (std::sscanf(line, "%63s %d %63s", protocol, &status, reason) < 3) {
    QX_LOG(ERROR, "qx_common: queltaExtendedHandshake: Failed to read correct number of args for response");
    return 0;
  }
  // The status line alone decides. The header lines are read afterwards only to clear them out of
  // the way of the first real answer.
  if (status != 200) {
    QX_LOG(ERROR, "qx_common: queltaExtendedHandshake: failed to get 200 response, will not send request");
    return 0;
  }
  // The answer has no body; a server cannot keep this going beyond one
  // header block's worth of lines.
  for (int i = 0; i <= kHTMaxHeaderSlots; ++i)
    if (streamReadLine(stream, line, sizeof line) == nullptr || isBlankLine(line)) break;
  return 1;
}

// A failure is logged and nothing more, because the connection works with Nagle on as well.
void maybeDisableNagling(QxSocket socket, int disableNagle) {
  if (!disableNagle) return;
  if (sockSetNoDelay(socket) == 0) {
    QX_LOG(DEBUG, "qx_common: maybeDisableNagling: Nagle disabled.");
  } else if (Logger* l = logFor(LOG_WARNING)) {
    logWarning(l, "qx_common: maybeDisableNagling: setsockopt failed: OSErr = %d", sockLastError());
  }
}

// Empties the queue. A dequeued stream belongs to this loop, so each must be destroyed here;
// streams in use are not in the queue and are not touched.
void closeKeepAliveStreams(Transport* transport) {
  while (Stream* stream = transportStreamDequeue(transport)) {
    QX_LOG(DEBUG, "qx_common: closeKeepAliveStreams: Destroying the stream; from transport %s:%d queue, socket = %lld",
           transportGetHostname(transport), transportGetPort(transport), sockLogValue(streamGetSocket(stream)));
    destroyStream(stream);
  }
}

// Every condition must hold, and a doubt counts as no: closing a good connection costs one new
// connect, while reusing a bad one mixes up two answers.
int queltaStreamMayBeReused(const HTResponse* response, Stream* stream) {
  // Anything else could hand the next request this one's bytes.
  if (response == nullptr || stream == nullptr || response->readCount == 0) return 0;
  // An unfinished body would leave its rest in the socket, to be read as the start of the next
  // answer.
  if (!response->keepAlive || !response->bodyComplete || response->hasError) return 0;
  if (streamGetCloseOnEnd(stream)) return 0;
  Rio* rio = streamGetRio(stream);
  // Bytes beyond the answer's end are not the next answer's either.
  return rio != nullptr && rerror(rio) == 0 && reof(rio) == 0 && rbuffered(rio) == 0 ? 1 : 0;
}

// Returns 1 when the queue took the stream, 0 when it was closed or there was none. Either way the
// client no longer holds it.
int queltaFreeStream(HTClient* client, Transport* transport) {
  Stream* stream = client != nullptr ? htclientGetStream(client) : nullptr;
  if (stream == nullptr) return 0;
  // Fetched now for the log lines, since the stream must not be touched once it has been queued or
  // closed.
  const QxSocket socket = streamGetSocket(stream);
  // The order matters: the stream is checked while the client still owns it, and only then offered
  // to the queue. If the queue refuses it, it still belongs to the client and is closed below.
  if (transport != nullptr && queltaStreamMayBeReused(htclientGetResponse(client), stream) &&
      transportStreamEnqueue(transport, stream)) {
    htclientTakeStream(client);  // the queue owns it now
    QX_LOG(DEBUG, "qx_common: queltaEndRequest: socket %lld was added back to %s:%d queue", sockLogValue(socket),
           transportGetHostname(transport), transportGetPort(transport));
    return 1;
  }
  if (transport != nullptr)
    QX_LOG(DEBUG, "qx_common: queltaEndRequest: socket %lld to %s:%d will be closed", sockLogValue(socket),
           transportGetHostname(transport), transportGetPort(transport));
  htclientCloseStream(client);
  return 0;
}

// Prefers a transport of the request's own scheme and falls back on the other kind.
// request->transport is set only on success; a server without transports gives kStatusNoServer.
int queltaFindTransport(QXRequest* request) {
  QX_LOG(TRACE, "qx_common: queltaFindTransport: Finding the transport");
  const Server* server = request->server;
  const int httpCount = serverGetHttpTransportCount(server);
  const int httpsCount = serverGetHttpsTransportCount(server);
  const char* scheme = request->requestInfo->extRequestInfo.scheme;
  // A missing scheme counts as plain HTTP.
  const bool secure = scheme != nullptr && equalsNoCase(scheme, "HTTPS");
  ListCursor cursor;
  Transport* chosen = nullptr;
  // Serves only the log line, to show which rule made the choice.
  int caseNumber = 0;
  // When just one transport qualifies it is taken without regard to its port; ports matter only
  // where there is a choice.
  if (secure && httpsCount == 1) {
    chosen = serverGetFirstHttpsTransport(server, &cursor);
    caseNumber = 1;
  } else if (secure && httpsCount == 0 && httpCount == 1) {
    chosen = serverGetFirstHttpTransport(server, &cursor);
    caseNumber = 3;
  } else if (!secure && httpCount == 1) {
    chosen = serverGetFirstHttpTransport(server, &cursor);
    caseNumber = 2;
  } else if (!secure && httpCount == 0 && httpsCount == 1) {
    chosen = serverGetFirstHttpsTransport(server, &cursor);
    caseNumber = 4;
  } else {
    // For an HTTPS request with transports on 9443 and 9444 and a vhost group holding port 9444,
    // the loop picks the second (case 5). If no port matches, the first is used (case 6). An HTTPS
    // request to a server with no HTTPS and two HTTP transports searches the HTTP ones.
    const bool https = secure ? httpsCount > 1 : httpCount == 0;
    auto first = https ? serverGetFirstHttpsTransport : serverGetFirstHttpTransport;
    auto next = https ? serverGetNextHttpsTransport : serverGetNextHttpTransport;
    for (Transport* t = first(server, &cursor); t != nullptr; t = next(server, &cursor)) {
      if (portOfVhostGroup(request->vhostGroup, transportGetPort(t))) {
        chosen = t;
        caseNumber = 5;
        break;
      }
    }
    if (chosen == nullptr) {
      chosen = first(server, &cursor);
      caseNumber = 6;
    }
  }
  if (chosen == nullptr) {
    QX_LOG(ERROR, "qx_common: queltaFindTransport: Unable to find a transport");
    return kStatusNoServer;
  }
  QX_LOG(DETAIL, "qx_common: queltaFindTransport: Setting the transport(case %d): %s on port %d", caseNumber,
         transportGetHostname(chosen), transportGetPort(chosen));
  request->transport = chosen;
  return kStatusOk;
}
