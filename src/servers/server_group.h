// ServerGroup: the app servers one route sends requests to, with optional
// primary and backup lists, a cluster address and the per-group settings.
// Owned by its Config; owns its servers, cluster address, partition table and
// the nodes of its primary and backup lists. The servers' weights, counters
// and marked-down state and the round-robin iterator are atomic: picks and
// routine outcomes take no lock; a refill of all weights is made by one
// pick at a time (refilling). The group lock serialises the other changes
// that touch several at once (marking a server down or up, a 503's reset),
// the replacement of the partition table and its fetch state; requests read
// the table and its version without it (servers/partition_state.h). The configured fields are written only while
// the configuration is read.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/list.h"
#include "platform/thread_shard.h"
#include "servers/partition_state.h"

struct Mutex;
struct Server;

enum { kLoadBalanceRoundRobin = 1, kLoadBalanceRandom = 2 };

struct ServerGroup {
  char* name;
  int retryInterval;           // seconds
  int removeSpecialHeaders;
  int loadBalance;             // kLoadBalanceRoundRobin or kLoadBalanceRandom
  int ignoreAffinityRequests;
  int failoverToNext;
  Mutex* lock;
  int hasSessionAffinity;
  List* servers;               // of Server, owning; reverse file order
  int serverCount;
  List* primaryServers;        // names while reading, then resolved Servers; file order
  int primaryServerCount;
  List* backupServers;
  int backupServerCount;
  int cloneSeparatorChange;
  int postSizeLimit;           // bytes; -1 no limit
  int postBufferSize;          // bytes
  Server* clusterAddress;      // owned, or null
  PartitionSlot partition;     // the partition table and its version; owned
  // One partition-table fetch at a time per group, and none before
  // partitionFetchNotBefore (seconds since the epoch) after one that failed.
  int partitionFetchInProgress;
  int64_t partitionFetchNotBefore;
  int getDWLMTable;
  int markBusyDown;
  int serverIOTimeoutRetry;
  int retryNonIdempotent;      // RetryNonIdempotent: POST and the like may be sent again after a failure
  int continueTimeout;         // ContinueTimeout: seconds to wait for "100 Continue" before sending the content
  int tryAllWhenAllDown;       // TryAllWhenAllDown: with no server usable, try the marked-down ones
  // Moved by every pick: on a line apart from the configured fields, which
  // every request reads on every thread.
  alignas(kCacheLine) std::atomic<ListCursor> iterator;  // shared round-robin position; null until the first pick
  std::atomic<int> refilling;        // 1 while a pick refills the weights
};

// How long a request with content waits for "100 Continue" unless the group
// says otherwise: long enough for a server that answers at once, short enough
// that a server which never sends it costs little.
inline constexpr int kDefaultContinueTimeout = 1;

ServerGroup* serverGroupCreate();
void serverGroupDestroy(ServerGroup* group);

int serverGroupSetName(ServerGroup* group, const char* name);
int serverGroupSetRetryInterval(ServerGroup* group, int seconds);
int serverGroupSetRemoveSpecialHeaders(ServerGroup* group, int on);
int serverGroupSetLoadBalance(ServerGroup* group, int scheme);
int serverGroupSetIgnoreAffinityRequests(ServerGroup* group, int on);
int serverGroupSetFailoverToNext(ServerGroup* group, int on);
int serverGroupSetCloneSeparatorChange(ServerGroup* group, int on);
// Kilobytes: 1 or more is stored times 1024, smaller values as they are.
int serverGroupSetPostSizeLimit(ServerGroup* group, int kilobytes);
// Bytes; the parser multiplies the kilobytes and refuses what would overflow.
int serverGroupSetPostBufferSize(ServerGroup* group, int bytes);
int serverGroupSetGetDWLMTable(ServerGroup* group, int on);
int serverGroupSetRetryNonIdempotent(ServerGroup* group, int on);
int serverGroupSetMarkBusyDown(ServerGroup* group, int on);
int serverGroupSetServerIOTimeoutRetry(ServerGroup* group, int n);
// Seconds; 0 sends the content right after the head, without waiting.
int serverGroupSetContinueTimeout(ServerGroup* group, int seconds);
int serverGroupSetTryAllWhenAllDown(ServerGroup* group, int on);

const char* serverGroupGetName(const ServerGroup* group);
int serverGroupGetRetryInterval(const ServerGroup* group);
int serverGroupGetRemoveSpecialHeaders(const ServerGroup* group);
int serverGroupGetLoadBalance(const ServerGroup* group);
// "Round Robin", "Random" or "Unknown".
const char* serverGroupGetLoadBalanceName(const ServerGroup* group);
int serverGroupGetIgnoreAffinityRequests(const ServerGroup* group);
int serverGroupGetFailoverToNext(const ServerGroup* group);
int serverGroupGetHasSessionAffinity(const ServerGroup* group);
int serverGroupGetServerCount(const ServerGroup* group);
int serverGroupGetPrimaryServerCount(const ServerGroup* group);
int serverGroupGetBackupServerCount(const ServerGroup* group);
int serverGroupGetCloneSeparatorChange(const ServerGroup* group);
int serverGroupGetPostSizeLimit(const ServerGroup* group);
int serverGroupGetPostBufferSize(const ServerGroup* group);
Server* serverGroupGetClusterAddress(const ServerGroup* group);
int serverGroupGetGetDWLMTable(const ServerGroup* group);
int serverGroupGetRetryNonIdempotent(const ServerGroup* group);
int serverGroupGetMarkBusyDown(const ServerGroup* group);
int serverGroupGetServerIOTimeoutRetry(const ServerGroup* group);
// kDefaultContinueTimeout for a null group.
int serverGroupGetContinueTimeout(const ServerGroup* group);
int serverGroupGetTryAllWhenAllDown(const ServerGroup* group);

int serverGroupAddServer(ServerGroup* group, Server* server);
// Destroys the previous cluster address.
int serverGroupSetClusterAddress(ServerGroup* group, Server* server);
// The name lists are created at the start of PrimaryServers/BackupServers.
int serverGroupCreatePrimaryServerNameList(ServerGroup* group);
int serverGroupCreateBackupServerNameList(ServerGroup* group);
int serverGroupAddPrimaryServerName(ServerGroup* group, const char* name);
int serverGroupAddBackupServerName(ServerGroup* group, const char* name);
// Replace the name lists by resolved lists of Servers (not owned) and counts.
int serverGroupSetPrimaryServerList(ServerGroup* group, List* servers, int count);
int serverGroupSetBackupServerList(ServerGroup* group, List* servers, int count);
List* serverGroupGetPrimaryServerNames(const ServerGroup* group);
List* serverGroupGetBackupServerNames(const ServerGroup* group);

Server* serverGroupGetFirstServer(const ServerGroup* group, ListCursor* cursor);
Server* serverGroupGetNextServer(const ServerGroup* group, ListCursor* cursor);
Server* serverGroupGetFirstPrimaryServer(const ServerGroup* group, ListCursor* cursor);
Server* serverGroupGetNextPrimaryServer(const ServerGroup* group, ListCursor* cursor);
Server* serverGroupGetFirstBackupServer(const ServerGroup* group, ListCursor* cursor);
Server* serverGroupGetNextBackupServer(const ServerGroup* group, ListCursor* cursor);

// Takes the group lock itself.
int serverGroupGetNumberOfMarkedUpServers(ServerGroup* group);
// Lock not held. Records the outcome of a pick of `server` (serverRecordOutcome):
// a routine one without the group lock, one that may change the server's
// state under it.
void serverGroupRecordOutcome(ServerGroup* group, Server* server, int status, int holdsRetryClaim);
