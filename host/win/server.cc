/*
 * Accepts connections and gives each a detached thread that reads a head, runs the filters,
 * answers from the extension or a static file, logs, and decides whether another request may
 * follow. listen must succeed before run. The accept loop and the connection threads share open_
 * and active_ under lock_, and since detached threads cannot be joined, active_ is what a stop
 * waits on. stopping_ is atomic because the threads read it without the lock.
 */
#include "server.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "connection.h"
#include "exchange.h"
#include "host/reason_phrase.h"
#include "request_head.h"
#include "static_files.h"

namespace qrvwin {

namespace {

// Bounds how long a stop request can go unnoticed while no connection arrives, since run looks at
// shouldStop only between accepts.
constexpr int kAcceptPollMs = 200;
constexpr int kStopWaitSeconds = 10;
// A body the module left unread is read away up to this much for the
// connection to carry the next request; a longer one closes it.
constexpr uint64_t kDrainLimit = 256 * 1024;

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  // Whole milliseconds, rounded down: with under one left the result is 0, which serve takes as
  // timed out.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// The plain-text body of the host's own answers: "404 Not Found".
std::string statusBody(int status) { return std::to_string(status) + " " + httpReasonPhrase(status) + "\n"; }

// The host's own answer to a request it could not read: the connection
// ends after it.
void refuse(Connection* connection, int status) {
  // Written straight to the connection without an Exchange, so neither filters nor the access log
  // see this answer. The send result is ignored because the callers close the connection next
  // either way.
  const std::string body = statusBody(status);
  const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + httpReasonPhrase(status) +
                             "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
  connection->send(answer);
}

std::string logTime() {
  const std::time_t now = std::time(nullptr);
  std::tm gmt{};
  gmtime_s(&gmt, &now);  // the caller's own result, so no lock is needed
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", gmt.tm_year + 1900, gmt.tm_mon + 1, gmt.tm_mday,
                gmt.tm_hour, gmt.tm_min, gmt.tm_sec);
  return text;
}

// A dash holds the place of an empty field, so the later columns of a log line do not shift.
std::string orDash(const std::string& text) { return text.empty() ? "-" : text; }

}  // namespace

bool Server::listen(std::string* error) {
  listener_ = netListen(options_->listenAddress, options_->listenPort, error);
  return listener_ != kNoSocket;
}

bool Server::run(bool (*shouldStop)()) {
  const int sendTimeoutMs = options_->requestTimeoutSeconds * 1000;
  while (!shouldStop()) {
    std::string peerAddress;
    int peerPort = 0;
    const Socket s = netAccept(listener_, kAcceptPollMs, sendTimeoutMs, &peerAddress, &peerPort);
    if (s == kNoSocket) continue;
    {
      // The test and the count are one step under the lock. Both the count and the set are updated
      // before the thread starts, because serve undoes both when it ends. The thread gets its own
      // copy of peerAddress, as this one goes away with the loop pass.
      std::lock_guard<std::mutex> hold(lock_);
      if (active_ < options_->maxConnections) {
        ++active_;
        open_.insert(s);
        std::thread(&Server::serve, this, s, peerAddress, peerPort).detach();
        continue;
      }
    }
    // Over the limit the accept thread answers by itself, outside lock_, so that connections can
    // end meanwhile; the socket's send time-out bounds the delay.
    Connection busy;
    busy.socket = s;
    refuse(&busy, 503);
    netClose(s);
  }
  // Set before the sockets are shut down, so a thread that wakes up or finishes its request sees
  // it and does not wait for another.
  stopping_ = true;
  netClose(listener_);
  std::unique_lock<std::mutex> hold(lock_);
  // This only wakes the threads; each serve still closes its own socket. wait_for gives up lock_
  // while waiting, which serve needs to take itself out.
  for (Socket s : open_) netShutdown(s);
  ended_.wait_for(hold, std::chrono::seconds(kStopWaitSeconds), [this] { return active_ == 0; });
  if (active_ > 0) std::fprintf(stderr, "qrvhost-win: %d connections still open at the stop\n", active_);
  return active_ == 0;
}

int Server::port() const { return netLocalPort(listener_, nullptr); }

void Server::logRequest(const std::string& line) {
  if (accessLog_ == nullptr) return;
  // A lock apart from lock_, so that slow log writes do not hold up accepting, and lines of
  // different threads do not mix. accessLog_ itself is read without a lock, so it has to be set
  // before run.
  std::lock_guard<std::mutex> hold(logLock_);
  std::fputs(line.c_str(), accessLog_);
  std::fflush(accessLog_);
}

void Server::serve(Socket socket, std::string peerAddress, int peerPort) {
  Connection connection;
  connection.socket = socket;
  connection.peerAddress = std::move(peerAddress);
  connection.peerPort = peerPort;
  connection.localPort = netLocalPort(socket, &connection.localAddress);
  bool abortive = false;

  for (bool first = true; !stopping_; first = false) {
    // The next head: the idle wait for its first byte, then the whole of it
    // within the request time-out.
    const auto idleDeadline =
        Clock::now() + std::chrono::seconds(first ? options_->requestTimeoutSeconds : options_->idleTimeoutSeconds);
    auto deadline = idleDeadline;
    // Bytes of the next request may have come with the previous one; its clock then starts at
    // once, without an idle wait.
    bool started = connection.available() > 0;
    if (started) deadline = Clock::now() + std::chrono::seconds(options_->requestTimeoutSeconds);
    size_t headEnd = 0;
    int headError = 0;
    bool gone = false;
    while ((headEnd = requestHeadEnd(std::string_view(connection.data(), connection.available()), &headError)) == 0 &&
           headError == 0) {
      connection.timeoutMs = remainingMs(deadline);
      // With no time left the wait is skipped and counted as a time-out.
      const long n = connection.timeoutMs > 0 ? connection.fill() : kNetTimedOut;
      // A time-out in the middle of a head is answered with 408. With nothing received the
      // connection just ends, as it does when the peer closes or the read fails.
      if (n == kNetTimedOut && connection.available() > 0) headError = 408;
      if (n <= 0 && headError == 0) gone = true;
      if (gone || headError != 0) break;
      if (!started) {
        started = true;
        // One deadline for the rest of the head, not renewed by later reads: by default up to 15 s
        // idle on a kept connection, then 30 s in all, however small the pieces.
        deadline = Clock::now() + std::chrono::seconds(options_->requestTimeoutSeconds);
      }
    }
    if (gone) break;
    if (headError != 0) {
      refuse(&connection, headError);
      break;
    }
    RequestHead head;
    const int parseError = parseRequestHead(std::string_view(connection.data(), headEnd), &head);
    // Only after parsing, which reads straight from the connection's buffer; head holds copies.
    connection.consume(headEnd);
    if (parseError != 0) {
      refuse(&connection, parseError);
      break;
    }
    // Only a declared length can be refused up front; a chunked body does not announce its size.
    if (head.framing == BodyFraming::kLength && head.contentLength > options_->maxBodyBytes) {
      refuse(&connection, 413);
      break;
    }
    connection.timeoutMs = options_->requestTimeoutSeconds * 1000;
    // Comes after the 413 check, so that a client is not invited to send a body that has already
    // been refused.
    if (head.expectContinue && head.framing != BodyFraming::kNone &&
        !connection.send(std::string("HTTP/1.1 100 Continue\r\n\r\n")))
      break;

    // head is moved from here; later code must use exchange.head.
    Exchange exchange(options_, module_, &connection, std::move(head));
    const DWORD filterResult = exchangeRunPreprocHeaders(&exchange);
    bool answered = exchange.headSent || exchange.rawWritten;
    // Only a filter that says so keeps the connection after its own answer.
    if (exchange.rawWritten && filterResult != SF_STATUS_REQ_FINISHED_KEEP_CONN) exchange.closeAfter = true;
    if (filterResult == SF_STATUS_REQ_FINISHED || filterResult == SF_STATUS_REQ_FINISHED_KEEP_CONN) {
      if (filterResult == SF_STATUS_REQ_FINISHED) exchange.closeAfter = true;
      // A filter that ended the request without writing anything leaves the browser with no
      // answer, so it gets an empty 500.
      if (!answered) exchangeSendAnswer(&exchange, 500, "", "", true);
      answered = true;
    } else if (filterResult == SF_STATUS_REQ_ERROR) {
      if (!answered) exchangeSendAnswer(&exchange, 500, "text/plain", statusBody(500), true);
      exchange.closeAfter = true;
      answered = true;
    }
    if (!answered && exchangeTakenByExtension(exchange)) {
      exchangeRunExtension(&exchange);
      // A nonzero hostStatus asks for the host's own answer, which is possible only while nothing
      // has been sent.
      if (exchange.hostStatus != 0) {
        if (!exchange.headSent && !exchange.rawWritten) {
          exchangeSendAnswer(&exchange, exchange.hostStatus, "text/plain", statusBody(exchange.hostStatus), true);
        } else {
          exchange.abortive = true;  // an answer under way cannot be completed
        }
      }
    } else if (!answered) {
      const std::string path = exchange.url.substr(0, exchange.url.find('?'));
      // Files are served for GET and HEAD only; the method is checked before the disk is touched.
      if (exchange.head.method != "GET" && exchange.head.method != "HEAD") {
        exchangeSendAnswer(&exchange, 405, "text/plain", statusBody(405), false);
      } else {
        const StaticFile file = staticFileLookup(options_->docroot, path);
        if (file.status == 200)
          exchangeSendAnswer(&exchange, 200, file.contentType, file.body, false);
        else
          exchangeSendAnswer(&exchange, file.status, "text/plain", statusBody(file.status), false);
      }
    }

    // Runs after the answer, so status and bytesSent are final when the line is built.
    const std::string target = exchangeRunLog(&exchange);
    const std::string query = exchange.receivedUrl.find('?') == std::string::npos
                                  ? std::string()
                                  : exchange.receivedUrl.substr(exchange.receivedUrl.find('?') + 1);
    logRequest(logTime() + " " + connection.peerAddress + " " + exchange.head.method + " " + target + " " +
               orDash(query) + " " + std::to_string(exchange.status) + " " + std::to_string(exchange.bytesSent) +
               " " + orDash(exchange.logParameter) + "\n");

    if (exchange.abortive) {
      abortive = true;
      break;
    }
    // Any one of these ends the connection. Otherwise the unread rest of the body must be drained,
    // or its bytes would be parsed as the next request head.
    if (exchange.closeAfter || exchange.browserFailed || !exchange.head.keepAlive) break;
    // The connection carries the next request only once this body is over.
    if (!exchange.body.finished() && !exchange.body.drain(kDrainLimit)) break;
  }

  // Out of the set first, so that a stop never shuts down a handle that
  // was closed and perhaps given to another socket.
  std::lock_guard<std::mutex> hold(lock_);
  open_.erase(socket);
  if (abortive)
    netAbort(socket);
  else
    netClose(socket);
  --active_;
  // Notified with lock_ still held, so run cannot see active_ at 0 and return, perhaps ending the
  // Server, before this call is done with ended_.
  ended_.notify_all();
}

}  // namespace qrvwin
