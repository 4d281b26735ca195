// HTClient: one request's HTRequest, HTResponse and current Stream, with the
// count of retries made after I/O time-outs. Taken from the request's MPool;
// it owns its Stream. One request thread uses it, no lock.
#pragma once

#include "core/body_source.h"

struct HTRequest;
struct HTResponse;
struct MPool;
struct Stream;

struct HTClient {
  HTRequest* request;
  HTResponse* response;
  Stream* stream;
  MPool* pool;
  int serverIOTimeoutRetry;  // -1 without limit, 0 none, n at most n
  int ioTimeoutRetries;
};

// `body` is the body its request forwards (see htrequestSetBodySource).
HTClient* htclientCreate(MPool* pool, int maxHeaders, RequestBodySource body = {});
// For an ESI request: a copy of the request, a new response, no stream.
HTClient* htclientDup(HTClient* client);
// Destroys the Stream held before and keeps `stream` (or none).
void htclientSetStream(HTClient* client, Stream* stream);
// Destroys the Stream the client holds, if any; the client holds none.
void htclientCloseStream(HTClient* client);
// Hands the Stream the client holds (or null) to the caller, who owns it
// from now on; the client holds none.
Stream* htclientTakeStream(HTClient* client);
HTRequest* htclientGetRequest(HTClient* client);
HTResponse* htclientGetResponse(HTClient* client);
Stream* htclientGetStream(HTClient* client);
MPool* htclientGetPool(HTClient* client);
int htclientCanRetry(HTClient* client);
int htclientGetServerIOTimeoutRetry(HTClient* client);
void htclientSetServerIOTimeoutRetry(HTClient* client, int limit);
int htclientGetIOTimeoutRetries(HTClient* client);
// Adds one to the retries made after time-outs; the new count.
int htclientIncrementIOTimeoutRetries(HTClient* client);
