// The request body as the module reads it. A body with a Content-Length is
// taken from the connection as it is; a chunked body goes through the request's
// http_parser, which stops at the end of the message so that a pipelined
// request behind it stays in the connection's input.
#include <algorithm>
#include <cstring>

#include "exchange.h"
#include "host_context.h"

namespace qrvhost {

namespace {

// Bytes of the body left after the request that a connection may drop to be
// reused; more than that and it is closed instead.
constexpr uint64_t kDrainLimit = 1024 * 1024;

struct ChunkedFeed {
  Exchange* exchange;
  bool tooLarge;
};

int onBody(http_parser* parser, const char* at, size_t length) {
  auto* feed = static_cast<ChunkedFeed*>(parser->data);
  Exchange* exchange = feed->exchange;
  uint64_t limit = exchange->host->options.maxBodyBytes;
  if (limit != 0 && exchange->bodyDelivered + (exchange->decoded.size() - exchange->decodedOffset) + length > limit) {
    feed->tooLarge = true;
    return 1;
  }
  exchange->decoded.append(at, length);
  return 0;
}

int onMessageComplete(http_parser* parser) {
  auto* feed = static_cast<ChunkedFeed*>(parser->data);
  feed->exchange->bodyDone = true;
  http_parser_pause(parser, 1);
  return 0;
}

void fail(Exchange* exchange, int status, DWORD error) {
  exchange->bodyFailed = true;
  exchange->bodyErrorStatus = status;
  exchange->closeAfter = true;
  SetLastError(error);
}

// Before the first byte of the body is waited for, a browser that sent
// "Expect: 100-continue" is told to go on (unless an answer is already out).
bool maybeSendContinue(Exchange* exchange) {
  if (!exchange->request.expectContinue || exchange->continueSent || exchange->response.headSent) return true;
  exchange->continueSent = true;
  static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
  return connectionSendAll(exchange->connection, kContinue, sizeof kContinue - 1, requestTimeoutMs(exchange->host));
}

// How long the next wait for body bytes may last. Each wait is bounded by the
// request time-out; all of them together by the body time-out; and a body may
// fall behind the minimum rate by at most one request time-out, so one that
// trickles is refused about as soon as one that stalls, however fast it
// began. Only time spent waiting for the browser counts: a slow app server
// never makes its browser look slow. Negative: the body has used up its time.
int64_t bodyWaitAllowedMs(const Exchange* exchange) {
  const HostOptions& options = exchange->host->options;
  const int64_t perWait = requestTimeoutMs(exchange->host);
  int64_t allowed = perWait;
  if (options.bodyTimeoutSeconds > 0) {
    allowed = std::min(allowed, int64_t{options.bodyTimeoutSeconds} * 1000 - exchange->bodyWaitedMs);
  }
  if (options.bodyMinRate > 0) {
    allowed = std::min(allowed, perWait - exchange->bodyShortfall / static_cast<int64_t>(options.bodyMinRate));
  }
  return allowed;
}

// Receives body bytes into buffer, or into the connection's input when
// buffer is null, within the body's time. The count, 0 when the browser
// closed, -1 with the last error set (WSAETIMEDOUT when the time is up; bytes
// already there are still taken then).
long receiveBody(Exchange* exchange, char* buffer, size_t size) {
  const int64_t allowed = std::max<int64_t>(bodyWaitAllowedMs(exchange), 0);
  const int64_t started = nowMs();
  Connection* connection = exchange->connection;
  long n = buffer != nullptr ? connectionReceiveInto(connection, buffer, size, static_cast<int>(allowed))
                             : connectionReceive(connection, static_cast<int>(allowed));
  const int64_t waited = nowMs() - started;
  exchange->bodyWaitedMs += waited;
  const int64_t rate = static_cast<int64_t>(exchange->host->options.bodyMinRate);
  if (rate > 0) {
    // What the wait should have brought at the minimum rate, less what came.
    const int64_t shortfall = exchange->bodyShortfall + waited * rate - (n > 0 ? int64_t{n} * 1000 : 0);
    exchange->bodyShortfall = std::max<int64_t>(shortfall, 0);
  }
  return n;
}

// Receives more raw bytes into the connection's input; false with the body
// failed when none come.
bool receiveMore(Exchange* exchange) {
  if (!maybeSendContinue(exchange)) {
    fail(exchange, 0, GetLastError());
    return false;
  }
  long n = receiveBody(exchange, nullptr, 0);
  if (n > 0) return true;
  if (n == 0) {
    fail(exchange, 400, ERROR_NETNAME_DELETED);
  } else {
    DWORD error = GetLastError();
    fail(exchange, error == WSAETIMEDOUT ? 408 : 0, error);
  }
  return false;
}

// Feeds the chunked parser from the connection's input until de-chunked
// bytes are available or the body ends.
bool fillDecoded(Exchange* exchange) {
  Connection* connection = exchange->connection;
  http_parser_settings settings;
  http_parser_settings_init(&settings);
  settings.on_body = onBody;
  settings.on_message_complete = onMessageComplete;
  ChunkedFeed feed = {exchange, false};
  while (exchange->decodedOffset == exchange->decoded.size() && !exchange->bodyDone) {
    if (connection->input.empty() && !receiveMore(exchange)) return false;
    exchange->parser.data = &feed;
    size_t parsed = http_parser_execute(&exchange->parser, &settings, connection->input.data(), connection->input.size());
    exchange->parser.data = nullptr;
    enum http_errno error = HTTP_PARSER_ERRNO(&exchange->parser);
    if (feed.tooLarge) {
      fail(exchange, 413, ERROR_INVALID_DATA);
      return false;
    }
    if (error != HPE_OK && error != HPE_PAUSED) {
      fail(exchange, 400, ERROR_INVALID_DATA);
      return false;
    }
    exchange->bodyReceived += parsed;
    connection->input.erase(0, parsed);
  }
  return true;
}

}  // namespace

long bodyRead(Exchange* exchange, char* buffer, size_t size) {
  if (exchange->bodyFailed) {
    SetLastError(ERROR_INVALID_DATA);
    return -1;
  }
  if (size == 0) return 0;
  Connection* connection = exchange->connection;
  const HttpRequest& request = exchange->request;
  if (request.chunked) {
    if (!fillDecoded(exchange)) return -1;
    size_t available = exchange->decoded.size() - exchange->decodedOffset;
    size_t take = available < size ? available : size;
    std::memcpy(buffer, exchange->decoded.data() + exchange->decodedOffset, take);
    exchange->decodedOffset += take;
    if (exchange->decodedOffset == exchange->decoded.size()) {
      exchange->decoded.clear();
      exchange->decodedOffset = 0;
    }
    exchange->bodyDelivered += take;
    return static_cast<long>(take);
  }

  uint64_t left = request.contentLength - exchange->bodyReceived;
  if (left == 0) {
    exchange->bodyDone = true;
    return 0;
  }
  if (size > left) size = static_cast<size_t>(left);
  long n;
  if (!connection->input.empty()) {
    n = static_cast<long>(connection->input.size() < size ? connection->input.size() : size);
    std::memcpy(buffer, connection->input.data(), static_cast<size_t>(n));
    connection->input.erase(0, static_cast<size_t>(n));
  } else {
    if (!maybeSendContinue(exchange)) {
      fail(exchange, 0, GetLastError());
      return -1;
    }
    n = receiveBody(exchange, buffer, size);
    if (n <= 0) {
      DWORD error = n == 0 ? ERROR_NETNAME_DELETED : GetLastError();
      fail(exchange, error == WSAETIMEDOUT ? 408 : 400, error);
      return -1;
    }
  }
  exchange->bodyReceived += static_cast<uint64_t>(n);
  exchange->bodyDelivered += static_cast<uint64_t>(n);
  if (exchange->bodyReceived == request.contentLength) exchange->bodyDone = true;
  return n;
}

bool bodyDrain(Exchange* exchange) {
  const HttpRequest& request = exchange->request;
  if (exchange->bodyFailed) return false;
  if (!request.chunked && request.contentLength == exchange->bodyReceived) return true;
  if (exchange->bodyDone) return true;
  // A browser still waiting for "100 Continue" has not sent its body: the
  // connection cannot be reused without it.
  if (request.expectContinue && !exchange->continueSent) return false;
  if (!request.chunked && request.contentLength - exchange->bodyReceived > kDrainLimit) return false;
  uint64_t start = exchange->bodyReceived;
  char scratch[16 * 1024];
  for (;;) {
    if (exchange->bodyReceived - start > kDrainLimit) return false;
    long n = bodyRead(exchange, scratch, sizeof scratch);
    if (n < 0) return false;
    if (n == 0) return true;
  }
}

}  // namespace qrvhost
