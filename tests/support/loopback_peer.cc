/*
 * The builder methods only append steps to a script, which the thread made by start() plays over
 * one accepted connection. The script has to be complete before start(), because the thread walks
 * the same vector without a lock. Results are plain members written by that thread, and the join
 * in finish() is what makes them ready to read. Waits go through waitFor, which watches a pipe
 * beside the socket so that release() can end them.
 */
#include "support/loopback_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace {

// No step of a peer waits longer than this.
constexpr int kStepLimitMs = 10000;

}  // namespace

LoopbackPeer::LoopbackPeer(int receiveBuffer) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return;
  // Set before listen(), because the accepted socket inherits the size from the listener.
  if (receiveBuffer > 0) setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // getsockname replaces port 0 with the one the kernel chose. The pipe is made last, so on a
  // failure the listener is the only descriptor to close.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 4) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(listener_);
    listener_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
}

LoopbackPeer::~LoopbackPeer() {
  // Without the release, a hang would hold up the join until its limit. The descriptors are closed
  // after the join because the thread polls them.
  release();
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

LoopbackPeer& LoopbackPeer::send(std::string bytes) {
  script_.push_back({Step::kSend, std::move(bytes), 0});
  return *this;
}
LoopbackPeer& LoopbackPeer::read(size_t count) {
  script_.push_back({Step::kRead, {}, count});
  return *this;
}
LoopbackPeer& LoopbackPeer::readToEnd() {
  script_.push_back({Step::kReadToEnd, {}, 0});
  return *this;
}
LoopbackPeer& LoopbackPeer::pause(int milliseconds) {
  // A pause keeps its milliseconds in the step's count field.
  script_.push_back({Step::kPause, {}, static_cast<size_t>(milliseconds)});
  return *this;
}
LoopbackPeer& LoopbackPeer::hang() {
  script_.push_back({Step::kHang, {}, 0});
  return *this;
}
LoopbackPeer& LoopbackPeer::reset() {
  script_.push_back({Step::kReset, {}, 0});
  return *this;
}
LoopbackPeer& LoopbackPeer::close() {
  script_.push_back({Step::kClose, {}, 0});
  return *this;
}

bool LoopbackPeer::start() {
  if (listener_ < 0 || thread_.joinable()) return false;
  thread_ = std::thread([this] { run(); });
  return true;
}

// The kernel completes the connection from the listen backlog, so this can return before run() has
// accepted it.
QxSocket LoopbackPeer::connectClient() {
  SockAddress* list = nullptr;
  const std::string port = std::to_string(port_);
  if (sockResolve("127.0.0.1", port.c_str(), &list) != 0) return kInvalidSocket;
  QxSocket s = sockCreate(sockAddressFamily(list), sockAddressSocktype(list), sockAddressProtocol(list));
  if (s != kInvalidSocket && sockConnect(s, sockAddressData(list), sockAddressLength(list)) != 0) {
    sockClose(s);
    s = kInvalidSocket;
  }
  sockFreeAddresses(list);
  return s;
}

bool LoopbackPeer::finish() {
  if (!thread_.joinable()) return finished_;
  // The script bounds itself; join is safe once its steps are bounded.
  thread_.join();
  return finished_;
}

void LoopbackPeer::release() {
  // Nobody reads this byte back, so the pipe stays readable and later waits end at once too.
  if (wake_[1] >= 0) {
    const char b = 1;
    [[maybe_unused]] ssize_t n = write(wake_[1], &b, 1);
  }
}

// Waits for events on fd, or the wake pipe; false on a wake-up or the limit.
bool LoopbackPeer::waitFor(int fd, short events, int milliseconds) {
  pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd, events, 0}};
  // With fd at -1 only the pipe is watched, which turns the wait into a sleep that release() can
  // interrupt.
  const nfds_t count = fd >= 0 ? 2 : 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    // The time left is worked out again on each round, so interrupted polls do not stretch the
    // limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    const int rc = poll(p, count, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0 || (p[0].revents & POLLIN)) return false;
    return fd >= 0 && (p[1].revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

// One recv of at most limit bytes into received_; false at end or failure.
bool LoopbackPeer::readSome(int fd, size_t limit) {
  if (!waitFor(fd, POLLIN, kStepLimitMs)) return false;
  char buf[65536];
  const ssize_t n = recv(fd, buf, limit < sizeof buf ? limit : sizeof buf, 0);
  if (n <= 0) {
    // Only an orderly close by the client returns 0; a reset or a time-out leaves the flag alone.
    if (n == 0) sawClose_ = true;
    return false;
  }
  received_.append(buf, static_cast<size_t>(n));
  return true;
}

void LoopbackPeer::run() {
  int fd = -1;
  if (waitFor(listener_, POLLIN, kStepLimitMs)) fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  for (const Step& step : script_) {
    if (fd < 0) break;
    switch (step.kind) {
      case Step::kSend: {
        size_t sent = 0;
        while (sent < step.bytes.size()) {
          // A failed wait or send gives up the rest of these bytes, but the script goes on with
          // its next step.
          if (!waitFor(fd, POLLOUT, kStepLimitMs)) break;
          // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
          // that would end the test process.
          const ssize_t n = ::send(fd, step.bytes.data() + sent, step.bytes.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        break;
      }
      case Step::kRead: {
        // The target counts earlier reads as well: with 5 bytes held, read(10) stops at 15 and
        // leaves further bytes for the next step.
        const size_t target = received_.size() + step.count;
        while (received_.size() < target && readSome(fd, target - received_.size())) {
        }
        break;
      }
      case Step::kReadToEnd:
        while (readSome(fd, 65536)) {
        }
        break;
      case Step::kPause:
        waitFor(-1, 0, static_cast<int>(step.count));
        break;
      case Step::kHang:
        waitFor(-1, 0, kStepLimitMs);
        break;
      case Step::kReset: {
        // Lingering switched on with a time of 0 makes close() send an RST.
        linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
        fd = -1;
        break;
      }
      case Step::kClose:
        ::close(fd);
        fd = -1;
        break;
    }
  }
  if (fd >= 0) ::close(fd);
  // Reached only when a client was accepted, but also when steps were cut short by a time-out or
  // release().
  finished_ = true;
}
