// Engine statuses: the result of every engine operation, passed upward
// unchanged, each layer logging its own failure once. The web-server adapter
// turns the final one into the browser's answer.
#pragma once

enum EngineStatus : int {
  kStatusOk = 0,
  kStatusNoRoute = 1,              // 500
  kStatusServerFailed = 2,         // the server is marked down; another is tried
  kStatusNoMemory = 3,             // also: the configuration cannot be examined or parsed
  kStatusNoServer = 4,             // no server or transport; no configuration file name
  kStatusNoSocket = 5,             // no socket or lock could be created
  kStatusBadRequest = 6,           // 400
  kStatusBrowserFailed = 7,        // the browser has gone; never logged as an error
  kStatusServerBusy = 8,           // 503
  kStatusTooLarge = 9,             // 413
  kStatusNoAnswer = 10,            // not marked down; another server is tried
  kStatusCannotResend = 11,
  kStatusUntrustedProxy = 12,      // 305
  kStatusCannotResendMarkDown = 13,
  kStatusIOTimeout = 14,           // 504
  kStatusIOTimeoutMarkDown = 15,   // 504
  kStatusBadAnswer = 16,           // 502: the server answered with something that is not HTTP; not marked down
  kStatusPartitionTable = 23,      // internal
  kStatusNoPartitionTable = 24,    // internal
  kStatusAffinityInternal = 25,    // internal, becomes 2
  kStatusBusyMarkDown = 26,        // internal: the 503 goes to the browser, recorded as 2 (marked down)
};

// The outcomes that mark a server down when recorded on it.
inline bool statusMarksServerDown(int status) {
  return status == kStatusServerFailed || status == kStatusCannotResendMarkDown || status == kStatusIOTimeoutMarkDown;
}
