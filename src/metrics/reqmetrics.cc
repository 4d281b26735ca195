#include "metrics/reqmetrics.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/log.h"
#include "foundation/util.h"
#include "platform/process.h"

namespace {

// Process-wide; written only by reqMetricsCreate, which runs while a file is
// read under the configuration lock.
int64_t processStartTime = 0;
unsigned processId = 0;

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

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
  if (processStartTime == 0) {
    processStartTime = nowMillis();
    QX_LOG(TRACE, "qx_reqmetrics: reqMetricsCreate: set reqMetricsStartTime=%lld",
           static_cast<long long>(processStartTime));
  } else if (Logger* l = logFor(LOG_TRACE)) {
    logTrace(l, "qx_reqmetrics: reqMetricsCreate: use existing reqMetricsStartTime=%lld",
             static_cast<long long>(processStartTime));
  }
  processId = osProcessId();
  rm->version = 1;
  rm->logEnabled = 1;
  return rm;
}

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
  for (int i = 0; i < 4; ++i) {
    if (equalsNoCase(level, kLevels[i].name) || std::strcmp(level, kLevels[i].digit) == 0) rm->traceLevel = i;
  }
  QX_LOG(TRACE, "qx_reqmetrics: reqMetricsSetTraceLevel: level=%s, %d", level, rm->traceLevel);
  return 1;
}

int reqMetricsSetRmEnabled(QXReqMetrics* rm, const char* text) {
  if (rm == nullptr || text == nullptr) return 0;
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
  rm->armEnabled = 0;
  if (equalsNoCase(text, "true")) {
    QX_LOG(WARNING, "qx_reqmetrics: reqMetricsSetArmEnabled: ARM is not available in this build; armEnabled stays 0");
  }
  QX_LOG(TRACE, "qx_reqmetrics: reqMetricsSetArmEnabled: armEnabled=%d", rm->armEnabled);
  return 1;
}

ReqMetricsFilter* reqMetricsFilterCreate() { return new (std::nothrow) ReqMetricsFilter{}; }

void reqMetricsFilterDestroy(ReqMetricsFilter* filter) {
  if (filter == nullptr) return;
  for (ReqMetricsFilterValue* v = filter->values; v != nullptr;) {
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
  reqMetricsFilterDestroy(*slot);
  *slot = filter;
  return 1;
}

int reqMetricsAddFilterValue(ReqMetricsFilter* filter, const char* value, int enable) {
  if (filter == nullptr) return 0;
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

int reqMetricsIsEnabled(const QXReqMetrics* rm) { return rm != nullptr ? rm->rmEnabled : 0; }
int reqMetricsIsArmEnabled(const QXReqMetrics* rm) { return rm != nullptr ? rm->armEnabled : 0; }

void reqMetricsLogConfig(const QXReqMetrics* rm) {
  if (rm == nullptr) return;
  Logger* l = logFor(LOG_TRACE);
  if (l == nullptr) return;
  logTrace(l, "ReqMetrics config: rmEnable=%1d, armEnable=%1d, logEnable=%1d, traceLevel=%1d, ip=%s, pid=%1d",
           rm->rmEnabled, rm->armEnabled, rm->logEnabled, rm->traceLevel, text(rm->ip), static_cast<int>(processId));
  logFilter("uriFilters", rm->uriFilter, l);
  logFilter("ipFilters", rm->ipFilter, l);
}

int64_t reqMetricsGetStartTime() { return processStartTime; }
