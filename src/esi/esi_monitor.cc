#include "esi/esi_monitor.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "esi/esi_cache.h"
#include "esi/esi_callbacks.h"
#include "esi/esi_lock.h"
#include "esi/esi_monitor_wire.h"
#include "esi/esi_response_cache.h"
#include "esi/esi_rules.h"
#include "esi/esi_settings.h"
#include "esi/esi_thread.h"

namespace {

constexpr const char* kInvalidatorPath = "/_TideCacheEsi/esiInvalidator";

using Clock = std::chrono::steady_clock;

struct EsiMonitor {
  QXRequest* request = nullptr;  // owned: the copy, with its Config pin
  std::string groupName;
  std::string serverName;
  const void* config = nullptr;  // the copy's Config, only compared
  std::thread thread;
  std::atomic<bool> down{false};
  // Guarded by the list's lock:
  bool connecting = true;   // the handshake runs; counts as the group's attempt
  bool listed = false;      // on the list: counts as a monitor of its group
  bool socketOpen = false;  // its connection may be shut down by others
  bool exited = false;      // its thread is done with the record
  EsiMonitorWire wire;
};

struct MonitorList {
  EsiLock* lock = nullptr;
  std::condition_variable exitedChanged;  // with lock->mutex
  // Guarded by lock:
  std::vector<EsiMonitor*> monitors;  // started and not yet joined
  std::unordered_map<std::string, Clock::time_point> retryAfter;  // by group
  bool enabled = false;
  bool stopping = false;
  const void* currentConfig = nullptr;
};

std::atomic<MonitorList*> g_list{nullptr};
std::atomic<bool> g_enabled{false};
std::mutex g_listCreation;

MonitorList* ensureList() {
  MonitorList* list = g_list.load(std::memory_order_acquire);
  if (list != nullptr) return list;
  std::lock_guard<std::mutex> hold(g_listCreation);
  list = g_list.load(std::memory_order_acquire);
  if (list != nullptr) return list;
  EsiLock* lock = esiLockCreate("monitor");
  if (lock == nullptr) return nullptr;
  list = new (std::nothrow) MonitorList;
  if (list == nullptr) {
    esiLockDestroy(lock);
    return nullptr;
  }
  list->lock = lock;
  g_list.store(list, std::memory_order_release);  // lives as long as the process
  return list;
}

// Under the list's lock.
void markDownLocked(EsiMonitor* m) {
  if (!m->down.exchange(true, std::memory_order_acq_rel)) ESI_LOG(DEBUG, "ESI: esiMonitorMarkDown");
  // Only the monitor's own connection, and only while it is open: the close
  // happens after socketOpen is cleared under this lock.
  if (m->socketOpen) {
    if (const EsiCallbacks* cb = esiGetCallbacks()) cb->requestShutdownSocket(m->request);
  }
}

// Under the list's lock: the records whose threads are done, off the vector.
std::vector<EsiMonitor*> takeExitedLocked(MonitorList* list) {
  std::vector<EsiMonitor*> done;
  auto& all = list->monitors;
  for (auto it = all.begin(); it != all.end();) {
    if ((*it)->exited) {
      done.push_back(*it);
      it = all.erase(it);
    } else {
      ++it;
    }
  }
  return done;
}

// Outside the lock: the thread has only its return left.
void joinAndFree(const std::vector<EsiMonitor*>& done) {
  for (EsiMonitor* m : done) {
    if (m->thread.joinable()) m->thread.join();
    delete m;
  }
}

void reap(MonitorList* list) {
  std::vector<EsiMonitor*> done;
  {
    EsiLockHold hold(list->lock, "monitorReap");
    done = takeExitedLocked(list);
  }
  joinAndFree(done);
}

// The connection closed once, through its Stream, then the copy and its
// Config pin released.
void destroyRequest(EsiMonitor* m) {
  ESI_LOG(DEBUG, "ESI: esiMonitorDestroy");
  const EsiCallbacks* cb = esiGetCallbacks();
  if (cb == nullptr || m->request == nullptr) return;
  const int rc = cb->requestKillSocket(m->request);
  ESI_LOG(DEBUG, "ESI: esiMonitorDestroy: return code from killsocket =%d=", rc);
  cb->requestDestroy(m->request);
  m->request = nullptr;
}

void markExited(MonitorList* list, EsiMonitor* m) {
  std::lock_guard<std::mutex> hold(list->lock->mutex);
  m->exited = true;
  list->exitedChanged.notify_all();
}

// An attempt that does not become a monitor: its group waits before the next.
void abandon(MonitorList* list, EsiMonitor* m, bool backOff) {
  {
    EsiLockHold hold(list->lock, "monitorAbandon");
    m->connecting = false;
    m->socketOpen = false;
    if (backOff) list->retryAfter[m->groupName] = Clock::now() + std::chrono::seconds(kEsiMonitorRetrySeconds);
  }
  destroyRequest(m);
  markExited(list, m);
}

// --- what the messages act on -------------------------------------------

unsigned actionProcessId(void*) { return esiGetProcessId(); }

void actionResetCounters(void*) {
  if (EsiCache* cache = esiResponseCacheGet()) esiCacheResetCounters(cache);
  esiRulesResetCounters();
}

void emptyCaches() {
  esiRulesInvalidateAll();
  if (EsiCache* cache = esiResponseCacheGet()) esiCacheInvalidateAll(cache);
}

void actionInvalidateCache(void*) { emptyCaches(); }

void actionInvalidateId(void*, const char* id) {
  if (EsiCache* cache = esiResponseCacheGet()) esiCacheInvalidateGroup(cache, id);
}

EsiGatherCounts actionCounts(void*) {
  EsiGatherCounts c;
  c.missesByUrl = esiRulesGetMisses();
  if (EsiCache* cache = esiResponseCacheGet()) {
    c.hits = esiCacheGetHits(cache);
    c.missesById = esiCacheGetMisses(cache);
    c.expirations = esiCacheGetExpirations(cache);
    c.evictions = esiCacheGetEvictions(cache);
    c.invalidations = esiCacheGetInvalidations(cache);
    c.invalidatedObjs = esiCacheGetInvalidatedObjs(cache);
  }
  return c;
}

struct IdCopy {
  EsiCache* cache;
  std::vector<std::string> ids;
};

int copyCacheId(void* obj, void* arg) {
  IdCopy* copy = static_cast<IdCopy*>(arg);
  if (const char* id = copy->cache->callbacks.getCacheId(obj)) copy->ids.emplace_back(id);
  return kEsiScanContinue;
}

// Copied under the cache's lock; written after it is released.
std::vector<std::string> actionEntries(void*) {
  IdCopy copy{esiResponseCacheGet(), {}};
  if (copy.cache != nullptr) esiCacheScan(copy.cache, copyCacheId, &copy);
  return std::move(copy.ids);
}

const EsiMonitorActions kActions = [] {
  EsiMonitorActions a;
  a.processId = actionProcessId;
  a.resetCounters = actionResetCounters;
  a.invalidateCache = actionInvalidateCache;
  a.invalidateId = actionInvalidateId;
  a.counts = actionCounts;
  a.entries = actionEntries;
  return a;
}();

const char* readPiece(void* context, int* length) {
  EsiMonitor* m = static_cast<EsiMonitor*>(context);
  // Each message is acted on when it arrives, whatever the body's framing.
  return esiGetCallbacks()->responseReadBodyAsItArrives(m->request, length);
}

int writePiece(void* context, const char* data, int length) {
  EsiMonitor* m = static_cast<EsiMonitor*>(context);
  return esiGetCallbacks()->requestWriteBody(m->request, data, length);
}

// What the servlet answered instead of 200, for the log: the triggering
// page is never given the servlet's answer.
void esiMonitorWriteError(EsiMonitor* m) {
  const EsiCallbacks* cb = esiGetCallbacks();
  const char* reason = cb->responseGetReason(m->request);
  ESI_LOG(DEBUG, "ESI: esiMonitorWriteError: status: %d; message: %s", cb->responseGetStatus(m->request),
          esiPrintable(reason));
}

// Steps on the copy before it goes out; false after its ERROR.
bool prepareRequest(const EsiCallbacks* cb, EsiMonitor* m) {
  QXRequest* copy = m->request;
  const char* group = m->groupName.c_str();
  // The group of the copy's own Config: the triggering request's may belong
  // to one that a reload is retiring.
  if (cb->requestSetServerGroup(copy, group) != 0) {
    ESI_LOG(ERROR, "ESI: esiMonitorCreate: unable to find server group '%s'", group);
    return false;
  }
  if (cb->requestSetMethod(copy, "POST") != 0) {
    ESI_LOG(ERROR, "ESI: esiMonitorCreate: unable to set method for '%s'", group);
    return false;
  }
  if (cb->requestSetScheme(copy, "http") != 0) {
    ESI_LOG(ERROR, "ESI: esiMonitorCreate: unable to set scheme for '%s'", group);
    return false;
  }
  if (cb->requestSetUrl(copy, kInvalidatorPath) != 0 || cb->requestSetQueryString(copy, nullptr) != 0) {
    ESI_LOG(ERROR, "ESI: esiMonitorCreate: unable to set URL path for '%s'", group);
    return false;
  }
  // No content of its own to announce: the body is written chunk by chunk
  // later, and no Expect goes out.
  cb->requestSetHeader(copy, "Content-Length", nullptr);
  cb->requestSetContentLength(copy, 0);
  if (cb->requestSetHeader(copy, "Transfer-Encoding", "chunked") != 0) {
    ESI_LOG(ERROR, "ESI: esiMonitorCreate: unable to set Transfer-Encoding header for '%s'", group);
    return false;
  }
  if (cb->requestSetHeader(copy, "Connection", "Keep-Alive") != 0) {
    ESI_LOG(ERROR, "ESI: esiMonitorCreate: unable to set Connection header for '%s'", group);
    return false;
  }
  return true;
}

enum class Attempt { kListed, kFailed, kNotWanted };

// The handshake, outside every ESI lock, then the re-check and the insert
// under the monitor lock. A failure and a duplicate make the group wait
// before its next attempt; a stop or a reload meanwhile is no reason to.
Attempt connectMonitor(MonitorList* list, EsiMonitor* m) {
  const EsiCallbacks* cb = esiGetCallbacks();
  const char* group = m->groupName.c_str();
  if (!prepareRequest(cb, m)) return Attempt::kFailed;
  ESI_LOG(DEBUG, "ESI: esiMonitorCreate: sending request to '%s' for server group '%s'", kInvalidatorPath, group);
  if (cb->requestSend(m->request, kEsiMonitorHandshakeSeconds, 0) != 0) {
    ESI_LOG(ERROR, "ESI: esiMonitorCreate: unable to send request to '%s' for server group '%s'", kInvalidatorPath,
            group);
    return Attempt::kFailed;
  }
  if (cb->responseGetStatus(m->request) != 200) {
    ESI_LOG(ERROR, "ESI: esiMonitorCreate: unable to talk to invalidator servlet '%s' for server group '%s'",
            kInvalidatorPath, group);
    esiMonitorWriteError(m);
    return Attempt::kFailed;
  }
  const char* server = cb->requestGetServer(m->request);
  if (server == nullptr) {
    ESI_LOG(ERROR,
            "ESI: esiMonitorCreate: unable to get the server name that handled the request to invalidator servlet "
            "'%s' for server group '%s'",
            kInvalidatorPath, group);
    return Attempt::kFailed;
  }
  m->serverName = server;
  // The servlet speaks when it has something to say: silence is no fault,
  // and the monitor is woken for its end by a shutdown of this connection.
  cb->requestSetIoTimeout(m->request, 0);
  EsiLockHold hold(list->lock, "monitorInsert");
  for (const EsiMonitor* other : list->monitors) {
    if (other != m && other->listed && !other->down.load(std::memory_order_acquire) &&
        other->groupName == m->groupName && other->serverName == m->serverName) {
      ESI_LOG(DEBUG, "ESI: esiMonitorCreate: Persistent connection already exists to the server %s_%s", group,
              server);
      return Attempt::kFailed;
    }
  }
  if (m->down.load(std::memory_order_acquire) || !list->enabled || list->stopping ||
      m->config != list->currentConfig) {
    ESI_LOG(DEBUG, "ESI: esiMonitorCreate: monitors were stopped or reconfigured meanwhile for '%s_%s'", group,
            server);
    return Attempt::kNotWanted;
  }
  m->connecting = false;
  m->listed = true;
  m->socketOpen = true;
  ESI_LOG(DEBUG, "ESI: esiMonitorCreate: successfully created for '%s_%s'", group, server);
  return Attempt::kListed;
}

void esiMonitorRun(EsiMonitor* m);

void monitorThread(void* argument) {
  EsiMonitor* m = static_cast<EsiMonitor*>(argument);
  MonitorList* list = g_list.load(std::memory_order_acquire);
  const Attempt attempt = connectMonitor(list, m);
  if (attempt != Attempt::kListed) {
    abandon(list, m, attempt == Attempt::kFailed);
    return;
  }
  esiMonitorRun(m);
}

void esiMonitorRun(EsiMonitor* m) {
  MonitorList* list = g_list.load(std::memory_order_acquire);
  ESI_LOG(DEBUG, "ESI: esiMonitorRun: entry");
  esiMonitorWireInit(&m->wire, readPiece, writePiece, m, &m->down);
  while (!m->down.load(std::memory_order_acquire)) {
    if (esiMonitorServeMessage(&m->wire, kActions) == 0) break;
  }
  const char* group = m->groupName.c_str();
  const char* server = m->serverName.c_str();
  ESI_LOG(WARNING, "ESI: esiMonitorRun: monitor for %s_%s terminating...", group, server);
  bool last = false;
  {
    // Counted and taken off in one hold, so that of two monitors ending
    // together exactly one is the last.
    EsiLockHold hold(list->lock, "monitorRun");
    int count = 0;
    for (const EsiMonitor* other : list->monitors) {
      if (other->listed && other->groupName == m->groupName) ++count;
    }
    ESI_LOG(DEBUG, "ESI: esiMonitorRun: Current number of monitors: '%d'", count);
    last = m->listed && count == 1;
    if (last) ESI_LOG(WARNING, "ESI: esiMonitorRun: Invalidating cache for %s_%s.", group, server);
    m->listed = false;
    m->socketOpen = false;
  }
  if (last) emptyCaches();
  destroyRequest(m);
  markExited(list, m);
}

// A record with its copy, and its thread started; null on failure.
EsiMonitor* esiMonitorCreate(MonitorList* list, QXRequest* request, const char* group) {
  const EsiCallbacks* cb = esiGetCallbacks();
  ESI_LOG(DEBUG, "ESI: esiMonitorCreate: server group '%s'", group);
  EsiMonitor* m = new (std::nothrow) EsiMonitor;
  if (m == nullptr) return nullptr;
  m->groupName = group;
  m->request = cb->requestCopy(request);
  if (m->request == nullptr) {
    ESI_LOG(ERROR, "ESI: esiMonitorCreate: unable to copy request for '%s'", group);
    delete m;
    return nullptr;
  }
  m->config = cb->requestGetConfig(m->request);
  bool started = false;
  {
    EsiLockHold hold(list->lock, "monitorCreate");
    if (list->enabled && !list->stopping) {
      list->monitors.push_back(m);
      ESI_LOG(DEBUG, "ESI: esiMonitorCreate: starting invalidation monitor thread for '%s'", group);
      started = esiThreadStart(&m->thread, monitorThread, m);
      if (!started) list->monitors.pop_back();
    }
  }
  if (started) return m;
  // Released outside the lock: the copy's end lets go of its Config.
  destroyRequest(m);
  delete m;
  return nullptr;
}

int countForGroupLocked(const MonitorList* list, const std::string& group, bool withAttempts) {
  int count = 0;
  for (const EsiMonitor* m : list->monitors) {
    if (m->groupName != group || m->down.load(std::memory_order_acquire)) continue;
    if (m->listed || (withAttempts && m->connecting)) ++count;
  }
  return count;
}

}  // namespace

int esiMonitorInit(bool enabled) {
  ESI_LOG(TRACE, "ESI: esiMonitorInit");
  MonitorList* list = ensureList();
  if (list == nullptr) return -1;
  {
    EsiLockHold hold(list->lock, "monitorInit");
    list->enabled = enabled;
    list->stopping = false;
    g_enabled.store(enabled, std::memory_order_release);
    if (!enabled) {
      for (EsiMonitor* m : list->monitors) markDownLocked(m);
    }
  }
  reap(list);
  return 0;
}

void esiMonitorUseConfig(const void* config) {
  MonitorList* list = ensureList();
  if (list == nullptr) return;
  EsiLockHold hold(list->lock, "monitorUseConfig");
  list->currentConfig = config;
  // Each monitor pins its own Config: those of a replaced one end, and the
  // next pages start monitors for the groups of the new one.
  for (EsiMonitor* m : list->monitors) {
    if (m->config != config) markDownLocked(m);
  }
  list->retryAfter.clear();
}

bool esiMonitorIsEnabled() { return g_enabled.load(std::memory_order_acquire); }

int esiMonitorStart(QXRequest* request) {
  MonitorList* list = g_list.load(std::memory_order_acquire);
  const EsiCallbacks* cb = esiGetCallbacks();
  if (list == nullptr || cb == nullptr) return -1;
  reap(list);
  const char* groupName = cb->requestGetServerGroup(request);
  if (groupName == nullptr) return -1;
  const std::string group(groupName);
  // The group's lock, before the monitor lock is taken.
  const int up = cb->requestGetNumServersUp(request);
  int wanted = 0;
  {
    EsiLockHold hold(list->lock, "monitorStart");
    if (!list->enabled || list->stopping) return 0;
    const int count = countForGroupLocked(list, group, true);
    ESI_LOG(DEBUG, "ESI: esiMonitorStart: Number of monitors: '%d' Number of markedUp servers: '%d'", count, up);
    if (count >= up) {
      ESI_LOG(DEBUG, "ESI: esiMonitorStart: monitor already started for all active servers in '%s'", groupName);
      return 0;
    }
    auto retry = list->retryAfter.find(group);
    if (retry != list->retryAfter.end()) {
      if (Clock::now() < retry->second) {
        // The failed attempt has logged its ERROR; the pages meanwhile go on
        // without one each.
        ESI_LOG(DEBUG, "ESI: esiMonitorStart: the next attempt for '%s' waits", groupName);
        return 0;
      }
      list->retryAfter.erase(retry);
    }
    wanted = up - count;
  }
  for (int i = 0; i < wanted; ++i) {
    if (esiMonitorCreate(list, request, groupName) == nullptr) break;
  }
  EsiLockHold hold(list->lock, "monitorStart");
  const int count = countForGroupLocked(list, group, true);
  ESI_LOG(DEBUG, "ESI: esiMonitorStart: Current number of monitors: '%d'", count);
  return count > 0 ? 0 : -1;
}

void esiMonitorClean() {
  ESI_LOG(DEBUG, "ESI: esiMonitorClean");
  MonitorList* list = g_list.load(std::memory_order_acquire);
  if (list == nullptr) return;
  {
    EsiLockHold hold(list->lock, "monitorClean");
    for (EsiMonitor* m : list->monitors) {
      m->listed = false;
      markDownLocked(m);
    }
  }
  reap(list);
}

int esiMonitorStop(int waitSeconds) {
  MonitorList* list = g_list.load(std::memory_order_acquire);
  if (list == nullptr) return 0;
  std::vector<EsiMonitor*> done;
  int running = 0;
  {
    std::unique_lock<std::mutex> hold(list->lock->mutex);
    list->stopping = true;
    g_enabled.store(false, std::memory_order_release);
    for (EsiMonitor* m : list->monitors) {
      m->listed = false;
      markDownLocked(m);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(waitSeconds);
    list->exitedChanged.wait_until(hold, deadline, [list] {
      for (const EsiMonitor* m : list->monitors)
        if (!m->exited) return false;
      return true;
    });
    done = takeExitedLocked(list);
    // A thread still in its handshake past the wait is let go: its record
    // stays with it, and it ends on its own once the handshake times out.
    for (EsiMonitor* m : list->monitors) {
      m->thread.detach();
      ++running;
    }
    list->monitors.clear();
  }
  joinAndFree(done);
  if (running > 0) ESI_LOG(ERROR, "ESI: esiMonitorStop: %d invalidation monitor threads did not end in time", running);
  return running;
}

int esiMonitorCountForGroup(const char* group) {
  MonitorList* list = g_list.load(std::memory_order_acquire);
  if (list == nullptr || group == nullptr) return 0;
  EsiLockHold hold(list->lock, "monitorCount");
  return countForGroupLocked(list, group, false);
}

int esiMonitorThreadCount() {
  MonitorList* list = g_list.load(std::memory_order_acquire);
  if (list == nullptr) return 0;
  EsiLockHold hold(list->lock, "monitorCount");
  int count = 0;
  for (const EsiMonitor* m : list->monitors)
    if (!m->exited) ++count;
  return count;
}
