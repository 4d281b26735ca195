/*
 * Plays the web server towards the engine. run() builds a RequestInfo whose serverContext points
 * back to the FakeBrowser and passes it to queltaHandleRequest; the engine then calls the
 * functions in kCallbacks, and each finds its FakeBrowser through that pointer. The callbacks hand
 * out the request from the fields and collect the response in others, which tests read afterwards.
 * The table is shared, but all state is in the object.
 */
#include "support/fake_browser.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/request.h"
#include "core/server_callbacks.h"
#include "engine/lifecycle.h"
#include "foundation/mpool.h"
#include "http/htrequest.h"
#include "http/htresponse.h"

namespace {

FakeBrowser* browserOf(RequestInfo* info) { return static_cast<FakeBrowser*>(info->serverContext); }

const char* copy(RequestInfo* info, const std::optional<std::string>& text) {
  // The copy lives in the request's pool, so nobody frees it singly. An unset value gives null,
  // which differs from an empty string.
  return text ? mpoolStrdup(info->pool, text->c_str()) : nullptr;
}

int getHeaders(RequestInfo* info, HTRequest* request, int removeSpecialHeaders) {
  FakeBrowser* b = browserOf(info);
  b->getHeadersRemoveSpecial = removeSpecialHeaders;
  if (b->getHeadersStatus != 0) return b->getHeadersStatus;
  for (const auto& [name, value] : b->headers) {
    // Headers whose names start with '$' count as the special ones and are held back when the
    // engine asks for that.
    if (removeSpecialHeaders && !name.empty() && name[0] == '$') continue;
    htrequestSetHeader(request, name.c_str(), value.c_str());
  }
  return 0;
}

int getExtendedInfo(RequestInfo* info) {
  FakeBrowser* b = browserOf(info);
  if (b->extendedInfoStatus != 0) return b->extendedInfoStatus;
  ExtRequestInfo& ext = info->extRequestInfo;
  ext.authType = copy(info, b->authType);
  // A certificate set on the fake is reported only for a secure connection.
  ext.clientCert = b->secure ? copy(info, b->clientCert) : nullptr;
  ext.isSecure = b->secure ? "true" : "false";
  ext.protocol = copy(info, b->protocol);
  ext.remoteAddr = copy(info, b->remoteAddr);
  ext.remoteHost = copy(info, b->remoteHost);
  ext.remoteUser = copy(info, b->remoteUser);
  ext.serverName = info->hostname;
  ext.port = mpoolStrdup(info->pool, std::to_string(info->logicalPort).c_str());
  ext.scheme = b->secure ? "HTTPS" : "HTTP";
  return 0;
}

int readBody(RequestInfo* info, char* buffer, int size, int* length) {
  FakeBrowser* b = browserOf(info);
  *length = 0;
  if (b->readBodyFailAfter >= 0 && b->bodyOffset >= static_cast<size_t>(b->readBodyFailAfter)) return 7;
  // Once the whole body has been read, n is 0: the call succeeds with a length of 0.
  size_t n = std::min<size_t>({static_cast<size_t>(size), static_cast<size_t>(b->bodyPiece), b->body.size() - b->bodyOffset});
  // The check above has returned if bodyOffset reached the limit, so this subtraction cannot wrap.
  // With a 10-byte body and a limit of 4, the first call gives 4 bytes and the second returns 7.
  if (b->readBodyFailAfter >= 0) n = std::min(n, static_cast<size_t>(b->readBodyFailAfter) - b->bodyOffset);
  std::memcpy(buffer, b->body.data() + b->bodyOffset, n);
  b->bodyOffset += n;
  *length = static_cast<int>(n);
  return 0;
}

int writeHeaders(RequestInfo* info, HTResponse* response) {
  FakeBrowser* b = browserOf(info);
  if (b->writeHeadersStatus != 0) return b->writeHeadersStatus;
  b->headersWritten = true;
  b->status = htresponseGetStatus(response);
  b->reason = htresponseGetReason(response);
  for (int i = 0; i < htresponseGetHeaderCount(response); ++i) {
    const HTHeader* h = htresponseGetHeaderAt(response, i);
    // Headers are appended as pairs, which keeps their order and any repeated names.
    b->responseHeaders.emplace_back(h->name, h->value);
  }
  return 0;
}

int writeBody(RequestInfo* info, const char* data, int length) {
  FakeBrowser* b = browserOf(info);
  ++b->writeBodyCalls;
  b->largestPiece = std::max(b->largestPiece, length);
  // A piece that would pass the limit is refused whole: with a limit of 10 and 8 bytes stored, a
  // piece of 3 fails and the body stays at 8. The call is counted all the same.
  if (b->writeBodyFailAfter >= 0 && b->responseBody.size() + length > static_cast<size_t>(b->writeBodyFailAfter))
    return 7;
  b->responseBody.append(data, static_cast<size_t>(length));
  return 0;
}

// Reads the bytes from the socket as a web server's relay would move them,
// waiting at most timeoutSeconds for each piece.
int relayBody(RequestInfo* info, QxSocket socket, int64_t length, int timeoutSeconds, int64_t* relayed) {
  FakeBrowser* b = browserOf(info);
  if (!b->relay) return kRelayNotTaken;
  // A length of 0 only asks whether a relay is offered. Returning 0 says yes, and nothing is
  // counted or read.
  if (length <= 0) return 0;
  ++b->relayCalls;
  b->relayStartedAt = b->responseBody.size();
  b->relayAsked = length;
  *relayed = 0;
  char buffer[16384];
  while (*relayed < length) {
    // Both limits are checked before each read; if both are reached, the app server's side wins
    // with 11.
    if (b->relaySourceFailAfter >= 0 && *relayed >= b->relaySourceFailAfter) return 11;
    if (b->relayBrowserFailAfter >= 0 && *relayed >= b->relayBrowserFailAfter) return 7;
    // Never asks for more than is left of the body, so bytes that follow it stay in the socket.
    const size_t want = static_cast<size_t>(std::min<int64_t>(length - *relayed, sizeof buffer));
    const ssize_t n = recv(socket, buffer, want, 0);
    if (n > 0) {
      b->responseBody.append(buffer, static_cast<size_t>(n));
      *relayed += n;
      continue;
    }
    // A return of 0 means the app server closed before sending the full length, which fails like a
    // read error. An empty non-blocking socket or an interrupted call goes on to wait in poll.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return 11;
    struct pollfd p = {socket, POLLIN, 0};
    if (poll(&p, 1, timeoutSeconds * 1000) <= 0) return 11;
  }
  return 0;
}

// The initializers are positional, so their order must follow the members of ServerCallbacks.
const ServerCallbacks kCallbacks{getHeaders, getExtendedInfo, readBody, writeHeaders, writeBody, relayBody};

}  // namespace

void fakeBrowserInstall() { queltaSetServerCallbacks(&kCallbacks); }

int FakeBrowser::run() {
  fakeBrowserInstall();
  std::string uriBuffer = uri;  // matching may cut it in place
  RequestInfo info;
  requestInfoInit(&info);
  info.hostname = host.c_str();
  info.physicalPort = physicalPort;
  info.logicalPort = logicalPort;
  info.method = method.c_str();
  // uri is the copy that may be changed, while encodedUri points to the untouched member.
  // uriBuffer has to live until queltaHandleRequest returns.
  info.uri = uriBuffer.data();
  info.encodedUri = uri.c_str();
  info.queryString = query ? query->c_str() : nullptr;
  info.requestTime = static_cast<int64_t>(time(nullptr));
  info.serverContext = this;
  return queltaHandleRequest(&info);
}

// Without this a second run() would append to the old headers and body and go on reading the
// request body where it stopped. The request and the injected failures are kept, so the next run()
// repeats them.
void FakeBrowser::clear() {
  headersWritten = false;
  status = 0;
  reason.clear();
  responseHeaders.clear();
  responseBody.clear();
  writeBodyCalls = 0;
  largestPiece = 0;
  bodyOffset = 0;
  relayCalls = 0;
  relayStartedAt = 0;
  relayAsked = 0;
}

const std::string* FakeBrowser::responseHeader(const std::string& name) const {
  // The result points into responseHeaders, so it must not be used after clear() or another run().
  for (const auto& [n, v] : responseHeaders)
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return &v;
  return nullptr;
}
