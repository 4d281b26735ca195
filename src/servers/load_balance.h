// Server selection inside a ServerGroup: weighted round robin, random choice,
// the backup fallback and the "up server" searches that affinity lookups use.
// Nothing here allocates beyond one pick; the servers stay owned by the group.
//
// Locking: the servers' state is atomic and the lists are fixed once the
// configuration is read, so nothing here takes the group lock or needs it
// held; callers may hold it for changes of their own (it is not recursive,
// and nothing here takes it). Only a refill of the weights is exclusive, by a
// per-group flag that a pick tries and never waits for.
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

// May set retryInProgress and answer kServerUsable for a server due
// for retry: the caller must then use that server or clear the flag.
int serverGroupCheckServerStatus(Server* server, int retryInterval, uintptr_t salt, int ignoreWeights);
// The server whose retry the calling thread's last status check claimed, or
// null; the record is cleared. A pick's caller compares it with the server it
// got to learn whether it holds the claim, and must release only its own.
Server* serverGroupTakeRetryClaim();

// The pick for a request without affinity: by the group's
// scheme among the candidates, then the first usable backup server.
Server* serverGroupSelectServer(ServerGroup* group, uintptr_t salt, int* statusOut, QXRequest* request);
// A request's first pick moves the group's shared position by
// one server; its later picks move only the request's own rrPosition.
Server* NewserverGroupNextRoundRobinServer(ServerGroup* group, uintptr_t salt, int* statusOut, QXRequest* request);
// Weights are ignored.
Server* serverGroupNextRandomServer(ServerGroup* group, uintptr_t salt, int* statusOut);

// The first usable backup server in file order, counted.
Server* serverGroupGetNextUpBackupServer(ServerGroup* group, uintptr_t salt, int* statusOut);
// Walk the primary list from the caller's position (wrapping) and
// return the first usable server, not counted; the caller counts it or clears
// its retryInProgress.
Server* serverGroupGetNextUpPrimaryServer(ServerGroup* group, ListCursor* position, uintptr_t salt, int* statusOut);
// Skip `skip` primary servers from the caller's position, then check
// at most `count` of them; as above, the pick is not counted.
Server* serverGroupGetRandomUpPrimaryServer(ServerGroup* group, ListCursor* position, uintptr_t salt, int* statusOut,
                                            int skip, int count);

// 1 when round robin cannot take the server now: its weight
// is used up and a refill gives it none (a configured weight of 0), so only
// affinity, a random group or a last resort can send it a request.
int serverGroupServerIsWeightless(const ServerGroup* group, const Server* server);

// Counts a pick (pendingRequests and totalRequests one higher)
// whatever the server's limit.
void serverGroupIncrementConnectionCount(Server* server);
// Counts the pick of a server that a status check found usable, by the same
// compare-and-swap against MaxConnections as the picks above: kServerUsable,
// or kServerAtMaxConnections when others reached the limit first, which
// leaves the server uncounted and releases the retry this thread claimed on it.
int serverGroupCountCheckedPick(Server* server);
// The status check that ignores weights followed by the count above; the
// pick is counted only when it answers kServerUsable.
int serverGroupCheckAndCount(Server* server, int retryInterval);

// Records that session affinity sent a request to `server`,
// which its lookup has already counted: only the weight (unless the group's
// IgnoreAffinityRequests is on) and affinityRequests change here, so the one
// outcome recorded for the pick balances pendingRequests.
void lockedServerGroupUseServer(ServerGroup* group, Server* server);

// 1 when no candidate is marked up, below its limit and with weight left.
int weights_need_reset(ServerGroup* group);
// Refills the weights of every marked-up server of the group when
// no candidate has weight left, lifting negative weights back above zero.
void assureWeightsValid(ServerGroup* group);
// Places the group's shared position `start` candidates after the
// first; 0 when the list ended first.
int serverGroupGetServerIterator(ServerGroup* group, int start);
// The candidate at a 0-based index, or null.
Server* serverGroupGetNthServer(ServerGroup* group, int index);

// A pseudo-random index below n (0 when n is below 1), seeded from the thread
// id, the process id, the advancing seed counter and `salt`.
unsigned serverGroupRandomIndex(int n, uintptr_t salt);
// The same draw as made by the thread `threadId`, so that the spread can be
// checked for many thread ids from one thread.
unsigned serverGroupRandomIndexForThread(int n, uintptr_t salt, unsigned threadId);
// The process-wide seed counter, always below 100000.
unsigned serverGroupGetSeedCounter();
