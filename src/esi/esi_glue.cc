/*
 * Supplies the table of function pointers through which the ESI processor works on requests,
 * responses, sockets and the log. Most slots are thin: they reach the HTTP messages through the
 * request's client, or use its RequestInfo, and the setters report success as 0. Requests for
 * includes and monitors come from two makers that both pass through copyReq, so routing and
 * private headers are carried in one place. Response bodies are read piece by piece through
 * readBody, and the Stream is given up by requestStreamEnd or cut by killESISocket.
 */
#include "esi/esi_glue.h"

#include <strings.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "config/config.h"
#include "config/transport.h"
#include "core/request.h"
#include "core/server_callbacks.h"
#include "core/status.h"
#include "engine/body_relay.h"
#include "engine/connection.h"
#include "engine/execute.h"
#include "foundation/log.h"
#include "foundation/mpool.h"
#include "foundation/util.h"
#include "http/htclient.h"
#include "http/htrequest.h"
#include "http/htresponse.h"
#include "http/rio.h"
#include "platform/socket.h"
#include "metrics/reqmetrics.h"
#include "servers/server.h"
#include "http/stream.h"
#include "servers/server_group.h"
#include "wlm/wlm_execute.h"

namespace {

HTRequest* htreq(QXRequest* r) { return htclientGetRequest(r->client); }
HTResponse* htres(QXRequest* r) { return htclientGetResponse(r->client); }

// The private headers a copy carries, with the names its messages give them.
struct CopiedHeader {
  const char* name;
  const char* constant;
};
// copyReq walks the rows in this order and stops at the first failure. A row added here is carried
// by both copies and duplicates; Host is handled apart, before the table.
constexpr CopiedHeader kCopiedHeaders[] = {
    {"$QXAT", "PRIVATE_HDR_AUTH_TYPE"},
    {"$QXCC", "PRIVATE_HDR_CLIENT_CERTIFICATE"},
    {"$QXCS", "PRIVATE_HDR_CIPHER_SUITE"},
    {"$QXIS", "PRIVATE_HDR_IS_SECURE"},
    {"$QXSC", "PRIVATE_HDR_SCHEME"},
    {"$QXPR", "PRIVATE_HDR_PROTOCOL"},
    {"$QXRA", "PRIVATE_HDR_REMOTE_ADDR"},
    {"$QXRH", "PRIVATE_HDR_REMOTE_HOST"},
    {"$QXRU", "PRIVATE_HDR_REMOTE_USER"},
    {"$QXSN", "PRIVATE_HDR_SERVER_NAME"},
    {"$QXSP", "PRIVATE_HDR_SERVER_PORT"},
    {"$QXSI", "PRIVATE_HDR_SSL_SESSION_ID"},
    {"rmcorrelator", "PRIVATE_HDR_TQIRM_CORRELATOR"},
    {"_QX_HAPRT_WLMVERSION", "PRIVATE_HDR_PARTITION_VERSION"},
};

// A header of `from` goes to `to` only when from has it; `to` ends with
// exactly from's value.
bool copyHeader(QXRequest* from, QXRequest* to, const char* name) {
  const char* value = htrequestGetHeader(htreq(from), name);
  if (value == nullptr) return true;
  // With one shared client both requests have the same headers, and clearing the name below would
  // remove the very value being copied.
  if (from->client == to->client) return true;
  const char* present = htrequestGetHeader(htreq(to), name);
  if (present != nullptr && std::strcmp(present, value) == 0) return true;
  // Clearing first makes the result independent of how a set treats a value that is already there.
  htrequestSetHeader(htreq(to), name, nullptr);
  return htrequestSetHeader(htreq(to), name, value) != 0;
}

// Defines one variadic function per level, because a log slot has no level argument of its own. A
// null logger ends the call before the arguments are opened, so nothing is formatted, and each
// va_start is paired with its va_end in the same call.
#define ESI_LOG_SLOT(fn, level)                           \
  void fn(const char* format, ...) {                      \
    Logger* l = logFor(level);                            \
    if (l == nullptr) return;                             \
    va_list args;                                         \
    va_start(args, format);                               \
    logWrite(l, level, format, args);                     \
    va_end(args);                                         \
  }
ESI_LOG_SLOT(logErrorSlot, LOG_ERROR)
ESI_LOG_SLOT(logWarningSlot, LOG_WARNING)
ESI_LOG_SLOT(logStatsSlot, LOG_STATS)
ESI_LOG_SLOT(logDetailSlot, LOG_DETAIL)
ESI_LOG_SLOT(logDebugSlot, LOG_DEBUG)
ESI_LOG_SLOT(logTraceSlot, LOG_TRACE)
#undef ESI_LOG_SLOT

int clampToInt(int64_t v) {
  // The table's lengths are int, the values passed here 64-bit. A length of 3221225472 comes out
  // as 2147483647, where a plain cast would give -1073741824; -1 passes unchanged. INT_MAX
  // therefore means that much or more.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

EsiCallbacks makeTable() {
  // Value-initialised, so a slot not assigned below is null. The lambdas capture nothing, which is
  // what lets them convert to plain function pointers.
  EsiCallbacks t{};
  t.requestCreate = [] { return requestCreate(); };
  t.requestCopy = myRequestCopy;
  t.requestDup = myRequestDup;
  t.requestDestroy = [](QXRequest* r) { requestDestroy(r); };
  t.requestStreamEnd = requestStreamEnd;
  t.requestGetServerGroup = [](QXRequest* r) -> const char* {
    return r->serverGroup != nullptr ? serverGroupGetName(r->serverGroup) : nullptr;
  };
  t.requestSetServerGroup = [](QXRequest* r, const char* name) {
    // The name is looked up in the request's own Config. A null or unknown name gives -1 and
    // leaves the present group in place.
    ServerGroup* group = name != nullptr ? configGetServerGroup(r->config, name) : nullptr;
    if (group == nullptr) return -1;
    r->serverGroup = group;
    return 0;
  };
  t.requestGetNumServersUp = [](QXRequest* r) {
    return r->serverGroup != nullptr ? serverGroupGetNumberOfMarkedUpServers(r->serverGroup) : 0;
  };
  t.requestGetServer = [](QXRequest* r) -> const char* {
    return r->server != nullptr ? serverGetName(r->server) : nullptr;
  };
  t.requestGetVhost = [](QXRequest* r) { return r->vhostGroup; };
  t.requestSetVhost = [](QXRequest* r, VhostGroup* vhost) {
    r->vhostGroup = vhost;
    return 0;
  };
  t.requestGetMethod = [](QXRequest* r) { return requestInfoGetMethod(r->requestInfo); };
  t.requestSetMethod = [](QXRequest* r, const char* method) {
    // The HTTP request takes the method first, and the RequestInfo is then given the text read
    // back from it, so the two agree. They have to: readBody judges HEAD by the RequestInfo, and
    // would otherwise look for a body that does not come.
    if (!htrequestSetMethod(htreq(r), method)) return 1;
    requestInfoSetMethod(r->requestInfo, htrequestGetMethod(htreq(r)));
    return 0;
  };
  t.requestGetScheme = [](QXRequest* r) { return extRequestInfoGetScheme(&r->requestInfo->extRequestInfo); };
  t.requestSetScheme = [](QXRequest* r, const char* scheme) {
    extRequestInfoSetScheme(&r->requestInfo->extRequestInfo, scheme);
    return 0;
  };
  t.requestGetUrl = [](QXRequest* r) -> const char* { return requestInfoGetUri(r->requestInfo); };
  t.requestSetUrl = [](QXRequest* r, const char* url) { return htrequestSetURL(htreq(r), url) ? 0 : 1; };
  t.requestGetQueryString = [](QXRequest* r) { return requestInfoGetQueryString(r->requestInfo); };
  t.requestSetQueryString = [](QXRequest* r, const char* query) {
    return htrequestSetQueryString(htreq(r), query) ? 0 : 1;
  };
  t.requestGetContentLength = [](QXRequest* r) { return clampToInt(htrequestGetContentLength(htreq(r))); };
  // Length 0 is a request without content: an include of a POSTed page is
  // fetched without the browser's body, which the page has consumed.
  t.requestSetContentLength = [](QXRequest* r, int length) {
    htrequestSetContentLength(htreq(r), length);
    if (length == 0) {
      // Both marks must go: with chunked still set, the request could announce a body without a
      // length. Any other length leaves them as they were.
      htrequestSetHasContent(htreq(r), 0);
      htreq(r)->chunked = 0;
    }
    return 0;
  };
  t.requestGetHeader = [](QXRequest* r, const char* name) { return htrequestGetHeader(htreq(r), name); };
  // Most headers start with a letter none of the names starts with: a
  // bitmap of first letters (case folded, 64 buckets) passes over them, and
  // only the rest are compared. The first header of a name wins, as in
  // htrequestGetHeader.
  t.requestGetHeaders = [](QXRequest* r, const char* const* names, int count, const char** values) {
    const HTRequest* q = htreq(r);
    // One bit per name still to be found, for the first 32 names; the scan of the headers stops
    // once it is 0. Names after the 32nd are not searched for and keep their null.
    uint32_t missing = 0;
    uint64_t firsts = 0;
    for (int k = 0; k < count; ++k) {
      values[k] = nullptr;
      if (k < 32) missing |= 1u << k;
      // Setting 0x20 folds case and the low six bits choose the bucket: 'C' (0x43) and 'c' (0x63)
      // both give 35. Different characters can share one, as '$' and 'd' do at 36, which only
      // costs a comparison that fails.
      firsts |= uint64_t{1} << ((static_cast<unsigned char>(names[k][0]) | 0x20u) & 63u);
    }
    for (int i = 0; i < q->headerCount && missing != 0; ++i) {
      const HTHeader* h = q->headers[i];
      if (((firsts >> ((static_cast<unsigned char>(h->name[0]) | 0x20u) & 63u)) & 1u) == 0) continue;
      for (int k = 0; k < count && k < 32; ++k) {
        // A name whose bit is cleared is passed over, which keeps its first header's value. The
        // names should differ: of two equal ones, the second takes the next header so named.
        if ((missing & (1u << k)) == 0 || !equalsNoCase(h->name, names[k])) continue;
        values[k] = h->value;
        missing &= ~(1u << k);
        break;
      }
    }
  };
  t.requestSetHeader = [](QXRequest* r, const char* name, const char* value) {
    if (value == nullptr) {
      htrequestSetHeader(htreq(r), name, nullptr);
      return 0;
    }
    return htrequestSetHeader(htreq(r), name, value) ? 0 : 1;
  };
  t.requestAddHeader = [](QXRequest* r, const char* name, size_t nameLength, const char* value, size_t valueLength) {
    return htrequestAddHeaderN(htreq(r), name, nameLength, value, valueLength) ? 0 : 1;
  };
  t.requestGetCookie = [](QXRequest* r, const char* name) { return htrequestGetCookie(htreq(r), name); };
  t.requestSetCookie = [](QXRequest* r, const char* cookie) { return htrequestSetCookie(htreq(r), cookie) ? 0 : 1; };
  t.requestSend = [](QXRequest* r, int ioTimeout, int useExistingStream) {
    // Under a workload-management library there is no server group to pick
    // from: the page and its fragments go along the list the library gave
    // for the browser's request (a fragment's duplicate shares the page's
    // list, which the page owns and ends).
    if (configGetWlmEnabled(r->config)) {
      // wlmExecute runs only while there is no list, so a duplicate that shares the page's list
      // goes straight to sending. A failure status is returned as it is.
      if (r->wlmServerList == nullptr) {
        const int status = wlmExecute(r);
        if (status != kStatusOk) return status;
      }
      return wlmWriteRequestReadResponse(r);
    }
    return queltaWriteRequestReadResponse(r, ioTimeout, useExistingStream);
  };
  t.requestWriteBody = [](QXRequest* r, const char* data, int length) {
    Stream* stream = htclientGetStream(r->client);
    if (stream == nullptr) return 1;
    return htrequestWriteBody(htreq(r), stream, data, length) ? 0 : 1;
  };
  t.responseGetStatus = [](QXRequest* r) { return htresponseGetStatus(htres(r)); };
  t.responseSetStatus = [](QXRequest* r, int status) {
    htres(r)->status = status;
    return 0;
  };
  t.responseGetContentLength = [](QXRequest* r) { return clampToInt(htresponseGetContentLength(htres(r))); };
  t.responseGetReason = [](QXRequest* r) -> const char* { return htresponseGetReason(htres(r)); };
  t.responseSetReason = [](QXRequest* r, const char* reason) {
    HTResponse* response = htres(r);
    // The copy in the response's pool does not depend on the caller's string. When copying fails
    // the old reason stays; a null reason clears it.
    char* copy = reason != nullptr ? mpoolStrdup(response->pool, reason) : nullptr;
    if (reason != nullptr && copy == nullptr) return 1;
    response->reason = copy;
    return 0;
  };
  t.responseGetHeader = [](QXRequest* r, const char* name) { return htresponseGetHeader(htres(r), name); };
  t.responseSetHeader = [](QXRequest* r, const char* name, const char* value) {
    if (value == nullptr) {
      htresponseSetHeader(htres(r), name, nullptr);
      return 0;
    }
    return htresponseSetHeader(htres(r), name, value) ? 0 : 1;
  };
  t.responseGetHeaderAt = [](QXRequest* r, int index, const char** value) -> const char* {
    // An index outside 0..count-1 gives null and leaves *value untouched, so a caller can count up
    // from 0 until null comes back.
    HTHeader* h = index >= 0 && index < htresponseGetHeaderCount(htres(r)) ? htresponseGetHeaderAt(htres(r), index)
                                                                            : nullptr;
    if (h == nullptr) return nullptr;
    *value = h->value;
    return h->name;
  };
  t.responseReadBody = readResponseBody;
  t.responseWriteHeaders = [](QXRequest* r) {
    return queltaGetServerCallbacks()->writeHeaders(r->requestInfo, htres(r));
  };
  // A browser that has gone stops the page (status 7), which the engine
  // does not report as an error.
  t.responseWriteBody = [](QXRequest* r, const char* data, int length) {
    if (length < 0) return -1;
    const int status = queltaGetServerCallbacks()->writeBody(r->requestInfo, data, length);
    if (status == kStatusOk && r->requestInfo->reqMetricsDetail != nullptr)
      reqMetricsDetailAddBytesOut(r->requestInfo->reqMetricsDetail, length);
    return status;
  };
  t.requestKillSocket = killESISocket;
  t.logError = logErrorSlot;
  t.logWarning = logWarningSlot;
  t.logStats = logStatsSlot;
  t.logDetail = logDetailSlot;
  t.logDebug = logDebugSlot;
  t.logTrace = logTraceSlot;
  t.responseReadBodyAsItArrives = readResponseBodyAsItArrives;
  t.responseRelayBody = queltaRelayBody;
  t.requestGetConfig = [](QXRequest* r) -> const void* { return r->config; };
  // Called by another thread than the request's own, under the monitor lock
  // while the request's Stream is open: the Stream stays as it is.
  t.requestShutdownSocket = [](QXRequest* r) {
    // Shutting the socket down lets a read that waits on it return; closing or freeing the Stream
    // from this thread could pull it from under the thread that is using it.
    Stream* stream = r->client != nullptr ? htclientGetStream(r->client) : nullptr;
    return stream != nullptr ? sockShutdown(streamGetSocket(stream)) : -1;
  };
  t.requestSetIoTimeout = [](QXRequest* r, int seconds) {
    Stream* stream = r->client != nullptr ? htclientGetStream(r->client) : nullptr;
    if (stream == nullptr) return -1;
    rsettimeout(streamGetRio(stream), seconds);
    return 0;
  };
  return t;
}

}  // namespace

const EsiCallbacks* esiPluginCallbacks() {
  // Built by the first caller; the language guards that initialisation against concurrent calls,
  // and the table is const afterwards, so threads share it without a lock.
  static const EsiCallbacks table = makeTable();
  return &table;
}

// Parts already copied stay in `to` when a later one fails, so the caller must give `to` up on -1.
// The server and vhost groups are carried as pointers, not duplicated.
int copyReq(QXRequest* from, QXRequest* to) {
  requestInfoSetRequestTime(to->requestInfo, requestInfoGetRequestTime(from->requestInfo));
  to->serverGroup = from->serverGroup;
  if (from->serverGroup != nullptr && to->serverGroup == nullptr) {
    QX_LOG(ERROR, "ESI: copyReq: failed to copy server group");
    return -1;
  }
  to->vhostGroup = from->vhostGroup;
  if (!copyHeader(from, to, "Host")) {
    QX_LOG(ERROR, "ESI: copyReq: failed to copy host header");
    return -1;
  }
  for (const CopiedHeader& h : kCopiedHeaders) {
    if (!copyHeader(from, to, h.name)) {
      QX_LOG(ERROR, "ESI: copyReq: failed to copy %s header", h.constant);
      return -1;
    }
  }
  to->affinityCookie = from->affinityCookie;
  to->affinityURL = from->affinityURL;
  QX_LOG(DEBUG, "ESI: copyReq: success");
  return 0;
}

QXRequest* myRequestCopy(QXRequest* from) {
  QX_LOG(DEBUG, "ESI: myRequestCopy");
  QXRequest* copy = requestCreate();
  if (copy == nullptr) {
    QX_LOG(ERROR, "ESI: myRequestCopy: requestCreate failed");
    return nullptr;
  }
  if (copyReq(from, copy) != 0) {
    requestDestroy(copy);
    return nullptr;
  }
  QX_LOG(DEBUG, "ESI: myRequestCopy: x copy->reqInfo is %s", copy->requestInfo != nullptr ? "OK" : "NULL");
  // Ties the copy's HTTP request to the copy's own RequestInfo, so that it does not depend on
  // from's, which may end first.
  htrequestSetRequestInfo(htreq(copy), copy->requestInfo);
  // The browser's web-server context dies with its request; a copy that
  // outlives it must never reach it.
  requestInfoSetServerContext(copy->requestInfo, nullptr);
  QX_LOG(DEBUG, "ESI: myRequestCopy: success");
  return copy;
}

QXRequest* myRequestDup(QXRequest* from) {
  QX_LOG(DEBUG, "ESI: myRequestDup");
  QXRequest* dup = requestDup(from);
  if (dup == nullptr) {
    QX_LOG(ERROR, "ESI: myRequestDup: requestDup failed");
    return nullptr;
  }
  // The duplicate picks its own servers: the claim on a retry belongs to the
  // original alone.
  dup->retryClaim = nullptr;
  dup->triedMarkedDown = 0;
  // No requestDestroy here, unlike in myRequestCopy: the duplicate lies in from's pool and shares
  // its RequestInfo, which the original still needs.
  if (copyReq(from, dup) != 0) return nullptr;  // left to the shared pool
  QX_LOG(DEBUG, "ESI: myRequestDup: success");
  return dup;
}

void requestStreamEnd(QXRequest* request) {
  if (request == nullptr || request->client == nullptr) return;
  Stream* stream = htclientGetStream(request->client);
  if (stream == nullptr) return;
  Transport* transport = request->transport;
  // Read before the Stream is given up: afterwards it may be closed or in another request's hands.
  // The number serves only the log.
  const QxSocket socket = streamGetSocket(stream);
  if (queltaFreeStream(request->client, transport)) {
    QX_LOG(DEBUG, "qx_esi: requestStreamEnd: socket %lld was added back to %s:%d queue", sockLogValue(socket),
           transportGetHostname(transport), transportGetPort(transport));
  } else if (transport != nullptr) {
    QX_LOG(DEBUG, "qx_esi: requestStreamEnd: socket %lld to %s:%d will be closed", sockLogValue(socket),
           transportGetHostname(transport), transportGetPort(transport));
  }
}

namespace {

const char* readBody(QXRequest* request, int* length, bool asItArrives);

}  // namespace

const char* readResponseBody(QXRequest* request, int* length) { return readBody(request, length, false); }

const char* readResponseBodyAsItArrives(QXRequest* request, int* length) { return readBody(request, length, true); }

namespace {

const char* readBody(QXRequest* request, int* length, bool asItArrives) {
  *length = 0;
  HTResponse* response = htres(request);
  // The HEAD test comes before the Stream test, so a HEAD request without a Stream still reports a
  // normal end (null and 0) and not a break.
  const char* method = requestInfoGetMethod(request->requestInfo);
  if (method != nullptr && equalsNoCase(method, "HEAD")) {
    QX_LOG(DEBUG, "ESI: readResponseBody: Head request so no body to read");
    // An answer to HEAD has no body whatever its framing says.
    response->bodyComplete = 1;
    return nullptr;
  }
  Stream* stream = htclientGetStream(request->client);
  // Having no Stream is normal once a body was read to its end and the Stream given up:
  // bodyComplete then gives 0. Otherwise the -1 tells the caller that the body was cut short.
  if (stream == nullptr) {
    *length = response->bodyComplete ? 0 : -1;
    return nullptr;
  }
  const int block = configGetResponseChunkSize(request->config);
  const char* data = asItArrives ? htresponseReadBodyAsItArrives(response, stream, block, length)
                                 : htresponseReadBody(response, stream, block, length);
  QX_LOG(DEBUG, "qx_esi: readResponseBody, len_p=%d", *length);
  if (data != nullptr) serverCountResponseBytes(request->server, *length);
  return data;
}

}  // namespace

int killESISocket(QXRequest* request) {
  if (request == nullptr || request->client == nullptr || htclientGetStream(request->client) == nullptr) return -1;
  const QxSocket socket = streamGetSocket(htclientGetStream(request->client));
  // This also drops the client's reference, so a second call finds no Stream and returns -1
  // instead of closing the socket again, whose number may by then belong to another connection.
  htclientCloseStream(request->client);
  QX_LOG(DEBUG, "qx_esi: killESISocket: closed the socket =%lld= rc=%d=", sockLogValue(socket), 0);
  return 0;
}
