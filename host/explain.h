// qrvhost --explain: what the module would do with one request, without
// forwarding it. The configuration is read with the engine's own parser and
// the request goes through the engine's own route choice and affinity
// parsing; load balancing is only looked at, never picked from. The Config is
// this process's own reading, so the servers' state is that of a module just
// started with it: a running qrvhost's marked-down servers are not seen.
#pragma once

#include <string>
#include <vector>

struct ExplainRequest {
  std::string config;               // configuration file
  std::string url;                  // "/path?query" or "http[s]://host[:port]/path?query"
  std::vector<std::string> headers; // "Name: value"
  bool secure = false;              // arrived over TLS
  std::string client;               // the client's address, shown only
  bool json = false;
};

// Prints the explanation on standard output (diagnostics of the reading on
// standard error). Returns 0 when a route takes the request, 1 when none
// does, 2 when the configuration does not load or has errors.
int explainRequest(const ExplainRequest& request);
