// Server selection inside a ServerGroup: weighted round robin, random choice,
// the backup fallback and the "up server" searches that affinity lookups use.
// Nothing here allocates beyond one pick; the servers stay owned by the group.
//
// Locking: the group lock is not recursive. serverGroupSelectServer,
// NewserverGroupNextRoundRobinServer, serverGroupNextRandomServer and
// lockedServerGroupUseServer take it themselves and must be called without it.
// Every other operation on a group expects the caller to hold it already.
// serverGroupRandomIndex touches only the process-wide seed counter (atomic)
// and needs no lock.
#pragma once

#include <cstdint>

#include "foundation/list.h"

struct Server;
struct ServerGroup;
struct QXRequest;

// The answer of serverGroupCheckServerStatus, also reported by every pick for
// the last server examined.
enum {
  kServerUsable = 0,
  kServerMarkedDown = 1,       // not due for retry, or a retry is already in progress
  kServerWeightUsedUp = 2,
  kServerAtMaxConnections = 3,
};

// `salt` is a per-request value; only its low 32 bits enter the seed.
// A pick that returns a server has counted it (pendingRequests and
// totalRequests one higher); the caller reports the outcome exactly once with
// serverSetFailoverStatus under the group lock.

// Lock held. May set retryInProgress and answer kServerUsable for a server due
// for retry: the caller must then use that server or clear the flag.
int serverGroupCheckServerStatus(Server* server, int retryInterval, uintptr_t salt, int ignoreWeights);
// The server whose retry the calling thread's last status check claimed, or
// null; the record is cleared. A pick's caller compares it with the server it
// got to learn whether it holds the claim, and must release only its own.
Server* serverGroupTakeRetryClaim();

// Takes the lock. The pick for a request without affinity: by the group's
// scheme among the candidates, then the first usable backup server.
Server* serverGroupSelectServer(ServerGroup* group, uintptr_t salt, int* statusOut, QXRequest* request);
// Takes the lock. A request's first pick moves the group's shared position by
// one server; its later picks move only the request's own rrPosition.
Server* NewserverGroupNextRoundRobinServer(ServerGroup* group, uintptr_t salt, int* statusOut, QXRequest* request);
// Takes the lock for each check. Weights are ignored.
Server* serverGroupNextRandomServer(ServerGroup* group, uintptr_t salt, int* statusOut);

// Lock held. The first usable backup server in file order, counted.
Server* serverGroupGetNextUpBackupServer(ServerGroup* group, uintptr_t salt, int* statusOut);
// Lock held. Walk the primary list from the caller's position (wrapping) and
// return the first usable server, not counted; the caller counts it or clears
// its retryInProgress.
Server* serverGroupGetNextUpPrimaryServer(ServerGroup* group, ListCursor* position, uintptr_t salt, int* statusOut);
// Lock held. Skip `skip` primary servers from the caller's position, then check
// at most `count` of them; as above, the pick is not counted.
Server* serverGroupGetRandomUpPrimaryServer(ServerGroup* group, ListCursor* position, uintptr_t salt, int* statusOut,
                                            int skip, int count);

// No lock needed. 1 when round robin cannot take the server now: its weight
// is used up and a refill gives it none (a configured weight of 0), so only
// affinity, a random group or a last resort can send it a request.
int serverGroupServerIsWeightless(const ServerGroup* group, const Server* server);

// Lock held. Counts a pick (pendingRequests and totalRequests one higher).
void serverGroupIncrementConnectionCount(Server* server);

// Takes the lock. Records that session affinity sent a request to `server`,
// which its lookup has already counted: only the weight (unless the group's
// IgnoreAffinityRequests is on) and affinityRequests change here, so the one
// outcome recorded for the pick balances pendingRequests.
void lockedServerGroupUseServer(ServerGroup* group, Server* server);

// Lock held. 1 when no candidate is marked up, below its limit and with weight left.
int weights_need_reset(ServerGroup* group);
// Lock held. Refills the weights of every marked-up server of the group when
// no candidate has weight left, lifting negative weights back above zero.
void assureWeightsValid(ServerGroup* group);
// Lock held. Places the group's shared position `start` candidates after the
// first; 0 when the list ended first.
int serverGroupGetServerIterator(ServerGroup* group, int start);
// Lock held. The candidate at a 0-based index, or null.
Server* serverGroupGetNthServer(ServerGroup* group, int index);

// A pseudo-random index below n (0 when n is below 1), seeded from the thread
// id, the process id, the advancing seed counter and `salt`.
unsigned serverGroupRandomIndex(int n, uintptr_t salt);
// The same draw as made by the thread `threadId`, so that the spread can be
// checked for many thread ids from one thread.
unsigned serverGroupRandomIndexForThread(int n, uintptr_t salt, unsigned threadId);
// The process-wide seed counter, always below 100000.
unsigned serverGroupGetSeedCounter();
