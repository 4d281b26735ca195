// The attempts of one request against the servers of its group: a server per
// attempt, one of its transports, a Stream, the request written and the
// response head read; each failure is classified, recorded once on its server
// (which may mark it down) and either ends the request or moves on to another
// server. An attempt may instead fetch the group's partition table from the
// server (the request's dwlmStatus 22); tables that answers carry in "$QXPT"
// are kept on the group and never passed on. Runs on the request's thread;
// server state and the table change only under the group lock, the idle
// queues only under their own locks.
#pragma once

struct HTClient;
struct QXRequest;

// Engine status of the whole transaction; on 0 the response head is read and
// its Stream stays with the client for the body. ioTimeout -1 uses each
// server's ServerIOTimeout. useExistingStream makes exactly one attempt on the
// request's current server with the Stream its client holds; that attempt was
// not counted by a pick, so no outcome is recorded for it.
int queltaWriteRequestReadResponse(QXRequest* request, int ioTimeout, int useExistingStream);
// One attempt on the request's server and transport: engine status.
int queltaExecute(QXRequest* request, int waitForContinue, int connectTimeout, int serverIOTimeout,
                  int extendedHandshake, int connectionTTL, int useExistingStream);
// 1 for the statuses of an attempt after which no other server is tried: the
// request was answered, cannot be sent again, or failed on the browser's side.
int queltaStatusEndsRequest(int status);
// The status for a response head that was not read or that carried 503.
int ServerActionfromReadRC(QXRequest* request, HTClient* client, int readTimedOut);
