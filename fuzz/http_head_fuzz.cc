// qrvhost's request-head reading without sockets: the input is a
// connection's bytes, delivered in pieces whose sizes come from the first
// byte (an upper-case letter there also makes the limits small), scanned
// for heads and parsed as the server does, pipelined requests included. Scanning in pieces must give the outcome of scanning everything
// at once, and a parsed head must carry nothing that could split a request.
#include <http_parser.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "http_head.h"

using namespace qrvhost;

namespace {

constexpr int kMaxRequests = 16;

struct Outcome {
  HeadScanResult result;
  size_t end;
  int status;
  bool operator==(const Outcome&) const = default;
};

void checkRequest(const HttpRequest& request) {
  FUZZ_CHECK(!request.method.empty() && !request.url.empty());
  FUZZ_CHECK(request.major == 1);
  FUZZ_CHECK(request.url.find_first_of(std::string_view(" \r\n\0", 4)) == std::string::npos);
  // One framing only: two would let the next hop read another request.
  FUZZ_CHECK(!(request.chunked && request.hasContentLength));
  int contentLengths = 0;
  for (const Header& header : request.headers) {
    FUZZ_CHECK(!header.name.empty());
    for (unsigned char c : header.name) FUZZ_CHECK(httpIsTokenChar(c));
    FUZZ_CHECK(header.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    if (httpEqualsNoCase(header.name, "content-length")) ++contentLengths;
    if (httpEqualsNoCase(header.name, "transfer-encoding")) FUZZ_CHECK(request.chunked);
  }
  FUZZ_CHECK(contentLengths <= 1 && (contentLengths == 1) == request.hasContentLength);
}

// Scans and parses every head in input, given whole; the outcomes in order.
std::vector<Outcome> scanWhole(std::string input, const HeadLimits& limits) {
  std::vector<Outcome> outcomes;
  for (int n = 0; n < kMaxRequests; ++n) {
    HeadScan scan;
    const HeadScanResult result = headScan(&scan, input, limits);
    outcomes.push_back(Outcome{result, scan.end, scan.errorStatus});
    if (result != kHeadComplete) break;
    HttpRequest request;
    http_parser parser;
    const int status = httpParseHead(std::string_view(input).substr(scan.headStart, scan.end - scan.headStart),
                                     &request, &parser);
    if (status == 0) checkRequest(request);
    outcomes.back().status = status;
    input.erase(0, scan.end);
  }
  return outcomes;
}

// The same bytes arriving in pieces, one scan kept across reads as the
// server keeps it.
std::vector<Outcome> scanPieces(std::string_view bytes, unsigned seed, const HeadLimits& limits) {
  std::vector<Outcome> outcomes;
  std::string input;
  HeadScan scan;
  size_t offset = 0;
  while (outcomes.size() < kMaxRequests) {
    if (offset < bytes.size()) {
      seed = seed * 1103515245u + 12345u;
      const size_t piece = 1 + (seed >> 16) % 7;
      input.append(bytes.substr(offset, piece));
      offset += std::min(piece, bytes.size() - offset);
    }
    const HeadScanResult result = headScan(&scan, input, limits);
    if (result == kHeadIncomplete && offset < bytes.size()) continue;
    outcomes.push_back(Outcome{result, scan.end, scan.errorStatus});
    if (result != kHeadComplete) break;
    HttpRequest request;
    http_parser parser;
    outcomes.back().status = httpParseHead(
        std::string_view(input).substr(scan.headStart, scan.end - scan.headStart), &request, &parser);
    input.erase(0, scan.end);
    scan = HeadScan{};
  }
  return outcomes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  static const bool init = [] {
    const HeadLimits defaults{8 * 1024, 16 * 1024};
    http_parser_set_max_header_size(static_cast<uint32_t>(defaults.maxRequestLineBytes + defaults.maxHeaderBytes + 1024));
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  // Small limits now and then, so 414 and 431 are reached with short inputs.
  const HeadLimits limits = (data[0] >= 'A' && data[0] <= 'Z') ? HeadLimits{48, 96} : HeadLimits{8 * 1024, 16 * 1024};
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<Outcome> whole = scanWhole(std::string(bytes), limits);
  const std::vector<Outcome> pieces = scanPieces(bytes, data[0], limits);
  FUZZ_CHECK(whole == pieces);
  return 0;
}
