// qrvhost-win's command line.
#pragma once

#include <cstdint>
#include <string>

namespace qrvwin {

struct Options {
  std::string module;
  std::string listenAddress = "127.0.0.1";
  int listenPort = 8080;
  std::string accessLog;  // empty: none
  std::string docroot;  // empty: no static files, every other request 404
  std::string serverSoftware = "qrvhost-win/1.0";
  int requestTimeoutSeconds = 30;  // each wait for the browser
  int idleTimeoutSeconds = 15;     // for the next request on a kept connection
  uint64_t maxBodyBytes = 64ull * 1024 * 1024;
  int maxConnections = 64;
};

extern const char kUsage[];

// False with the reason when the command line is not one; *help for --help.
bool optionsParse(int argc, char** argv, Options* options, bool* help, std::string* error);

}  // namespace qrvwin
