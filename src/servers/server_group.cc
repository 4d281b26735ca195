/*
 * Builds one group of app servers while the configuration is read and answers questions about it
 * afterwards. The primary and backup fields pass through two stages: first a list of names that
 * owns its strings, then a resolved list that refers to servers owned by the group's main list, so
 * the destroy function of the list differs between the stages. Walks over the lists keep their
 * position in the caller's cursor and take no lock. Counting the marked-up servers takes the group
 * lock, and recording an outcome takes it when the lock-free attempt declines.
 */
#include "servers/server_group.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/log.h"
#include "foundation/os.h"
#include "servers/server.h"

namespace {

constexpr int kDefaultRetryInterval = 60;
constexpr int kDefaultPostBufferSize = 65536;

void traceStep(const char* operation, const char* step) { QX_LOG(TRACE, "qx_server_group: %s: %s", operation, step); }

// A null list gives null, the same answer as an empty one, so a caller's loop over a group without
// primary or backup servers simply runs zero times.
Server* firstOf(List* list, ListCursor* cursor) {
  return list != nullptr ? static_cast<Server*>(listGetFirst(list, cursor)) : nullptr;
}

Server* nextOf(List* list, ListCursor* cursor) {
  return list != nullptr ? static_cast<Server*>(listGetNext(list, cursor)) : nullptr;
}

// A list of names, each node owning its copy.
int createNameList(List** field) {
  List* list = listCreate();
  if (list == nullptr) return 0;
  // The nodes come from strdup, so free is the matching release.
  listSetDestroyFunc(list, std::free);
  // The old list goes only after the new one exists; when listCreate fails, the field keeps what
  // it had.
  listDestroy(*field);
  *field = list;
  return 1;
}

int addName(List* list, const char* name) {
  // A null list means the matching create function has not run or has failed; the name is then
  // refused, not dropped silently.
  if (list == nullptr || name == nullptr) return 0;
  char* copy = strdup(name);
  if (copy == nullptr) return 0;
  if (!listAdd(list, copy)) {
    // The list did not take the copy, so it is still ours to free.
    std::free(copy);
    return 0;
  }
  return 1;
}

// The resolved list only refers to servers that `servers` owns.
void installServerList(List** field, List* servers) {
  // Installing the list that is already there must do nothing, otherwise it would be destroyed and
  // its dead pointer stored again.
  if (*field == servers) return;
  listDestroy(*field);
  // Without this a destroy function left on the list would release servers that the main list
  // releases too.
  if (servers != nullptr) listSetDestroyFunc(servers, nullptr);
  *field = servers;
}

}  // namespace

ServerGroup* serverGroupCreate() {
  // The braces zero the plain fields, so serverGroupDestroy can take a half-built group and the
  // assignments below name just the defaults that differ from zero.
  ServerGroup* g = new (std::nothrow) ServerGroup{};
  if (g == nullptr) return nullptr;
  g->lock = mutexCreate();
  g->servers = listCreate();
  if (g->lock == nullptr || g->servers == nullptr) {
    serverGroupDestroy(g);
    return nullptr;
  }
  // From here on the list owns its servers: destroying it destroys them. The lambda captures
  // nothing, so it converts to the plain function pointer the list expects.
  listSetDestroyFunc(g->servers, [](void* s) { destroyServer(static_cast<Server*>(s)); });
  g->retryInterval = kDefaultRetryInterval;
  g->removeSpecialHeaders = 1;
  g->loadBalance = kLoadBalanceRoundRobin;
  g->ignoreAffinityRequests = 1;
  g->postSizeLimit = -1;
  g->postBufferSize = kDefaultPostBufferSize;
  g->serverIOTimeoutRetry = -1;
  g->continueTimeout = kDefaultContinueTimeout;
  return g;
}

// Works at either stage of the primary and backup lists: name lists free their strings, resolved
// lists leave the servers alone, and the main list then destroys each server it holds. The cluster
// address is destroyed separately, so it must not also be in the main list.
void serverGroupDestroy(ServerGroup* group) {
  if (group == nullptr) return;
  std::free(group->name);
  if (group->lock != nullptr) mutexDestroy(group->lock);
  partitionSlotDestroy(&group->partition);
  destroyServer(group->clusterAddress);
  listDestroy(group->primaryServers);
  listDestroy(group->backupServers);
  listDestroy(group->servers);
  delete group;
}

int serverGroupSetName(ServerGroup* group, const char* name) {
  if (group == nullptr || name == nullptr) return 0;
  // Copying before freeing keeps the old name when memory runs out, and makes it harmless to pass
  // the group's own name.
  char* copy = strdup(name);
  if (copy == nullptr) return 0;
  std::free(group->name);
  group->name = copy;
  return 1;
}

int serverGroupSetRetryInterval(ServerGroup* group, int seconds) {
  group->retryInterval = seconds;
  return 1;
}

int serverGroupSetRemoveSpecialHeaders(ServerGroup* group, int on) {
  group->removeSpecialHeaders = on;
  return 1;
}

int serverGroupSetLoadBalance(ServerGroup* group, int scheme) {
  group->loadBalance = scheme;
  return 1;
}

int serverGroupSetIgnoreAffinityRequests(ServerGroup* group, int on) {
  group->ignoreAffinityRequests = on;
  return 1;
}

int serverGroupSetFailoverToNext(ServerGroup* group, int on) {
  group->failoverToNext = on;
  return 1;
}

int serverGroupSetCloneSeparatorChange(ServerGroup* group, int on) {
  group->cloneSeparatorChange = on;
  return 1;
}

// For example 64 is stored as 65536, and 0 and -1 stay as they are. The largest value that is
// multiplied is 2097151, giving 2147482624; 2097152 would overflow an int and becomes INT_MAX.
int serverGroupSetPostSizeLimit(ServerGroup* group, int kilobytes) {
  // A limit beyond what the byte count can hold is kept as the largest one.
  if (kilobytes > INT_MAX / 1024)
    group->postSizeLimit = INT_MAX;
  else
    group->postSizeLimit = kilobytes >= 1 ? kilobytes * 1024 : kilobytes;
  return 1;
}

int serverGroupSetPostBufferSize(ServerGroup* group, int bytes) {
  group->postBufferSize = bytes;
  return 1;
}

int serverGroupSetRetryNonIdempotent(ServerGroup* group, int on) {
  group->retryNonIdempotent = on;
  return 1;
}

int serverGroupSetGetDWLMTable(ServerGroup* group, int on) {
  group->getDWLMTable = on;
  return 1;
}

int serverGroupSetMarkBusyDown(ServerGroup* group, int on) {
  group->markBusyDown = on;
  return 1;
}

int serverGroupSetServerIOTimeoutRetry(ServerGroup* group, int n) {
  group->serverIOTimeoutRetry = n;
  return 1;
}

const char* serverGroupGetName(const ServerGroup* group) { return group->name; }
int serverGroupGetRetryInterval(const ServerGroup* group) { return group->retryInterval; }
int serverGroupGetRemoveSpecialHeaders(const ServerGroup* group) { return group->removeSpecialHeaders; }
int serverGroupGetLoadBalance(const ServerGroup* group) { return group->loadBalance; }

// The setter stores any number unchecked, hence the default case. The result is a string literal
// and must not be freed.
const char* serverGroupGetLoadBalanceName(const ServerGroup* group) {
  switch (group->loadBalance) {
    case kLoadBalanceRoundRobin:
      return "Round Robin";
    case kLoadBalanceRandom:
      return "Random";
    default:
      return "Unknown";
  }
}

int serverGroupGetIgnoreAffinityRequests(const ServerGroup* group) { return group->ignoreAffinityRequests; }
int serverGroupGetFailoverToNext(const ServerGroup* group) { return group->failoverToNext; }
int serverGroupGetHasSessionAffinity(const ServerGroup* group) { return group->hasSessionAffinity; }
int serverGroupGetServerCount(const ServerGroup* group) { return group->serverCount; }
int serverGroupGetPrimaryServerCount(const ServerGroup* group) { return group->primaryServerCount; }
int serverGroupGetBackupServerCount(const ServerGroup* group) { return group->backupServerCount; }
int serverGroupGetCloneSeparatorChange(const ServerGroup* group) { return group->cloneSeparatorChange; }
int serverGroupGetPostSizeLimit(const ServerGroup* group) { return group->postSizeLimit; }
int serverGroupGetPostBufferSize(const ServerGroup* group) { return group->postBufferSize; }
Server* serverGroupGetClusterAddress(const ServerGroup* group) { return group->clusterAddress; }
int serverGroupGetGetDWLMTable(const ServerGroup* group) { return group->getDWLMTable; }
int serverGroupSetContinueTimeout(ServerGroup* group, int seconds) {
  // A negative time-out would have no meaning as a wait, so it is stored as 0.
  group->continueTimeout = seconds < 0 ? 0 : seconds;
  return 1;
}

int serverGroupSetTryAllWhenAllDown(ServerGroup* group, int on) {
  group->tryAllWhenAllDown = on;
  return 1;
}

int serverGroupGetTryAllWhenAllDown(const ServerGroup* group) { return group != nullptr ? group->tryAllWhenAllDown : 0; }

int serverGroupGetContinueTimeout(const ServerGroup* group) {
  return group != nullptr ? group->continueTimeout : kDefaultContinueTimeout;
}

// A null group answers 0, so without a group a non-idempotent request does not count as
// repeatable.
int serverGroupGetRetryNonIdempotent(const ServerGroup* group) { return group != nullptr ? group->retryNonIdempotent : 0; }
int serverGroupGetMarkBusyDown(const ServerGroup* group) { return group->markBusyDown; }
int serverGroupGetServerIOTimeoutRetry(const ServerGroup* group) { return group->serverIOTimeoutRetry; }

// On success the group owns the server. On 0 it was not added, and the caller still has to dispose
// of it.
int serverGroupAddServer(ServerGroup* group, Server* server) {
  if (server == nullptr) return 0;
  QX_LOG(TRACE, "qx_server_group: serverGroupAddServer: Adding server %s",
         serverGetName(server) != nullptr ? serverGetName(server) : "");
  if (!listAdd(group->servers, server)) return 0;
  // One server with a clone ID turns affinity on for the whole group. The ID is looked at only
  // here, so it has to be set before the server is added.
  if (serverGetCloneID(server) != nullptr) group->hasSessionAffinity = 1;
  group->serverCount++;
  return 1;
}

int serverGroupSetClusterAddress(ServerGroup* group, Server* server) {
  // Setting the same server again must keep it alive; null drops the current address.
  if (group->clusterAddress != server) destroyServer(group->clusterAddress);
  group->clusterAddress = server;
  return 1;
}

// Has to run before the first name is added. Running it again replaces the list and drops the
// names gathered so far.
int serverGroupCreatePrimaryServerNameList(ServerGroup* group) { return createNameList(&group->primaryServers); }
int serverGroupCreateBackupServerNameList(ServerGroup* group) { return createNameList(&group->backupServers); }
int serverGroupAddPrimaryServerName(ServerGroup* group, const char* name) { return addName(group->primaryServers, name); }
int serverGroupAddBackupServerName(ServerGroup* group, const char* name) { return addName(group->backupServers, name); }

// The count is stored as given and not compared with the list, so the caller must pass the
// matching number.
int serverGroupSetPrimaryServerList(ServerGroup* group, List* servers, int count) {
  installServerList(&group->primaryServers, servers);
  group->primaryServerCount = count;
  return 1;
}

int serverGroupSetBackupServerList(ServerGroup* group, List* servers, int count) {
  installServerList(&group->backupServers, servers);
  group->backupServerCount = count;
  return 1;
}

// What the nodes are depends on the stage: strings until the resolved list is installed, Server
// pointers afterwards.
List* serverGroupGetPrimaryServerNames(const ServerGroup* group) { return group->primaryServers; }
List* serverGroupGetBackupServerNames(const ServerGroup* group) { return group->backupServers; }

// Starts a walk and sets the cursor; the following calls to serverGroupGetNextServer must pass
// that same cursor.
Server* serverGroupGetFirstServer(const ServerGroup* group, ListCursor* cursor) {
  traceStep("serverGroupGetFirstServer", "getting the first server");
  return firstOf(group->servers, cursor);
}

Server* serverGroupGetNextServer(const ServerGroup* group, ListCursor* cursor) {
  traceStep("serverGroupGetNextServer", "getting the next server");
  return nextOf(group->servers, cursor);
}

// Valid only once the resolved list is installed, because the nodes are cast to Server and a name
// list holds strings. The same goes for the three functions after it.
Server* serverGroupGetFirstPrimaryServer(const ServerGroup* group, ListCursor* cursor) {
  traceStep("serverGroupGetFirstPrimaryServer", "getting the first primary server");
  return firstOf(group->primaryServers, cursor);
}

Server* serverGroupGetNextPrimaryServer(const ServerGroup* group, ListCursor* cursor) {
  traceStep("serverGroupGetNextPrimaryServer", "getting the next primary server");
  return nextOf(group->primaryServers, cursor);
}

Server* serverGroupGetFirstBackupServer(const ServerGroup* group, ListCursor* cursor) {
  traceStep("serverGroupGetFirstBackupServer", "getting the first backup server");
  return firstOf(group->backupServers, cursor);
}

Server* serverGroupGetNextBackupServer(const ServerGroup* group, ListCursor* cursor) {
  traceStep("serverGroupGetNextBackupServer", "getting the next backup server");
  return nextOf(group->backupServers, cursor);
}

int serverGroupGetNumberOfMarkedUpServers(ServerGroup* group) {
  int count = 0;
  {
    // The inner block releases the lock before the message is logged.
    MutexHold hold(group->lock);
    // A primary list, even one that resolved to nothing, replaces the servers.
    List* candidates = group->primaryServers != nullptr ? group->primaryServers : group->servers;
    // A cursor of its own keeps this count from moving the shared round-robin position.
    ListCursor cursor;
    for (void* s = listGetFirst(candidates, &cursor); s != nullptr; s = listGetNext(candidates, &cursor))
      if (!serverIsMarkedDown(static_cast<Server*>(s))) count++;
  }
  QX_LOG(DEBUG, "qx_server_group: serverGroupGetNumberOfMarkedUpServers: Number of marked up servers: %d", count);
  return count;
}

// A nonzero answer from the first call means the outcome is already recorded, and recording it
// again would count it twice. Otherwise the full recorder runs under the group lock, which the
// caller must not hold already.
void serverGroupRecordOutcome(ServerGroup* group, Server* server, int status, int holdsRetryClaim) {
  if (serverRecordRoutineOutcome(server, status, holdsRetryClaim)) return;
  MutexHold hold(group->lock);
  serverRecordOutcome(server, status, holdsRetryClaim);
}
