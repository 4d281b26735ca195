#include "support/stalled_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

StalledListener::StalledListener() {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // A backlog of 0 holds one connection; once it is taken, the kernel drops
  // every further SYN instead of refusing it.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 0) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    return;
  filler_ = socket(AF_INET, SOCK_STREAM, 0);
  if (filler_ < 0 || connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  port_ = ntohs(addr.sin_port);
}

StalledListener::~StalledListener() {
  if (filler_ >= 0) close(filler_);
  if (listener_ >= 0) close(listener_);
}
