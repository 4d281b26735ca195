// Connection acquisition: a Stream to a Transport for one attempt, either an
// idle keep-alive Stream from the Transport's queue that is still fresh and
// open, or a new connection (connect time-out, I/O mode, TLS, Nagle, the
// extended handshake). The queue lock is held only to take a Stream out; all
// socket work happens on the calling thread without a lock.
#pragma once

#include "platform/socket.h"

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
// 1 when the idle socket is readable at once: the peer closed it or sent
// something nobody asked for. 0 otherwise, also when the test fails.
int queltaSocketIsClosed(QxSocket socket);
// 1 when the app server answered the extended handshake with 200.
int queltaExtendedHandshake(Stream* stream);
void maybeDisableNagling(QxSocket socket, int disableNagle);
// Destroys every idle Stream of the Transport.
void closeKeepAliveStreams(Transport* transport);
