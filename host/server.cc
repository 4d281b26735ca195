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
#include <unordered_set>
#include <vector>

#include "access_log.h"
#include "control.h"
#include "exchange.h"
#include "fiber.h"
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
// Requests of one connection's pipeline that its fiber runs before it lets
// the worker's other connections have a turn.
constexpr int kPipelinedPerTurn = 16;

struct Listener {
  int fd = -1;
  std::string text;      // as announced
  bool tls = false;      // browsers speak TLS here
  int64_t pausedUntilMs = 0;  // out of descriptors: not accepted from until then (acceptor only)
};

// A connection the acceptor dealt to a worker, before the worker takes it in.
struct Accepted {
  int fd;
  sockaddr_storage peer;
  bool tls;
};

struct Worker;

}  // namespace

// The acceptor thread deals accepted connections to the workers in turn; a
// connection stays with its worker for its life. Each worker thread runs a
// fiber scheduler over its own epoll set, where its connections' sockets are
// registered once: a connection waiting for a request costs no fiber and is
// read by the worker's loop; once a head is complete, a fiber runs the
// request (and the ones pipelined behind it), and every wait of the request,
// for the browser or (through the module's socket wait) for the app server,
// parks only that fiber.
struct Server {
  HostContext* host;
  std::deque<Listener> listeners;
  SSL_CTX* tlsContext = nullptr;  // set when there are TLS listeners
  int stopEvent = -1;   // eventfd, written once at the end
  int abortEvent = -1;  // eventfd, written once when the grace for requests under way is over
  int signals = -1;
  std::atomic<uint64_t> nextId{1};
  std::vector<std::unique_ptr<Worker>> workers;
  std::thread acceptor;
  std::mutex exitLock;
  std::condition_variable exited;
  int liveWorkers = 0;  // under exitLock
  // Workers that finished setting up their loops, and of them those that
  // could not (under exitLock).
  std::condition_variable started;
  int startedWorkers = 0;
  int failedWorkers = 0;
};

namespace {

struct Worker {
  Server* server = nullptr;
  Scheduler* scheduler = nullptr;
  std::thread thread;
  std::mutex inboxLock;
  std::vector<Accepted> inbox;  // under inboxLock
  int inboxEvent = -1;          // eventfd: the inbox was empty and is not any more
  FiberSource inboxSource, stopSource, abortSource;
  // Every connection of this worker; only its thread touches them.
  std::unordered_set<Connection*> connections;
  bool stopping = false;
  bool aborting = false;
  bool abortDone = false;
  // Fibers serving a request, written by this worker's thread only (read at
  // the end by the stopping thread): a count of its own rather than one
  // shared line that every worker's every request writes twice.
  alignas(64) std::atomic<int> requestsUnderWay{0};
};

// The worker of the calling thread: event handlers and fibers run on it.
thread_local Worker* t_worker = nullptr;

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

// Adds one to an eventfd's count.
void postEvent(int eventFd) {
  uint64_t one = 1;
  ssize_t ignored = write(eventFd, &one, sizeof one);
  (void)ignored;
}

void drainEvent(int eventFd) {
  uint64_t count;
  ssize_t ignored = read(eventFd, &count, sizeof count);
  (void)ignored;
}

// Closes a connection of this worker; closing its socket takes it out of the
// epoll set. Never called while the loop hands out a batch of events (one of
// them could still name it), only from fibers and the loop's own steps.
void forget(Worker* worker, Connection* connection) {
  worker->connections.erase(connection);
  connectionClose(connection);
  delete connection;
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

// Reads and drops what a lingering client sent; false when the connection is
// gone.
bool readLingering(Worker* worker, Connection* connection) {
  char scratch[16 * 1024];
  for (;;) {
    ssize_t n = recv(connection->fd, scratch, sizeof scratch, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    forget(worker, connection);
    return false;
  }
}

// The connection waits for its next request, or until it gives up.
void waitForRequest(Worker* worker, Connection* connection) {
  int64_t now = nowMs();
  const HostOptions& options = worker->server->host->options;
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
}

enum ReadOutcome { kReadWait, kReadServe, kReadGone };

// Reads what has arrived, without waiting, until the socket has no more or a
// whole head is there (or has been refused: headError says with what). The
// socket is edge-triggered, so whatever stops short of EAGAIN must be
// followed by another read before the connection waits for an event.
ReadOutcome readAvailable(Worker* worker, Connection* connection) {
  if (connection->lingering) return readLingering(worker, connection) ? kReadWait : kReadGone;
  HostContext* host = worker->server->host;
  if (connection->handshaking) {
    // Driven without blocking, one step per readiness event; a browser that
    // stalls in it is dropped by the sweep at the request time-out.
    TlsStep step = tlsHandshakeStep(connection);
    if (step == kTlsFailed) {
      forget(worker, connection);
      return kReadGone;
    }
    if (step == kTlsAgain) return kReadWait;
    connection->deadlineMs = nowMs() + host->options.idleTimeoutSeconds * 1000;
  }
  const HeadLimits limits = limitsOf(host);
  bool wasStarted = connection->scan.started;
  // Received into the stack first, so the connection keeps only what arrived.
  char scratch[16 * 1024];
  for (;;) {
    long n = connectionReadSome(connection, scratch, sizeof scratch);
    if (n > 0) connection->input.append(scratch, static_cast<size_t>(n));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      forget(worker, connection);
      return kReadGone;
    }
    if (n == 0) connection->peerClosed = true;
    HeadScanResult result = headScan(&connection->scan, connection->input, limits);
    if (result == kHeadComplete || result == kHeadRefused) {
      connection->headError = result == kHeadRefused ? connection->scan.errorStatus : 0;
      return kReadServe;
    }
    if (connection->peerClosed) {
      forget(worker, connection);  // half a request and then the end: nothing to answer
      return kReadGone;
    }
    if (n < 0) break;  // all read for now
  }
  if (!wasStarted && connection->scan.started) {
    connection->deadlineMs = nowMs() + host->options.requestTimeoutSeconds * 1000;
  }
  return kReadWait;
}

// Runs the requests of one connection, in order, until it must close or has
// no complete request left; then it waits for the next without a fiber.
void serveFiber(void* argument) {
  auto* connection = static_cast<Connection*>(argument);
  Worker* worker = t_worker;
  HostContext* host = worker->server->host;
  const HeadLimits limits = limitsOf(host);
  worker->requestsUnderWay.fetch_add(1, std::memory_order_relaxed);
  int errorStatus = connection->headError;
  for (int served = 1;; ++served) {
    const ExchangeEnd end = exchangeRun(host, connection, errorStatus);
    if (end == kExchangeReset) {
      connectionSetResetOnClose(connection);
      forget(worker, connection);
      worker->requestsUnderWay.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    if (end == kExchangeClose) {
      beginLinger(connection);
      break;
    }
    connection->scan = HeadScan{};
    HeadScanResult result = headScan(&connection->scan, connection->input, limits);
    if (result == kHeadIncomplete) {
      if (host->stopping.load()) break;
      // A browser that waits for the answer before it sends again has sent
      // nothing yet: its next request comes as an event.
      if (!connectionMayHaveInput(connection)) break;
      // What came while the request ran: its events went by while this
      // fiber had the connection.
      ReadOutcome outcome = readAvailable(worker, connection);
      if (outcome == kReadGone) {
        worker->requestsUnderWay.fetch_sub(1, std::memory_order_relaxed);
        return;
      }
      if (outcome == kReadWait) break;
      errorStatus = connection->headError;
    } else {
      errorStatus = result == kHeadRefused ? connection->scan.errorStatus : 0;
    }
    if (served >= kPipelinedPerTurn) {
      // A client that keeps its pipeline full waits its turn behind the others.
      fiberYield();
      served = 0;
    }
  }
  worker->requestsUnderWay.fetch_sub(1, std::memory_order_relaxed);
  connection->serving = false;
  if (host->stopping.load()) {
    forget(worker, connection);
    return;
  }
  if (connection->lingering && !readLingering(worker, connection)) return;
  waitForRequest(worker, connection);
}

void startServing(Worker* worker, Connection* connection) {
  connection->serving = true;
  if (!schedulerSpawn(worker->scheduler, serveFiber, connection)) {
    hostSay(std::string("no stack for a request's fiber: ") + std::strerror(errno) + "; closing the connection");
    forget(worker, connection);
  }
}

// An event of a connection that no fiber is parked on.
void onConnectionEvent(FiberSource* source, uint32_t events) {
  auto* connection = static_cast<Connection*>(source->owner);
  // Its fiber reads and writes when it needs to.
  if (connection->serving) return;
  // Writable alone moves nothing forward for a connection waiting for a request.
  const bool wantsWrite = connection->handshaking || connection->tlsWantsWrite;
  if (!wantsWrite && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) return;
  Worker* worker = t_worker;
  if (readAvailable(worker, connection) == kReadServe) startServing(worker, connection);
}

void takeIn(Worker* worker, const Accepted& accepted) {
  Server* server = worker->server;
  auto* connection = new Connection;
  connection->fd = accepted.fd;
  connection->id = server->nextId.fetch_add(1, std::memory_order_relaxed);
  addressText(accepted.peer, &connection->peerAddress, &connection->peerPort);
  connection->peerPortText = std::to_string(connection->peerPort);
  sockaddr_storage local;
  socklen_t localLength = sizeof local;
  if (getsockname(accepted.fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0) {
    addressText(local, &connection->localAddress, &connection->localPort);
    connection->localPortText = std::to_string(connection->localPort);
  }
  if (accepted.tls && !tlsAttach(server->tlsContext, connection)) {
    connectionClose(connection);
    delete connection;
    return;
  }
  connection->source.fd = accepted.fd;
  connection->source.seen = EPOLLIN;  // nothing read yet
  connection->source.owner = connection;
  connection->source.onEvent = onConnectionEvent;
  // Registered once for its life; what is already waiting shows as an event at once.
  if (!schedulerAdd(worker->scheduler, &connection->source, EPOLLIN | EPOLLOUT | EPOLLRDHUP)) {
    hostSay(std::string("epoll: ") + std::strerror(errno) + "; closing a new connection");
    connectionClose(connection);
    delete connection;
    return;
  }
  worker->connections.insert(connection);
  waitForRequest(worker, connection);
}

void onInbox(FiberSource* source, uint32_t) {
  auto* worker = static_cast<Worker*>(source->owner);
  drainEvent(worker->inboxEvent);
  std::vector<Accepted> taken;
  {
    std::lock_guard<std::mutex> hold(worker->inboxLock);
    taken.swap(worker->inbox);
  }
  for (const Accepted& accepted : taken) {
    if (worker->stopping) {
      close(accepted.fd);
    } else {
      takeIn(worker, accepted);
    }
  }
}

void onStop(FiberSource* source, uint32_t) { static_cast<Worker*>(source->owner)->stopping = true; }

void onAbort(FiberSource* source, uint32_t) { static_cast<Worker*>(source->owner)->aborting = true; }

// Drops the connections that waited too long for a request (408 when one had
// begun) and, once the server stops, every one without a request under way.
void sweep(Worker* worker) {
  HostContext* host = worker->server->host;
  const int64_t now = nowMs();
  std::vector<Connection*> due;
  for (Connection* connection : worker->connections) {
    if (connection->serving) continue;
    if (worker->stopping || connection->deadlineMs <= now) due.push_back(connection);
  }
  for (Connection* connection : due) {
    if (!worker->stopping && connection->scan.started && !connection->lingering) {
      static const char kTimeout[] =
          "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      long ignored = connectionWriteSome(connection, kTimeout, sizeof kTimeout - 1);
      (void)ignored;
      // A client that never finished its head still shows in the access log.
      if (host->accessLog != nullptr) {
        AccessRecord record;
        record.clientAddress = connection->peerAddress;
        record.serverPort = connection->localPort;
        record.status = 408;
        record.milliseconds = host->options.requestTimeoutSeconds * int64_t{1000};
        record.bytesSent = sizeof kTimeout - 1;
        record.bytesReceived = connection->input.size();
        accessLogWrite(host->accessLog, record);
      }
    }
    forget(worker, connection);
  }
  if (worker->aborting && !worker->abortDone) {
    // The grace is over: waits on these browsers end now.
    worker->abortDone = true;
    for (Connection* connection : worker->connections) shutdown(connection->fd, SHUT_RDWR);
  }
}

bool addEventSource(Worker* worker, FiberSource* source, int fd, void (*onEvent)(FiberSource*, uint32_t)) {
  source->fd = fd;
  source->owner = worker;
  source->onEvent = onEvent;
  return schedulerAdd(worker->scheduler, source, EPOLLIN);
}

void workerMain(Worker* worker) {
  Server* server = worker->server;
  t_worker = worker;
  bool failed = false;
  worker->scheduler = schedulerCreate();
  if (worker->scheduler == nullptr || !addEventSource(worker, &worker->inboxSource, worker->inboxEvent, onInbox) ||
      !addEventSource(worker, &worker->stopSource, server->stopEvent, onStop) ||
      !addEventSource(worker, &worker->abortSource, server->abortEvent, onAbort)) {
    // Without its loop the worker could take no connections: serverRun
    // then stops the host rather than deal browsers to it.
    hostSay(std::string("cannot set up a worker's event loop: ") + std::strerror(errno));
    worker->stopping = true;
    failed = true;
  }
  {
    std::lock_guard<std::mutex> hold(server->exitLock);
    ++server->startedWorkers;
    if (failed) ++server->failedWorkers;
    server->started.notify_all();
  }
  int64_t nextSweep = nowMs() + kSweepIntervalMs;
  while (worker->scheduler != nullptr && !(worker->stopping && schedulerFiberCount(worker->scheduler) == 0)) {
    int64_t untilSweep = nextSweep - nowMs();
    schedulerRunOnce(worker->scheduler, untilSweep < 0 ? 0 : static_cast<int>(untilSweep));
    if (worker->stopping || worker->aborting || nowMs() >= nextSweep) {
      sweep(worker);
      nextSweep = nowMs() + kSweepIntervalMs;
    }
  }
  if (worker->scheduler != nullptr) {
    sweep(worker);
    schedulerDestroy(worker->scheduler);
    worker->scheduler = nullptr;
  }
  t_worker = nullptr;
  std::lock_guard<std::mutex> hold(server->exitLock);
  --server->liveWorkers;
  server->exited.notify_all();
}

// Accepts what is waiting on a listener and deals it to the workers in turn.
void acceptAll(Server* server, Listener* listener, size_t* next) {
  for (;;) {
    Accepted accepted;
    accepted.tls = listener->tls;
    socklen_t length = sizeof accepted.peer;
    accepted.fd = accept4(listener->fd, reinterpret_cast<sockaddr*>(&accepted.peer), &length,
                          SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted.fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: stop accepting for a moment rather than spin.
        hostSay("accept on " + listener->text + ": " + std::strerror(errno) + "; pausing new connections");
        listener->pausedUntilMs = nowMs() + kAcceptPauseMs;
      }
      return;
    }
    int one = 1;
    setsockopt(accepted.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Worker* worker = server->workers[*next % server->workers.size()].get();
    ++*next;
    bool wasEmpty;
    {
      std::lock_guard<std::mutex> hold(worker->inboxLock);
      wasEmpty = worker->inbox.empty();
      worker->inbox.push_back(accepted);
    }
    if (wasEmpty) postEvent(worker->inboxEvent);
  }
}

void acceptorMain(Server* server) {
  std::vector<struct pollfd> waits(server->listeners.size() + 1);
  size_t next = 0;
  for (;;) {
    const int64_t now = nowMs();
    int timeout = -1;
    for (size_t i = 0; i < server->listeners.size(); ++i) {
      const Listener& listener = server->listeners[i];
      const bool paused = listener.pausedUntilMs > now;
      waits[i] = {listener.fd, static_cast<short>(paused ? 0 : POLLIN), 0};
      if (paused) {
        int left = static_cast<int>(listener.pausedUntilMs - now);
        if (timeout < 0 || left < timeout) timeout = left;
      }
    }
    waits.back() = {server->stopEvent, POLLIN, 0};
    int n = poll(waits.data(), waits.size(), timeout);
    if (n < 0 && errno != EINTR) {
      hostSay(std::string("poll: ") + std::strerror(errno));
      return;
    }
    if (waits.back().revents != 0 || server->host->stopping.load()) return;
    for (size_t i = 0; n > 0 && i < server->listeners.size(); ++i) {
      if (waits[i].revents != 0) acceptAll(server, &server->listeners[i], &next);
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
    postEvent(server->abortEvent);
    if (!server->exited.wait_for(hold, std::chrono::milliseconds(kShutdownAbortWaitMs), allExited)) {
      int underWay = 0;
      for (auto& worker : server->workers) underWay += worker->requestsUnderWay.load();
      hostSay(std::to_string(underWay) +
              " requests did not finish; exiting without stopping the module");
      for (auto& worker : server->workers) worker->thread.detach();
      return 0;
    }
  }
  hold.unlock();
  for (auto& worker : server->workers) {
    worker->thread.join();
    // Dealt after the worker stopped taking connections in.
    for (const Accepted& accepted : worker->inbox) close(accepted.fd);
    worker->inbox.clear();
    close(worker->inboxEvent);
  }
  return 1;
}

int usableCpus() {
  cpu_set_t usable;
  int cpus = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 0;
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  return cpus > 0 ? cpus : 1;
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
  server->stopEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  server->abortEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  server->signals = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (server->stopEvent < 0 || server->abortEvent < 0 || server->signals < 0) {
    hostSay(std::string("cannot set up the event loop: ") + std::strerror(errno));
    return 1;
  }
  // A request waits for its app server on a fiber, not on its thread, so one
  // worker per CPU keeps the CPUs busy.
  const int threads = host->options.threads > 0 ? host->options.threads : usableCpus();
  for (int i = 0; i < threads; ++i) {
    auto worker = std::make_unique<Worker>();
    worker->server = server;
    worker->inboxEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (worker->inboxEvent < 0) {
      hostSay(std::string("cannot set up the event loop: ") + std::strerror(errno));
      return 1;
    }
    server->workers.push_back(std::move(worker));
  }
  server->liveWorkers = threads;
  for (auto& worker : server->workers) worker->thread = std::thread(workerMain, worker.get());
  // Browsers are accepted only once every worker has its loop: accepted
  // first, they could take the descriptors the loops need (a low descriptor
  // limit, a slow start), leaving workers that serve nobody.
  {
    std::unique_lock<std::mutex> hold(server->exitLock);
    server->started.wait(hold, [server, threads] { return server->startedWorkers == threads; });
    if (server->failedWorkers > 0) {
      hold.unlock();
      hostSay("not every worker could start; stopping");
      stopWorkers(server);
      return 1;
    }
  }
  server->acceptor = std::thread(acceptorMain, server);

  // This thread takes the signals. A reload or reopen runs here, while the
  // workers go on serving.
  for (bool stop = false; !stop;) {
    struct pollfd wait = {server->signals, POLLIN, 0};
    int n = poll(&wait, 1, -1);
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
  }

  host->stopping.store(true);
  notifyStopping();
  // New browsers are refused from now on, and idle ones let go at once; the
  // listeners are closed once the acceptor is out of accept.
  for (Listener& listener : server->listeners) shutdown(listener.fd, SHUT_RDWR);
  postEvent(server->stopEvent);
  server->acceptor.join();
  for (Listener& listener : server->listeners) close(listener.fd);
  int finished = stopWorkers(server);
  if (!finished) return 1;
  tlsContextDestroy(server->tlsContext);
  server->tlsContext = nullptr;
  return 0;
}

}  // namespace qrvhost
