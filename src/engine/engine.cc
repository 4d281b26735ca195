#include "engine/engine.h"

#include "config/config.h"
#include "foundation/log.h"
#include "foundation/os.h"

namespace {

struct EngineState {
  Mutex* configLock;
  Config* current;  // guarded by configLock
};

// Created on first use and never torn down: request threads may still be
// running when the process ends.
EngineState& engine() {
  static EngineState state{mutexCreate(), nullptr};
  return state;
}

// Caller holds the configuration lock.
void installLocked(EngineState& e, Config* config) {
  Config* old = e.current;
  e.current = config;
  if (old == nullptr || old == config) return;
  if (Logger* l = logFor(LOG_DEBUG)) logDebug(l, "qx_common: queltaSetCurrentConfig: Setting old config to dead");
  configSetDead(old);
  if (configGetRefCount(old) == 0) {
    if (Logger* l = logFor(LOG_DEBUG)) logDebug(l, "qx_common: queltaSetCurrentConfig: Destroying old config");
    configDestroy(old);
  }
}

}  // namespace

Config* queltaGetConfig() {
  EngineState& e = engine();
  MutexHold hold(e.configLock);
  if (e.current != nullptr) configIncRefCount(e.current);
  return e.current;
}

int queltaReleaseConfig(Config* config) {
  if (config == nullptr) return 1;
  EngineState& e = engine();
  MutexHold hold(e.configLock);
  configDecRefCount(config);
  if (configIsDead(config)) {
    if (Logger* l = logFor(LOG_DEBUG)) logDebug(l, "qx_common: queltaReleaseConfig: Dead config detected");
    if (configGetRefCount(config) == 0) {
      if (Logger* l = logFor(LOG_DEBUG)) logDebug(l, "qx_common: queltaReleaseConfig: Destroying config");
      configDestroy(config);
    }
  }
  return 1;
}

void queltaSetCurrentConfig(Config* config) {
  EngineState& e = engine();
  MutexHold hold(e.configLock);
  installLocked(e, config);
}

// The file check and the reload arrive with the configuration file reader.
int queltaCheckConfig(RequestInfo*, Config*) { return 0; }

int queltaUpdateConfig() { return 0; }
