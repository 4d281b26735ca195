// The connection pool and the choice of a transport. queltaGetStream takes a
// Stream to a Transport for one attempt: an idle keep-alive Stream from the
// Transport's queue that is still fresh and open, or a new connection (connect
// time-out, I/O mode, TLS, Nagle, the extended handshake); queltaFreeStream
// is the one place that decides whether a Stream goes back to the queue. The
// queue lock is held only for the list operation; all socket work happens on
// the calling thread without a lock.
#pragma once

#include "platform/socket.h"

struct HTClient;
struct HTResponse;
struct QXRequest;
struct Stream;
struct Transport;

// 0 with the request's transport set (HTTPS for secure requests when there is
// one, preferring a port of the route's virtual hosts), else 4.
int queltaFindTransport(QXRequest* request);

// Status 0 with a Stream, else 2 (no connection could be made) or 5 (no
// socket could be created); *newStreamOut tells a new connection (1) from a
// reused one (0). Times in seconds; connectTimeout and serverIOTimeout below 1
// mean a blocking connect and blocking I/O; connectionTTL below 1 reuses idle
// Streams of any age. disableNagle is the Config's ASDisableNagle.
Stream* queltaGetStream(Transport* transport, int* statusOut, int* newStreamOut, int connectTimeout,
                        int serverIOTimeout, int extendedHandshake, int connectionTTL, int disableNagle);
// The one list of conditions under which a Stream may go back to its
// transport's idle queue after `response`: the body was read exactly to its
// end (the length reached, or the last chunk and its trailers read; a body
// ending with the connection never counts), the response allows keep-alive
// (HTTP/1.1 without "Connection: close", HTTP/1.0 only with "Connection:
// keep-alive"), and the Stream is healthy, not at end of file and not marked
// to close. 1 then, else 0.
int queltaStreamMayBeReused(const HTResponse* response, Stream* stream);
// Ends the client's hold on its Stream (none is fine): back to the
// transport's idle queue when queltaStreamMayBeReused allows it, destroyed
// otherwise, also without a transport. 1 when it was queued.
int queltaFreeStream(HTClient* client, Transport* transport);
// 1 when the idle socket is readable at once: the peer closed it or sent
// something nobody asked for. 0 otherwise, also when the test fails.
int queltaSocketIsClosed(QxSocket socket);
// 1 when the app server answered the extended handshake with 200.
int queltaExtendedHandshake(Stream* stream);
void maybeDisableNagling(QxSocket socket, int disableNagle);
// Destroys every idle Stream of the Transport.
void closeKeepAliveStreams(Transport* transport);
