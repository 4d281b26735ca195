// Config: everything one reading of the configuration file produced. The
// parser builds it on one thread under the engine's configuration lock; it
// is read-only afterwards except its reference count and dead flag, which
// share one atomic word (any thread, no lock), and its next stat time. It owns every group, route, property and
// trusted proxy in it; each List iterates the element added last first, so
// a lookup by name finds the definition that comes later in the file.
#pragma once

#include <atomic>
#include <cstdint>

#include "config/process_settings.h"
#include "foundation/list.h"
#include "platform/thread_shard.h"

struct VhostGroup;
struct UriGroup;
struct ServerGroup;
struct Route;
struct Property;
struct TproxyGroup;
struct QXReqMetrics;
struct WlmLibrary;
struct StatusSettings;

struct alignas(kCacheLine) ConfigPinShard {
  std::atomic<int64_t> pins;
  // Calls of this shard's threads between their give-back (or the death) and
  // their last look at a dead Config's shards; its destroyer waits for none.
  std::atomic<int> looking;
};

struct Config {
  List* vhostGroups;           // of VhostGroup
  List* tproxyGroups;          // of TproxyGroup; only the first is used
  List* uriGroups;             // of UriGroup
  List* serverGroups;          // of ServerGroup
  List* routes;                // of Route
  List* properties;            // of Property
  List* securityEnvironments;  // TLS environments shared by this Config's HTTPS transports
  QXReqMetrics* reqMetrics;
  int wlmEnabled;
  WlmLibrary* wlmLibrary;      // bound when wlmEnabled; lives as long as the process, not owned
  int refreshInterval;         // seconds; -1 turns reloading off
  int64_t nextStatTime;        // seconds since the epoch
  int responseChunkSize;       // kilobytes; 0 when not configured
  int iisDisableNagle;
  int asDisableNagle;
  int iisDisableFlushFlag;
  int acceptAllContent;
  int chunkedResponse;
  int vhostMatchingCompat;
  int iisPluginPriority;       // 0 high, 1 medium, 2 low
  int appServerPortPreference; // 0 host header port, 1 web server port
  int maxHeaders;
  int trustedProxyEnable;
  int sslConsolidate;
  char* sslPkcsDriver;
  char* sslPkcsPassword;
  int strictSecurity;
  int failoverToNext;
  int convertQueryStringToJobCCSID;
  int markBusyDown;
  StatusSettings* status;      // owned; null unless StatusPath is set
  // Stamped by the engine when it installs the Config: seconds since the
  // epoch, and the number of Configs installed before it plus one.
  int64_t loadTime;
  int64_t generation;
  // Pins, counted in the shard of the thread that takes or gives one back
  // (threadShard): every request pins the Config several times, and one
  // shared count would pass its line, and the fields read beside it, from
  // core to core on each of them. Their sum is the number of pins; a shard
  // alone may go below zero when a pin is given back on another thread.
  ConfigPinShard pinShards[kThreadShards];
  // Set once the Config is replaced; then only the one operation that wins
  // destroyClaimed once the sum has come to zero destroys it.
  alignas(kCacheLine) std::atomic<int> dead;
  std::atomic<int> destroyClaimed;
};

Config* configCreate();
// Accepts null; always 1.
int configDestroy(Config* config);

// Each adds at the head of its List; 0 when memory runs out (the caller
// keeps the record).
int configAddVhostGroup(Config* config, VhostGroup* group);
int configAddUriGroup(Config* config, UriGroup* group);
int configAddServerGroup(Config* config, ServerGroup* group);
int configAddRoute(Config* config, Route* route);
int configAddProperty(Config* config, Property* property);
int configAddTproxyGroup(Config* config, TproxyGroup* group);
int configSetReqMetrics(Config* config, QXReqMetrics* reqMetrics);
QXReqMetrics* configGetReqMetrics(const Config* config);

// Exact, case-sensitive names; null and an ERROR line when none is found.
VhostGroup* configGetVhostGroup(const Config* config, const char* name);
UriGroup* configGetUriGroup(const Config* config, const char* name);
ServerGroup* configGetServerGroup(const Config* config, const char* name);
// The group defined last in the file, or null.
TproxyGroup* configGetTproxyGroup(const Config* config);

UriGroup* configGetFirstUriGroup(const Config* config, ListCursor* cursor);
UriGroup* configGetNextUriGroup(const Config* config, ListCursor* cursor);
ServerGroup* configGetFirstServerGroup(const Config* config, ListCursor* cursor);
ServerGroup* configGetNextServerGroup(const Config* config, ListCursor* cursor);
Route* configGetFirstRoute(const Config* config, ListCursor* cursor);
Route* configGetNextRoute(const Config* config, ListCursor* cursor);
Property* configGetFirstProperty(const Config* config, ListCursor* cursor);
Property* configGetNextProperty(const Config* config, ListCursor* cursor);

// Pins and the dead flag, atomic on any thread. A pin is only ever taken
// on a Config that cannot die meanwhile (engine/engine.cc sees to that), so
// that once it is dead its pins only fall. configIncRefCount answers 1;
// configGetRefCount sums the shards. configDecRefCount tells through
// *wasDead whether the Config was dead at that moment, and answers 0 to the
// one caller that is to destroy it (dead, the last pin given back), which
// alone destroys it (no other may touch it after its own release: another
// release may destroy it at once); otherwise a number above 0.
// configSetDead answering 0 likewise makes its caller the destroyer; it
// answers -1 for a Config that was dead already.
int configIncRefCount(Config* config);
// configIncRefCount in the shard the caller already took (threadShard()).
int configIncRefCountInShard(Config* config, int shard);
int configDecRefCount(Config* config, int* wasDead);
int configGetRefCount(const Config* config);
int configSetDead(Config* config);
int configIsDead(const Config* config);

// Also makes the next stat time now plus the interval.
int configSetRefreshInterval(Config* config, int seconds);
int configGetRefreshInterval(const Config* config);
// Stores time plus the refresh interval.
int configSetNextStatTime(Config* config, int64_t time);
int64_t configGetNextStatTime(const Config* config);

// Stores at most 4000, with an ERROR line when n is larger.
int configSetMaximumHeaders(Config* config, int n);
int configGetMaximumHeaders(const Config* config);
int configSetResponseChunkSize(Config* config, int kilobytes);
// In bytes.
int configGetResponseChunkSize(const Config* config);

// Plain settings; every getter gives 0 for a null Config.
int configSetWlmEnabled(Config* config, int on);
int configGetWlmEnabled(const Config* config);
int configSetWlmLibrary(Config* config, WlmLibrary* library);
WlmLibrary* configGetWlmLibrary(const Config* config);
int configSetIISDisableNagle(Config* config, int on);
int configGetIISDisableNagle(const Config* config);
int configSetASDisableNagle(Config* config, int on);
int configGetASDisableNagle(const Config* config);
int configSetIISDisableFlushFlag(Config* config, int on);
int configGetIISDisableFlushFlag(const Config* config);
int configSetAcceptAllContent(Config* config, int on);
int configGetAcceptAllContent(const Config* config);
int configSetChunkedResponse(Config* config, int on);
int configGetChunkedResponse(const Config* config);
int configSetVHostMatchingCompat(Config* config, int on);
int configGetVHostMatchingCompat(const Config* config);
int configSetIISPluginPriority(Config* config, int priority);
int configGetIISPluginPriority(const Config* config);
int configSetAppServerPortPreference(Config* config, int preference);
int configGetAppServerPortPreference(const Config* config);
int configSetTrustedProxyEnable(Config* config, int on);
int configGetTrustedProxyEnable(const Config* config);
int configSetSSLConsolidate(Config* config, int on);
int configGetSSLConsolidate(const Config* config);
// Stores a copy; 0 for a null text or no memory.
int configSetSSLPKCSDriver(Config* config, const char* driver);
const char* configGetSSLPKCSDriver(const Config* config);
int configSetSSLPKCSPassword(Config* config, const char* password);
const char* configGetSSLPKCSPassword(const Config* config);
int configSetStrictSecurity(Config* config, int on);
int configGetStrictSecurity(const Config* config);
int configSetFailoverToNext(Config* config, int on);
int configGetFailoverToNext(const Config* config);
int configSetConvertQueryStringToJobCCSID(Config* config, int on);
int configGetConvertQueryStringToJobCCSID(const Config* config);
int configSetMarkBusyDown(Config* config, int on);
int configGetMarkBusyDown(const Config* config);
// Takes ownership of settings (null: no status page) and destroys the previous ones.
int configSetStatusSettings(Config* config, StatusSettings* settings);
const StatusSettings* configGetStatusSettings(const Config* config);

// The number of Configs created and not yet destroyed, for leak checks.
int configLiveCount();
