/*
 * Holds the request-metrics settings of a Config and measures requests by them. A record is
 * created, its fields and filters are set, and reqMetricsLoadArm comes last, once the library path
 * is known. For a request, reqMetricsReqStart applies the filters and hangs a detail on the
 * RequestInfo, the byte counters add to that detail, and reqMetricsReqStop takes it off and writes
 * the line. The process id, start time and request counter are shared by all records, so a new
 * record goes on with the same numbering.
 */
#include "metrics/reqmetrics.h"

#include <atomic>
#include <cinttypes>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/request.h"
#include "foundation/log.h"
#include "foundation/mpool.h"
#include "foundation/util.h"
#include "metrics/arm_library.h"
#include "metrics/machine_address.h"
#include "platform/process.h"

namespace {

// Process-wide; written only by the first reqMetricsCreate, which runs while
// a file is read under the configuration lock.
int64_t processStartTime = 0;
// Set together with processStartTime, whose non-zero value marks both as done.
unsigned processId = 0;
// Request ids count from 0 across every Config; an atomic counter takes the
// place of a lock around the increment.
std::atomic<uint32_t> requestCounter{0};

// reqMetricsCorrelatorGetString tells these three from a measured request by the negative version
// alone and reads none of their other fields.
constexpr ReqMetricsCorrelator kFilterOut{-1, "n/a", 0, 0, 0, 0};
constexpr ReqMetricsCorrelator kLogOffPassed{-2, "n/a", 0, 0, 0, 0};
constexpr ReqMetricsCorrelator kLogOffFilteredOut{-3, "n/a", 0, 0, 0, 0};
constexpr int kCorrelatorTextSize = 200;

// Wall-clock time, because the value is also printed in correlators as milliseconds since the
// epoch.
int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Keeps a null pointer away from %s, where it would be undefined behaviour.
const char* text(const char* s) { return s != nullptr ? s : "(null)"; }

void logFilter(const char* label, const ReqMetricsFilter* filter, Logger* l) {
  if (filter == nullptr) return;
  logTrace(l, "%s: type=%s, enable=%d", label, text(filter->type), filter->enable);
  for (const ReqMetricsFilterValue* v = filter->values; v != nullptr; v = v->next)
    logTrace(l, "value=%s, enable=%d", text(v->value), v->enable);
}

}  // namespace

QXReqMetrics* reqMetricsCreate() {
  QXReqMetrics* rm = new (std::nothrow) QXReqMetrics{};
  if (rm == nullptr) {
    QX_LOG(WARNING, "qx_reqmetrics: reqMetricsCreate: failed to create QXReqMetrics");
    return nullptr;
  }
  // Both are written once: request threads of an older Config read them
  // while a reload makes a new record.
  if (processStartTime == 0) {
    processId = osProcessId();
    processStartTime = nowMillis();
    QX_LOG(TRACE, "qx_reqmetrics: reqMetricsCreate: set reqMetricsStartTime=%lld",
           static_cast<long long>(processStartTime));
  } else if (Logger* l = logFor(LOG_TRACE)) {
    logTrace(l, "qx_reqmetrics: reqMetricsCreate: use existing reqMetricsStartTime=%lld",
             static_cast<long long>(processStartTime));
  }
  // Null when no address was found. The record is usable all the same: reqMetricsReqStart then
  // puts "n/a" into its correlators.
  rm->ip = reqMetricsGetIP();
  rm->version = 1;
  rm->logEnabled = 1;
  return rm;
}

// Correlators point at rm->ip without copying it, so the record must outlive every use of a
// correlator made from it.
void reqMetricsDestroy(QXReqMetrics* rm) {
  if (rm == nullptr) return;
  std::free(rm->ip);
  reqMetricsFilterDestroy(rm->uriFilter);
  reqMetricsFilterDestroy(rm->ipFilter);
  delete rm;
}

int reqMetricsSetTraceLevel(QXReqMetrics* rm, const char* level) {
  if (rm == nullptr || level == nullptr) return 0;
  static const struct {
    const char* name;
    const char* digit;
  } kLevels[] = {{"NONE", "0"}, {"HOPS", "1"}, {"PERF_DEBUG", "2"}, {"DEBUG", "3"}};
  // The index in kLevels is the level stored: "PERF_DEBUG" or "2" gives 2. Text that matches no
  // entry, such as "7", leaves the earlier level in place, and the call still returns 1.
  for (int i = 0; i < 4; ++i) {
    if (equalsNoCase(level, kLevels[i].name) || std::strcmp(level, kLevels[i].digit) == 0) rm->traceLevel = i;
  }
  QX_LOG(TRACE, "qx_reqmetrics: reqMetricsSetTraceLevel: level=%s, %d", level, rm->traceLevel);
  return 1;
}

int reqMetricsSetRmEnabled(QXReqMetrics* rm, const char* text) {
  if (rm == nullptr || text == nullptr) return 0;
  // Any text other than "true" switches metrics off, "1" and "yes" included, and is not reported
  // as an error.
  rm->rmEnabled = equalsNoCase(text, "true") ? 1 : 0;
  QX_LOG(TRACE, "qx_reqmetrics: reqMetricsSetRmEnabled: rmEnabled=%d", rm->rmEnabled);
  return 1;
}

int reqMetricsSetLogEnabled(QXReqMetrics* rm, const char* text) {
  if (rm == nullptr || text == nullptr) return 0;
  rm->logEnabled = equalsNoCase(text, "true") ? 1 : 0;
  QX_LOG(TRACE, "qx_reqmetrics: reqMetricsSetLogEnabled: logEnabled=%d", rm->logEnabled);
  return 1;
}

int reqMetricsSetArmEnabled(QXReqMetrics* rm, const char* text) {
  if (rm == nullptr || text == nullptr) return 0;
  // The agent is loaded when the whole file is read (reqMetricsLoadArm): an
  // ArmLibrary property may follow this element.
  rm->armEnabled = equalsNoCase(text, "true") ? 1 : 0;
  QX_LOG(TRACE, "qx_reqmetrics: reqMetricsSetArmEnabled: armEnabled=%d", rm->armEnabled);
  return 1;
}

ReqMetricsFilter* reqMetricsFilterCreate() { return new (std::nothrow) ReqMetricsFilter{}; }

void reqMetricsFilterDestroy(ReqMetricsFilter* filter) {
  if (filter == nullptr) return;
  for (ReqMetricsFilterValue* v = filter->values; v != nullptr;) {
    // The link must be read before the node is deleted.
    ReqMetricsFilterValue* next = v->next;
    std::free(v->value);
    delete v;
    v = next;
  }
  std::free(filter->type);
  delete filter;
}

int reqMetricsSetFiltersType(ReqMetricsFilter* filter, const char* type) {
  if (filter == nullptr || type == nullptr) return 0;
  // The copy is made before the old type is freed, so a failed allocation leaves the filter as it
  // was.
  char* copy = strdup(type);
  if (copy == nullptr) return 0;
  std::free(filter->type);
  filter->type = copy;
  QX_LOG(TRACE, "qx_reqmetrics: reqMetricsSetFiltersType: type=%s", type);
  return 1;
}

int reqMetricsSetFiltersEnable(ReqMetricsFilter* filter, const char* text) {
  if (filter == nullptr || text == nullptr) {
    QX_LOG(ERROR, "qx_reqmetrics: reqMetricsSetFiltersEnable: fconfig or enableStr is null");
    return 0;
  }
  filter->enable = equalsNoCase(text, "true") ? 1 : 0;
  QX_LOG(TRACE, "qx_reqmetrics: reqMetricsSetFiltersEnable: enable=%d", filter->enable);
  return 1;
}

// A return of 1 means the filter is no longer the caller's, even when its type was ignored and it
// has been destroyed. On 0 nothing was taken, and the caller still owns what it passed.
int reqMetricsAddFilter(QXReqMetrics* rm, ReqMetricsFilter* filter) {
  if (rm == nullptr || filter == nullptr) return 0;
  ReqMetricsFilter** slot = nullptr;
  if (filter->type != nullptr && equalsNoCase(filter->type, "URI")) slot = &rm->uriFilter;
  if (filter->type != nullptr && equalsNoCase(filter->type, "SOURCE_IP")) slot = &rm->ipFilter;
  if (slot == nullptr) {
    QX_LOG(TRACE, "qx_reqmetrics: reqMetricsAddFilter: ignoring filter of type %s", text(filter->type));
    reqMetricsFilterDestroy(filter);
    return 1;
  }
  // The earlier filter is freed with its whole value chain, so two URI filters do not merge: the
  // later one counts alone. The filter passed in must not already be the one in the slot, or it
  // would be freed and then stored.
  reqMetricsFilterDestroy(*slot);
  *slot = filter;
  return 1;
}

int reqMetricsAddFilterValue(ReqMetricsFilter* filter, const char* value, int enable) {
  if (filter == nullptr) return 0;
  // The new node points at the present chain, but the filter is changed only once the value has
  // been copied. A failure therefore deletes just this node and leaves the chain intact. A null
  // value is kept as a node that matches nothing.
  ReqMetricsFilterValue* v = new (std::nothrow) ReqMetricsFilterValue{nullptr, enable, filter->values};
  if (v != nullptr && value != nullptr) {
    v->value = strdup(value);
    if (v->value == nullptr) {
      delete v;
      v = nullptr;
    }
  }
  if (v == nullptr) {
    QX_LOG(TRACE, "qx_reqmetrics: reqMetricsFilterValueCreate: return null");
    return 0;
  }
  filter->values = v;
  return 1;
}

// The result tells only whether the path was acceptable. An agent that cannot be loaded still
// gives 1, so callers learn of it through reqMetricsIsArmEnabled.
int reqMetricsLoadArm(QXReqMetrics* rm, const char* library) {
  if (rm == nullptr || !rm->armEnabled) return 1;
  // The path has to be set before armLibraryLoad, which reads it when it looks for the library. A
  // null library leaves any path set earlier in force.
  if (library != nullptr && !armLibrarySetPath(library)) {
    rm->armEnabled = 0;
    return 0;
  }
  rm->armEnabled = armLibraryLoad() != nullptr ? 1 : 0;
  QX_LOG(TRACE, "qx_reqmetrics: reqMetricsLoadArm: armEnabled=%d", rm->armEnabled);
  return 1;
}

int reqMetricsIsEnabled(const QXReqMetrics* rm) { return rm != nullptr ? rm->rmEnabled : 0; }
int reqMetricsIsArmEnabled(const QXReqMetrics* rm) { return rm != nullptr ? rm->armEnabled : 0; }
// Both settings are needed: a new record has logging on but trace level 0, so nothing is logged
// until the level is raised. rmEnabled is not looked at here; reqMetricsReqStart checks it first.
int reqMetricsIsLogEnabled(const QXReqMetrics* rm) {
  return rm != nullptr && rm->logEnabled && rm->traceLevel >= 1 ? 1 : 0;
}

bool isStrMatched(const char* filter, const char* name) {
  QX_LOG(TRACE, "qx_reqmetrics: isStrMatched: filter=%s, myname=%s", text(filter), text(name));
  if (filter == nullptr || name == nullptr) return false;
  // With the filter "/a*", the name "/abc" matches at the '*', and so does "/a", since the rest
  // may be empty. Text after a '*' is not looked at. The filter "/abc" fails on "/ab" because the
  // name's terminator differs from 'c', which also keeps the loop from running past the end of the
  // name.
  for (; *filter != '\0'; ++filter, ++name) {
    if (*filter == '*') return true;
    if (*name != *filter) return false;  // also when the name ended first
  }
  return *name == '\0';
}

namespace {

// One enabled value that matches is enough, so the order of the chain does not affect the answer.
// A filter with no enabled values lets no request through. The filter itself must not be null.
bool passes(const ReqMetricsFilter* filter, const char* name) {
  for (const ReqMetricsFilterValue* v = filter->values; v != nullptr; v = v->next)
    if (v->enable && isStrMatched(v->value, name)) return true;
  return false;
}

}  // namespace

bool reqMetricsIsInFilters(const QXReqMetrics* rm, const RequestInfo* info) {
  if (rm == nullptr || info == nullptr) {
    QX_LOG(WARNING, "qx_reqmetrics: reqMetricsIsInFilters: reqmetrics config or requestInfo is NULL");
    return false;
  }
  const bool ipOn = rm->ipFilter != nullptr && rm->ipFilter->enable;
  const bool uriOn = rm->uriFilter != nullptr && rm->uriFilter->enable;
  // Values within a filter are alternatives, but the two filters must both agree: a request whose
  // address passes is still refused when its URI does not.
  if (ipOn && !passes(rm->ipFilter, info->extRequestInfo.remoteAddr)) return false;
  if (uriOn && !passes(rm->uriFilter, info->uri)) return false;
  return true;
}

ReqMetricsCorrelator* reqMetricsReqStart(const QXReqMetrics* rm, RequestInfo* info) {
  if (rm == nullptr || info == nullptr) return nullptr;
  QX_LOG(TRACE,
         "qx_reqmetrics: reqMetricsReqStart: reqInfo->hostname=%s, reqInfo->uri=%s, extReqInfo->remoteAddr=%s, "
         "extReqInfo->remoteHost=%s",
         text(info->hostname), text(info->uri), text(info->extRequestInfo.remoteAddr),
         text(info->extRequestInfo.remoteHost));
  if (!rm->rmEnabled) {
    QX_LOG(TRACE, "qx_reqmetrics: reqMetricsReqStart: reqMetrics is not enabled");
    return nullptr;
  }
  // Evaluated even when logging is off, because the answer then chooses between versions -2 and
  // -3.
  const bool in = reqMetricsIsInFilters(rm, info);
  // The special correlators are never written through: they are handed out
  // as constants behind a mutable pointer only to fit the RequestInfo slot.
  if (!reqMetricsIsLogEnabled(rm)) {
    if (in) {
      QX_LOG(TRACE, "qx_reqmetrics: reqMetricsReqStart: reqMetrics log is not enabled");
      return const_cast<ReqMetricsCorrelator*>(&kLogOffPassed);
    }
    QX_LOG(TRACE, "qx_reqmetrics: reqMetricsReqStart: reqMetrics log is not enabled and not pass filter");
    return const_cast<ReqMetricsCorrelator*>(&kLogOffFilteredOut);
  }
  if (!in) {
    QX_LOG(TRACE, "qx_reqmetrics: reqMetricsReqStart: not pass filter");
    return const_cast<ReqMetricsCorrelator*>(&kFilterOut);
  }
  const int64_t now = nowMillis();
  // Relaxed order is enough, as only the uniqueness of the number matters and no other data is
  // published through it. The id is taken before the allocations, so a failed one leaves a gap in
  // the sequence. The 32-bit counter goes back to 0 after 4294967295.
  const uint32_t id = requestCounter.fetch_add(1, std::memory_order_relaxed);
  // Both blocks belong to the request's pool and are not freed one by one, so neither may be used
  // once that pool is gone.
  auto* c = static_cast<ReqMetricsCorrelator*>(mpoolAlloc(info->pool, sizeof(ReqMetricsCorrelator)));
  auto* detail = static_cast<ReqMetricsDetail*>(mpoolAlloc(info->pool, sizeof(ReqMetricsDetail)));
  // The detail is attached only when both blocks exist, so no request is timed without a
  // correlator.
  if (c == nullptr || detail == nullptr) {
    QX_LOG(WARNING, "qx_reqmetrics: reqMetricsReqStart: null correlator created");
    return nullptr;
  }
  *c = ReqMetricsCorrelator{rm->version, rm->ip != nullptr ? rm->ip : "n/a", processId, processStartTime, id, 1};
  QX_LOG(TRACE, "qx_reqmetrics: reqMetricsCorrelatorCreate, ver=%d, ip=%s, pid=%u, reqCtr=%u, startTime=%" PRId64,
         c->version, c->ip, c->processId, c->requestId, c->startTime);
  QX_LOG(TRACE, "qx_reqmetrics: reqMetricsDetailCreate");
  *detail = ReqMetricsDetail{now, 0, 0};
  info->reqMetricsDetail = detail;
  return c;
}

// Null here means that there is no text to pass on, while "filterOut" is a text of its own, which
// reqMetricsReqStop recognises again. That string is a constant and not pool memory, so callers
// must not write to the result.
const char* reqMetricsCorrelatorGetString(MPool* pool, const ReqMetricsCorrelator* c) {
  if (c == nullptr || c->version == -2 || c->version == -3) return nullptr;
  if (c->version == -1) return "filterOut";
  char* buffer = static_cast<char*>(mpoolAlloc(pool, kCorrelatorTextSize));
  if (buffer == nullptr) return nullptr;
  // Truncated rather than overrun should the address ever be long.
  std::snprintf(buffer, kCorrelatorTextSize, "ver=%d,ip=%s,time=%" PRId64 ",pid=%u,reqid=%u,event=%d", c->version,
                text(c->ip), c->startTime, c->processId, c->requestId, c->event);
  QX_LOG(TRACE, "qx_reqmetrics: reqMetricsCorrelatorGetString %s", buffer);
  return buffer;
}

int reqMetricsReqStop(const QXReqMetrics* rm, RequestInfo* info) {
  if (rm == nullptr || info == nullptr) return 0;
  QX_LOG(TRACE, "qx_reqmetrics: reqMetricsReqStop");
  // Detached before any of the early returns below, so a second stop finds null even if the first
  // wrote nothing. The local pointer stays usable because the memory is the pool's.
  ReqMetricsDetail* detail = info->reqMetricsDetail;
  info->reqMetricsDetail = nullptr;
  const char* correlator = info->extRequestInfo.correlator;
  // The correlator is read as text from extRequestInfo, not from what reqMetricsReqStart returned,
  // so it must have been stored there before the stop for a line to appear. Elapsed time is the
  // difference of two clock readings: a start of 5000 and a stop at 5250 give 250 milliseconds.
  if (detail == nullptr || !reqMetricsIsLogEnabled(rm) || correlator == nullptr ||
      std::strcmp(correlator, "filterOut") == 0)
    return 1;
  // The URI comes from the browser; the Logger writes its control bytes as
  // \xNN, so a decoded CR LF cannot start a line of its own.
  logAtLevel(LOG_PLUGIN, logGetCurrent(),
             " parent:%s - current:%s type=%s detail=%s elapsed=%" PRId64 " bytesIn=%" PRId64 " bytesOut=%" PRId64,
             correlator, correlator, "HTTP", text(info->uri), nowMillis() - detail->startTime, detail->bytesIn,
             detail->bytesOut);
  return 1;
}

void reqMetricsDetailAddBytesIn(ReqMetricsDetail* detail, int64_t n) {
  if (detail == nullptr) return;
  // Kept only for the trace message. The addition is not atomic, so one detail must not be updated
  // from two threads at once.
  const int64_t old = detail->bytesIn;
  detail->bytesIn += n;
  QX_LOG(TRACE, "qx_reqmetrics_correlator: reqMetricsDetailAddBytesIn: old=%" PRId64 ", new bytesIn=%" PRId64, old,
         detail->bytesIn);
}

void reqMetricsDetailAddBytesOut(ReqMetricsDetail* detail, int64_t n) {
  if (detail == nullptr) return;
  detail->bytesOut += n;
  QX_LOG(TRACE, "qx_reqmetrics_correlator: reqMetricsDetailAddBytesOut: new bytesOut=%" PRId64 ", total=%" PRId64, n,
         detail->bytesOut);
}

void reqMetricsLogConfig(const QXReqMetrics* rm) {
  if (rm == nullptr) return;
  Logger* l = logFor(LOG_TRACE);
  // No logger at TRACE means nothing to write, and the walk through both filter chains is spared.
  if (l == nullptr) return;
  logTrace(l, "ReqMetrics config: rmEnable=%1d, armEnable=%1d, logEnable=%1d, traceLevel=%1d, ip=%s, pid=%1d",
           rm->rmEnabled, rm->armEnabled, rm->logEnabled, rm->traceLevel, text(rm->ip), static_cast<int>(processId));
  logFilter("uriFilters", rm->uriFilter, l);
  logFilter("ipFilters", rm->ipFilter, l);
}

int64_t reqMetricsGetStartTime() { return processStartTime; }
