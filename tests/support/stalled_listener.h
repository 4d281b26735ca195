// StalledListener: a loopback port whose listener's accept queue is full and
// never served, so that a connect to it is neither accepted nor refused and
// ends only by the caller's time-out. The destructor closes everything.
#pragma once

class StalledListener {
 public:
  StalledListener();
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;

  // False when the listener or the connection filling its queue failed.
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
};
