// What every request of the server shares: the options, the loaded module and
// the access log. Set up before the first request and read-only while requests
// run, except `stopping`, which only ever goes from false to true.
#pragma once

#include <atomic>

#include "access_log.h"
#include "module.h"
#include "options.h"

namespace qrvhost {

struct HostContext {
  HostOptions options;
  IsapiModule module;
  AccessLog* accessLog = nullptr;  // null: no access log
  std::string docrootReal;         // the document root with links resolved; empty: none
  std::atomic<bool> stopping{false};
};

inline int requestTimeoutMs(const HostContext* host) { return host->options.requestTimeoutSeconds * 1000; }

}  // namespace qrvhost
