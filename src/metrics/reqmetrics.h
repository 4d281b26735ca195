// QXReqMetrics: the request-metrics settings of one Config (the RequestMetrics
// element with its filters), owned by that Config. Written only while the
// configuration file is read, under the engine's configuration lock, and
// read-only afterwards.
#pragma once

#include <cstdint>

struct MPool;
struct RequestInfo;

struct ReqMetricsFilterValue {
  char* value;  // owned; may be null when the element gave none
  int enable;
  ReqMetricsFilterValue* next;
};

struct ReqMetricsFilter {
  int enable;
  char* type;                    // owned: "URI" or "SOURCE_IP"
  ReqMetricsFilterValue* values; // the value added last first
};

struct QXReqMetrics {
  int version;      // correlator version, 1
  char* ip;         // this machine's address as text; null until looked up
  int traceLevel;   // 0 NONE, 1 HOPS, 2 PERF_DEBUG, 3 DEBUG
  int rmEnabled;
  int armEnabled;
  int logEnabled;
  ReqMetricsFilter* uriFilter;
  ReqMetricsFilter* ipFilter;
};

// Defaults: version 1, trace level 0, metrics and ARM off, logging on. The
// first call also fixes the process start time kept for every later Config.
QXReqMetrics* reqMetricsCreate();
void reqMetricsDestroy(QXReqMetrics* rm);

// Each returns 1, or 0 for a missing argument (the reader then fails).
int reqMetricsSetTraceLevel(QXReqMetrics* rm, const char* level);
int reqMetricsSetRmEnabled(QXReqMetrics* rm, const char* text);
int reqMetricsSetLogEnabled(QXReqMetrics* rm, const char* text);
// armEnabled is 1 for "true"; it stays 1 only when reqMetricsLoadArm loads
// the ARM agent library.
int reqMetricsSetArmEnabled(QXReqMetrics* rm, const char* text);
// With ARM asked for, loads the agent (from `library`, an absolute path, or
// else "libarm4" from the absolute directories of PATH) and clears
// armEnabled when it cannot be loaded. 0 when `library` is not absolute
// (ARM is off then).
int reqMetricsLoadArm(QXReqMetrics* rm, const char* library);

ReqMetricsFilter* reqMetricsFilterCreate();
void reqMetricsFilterDestroy(ReqMetricsFilter* filter);
int reqMetricsSetFiltersType(ReqMetricsFilter* filter, const char* type);
int reqMetricsSetFiltersEnable(ReqMetricsFilter* filter, const char* text);
// Takes the filter: a "URI" filter becomes uriFilter, a "SOURCE_IP" filter
// ipFilter (either replacing an earlier one), any other type is destroyed.
int reqMetricsAddFilter(QXReqMetrics* rm, ReqMetricsFilter* filter);
// Adds a copy of value at the front of the filter's chain; 0 when no memory.
int reqMetricsAddFilterValue(ReqMetricsFilter* filter, const char* value, int enable);

int reqMetricsIsEnabled(const QXReqMetrics* rm);
int reqMetricsIsArmEnabled(const QXReqMetrics* rm);
// Whether measured requests are written to the log (logEnabled, trace level 1 or more).
int reqMetricsIsLogEnabled(const QXReqMetrics* rm);

// One measured request. Versions -1 (did not pass the filters), -2 (passed,
// log off) and -3 (did not pass, log off) are process-wide constants.
struct ReqMetricsCorrelator {
  int version;
  const char* ip;
  unsigned processId;
  int64_t startTime;  // the process's, milliseconds since the epoch
  uint32_t requestId;
  int event;
};

// Byte counts are 64-bit: a large upload or download must not wrap.
struct ReqMetricsDetail {
  int64_t startTime;  // milliseconds since the epoch
  int64_t bytesIn;    // request body written to the app server
  int64_t bytesOut;   // response body written to the browser
};

// Whether a filter value matches name: a '*' matches the rest, anything
// else must be equal; false when either is missing.
bool isStrMatched(const char* filter, const char* name);
// The request passes every enabled filter (the client's connection address
// for SOURCE_IP, the decoded URI for URI); true when none is enabled.
bool reqMetricsIsInFilters(const QXReqMetrics* rm, const RequestInfo* info);

// Starts measuring a request: its correlator (from the request's pool, or a
// special one), with the detail set on the RequestInfo when the request is
// logged. Null when metrics are off or no correlator could be made.
ReqMetricsCorrelator* reqMetricsReqStart(const QXReqMetrics* rm, RequestInfo* info);
// Writes the request's line when it is logged and clears its detail, so a
// request is written once. 1, or 0 for a missing argument.
int reqMetricsReqStop(const QXReqMetrics* rm, RequestInfo* info);
// The correlator's text in the pool: "filterOut" for version -1, null for
// -2, -3 and a missing correlator or pool.
const char* reqMetricsCorrelatorGetString(MPool* pool, const ReqMetricsCorrelator* c);

void reqMetricsDetailAddBytesIn(ReqMetricsDetail* detail, int64_t n);
void reqMetricsDetailAddBytesOut(ReqMetricsDetail* detail, int64_t n);

// The settings dump written at TRACE when the RequestMetrics element ends.
void reqMetricsLogConfig(const QXReqMetrics* rm);

// Milliseconds since the epoch at the first reqMetricsCreate; 0 before it.
int64_t reqMetricsGetStartTime();
