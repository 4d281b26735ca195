/*
 * Creates, copies and ends the record that carries one request through the engine, and gives
 * access to its fields. Creation runs in a fixed order, request info, config, client, because the
 * client needs the memory pool of the first and the header limit of the second. That pool also
 * backs a duplicate of the request, so neither client nor duplicate may be used once the request
 * info is destroyed. The record from requestCreate is heap memory and ends in requestDestroy, even
 * when only half built.
 */
#include "core/request.h"

#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "core/server_callbacks.h"
#include "engine/engine.h"
#include "engine/lifecycle.h"
#include "foundation/log.h"
#include "foundation/mpool.h"
#include "http/htclient.h"
#include "http/htrequest.h"
#include "servers/load_balance.h"

namespace {

void logMallocFailed() { QX_LOG(ERROR, "QXRequest: requestCreate: malloc failed"); }

}  // namespace

// calloc leaves each field null or zero, so a failure at any later step can hand the request to
// requestDestroy. Null is returned once the cause is logged; otherwise the caller owns the
// request.
QXRequest* requestCreate() {
  QXRequest* request = static_cast<QXRequest*>(std::calloc(1, sizeof(QXRequest)));
  if (request == nullptr) {
    logMallocFailed();
    return nullptr;
  }
  // Doubles as the success flag: it stays null only when each step worked, which keeps logging and
  // cleanup in one place.
  const char* failure = nullptr;
  request->requestInfo = requestInfoCreate();
  if (request->requestInfo == nullptr) {
    failure = "qx_request: requestCreate: failed to create request info";
  } else if ((request->config = queltaGetConfig()) == nullptr) {
    failure = "qx_request: requestCreate: failed to get config";
  } else {
    request->client = htclientCreate(request->requestInfo->pool, configGetMaximumHeaders(request->config),
                                     queltaBrowserBodySource(request->requestInfo));
    if (request->client == nullptr)
      failure = "qx_request: requestCreate: failed to create client";
    else
      htrequestSetRequestInfo(htclientGetRequest(request->client), request->requestInfo);
  }
  if (failure != nullptr) {
    QX_LOG(ERROR, "%s", failure);
    // Fields not reached yet are still null here, for example client when there was no config.
    requestDestroy(request);
    return nullptr;
  }
  return request;
}

// The struct is copied as it stands, so the copy shares request info, config, server and lists
// with the original; only the client is duplicated. The copy is pool memory and must not go to
// requestDestroy, which would call free on it and destroy the shared request info.
QXRequest* requestDup(QXRequest* request) {
  MPool* pool = request != nullptr && request->requestInfo != nullptr ? request->requestInfo->pool : nullptr;
  QXRequest* copy = static_cast<QXRequest*>(mpoolAlloc(pool, sizeof(QXRequest)));
  if (copy == nullptr) {
    logMallocFailed();
    return nullptr;
  }
  std::memcpy(copy, request, sizeof *copy);
  copy->client = htclientDup(request->client);
  if (copy->client == nullptr) {
    logMallocFailed();
    return nullptr;
  }
  return copy;
}

void requestDestroy(QXRequest* request) {
  if (request == nullptr) return;
  // Has to come first: the request info and the pool that the client was created from are
  // destroyed by the next call.
  queltaEndRequest(request);
  requestInfoDestroy(request->requestInfo);
  std::free(request);
}

// The setters below only store the value. They do not copy what a pointer refers to, nor release
// the pointer they replace.
RequestInfo* requestGetRequestInfo(const QXRequest* request) { return request->requestInfo; }
void requestSetRequestInfo(QXRequest* request, RequestInfo* info) { request->requestInfo = info; }
VhostGroup* requestGetVhostGroup(const QXRequest* request) { return request->vhostGroup; }
void requestSetVhostGroup(QXRequest* request, VhostGroup* group) { request->vhostGroup = group; }
ServerGroup* requestGetServerGroup(const QXRequest* request) { return request->serverGroup; }
void requestSetServerGroup(QXRequest* request, ServerGroup* group) { request->serverGroup = group; }
Server* requestGetServer(const QXRequest* request) { return request->server; }
void requestSetServer(QXRequest* request, Server* server) { request->server = server; }
Config* requestGetConfig(const QXRequest* request) { return request->config; }
void requestSetConfig(QXRequest* request, Config* config) { request->config = config; }
Transport* requestGetTransport(const QXRequest* request) { return request->transport; }
void requestSetTransport(QXRequest* request, Transport* transport) { request->transport = transport; }
HTClient* requestGetClient(const QXRequest* request) { return request->client; }
void requestSetClient(QXRequest* request, HTClient* client) { request->client = client; }
List* requestGetWlmServerList(const QXRequest* request) { return request->wlmServerList; }
void requestSetWlmServerList(QXRequest* request, List* list) { request->wlmServerList = list; }
const char* requestGetAffinityCookie(const QXRequest* request) { return request->affinityCookie; }
void requestSetAffinityCookie(QXRequest* request, const char* name) { request->affinityCookie = name; }
const char* requestGetAffinityURL(const QXRequest* request) { return request->affinityURL; }
void requestSetAffinityURL(QXRequest* request, const char* name) { request->affinityURL = name; }
int requestGetRRPosition(const QXRequest* request) { return request->rrPosition; }
void requestSetRRPosition(QXRequest* request, int position) { request->rrPosition = position; }
int requestGetRRPickCount(const QXRequest* request) { return request->rrPickCount; }
void requestSetRRPickCount(QXRequest* request, int count) { request->rrPickCount = count; }

// The old value is overwritten in each case. With a claim on server A and A passed in, the field
// becomes A; with a claim on A and B passed in, or with no claim, it becomes null.
void requestNoteRetryClaim(QXRequest* request, Server* server) {
  Server* claimed = serverGroupTakeRetryClaim();
  request->retryClaim = claimed != nullptr && claimed == server ? claimed : nullptr;
}
