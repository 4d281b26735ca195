#include "server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "exchange.h"
#include "host_context.h"
#include "tls.h"

namespace {

constexpr int kSweepIntervalMs = 100;
constexpr int kLingerMs = 2000;
constexpr int kAcceptPauseMs = 100;
constexpr int kShutdownGraceMs = 10000;
constexpr int kShutdownAbortWaitMs = 5000;
// Requests of one connection's pipeline that a worker runs before it lets
// other connections have a turn.
constexpr int kPipelinedPerTurn = 16;

struct Listener {
  int fd;
  std::string text;  // as announced
  bool paused;       // out of descriptors: not in the epoll set for a moment
  bool tls;          // browsers speak TLS here
};

struct Job {
  Connection* connection;
  int errorStatus;  // not 0: the head was refused with this status
};

// Tags in epoll data for what is not a connection.
enum Tag : uintptr_t { kTagWakeup = 1, kTagSignal = 2, kTagListenerBase = 16 };

}  // namespace

struct Server {
  HostContext* host;
  std::vector<Listener> listeners;
  SSL_CTX* tlsContext = nullptr;  // set when there are TLS listeners
  int epoll = -1;
  int wakeup = -1;  // eventfd: a worker handed a connection back
  int signals = -1;
  int64_t acceptResumeMs = 0;

  // Loop thread only.
  std::unordered_map<Connection*, bool> parked;

  std::mutex lock;  // guards the fields below
  std::condition_variable workAvailable;
  std::condition_variable idle;
  std::deque<Job> jobs;
  std::vector<Connection*> handedBack;
  std::set<Connection*> running;  // connections a worker holds
  bool stopWorkers = false;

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

void arm(Server* server, Connection* connection, int op) {
  struct epoll_event event;
  std::memset(&event, 0, sizeof event);
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  if (connection->tlsWantsWrite) event.events |= EPOLLOUT;
  event.data.ptr = connection;
  epoll_ctl(server->epoll, op, connection->fd, &event);
}

void destroy(Connection* connection) {
  connectionClose(connection);
  delete connection;
}

void forget(Server* server, Connection* connection) {
  server->parked.erase(connection);
  epoll_ctl(server->epoll, EPOLL_CTL_DEL, connection->fd, nullptr);
  destroy(connection);
}

// Keeps the connection in the loop until its next request, or until it gives up.
void park(Server* server, Connection* connection) {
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
  server->parked[connection] = true;
}

void dispatch(Server* server, Connection* connection, int errorStatus) {
  server->parked.erase(connection);
  std::lock_guard<std::mutex> hold(server->lock);
  server->jobs.push_back(Job{connection, errorStatus});
  server->workAvailable.notify_one();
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
      arm(server, connection, EPOLL_CTL_MOD);
      return;
    }
    forget(server, connection);
    return;
  }
}

// Reads what has arrived on a parked connection and hands it to a worker once
// a whole head is there (or the head has been refused).
void readParked(Server* server, Connection* connection) {
  if (connection->lingering) {
    readLingering(server, connection);
    return;
  }
  if (connection->handshaking) {
    // Driven here without blocking, one step per readiness event; a browser
    // that stalls in it is dropped by the sweep at the request time-out.
    TlsStep step = tlsHandshakeStep(connection);
    if (step == kTlsFailed) {
      forget(server, connection);
      return;
    }
    if (step == kTlsAgain) {
      arm(server, connection, EPOLL_CTL_MOD);
      return;
    }
    connection->deadlineMs = nowMs() + server->host->options.idleTimeoutSeconds * 1000;
  }
  const HeadLimits limits = limitsOf(server->host);
  bool wasStarted = connection->scan.started;
  // The loop receives into its own scratch space and the connection keeps
  // only what arrived.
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
      dispatch(server, connection, 0);
      return;
    }
    if (result == kHeadRefused) {
      dispatch(server, connection, connection->scan.errorStatus);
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
  arm(server, connection, EPOLL_CTL_MOD);
}

void acceptAll(Server* server, Listener* listener) {
  for (;;) {
    sockaddr_storage peer;
    socklen_t length = sizeof peer;
    int fd = accept4(listener->fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: stop accepting for a moment rather than spin.
        std::fprintf(stderr, "qrvhost: accept on %s: %s; pausing new connections\n", listener->text.c_str(),
                     std::strerror(errno));
        epoll_ctl(server->epoll, EPOLL_CTL_DEL, listener->fd, nullptr);
        listener->paused = true;
        server->acceptResumeMs = nowMs() + kAcceptPauseMs;
      }
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* connection = new Connection;
    connection->fd = fd;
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
    park(server, connection);
    arm(server, connection, EPOLL_CTL_ADD);
  }
}

void addListener(Server* server, size_t index) {
  struct epoll_event event;
  std::memset(&event, 0, sizeof event);
  event.events = EPOLLIN;
  event.data.u64 = kTagListenerBase + index;
  epoll_ctl(server->epoll, EPOLL_CTL_ADD, server->listeners[index].fd, &event);
}

void takeHandedBack(Server* server) {
  uint64_t count;
  while (read(server->wakeup, &count, sizeof count) > 0) {
  }
  std::vector<Connection*> back;
  {
    std::lock_guard<std::mutex> hold(server->lock);
    back.swap(server->handedBack);
  }
  for (Connection* connection : back) {
    park(server, connection);
    arm(server, connection, EPOLL_CTL_MOD);
  }
}

void sweep(Server* server) {
  int64_t now = nowMs();
  std::vector<Connection*> expired;
  for (auto& entry : server->parked) {
    if (entry.first->deadlineMs <= now) expired.push_back(entry.first);
  }
  for (Connection* connection : expired) {
    if (connection->scan.started && !connection->lingering) {
      static const char kTimeout[] =
          "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      long ignored = connectionWriteSome(connection, kTimeout, sizeof kTimeout - 1);
      (void)ignored;
    }
    forget(server, connection);
  }
  if (server->acceptResumeMs != 0 && now >= server->acceptResumeMs) {
    server->acceptResumeMs = 0;
    for (size_t i = 0; i < server->listeners.size(); ++i) {
      if (!server->listeners[i].paused) continue;
      server->listeners[i].paused = false;
      addListener(server, i);
    }
  }
}

// Runs the requests of one connection, in order, until it must close or has
// no complete request left; then hands it back to the loop.
void serveConnection(Server* server, Connection* connection, int errorStatus) {
  HostContext* host = server->host;
  const HeadLimits limits = limitsOf(host);
  for (int served = 1;; ++served) {
    bool reuse = exchangeRun(host, connection, errorStatus);
    if (!reuse) {
      beginLinger(connection);
      break;
    }
    connection->scan = HeadScan{};
    HeadScanResult result = headScan(&connection->scan, connection->input, limits);
    if (result == kHeadIncomplete) break;
    errorStatus = result == kHeadRefused ? connection->scan.errorStatus : 0;
    if (served >= kPipelinedPerTurn && !host->stopping.load()) {
      // A client that keeps its pipeline full waits its turn behind the others.
      std::lock_guard<std::mutex> hold(server->lock);
      server->jobs.push_back(Job{connection, errorStatus});
      server->workAvailable.notify_one();
      return;
    }
  }
  if (host->stopping.load()) {
    destroy(connection);
    return;
  }
  std::lock_guard<std::mutex> hold(server->lock);
  server->handedBack.push_back(connection);
  uint64_t one = 1;
  ssize_t ignored = write(server->wakeup, &one, sizeof one);
  (void)ignored;
}

void workerMain(Server* server) {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> hold(server->lock);
      server->workAvailable.wait(hold, [server] { return server->stopWorkers || !server->jobs.empty(); });
      if (server->stopWorkers) return;
      job = server->jobs.front();
      server->jobs.pop_front();
      server->running.insert(job.connection);
    }
    serveConnection(server, job.connection, job.errorStatus);
    std::lock_guard<std::mutex> hold(server->lock);
    server->running.erase(job.connection);
    if (server->running.empty()) server->idle.notify_all();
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
  out->paused = false;
  out->tls = false;
  return 1;
}

// Stops the workers after the requests under way: first they get time to
// finish, then their browser connections are shut so that waits on them end.
int stopWorkers(Server* server) {
  std::unique_lock<std::mutex> hold(server->lock);
  for (const Job& job : server->jobs) destroy(job.connection);
  server->jobs.clear();
  server->stopWorkers = true;
  server->workAvailable.notify_all();
  auto allIdle = [server] { return server->running.empty(); };
  if (!server->idle.wait_for(hold, std::chrono::milliseconds(kShutdownGraceMs), allIdle)) {
    for (Connection* connection : server->running) shutdown(connection->fd, SHUT_RDWR);
    if (!server->idle.wait_for(hold, std::chrono::milliseconds(kShutdownAbortWaitMs), allIdle)) {
      std::fprintf(stderr, "qrvhost: %zu requests did not finish; exiting without stopping the module\n",
                   server->running.size());
      return 0;
    }
  }
  hold.unlock();
  for (std::thread& worker : server->workers) worker.join();
  for (Connection* connection : server->handedBack) destroy(connection);
  server->handedBack.clear();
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
    Listener listener;
    if (!openListener(i < plainCount ? options.listen[i] : options.tlsListen[i - plainCount], &listener, error)) {
      for (Listener& open : server->listeners) close(open.fd);
      tlsContextDestroy(server->tlsContext);
      delete server;
      return nullptr;
    }
    listener.tls = i >= plainCount;
    server->listeners.push_back(listener);
  }
  return server;
}

void serverAnnounce(Server* server) {
  for (const Listener& listener : server->listeners) std::fprintf(stderr, "listening on %s\n", listener.text.c_str());
  std::fflush(stderr);
}

int serverRun(Server* server) {
  HostContext* host = server->host;
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  server->epoll = epoll_create1(EPOLL_CLOEXEC);
  server->wakeup = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  server->signals = signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (server->epoll < 0 || server->wakeup < 0 || server->signals < 0) {
    std::fprintf(stderr, "qrvhost: cannot set up the event loop: %s\n", std::strerror(errno));
    return 1;
  }
  struct epoll_event event;
  std::memset(&event, 0, sizeof event);
  event.events = EPOLLIN;
  event.data.u64 = kTagWakeup;
  epoll_ctl(server->epoll, EPOLL_CTL_ADD, server->wakeup, &event);
  event.data.u64 = kTagSignal;
  epoll_ctl(server->epoll, EPOLL_CTL_ADD, server->signals, &event);
  for (size_t i = 0; i < server->listeners.size(); ++i) addListener(server, i);

  int threads = host->options.threads;
  if (threads <= 0) {
    unsigned cores = std::thread::hardware_concurrency();
    threads = static_cast<int>(cores == 0 ? 2 : 2 * cores);
  }
  for (int i = 0; i < threads; ++i) server->workers.emplace_back(workerMain, server);

  int64_t lastSweep = nowMs();
  bool running = true;
  std::vector<struct epoll_event> events(256);
  while (running) {
    int n = epoll_wait(server->epoll, events.data(), static_cast<int>(events.size()), kSweepIntervalMs);
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "qrvhost: epoll_wait: %s\n", std::strerror(errno));
      break;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t tag = events[i].data.u64;
      if (tag == kTagSignal) {
        running = false;
      } else if (tag == kTagWakeup) {
        takeHandedBack(server);
      } else if (tag >= kTagListenerBase && tag < kTagListenerBase + server->listeners.size()) {
        acceptAll(server, &server->listeners[tag - kTagListenerBase]);
      } else {
        readParked(server, static_cast<Connection*>(events[i].data.ptr));
      }
    }
    if (nowMs() - lastSweep >= kSweepIntervalMs) {
      sweep(server);
      lastSweep = nowMs();
    }
  }

  host->stopping.store(true);
  for (Listener& listener : server->listeners) close(listener.fd);
  std::vector<Connection*> idle;
  for (auto& entry : server->parked) idle.push_back(entry.first);
  for (Connection* connection : idle) forget(server, connection);
  {
    std::lock_guard<std::mutex> hold(server->lock);
    for (Connection* connection : server->handedBack) destroy(connection);
    server->handedBack.clear();
  }
  if (!stopWorkers(server)) return 1;
  tlsContextDestroy(server->tlsContext);
  server->tlsContext = nullptr;
  return 0;
}
