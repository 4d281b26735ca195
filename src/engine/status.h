// The status page's view of one Config: its file, load time and generation,
// and for every server group and server the state and counters that the
// engine keeps anyway. Collected without any lock: the configured fields do
// not change after the Config was read, the rest are atomics read one by one,
// so a snapshot may mix values a moment apart but never blocks forwarding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Config;

struct StatusServer {
  std::string name;
  std::string cloneId;
  std::string role;                     // "primary", "backup" or "" when the group has no lists
  std::vector<std::string> transports;  // "http://host:port"
  std::string state;                    // "up", "weight 0", "down", "retry due", "retrying"
  bool up = true;
  int64_t markedDownSince = 0;          // seconds since the epoch; 0 while up
  int64_t retryAt = 0;                  // when a marked-down server may be tried again
  int configuredWeight = 0;
  int currentWeight = 0;
  int inUse = 0;
  int idle = 0;
  int limit = 0;                        // 0: no limit
  int64_t requests = 0;
  int64_t failures = 0;
  int64_t retries = 0;
  int64_t affinityRequests = 0;
  int64_t responseBytes = 0;
};

struct StatusGroup {
  std::string name;
  std::string loadBalance;
  int retryInterval = 0;
  std::vector<StatusServer> servers;  // file order
};

struct StatusSnapshot {
  std::string configFile;
  int64_t loadTime = 0;
  int64_t generation = 0;
  int64_t now = 0;
  std::vector<StatusGroup> groups;  // file order
};

// Fills *out for config at time now (seconds since the epoch). 0 for a null
// Config.
int statusCollect(const Config* config, const char* configFile, int64_t now, StatusSnapshot* out);
