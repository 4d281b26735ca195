// The plug-in's side of EsiCallbacks: every slot filled with the plug-in's
// own request, response, stream and log operations, and the request copies
// the ESI processor makes for includes (myRequestDup) and for monitors
// (myRequestCopy). Each function touches only the request it is given;
// requestStreamEnd hands a Stream to its transport's idle queue, whose own
// lock guards the list. Log prefixes "qx_esi:" and "ESI:".
#pragma once

#include "esi/esi_callbacks.h"

// The filled table; it lives as long as the process.
const EsiCallbacks* esiPluginCallbacks();

// An independent request (new RequestInfo, pool and client, the current
// Config) carrying from's routing and private headers; null on failure. It
// has no web-server context: it never writes to a browser.
QXRequest* myRequestCopy(QXRequest* from);
// A request in from's pool that shares its RequestInfo and Config, with a
// copy of its HTRequest and no Stream; null on failure. Never destroyed on
// its own: only its Stream is ended (requestStreamEnd).
QXRequest* myRequestDup(QXRequest* from);
// 0, or -1 at the first part that cannot be copied.
int copyReq(QXRequest* from, QXRequest* to);
// Ends the request's hold on its Stream: back to the idle queue when its
// response was read exactly to its end and the connection may be reused,
// closed otherwise. A request without a Stream is left alone.
void requestStreamEnd(QXRequest* request);
// The next piece of the response body (valid until the next call) with its
// length; null with *length 0 at the body's end, -1 when the body broke off.
// A HEAD request has no body to read.
const char* readResponseBody(QXRequest* request, int* length);
// The same, except that a body delimited by the connection's end comes in
// the pieces that arrive, not in full blocks (the invalidation monitors').
const char* readResponseBodyAsItArrives(QXRequest* request, int* length);
// Destroys the request's Stream (one close, through the Stream) and drops
// the client's reference to it. 0, or -1 without a Stream.
int killESISocket(QXRequest* request);
