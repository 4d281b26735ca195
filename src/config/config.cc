/*
 * Creates, fills, queries and ends a Config. configCreate makes one destroying List per kind of
 * element, the setters and add functions fill it, and the lookups walk those Lists. Its end is
 * shared between threads: users take and give back pins counted per shard, configSetDead marks the
 * Config as replaced, and whoever finds it dead with a pin sum of 0 and wins destroyClaimed gets
 * the answer 0 and must call configDestroy. The `looking` counts hold that caller back until the
 * other threads have stopped reading the shards.
 */
#include "config/config.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>

#include "config/property.h"
#include "config/route.h"
#include "config/status_settings.h"
#include "config/trusted_proxy_group.h"
#include "config/uri_group.h"
#include "config/vhost_group.h"
#include "foundation/log.h"
#include "foundation/util.h"
#include "metrics/reqmetrics.h"
#include "servers/server_group.h"
#include "tls/security_config.h"

namespace {

// Relaxed order is enough for this counter, since no other data is read on the strength of its
// value.
std::atomic<int> liveConfigs{0};

// Gives a typed destroy function the void* signature a List stores. The function is a template
// argument, so each instance is a plain function and needs no context.
template <typename T, void (*Destroy)(T*)>
void destroyAs(void* data) {
  Destroy(static_cast<T*>(data));
}

List* newList(ListDestroyFunc destroy) {
  List* list = listCreate();
  if (list != nullptr) listSetDestroyFunc(list, destroy);
  return list;
}

// The first match wins, and elements without a name are passed over. A null name finds nothing.
template <typename T>
T* findByName(List* list, const char* name, const char* (*nameOf)(const T*)) {
  if (name == nullptr) return nullptr;
  ListCursor c;
  for (void* d = listGetFirst(list, &c); d != nullptr; d = listGetNext(list, &c)) {
    const char* candidate = nameOf(static_cast<T*>(d));
    if (candidate != nullptr && std::strcmp(candidate, name) == 0) return static_cast<T*>(d);
  }
  return nullptr;
}

}  // namespace

Config* configCreate() {
  // Value-initialised: the pins, the flags and every setting not assigned below start at 0 or
  // null.
  Config* c = new (std::nothrow) Config{};
  if (c == nullptr) return nullptr;
  // Counted before the Lists are made, because a failure below goes through configDestroy, which
  // counts down again.
  liveConfigs.fetch_add(1, std::memory_order_relaxed);
  c->vhostGroups = newList(destroyAs<VhostGroup, vhostGroupDestroy>);
  c->tproxyGroups = newList(destroyAs<TproxyGroup, tproxyGroupDestroy>);
  c->uriGroups = newList(destroyAs<UriGroup, uriGroupDestroy>);
  c->serverGroups = newList(destroyAs<ServerGroup, serverGroupDestroy>);
  c->routes = newList(destroyAs<Route, routeDestroy>);
  // The install root is kept as a copy of its own, so the Property records
  // can go with their Config instead of piling up across reloads.
  c->properties = newList(destroyAs<Property, propertyDestroy>);
  c->securityEnvironments = newList(destroyAs<SecurityConfig, securityConfigDestroy>);
  if (c->vhostGroups == nullptr || c->tproxyGroups == nullptr || c->uriGroups == nullptr ||
      c->serverGroups == nullptr || c->routes == nullptr || c->properties == nullptr ||
      c->securityEnvironments == nullptr) {
    configDestroy(c);
    return nullptr;
  }
  // The defaults that are not 0. The next stat time is set to agree with the 60-second interval.
  c->refreshInterval = 60;
  c->nextStatTime = static_cast<int64_t>(time(nullptr)) + 60;
  c->acceptAllContent = 1;
  c->maxHeaders = 300;
  QX_LOG(DEBUG, "qx_config: configCreate: Created a new config at %p", (void*)c);
  return c;
}

// Doesn't look at the pins or the dead flag. A Config that other threads have used may come here
// only from the caller that was answered 0 by configDecRefCount or configSetDead.
int configDestroy(Config* config) {
  if (config == nullptr) return 1;
  QX_LOG(DEBUG, "qx_config: configDestroy: Destroying the config");
  // The routes go before the groups, and the TLS environments after all other Lists, so that no
  // element's destroy function runs when an environment it may share is already gone. The
  // wlmLibrary is left alone, as the Config doesn't own it.
  listDestroy(config->routes);
  listDestroy(config->serverGroups);
  listDestroy(config->uriGroups);
  listDestroy(config->vhostGroups);
  listDestroy(config->tproxyGroups);
  listDestroy(config->properties);
  listDestroy(config->securityEnvironments);
  reqMetricsDestroy(config->reqMetrics);
  statusSettingsDestroy(config->status);
  std::free(config->sslPkcsDriver);
  std::free(config->sslPkcsPassword);
  delete config;
  liveConfigs.fetch_sub(1, std::memory_order_relaxed);
  return 1;
}

// The group and its name are read for the log line, so neither may be null. Once added, the group
// is released by the destroy function that configCreate gave the List; the other add functions
// work the same way.
int configAddVhostGroup(Config* config, VhostGroup* group) {
  QX_LOG(TRACE, "qx_config: configAddVhostGroup: Adding vhost group %s", group->name);
  return listAdd(config->vhostGroups, group);
}

int configAddUriGroup(Config* config, UriGroup* group) {
  QX_LOG(TRACE, "qx_config: configAddUriGroup: Adding uri group %s", group->name);
  return listAdd(config->uriGroups, group);
}

int configAddServerGroup(Config* config, ServerGroup* group) {
  QX_LOG(TRACE, "qx_config: configAddServerGroup: Adding server group %s", group->name);
  return listAdd(config->serverGroups, group);
}

int configAddRoute(Config* config, Route* route) {
  QX_LOG(TRACE, "qx_config: configAddRoute: Adding route");
  return listAdd(config->routes, route);
}

int configAddProperty(Config* config, Property* property) {
  QX_LOG(TRACE, "qx_config: configAddProperty: Adding property %s", property->name);
  return listAdd(config->properties, property);
}

int configAddTproxyGroup(Config* config, TproxyGroup* group) {
  QX_LOG(TRACE, "qx_config: configAddTproxyGroup: Adding trusted proxy group");
  return listAdd(config->tproxyGroups, group);
}

// The Config owns the metrics from here on: configDestroy passes them to reqMetricsDestroy.
int configSetReqMetrics(Config* config, QXReqMetrics* reqMetrics) {
  config->reqMetrics = reqMetrics;
  return 1;
}

QXReqMetrics* configGetReqMetrics(const Config* config) { return config != nullptr ? config->reqMetrics : nullptr; }

int configSetWlmLibrary(Config* config, WlmLibrary* library) {
  config->wlmLibrary = library;
  return 1;
}

WlmLibrary* configGetWlmLibrary(const Config* config) { return config != nullptr ? config->wlmLibrary : nullptr; }

VhostGroup* configGetVhostGroup(const Config* config, const char* name) {
  VhostGroup* g = findByName<VhostGroup>(config->vhostGroups, name, vhostGroupGetName);
  if (g == nullptr) {
    QX_LOG(ERROR, "qx_config: configGetVhostGroup: Failed to find vhost group for %s", name ? name : "");
  }
  return g;
}

UriGroup* configGetUriGroup(const Config* config, const char* name) {
  UriGroup* g = findByName<UriGroup>(config->uriGroups, name, uriGroupGetName);
  if (g == nullptr) {
    QX_LOG(ERROR, "qx_config: configGetUriGroup: Failed to find uri group for %s", name ? name : "");
  }
  return g;
}

ServerGroup* configGetServerGroup(const Config* config, const char* name) {
  ServerGroup* g = findByName<ServerGroup>(config->serverGroups, name, serverGroupGetName);
  if (g == nullptr) {
    QX_LOG(ERROR, "qx_config: configGetServerGroup: Failed to find server group for %s", name ? name : "");
  }
  return g;
}

// Having no group is a normal configuration, hence a TRACE line where the lookups by name write an
// ERROR.
TproxyGroup* configGetTproxyGroup(const Config* config) {
  if (config == nullptr) return nullptr;
  ListCursor c;
  TproxyGroup* g = static_cast<TproxyGroup*>(listGetFirst(config->tproxyGroups, &c));
  if (g == nullptr) {
    QX_LOG(TRACE, "qx_config: configGetTproxyGroup : No Trusted proxy group is defined");
  }
  return g;
}

// The position is kept in the caller's cursor: the First call sets it, each Next call must get the
// same one, and null ends the walk.
UriGroup* configGetFirstUriGroup(const Config* config, ListCursor* cursor) {
  return static_cast<UriGroup*>(listGetFirst(config->uriGroups, cursor));
}
UriGroup* configGetNextUriGroup(const Config* config, ListCursor* cursor) {
  return static_cast<UriGroup*>(listGetNext(config->uriGroups, cursor));
}
ServerGroup* configGetFirstServerGroup(const Config* config, ListCursor* cursor) {
  return static_cast<ServerGroup*>(listGetFirst(config->serverGroups, cursor));
}
ServerGroup* configGetNextServerGroup(const Config* config, ListCursor* cursor) {
  return static_cast<ServerGroup*>(listGetNext(config->serverGroups, cursor));
}
Route* configGetFirstRoute(const Config* config, ListCursor* cursor) {
  return static_cast<Route*>(listGetFirst(config->routes, cursor));
}
Route* configGetNextRoute(const Config* config, ListCursor* cursor) {
  return static_cast<Route*>(listGetNext(config->routes, cursor));
}
Property* configGetFirstProperty(const Config* config, ListCursor* cursor) {
  return static_cast<Property*>(listGetFirst(config->properties, cursor));
}
Property* configGetNextProperty(const Config* config, ListCursor* cursor) {
  return static_cast<Property*>(listGetNext(config->properties, cursor));
}

namespace {

// The shards are read one after the other while gives-back go on; once the
// Config is dead its pins only fall, so a sum of 0 cannot come early: every
// shard read was at least what it is once the sum is read whole. Sequentially
// consistent with the gives-back and the dead flag: of the last give-back
// and the death, whichever comes second sees the other and the sum of 0.
int64_t pinSum(const Config* config) {
  // Single shards mean nothing by themselves: a pin taken in shard 0 and given back in shard 1
  // leaves +1 and -1, which add up to 0.
  int64_t sum = 0;
  for (const ConfigPinShard& shard : config->pinShards) sum += shard.pins.load();
  return sum;
}

// Called inside the caller's `looking` count. 0 when the caller is to
// destroy the dead Config; else the pins seen (at least 1).
int claimIfUnpinned(Config* config) {
  const int64_t pins = pinSum(config);
  if (pins > 0) return static_cast<int>(pins);
  // Two threads can both read a sum of 0, say the last give-back and configSetDead. The exchange
  // lets one of them through; the other gets 1 and must leave the Config alone.
  int expected = 0;
  return config->destroyClaimed.compare_exchange_strong(expected, 1) ? 0 : 1;
}

// Another give-back may still be reading the shards after its own, which the
// sum counted: each announced itself in `looking` before it gave its pin
// back, so once no shard has one looking, none is left.
void waitForLookers(const Config* config) {
  for (const ConfigPinShard& shard : config->pinShards) {
    while (shard.looking.load() != 0) std::this_thread::yield();
  }
}

// The end of a look: the destroyer waits for the others' before it answers.
int endLook(const Config* config, ConfigPinShard& own, int claim) {
  // The caller's own count has to fall before the wait, or the destroyer would wait for itself for
  // ever. For every other caller this is the last touch of the Config, which may be gone right
  // after it.
  own.looking.fetch_sub(1);
  if (claim == 0) waitForLookers(config);
  return claim;
}

}  // namespace

int configIncRefCount(Config* config) { return configIncRefCountInShard(config, threadShard()); }

// The shard indexes pinShards unchecked, so it must come from threadShard(). Relaxed order is
// enough because the caller guarantees that the Config cannot die during the call.
int configIncRefCountInShard(Config* config, int shard) {
  config->pinShards[shard].pins.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

int configDecRefCount(Config* config, int* wasDead) {
  ConfigPinShard& own = config->pinShards[threadShard()];
  // The order matters. Were the pin given back first, another thread could see the sum at 0, find
  // nobody looking and destroy the Config before this one has read the dead flag.
  own.looking.fetch_add(1);
  own.pins.fetch_sub(1);
  const int dead = config->dead.load();
  if (wasDead != nullptr) *wasDead = dead;
  // While the Config is alive the answer is 1 and the shards are not summed, which keeps the usual
  // give-back to its own shard and the dead flag. claimIfUnpinned runs as an argument, so it is
  // finished before endLook lowers the count.
  return endLook(config, own, dead ? claimIfUnpinned(config) : 1);
}

// Just a snapshot: pins can move while the shards are being read, so it must not decide whether to
// destroy.
int configGetRefCount(const Config* config) { return static_cast<int>(pinSum(config)); }

// Announces itself in `looking` like a give-back, since after the exchange another thread's last
// give-back may claim the Config. An answer above 0 means pins remain, and the last of them to be
// given back brings the 0.
int configSetDead(Config* config) {
  ConfigPinShard& own = config->pinShards[threadShard()];
  own.looking.fetch_add(1);
  if (config->dead.exchange(1) != 0) return endLook(config, own, -1);
  return endLook(config, own, claimIfUnpinned(config));
}

int configIsDead(const Config* config) { return config->dead.load(std::memory_order_acquire); }

int configSetRefreshInterval(Config* config, int seconds) {
  config->refreshInterval = seconds;
  // With an interval of -1 this lies one second in the past, so the time alone doesn't show that
  // reloading is off; the interval does.
  config->nextStatTime = static_cast<int64_t>(time(nullptr)) + seconds;
  return 1;
}
int configGetRefreshInterval(const Config* config) { return config->refreshInterval; }

int configSetNextStatTime(Config* config, int64_t time) {
  config->nextStatTime = time + config->refreshInterval;
  return 1;
}
int64_t configGetNextStatTime(const Config* config) { return config->nextStatTime; }

int configSetMaximumHeaders(Config* config, int n) {
  constexpr int kMostHeaders = 4000;
  if (n < kMostHeaders) {
    config->maxHeaders = n;
    return 1;
  }
  // Too large a number is cut to the limit and still answers 1, so only the log tells of it.
  config->maxHeaders = kMostHeaders;
  QX_LOG(ERROR, "qx_config: configSetMaximumHeaders: Maximum number of headers is %d", kMostHeaders);
  return 1;
}
int configGetMaximumHeaders(const Config* config) { return config != nullptr ? config->maxHeaders : 0; }

int configSetResponseChunkSize(Config* config, int kilobytes) {
  config->responseChunkSize = kilobytes;
  return 1;
}

// A size too large for an int in bytes is clamped rather than wrapped.
int configGetResponseChunkSize(const Config* config) {
  if (config == nullptr) return 0;
  // Multiplied as long long: 2097152 kilobytes make 2147483648 bytes, one more than INT_MAX, and
  // are answered as INT_MAX.
  const long long bytes = static_cast<long long>(config->responseChunkSize) * 1024;
  return bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes);
}

// Defines a setter and getter pair: (MarkBusyDown, markBusyDown) gives configSetMarkBusyDown and
// configGetMarkBusyDown. The setter stores any value unchecked and needs a Config, while the
// getter accepts null. Its 0 for null can differ from the default, as with acceptAllContent, which
// starts at 1.
#define QUELTA_CONFIG_FLAG(Name, field)                                  \
  int configSet##Name(Config* config, int value) {                       \
    config->field = value;                                               \
    return 1;                                                            \
  }                                                                      \
  int configGet##Name(const Config* config) { return config != nullptr ? config->field : 0; }

QUELTA_CONFIG_FLAG(WlmEnabled, wlmEnabled)
QUELTA_CONFIG_FLAG(IISDisableNagle, iisDisableNagle)
QUELTA_CONFIG_FLAG(ASDisableNagle, asDisableNagle)
QUELTA_CONFIG_FLAG(IISDisableFlushFlag, iisDisableFlushFlag)
QUELTA_CONFIG_FLAG(AcceptAllContent, acceptAllContent)
QUELTA_CONFIG_FLAG(ChunkedResponse, chunkedResponse)
QUELTA_CONFIG_FLAG(VHostMatchingCompat, vhostMatchingCompat)
QUELTA_CONFIG_FLAG(IISPluginPriority, iisPluginPriority)
QUELTA_CONFIG_FLAG(AppServerPortPreference, appServerPortPreference)
QUELTA_CONFIG_FLAG(TrustedProxyEnable, trustedProxyEnable)
QUELTA_CONFIG_FLAG(SSLConsolidate, sslConsolidate)
QUELTA_CONFIG_FLAG(StrictSecurity, strictSecurity)
QUELTA_CONFIG_FLAG(MarkBusyDown, markBusyDown)

#undef QUELTA_CONFIG_FLAG

int configSetFailoverToNext(Config* config, int on) {
  QX_LOG(TRACE, "qx_config: configSetFailoverToNext: Setting failover to %d", on);
  config->failoverToNext = on;
  return 1;
}
int configGetFailoverToNext(const Config* config) { return config != nullptr ? config->failoverToNext : 0; }

int configSetConvertQueryStringToJobCCSID(Config* config, int on) {
  QX_LOG(TRACE, "qx_config: configSetConvertQueryStringToJobCCSID: Setting ZT700ConvertQueryStringToJobCCSID to %d",
         on);
  config->convertQueryStringToJobCCSID = on;
  return 1;
}
int configGetConvertQueryStringToJobCCSID(const Config* config) {
  return config != nullptr ? config->convertQueryStringToJobCCSID : 0;
}

// configDestroy releases the copy with std::free, so it has to come from malloc. The pointer the
// getter returns belongs to the Config.
int configSetSSLPKCSDriver(Config* config, const char* driver) { return strReplaceCopy(&config->sslPkcsDriver, driver); }
const char* configGetSSLPKCSDriver(const Config* config) { return config != nullptr ? config->sslPkcsDriver : nullptr; }
int configSetSSLPKCSPassword(Config* config, const char* password) {
  return strReplaceCopy(&config->sslPkcsPassword, password);
}
const char* configGetSSLPKCSPassword(const Config* config) {
  return config != nullptr ? config->sslPkcsPassword : nullptr;
}

int configLiveCount() { return liveConfigs.load(std::memory_order_relaxed); }

// The previous settings are destroyed before the new ones are stored, so the pointer already held
// must not be passed in again. On 0 nothing was taken over and the settings stay with the caller.
int configSetStatusSettings(Config* config, StatusSettings* settings) {
  if (config == nullptr) return 0;
  statusSettingsDestroy(config->status);
  config->status = settings;
  return 1;
}

const StatusSettings* configGetStatusSettings(const Config* config) {
  return config != nullptr ? config->status : nullptr;
}
