#include "server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "access_log.h"
#include "control.h"
#include "exchange.h"
#include "host_context.h"
#include "notify.h"
#include "say.h"
#include "tls.h"

namespace qrvhost {

namespace {

constexpr int kSweepIntervalMs = 100;
constexpr int kLingerMs = 2000;
constexpr int kAcceptPauseMs = 100;
constexpr int kShutdownGraceMs = 10000;
constexpr int kShutdownAbortWaitMs = 5000;
// Requests of one connection's pipeline that a worker runs before it lets
// other connections have a turn.
constexpr int kPipelinedPerTurn = 16;
// Parked connections are spread over this many maps so that workers parking
// and claiming different connections rarely meet on one lock.
constexpr size_t kShards = 32;
constexpr int kThreadsPerCpu = 4;

struct Listener {
  int fd = -1;
  std::string text;                // as announced
  std::atomic<bool> paused{false};  // out of descriptors: not re-armed for a moment
  bool tls = false;                // browsers speak TLS here
};

struct Job {
  Connection* connection;
  int errorStatus;  // not 0: the head was refused with this status
};

// epoll data: a tag for what is not a connection, else a connection's id.
// Ids are never reused, so an event that comes after its connection was
// dropped finds nothing instead of a newer connection at the same address.
enum Tag : uint64_t { kTagStop = 1, kTagTurn = 2, kTagListenerBase = 16 };
constexpr uint64_t kFirstConnectionId = uint64_t{1} << 32;

struct Shard {
  std::mutex lock;
  std::unordered_map<uint64_t, Connection*> parked;
};

// What the shutdown needs to reach a worker's connection.
struct WorkerSlot {
  std::mutex lock;
  Connection* connection = nullptr;
};

}  // namespace

// Every worker waits on the one epoll set and serves the connection whose
// event it got, from reading the head to parking it again, in its own thread:
// a request costs no hand-over between threads. Events are one-shot, so a
// connection is in at most one worker's hands; while parked it is in a shard
// map, and taking it out of the map (claiming) is what gives a thread the
// right to touch it, for workers and the time-out sweep alike.
struct Server {
  HostContext* host;
  std::deque<Listener> listeners;
  SSL_CTX* tlsContext = nullptr;  // set when there are TLS listeners
  int epoll = -1;
  int stopEvent = -1;  // eventfd, level-triggered and never read: wakes every worker at the end
  int turnEvent = -1;  // eventfd semaphore: one count per connection in turns
  int signals = -1;
  std::atomic<int64_t> acceptResumeMs{0};
  std::atomic<uint64_t> nextId{kFirstConnectionId};

  Shard shards[kShards];

  std::mutex turnLock;
  std::deque<Job> turns;  // connections with a whole request waiting behind others

  std::vector<std::unique_ptr<WorkerSlot>> slots;
  std::mutex exitLock;
  std::condition_variable exited;
  int liveWorkers = 0;  // under exitLock
  std::vector<std::thread> workers;
};

namespace {

HeadLimits limitsOf(const HostContext* host) {
  return HeadLimits{host->options.maxRequestLineBytes, host->options.maxHeaderBytes};
}

void addressText(const sockaddr_storage& address, std::string* host, uint16_t* port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    *port = ntohs(a->sin6_port);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    *port = ntohs(a->sin_port);
  }
  *host = text;
}

Shard& shardOf(Server* server, uint64_t id) { return server->shards[id % kShards]; }

void destroy(Connection* connection) {
  connectionClose(connection);
  delete connection;
}

// Hands the connection back to epoll until its next event. It goes into its
// map and is armed under the shard lock: a worker that gets the event at once
// waits for the lock and then finds it, and nobody can claim it and close its
// descriptor before the arming is done.
void rearm(Server* server, Connection* connection, int op) {
  struct epoll_event event;
  std::memset(&event, 0, sizeof event);
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  if (connection->tlsWantsWrite) event.events |= EPOLLOUT;
  event.data.u64 = connection->id;
  Shard& shard = shardOf(server, connection->id);
  std::lock_guard<std::mutex> hold(shard.lock);
  shard.parked.emplace(connection->id, connection);
  epoll_ctl(server->epoll, op, connection->fd, &event);
}

// The connection for an event, taken out of its map; null when another
// thread has claimed it first (the sweep, or the shutdown).
Connection* claim(Server* server, uint64_t id) {
  Shard& shard = shardOf(server, id);
  std::lock_guard<std::mutex> hold(shard.lock);
  auto found = shard.parked.find(id);
  if (found == shard.parked.end()) return nullptr;
  Connection* connection = found->second;
  shard.parked.erase(found);
  return connection;
}

// Claims every parked connection whose deadline is at or before `before`.
std::vector<Connection*> claimParked(Server* server, int64_t before) {
  std::vector<Connection*> claimed;
  for (Shard& shard : server->shards) {
    std::lock_guard<std::mutex> hold(shard.lock);
    for (auto entry = shard.parked.begin(); entry != shard.parked.end();) {
      if (entry->second->deadlineMs <= before) {
        claimed.push_back(entry->second);
        entry = shard.parked.erase(entry);
      } else {
        ++entry;
      }
    }
  }
  return claimed;
}

// Adds one to an eventfd's count.
void postEvent(int eventFd) {
  uint64_t one = 1;
  ssize_t ignored = write(eventFd, &one, sizeof one);
  (void)ignored;
}

// Drops a claimed connection.
void forget(Server* server, Connection* connection) {
  epoll_ctl(server->epoll, EPOLL_CTL_DEL, connection->fd, nullptr);
  destroy(connection);
}

// Parks the connection until its next request, or until it gives up.
void park(Server* server, Connection* connection, int op) {
  int64_t now = nowMs();
  const HostOptions& options = server->host->options;
  if (connection->lingering) {
    connection->deadlineMs = now + kLingerMs;
  } else if (connection->scan.started || connection->handshaking) {
    connection->deadlineMs = now + options.requestTimeoutSeconds * 1000;
  } else {
    connection->deadlineMs = now + options.idleTimeoutSeconds * 1000;
  }
  // A waiting connection keeps only the bytes it holds: the receive buffer a
  // request grew goes back, so thousands of idle browsers stay cheap.
  if (connection->input.empty()) {
    std::string().swap(connection->input);
  } else {
    connection->input.shrink_to_fit();
  }
  rearm(server, connection, op);
}

// A connection whose answer said "Connection: close": the sending side is
// shut at once, and what the client still sends is read and dropped until it
// closes, so that the answer is not lost to a reset.
void beginLinger(Connection* connection) {
  connectionShutdownWrite(connection);
  connection->lingering = true;
  connection->tlsWantsWrite = false;  // what comes now is read from the socket and dropped
  connection->input.clear();
}

void readLingering(Server* server, Connection* connection) {
  char scratch[16 * 1024];
  for (;;) {
    ssize_t n = recv(connection->fd, scratch, sizeof scratch, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      rearm(server, connection, EPOLL_CTL_MOD);
      return;
    }
    forget(server, connection);
    return;
  }
}

void setSlot(WorkerSlot* slot, Connection* connection) {
  std::lock_guard<std::mutex> hold(slot->lock);
  slot->connection = connection;
}

// Runs the requests of one connection, in order, until it must close or has
// no complete request left; then parks it (or queues it for another turn).
void serveConnection(Server* server, WorkerSlot* slot, Connection* connection, int errorStatus) {
  HostContext* host = server->host;
  const HeadLimits limits = limitsOf(host);
  setSlot(slot, connection);
  for (int served = 1;; ++served) {
    const ExchangeEnd end = exchangeRun(host, connection, errorStatus);
    if (end == kExchangeReset) {
      setSlot(slot, nullptr);
      connectionSetResetOnClose(connection);
      forget(server, connection);
      return;
    }
    if (end == kExchangeClose) {
      beginLinger(connection);
      break;
    }
    connection->scan = HeadScan{};
    HeadScanResult result = headScan(&connection->scan, connection->input, limits);
    if (result == kHeadIncomplete) break;
    errorStatus = result == kHeadRefused ? connection->scan.errorStatus : 0;
    if (served >= kPipelinedPerTurn && !host->stopping.load()) {
      // A client that keeps its pipeline full waits its turn behind the others.
      setSlot(slot, nullptr);
      {
        std::lock_guard<std::mutex> hold(server->turnLock);
        server->turns.push_back(Job{connection, errorStatus});
      }
      postEvent(server->turnEvent);
      return;
    }
  }
  setSlot(slot, nullptr);
  if (host->stopping.load()) {
    forget(server, connection);
    return;
  }
  park(server, connection, EPOLL_CTL_MOD);
}

// Reads what has arrived on a claimed connection and serves it once a whole
// head is there (or the head has been refused); otherwise parks it again.
void readReady(Server* server, WorkerSlot* slot, Connection* connection) {
  if (connection->lingering) {
    readLingering(server, connection);
    return;
  }
  if (connection->handshaking) {
    // Driven without blocking, one step per readiness event; a browser that
    // stalls in it is dropped by the sweep at the request time-out.
    TlsStep step = tlsHandshakeStep(connection);
    if (step == kTlsFailed) {
      forget(server, connection);
      return;
    }
    if (step == kTlsAgain) {
      rearm(server, connection, EPOLL_CTL_MOD);
      return;
    }
    connection->deadlineMs = nowMs() + server->host->options.idleTimeoutSeconds * 1000;
  }
  const HeadLimits limits = limitsOf(server->host);
  bool wasStarted = connection->scan.started;
  // Received into the stack first, so the connection keeps only what arrived.
  char scratch[16 * 1024];
  for (;;) {
    long n = connectionReadSome(connection, scratch, sizeof scratch);
    if (n > 0) connection->input.append(scratch, static_cast<size_t>(n));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      forget(server, connection);
      return;
    }
    if (n == 0) connection->peerClosed = true;
    HeadScanResult result = headScan(&connection->scan, connection->input, limits);
    if (result == kHeadComplete) {
      serveConnection(server, slot, connection, 0);
      return;
    }
    if (result == kHeadRefused) {
      serveConnection(server, slot, connection, connection->scan.errorStatus);
      return;
    }
    if (connection->peerClosed) {
      forget(server, connection);  // half a request and then the end: nothing to answer
      return;
    }
    if (n < 0) break;  // all read for now
  }
  if (!wasStarted && connection->scan.started) {
    connection->deadlineMs = nowMs() + server->host->options.requestTimeoutSeconds * 1000;
  }
  rearm(server, connection, EPOLL_CTL_MOD);
}

void armListener(Server* server, size_t index, int op) {
  struct epoll_event event;
  std::memset(&event, 0, sizeof event);
  // One-shot, so that one worker accepts what is waiting while the others
  // sleep on; it re-arms the listener when the backlog is empty.
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = kTagListenerBase + index;
  epoll_ctl(server->epoll, op, server->listeners[index].fd, &event);
}

void acceptAll(Server* server, size_t index) {
  Listener* listener = &server->listeners[index];
  for (;;) {
    sockaddr_storage peer;
    socklen_t length = sizeof peer;
    int fd = accept4(listener->fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: stop accepting for a moment rather than spin.
        hostSay("accept on " + listener->text + ": " + std::strerror(errno) + "; pausing new connections");
        listener->paused.store(true);
        server->acceptResumeMs.store(nowMs() + kAcceptPauseMs);
        return;
      }
      break;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* connection = new Connection;
    connection->fd = fd;
    connection->id = server->nextId.fetch_add(1);
    addressText(peer, &connection->peerAddress, &connection->peerPort);
    sockaddr_storage local;
    socklen_t localLength = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0) {
      addressText(local, &connection->localAddress, &connection->localPort);
    }
    if (listener->tls && !tlsAttach(server->tlsContext, connection)) {
      destroy(connection);
      continue;
    }
    park(server, connection, EPOLL_CTL_ADD);
  }
  armListener(server, index, EPOLL_CTL_MOD);
}

// A connection queued by serveConnection for another turn, if one is left.
bool takeTurn(Server* server, Job* job) {
  uint64_t count;
  if (read(server->turnEvent, &count, sizeof count) != sizeof count) return false;  // another worker took it
  std::lock_guard<std::mutex> hold(server->turnLock);
  if (server->turns.empty()) return false;
  *job = server->turns.front();
  server->turns.pop_front();
  return true;
}

void workerMain(Server* server, WorkerSlot* slot) {
  HostContext* host = server->host;
  while (!host->stopping.load()) {
    struct epoll_event event;
    // One event at a time: a worker may block in a request, and what it left
    // in its own batch would wait for it while other workers sleep.
    int n = epoll_wait(server->epoll, &event, 1, -1);
    if (n <= 0 || host->stopping.load()) continue;
    uint64_t tag = event.data.u64;
    if (tag >= kFirstConnectionId) {
      if (Connection* connection = claim(server, tag)) readReady(server, slot, connection);
    } else if (tag >= kTagListenerBase && tag < kTagListenerBase + server->listeners.size()) {
      acceptAll(server, tag - kTagListenerBase);
    } else if (tag == kTagTurn) {
      Job job;
      if (takeTurn(server, &job)) serveConnection(server, slot, job.connection, job.errorStatus);
    }
  }
  std::lock_guard<std::mutex> hold(server->exitLock);
  --server->liveWorkers;
  server->exited.notify_all();
}

void sweep(Server* server) {
  int64_t now = nowMs();
  for (Connection* connection : claimParked(server, now)) {
    if (connection->scan.started && !connection->lingering) {
      static const char kTimeout[] =
          "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      long ignored = connectionWriteSome(connection, kTimeout, sizeof kTimeout - 1);
      (void)ignored;
      // A client that never finished its head still shows in the access log.
      if (server->host->accessLog != nullptr) {
        AccessRecord record;
        record.clientAddress = connection->peerAddress;
        record.serverPort = connection->localPort;
        record.status = 408;
        record.milliseconds = server->host->options.requestTimeoutSeconds * int64_t{1000};
        record.bytesSent = sizeof kTimeout - 1;
        record.bytesReceived = connection->input.size();
        accessLogWrite(server->host->accessLog, record);
      }
    }
    forget(server, connection);
  }
  int64_t resume = server->acceptResumeMs.load();
  if (resume != 0 && now >= resume) {
    server->acceptResumeMs.store(0);
    for (size_t i = 0; i < server->listeners.size(); ++i) {
      if (!server->listeners[i].paused.exchange(false)) continue;
      armListener(server, i, EPOLL_CTL_MOD);
    }
  }
}

int openListener(const ListenAddress& address, Listener* out, std::string* error) {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  struct addrinfo* found = nullptr;
  std::string port = std::to_string(address.port);
  int rc = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    *error = "cannot resolve listen address " + address.host + ": " + gai_strerror(rc);
    return 0;
  }
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
  int one = 1;
  if (fd >= 0) {
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (found->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  if (fd < 0 || bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
    *error = "cannot listen on " + optionsAddressText(address.host, address.port) + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    freeaddrinfo(found);
    return 0;
  }
  freeaddrinfo(found);
  sockaddr_storage bound;
  socklen_t length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  std::string host;
  uint16_t boundPort = 0;
  addressText(bound, &host, &boundPort);
  out->fd = fd;
  out->text = optionsAddressText(host, boundPort);
  return 1;
}

// Stops the workers after the requests under way: first they get time to
// finish, then their browser connections are shut so that waits on them end.
int stopWorkers(Server* server) {
  postEvent(server->stopEvent);
  std::unique_lock<std::mutex> hold(server->exitLock);
  auto allExited = [server] { return server->liveWorkers == 0; };
  if (!server->exited.wait_for(hold, std::chrono::milliseconds(kShutdownGraceMs), allExited)) {
    for (auto& slot : server->slots) {
      std::lock_guard<std::mutex> holdSlot(slot->lock);
      if (slot->connection != nullptr) shutdown(slot->connection->fd, SHUT_RDWR);
    }
    if (!server->exited.wait_for(hold, std::chrono::milliseconds(kShutdownAbortWaitMs), allExited)) {
      hostSay(std::to_string(server->liveWorkers) + " requests did not finish; exiting without stopping the module");
      for (std::thread& worker : server->workers) worker.detach();
      return 0;
    }
  }
  hold.unlock();
  for (std::thread& worker : server->workers) worker.join();
  // Nothing runs any more: what is still parked or queued can go.
  for (Connection* connection : claimParked(server, INT64_MAX)) forget(server, connection);
  for (const Job& job : server->turns) destroy(job.connection);
  server->turns.clear();
  return 1;
}

}  // namespace

Server* serverCreate(HostContext* host, std::string* error) {
  auto* server = new Server;
  server->host = host;
  const HostOptions& options = host->options;
  if (!options.tlsListen.empty()) {
    server->tlsContext = tlsContextCreate(options, error);
    if (server->tlsContext == nullptr) {
      delete server;
      return nullptr;
    }
  }
  const size_t plainCount = options.listen.size();
  for (size_t i = 0; i < plainCount + options.tlsListen.size(); ++i) {
    Listener& listener = server->listeners.emplace_back();
    if (!openListener(i < plainCount ? options.listen[i] : options.tlsListen[i - plainCount], &listener, error)) {
      server->listeners.pop_back();
      for (Listener& open : server->listeners) close(open.fd);
      tlsContextDestroy(server->tlsContext);
      delete server;
      return nullptr;
    }
    listener.tls = i >= plainCount;
  }
  return server;
}

void serverAnnounce(Server* server) {
  for (const Listener& listener : server->listeners) std::fprintf(stderr, "listening on %s\n", listener.text.c_str());
  std::fflush(stderr);
}

void serverSignals(sigset_t* signals) {
  sigemptyset(signals);
  sigaddset(signals, SIGINT);
  sigaddset(signals, SIGTERM);
  sigaddset(signals, SIGHUP);
  sigaddset(signals, SIGUSR1);
}

int serverRun(Server* server) {
  HostContext* host = server->host;
  sigset_t signals;
  serverSignals(&signals);
  server->epoll = epoll_create1(EPOLL_CLOEXEC);
  server->stopEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  server->turnEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE);
  server->signals = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (server->epoll < 0 || server->stopEvent < 0 || server->turnEvent < 0 || server->signals < 0) {
    hostSay(std::string("cannot set up the event loop: ") + std::strerror(errno));
    return 1;
  }
  struct epoll_event event;
  std::memset(&event, 0, sizeof event);
  event.events = EPOLLIN;
  event.data.u64 = kTagStop;
  epoll_ctl(server->epoll, EPOLL_CTL_ADD, server->stopEvent, &event);
  event.data.u64 = kTagTurn;
  epoll_ctl(server->epoll, EPOLL_CTL_ADD, server->turnEvent, &event);
  for (size_t i = 0; i < server->listeners.size(); ++i) armListener(server, i, EPOLL_CTL_ADD);

  int threads = host->options.threads;
  if (threads <= 0) {
    // A request holds its worker while it waits for the app server, so the
    // pool is several times the CPUs this process may run on.
    cpu_set_t usable;
    int cpus = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 0;
    if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
    threads = kThreadsPerCpu * (cpus > 0 ? cpus : 1);
  }
  server->liveWorkers = threads;
  for (int i = 0; i < threads; ++i) server->slots.push_back(std::make_unique<WorkerSlot>());
  for (int i = 0; i < threads; ++i) server->workers.emplace_back(workerMain, server, server->slots[i].get());

  // This thread takes the signals and times out parked connections. A
  // reload or reopen runs here, so the sweep waits for it; requests do not.
  for (bool stop = false; !stop;) {
    struct pollfd wait = {server->signals, POLLIN, 0};
    int n = poll(&wait, 1, kSweepIntervalMs);
    if (n < 0 && errno != EINTR) {
      hostSay(std::string("poll: ") + std::strerror(errno));
      break;
    }
    struct signalfd_siginfo info;
    while (n > 0 && !stop && read(server->signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGHUP) {
        controlReload(host);
      } else if (info.ssi_signo == SIGUSR1) {
        controlReopenLogs(host);
      } else {
        stop = true;
      }
    }
    if (!stop) sweep(server);
  }

  host->stopping.store(true);
  notifyStopping();
  // New browsers are refused from now on, and idle ones let go at once; the
  // descriptors are closed once no worker can be using them.
  for (Listener& listener : server->listeners) shutdown(listener.fd, SHUT_RDWR);
  for (Connection* connection : claimParked(server, INT64_MAX)) forget(server, connection);
  int finished = stopWorkers(server);
  for (Listener& listener : server->listeners) close(listener.fd);
  if (!finished) return 1;
  tlsContextDestroy(server->tlsContext);
  server->tlsContext = nullptr;
  return 0;
}

}  // namespace qrvhost
