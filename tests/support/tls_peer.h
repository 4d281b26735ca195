// TlsPeer: tests/peers/tls_echo.py as a child process listening on
// 127.0.0.1, one port per named endpoint (TLS with a given certificate, plain
// HTTP, or a peer that never answers). Startup waits at most 10 s; the
// destructor closes the peer's standard input, which ends it, and reaps it.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "platform/socket.h"

struct TlsEndpoint {
  std::string name;
  std::string kind;  // "tls", "plain" or "stall"
  std::string cert;  // tls only
  std::string key;
};

class TlsPeer {
 public:
  // clientCa: the CA that client certificates are verified against.
  TlsPeer(const std::vector<TlsEndpoint>& endpoints, const std::string& clientCa);
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  bool ok() const { return !ports_.empty(); }
  int port(const std::string& name) const;

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::map<std::string, int> ports_;
};

// A blocking socket connected to 127.0.0.1:port, or kInvalidSocket.
QxSocket connectLoopback(int port);
