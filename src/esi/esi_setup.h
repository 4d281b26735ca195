// Switching the ESI processor on and off from the configuration, and its
// per-request entry point. esiInitialize runs on the thread that loads a
// configuration, inside the engine's configuration lock, while requests go
// on: a page keeps the settings it started with (a snapshot it holds) and the
// cached responses it took (references it holds), so a reload that changes a
// setting or switches ESI off takes effect for the pages that start after it.
#pragma once

#include <cstdint>

struct Config;
struct EsiCallbacks;
struct QXRequest;

using EsiRequestHandler = int (*)(QXRequest*);

// The ESI settings of a configuration, with their defaults.
struct EsiConfigSettings {
  bool enable = true;
  int64_t maxCacheSizeKb = 1024;
  int maxIncludeDepth = 10;
  bool invalidationMonitor = false;
  bool passCookies = false;
  bool cacheidFull = false;
  const char* deviceName = "QX-ESI";  // into the Config's property
};

// Reads the settings from the Config's properties (the first of a name in
// the file counts), logging a WARNING for a bad value.
EsiConfigSettings esiReadSettings(const Config* config);
// The ESI log level for the plug-in's.
int esiLogLevelFor(int pluginLevel);

// esiHandleRequest when ESI is on and could be started, else null (the
// engine then uses its ordinary handler).
EsiRequestHandler esiInitialize(const Config* config, int logLevel);
// 0, or the first non-zero code of a step.
int esiInit(const char* deviceName, int maxIncludeDepth, int64_t maxCacheSizeBytes, bool monitorEnabled,
            int esiLogLevel, bool passCookies, const EsiCallbacks* callbacks, bool cacheidFull);
// Empties both caches (responses in use stay with the pages holding them).
void esiClean();
// One forwarded request: the page fetched (or taken from the cache), its
// includes resolved and the page written. An engine status: 0, -1 when the
// page's record cannot be made, else the failing step's (16 when the ESI
// mark-up could not be processed; nothing was written then).
int esiHandleRequest(QXRequest* request);
