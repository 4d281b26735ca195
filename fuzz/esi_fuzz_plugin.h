// The plug-in's side of the ESI callback table for the ESI fuzz targets: one
// in-memory request (the process runs one input at a time) and log slots that
// format every message into a buffer, so that each format string meets its
// arguments, and then drop it.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

#include "esi/esi_callbacks.h"
#include "esi/esi_rules.h"
#include "esi/esi_settings.h"

struct FuzzEsiRequest {
  std::string method = "GET", scheme = "HTTP", url = "/", query;
  bool hasQuery = false;
  std::vector<std::pair<std::string, std::string>> cookies, headers;
};

inline FuzzEsiRequest& fuzzEsiRequest() {
  static FuzzEsiRequest request;
  return request;
}

inline void fuzzEsiLog(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
}

inline const char* fuzzEsiFind(const std::vector<std::pair<std::string, std::string>>& items, const char* name,
                               bool noCase) {
  for (const auto& [n, v] : items)
    if (noCase ? strcasecmp(n.c_str(), name) == 0 : n == name) return v.c_str();
  return nullptr;
}

// Installs the table at TRACE, so that every message is formatted.
inline void fuzzEsiInstall() {
  static const EsiCallbacks table = [] {
    EsiCallbacks t{};
    t.requestStreamEnd = [](QXRequest*) {};
    t.requestGetMethod = [](QXRequest*) { return fuzzEsiRequest().method.c_str(); };
    t.requestGetScheme = [](QXRequest*) { return fuzzEsiRequest().scheme.c_str(); };
    t.requestGetUrl = [](QXRequest*) { return fuzzEsiRequest().url.c_str(); };
    t.requestGetQueryString = [](QXRequest*) -> const char* {
      return fuzzEsiRequest().hasQuery ? fuzzEsiRequest().query.c_str() : nullptr;
    };
    t.requestGetHeader = [](QXRequest*, const char* n) { return fuzzEsiFind(fuzzEsiRequest().headers, n, true); };
    t.requestGetCookie = [](QXRequest*, const char* n) { return fuzzEsiFind(fuzzEsiRequest().cookies, n, false); };
    t.logError = t.logWarning = t.logStats = t.logDetail = t.logDebug = t.logTrace = fuzzEsiLog;
    return t;
  }();
  static const bool installed = [] {
    esiUtilInit("QX-ESI", 10, ESI_LOG_TRACE, &table);
    esiCacheidFullInit(0);
    return esiRulesInit() == 0;
  }();
  (void)installed;
}
