// qrvhost's reading of a browser's request head: finding its end within the
// received bytes (headScan), then parsing it into an HttpRequest
// (httpParseHead), for a bare request and for a browser's usual head.
#include <benchmark/benchmark.h>

#include <string>

#include "http_head.h"

using namespace qrvhost;

namespace {

const char kBareHead[] = "GET /app/hello HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";

const char kBrowserHead[] =
    "GET /app/shop/cart.jsp?item=4711&view=full HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Accept-Language: en-GB,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: https://www.example.com/app/shop/index.jsp\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: JSESSIONID=0000A1b2C3d4E5f6G7h8I9j0:c1; theme=dark; consent=1\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "\r\n";

const HeadLimits kLimits = {8192, 16384};

void BM_RequestHead(benchmark::State& state) {
  // The argument picks the head: 0 takes the 49-byte bare one, any other value the browser's. The
  // string is built before the loop, so copying it is not timed, and it outlives the view handed
  // to the parser in each iteration.
  const std::string input = state.range(0) == 0 ? kBareHead : kBrowserHead;
  for (auto _ : state) {
    // A fresh scan, and below a fresh request and parser, keep state from leaking between
    // iterations; their construction and destruction are therefore part of the figure.
    HeadScan scan;
    if (headScan(&scan, input, kLimits) != kHeadComplete) {
      state.SkipWithError("head not complete");
      break;
    }
    HttpRequest request;
    http_parser parser;
    // scan.end is an offset into the input, not a length, so headStart is subtracted: offsets 2
    // and 51 would give a 49-byte view.
    const int status = httpParseHead(std::string_view(input).substr(scan.headStart, scan.end - scan.headStart),
                                     &request, &parser);
    if (status != 0) {
      state.SkipWithError("head refused");
      break;
    }
    // Without a visible use of the parsed headers, the optimizer could drop work whose result
    // nobody reads.
    benchmark::DoNotOptimize(request.headers.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
  state.SetLabel(state.range(0) == 0 ? "bare" : "browser");
}
BENCHMARK(BM_RequestHead)->Arg(0)->Arg(1);

}  // namespace
