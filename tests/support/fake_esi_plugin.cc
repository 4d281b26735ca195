/*
 * Supplies an ESI callback table whose request slots read a FakeEsiRequest and whose log slots
 * write to the current Logger. A request handle is just the FakeEsiRequest's address under another
 * type, so the slots cast it back. Constructing a FakeEsiPlugin hands the table to the ESI
 * settings and resets the rules; destroying it resets the rules again.
 */
#include "support/fake_esi_plugin.h"

#include <strings.h>

#include <cstdarg>

#include "esi/esi_rules.h"

namespace {

// The ESI levels are the plug-in's: the glue writes each slot at its level.
#define FAKE_LOG_SLOT(fn, level)                        \
  void fn(const char* format, ...) {                    \
    va_list args;                                       \
    va_start(args, format);                             \
    logWrite(logGetCurrent(), level, format, args);     \
    va_end(args);                                       \
  }
FAKE_LOG_SLOT(logErrorSlot, LOG_ERROR)
FAKE_LOG_SLOT(logWarningSlot, LOG_WARNING)
FAKE_LOG_SLOT(logStatsSlot, LOG_STATS)
FAKE_LOG_SLOT(logDetailSlot, LOG_DETAIL)
FAKE_LOG_SLOT(logDebugSlot, LOG_DEBUG)
FAKE_LOG_SLOT(logTraceSlot, LOG_TRACE)
#undef FAKE_LOG_SLOT

FakeEsiRequest* fake(QXRequest* request) { return reinterpret_cast<FakeEsiRequest*>(request); }

// Scans the whole map, since its own lookup would respect case. The pointer returned belongs to
// the map entry and holds until that entry changes; an absent name gives null.
const char* find(const std::map<std::string, std::string>& m, const char* name, bool noCase) {
  for (const auto& [key, value] : m)
    if (noCase ? strcasecmp(key.c_str(), name) == 0 : key == name) return value.c_str();
  return nullptr;
}

EsiCallbacks makeTable() {
  // Value-initialised, so a slot not assigned below is null.
  EsiCallbacks t{};
  t.requestStreamEnd = [](QXRequest* r) { ++fake(r)->streamEnds; };
  t.requestGetMethod = [](QXRequest* r) { return fake(r)->method.c_str(); };
  t.requestGetScheme = [](QXRequest* r) { return fake(r)->scheme.c_str(); };
  t.requestGetUrl = [](QXRequest* r) { return fake(r)->url.c_str(); };
  // No query gives null, while a query that is present but empty gives "".
  t.requestGetQueryString = [](QXRequest* r) -> const char* {
    return fake(r)->query ? fake(r)->query->c_str() : nullptr;
  };
  t.requestGetHeader = [](QXRequest* r, const char* name) { return find(fake(r)->headers, name, true); };
  t.requestGetCookie = [](QXRequest* r, const char* name) { return find(fake(r)->cookies, name, false); };
  t.logError = logErrorSlot;
  t.logWarning = logWarningSlot;
  t.logStats = logStatsSlot;
  t.logDetail = logDetailSlot;
  t.logDebug = logDebugSlot;
  t.logTrace = logTraceSlot;
  return t;
}

// Static storage, because its address is handed to esiUtilInit and returned by table().
const EsiCallbacks kTable = makeTable();

}  // namespace

FakeEsiPlugin::FakeEsiPlugin(int logLevel, const char* deviceName) : capture_(LOG_TRACE) {
  esiUtilInit(deviceName, 10, logLevel, &kTable);
  esiCacheidFullInit(0);
  esiRulesInit();
  // Comes last to drop whatever the initialisation logged, so a test starts with no lines.
  clear();
}

FakeEsiPlugin::~FakeEsiPlugin() {
  esiRulesInit();
  clear();
}

const EsiCallbacks* FakeEsiPlugin::table() { return &kTable; }
