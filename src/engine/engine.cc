#include "engine/engine.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "config/config.h"
#include "config/config_diff.h"
#include "config/config_parser.h"
#include "core/request.h"
#include "esi/esi_setup.h"
#include "foundation/log.h"
#include "foundation/os.h"
#include "platform/thread_shard.h"
#include "platform/file_time.h"
#include "platform/registry.h"
#include "platform/system.h"

namespace {

// The build passes the project's version.
#ifndef QUELTA_VERSION
#define QUELTA_VERSION "1.0.0"
#endif
constexpr char kProductVersion[] = QUELTA_VERSION;
// A fix-pack build passes its label ("...cf05...") at compile time.
#ifndef QUELTA_BUILD_LABEL
#define QUELTA_BUILD_LABEL "quelta-1.0.0"
#endif
constexpr char kBuildLabel[] = QUELTA_BUILD_LABEL;

constexpr char kRegistryKey[] = "SOFTWARE\\ORQ\\QueltaPlugins\\8.0.0.0";
constexpr char kErrorLocationValue[] = "IIS Error Location";

#if defined(__linux__)
constexpr char kOsName[] = "Linux";
#elif defined(__APPLE__)
constexpr char kOsName[] = "macOS";
#elif defined(_WIN32)
constexpr char kOsName[] = "Microsoft Windows";
#else
constexpr char kOsName[] = "Unix";
#endif

// The log lock of the engine is the Logger's own, which every Logger shares
// and which is always taken innermost; the engine keeps no second one.
//
// Pinning takes no lock. A pin reads `current` and raises that Config's
// count; between the two the Config must not die, so a pin announces itself
// in its thread shard's window (pinsTaking[phase]) for that short time, and
// an install, after storing the new pointer, flips the phase and waits until
// the old phase's window of every shard is empty. A pin that starts later can only read the new pointer (every
// step is sequentially consistent), so from then on no pin can reach the old
// Config: it is marked dead, and dies with whichever of the install or the
// last release leaves it dead and unpinned.
struct alignas(kCacheLine) PinWindow {
  std::atomic<int64_t> pinsTaking[2];
};

struct EngineState {
  Mutex* configLock;      // made on first use; serialises installs and reloads
  Mutex* reqMetricsLock;  // made by queltaInit
  char* configFileName;   // written by queltaInit only, before any request
  std::atomic<Config*> current;                 // written under configLock
  std::atomic<QueltaRequestHandler> handler;    // written under configLock
  // Read by queltaCheckConfig without the lock; written under it.
  std::atomic<int64_t> lastModTime;
  std::atomic<unsigned> pinPhase;               // flipped under configLock
  // Pins between reading `current` and counting themselves, by thread shard
  // and phase; apart from the fields above, which change rarely, and from
  // each other, so that pins on many threads do not share a line.
  PinWindow windows[kThreadShards];
};

EngineState& engine() {
  static EngineState state{mutexCreate(), nullptr, nullptr, nullptr, nullptr, {0}, {0}, {}};
  return state;
}

// Caller holds the configuration lock and has just stored a new `current`:
// returns once no pin can still be about to count itself on the old one.
void waitForPinsUnderWay(EngineState& e) {
  const unsigned old = e.pinPhase.load(std::memory_order_relaxed) & 1;
  e.pinPhase.store(old ^ 1);
  // The window is a few instructions with no wait in it; only a pin whose
  // thread was preempted inside it keeps an install here for longer.
  for (PinWindow& window : e.windows) {
    while (window.pinsTaking[old].load() != 0) std::this_thread::yield();
  }
}

// queltaCheckConfig runs on many request threads at once without the lock and
// moves the Config's next stat time; every access to it goes through here.
std::atomic_ref<int64_t> nextStatTime(Config* config) {
  static_assert(alignof(int64_t) >= std::atomic_ref<int64_t>::required_alignment);
  return std::atomic_ref<int64_t>(config->nextStatTime);
}

// A Config that is dead with no holder left, destroyed once the
// configuration lock has been let go: closing its idle app-server connections
// may wait on their sockets, which under a host that runs requests on fibers
// parks the request, and a lock held across that could block every other
// request of its thread. Declared before the lock's hold, so that it outlives it.
struct RetiredConfig {
  Config* config = nullptr;
  RetiredConfig() = default;
  RetiredConfig(const RetiredConfig&) = delete;
  RetiredConfig& operator=(const RetiredConfig&) = delete;
  ~RetiredConfig() {
    if (config == nullptr) return;
    QX_LOG(DEBUG, "qx_common: Destroying a retired config");
    configDestroy(config);
  }
};

// Caller holds the configuration lock. `who` names the operation in the log.
void installLocked(EngineState& e, Config* config, const char* who, RetiredConfig* retired) {
  Config* old = e.current.load(std::memory_order_relaxed);
  if (old == config) return;
  // Seen on the status page; written before any request can see the Config.
  static int64_t installs = 0;
  if (config != nullptr) {
    config->loadTime = static_cast<int64_t>(std::time(nullptr));
    config->generation = ++installs;
  }
  e.current.store(config);
  if (old == nullptr) return;
  waitForPinsUnderWay(e);
  QX_LOG(DEBUG, "qx_common: %s: Setting old config to dead", who);
  if (configSetDead(old) == 0) {
    QX_LOG(DEBUG, "qx_common: %s: Destroying old config", who);
    retired->config = old;
  }
}

void writeBanner(const char* webServerName) {
  Logger* l = logGetCurrent();
  logAtLevel(LOG_PLUGIN, l, "Plugins loaded.");
  logAtLevel(LOG_PLUGIN, l, "--------------------System Information-----------------------");
  char version[64];
  queltaFormatBuildVersion(kProductVersion, kBuildLabel, version, sizeof version);
  logAtLevel(LOG_PLUGIN, l, "Bld version: %s", version);
  logAtLevel(LOG_PLUGIN, l, "Bld date: %s, %s", __DATE__, __TIME__);
  logAtLevel(LOG_PLUGIN, l, "Webserver: %s", webServerName != nullptr ? webServerName : "");
  logAtLevel(LOG_PLUGIN, l, "OS : %s %d bit ", kOsName, static_cast<int>(sizeof(void*) * 8));
  char host[256];
  logAtLevel(LOG_PLUGIN, l, "Hostname = %s", osComputerName(host, sizeof host) ? host : "[COULD NOT GET HOST]");
  OsVersion os{};
  if (osGetVersion(&os)) logAtLevel(LOG_PLUGIN, l, "OS version %d.%d, build %d, '%s'", os.major, os.minor, os.build, os.text);
  logAtLevel(LOG_PLUGIN, l, "--------------------------------------------------------------");
}

void reportToConsole(const char* toStderr, const char* toStdout, const char* fileName) {
  std::fprintf(stderr, toStderr, fileName);
  std::fprintf(stdout, toStdout, fileName);
}

// queltaUpdateConfig, and with force the file is parsed even when its
// modification time is the one seen last. What the installed Config changes
// goes to *changes (left empty when this call installed none).
int loadConfig(bool force, std::string* changes) {
  QX_LOG(DEBUG, "qx_common: queltaUpdateConfig: begin updating configuration");
  EngineState& e = engine();
  RetiredConfig retired;
  MutexHold hold(e.configLock);
  const char* fileName = e.configFileName != nullptr ? e.configFileName : "";
  int64_t modTime = 0;
  if (e.configFileName == nullptr || !osFileModTime(e.configFileName, &modTime)) {
    QX_LOG(ERROR, "qx_common: queltaUpdateConfig: Failed to stat plugin config file: %s", fileName);
    reportToConsole("qx_common: queltaUpdateConfig: Failed to stat plugin config file: %s\n",
                    "qx_common: queltaUpdateConfig: Failed to stat plugin config file for %s\n", fileName);
    return 3;
  }
  if (!force && modTime == e.lastModTime.load(std::memory_order_relaxed) &&
      e.current.load(std::memory_order_relaxed) != nullptr) {
    QX_LOG(DEBUG, "qx_common: queltaUpdateConfig: plug-in config not modified");
    return 0;
  }
  if (modTime != e.lastModTime.load(std::memory_order_relaxed)) {
    // Recorded before parsing: a file that fails is not read again until
    // it changes once more.
    QX_LOG(DEBUG, "qx_common: queltaUpdateConfig: Setting the last mod time");
    e.lastModTime.store(modTime, std::memory_order_relaxed);
  }
  ConfigParser* parser = configParserCreate(fileName);
  if (parser == nullptr) {
    QX_LOG(ERROR, "qx_common: queltaUpdateConfig: Failed to create the parser object for %s", fileName);
    reportToConsole("qx_common: queltaUpdateConfig: Failed parsing the plugin config file for %s\n",
                    "qx_common: queltaUpdateConfig: Failed parsing the plugin config file for %s\n", fileName);
    return 3;
  }
  if (!configParserParse(parser)) {
    const int status = configParserGetStatus(parser);
    QX_LOG(ERROR, "qx_common: queltaUpdateConfig: Failed parsing plugin config file:");
    std::fputs("qx_common: queltaUpdateConfig: Failed parsing the plugin config file\n", stderr);
    std::fputs("qx_common: queltaUpdateConfig: Failed parsing the plugin config file\n", stdout);
    configParserDestroy(parser, 1);
    return status;
  }
  Config* config = configParserGetConfig(parser);
  configParserDestroy(parser, 0);
  // Described before the old Config can go with the install.
  if (changes != nullptr) *changes = configDescribeChanges(e.current.load(std::memory_order_relaxed), config);
  installLocked(e, config, "queltaUpdateConfig", &retired);
  // Every load decides afresh: ESI's handler, or the default one when ESI
  // is off for this Config.
  e.handler.store(esiInitialize(config, logGetCurrent()->level), std::memory_order_release);
  QX_LOG(DEBUG, "qx_common: queltaUpdateConfig: Updated configuration");
  return 0;
}

// The outcome of a reload, written as `who`: success at PLUGIN level with
// what changed, failure as an ERROR that the console gets too.
void reportReload(const char* who, int status, const std::string& changes) {
  if (status != 0) {
    QX_LOG(ERROR, "qx_common: %s: Config reloading FAILED; using old config", who);
    std::fprintf(stderr, "qx_common: %s: Config reloading FAILED; using old config\n", who);
    std::fprintf(stdout, "qx_common: %s: Config reloading FAILED; using old config\n", who);
    return;
  }
  Logger* l = logGetCurrent();
  if (changes.empty()) {
    logAtLevel(LOG_PLUGIN, l, "qx_common: %s: Config was successfully reloaded", who);
  } else {
    logAtLevel(LOG_PLUGIN, l, "qx_common: %s: Config was successfully reloaded: %s", who, changes.c_str());
  }
}

}  // namespace

int queltaFormatBuildVersion(const char* productVersion, const char* buildLabel, char* out, size_t size) {
  const char* cf = buildLabel != nullptr ? std::strstr(buildLabel, "cf") : nullptr;
  int n;
  if (cf == nullptr) {
    n = std::snprintf(out, size, "%s", productVersion);
  } else {
    const char* fixPack = cf + 2;
    if (fixPack[0] == '0') ++fixPack;
    const int digits = fixPack == cf + 2 ? 2 : 1;
    n = std::snprintf(out, size, "%s.%.*s", productVersion, digits, fixPack);
  }
  return n >= 0 && static_cast<size_t>(n) < size ? 1 : 0;
}

int queltaInit(const QueltaStartArgs* startArgs) {
  QX_LOG(DEBUG, "qx_common: queltaInit: Initializing Quelta Plug-in");
  if (startArgs == nullptr || startArgs->configFile == nullptr) {
    QX_LOG(ERROR, "qx_common: queltaInit: no configuration filename specified");
    return 4;
  }
  EngineState& e = engine();
  char* name = strdup(startArgs->configFile);
  if (name == nullptr) {
    QX_LOG(ERROR, "qx_common: queltaInit: strdup() of config file failed");
    return 3;
  }
  std::free(e.configFileName);
  e.configFileName = name;
  // Locks are made once and kept: another thread may be waiting on one, so
  // an existing lock is never destroyed and replaced.
  if (e.configLock == nullptr) e.configLock = mutexCreate();
  if (e.configLock == nullptr) {
    QX_LOG(ERROR, "qx_common: queltaInit: Failed to create the config mutex");
    return 5;
  }
  if (e.reqMetricsLock == nullptr) e.reqMetricsLock = mutexCreate();
  if (e.reqMetricsLock == nullptr) {
    QX_LOG(ERROR, "qx_common: queltaInit: Failed to create the reqMetrics mutex");
    return 5;
  }
  // The start always reads the file named now, whatever was seen before.
  e.lastModTime.store(0, std::memory_order_relaxed);
  const int rc = queltaUpdateConfig();
  if (rc != 0) {
    QX_LOG(ERROR, "qx_common: queltaInit: Failed to load the config file");
    return rc;
  }
  writeBanner(startArgs->webServerName);
  return 0;
}

const char* queltaGetConfigFileName() {
  const char* name = engine().configFileName;
  return name != nullptr ? name : "";
}

int queltaUpdateConfig() { return loadConfig(false, nullptr); }

int queltaReloadChangedConfig(const char* who) {
  std::string changes;
  const int status = loadConfig(false, &changes);
  reportReload(who, status, changes);
  return status;
}

int queltaReloadNow() {
  std::string changes;
  const int status = loadConfig(true, &changes);
  reportReload("queltaReloadNow", status, changes);
  return status;
}

int queltaCheckConfig(RequestInfo* info, Config* config) {
  if (info == nullptr || config == nullptr) return 0;
  const int interval = configGetRefreshInterval(config);
  if (interval == -1) {
    QX_LOG(DEBUG, "qx_common:queltaCheckConfig: Config refresh disabled");
    return 0;
  }
  const int64_t next = nextStatTime(config).load(std::memory_order_relaxed);
  QX_LOG(DEBUG, "qx_common: queltaCheckConfig: Current time is %lld, next stat time is %lld",
         static_cast<long long>(info->requestTime), static_cast<long long>(next));
  if (info->requestTime <= next) return 0;
  EngineState& e = engine();
  int64_t modTime = 0;
  if (!osFileModTime(e.configFileName, &modTime)) {
    // Reloading would fail the same way on every request; the current
    // Config stays and the file is looked at again an interval later.
    QX_LOG(ERROR, "qx_common: queltaCheckConfig: Failed to stat plugin config file: %s; keeping the current config",
           e.configFileName != nullptr ? e.configFileName : "");
    nextStatTime(config).store(info->requestTime + interval, std::memory_order_relaxed);
    return 0;
  }
  const int64_t lastModTime = e.lastModTime.load(std::memory_order_relaxed);
  QX_LOG(DEBUG, "qx_common: queltaCheckConfig: Latest config time is %lld, lastModTime is %lld",
         static_cast<long long>(modTime), static_cast<long long>(lastModTime));
  if (modTime != lastModTime) {
    QX_LOG(DEBUG, "qx_common: queltaConfigCheckConfig: New config detected");
    return 1;
  }
  nextStatTime(config).store(info->requestTime + interval, std::memory_order_relaxed);
  return 0;
}

Config* queltaGetConfig() {
  EngineState& e = engine();
  const unsigned phase = e.pinPhase.load() & 1;
  const int shard = threadShard();
  std::atomic<int64_t>& window = e.windows[shard].pinsTaking[phase];
  window.fetch_add(1);
  Config* config = e.current.load();
  if (config != nullptr) configIncRefCountInShard(config, shard);
  // Release: an install that sees the window empty also sees the count.
  window.fetch_sub(1, std::memory_order_release);
  return config;
}

int queltaReleaseConfig(Config* config) {
  if (config == nullptr) return 1;
  int dead = 0;
  const int left = configDecRefCount(config, &dead);
  if (dead) {
    QX_LOG(DEBUG, "qx_common: queltaReleaseConfig: Dead config detected");
    if (left == 0) {
      QX_LOG(DEBUG, "qx_common: queltaReleaseConfig: Destroying config");
      configDestroy(config);  // no lock is held here
    }
  }
  return 1;
}

void queltaSetCurrentConfig(Config* config) {
  EngineState& e = engine();
  RetiredConfig retired;
  MutexHold hold(e.configLock);
  installLocked(e, config, "queltaSetCurrentConfig", &retired);
}

QueltaRequestHandler queltaGetRequestHandler() { return engine().handler.load(std::memory_order_acquire); }

Mutex* queltaGetReqMetricsLock() { return engine().reqMetricsLock; }

int GetIISErrorLocation(char* buffer, size_t* size) {
  if (size == nullptr) return 0;
  RegistryKey* key = registryOpenKey(kRegistryKey);
  if (key == nullptr) {
    // No key means no error-page directory was configured, which is no fault.
    QX_LOG(DEBUG, "qx_common: GetIISErrorLocation: Failed to open registry: %s", kRegistryKey);
    return 0;
  }
  size_t needed = 0;
  const int rc = registryQueryString(key, kErrorLocationValue, nullptr, &needed);
  if (rc != kRegistrySuccess) {
    QX_LOG(DEBUG, "qx_common: GetIISErrorLocation: Failed to get keysize of %s, rc=%d", kErrorLocationValue, rc);
    registryCloseKey(key);
    return 0;
  }
  if (buffer == nullptr) {
    *size = needed;
    QX_LOG(DEBUG, "qx_common: GetIISErrorLocation: return key size %d.", static_cast<int>(needed));
    registryCloseKey(key);
    return 1;
  }
  if (registryQueryString(key, kErrorLocationValue, buffer, size) != kRegistrySuccess) {
    QX_LOG(ERROR, "qx_common: GetIISErrorLocation: Failed to read the key: %s", kErrorLocationValue);
    registryCloseKey(key);
    return 0;
  }
  registryCloseKey(key);
  return 1;
}
