#include "relay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "exchange.h"
#include "host_context.h"
#include "platform/host_fiber.h"

namespace qrvhost {

namespace {

// Large enough for a 100 KiB body in one pass; a pipe the system keeps
// smaller (the user's pipe memory is limited) still works, in more rounds.
constexpr int kPipeBytes = 128 * 1024;
// Empty pipes a worker keeps; fibers relaying at once beyond that make and
// close their own.
constexpr size_t kSparePipes = 8;

struct Pipe {
  int readEnd = -1;
  int writeEnd = -1;
  size_t capacity = 0;
};

void closePipe(const Pipe& pipe) {
  close(pipe.readEnd);
  close(pipe.writeEnd);
}

struct PipeShelf {
  std::vector<Pipe> spare;
  ~PipeShelf() {
    for (const Pipe& pipe : spare) closePipe(pipe);
  }
};

thread_local PipeShelf t_pipes;

// One pipe for one relay: from the worker's shelf or new, and back on the
// shelf only when it is empty.
class PipeLoan {
 public:
  PipeLoan() {
    if (!t_pipes.spare.empty()) {
      pipe_ = t_pipes.spare.back();
      t_pipes.spare.pop_back();
      return;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    pipe_.readEnd = ends[0];
    pipe_.writeEnd = ends[1];
    fcntl(ends[1], F_SETPIPE_SZ, kPipeBytes);
    const int size = fcntl(ends[1], F_GETPIPE_SZ);
    pipe_.capacity = size > 0 ? static_cast<size_t>(size) : 4096;
  }
  ~PipeLoan() {
    if (pipe_.readEnd < 0) return;
    if (held == 0 && t_pipes.spare.size() < kSparePipes) {
      t_pipes.spare.push_back(pipe_);
    } else {
      closePipe(pipe_);
    }
  }
  PipeLoan(const PipeLoan&) = delete;
  PipeLoan& operator=(const PipeLoan&) = delete;

  bool usable() const { return pipe_.readEnd >= 0; }
  const Pipe& pipe() const { return pipe_; }

  size_t held = 0;  // bytes in the pipe

 private:
  Pipe pipe_;
};

// Waits for the app server's socket to have input: parked on the worker's
// loop (through its watch when it has one), else in poll. 1 ready, 0 timed
// out, -1 failed.
int waitSource(const QRV_SOCKET_RELAY& relay, int timeoutMs) {
  short revents = 0;
  const int rc = relay.qwWatchToken != 0
                     ? QrvHostWaitWatched(relay.hSocket, relay.qwWatchToken, POLLIN, timeoutMs, &revents)
                     : QrvHostWaitSocket(relay.hSocket, POLLIN, timeoutMs, &revents);
  if (rc != kHostWaitUnavailable) return rc;
  const int64_t deadline = timeoutMs < 0 ? -1 : nowMs() + timeoutMs;
  for (;;) {
    int64_t left = deadline < 0 ? -1 : deadline - nowMs();
    if (deadline >= 0 && left < 0) left = 0;
    struct pollfd p = {relay.hSocket, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

BOOL refuse() {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL sourceFailed(QRV_SOCKET_RELAY* relay, DWORD error) {
  relay->fSourceFailed = TRUE;
  SetLastError(error);
  return FALSE;
}

BOOL browserFailed(Response* response, DWORD error) {
  response->failed = true;
  SetLastError(error);
  return FALSE;
}

}  // namespace

bool relayOffered(const Exchange* exchange) { return exchange->connection->tls == nullptr; }

BOOL relayFromSocket(Exchange* exchange, QRV_SOCKET_RELAY* relay) {
  relay->cbRelayed = 0;
  relay->fSourceFailed = FALSE;
  Response& r = exchange->response;
  // Only a body by length that goes out as it comes, and only as much as
  // the head announced: anything the writes would frame, clip or track
  // takes the ordinary path.
  if (!relayOffered(exchange) || relay->hSocket < 0 || !r.headSent || r.raw || r.noBody || !r.hasLength ||
      r.chunked || r.hostChunked || r.failed || relay->cbToRelay > r.length - r.bodyBytes) {
    return refuse();
  }
  if (relay->cbToRelay == 0) return TRUE;
  PipeLoan pipe;
  if (!pipe.usable()) return refuse();
  // What waits to be sent (the head) goes before the body.
  if (!responseFlush(exchange)) return FALSE;

  Connection* browser = exchange->connection;
  const int source = relay->hSocket;
  const int sourceMs = relay->dwTimeoutMs == 0 ? -1 : static_cast<int>(std::min<DWORD>(relay->dwTimeoutMs, 0x7fffffff));
  const int browserMs = requestTimeoutMs(exchange->host);
  const size_t capacity = pipe.pipe().capacity;
  uint64_t left = relay->cbToRelay;  // still in the app server's socket
  // A byte the app server sent beyond the body, taken into the pipe by the
  // last read; it stays there, and the pipe is closed with it.
  size_t beyond = 0;
  // Every round moves bytes or waits, each wait bounded by its time-out.
  while (left > 0 || pipe.held > beyond) {
    bool moved = false;
    bool sourceEmpty = false;
    bool browserFull = false;
    if (left > 0 && pipe.held < capacity) {
      // The read that can take the rest asks for one byte more: coming back
      // short, it tells that the socket held no more than the body, so the
      // events the socket raised while the body came are spent and its
      // check before the next request can go (as after a short recv).
      const bool last = left < capacity - pipe.held;
      const size_t want = last ? static_cast<size_t>(left) + 1 : capacity - pipe.held;
      const ssize_t n = splice(source, nullptr, pipe.pipe().writeEnd, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        pipe.held += static_cast<size_t>(n);
        moved = true;
        if (static_cast<uint64_t>(n) > left) {
          beyond = static_cast<size_t>(n - left);
          left = 0;
        } else {
          left -= static_cast<uint64_t>(n);
          if (left == 0 && last && relay->qwWatchToken != 0) QrvHostSocketDrained(source, relay->qwWatchToken, POLLIN);
        }
      } else if (n == 0) {
        return sourceFailed(relay, ERROR_NETNAME_DELETED);  // the app server ended the body early
      } else if (errno == EAGAIN) {
        // With bytes in it the pipe may be what is full; only an empty
        // pipe says the socket is.
        sourceEmpty = pipe.held == 0;
      } else if (errno != EINTR) {
        return sourceFailed(relay, static_cast<DWORD>(errno));
      }
    }
    if (pipe.held > beyond) {
      const ssize_t n = splice(pipe.pipe().readEnd, nullptr, browser->fd, nullptr, pipe.held - beyond,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        pipe.held -= static_cast<size_t>(n);
        r.bodyBytes += static_cast<uint64_t>(n);
        r.bytesSent += static_cast<uint64_t>(n);
        relay->cbRelayed += static_cast<uint64_t>(n);
        moved = true;
      } else if (n < 0 && errno == EAGAIN) {
        browserFull = true;
      } else if (n == 0 || errno != EINTR) {
        return browserFailed(&r, ERROR_NETNAME_DELETED);
      }
    }
    if (moved) continue;
    if (browserFull) {
      const int ready = connectionWait(browser, POLLOUT, browserMs);
      if (ready <= 0) return browserFailed(&r, ready == 0 ? WSAETIMEDOUT : ERROR_NETNAME_DELETED);
    } else if (sourceEmpty) {
      if (relay->qwWatchToken != 0) QrvHostSocketDrained(source, relay->qwWatchToken, POLLIN);
      const int ready = waitSource(*relay, sourceMs);
      if (ready <= 0) return sourceFailed(relay, ready == 0 ? WSAETIMEDOUT : static_cast<DWORD>(errno));
    }
  }
  // The socket is at no known place in what follows: the module must not
  // read another answer from it.
  if (beyond > 0) return sourceFailed(relay, ERROR_INVALID_DATA);
  return TRUE;
}

}  // namespace qrvhost
