// The HTTP path to app servers over one end of a Unix socketpair, the other
// end playing the app server: writing a forwarded GET (request line, the
// browser's headers and the private ones) and reading a 200 response with a
// 1 KiB or 100 KiB body to its end. Each iteration builds its request objects
// in a fresh MPool, as one request of the engine does. The peer's own send
// and receive are part of each figure; BM_SocketpairOnly shows that floor.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/mpool.h"
#include "http/htrequest.h"
#include "http/htresponse.h"
#include "http/rio.h"
#include "http/stream.h"

namespace {

// A connected socketpair: a non-blocking Stream on one end, the raw peer
// descriptor on the other.
class Pair {
 public:
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    peer_ = fds[1];
    int bytes = 1 << 20;
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    setsockopt(peer_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    rsetnonblocking(fds[0]);
    int result = -1;
    stream_ = openStream(fds[0], 5, nullptr, &result);
    if (stream_ == nullptr) close(fds[0]);
  }
  ~Pair() {
    if (stream_ != nullptr) destroyStream(stream_);
    if (peer_ >= 0) close(peer_);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  Stream* stream() const { return stream_; }
  // The peer sends all of text; false when the socket refuses.
  bool send(const std::string& text) const {
    size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::send(peer_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // The peer reads whatever has arrived; how many bytes.
  size_t drain() const {
    char buffer[65536];
    size_t total = 0;
    for (;;) {
      const ssize_t n = recv(peer_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) return total;
      total += static_cast<size_t>(n);
    }
  }

 private:
  int peer_ = -1;
  Stream* stream_ = nullptr;
};

// The headers of a browser's GET as the engine forwards them, the private
// ones included.
const char* const kForwardedHeaders[][2] = {
    {"Host", "www.example.com"},
    {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0"},
    {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
    {"Accept-Language", "en-GB,en;q=0.5"},
    {"Accept-Encoding", "gzip, deflate, br"},
    {"Referer", "https://www.example.com/app/shop/index.jsp"},
    {"Cookie", "JSESSIONID=0000A1b2C3d4E5f6G7h8I9j0:c1; theme=dark"},
    {"$QXRA", "127.0.0.1"},
    {"$QXRH", "127.0.0.1"},
    {"$QXSN", "www.example.com"},
    {"$QXSP", "80"},
    {"$QXIS", "false"},
    {"$QXSC", "http"},
    {"$QXPR", "HTTP/1.1"},
};

void BM_RequestWrite(benchmark::State& state) {
  Pair pair;
  if (pair.stream() == nullptr) {
    state.SkipWithError("no socketpair");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    MPool* pool = mpoolCreate();
    HTRequest* request = htrequestCreate(pool, 300);
    htrequestSetMethod(request, "GET");
    htrequestSetURL(request, "/app/shop/cart.jsp");
    htrequestSetQueryString(request, "item=4711&view=full");
    htrequestSetProtocol(request, "HTTP/1.1");
    for (const auto& header : kForwardedHeaders) htrequestSetHeader(request, header[0], header[1]);
    const int outcome = htrequestWrite(request, pair.stream(), -1, 64);
    mpoolDestroy(pool);
    const size_t received = pair.drain();
    if (outcome != kHTWriteOk || received == 0) {
      state.SkipWithError("the request was not written");
      break;
    }
    bytes += received;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RequestWrite);

std::string responseText(int64_t bodyBytes) {
  return "HTTP/1.1 200 OK\r\n"
         "Server: app\r\n"
         "Date: Mon, 06 May 2024 10:00:00 GMT\r\n"
         "Content-Type: text/html; charset=utf-8\r\n"
         "Content-Language: en-GB\r\n"
         "Cache-Control: no-cache\r\n"
         "Set-Cookie: JSESSIONID=0000A1b2C3d4E5f6G7h8I9j0:c1; Path=/; HttpOnly\r\n"
         "Content-Length: " +
         std::to_string(bodyBytes) + "\r\n\r\n" + std::string(static_cast<size_t>(bodyBytes), 'x');
}

void BM_ResponseRead(benchmark::State& state) {
  Pair pair;
  if (pair.stream() == nullptr) {
    state.SkipWithError("no socketpair");
    return;
  }
  const std::string text = responseText(state.range(0));
  for (auto _ : state) {
    if (!pair.send(text)) {
      state.SkipWithError("the peer could not send");
      break;
    }
    MPool* pool = mpoolCreate();
    HTResponse* response = htresponseCreate(pool, 300);
    bool ok = htresponseRead(response, pair.stream()) == 1 && htresponseGetStatus(response) == 200;
    int64_t body = 0;
    while (ok) {
      int length = 0;
      char* piece = htresponseReadBody(response, pair.stream(), 65536, &length);
      if (length <= 0 || piece == nullptr) {
        ok = length == 0;
        break;
      }
      benchmark::DoNotOptimize(piece);
      body += length;
    }
    ok = ok && body == state.range(0) && response->keepAlive && response->bodyComplete && !response->hasError;
    mpoolDestroy(pool);
    if (!ok) {
      state.SkipWithError("the response was not read to its end");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ResponseRead)->Arg(1024)->Arg(100 * 1024);

// The floor under BM_ResponseRead: the same bytes sent by the peer and
// received with plain recv calls.
void BM_SocketpairOnly(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("no socketpair");
    return;
  }
  int bytes = 1 << 20;
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  const std::string text = responseText(state.range(0));
  std::vector<char> buffer(65536);
  for (auto _ : state) {
    size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::send(fds[1], text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    size_t received = 0;
    while (received < sent) {
      const ssize_t n = recv(fds[0], buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      received += static_cast<size_t>(n);
    }
    if (received != text.size()) {
      state.SkipWithError("the bytes did not arrive");
      break;
    }
  }
  close(fds[0]);
  close(fds[1]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SocketpairOnly)->Arg(1024)->Arg(100 * 1024);

}  // namespace
