#include "servers/load_balance.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "core/request.h"
#include "foundation/log.h"
#include "foundation/os.h"
#include "foundation/util.h"
#include "platform/host_fiber.h"
#include "platform/process.h"
#include "servers/server.h"
#include "servers/server_group.h"

namespace {

constexpr uint32_t kSeedCounterLimit = 100000;
constexpr uint32_t kRandomIndexSeedStep = 3571;
constexpr uint32_t kRoundRobinSeedStep = 1;
constexpr int kRandomPassesPerServer = 15;

// Shared by every group and thread; it only varies the seeds, so relaxed
// ordering is enough, but the update must not lose steps.
std::atomic<uint32_t> g_seedCounter{1};

uint32_t advanceSeedCounter(uint32_t step) {
  uint32_t current = g_seedCounter.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    next = (current + step) % kSeedCounterLimit;
  } while (!g_seedCounter.compare_exchange_weak(current, next, std::memory_order_relaxed));
  return next;
}

// The server whose retry this thread's last status check claimed; picks run
// start to end on one thread, so the caller can tell whether its pick made
// the claim. Under a host that runs requests on fibers it is the request's
// own: a request parked between its pick and taking the claim keeps it.
thread_local Server* t_retryClaim = nullptr;

void saveRetryClaim(void* to) { std::memcpy(to, &t_retryClaim, sizeof t_retryClaim); }
void restoreRetryClaim(const void* from) { std::memcpy(&t_retryClaim, from, sizeof t_retryClaim); }
[[maybe_unused]] const int retryClaimFollowsFibers =
    hostFiberLocal(saveRetryClaim, restoreRetryClaim, sizeof t_retryClaim);

// The first value, 0..32767, of a splitmix64 generator seeded with `seed`.
// Every draw seeds anew, so the value is a function of the seed alone and
// must depend on all of its bits: the seed is a multiple of the thread id,
// and a weaker mix (the C runtime's rand) skews the spread for some ids,
// leaving servers unpicked. Its state lives only in this call, so threads
// share nothing but the seed counter.
int seededRandom(uint32_t seed) {
  uint64_t z = static_cast<uint64_t>(seed) + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return static_cast<int>(z >> 49);
}

// A primary list, even one that resolved to nothing, replaces the servers.
List* candidateList(const ServerGroup* group) {
  return group->primaryServers != nullptr ? group->primaryServers : group->servers;
}

int candidateCount(const ServerGroup* group) {
  return group->primaryServers != nullptr ? group->primaryServerCount : group->serverCount;
}

// One step along a list, back to its head after the tail (or from no
// position); `index`, when given, follows the position.
Server* stepWrapping(List* list, ListCursor* position, int* index = nullptr) {
  void* data = *position != nullptr ? listGetNext(list, position) : nullptr;
  if (data != nullptr) {
    if (index != nullptr) ++*index;
  } else {
    data = listGetFirst(list, position);
    if (index != nullptr) *index = 0;
  }
  return static_cast<Server*>(data);
}

int indexOf(List* list, ListCursor position) {
  ListCursor cursor;
  int index = 0;
  for (void* s = listGetFirst(list, &cursor); s != nullptr; s = listGetNext(list, &cursor), ++index)
    if (cursor == position) return index;
  return -1;
}

// The element at a 0-based index, or none (so the next step starts at the head).
ListCursor elementAt(List* list, int index) {
  ListCursor cursor;
  void* s = listGetFirst(list, &cursor);
  for (int i = 0; s != nullptr && i < index; ++i) s = listGetNext(list, &cursor);
  return s != nullptr ? cursor : nullptr;
}

int64_t nowSeconds() { return static_cast<int64_t>(time(nullptr)); }

int clampToInt(int64_t value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

void logPickCount(const Server* server, int pending, int total) {
  QX_LOG(DEBUG,
         "qx_server_group: serverGroupIncrementConnectionCount: Server %s picked, pendingConnectionCount %d "
         "totalConnectionsCount %d.",
         orEmpty(server->name), pending, total);
}

void logWeightPick(const Server* server, int weight) {
  QX_LOG(DEBUG, "qx_server_group: lockedServerGroupUseServer: Server %s picked, weight %d.", orEmpty(server->name),
         weight);
}

// Counts a pick unless the server is at its MaxConnections limit, in one
// step, so that picks made at once never take it past the limit.
bool countPickWithinLimit(Server* server) {
  int pending = server->pendingRequests.load(std::memory_order_relaxed);
  if (server->maxConnections >= 1) {
    do {
      if (pending >= server->maxConnections) return false;
    } while (!server->pendingRequests.compare_exchange_weak(pending, pending + 1));
  } else {
    pending = server->pendingRequests.fetch_add(1);
  }
  const int total = server->totalRequests.fetch_add(1, std::memory_order_relaxed) + 1;
  logPickCount(server, pending + 1, total);
  return true;
}

// Takes one unit of weight if any is left; the weight after, or INT_MIN
// when another pick took the last one first.
int takeWeightUnit(Server* server) {
  int weight = server->curWeight.load(std::memory_order_relaxed);
  do {
    if (weight <= 0) return INT_MIN;
  } while (!server->curWeight.compare_exchange_weak(weight, weight - 1));
  return weight - 1;
}

// The status check; *claimed tells whether this check claimed the server's
// retry (only one check can).
int checkStatus(Server* server, int retryInterval, int ignoreWeights, bool* claimed);

// After a check answered usable: takes the server for the pick (a unit of
// weight when the weight decided, the count within the limit). Answers the
// status the pick ends with; anything but usable leaves the server as it was.
int takeServer(Server* server, bool claimed, bool useWeight, bool byWeight) {
  int weight = 0;
  if (useWeight) {
    weight = byWeight ? takeWeightUnit(server) : server->curWeight.fetch_sub(1) - 1;
    if (weight == INT_MIN) {
      QX_LOG(DEBUG,
             "qx_server_group: serverGroupCheckServerStatus: Server %s is marked up and not selected; current weight %d",
             orEmpty(server->name), 0);
      return kServerWeightUsedUp;
    }
  }
  if (useWeight) logWeightPick(server, weight);
  if (!countPickWithinLimit(server)) {
    if (useWeight) server->curWeight.fetch_add(1);
    if (claimed) {
      server->retryInProgress.store(0);
      t_retryClaim = nullptr;
    }
    QX_LOG(WARNING,
           "qx_server_group: serverGroupCheckServerStatus: Server %s has reached maximmum connections and is not "
           "selected",
           orEmpty(server->name));
    return kServerAtMaxConnections;
  }
  return kServerUsable;
}

// 1 when no candidate is marked up, below its limit and with weight left.
bool needsReset(ServerGroup* group, bool log) {
  List* candidates = candidateList(group);
  ListCursor cursor;
  for (void* p = listGetFirst(candidates, &cursor); p != nullptr; p = listGetNext(candidates, &cursor)) {
    Server* s = static_cast<Server*>(p);
    const int weight = s->curWeight.load(std::memory_order_relaxed);
    if (log)
      QX_LOG(DEBUG, "qx_server_group: weights_need_reset: %s: %u max, %d cur.", orEmpty(s->name),
             static_cast<unsigned>(s->maxWeight), weight);
    if (!serverIsMarkedDown(s) && !serverHasReachedMaxConnections(s) && weight > 0) return false;
  }
  if (log) QX_LOG(DEBUG, "qx_server_group: weights_need_reset: Time to reset the weights");
  return true;
}

void refillWeights(ServerGroup* group);

// The refill is a change of every weight at once, due once a round, which
// the picks of a round find once. One pick makes it; a pick that finds
// another making it goes on without waiting: should it find no weight left
// meanwhile, it takes a server beyond its weight, which the next refill makes
// up for (the weights gone below zero raise its factor).
void assureWeightsValidOnce(ServerGroup* group) {
  QX_LOG(DEBUG, "qx_server_group: assureWeightsValid: group %s", orEmpty(group->name));
  if (!needsReset(group, true)) return;
  int idle = 0;
  if (!group->refilling.compare_exchange_strong(idle, 1, std::memory_order_acquire)) return;
  // Another pick may have refilled them meanwhile.
  if (needsReset(group, false)) refillWeights(group);
  group->refilling.store(0, std::memory_order_release);
}

// The shared position, placed at a random candidate before the first pick.
void initSharedPosition(ServerGroup* group, int n, uintptr_t salt) {
  if (group->iterator.load(std::memory_order_acquire) != nullptr) return;
  QX_LOG(TRACE, "qx_server_group: NewserverGroupNextRoundRobinServer: Initializing Round Robin Iterator");
  const int start = static_cast<int>(serverGroupRandomIndex(n, salt));
  QX_LOG(TRACE, "qx_server_group: serverGroupGetServerIterator: Getting the round robin iterator starting point %d",
         start);
  ListCursor placed = elementAt(candidateList(group), start);
  ListCursor none = nullptr;
  group->iterator.compare_exchange_strong(none, placed);
}

// Moves the shared position one candidate on (wrapping) and answers where it
// landed: one compare-and-swap, however many requests pick at once.
ListCursor advanceSharedPosition(ServerGroup* group) {
  List* candidates = candidateList(group);
  ListCursor current = group->iterator.load(std::memory_order_acquire);
  ListCursor next;
  do {
    next = current;
    stepWrapping(candidates, &next);
  } while (!group->iterator.compare_exchange_weak(current, next));
  return next;
}

}  // namespace

void serverGroupIncrementConnectionCount(Server* server) {
  const int pending = server->pendingRequests.fetch_add(1) + 1;
  const int total = server->totalRequests.fetch_add(1, std::memory_order_relaxed) + 1;
  logPickCount(server, pending, total);
}

unsigned serverGroupRandomIndex(int n, uintptr_t salt) { return serverGroupRandomIndexForThread(n, salt, osThreadId()); }

unsigned serverGroupRandomIndexForThread(int n, uintptr_t salt, unsigned threadId) {
  if (n < 1) return 0;
  const uint32_t counter = advanceSeedCounter(kRandomIndexSeedStep);
  const uint32_t seed = threadId * (osProcessId() + counter + static_cast<uint32_t>(salt));
  return static_cast<unsigned>(seededRandom(seed)) % static_cast<unsigned>(n);
}

unsigned serverGroupGetSeedCounter() { return g_seedCounter.load(std::memory_order_relaxed); }

Server* serverGroupTakeRetryClaim() {
  Server* claimed = t_retryClaim;
  t_retryClaim = nullptr;
  return claimed;
}

int serverGroupCheckServerStatus(Server* server, int retryInterval, uintptr_t, int ignoreWeights) {
  bool claimed = false;
  return checkStatus(server, retryInterval, ignoreWeights, &claimed);
}

int serverGroupCountCheckedPick(Server* server) {
  if (server == nullptr) return kServerMarkedDown;
  const bool claimed = t_retryClaim == server;
  return takeServer(server, claimed, false, false);
}

int serverGroupCheckAndCount(Server* server, int retryInterval) {
  bool claimed = false;
  const int status = checkStatus(server, retryInterval, 1, &claimed);
  return status == kServerUsable ? takeServer(server, claimed, false, false) : status;
}

namespace {

int checkStatus(Server* server, int retryInterval, int ignoreWeights, bool* claimed) {
  *claimed = false;
  if (server == nullptr) return kServerMarkedDown;
  const int64_t now = nowSeconds();
  const int64_t markedDownTime = server->markedDownTime.load();
  const int markedDown = markedDownTime != 0 ? 1 : 0;
  const int retryNow = serverReadyForRetry(server, retryInterval, now);
  const int atLimit = serverHasReachedMaxConnections(server);
  const int weight = server->curWeight.load(std::memory_order_relaxed);
  const int retryInSec = clampToInt(static_cast<int64_t>(retryInterval) - (now - markedDownTime));
  if (Logger* l = logFor(LOG_STATS)) {
    if (!markedDown)
      logStats(l,
               "qx_server_group: serverGroupCheckServerStatus: Checking status of %s, ignoreWeights %d, markedDown %d, "
               "retryNow %d, retryInSec --, wlbAllows %d reachedMaxConnectionsLimit %d",
               orEmpty(server->name), ignoreWeights, markedDown, retryNow, weight, atLimit);
    else
      logStats(l,
               "qx_server_group: serverGroupCheckServerStatus: Checking status of %s, ignoreWeights %d, markedDown %d, "
               "retryNow %d, retryInSec %d, wlbAllows %d reachedMaxConnectionsLimit %d",
               orEmpty(server->name), ignoreWeights, markedDown, retryNow, retryInSec, weight, atLimit);
  }
  // The limit comes first: a server at its limit is neither retried nor picked.
  if (atLimit) {
    QX_LOG(WARNING,
           "qx_server_group: serverGroupCheckServerStatus: Server %s has reached maximmum connections and is not "
           "selected",
           orEmpty(server->name));
    return kServerAtMaxConnections;
  }
  if (!markedDown && (weight > 0 || ignoreWeights)) return kServerUsable;
  // Lets exactly one request through until its outcome is recorded: of the
  // checks that find the retry due at once, one wins the flag.
  int free = 0;
  if (markedDown && retryNow && server->retryInProgress.compare_exchange_strong(free, 1)) {
    QX_LOG(DEBUG, "qx_server_group: serverGroupCheckServerStatus: Time to retry server %s", orEmpty(server->name));
    t_retryClaim = server;
    *claimed = true;
    return kServerUsable;
  }
  if (!markedDown) {
    QX_LOG(DEBUG,
           "qx_server_group: serverGroupCheckServerStatus: Server %s is marked up and not selected; current weight %d",
           orEmpty(server->name), weight);
    return kServerWeightUsedUp;
  }
  QX_LOG(DEBUG, "qx_server_group: serverGroupCheckServerStatus: Server %s is marked down; retry in %d",
         orEmpty(server->name), retryInSec);
  return kServerMarkedDown;
}

}  // namespace

int weights_need_reset(ServerGroup* group) { return needsReset(group, true) ? 1 : 0; }

void assureWeightsValid(ServerGroup* group) { assureWeightsValidOnce(group); }

namespace {

// The decision looks at the candidates only, but the refill covers every
// marked-up server of the group so that all keep their relative shares.
// Picks that run meanwhile only take weight away, one unit at a time, so
// each server's sum is added in one step.
void refillWeights(ServerGroup* group) {
  uint32_t factor = 1;
  ListCursor cursor;
  for (void* p = listGetFirst(group->servers, &cursor); p != nullptr; p = listGetNext(group->servers, &cursor)) {
    const Server* s = static_cast<const Server*>(p);
    const int weight = s->curWeight.load(std::memory_order_relaxed);
    if (weight >= 0 || s->maxWeight == 0) continue;
    const uint32_t deficit = 0u - static_cast<uint32_t>(weight);
    const uint32_t needed = deficit / static_cast<uint32_t>(s->maxWeight) + 1;
    if (needed > factor) factor = needed;
  }
  QX_LOG(DEBUG, "qx_server_group: assureWeightsValid: max multiplication factor %d.", static_cast<int>(factor));
  for (void* p = listGetFirst(group->servers, &cursor); p != nullptr; p = listGetNext(group->servers, &cursor)) {
    Server* s = static_cast<Server*>(p);
    if (serverIsMarkedDown(s)) continue;
    // A server kept at its connection limit gains weight on every refill; the
    // sum saturates rather than wrap.
    int weight = s->curWeight.load(std::memory_order_relaxed);
    int refilled;
    do {
      refilled = clampToInt(static_cast<int64_t>(weight) + static_cast<int64_t>(s->maxWeight) * factor);
    } while (!s->curWeight.compare_exchange_weak(weight, refilled));
    QX_LOG(DEBUG, "qx_server_group: assureWeightsValid: Server %s: %u max, %d cur.", orEmpty(s->name),
           static_cast<unsigned>(s->maxWeight), refilled);
  }
}

}  // namespace

int serverGroupGetServerIterator(ServerGroup* group, int start) {
  QX_LOG(TRACE, "qx_server_group: serverGroupGetServerIterator: Getting the round robin iterator starting point %d",
         start);
  List* candidates = candidateList(group);
  ListCursor position;
  void* s = listGetFirst(candidates, &position);
  for (int i = 0; s != nullptr && i < start; ++i) s = listGetNext(candidates, &position);
  group->iterator.store(position);
  return s != nullptr ? 1 : 0;
}

Server* serverGroupGetNthServer(ServerGroup* group, int index) {
  if (index < 0) return nullptr;
  ListCursor position = elementAt(candidateList(group), index);
  return position != nullptr ? static_cast<Server*>(position->data) : nullptr;
}

Server* NewserverGroupNextRoundRobinServer(ServerGroup* group, uintptr_t salt, int* statusOut, QXRequest* request) {
  int statusSink;
  if (statusOut == nullptr) statusOut = &statusSink;
  // Defined even when no server is examined.
  *statusOut = kServerMarkedDown;
  // Without a request the pick behaves as a request's first one.
  QXRequest scratch{};
  if (request == nullptr) {
    QX_LOG(ERROR, "NewserverGroupNextRoundRobin : Null request");
    request = &scratch;
  }
  const int n = candidateCount(group);
  if (Logger* l = logFor(LOG_DEBUG)) {
    logDebug(l, "qx_server_group: NewserverGroupNextRoundRobinServer: Round Robin load balancing");
    logDebug(l, "qx_server_group: NewserverGroupNextRoundRobinServer: numPrimaryServers is %d", n);
  }
  List* candidates = candidateList(group);
  Server* picked = nullptr;
  {
    assureWeightsValidOnce(group);
    ListCursor ownPosition = nullptr;
    bool ownPositionLoaded = false;
    // A request's later picks are its failover sweep: they go to the next
    // server whatever weight it has left, or a server whose weight a 503 just
    // refilled would take the same request again while the others wait.
    const int ignoreWeights = request->rrPickCount > 0 ? 1 : 0;
    // A candidate with weight of its own that picks made meanwhile used up.
    // Under one lock for the whole pick that cannot happen after the weights
    // were made valid; here it only can when other requests took the weight.
    Server* outrun = nullptr;
    auto walk = [&]() -> Server* {
      for (int attempt = 1; attempt <= n; ++attempt) {
        advanceSeedCounter(kRoundRobinSeedStep);
        QX_LOG(DEBUG, "New attempts %d numberservers %d", attempt, n);
        initSharedPosition(group, n, salt);
        Server* server;
        if (request->rrPickCount == 0) {
          ownPosition = advanceSharedPosition(group);
          server = ownPosition != nullptr ? static_cast<Server*>(ownPosition->data) : nullptr;
          request->rrPickCount++;
          ownPositionLoaded = true;
          request->rrPosition = indexOf(candidates, ownPosition);
        } else {
          if (!ownPositionLoaded) {
            ownPosition = elementAt(candidates, request->rrPosition);
            ownPositionLoaded = true;
          }
          server = stepWrapping(candidates, &ownPosition, &request->rrPosition);
        }
        if (server == nullptr) return nullptr;
        bool claimed = false;
        *statusOut = checkStatus(server, group->retryInterval, ignoreWeights, &claimed);
        // Every pick costs weight; only one that the weight allowed must find
        // a unit still left when it takes it.
        if (*statusOut == kServerUsable) *statusOut = takeServer(server, claimed, true, !claimed && !ignoreWeights);
        if (*statusOut == kServerUsable) return server;
        if (*statusOut == kServerWeightUsedUp && server->maxWeight > 0 && outrun == nullptr) outrun = server;
      }
      return nullptr;
    };
    picked = walk();
    if (picked == nullptr && outrun != nullptr) {
      // Refill if that is due now and sweep once more from this request's own
      // position; should others outrun it again, it takes the first such
      // server beyond its weight, which the next refill makes up for as it
      // does for affinity picks.
      assureWeightsValidOnce(group);
      picked = walk();
      if (picked == nullptr && outrun != nullptr) {
        bool claimed = false;
        *statusOut = checkStatus(outrun, group->retryInterval, 1, &claimed);
        if (*statusOut == kServerUsable) *statusOut = takeServer(outrun, claimed, true, false);
        if (*statusOut == kServerUsable) picked = outrun;
      }
    }
  }
  if (picked != nullptr) {
    QX_LOG(DEBUG, "qx_server_group: NewserverGroupNextRoundRobinServer: use server %s", orEmpty(picked->name));
    return picked;
  }
  QX_LOG(ERROR,
         "qx_server_group: NewserverGroupNextRoundRobinServer: Failed to find a server in group %s; all could be "
         "down or have reached the maximimum connections limit",
         orEmpty(group->name));
  return nullptr;
}

Server* serverGroupNextRandomServer(ServerGroup* group, uintptr_t salt, int* statusOut) {
  int statusSink;
  if (statusOut == nullptr) statusOut = &statusSink;
  // Defined even when no server is examined.
  *statusOut = kServerMarkedDown;
  QX_LOG(DEBUG, "qx_server_group: serverGroupNextRandomServer: Random load balancing");
  const int n = candidateCount(group);
  if (n > 0) {
    std::unique_ptr<bool[]> tried(new (std::nothrow) bool[n]());
    if (tried == nullptr) {
      QX_LOG(ERROR, "qx_server_group: serverGroupNextRandomServer:unable to allocate space for serverList");
      return nullptr;
    }
    int remaining = n;
    for (int pass = 0; pass < kRandomPassesPerServer * group->serverCount && remaining > 0; ++pass) {
      int index = static_cast<int>(serverGroupRandomIndex(n, salt));
      QX_LOG(DEBUG, "qx_server_group: serverGroupNextRandomServer:Random disposition selected %d", index);
      if (tried[index]) {
        int probe = index;
        for (int step = 0; step < n && tried[probe]; ++step) probe = (probe + 1) % n;
        if (tried[probe]) continue;
        index = probe;
      }
      Server* server = serverGroupGetNthServer(group, index);
      bool claimed = false;
      int status = checkStatus(server, group->retryInterval, 1, &claimed);
      if (status == kServerUsable) status = takeServer(server, claimed, false, false);
      *statusOut = status;
      if (status == kServerUsable) {
        QX_LOG(DETAIL, "qx_server_group: serverGroupNextRandomServer: use server %s", orEmpty(server->name));
        return server;
      }
      tried[index] = true;
      remaining--;
    }
  }
  QX_LOG(ERROR,
         "qx_server_group: serverGroupNextRandomServer: Failed to find a server; all could be down or have reached "
         "the maximimum connections limit");
  return nullptr;
}

Server* serverGroupSelectServer(ServerGroup* group, uintptr_t salt, int* statusOut, QXRequest* request) {
  int statusSink;
  if (statusOut == nullptr) statusOut = &statusSink;
  // Defined even when no server is examined.
  *statusOut = kServerMarkedDown;
  Server* server = group->loadBalance == kLoadBalanceRandom
                       ? serverGroupNextRandomServer(group, salt, statusOut)
                       : NewserverGroupNextRoundRobinServer(group, salt, statusOut, request);
  if (server != nullptr || group->backupServers == nullptr) return server;
  return serverGroupGetNextUpBackupServer(group, salt, statusOut);
}

Server* serverGroupGetNextUpBackupServer(ServerGroup* group, uintptr_t, int* statusOut) {
  int statusSink = kServerMarkedDown;
  if (statusOut == nullptr) statusOut = &statusSink;
  QX_LOG(TRACE, "qx_server_group: serverGroupGetNextUpBackupServer: Getting the next up backup server");
  ListCursor cursor;
  for (Server* s = serverGroupGetFirstBackupServer(group, &cursor); s != nullptr;
       s = serverGroupGetNextBackupServer(group, &cursor)) {
    bool claimed = false;
    *statusOut = checkStatus(s, group->retryInterval, 1, &claimed);
    if (*statusOut == kServerUsable) *statusOut = takeServer(s, claimed, false, false);
    if (*statusOut == kServerUsable) return s;
  }
  QX_LOG(DEBUG, "qx_server_group: serverGroupGetNextUpBackupServer: No backup servers is selected");
  return nullptr;
}

Server* serverGroupGetNextUpPrimaryServer(ServerGroup* group, ListCursor* position, uintptr_t salt, int* statusOut) {
  int statusSink = kServerMarkedDown;
  if (statusOut == nullptr) statusOut = &statusSink;
  if (group->primaryServers != nullptr && group->primaryServerCount > 0) {
    for (int i = 0; i < group->primaryServerCount; ++i) {
      Server* s = stepWrapping(group->primaryServers, position);
      if (s == nullptr) break;
      *statusOut = serverGroupCheckServerStatus(s, group->retryInterval, salt, 1);
      if (*statusOut == kServerUsable) return s;
    }
  }
  QX_LOG(DEBUG, "qx_server_group: serverGroupGetNextUpPrimaryServer: No primary servers is selected");
  return nullptr;
}

Server* serverGroupGetRandomUpPrimaryServer(ServerGroup* group, ListCursor* position, uintptr_t salt, int* statusOut,
                                            int skip, int count) {
  int statusSink = kServerMarkedDown;
  if (statusOut == nullptr) statusOut = &statusSink;
  if (group->primaryServers != nullptr && group->primaryServers->head != nullptr) {
    for (int i = 0; i < skip; ++i) stepWrapping(group->primaryServers, position);
    // A fresh position given no skip starts at the first primary server.
    if (*position == nullptr) stepWrapping(group->primaryServers, position);
    Server* s = static_cast<Server*>((*position)->data);
    for (int i = 0; i < count; ++i) {
      *statusOut = serverGroupCheckServerStatus(s, group->retryInterval, salt, 1);
      if (*statusOut == kServerUsable) return s;
      s = stepWrapping(group->primaryServers, position);
    }
  }
  QX_LOG(DEBUG, "qx_server_group: serverGroupGetRandomUpPrimaryServer: No primary servers is selected");
  return nullptr;
}

void lockedServerGroupUseServer(ServerGroup* group, Server* server) {
  if (server == nullptr) return;
  int weight = server->curWeight.load(std::memory_order_relaxed);
  if (group->loadBalance == kLoadBalanceRoundRobin) {
    assureWeightsValidOnce(group);
    weight = group->ignoreAffinityRequests ? server->curWeight.load(std::memory_order_relaxed)
                                           : server->curWeight.fetch_sub(1) - 1;
  }
  server->affinityRequests.fetch_add(1, std::memory_order_relaxed);
  logWeightPick(server, weight);
}

int serverGroupServerIsWeightless(const ServerGroup* group, const Server* server) {
  if (group == nullptr || server == nullptr || group->loadBalance == kLoadBalanceRandom) return 0;
  // Weights refill by their maximum.
  return server->curWeight.load(std::memory_order_relaxed) <= 0 && server->maxWeight <= 0 ? 1 : 0;
}
