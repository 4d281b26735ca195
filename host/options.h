// The command line of qrvhost: what to load, where to listen, and the limits
// that protect the server from its clients. Parsed once at start; read-only
// afterwards, so every thread may read it without a lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qrvhost {

struct ListenAddress {
  std::string host;  // numeric address or name, without brackets
  uint16_t port;     // 0: any free port (the bound one is printed)
};

struct HostOptions {
  std::string modulePath;  // empty: serve files only
  std::string checkConfig; // set: check this configuration file and exit
  bool checkStrict = false; // --check fails on warnings too
  std::string explainConfig;  // set: explain explainUrl on this configuration and exit
  std::string explainUrl;
  std::vector<std::string> explainHeaders;  // "Name: value"
  bool explainSecure = false;
  std::string explainClient;
  bool explainJson = false;
  std::vector<ListenAddress> listen;
  std::vector<ListenAddress> tlsListen;  // browsers speak TLS here, with tlsCert and tlsKey
  std::string tlsCert;                   // PEM certificate (chain) of the TLS listeners
  std::string tlsKey;                    // PEM private key of tlsCert
  std::string tlsClientCa;               // set: browsers may present a client certificate this CA signed
  std::string registryFile;
  std::string docroot;  // empty: no files are served
  int threads = 0;      // 0: one per CPU the process may run on
  std::string accessLog;
  std::string accessLogFields;  // empty: the default fields
  std::string serverSoftware = "qrvhost/1.0";
  size_t maxRequestLineBytes = 8 * 1024;  // longer: 414
  size_t maxHeaderBytes = 16 * 1024;      // header section larger: 431
  uint64_t maxBodyBytes = 30000000;       // larger: 413; 0 means no limit
  int idleTimeoutSeconds = 60;            // a kept-alive connection waiting for its next request
  int requestTimeoutSeconds = 30;         // each wait for the rest of a request, or for the client to take the response
  // A request body gets 408 once the time spent waiting for it passes
  // bodyTimeoutSeconds, or once it is requestTimeoutSeconds behind a body
  // that came at bodyMinRate. 0 turns either off.
  int bodyTimeoutSeconds = 300;
  uint64_t bodyMinRate = 500;             // bytes per second
};

// Outcome of optionsParse.
enum OptionsResult { kOptionsRun, kOptionsHelp, kOptionsVersion, kOptionsError };

// Fills options from argv. On kOptionsError, error says why (one line).
OptionsResult optionsParse(int argc, char** argv, HostOptions* options, std::string* error);
// The --help text.
const char* optionsUsage();
// The --version line: "qrvhost <version>".
const char* optionsVersion();
// "host:port", with brackets around an IPv6 host.
std::string optionsAddressText(const std::string& host, unsigned port);

}  // namespace qrvhost
