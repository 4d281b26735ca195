// The engine's process-wide state: the configuration file's name, the current
// Config, the file's last modification time, the engine's locks and the
// per-request handler. The configuration lock serialises installs and whole
// reloads; pinning and releasing a Config and reading the handler take no
// lock. A request pins the current Config once, at its start, for its whole
// life; a replaced Config dies with its last holder. Nothing here is ever
// torn down.
#pragma once

#include <cstddef>

struct Config;
struct Mutex;
struct QXRequest;
struct RequestInfo;

struct QueltaStartArgs {
  const char* configFile;
  const char* webServerName;  // for the banner, "IIS" from the filter
};

// Runs one forwarded request; returns an engine status.
using QueltaRequestHandler = int (*)(QXRequest*);

// Starts the engine: 0, or 4 without a file name, 3 without memory, 5 when a
// lock cannot be created, else the status of the first load. Writes the
// system-information banner after a successful load.
int queltaInit(const QueltaStartArgs* startArgs);

// The configuration file queltaInit was given; "" before.
const char* queltaGetConfigFileName();

// The current Config with its reference count raised, or null before any
// Config was installed. Lock-free; safe against any number of installs.
Config* queltaGetConfig();
// Drops one reference and destroys the Config when it is dead and no longer
// pinned. Null is accepted. Always 1.
int queltaReleaseConfig(Config* config);
// Makes config current. The one it replaces is marked dead and destroyed
// now if nobody pins it, else by its last queltaReleaseConfig.
void queltaSetCurrentConfig(Config* config);
// 1 when the configuration file's modification time differs from the one
// seen last; examines the file at most once per refresh interval per Config.
// Takes no lock.
int queltaCheckConfig(RequestInfo* info, Config* config);
// Re-reads the configuration file when it changed: 0 when the current Config
// is up to date, 3 when the file cannot be examined or no parser can be made,
// else the parser's status (the current Config then stays).
int queltaUpdateConfig();
// The reload that a request starts once queltaCheckConfig found the file
// changed: queltaUpdateConfig, then "qx_common: <who>: Config was
// successfully reloaded: <what changed>" at PLUGIN level, or the ERROR
// "qx_common: <who>: Config reloading FAILED; using old config", which also
// goes to standard error and output. Returns queltaUpdateConfig's status.
// The caller holds no pinned Config: the reload may destroy the one it had.
int queltaReloadChangedConfig(const char* who);
// The reload an operator asks for: the file is parsed even when its
// modification time is the one seen last, and reported as above under the
// name queltaReloadNow.
int queltaReloadNow();

// The handler of forwarded requests installed at the last successful load
// (the ESI handler), or null for the default one, queltaRequestHandler in
// engine/lifecycle.cc. Read it once per request.
QueltaRequestHandler queltaGetRequestHandler();
// The lock that request metrics count requests under; created by queltaInit.
Mutex* queltaGetReqMetricsLock();

// Reads the error-page directory from the registry. Without a buffer, stores
// the value's size in bytes (terminator included) in *size; with one, reads
// the value into it, *size giving its capacity on entry and the bytes read on
// return. 1 on success, 0 on failure.
int GetIISErrorLocation(char* buffer, size_t* size);

// The banner's version text: "<version>.<fix pack>" when buildLabel holds
// "cf" followed by the fix-pack digits (a leading '0' dropped), else the
// version alone. Always terminated; false when it does not fit.
int queltaFormatBuildVersion(const char* productVersion, const char* buildLabel, char* out, size_t size);
