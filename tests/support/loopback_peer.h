// LoopbackPeer: a scripted TCP peer on 127.0.0.1 for socket tests. It listens
// on an ephemeral port, accepts one connection and plays its script on its
// own thread; every wait of the peer is bounded, and the destructor ends a
// hang and joins the thread.
#pragma once

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

class LoopbackPeer {
 public:
  // receiveBuffer above 0 shrinks the accepted socket's receive buffer, so
  // that a peer that does not read soon makes the client's writes block.
  explicit LoopbackPeer(int receiveBuffer = 0);
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  // Script steps, played in order after start().
  LoopbackPeer& send(std::string bytes);
  LoopbackPeer& read(size_t count);  // exactly count bytes, or until the client closes
  LoopbackPeer& readToEnd();         // until the client closes its side
  LoopbackPeer& pause(int milliseconds);
  LoopbackPeer& hang();              // neither reads nor sends until released
  LoopbackPeer& reset();             // aborts the connection (RST)
  LoopbackPeer& close();

  // Accepts one connection and plays the script; the connection is closed at
  // the end. False when the peer could not listen.
  bool start();
  int port() const { return port_; }
  // A blocking socket connected to the peer, or kInvalidSocket.
  QxSocket connectClient();
  // Waits (bounded) for the script to end; true when it did.
  bool finish();
  // Ends a hang and cuts every later wait of the peer short.
  void release();
  // What the read steps received; valid after finish().
  const std::string& received() const { return received_; }
  // True when some read step saw the client close its side.
  bool sawClientClose() const { return sawClose_; }

 private:
  struct Step {
    enum Kind { kSend, kRead, kReadToEnd, kPause, kHang, kReset, kClose } kind;
    std::string bytes;
    size_t count;
  };
  void run();
  bool waitFor(int fd, short events, int milliseconds);
  bool readSome(int fd, size_t limit);

  std::vector<Step> script_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::string received_;
  bool sawClose_ = false;
  bool finished_ = false;
};
