// The accept loop and the connections: a thread per connection, each
// serving its requests one after the other (keep-alive), at most
// maxConnections at once. Stopping closes the listener, wakes every
// connection and waits a bounded time for them to end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "module.h"
#include "net.h"
#include "options.h"

namespace qrvwin {

class Server {
 public:
  Server(const Options* options, Module* module) : options_(options), module_(module) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool listen(std::string* error);
  // The port listened on (the one chosen for port 0).
  int port() const;
  // Accepts until shouldStop() says so, then stops the connections: false
  // when some did not end in time (their threads still use this object).
  bool run(bool (*shouldStop)());
  // The access log, one line per request; null: none.
  void setAccessLog(std::FILE* log) { accessLog_ = log; }

 private:
  void serve(Socket socket, std::string peerAddress, int peerPort);
  void logRequest(const std::string& line);

  const Options* options_;
  Module* module_;
  Socket listener_ = kNoSocket;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::condition_variable ended_;
  std::set<Socket> open_;  // guarded by lock_
  int active_ = 0;         // guarded by lock_
  std::FILE* accessLog_ = nullptr;
  std::mutex logLock_;
};

}  // namespace qrvwin
