// The life of one forwarded request: begin (Config pinned, reload), server
// group, connection data, trusted proxy, the HTRequest with the private
// headers, the per-request handler, end (Stream back to its queue only when
// the exchange ended cleanly, pool destroyed, Config released). Runs on the
// request's thread; shared state is reached only through its own locks.
#pragma once

struct Config;
struct HTRequest;
struct QXRequest;
struct RequestInfo;

// One forwarded request from the web-server adapter; an engine status.
int queltaHandleRequest(RequestInfo* info);
// 0, or 6 without a URI; 3 when no Config is loaded. Pins the Config and
// reloads the configuration file when it changed.
int queltaBeginRequest(QXRequest* request);
// Builds the HTRequest from the browser's request: 0, 3, 6 (content where
// none is accepted, or framing that cannot be forwarded safely), 9, or the
// get-headers callback's status. postSizeLimit below 0 is no limit.
int queltaCreateClient(QXRequest* request, int removeSpecialHeaders, int postSizeLimit);
// Sets every private header; the browser's copies never go out beside ours.
// config is the request's pinned Config (its port preference).
int queltaAddSpecialHeaders(RequestInfo* info, HTRequest* request, int trustedProxyMode, Config* config);
// The "$QXSP" value in the request's pool, or null.
const char* queltaGetPortForAppServer(RequestInfo* info, Config* config);
// 0 when the request came through a trusted proxy, else 12.
int checkIfRequestIsFromTrustedProxy(QXRequest* request);
// The default per-request handler: attempts, then the reply.
int queltaRequestHandler(QXRequest* request);
// Always 0. Safe to call again on an ended request.
int queltaEndRequest(QXRequest* request);
// Destroys the request's Stream so that it never goes back to a queue.
void queltaCloseConnection(QXRequest* request);
