// The process-wide ESI settings and the ESI logging convention.
//
// esiUtilInit (and esiCacheidFullInit) run on the thread that loads a
// configuration while requests keep running, so the settings are published as
// one immutable snapshot: a reader that took a snapshot keeps valid strings
// however often they are replaced, and the snapshot is freed with its last
// holder. The scalars that every log call and cache id reads are also kept in
// atomics so that those paths take no lock.
//
// Logging: every ESI message is "ESI: " + operation + ": " + text. The caller
// tests the level first:
//
//   if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: esiFoo: ...");
#pragma once

#include <memory>
#include <string>

#include "esi/esi_callbacks.h"

enum EsiLogLevel {
  ESI_LOG_NONE = 0,
  ESI_LOG_ERROR = 1,
  ESI_LOG_WARNING = 2,
  ESI_LOG_STATS = 3,
  ESI_LOG_DETAIL = 4,
  ESI_LOG_DEBUG = 5,
  ESI_LOG_TRACE = 6,
};

struct EsiSettings {
  const EsiCallbacks* callbacks = nullptr;
  int logLevel = ESI_LOG_NONE;
  int maxIncludeDepth = 0;
  std::string deviceName;
  std::string capability;  // deviceName "=" "\"ESI/1.0+\"": the Surrogate-Capability value
  bool cacheidFull = false;
};

// Stores the callbacks, the log level and the include depth and replaces the
// device name and capability. 0, or -1 when the new snapshot cannot be made
// (the previous one then stays).
int esiUtilInit(const char* deviceName, int maxIncludeDepth, int logLevel, const EsiCallbacks* callbacks);
void esiCacheidFullInit(int flag);

// The current snapshot; null before the first esiUtilInit.
std::shared_ptr<const EsiSettings> esiSettingsGet();

const EsiCallbacks* esiGetCallbacks();
int esiGetLogLevel();
int esiGetMaxIncludeDepth();
int esiGetCacheidFull();
unsigned esiGetProcessId();

// The callbacks when a message of `level` is to be written, else null.
const EsiCallbacks* esiLogFor(int level);

// A string for a "%s" of a message: "null" for a null pointer.
inline const char* esiPrintable(const char* text) { return text != nullptr ? text : "null"; }

// One ESI message at LEVEL (ERROR, WARNING, STATS, DETAIL, DEBUG, TRACE)
// when the ESI level allows it; the arguments are evaluated only then.
#define ESI_SLOT_ERROR logError
#define ESI_SLOT_WARNING logWarning
#define ESI_SLOT_STATS logStats
#define ESI_SLOT_DETAIL logDetail
#define ESI_SLOT_DEBUG logDebug
#define ESI_SLOT_TRACE logTrace
#define ESI_LOG(LEVEL, ...)                                                             \
  do {                                                                                  \
    if (const EsiCallbacks* esiLogCb = esiLogFor(ESI_LOG_##LEVEL)) esiLogCb->ESI_SLOT_##LEVEL(__VA_ARGS__); \
  } while (0)
