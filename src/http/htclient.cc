/*
 * Ties together the request, response and stream of one exchange with an app server. The records
 * come from one pool, so a creation that fails halfway frees nothing itself. The stream is the
 * exception: it is owned here, and replacing or closing it destroys it unless it was taken out
 * first.
 */
#include "http/htclient.h"

#include <cstring>

#include "foundation/log.h"
#include "foundation/mpool.h"
#include "http/htrequest.h"
#include "http/htresponse.h"
#include "http/stream.h"

HTClient* htclientCreate(MPool* pool, int maxHeaders, RequestBodySource body) {
  HTClient* client = static_cast<HTClient*>(mpoolAlloc(pool, sizeof(HTClient)));
  if (client == nullptr) return nullptr;
  std::memset(client, 0, sizeof *client);
  client->pool = pool;
  // The cleared record would mean "no retries", so the unlimited value is set explicitly.
  client->serverIOTimeoutRetry = -1;
  client->request = htrequestCreate(pool, maxHeaders);
  if (client->request == nullptr) return nullptr;
  htrequestSetBodySource(client->request, body);
  client->response = htresponseCreate(pool, maxHeaders);
  if (client->response == nullptr) return nullptr;
  // An answer read while waiting for the 100 lands in this client's own response.
  client->request->continueAnswer = client->response;
  return client;
}

HTClient* htclientDup(HTClient* client) {
  if (client == nullptr) return nullptr;
  QX_LOG(DEBUG, "lib_htclient: Initializing response object from ESI inherited request object");
  HTClient* copy = static_cast<HTClient*>(mpoolAlloc(client->pool, sizeof(HTClient)));
  if (copy == nullptr) return nullptr;
  std::memset(copy, 0, sizeof *copy);
  copy->pool = client->pool;
  // The limit is inherited, but the count of retries made starts again at 0.
  copy->serverIOTimeoutRetry = client->serverIOTimeoutRetry;
  copy->request = htrequestDup(client->request);
  if (copy->request == nullptr) return nullptr;
  copy->response = htresponseCreate(client->pool, copy->request->maxHeaders);
  if (copy->response == nullptr) return nullptr;
  // htrequestDup copies the original's pointer, so without this line the copy would read its
  // continue answer into the original client's response.
  copy->request->continueAnswer = copy->response;
  return copy;
}

void htclientSetStream(HTClient* client, Stream* stream) {
  // Setting the held stream again must not destroy it.
  if (client->stream == stream) return;
  if (client->stream != nullptr) destroyStream(client->stream);
  client->stream = stream;
}

void htclientCloseStream(HTClient* client) { htclientSetStream(client, nullptr); }

Stream* htclientTakeStream(HTClient* client) {
  Stream* stream = client->stream;
  client->stream = nullptr;
  return stream;
}

HTRequest* htclientGetRequest(HTClient* client) { return client->request; }

HTResponse* htclientGetResponse(HTClient* client) { return client->response; }

Stream* htclientGetStream(HTClient* client) { return client->stream; }

MPool* htclientGetPool(HTClient* client) { return client->pool; }

// With a limit of 2, counts 0 and 1 allow a retry and 2 does not. A null client is not limited.
int htclientCanRetry(HTClient* client) {
  if (client == nullptr) return 1;
  if (client->serverIOTimeoutRetry == 0) return 0;
  if (client->serverIOTimeoutRetry < 0) return 1;
  return client->ioTimeoutRetries < client->serverIOTimeoutRetry ? 1 : 0;
}

int htclientGetServerIOTimeoutRetry(HTClient* client) { return client->serverIOTimeoutRetry; }

void htclientSetServerIOTimeoutRetry(HTClient* client, int limit) { client->serverIOTimeoutRetry = limit; }

int htclientGetIOTimeoutRetries(HTClient* client) { return client->ioTimeoutRetries; }

int htclientIncrementIOTimeoutRetries(HTClient* client) { return ++client->ioTimeoutRetries; }
