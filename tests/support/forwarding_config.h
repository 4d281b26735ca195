// ForwardingConfig: a configuration file that routes every request to one
// server group of app servers on 127.0.0.1, loaded as the engine's current
// Config. Reload is off. The destructor leaves no Config installed.
#pragma once

#include <string>
#include <vector>

#include "support/temp_file.h"

struct BackendSpec {
  int port;
  std::string attributes;  // extra Server attributes
  std::string transportAttributes;
};

class ForwardingConfig {
 public:
  // groupAttributes go on the ServerCluster, configAttributes on Config;
  // extra is placed inside Config (a TrustedProxyGroup, for example).
  ForwardingConfig(const std::vector<BackendSpec>& servers, const std::string& groupAttributes = "",
                   const std::string& configAttributes = "", const std::string& extra = "");
  ~ForwardingConfig();
  // The engine status of loading it.
  int status() const { return status_; }

 private:
  TempFile file_;
  int status_ = -1;
};
