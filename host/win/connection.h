// One browser connection: its socket and the bytes received but not yet
// used, read with a bounded wait each time. Used by one thread only.
#pragma once

#include <cstddef>
#include <string>

#include "net.h"

namespace qrvwin {

struct Connection {
  Socket socket = kNoSocket;
  std::string peerAddress;
  int peerPort = 0;
  std::string localAddress;
  int localPort = 0;
  int timeoutMs = 30000;  // each wait for the browser
  std::string pending;    // received, not yet consumed
  size_t consumed = 0;    // of pending

  size_t available() const { return pending.size() - consumed; }
  const char* data() const { return pending.data() + consumed; }
  void consume(size_t n);
  // Receives more bytes into pending: > 0 their count, or kNetClosed,
  // kNetFailed, kNetTimedOut.
  long fill();
  bool send(const char* bytes, size_t size);
  bool send(const std::string& bytes) { return send(bytes.data(), bytes.size()); }
};

}  // namespace qrvwin
