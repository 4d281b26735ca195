#include "notify.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace qrvhost {

namespace {

void send(const std::string& state) {
  // Read once, by the first notice (before the workers start): a reload may
  // set PATH on another thread later, and getenv must not run beside that.
  static const std::string socketName = getenv("NOTIFY_SOCKET") != nullptr ? getenv("NOTIFY_SOCKET") : "";
  const char* name = socketName.c_str();
  if (name[0] != '/' && name[0] != '@') return;
  struct sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(name);
  if (length >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, name, length);
  if (name[0] == '@') address.sun_path[0] = '\0';  // an abstract socket
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Nobody may wait on the service manager: a lost notice costs it a
  // time-out, a blocked sender would cost every signal after it.
  sendto(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
  close(fd);
}

}  // namespace

void notifyReady() { send("READY=1"); }

void notifyReloading() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long micros = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(micros));
}

void notifyStopping() { send("STOPPING=1"); }

}  // namespace qrvhost
