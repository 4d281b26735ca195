#include "support/fake_esi_plugin.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <strings.h>

#include "esi/esi_rules.h"

namespace {

std::mutex linesMutex;
std::vector<EsiLine> captured;  // guarded by linesMutex

void capture(int level, const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  std::lock_guard<std::mutex> hold(linesMutex);
  captured.push_back({level, std::move(text)});
}

#define FAKE_LOG_SLOT(fn, level)        \
  void fn(const char* format, ...) {    \
    va_list args;                       \
    va_start(args, format);             \
    capture(level, format, args);       \
    va_end(args);                       \
  }
FAKE_LOG_SLOT(logError, ESI_LOG_ERROR)
FAKE_LOG_SLOT(logWarning, ESI_LOG_WARNING)
FAKE_LOG_SLOT(logStats, ESI_LOG_STATS)
FAKE_LOG_SLOT(logDetail, ESI_LOG_DETAIL)
FAKE_LOG_SLOT(logDebug, ESI_LOG_DEBUG)
FAKE_LOG_SLOT(logTrace, ESI_LOG_TRACE)
#undef FAKE_LOG_SLOT

FakeEsiRequest* fake(QXRequest* request) { return reinterpret_cast<FakeEsiRequest*>(request); }

const char* find(const std::map<std::string, std::string>& m, const char* name, bool noCase) {
  for (const auto& [key, value] : m)
    if (noCase ? strcasecmp(key.c_str(), name) == 0 : key == name) return value.c_str();
  return nullptr;
}

EsiCallbacks makeTable() {
  EsiCallbacks t{};
  t.requestStreamEnd = [](QXRequest* r) { ++fake(r)->streamEnds; };
  t.requestGetMethod = [](QXRequest* r) { return fake(r)->method.c_str(); };
  t.requestGetScheme = [](QXRequest* r) { return fake(r)->scheme.c_str(); };
  t.requestGetUrl = [](QXRequest* r) { return fake(r)->url.c_str(); };
  t.requestGetQueryString = [](QXRequest* r) -> const char* {
    return fake(r)->query ? fake(r)->query->c_str() : nullptr;
  };
  t.requestGetHeader = [](QXRequest* r, const char* name) { return find(fake(r)->headers, name, true); };
  t.requestGetCookie = [](QXRequest* r, const char* name) { return find(fake(r)->cookies, name, false); };
  t.logError = logError;
  t.logWarning = logWarning;
  t.logStats = logStats;
  t.logDetail = logDetail;
  t.logDebug = logDebug;
  t.logTrace = logTrace;
  return t;
}

const EsiCallbacks kTable = makeTable();

}  // namespace

FakeEsiPlugin::FakeEsiPlugin(int logLevel, const char* deviceName) {
  esiUtilInit(deviceName, 10, logLevel, &kTable);
  esiCacheidFullInit(0);
  esiRulesInit();
  clear();
}

FakeEsiPlugin::~FakeEsiPlugin() {
  esiRulesInit();
  clear();
}

const EsiCallbacks* FakeEsiPlugin::table() { return &kTable; }

std::vector<EsiLine> FakeEsiPlugin::lines() const {
  std::lock_guard<std::mutex> hold(linesMutex);
  return captured;
}

bool FakeEsiPlugin::has(int level, const std::string& text) const {
  std::lock_guard<std::mutex> hold(linesMutex);
  for (const auto& l : captured)
    if (l.level == level && l.text == text) return true;
  return false;
}

bool FakeEsiPlugin::contains(const std::string& fragment) const {
  std::lock_guard<std::mutex> hold(linesMutex);
  for (const auto& l : captured)
    if (l.text.find(fragment) != std::string::npos) return true;
  return false;
}

void FakeEsiPlugin::clear() {
  std::lock_guard<std::mutex> hold(linesMutex);
  captured.clear();
}
