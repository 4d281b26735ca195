// AppServer: one tests/peers/appserver.py process on 127.0.0.1, started with
// the given extra flags and stopped (SIGTERM, then SIGKILL) by the destructor.
// Its JSONL request log is read back with requests(). Also freeLoopbackPort()
// for a port nobody listens on. Every wait here is bounded.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/scratch_dir.h"

class AppServer {
 public:
  // port 0 picks a free one.
  explicit AppServer(const std::string& name, std::vector<std::string> flags = {}, int port = 0);
  ~AppServer();
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& name() const { return name_; }
  // The log lines of answered requests so far ("kind": "request"), waiting
  // (bounded) until at least `atLeast` are there.
  std::vector<std::string> requests(size_t atLeast = 0) const;

 private:
  std::string name_;
  ScratchDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A loopback port that was free a moment ago: connections to it are refused.
int freeLoopbackPort();

// The integer after "\"field\": " in a JSON log line, or -1.
long jsonNumber(const std::string& line, const std::string& field);
// The text of a string field in a JSON log line (escapes kept), or "".
std::string jsonString(const std::string& line, const std::string& field);
