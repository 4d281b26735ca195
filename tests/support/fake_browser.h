// FakeBrowser: the web server's side of one forwarded request, in memory. It
// implements the ServerCallbacks (installed once, process-wide, by
// fakeBrowserInstall) for the RequestInfo it builds in run(): the request's
// line, headers, connection data and body go in, the status, headers and body
// written by the engine come out. Failures can be injected at each callback.
// One FakeBrowser per thread; run() may be called again after clear().
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FakeBrowser {
  // The request.
  std::string method = "GET";
  std::string uri = "/app/echo";
  std::optional<std::string> query;
  std::string host = "www.example.com";
  int physicalPort = 80;
  int logicalPort = 80;
  HeaderList headers;
  std::string body;
  int bodyPiece = 65536;  // most bytes one readBody call gives

  // The connection data the extended-information callback reports.
  std::optional<std::string> authType, clientCert, protocol = "HTTP/1.1", remoteAddr = "10.1.2.3",
                                                  remoteHost = "client.example.com", remoteUser;
  bool secure = false;

  // Failure injection: statuses returned by the callbacks, and the byte counts
  // after which reading the body or writing the response body fails with 7.
  int extendedInfoStatus = 0;
  int getHeadersStatus = 0;
  int writeHeadersStatus = 0;
  long readBodyFailAfter = -1;
  long writeBodyFailAfter = -1;
  // The web server's relay of a body from the app server's socket: refused
  // unless `relay` is set; then the bytes are read from the socket into
  // responseBody here, and after the given byte counts of the relay the app
  // server's side (11) or the browser (7) fails.
  bool relay = false;
  long relaySourceFailAfter = -1;
  long relayBrowserFailAfter = -1;

  // What the engine wrote.
  bool headersWritten = false;
  int status = 0;
  std::string reason;
  HeaderList responseHeaders;
  std::string responseBody;
  int writeBodyCalls = 0;
  int largestPiece = 0;
  int getHeadersRemoveSpecial = -1;  // the flag getHeaders was called with
  int relayCalls = 0;              // relays asked for, not counting the question whether one is offered
  size_t relayStartedAt = 0;       // responseBody's size when the (last) relay began
  long long relayAsked = 0;        // the bytes it was asked for

  // Runs queltaHandleRequest; its engine status.
  int run();
  // Forgets the response (and the body read so far) for another run().
  void clear();
  // The first response header of that name (any case), or null.
  const std::string* responseHeader(const std::string& name) const;

  size_t bodyOffset = 0;
};

void fakeBrowserInstall();
