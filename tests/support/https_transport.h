// An HTTPS transport as a configuration would define it, for the TLS tests.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/transport.h"

struct TransportDeleter {
  void operator()(Transport* t) const { transportDestroy(t); }
};
using TransportPtr = std::unique_ptr<Transport, TransportDeleter>;

// Property name and value pairs, added in their order.
using Properties = std::vector<std::pair<std::string, std::string>>;

TransportPtr httpsTransport(const std::string& host, int port, const Properties& properties);
