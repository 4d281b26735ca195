// Server: one app server of a group, with its transports, time-outs, weight,
// marked-down state and request counters. Owned by its ServerGroup. The
// configured fields are written only while the configuration is read. The
// weights, counters, markedDownTime and retryInProgress are atomic, so that
// picks and routine outcomes need no lock; the changes that touch several of
// them at once (marking down and up, refilling the weights) are made under
// the group's lock, one at a time.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/list.h"
#include "platform/thread_shard.h"

struct Transport;
struct SecurityConfig;
struct TransportSecuritySettings;

struct alignas(kCacheLine) ServerByteShard {
  std::atomic<int64_t> bytes;
};

struct Server {
  char* name;
  char* cloneID;             // session-affinity id, or null
  int waitForContinue;
  List* httpTransports;      // of Transport, owning; reverse file order
  int httpTransportCount;
  List* httpsTransports;     // of Transport, owning; only those whose TLS set-up succeeded
  int httpsTransportCount;
  int connectTimeout;        // seconds
  int serverIOTimeout;       // seconds, absolute value of ServerIOTimeout
  int ioTimeoutMarksDown;    // ServerIOTimeout was negative
  int maxWeight;
  int extendedHandshake;
  int ignoreMarkDown;        // the only server of its group
  int maxConnections;        // below 1: no limit
  // What every pick and outcome writes, on lines apart from the configured
  // fields above, which every request reads on every thread.
  alignas(kCacheLine) std::atomic<int64_t> markedDownTime;  // seconds since the epoch; 0 while marked up
  std::atomic<int> retryInProgress;     // claimed by compare-and-swap from 0 to 1
  std::atomic<int> curWeight;           // may go negative
  std::atomic<int> pendingRequests;
  std::atomic<int> failedRequests;
  std::atomic<int> totalRequests;
  std::atomic<int> affinityRequests;
  std::atomic<int64_t> retryRequests;  // attempts that another server had failed first
  // Answer body bytes read from the server, by thread shard: counted once
  // or twice an answer, read only for the status page.
  ServerByteShard responseBytes[kThreadShards];
};

Server* serverCreate();
void destroyServer(Server* server);

int serverSetName(Server* server, const char* name);
int serverSetCloneID(Server* server, const char* cloneID);
int serverSetWaitForContinue(Server* server, int on);
int serverSetExtendedHandshake(Server* server, int on);
int serverSetConnectTimeout(Server* server, int seconds);
// Stores the absolute value; a negative value also sets ioTimeoutMarksDown.
int serverSetServerIOTimeout(Server* server, int seconds);
// The next three accept a null server and do nothing.
int serverSetMaxConnections(Server* server, int n);
int serverSetMaxWeight(Server* server, int weight);
int serverSetIgnoreMarkDown(Server* server, int on);

const char* serverGetName(const Server* server);
const char* serverGetCloneID(const Server* server);
int serverGetWaitForContinue(const Server* server);
int serverGetExtendedHandshake(const Server* server);
int serverGetConnectTimeout(const Server* server);
int serverGetServerIOTimeout(const Server* server);
int serverGetIOTimeoutMarksDown(const Server* server);
int serverGetMaxConnections(const Server* server);
// 1 for a null server.
int serverGetMaxWeight(const Server* server);
int serverGetCurWeight(const Server* server);
int serverGetIgnoreMarkDown(const Server* server);
int64_t serverGetMarkedDownTime(const Server* server);
int serverGetRetryInProgress(const Server* server);
int serverGetPendingRequests(const Server* server);
int serverGetFailedRequests(const Server* server);
int serverGetTotalRequests(const Server* server);
int serverGetAffinityRequests(const Server* server);
int64_t serverGetRetryRequests(const Server* server);
int64_t serverGetResponseBytes(const Server* server);
// Counters only, without the group's lock; a null server is accepted.
void serverCountRetry(Server* server);
void serverCountResponseBytes(Server* server, int64_t bytes);
int serverGetHttpTransportCount(const Server* server);
int serverGetHttpsTransportCount(const Server* server);
Transport* serverGetFirstHttpTransport(const Server* server, ListCursor* cursor);
Transport* serverGetNextHttpTransport(const Server* server, ListCursor* cursor);
Transport* serverGetFirstHttpsTransport(const Server* server, ListCursor* cursor);
Transport* serverGetNextHttpsTransport(const Server* server, ListCursor* cursor);

int serverIsMarkedDown(const Server* server);
// 1 when the address resolved (an HTTPS transport whose security set-up failed
// is skipped but still answers 1); 0 leaves the transport with the caller.
int serverAddTransport(Server* server, Transport* transport, const TransportSecuritySettings* security);
int serverHasReachedMaxConnections(const Server* server);
int serverReadyForRetry(const Server* server, int retryInterval, int64_t now);
// Records the end of one request; the caller holds the group's lock (or
// serverRecordRoutineOutcome said it had to). The
// outcomes 2, 13 and 15 mark the server down; 0 and 8 (a 503, the server is
// there) end a down period; 10, 11, 14 and 16 keep a marked-down server down
// with a new markedDownTime; others leave its state as it is. The request is
// taken to hold the server's retry claim, which is released.
void serverSetFailoverStatus(Server* server, int status);
// As serverSetFailoverStatus; the retry claim (retryInProgress) is released
// only when holdsRetryClaim says this request made it.
void serverRecordOutcome(Server* server, int status, int holdsRetryClaim);
// Without the group's lock: records an outcome that changes no state but the
// counters (the server is marked up and the outcome does not mark it down)
// and answers 1; answers 0, recording nothing, for any other, which
// serverRecordOutcome must record under the lock.
int serverRecordRoutineOutcome(Server* server, int status, int holdsRetryClaim);
