/*
 * Turns a configuration's properties into the running state of the ESI processor and serves pages
 * with it. esiInitialize reads the settings and either clears the ESI state and returns null, or
 * runs esiInit and returns esiHandleRequest as the handler to call for each request. esiInit
 * brings up the settings, rules cache, response cache and monitor in that order, stopping at the
 * first failure. esiHandleRequest shares no locals between calls: its page and request live on its
 * own stack, and it works from the settings snapshot taken at its start.
 */
#include "esi/esi_setup.h"

#include <strings.h>

#include <climits>
#include <cstdlib>

#include "config/config.h"
#include "config/property.h"
#include "esi/esi_glue.h"
#include "esi/esi_monitor.h"
#include "esi/esi_request.h"
#include "esi/esi_response.h"
#include "esi/esi_rules.h"
#include "esi/esi_settings.h"
#include "esi/esi_write.h"
#include "foundation/list.h"
#include "foundation/log.h"

namespace {

constexpr int kStatusBadAnswer = 16;  // the browser gets 502

// "true" and "false" in any case; anything else is false with the WARNING.
bool readFlag(const char* value, const char* warning) {
  if (strcasecmp(value, "true") == 0) return true;
  if (strcasecmp(value, "false") != 0) QX_LOG(WARNING, "%s", warning);
  return false;
}

// Text without leading digits gives 0 and trailing text is ignored, so "12abc" gives 12. Values
// beyond int are clamped, not wrapped: "3000000000" gives 2147483647.
int readNumber(const char* value) {
  const long long n = std::strtoll(value, nullptr, 10);
  return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
}

}  // namespace

EsiConfigSettings esiReadSettings(const Config* config) {
  EsiConfigSettings s;
  // The Config lists its properties last read first: walking them all, a
  // later one in the list (earlier in the file) overrides.
  ListCursor cursor = nullptr;
  // If the file sets esiMaxIncludeDepth to 3 and further down to 5, the walk meets 5 first and
  // then 3, so 3 stays. Stopping at the first match would reverse which one wins.
  for (Property* p = configGetFirstProperty(config, &cursor); p != nullptr; p = configGetNextProperty(config, &cursor)) {
    const char* name = propertyGetName(p);
    const char* value = propertyGetValue(p);
    // strcasecmp needs two real strings, so a property lacking either one is skipped and the
    // setting keeps its earlier value.
    if (name == nullptr || value == nullptr) continue;
    if (strcasecmp(name, "esiEnable") == 0) {
      s.enable = readFlag(value, "qx_esi: esiInitialize: value for 'esiEnable' must be 'true' or 'false' ... ESI disabled");
    } else if (strcasecmp(name, "esiMaxCacheSize") == 0) {
      s.maxCacheSizeKb = readNumber(value);
    } else if (strcasecmp(name, "esiMaxIncludeDepth") == 0) {
      s.maxIncludeDepth = readNumber(value);
    } else if (strcasecmp(name, "esiInvalidationMonitor") == 0) {
      s.invalidationMonitor = readFlag(value,
                                       "qx_esi: esiInitialize: value for 'esiInvalidationMonitor' must be 'true' or "
                                       "'false' ... disabling invalidation monitor");
    } else if (strcasecmp(name, "esiEnableToPassCookies") == 0) {
      s.passCookies = readFlag(value,
                               "qx_esi: esiInitialize: value for 'esiEnableToPassCookies' must be 'true' or 'false' "
                               "... cookies are not passed on");
    } else if (strcasecmp(name, "esiCacheidFull") == 0) {
      s.cacheidFull = readFlag(value,
                               "qx_esi: esiInitialize: value for 'esiCacheidFull' must be 'true' or 'false' ... "
                               "esiCacheidFull defaulting to False");
      // For other text readFlag has already logged its warning, so the trace is left out.
      if (strcasecmp(value, "true") == 0 || strcasecmp(value, "false") == 0)
        QX_LOG(TRACE, "qx_esi: esiInitialize: setting esiCacheidFull to %d", s.cacheidFull ? 1 : 0);
    } else if (strcasecmp(name, "esiDeviceName") == 0) {
      // Only the pointer is kept, not the text; esiUtilInit later copies the name into the
      // settings snapshot.
      s.deviceName = value;
    }
  }
  return s;
}

// Levels 2 to 6 pass through because they equal ESI_LOG_WARNING to ESI_LOG_TRACE. Both 0 and 1
// become ERROR, since 0 on the ESI side would mean no logging at all.
int esiLogLevelFor(int pluginLevel) {
  if (pluginLevel == LOG_SUPPRESS) return ESI_LOG_NONE;
  if (pluginLevel == 0 || pluginLevel == 1) return ESI_LOG_ERROR;
  if (pluginLevel >= 2 && pluginLevel <= 6) return pluginLevel;
  QX_LOG(WARNING, "qx_esi: esiInitialize: invalid log value %d assuming ERROR", pluginLevel);
  return ESI_LOG_ERROR;
}

EsiRequestHandler esiInitialize(const Config* config, int logLevel) {
  QX_LOG(TRACE, "qx_esi: esiInitialize");
  const EsiConfigSettings s = esiReadSettings(config);
  // Monitors of the Config this one replaces end, whatever the settings.
  esiMonitorUseConfig(config);
  if (!s.enable) {
    QX_LOG(DEBUG, "qx_esi: esiInitialize: ESI processor disabled");
    // A configuration loaded earlier may have had ESI on, so its monitors and cached entries are
    // dropped here.
    esiClean();
    return nullptr;
  }
  const int esiLevel = esiLogLevelFor(logLevel);
  // The byte count is kept to 32 bits as the cache's limit always was; a
  // count that reads negative is no limit for the cache and no free space
  // for the processing.
  const int64_t bytes = static_cast<int32_t>(static_cast<uint32_t>(s.maxCacheSizeKb * 1024));
  if (esiInit(s.deviceName, s.maxIncludeDepth, bytes, s.invalidationMonitor, esiLevel, s.passCookies,
              esiPluginCallbacks(), s.cacheidFull) == 0) {
    QX_LOG(DEBUG, "qx_esi: esiInitialize: ESI processor enabled");
    return esiHandleRequest;
  }
  QX_LOG(WARNING, "qx_esi: esiInitialize: failed to initialize ESI processor ... ESI disabled");
  return nullptr;
}

int esiInit(const char* deviceName, int maxIncludeDepth, int64_t maxCacheSizeBytes, bool monitorEnabled,
            int esiLogLevel, bool passCookies, const EsiCallbacks* callbacks, bool cacheidFull) {
  // Recursion follows the include depth: it is bounded here whatever the
  // configuration asks.
  int depth = maxIncludeDepth;
  // A negative depth becomes 0 and one above the limit becomes the limit, so -2 gives 0; the
  // warning shows both the value asked for and the one used.
  if (depth < 0 || depth > kEsiMaxIncludeDepthLimit) {
    depth = depth < 0 ? 0 : kEsiMaxIncludeDepthLimit;
    QX_LOG(WARNING, "qx_esi: esiInitialize: esiMaxIncludeDepth %d is out of range; using %d", maxIncludeDepth, depth);
  }
  // This goes first because the later steps log through the level and callbacks it stores. It also
  // carries over the previous cacheidFull flag, which stays in force until the last step below.
  int rc = esiUtilInit(deviceName, depth, esiLogLevel, callbacks);
  if (rc != 0) return rc;
  ESI_LOG(DEBUG, "ESI: esiInit: initializing ...");
  if ((rc = esiRulesInit()) != 0) return rc;
  if ((rc = esiResponseInit(maxCacheSizeBytes, passCookies)) != 0) return rc;
  if ((rc = esiMonitorInit(monitorEnabled)) != 0) return rc;
  ESI_LOG(TRACE, "ESI:  esiInit->esiCacheidFull");
  // Publishes a second snapshot, copied from the one esiUtilInit made with only the flag changed.
  // When an earlier step fails this is not reached, and the old flag remains.
  esiCacheidFullInit(cacheidFull ? 1 : 0);
  ESI_LOG(DEBUG, "ESI: esiInit: successful initialization");
  return 0;
}

void esiClean() {
  ESI_LOG(DEBUG, "ESI: esiClean: stopping invalidators and cleaning cache");
  esiMonitorClean();
  esiRulesInvalidateAll();
  esiResponseClean();
}

int esiHandleRequest(QXRequest* request) {
  ESI_LOG(DEBUG, "ESI: esiHandleRequest");
  EsiPage page;
  // Holding the snapshot keeps its strings valid until the page is done, even if a reload
  // publishes new settings meanwhile. It is null until settings have been published.
  page.settings = esiSettingsGet();
  if (page.settings == nullptr) return -1;
  page.passCookies = esiResponseGetPassCookies();
  page.maxIncludeDepth = page.settings->maxIncludeDepth;
  // The page's request lives as long as this call: on the stack.
  EsiRequest pageRequest;
  EsiRequest* esiReq = &pageRequest;
  if (!esiRequestInit(esiReq, request, esiResponseOps())) {
    ESI_LOG(ERROR, "ESI: esiHandleRequest: failed to create request");
    return -1;
  }
  esiReq->page = &page;
  int rc = 0;
  if (esiResponseGet(esiReq, 0, false, &rc) == nullptr) {
    ESI_LOG(DEBUG, "ESI: esiHandleRequest: failed to get response");
    esiRequestEnd(esiReq);
    // A missing response must not be reported as success, so a code left at 0 is replaced by the
    // bad answer status.
    return rc != 0 ? rc : kStatusBadAnswer;
  }
  rc = esiResponseWrite(esiReq);
  // A result of 7 is returned to the caller like other codes, but without the error message.
  if (rc != 0 && rc != 7) ESI_LOG(ERROR, "ESI: esiHandleRequest: failed to write response");
  // The request is ended only after the write, which still uses it; each path past a successful
  // esiRequestInit ends it once.
  esiRequestEnd(esiReq);
  if (rc == 0) ESI_LOG(DEBUG, "ESI: esiHandleRequest: success");
  return rc;
}
