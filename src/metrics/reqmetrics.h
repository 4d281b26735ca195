// QXReqMetrics: the request-metrics settings of one Config (the RequestMetrics
// element with its filters), owned by that Config. Written only while the
// configuration file is read, under the engine's configuration lock, and
// read-only afterwards.
#pragma once

#include <cstdint>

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
// ARM is not part of this build: "true" leaves armEnabled 0 with a WARNING.
int reqMetricsSetArmEnabled(QXReqMetrics* rm, const char* text);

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

// The settings dump written at TRACE when the RequestMetrics element ends.
void reqMetricsLogConfig(const QXReqMetrics* rm);

// Milliseconds since the epoch at the first reqMetricsCreate; 0 before it.
int64_t reqMetricsGetStartTime();
