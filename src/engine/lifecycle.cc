/*
 * Carries one browser request through the plug-in, from the server's RequestInfo to a reply or an
 * error status. queltaHandleRequest drives the steps in a fixed order: pin a Config, choose a
 * server group (or leave the choice to WLM), collect connection details, check the trusted proxy,
 * start metrics, build the client and run the handler. A QXRequest on its stack holds what these
 * steps acquire, and once queltaBeginRequest has been called, success and failure alike finish in
 * queltaEndRequest. That function undoes the steps in an order that matters, because the client
 * lives in the request's pool and the servers belong to the pinned Config.
 */
#include "engine/lifecycle.h"

#include <strings.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "config/config.h"
#include "config/transport.h"
#include "config/trusted_proxy.h"
#include "config/trusted_proxy_group.h"
#include "core/request.h"
#include "core/server_callbacks.h"
#include "core/status.h"
#include "engine/connection.h"
#include "engine/engine.h"
#include "engine/execute.h"
#include "engine/match.h"
#include "engine/reply.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/mpool.h"
#include "foundation/os.h"
#include "foundation/util.h"
#include "http/htclient.h"
#include "http/htrequest.h"
#include "http/htresponse.h"
#include "http/stream.h"
#include "metrics/reqmetrics.h"
#include "servers/server.h"
#include "servers/server_group.h"
#include "wlm/wlm_execute.h"

namespace {

constexpr int kHostHeaderSize = 512;
constexpr int kPortTextSize = 64;

// The plug-in's private headers of one request, in the order they are sent.
// Every copy the request already holds goes (the browser's included) in one
// walk over its headers, except those a trusted proxy set, which stay where
// they are; then ours are appended. A header without a value is only
// removed.
struct PrivateHeader {
  std::string_view name;  // a literal, its length known when compiled
  const char* value;
  bool proxySet;  // the trusted proxy's copies stay, and ours is not added
};

// Must equal the number of rows in queltaAddSpecialHeaders. An extra row does not compile, but a
// missing one leaves an entry whose name is null and is still compared by isReplacedPrivateHeader.
constexpr int kPrivateHeaderCount = 13;

struct PrivateHeaders {
  PrivateHeader entries[kPrivateHeaderCount];
};

// The test handed to htrequestRemoveHeadersIf: true means the header is removed. context must
// point to a PrivateHeaders. An entry without a value matches too, so a browser's own "$QXRU" is
// dropped even when the server reports no remote user.
bool isReplacedPrivateHeader(const char* name, const void* context) {
  // Every private name starts with '$' or 'r': most headers stop here.
  const char first = name[0];
  // A private header whose name starts with another character has to be let through here as well,
  // or the browser's copy of it would stay. An empty name has '\0' as its first character and is
  // kept.
  if (first != '$' && first != 'r' && first != 'R') return false;
  const auto* set = static_cast<const PrivateHeaders*>(context);
  for (const PrivateHeader& entry : set->entries)
    if (!entry.proxySet && equalsNoCase(name, entry.name.data())) return true;
  return false;
}

// $QXRA and $QXRH: what a trusted proxy already set stays, else the
// connection's own value. `what` names it in the log line.
bool setByTrustedProxy(HTRequest* request, int trustedProxyMode, const char* name, const char* what,
                       const char* remoteHost) {
  // With the mode on, this runs only after checkIfRequestIsFromTrustedProxy has accepted the
  // connection, since queltaHandleRequest ends the request otherwise. With it off, a value in the
  // request is never kept.
  if (!trustedProxyMode || htrequestGetHeader(request, name) == nullptr) return false;
  QX_LOG(DETAIL,
         "qx_common: queltaAddSpecialHeaders: Request passed through a designated proxy server. REMOTE %s "
         "%s header already set by proxy server |%s|",
         what, name, orEmpty(remoteHost));
  return true;
}

// The content of a request as its framing headers describe it. Framing that
// two HTTP parsers could read differently is refused outright, so that the
// app server and the engine never disagree on where the body ends.
struct Framing {
  // Kept apart from length so that "Content-Length: 0" can be told from a request without the
  // header.
  bool hasLength = false;
  int64_t length = 0;
  bool hasTransferEncoding = false;
};

// Walks all the headers once and fills framing, which the caller passes in with its defaults. On
// kStatusBadRequest the contents of framing are partial and must not be used.
int readFraming(HTRequest* request, Framing* framing) {
  HTHeader** headers = htrequestGetHeaders(request);
  const int count = htrequestGetHeaderCount(request);
  for (int i = 0; i < count; ++i) {
    const HTHeader* h = headers[i];
    // Told by the name's length first: most headers are neither.
    if (h->nameLength == 14 && equalsNoCase(h->name, "Content-Length")) {
      int64_t length = 0;
      // A repeated length is accepted when the numbers agree: 5 and 5 pass as 5, while 5 and 6 are
      // refused.
      if (!parseDigits64(h->value, &length) || (framing->hasLength && framing->length != length)) {
        QX_LOG(ERROR, "qx_common: queltaCreateClient: Refusing the request: invalid or conflicting Content-Length |%s|",
               h->value);
        return kStatusBadRequest;
      }
      framing->hasLength = true;
      framing->length = length;
    } else if (h->nameLength == 17 && equalsNoCase(h->name, "Transfer-Encoding")) {
      // The whole value is compared, so a list such as "gzip, chunked" is refused, and so is a
      // second Transfer-Encoding header even if both say "chunked".
      if (framing->hasTransferEncoding || !equalsNoCase(h->value, "chunked")) {
        QX_LOG(ERROR, "qx_common: queltaCreateClient: Refusing the request: Transfer-Encoding |%s| is not chunked",
               h->value);
        return kStatusBadRequest;
      }
      framing->hasTransferEncoding = true;
    }
  }
  // Tested after the walk because the two headers may come in either order.
  if (framing->hasLength && framing->hasTransferEncoding) {
    QX_LOG(ERROR,
           "qx_common: queltaCreateClient: Refusing the request: it carries both Content-Length and "
           "Transfer-Encoding");
    return kStatusBadRequest;
  }
  return kStatusOk;
}

// The correlator's text becomes the "rmcorrelator" header; "filterOut" and
// the log-off correlators carry none.
void startMetrics(const QXReqMetrics* metrics, RequestInfo* info) {
  // Has to run before queltaCreateClient, because queltaAddSpecialHeaders reads
  // extRequestInfo.correlator when it builds the header list.
  ReqMetricsCorrelator* correlator = reqMetricsReqStart(metrics, info);
  info->reqMetricsCorrelator = correlator;
  const char* text = reqMetricsCorrelatorGetString(info->pool, correlator);
  if (text != nullptr && std::strcmp(text, "filterOut") != 0) info->extRequestInfo.correlator = text;
}

// Ends the request after a failure of one of the steps before the handler.
int endWith(QXRequest* request, int status) {
  // The caller gets the status of the step that failed; the result of the clean-up is dropped so
  // that it cannot hide it.
  queltaEndRequest(request);
  return status;
}

}  // namespace

int queltaHandleRequest(RequestInfo* info) {
  QX_LOG(DEBUG, "qx_common: qx_handle_request: Handling Quelta request");
  // Zeroed, so that queltaEndRequest can tell from null fields which steps were never reached.
  QXRequest request{};
  request.requestInfo = info;
  // A pool that came with info is used as it is, and one is created otherwise; in both cases
  // queltaEndRequest destroys it. When creation fails nothing has been acquired yet, so returning
  // directly leaves nothing behind.
  if (info->pool == nullptr && (info->pool = mpoolCreate()) == nullptr) {
    QX_LOG(ERROR, "qx_request_info: requestInfoCreate: unable to create mpool");
    return kStatusNoMemory;
  }

  int status = queltaBeginRequest(&request);
  if (status != kStatusOk) {
    QX_LOG(ERROR, "qx_common: queltaHandleRequest: Failed to begin the request");
    return endWith(&request, status);
  }

  // A workload-management library chooses the servers instead of the
  // routes; no group is chosen then.
  const bool wlm = configGetWlmEnabled(request.config) != 0;
  // These defaults hold when WLM picks the servers and there is no group to ask: private headers
  // are to be removed, and -1 means no limit, since queltaCreateClient applies a limit only from 0
  // upwards.
  int removeSpecialHeaders = 1;
  int postSizeLimit = -1;
  if (!wlm) {
    QX_LOG(DEBUG, "qx_common: queltaHandleRequest: Using default plugin WLM");
    status = queltaFindServerGroup(&request);
    if (status != kStatusOk) {
      QX_LOG(DEBUG, "qx_common: queltaHandleRequest: Failed to find a server group");
      return endWith(&request, status);
    }
    removeSpecialHeaders = serverGroupGetRemoveSpecialHeaders(request.serverGroup);
    postSizeLimit = serverGroupGetPostSizeLimit(request.serverGroup);
  }

  const ServerCallbacks* callbacks = queltaGetServerCallbacks();
  extRequestInfoInit(&info->extRequestInfo);
  // Must come before the trusted proxy check and before queltaCreateClient: the first reads the
  // remote address from extRequestInfo, the second turns its fields into private headers.
  status = callbacks != nullptr ? callbacks->getExtendedInfo(info) : kStatusNoServer;
  if (status != kStatusOk) {
    QX_LOG(DEBUG, "qx_common: queltaHandleRequest: Failed to get extended info");
    return endWith(&request, status);
  }

  if (configGetTrustedProxyEnable(request.config)) {
    QX_LOG(DEBUG,
           "qx_common: queltaHandleRequest: trusted proxy enabled. Checking if request passed through a trusted "
           "proxy");
    if (checkIfRequestIsFromTrustedProxy(&request) == kStatusUntrustedProxy) {
      QX_LOG(ERROR, "qx_common: queltaHandleRequest: request did not pass through a trusted proxy");
      return endWith(&request, kStatusUntrustedProxy);
    }
  }

  // Each request is measured by its own Config's settings; off (the
  // default) costs this one test.
  const QXReqMetrics* metrics = configGetReqMetrics(request.config);
  if (metrics != nullptr && metrics->rmEnabled) startMetrics(metrics, info);
  status = queltaCreateClient(&request, removeSpecialHeaders, postSizeLimit);
  if (status != kStatusOk) {
    QX_LOG(DEBUG, "qx_common: queltaHandleRequest: Failed to create the client");
    return endWith(&request, status);
  }
  // wlmExecute runs once request.client is complete. Without WLM the assignment is skipped and
  // status keeps the kStatusOk it had from the test above.
  if (wlm && (status = wlmExecute(&request)) != kStatusOk) {
    QX_LOG(DEBUG, "qx_common: queltaHandleRequest: Failed to WLM execute the request");
    return endWith(&request, status);
  }

  // Read once: a reload may install another handler meanwhile.
  QueltaRequestHandler handler = queltaGetRequestHandler();
  if (handler == nullptr) handler = queltaRequestHandler;
  status = handler(&request);
  if (status == kStatusOk) {
    const int ended = queltaEndRequest(&request);
    if (ended != 0) {
      QX_LOG(ERROR, "qx_common: queltaHandleRequest: Failed to end the config request");
      return ended;
    }
    return kStatusOk;
  }
  if (status != kStatusBrowserFailed) QX_LOG(ERROR, "qx_common: queltaHandleRequest: Failed to handle request");
  // The order matters: queltaEndRequest clears request.client, after which queltaCloseConnection
  // would find no client and do nothing. The handler's status is what the caller gets.
  queltaCloseConnection(&request);
  queltaEndRequest(&request);
  return status;
}

// Checks the fields the later steps rely on and pins the Config the whole request will use. When a
// URI is missing it returns before pinning, so request->config stays null.
int queltaBeginRequest(QXRequest* request) {
  QX_LOG(TRACE, "qx_common: queltaBeginRequest: Beginning a client request");
  RequestInfo* info = request->requestInfo;
  if (info->hostname == nullptr) info->hostname = mpoolStrdup(info->pool, "localhost");
  if (info->uri == nullptr) {
    QX_LOG(ERROR, "qx_common: queltaBeginRequest: Request Info URI is NULL");
    return kStatusBadRequest;
  }
  if (info->encodedUri == nullptr) {
    QX_LOG(ERROR, "qx_common: queltaBeginRequest: Request Info Encoded URI is NULL");
    return kStatusBadRequest;
  }
  request->config = queltaGetConfig();
  // The Config fetched after a reload is not checked again, so a request triggers one reload at
  // most. If none is loaded to begin with, no reload is tried here.
  if (request->config != nullptr && queltaCheckConfig(info, request->config)) {
    QX_LOG(DEBUG, "qx_common: queltaBeginRequest: Attempting to reload the config");
    // The pin is given back before the reload, which may destroy this Config
    // once it is replaced, and the current one is pinned afterwards.
    queltaReleaseConfig(request->config);
    request->config = nullptr;
    queltaReloadChangedConfig("queltaBeginRequest");
    request->config = queltaGetConfig();
  }
  if (request->config == nullptr) {
    QX_LOG(ERROR, "qx_common: queltaBeginRequest: No configuration is loaded");
    return kStatusNoMemory;
  }
  // A second pointer under the same pin, not a pin of its own; queltaEndRequest clears it before
  // it releases the Config.
  info->config = request->config;
  QX_LOG(DETAIL, "qx_common: queltaBeginRequest: Request is: host='%s'; uri='%s'", info->hostname, info->uri);
  return kStatusOk;
}

// Builds the outgoing request: request line, the browser's headers, Host, private headers, then
// the content rules. A failure needs no clean-up here, because the client stays attached to the
// request and queltaEndRequest disposes of it with the pool.
int queltaCreateClient(QXRequest* request, int removeSpecialHeaders, int postSizeLimit) {
  QX_LOG(TRACE, "qx_common: queltaCreateClient: Creating the client");
  RequestInfo* info = request->requestInfo;
  const int trustedProxyMode = configGetTrustedProxyEnable(request->config);
  HTClient* client = htclientCreate(info->pool, configGetMaximumHeaders(request->config), queltaBrowserBodySource(info));
  if (client == nullptr) {
    QX_LOG(ERROR, "qx_common: queltaCreateClient: Failed to create the client");
    return kStatusNoMemory;
  }
  request->client = client;
  HTRequest* htreq = htclientGetRequest(client);
  htrequestSetRequestInfo(htreq, info);

  // The method and query string are optional and left alone when null. The encoded URI needs no
  // such test, as queltaBeginRequest has already refused a null one.
  if ((info->method != nullptr && !htrequestSetMethod(htreq, info->method)) ||
      !htrequestSetURL(htreq, info->encodedUri) ||
      (info->queryString != nullptr && !htrequestSetQueryString(htreq, info->queryString))) {
    QX_LOG(ERROR, "qx_common: queltaCreateClient: Failed to create the client");
    return kStatusNoMemory;
  }

  const ServerCallbacks* callbacks = queltaGetServerCallbacks();
  const int status = callbacks != nullptr ? callbacks->getHeaders(info, htreq, removeSpecialHeaders) : kStatusNoServer;
  if (status != kStatusOk) {
    QX_LOG(ERROR, "qx_common: queltaCreateClient: Failed to get the headers");
    return status;
  }
  htrequestOpenReservedSlots(htreq);

  // Can only be decided once the browser's headers are in. The port is written even when it is the
  // usual one: hostname "localhost" and port 80 give "localhost:80".
  if (!htrequestGetHasHost(htreq)) {
    char host[kHostHeaderSize];
    int size = sizeof host;
    osSnprintf(host, &size, "%s:%d", orEmpty(info->hostname), info->physicalPort);
    htrequestSetHeader(htreq, "Host", host);
  }

  // Must follow getHeaders, or the browser's copies of the private headers would arrive after the
  // removal and be sent beside ours.
  queltaAddSpecialHeaders(info, htreq, trustedProxyMode, request->config);

  Framing framing;
  const int framingStatus = readFraming(htreq, &framing);
  if (framingStatus != kStatusOk) return framingStatus;
  const char* method = htrequestGetMethod(htreq);
  const bool postOrPut = equalsNoCase(method, "POST") || equalsNoCase(method, "PUT");
  if (!postOrPut && !configGetAcceptAllContent(request->config)) {
    // An explicit length of 0 is not content: a GET with "Content-Length: 0" goes on, one with 5
    // is refused.
    if ((framing.hasLength && framing.length > 0) || framing.hasTransferEncoding) {
      QX_LOG(ERROR, "Returning error, content found and AcceptAllContent set to FALSE");
      return kStatusBadRequest;
    }
    return kStatusOk;
  }
  if (framing.hasLength) {
    // The limit itself is allowed: with 1000, a length of 1000 passes and 1001 is refused. A limit
    // of 0 admits only empty bodies.
    if (postSizeLimit >= 0 && framing.length > postSizeLimit) {
      QX_LOG(ERROR,
             "qx_common: queltaCreateClient: POST (request content) greater than the size limit; please adjust "
             "PostSizeLimit attribute for this server group if you wish to allow for this. %" PRId64 " > %d.",
             framing.length, postSizeLimit);
      return kStatusTooLarge;
    }
    htrequestSetContentLength(htreq, framing.length);
    // A length of 0 is still recorded on the request, but it is not marked as having content.
    if (framing.length > 0) htrequestSetHasContent(htreq, 1);
  } else if (framing.hasTransferEncoding) {
    htrequestSetHasContent(htreq, 1);
    htreq->chunked = 1;
  }
  return kStatusOk;
}

int queltaAddSpecialHeaders(RequestInfo* info, HTRequest* request, int trustedProxyMode, Config* config) {
  const ExtRequestInfo& ext = info->extRequestInfo;
  const char* scheme = nullptr;
  // Without isSecure the scheme stays null, so "$QXSC" is removed and not sent; any value other
  // than "true" gives "http".
  if (ext.isSecure != nullptr) scheme = equalsNoCase(ext.isSecure, "true") ? "https" : "http";
  // Both lookups come before the removal because their answers decide which copies it leaves in
  // place.
  const bool proxyAddress = setByTrustedProxy(request, trustedProxyMode, "$QXRA", "ADDRESS", ext.remoteHost);
  const bool proxyHost = setByTrustedProxy(request, trustedProxyMode, "$QXRH", "HOSTNAME", ext.remoteHost);
  const PrivateHeaders set = {{
      {"$QXAT", ext.authType, false},
      {"$QXCC", ext.clientCert, false},
      {"$QXCS", ext.cipherSuite, false},
      {"$QXIS", ext.isSecure, false},
      {"$QXSC", scheme, false},
      {"$QXPR", ext.protocol, false},
      {"$QXRA", ext.remoteAddr, proxyAddress},
      {"$QXRH", ext.remoteHost, proxyHost},
      {"$QXRU", ext.remoteUser, false},
      {"$QXSN", ext.serverName, false},
      {"$QXSP", queltaGetPortForAppServer(info, config), false},
      {"$QXSI", ext.sslSessionId, false},
      {"rmcorrelator", ext.correlator, false},
  }};
  // Has to precede the append below; the other way round it would remove the headers just added.
  htrequestRemoveHeadersIf(request, isReplacedPrivateHeader, &set);
  const char* names[kPrivateHeaderCount];
  size_t nameLengths[kPrivateHeaderCount];
  const char* values[kPrivateHeaderCount];
  int count = 0;
  for (const PrivateHeader& entry : set.entries) {
    // Entries that are not sent leave no gap in the arrays: if the first has no value, the second
    // takes index 0, and count ends as the number really added.
    if (entry.proxySet || entry.value == nullptr) continue;
    names[count] = entry.name.data();
    nameLengths[count] = entry.name.size();
    values[count++] = entry.value;
  }
  htrequestAddHeadersInPlace(request, names, values, count, nameLengths);
  return 0;
}

// A preference of 1 gives the port in info->physicalPort, anything else the one the server
// reported in extRequestInfo. A null result makes the caller drop "$QXSP" from the request.
const char* queltaGetPortForAppServer(RequestInfo* info, Config* config) {
  if (info == nullptr) {
    QX_LOG(ERROR, "qx_common: queltaGetPortForAppServer: Reqinfo and extReqinfo should be non null at this stage.");
    return nullptr;
  }
  if (configGetAppServerPortPreference(config) == 1) {
    char text[kPortTextSize];
    int size = sizeof text;
    if (osSnprintf(text, &size, "%d", info->physicalPort) != 0 || size < 0) {
      QX_LOG(ERROR, "qx_common: queltaGetPortForAppServer: Conversion error.");
      return nullptr;
    }
    // The text is in a local buffer, so it is copied to the pool, which lasts until
    // queltaEndRequest.
    return mpoolStrdup(info->pool, text);
  }
  return info->extRequestInfo.port;
}

// Accepts on the first proxy in the group that has the connection's address. An empty group, or a
// walk to the end without a match, gives kStatusUntrustedProxy.
int checkIfRequestIsFromTrustedProxy(QXRequest* request) {
  const ExtRequestInfo& ext = request->requestInfo->extRequestInfo;
  if (ext.remoteAddr == nullptr && ext.remoteHost == nullptr) {
    QX_LOG(ERROR, "qx_common: checkIfRequestIsFromTrustedProxy: Proxy server IP Address or hostname was not detected");
    return kStatusUntrustedProxy;
  }
  TproxyGroup* group = configGetTproxyGroup(request->config);
  if (group == nullptr) {
    QX_LOG(ERROR,
           "qx_common: checkIfRequestIsFromTrustedProxy: Configuration error. No Trusted Proxy Group is defined in "
           "plug-in configuration file, but TrustedProxyEnable parameter is set to TRUE. To resolve, set "
           "TrustedProxyEnable= FALSE or define Trusted proxy list");
    return kStatusUntrustedProxy;
  }
  // Only the connection's address counts: its host name may come from a
  // reverse lookup, which whoever owns the address controls.
  ListCursor cursor;
  for (Tproxy* t = tproxyGroupGetFirstTproxy(group, &cursor); t != nullptr; t = tproxyGroupGetNextTproxy(group, &cursor)) {
    if (tproxyHasAddress(t, ext.remoteAddr)) {
      QX_LOG(DETAIL, "qx_common: checkIfRequestIsFromTrustedProxy: request sent from a trusted proxy server |%s|",
             orEmpty(ext.remoteHost));
      return kStatusOk;
    }
  }
  return kStatusUntrustedProxy;
}

// The handler used when none is installed. It replies only after a response head was read with
// status 0, and leaves closing the connection on failure to queltaHandleRequest.
int queltaRequestHandler(QXRequest* request) {
  QX_LOG(DEBUG, "qx_common: queltaRequestHandler");
  int status = configGetWlmEnabled(request->config) ? wlmWriteRequestReadResponse(request)
                                                     : queltaWriteRequestReadResponse(request, -1, 0);
  if (status == kStatusOk) {
    status = queltaReplyToBrowser(request);
    if (status != kStatusOk) QX_LOG(ERROR, "qx_common: queltaRequestHandler: Failed to reply to the browser");
    return status;
  }
  // The browser's side failed here, so the message about finding no app server would be
  // misleading.
  if (status == kStatusBrowserFailed) return status;
  QX_LOG(ERROR, "qx_common: queltaRequestHandler: Failed to find an app server to handle this request");
  return status;
}

// Releases what the request holds, whichever step it reached, and always returns 0. The stream
// goes first, then metrics are closed, the pool is destroyed, and the Config is released last.
int queltaEndRequest(QXRequest* request) {
  QX_LOG(DETAIL, "qx_common: queltaEndRequest: Ending the request");
  RequestInfo* info = request->requestInfo;
  HTClient* client = request->client;
  queltaFreeStream(client, request->transport);
  // Only a request whose line is written has a detail.
  if (info != nullptr && info->reqMetricsDetail != nullptr) {
    // contentConsumed has to be read now: the client goes with the pool below. reqMetricsReqStop
    // likewise needs the Config still pinned.
    if (HTRequest* sent = client != nullptr ? htclientGetRequest(client) : nullptr)
      reqMetricsDetailAddBytesIn(info->reqMetricsDetail, sent->contentConsumed);
    reqMetricsReqStop(configGetReqMetrics(request->config), info);
  }

  // The client and everything else in the pool go with it; the fields read
  // below live outside the pool.
  if (info != nullptr) {
    mpoolDestroy(info->pool);
    // Null makes queltaHandleRequest create a new pool if the same info is handed to it again.
    info->pool = nullptr;
    info->config = nullptr;
  }
  request->client = nullptr;
  listDestroy(request->wlmServerList);
  request->wlmServerList = nullptr;

  const char* servedBy = request->server != nullptr ? serverGetName(request->server) : nullptr;
  if (servedBy != nullptr && info != nullptr) {
    // The name is copied because its server may not outlive the Config's release. A longer name is
    // cut to the array's size less one, which leaves room for the terminator.
    const size_t n = strnlen(servedBy, sizeof info->servedBy - 1);
    std::memcpy(info->servedBy, servedBy, n);
    info->servedBy[n] = '\0';
  }
  // A retry claim whose outcome was never recorded is released here, before
  // the Config that owns the server is; a claim is only ever this request's.
  if (request->retryClaim != nullptr && request->serverGroup != nullptr) {
    // The group's lock guards retryInProgress, so other requests see the server free for a new
    // retry attempt only once this is done.
    MutexHold hold(request->serverGroup->lock);
    request->retryClaim->retryInProgress = 0;
  }
  request->retryClaim = nullptr;
  request->server = nullptr;
  request->transport = nullptr;
  request->serverGroup = nullptr;
  request->vhostGroup = nullptr;
  // Kept until after the server's name is copied and the claim is released, since giving back the
  // pin may let the Config and its servers be destroyed.
  queltaReleaseConfig(request->config);
  request->config = nullptr;
  return 0;
}

// Does nothing when no client was created, and must be called before queltaEndRequest, which
// clears the pointer.
void queltaCloseConnection(QXRequest* request) {
  QX_LOG(DEBUG, "qx_common: queltaCloseConnection");
  if (request->client != nullptr) htclientCloseStream(request->client);
}
