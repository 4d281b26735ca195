/*
 * Creates and destroys servers, stores their configured values, sorts their transports into a
 * plain and a TLS list, and keeps the state that decides whether a server may receive requests. A
 * pick made elsewhere raises pendingRequests and totalRequests, and recording the outcome here
 * must balance it exactly once. serverRecordRoutineOutcome is tried first without the group lock;
 * when it answers 0, serverRecordOutcome does the work under that lock. Both go through
 * countOutcome and then endPending, so the counters move alike on either path, while only the
 * locked one changes curWeight or markedDownTime.
 */
#include "servers/server.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "config/transport.h"
#include "foundation/log.h"
#include "foundation/util.h"
#include "tls/security.h"

namespace {

// In seconds; it applies until serverSetServerIOTimeout stores another value.
constexpr int kDefaultServerIOTimeout = 900;

// The destroy callback makes the list the owner of its transports, so destroying the list also
// destroys them. Returns null when no list could be made.
List* newTransportList() {
  List* list = listCreate();
  if (list != nullptr) listSetDestroyFunc(list, [](void* t) { transportDestroy(static_cast<Transport*>(t)); });
  return list;
}

// The outcomes of a request that take a server out of rotation.
bool marksDown(int status) { return status == 2 || status == 13 || status == 15; }

// Outcomes where the server gave no usable answer without being marked down
// for it: no answer (10), an attempt that cannot be repeated (11), the last
// I/O time-out (14), an answer that is not HTTP (16). They never bring a
// marked-down server back.
bool gaveNoAnswer(int status) { return status == 10 || status == 11 || status == 14 || status == 16; }

}  // namespace

// Value initialisation starts every counter, flag and pointer at zero, so a new server is marked
// up, has no connection limit and holds a curWeight of 0. Only the fields whose default is not
// zero are set afterwards. Returns null when memory runs out.
Server* serverCreate() {
  Server* s = new (std::nothrow) Server{};
  if (s == nullptr) return nullptr;
  s->httpTransports = newTransportList();
  s->httpsTransports = newTransportList();
  // Either list may be the missing one, so destroyServer can be handed a half-built server with a
  // null list.
  if (s->httpTransports == nullptr || s->httpsTransports == nullptr) {
    destroyServer(s);
    return nullptr;
  }
  s->serverIOTimeout = kDefaultServerIOTimeout;
  s->maxWeight = 1;
  return s;
}

// The transports go with their lists through the callback set in newTransportList. No request may
// still hold the server or one of its transports.
void destroyServer(Server* server) {
  if (server == nullptr) return;
  std::free(server->name);
  std::free(server->cloneID);
  listDestroy(server->httpTransports);
  listDestroy(server->httpsTransports);
  delete server;
}

// The server owns both strings and destroyServer releases them with std::free, so they must come
// from the malloc family.
int serverSetName(Server* server, const char* name) { return strReplaceCopy(&server->name, name); }
int serverSetCloneID(Server* server, const char* cloneID) { return strReplaceCopy(&server->cloneID, cloneID); }

int serverSetWaitForContinue(Server* server, int on) {
  server->waitForContinue = on;
  return 1;
}

int serverSetExtendedHandshake(Server* server, int on) {
  server->extendedHandshake = on;
  return 1;
}

int serverSetConnectTimeout(Server* server, int seconds) {
  server->connectTimeout = seconds;
  return 1;
}

// The sign carries a second setting: -30 stores a time-out of 30 seconds and sets
// ioTimeoutMarksDown, while 30 stores only the time-out.
int serverSetServerIOTimeout(Server* server, int seconds) {
  if (seconds < 0) {
    server->ioTimeoutMarksDown = 1;
    // The most negative int has no positive counterpart.
    seconds = seconds == INT_MIN ? INT_MAX : -seconds;
  }
  server->serverIOTimeout = seconds;
  return 1;
}

int serverSetMaxConnections(Server* server, int n) {
  if (server != nullptr) server->maxConnections = n;
  return 1;
}

// Leaves curWeight alone; serverRecordOutcome copies maxWeight into it when a down period ends.
int serverSetMaxWeight(Server* server, int weight) {
  if (server != nullptr) server->maxWeight = weight;
  return 1;
}

int serverSetIgnoreMarkDown(Server* server, int on) {
  if (server != nullptr) server->ignoreMarkDown = on;
  return 1;
}

const char* serverGetName(const Server* server) { return server->name; }
const char* serverGetCloneID(const Server* server) { return server->cloneID; }
int serverGetWaitForContinue(const Server* server) { return server->waitForContinue; }
int serverGetExtendedHandshake(const Server* server) { return server->extendedHandshake; }
int serverGetConnectTimeout(const Server* server) { return server->connectTimeout; }
int serverGetServerIOTimeout(const Server* server) { return server->serverIOTimeout; }
int serverGetIOTimeoutMarksDown(const Server* server) { return server->ioTimeoutMarksDown; }
int serverGetMaxConnections(const Server* server) { return server->maxConnections; }
int serverGetMaxWeight(const Server* server) { return server != nullptr ? server->maxWeight : 1; }
int serverGetCurWeight(const Server* server) { return server->curWeight; }
int serverGetIgnoreMarkDown(const Server* server) { return server->ignoreMarkDown; }
int64_t serverGetMarkedDownTime(const Server* server) { return server->markedDownTime; }
int serverGetRetryInProgress(const Server* server) { return server->retryInProgress; }
int serverGetPendingRequests(const Server* server) { return server->pendingRequests; }
int serverGetFailedRequests(const Server* server) { return server->failedRequests; }
int serverGetTotalRequests(const Server* server) { return server->totalRequests; }
int serverGetAffinityRequests(const Server* server) { return server->affinityRequests; }
int64_t serverGetRetryRequests(const Server* server) { return server->retryRequests.load(std::memory_order_relaxed); }
// The shards are read one after another while other threads may be adding, so the sum is not a
// snapshot of one moment.
int64_t serverGetResponseBytes(const Server* server) {
  int64_t sum = 0;
  for (const ServerByteShard& shard : server->responseBytes) sum += shard.bytes.load(std::memory_order_relaxed);
  return sum;
}

void serverCountRetry(Server* server) {
  if (server != nullptr) server->retryRequests.fetch_add(1, std::memory_order_relaxed);
}

// Counts of zero or less are dropped, so a failed read passed in as a negative number cannot lower
// the sum. Relaxed order is enough because no other data is published through this counter.
void serverCountResponseBytes(Server* server, int64_t bytes) {
  if (server != nullptr && bytes > 0)
    server->responseBytes[threadShard()].bytes.fetch_add(bytes, std::memory_order_relaxed);
}
int serverGetHttpTransportCount(const Server* server) { return server->httpTransportCount; }
int serverGetHttpsTransportCount(const Server* server) { return server->httpsTransportCount; }

Transport* serverGetFirstHttpTransport(const Server* server, ListCursor* cursor) {
  return static_cast<Transport*>(listGetFirst(server->httpTransports, cursor));
}

Transport* serverGetNextHttpTransport(const Server* server, ListCursor* cursor) {
  return static_cast<Transport*>(listGetNext(server->httpTransports, cursor));
}

Transport* serverGetFirstHttpsTransport(const Server* server, ListCursor* cursor) {
  return static_cast<Transport*>(listGetFirst(server->httpsTransports, cursor));
}

Transport* serverGetNextHttpsTransport(const Server* server, ListCursor* cursor) {
  return static_cast<Transport*>(listGetNext(server->httpsTransports, cursor));
}

int serverIsMarkedDown(const Server* server) { return server->markedDownTime != 0 ? 1 : 0; }

// After a result of 1 the caller must not touch the transport again: it belongs to a list or, if
// its security set-up failed, is already destroyed.
int serverAddTransport(Server* server, Transport* transport, const TransportSecuritySettings* security) {
  QX_LOG(TRACE, "qx_server: serverAddTransport: Adding transport %s", orEmpty(transportGetHostname(transport)));
  // Done before either list is touched, so a failure leaves the server unchanged.
  if (!transportSetServerAddress(transport)) {
    QX_LOG(ERROR, "qx_server: serverAddTransport: Failed to initialize server address");
    return 0;
  }
  const char* protocol = transportGetProtocol(transport);
  // A missing protocol counts as plain HTTP, and case does not matter, so "HTTPS" takes the secure
  // path below.
  if (protocol == nullptr || strcasecmp(protocol, "https") != 0) {
    if (!listAdd(server->httpTransports, transport)) return 0;
    server->httpTransportCount++;
    return 1;
  }
  QX_LOG(DEBUG, "qx_server: serverAddTransport: Transport is secure. Initializing security");
  if (transportInitializeSecurity(transport, security)) {
    if (!listAdd(server->httpsTransports, transport)) return 0;
    server->httpsTransportCount++;
    return 1;
  }
  if (Logger* l = logFor(LOG_ERROR)) {
    logError(l, "qx_server: serverAddTransport: Failed to initialize security. Secure transports are not possible.");
    logError(l,
             "qx_server: serverAddTransport: HTTPS Transport is skipped. IMPORTANT: If a HTTP transport is defined, it "
             "will be used for communication to the application server.");
  }
  // The caller hands the transport over on a result of 1, so a skipped one is
  // released here rather than lost.
  transportDestroy(transport);
  return 1;
}

// The answer can be stale at once, since other threads count picks without a lock; it reserves no
// connection. With a limit of 10, a pending count of 9 gives 0 and a count of 10 gives 1.
int serverHasReachedMaxConnections(const Server* server) {
  if (server == nullptr || server->maxConnections < 1) return 0;
  QX_LOG(DEBUG,
         "qx_server: serverHasReachedMaxConnections: server %s - currentConnectionsCount %d, maxConnectionsCount %d.",
         orEmpty(server->name), server->pendingRequests.load(), server->maxConnections);
  return server->pendingRequests.load() >= server->maxConnections ? 1 : 0;
}

// Only tests and claims nothing. With an interval of 60 and a mark-down at 1000, the server is not
// due at 1059 and is due at 1060. A clock set back makes the difference negative, which delays the
// retry.
int serverReadyForRetry(const Server* server, int retryInterval, int64_t now) {
  return server->markedDownTime != 0 && server->retryInProgress == 0 &&
                 now - server->markedDownTime >= static_cast<int64_t>(retryInterval)
             ? 1
             : 0;
}

void serverSetFailoverStatus(Server* server, int status) { serverRecordOutcome(server, status, 1); }

// Only an answer ends a down period. A server that failed its retry stays
// down for another interval, and an outcome that says nothing about the
// server (the browser went away, the content was too large, a shortage of
// our own) leaves the down state as it was, due for retry.
namespace {

// The pick already counted the request in totalRequests, so a failure moves it across: a total of
// 10 becomes 11 at the pick and returns to 10 here, with failedRequests one higher. Status 8
// counts as a failure too, although it can bring a server back up.
void countOutcome(Server* server, int status) {
  if (status != 0) {
    server->failedRequests.fetch_add(1, std::memory_order_relaxed);
    server->totalRequests.fetch_sub(1, std::memory_order_relaxed);
  }
}

void endPending(Server* server, int holdsRetryClaim) {
  // Another request's claim on the retry stays with it.
  if (holdsRetryClaim) server->retryInProgress.store(0);
  // fetch_sub returns the value before the subtraction; taking 1 off gives this request's own
  // result, where a second load could include other threads' changes.
  const int pending = server->pendingRequests.fetch_sub(1) - 1;
  QX_LOG(STATS,
         "qx_server: serverSetFailoverStatus: Server %s : pendingRequests %d failedRequests %d affinityRequests %d "
         "totalRequests %d.",
         orEmpty(server->name), pending, server->failedRequests.load(std::memory_order_relaxed),
         server->affinityRequests.load(std::memory_order_relaxed), server->totalRequests.load(std::memory_order_relaxed));
}

}  // namespace

// The outcome is ordered before any mark-down that another request makes
// meanwhile: it only counts, exactly as the full record would for a server
// that is up.
int serverRecordRoutineOutcome(Server* server, int status, int holdsRetryClaim) {
  if (server == nullptr) return 1;
  // A marked-down server needs the full record even for a success, because that outcome ends the
  // down period.
  if (marksDown(status) || server->markedDownTime.load() != 0) return 0;
  countOutcome(server, status);
  endPending(server, holdsRetryClaim);
  return 1;
}

void serverRecordOutcome(Server* server, int status, int holdsRetryClaim) {
  if (server == nullptr) return;
  countOutcome(server, status);
  if (marksDown(status)) {
    if (server->ignoreMarkDown == 0) {
      QX_LOG(ERROR, "qx_server: serverSetFailoverStatus: Marking %s down", orEmpty(server->name));
      // The retry interval runs from this moment, also when a server that was already down fails
      // its retry.
      server->curWeight = 0;
      server->markedDownTime = static_cast<int64_t>(time(nullptr));
    } else if (Logger* l = logFor(LOG_DEBUG)) {
      logDebug(l, "qx_server: serverSetFailoverStatus: Request to mark %s down ignored.", orEmpty(server->name));
    }
  } else if (status == 0 || status == 8) {
    if (server->curWeight < 1 && server->markedDownTime != 0) {
      // The weight is restored before markedDownTime is cleared, so a pick running without the
      // lock does not see the server up while it still has the spent weight.
      server->curWeight = server->maxWeight;
      QX_LOG(WARNING, "qx_server:serverSetFailoverStatus: Marking %s up", orEmpty(server->name));
    }
    // Loading first spares a write to a shared field on each success of a server that is already
    // up.
    if (server->markedDownTime.load() != 0) server->markedDownTime.store(0);
  } else if (gaveNoAnswer(status) && server->markedDownTime != 0) {
    server->markedDownTime = static_cast<int64_t>(time(nullptr));
    QX_LOG(DEBUG, "qx_server: serverSetFailoverStatus: %s gave no answer (%d); it stays marked down",
           orEmpty(server->name), status);
  }
  // This comes last because it may release the retry claim. Released before the new markedDownTime
  // was stored, the claim would let another thread see the old time, find the server due and retry
  // it at once.
  endPending(server, holdsRetryClaim);
}
