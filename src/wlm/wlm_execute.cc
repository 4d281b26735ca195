/*
 * Routes a request by the servers that the Config's workload-management library names. wlmExecute
 * describes the request in a record, lets the library fill in its answer, and stores copies of the
 * usable entries as a list on the request. wlmWriteRequestReadResponse takes that list up again,
 * gets a Transport for each entry from the cache and runs the transaction until one outcome
 * settles the request. The list on the request is the only link between the two, so wlmExecute has
 * to succeed first.
 */
#include "wlm/wlm_execute.h"

#include <cstdint>
#include <cstring>

#include "config/config.h"
#include "config/property.h"
#include "config/transport.h"
#include "core/request.h"
#include "core/status.h"
#include "engine/execute.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/mpool.h"
#include "foundation/util.h"
#include "http/htclient.h"
#include "http/htrequest.h"
#include "wlm/wlm.h"
#include "wlm/wlm_transports.h"

namespace {

// What a Server element without ConnectTimeout and ServerIOTimeout gets.
constexpr int kDefaultConnectTimeout = 0;
constexpr int kDefaultServerIOTimeout = 900;

// The Config property written last in the file, or null.
const char* configProperty(const Config* config, const char* name) {
  // The first match is returned, which relies on the Config handing out its properties with the
  // last written first.
  ListCursor c;
  for (Property* p = configGetFirstProperty(config, &c); p != nullptr; p = configGetNextProperty(config, &c))
    if (equalsNoCase(propertyGetName(p), name)) return propertyGetValue(p);
  return nullptr;
}

// A missing value, one that parseDigits64 rejects and one beyond an int all give the fallback: for
// WLMServerIOTimeout 2147483647 is still taken, while 2147483648 yields 900.
int secondsProperty(const Config* config, const char* name, int fallback) {
  int64_t seconds = 0;
  const char* value = configProperty(config, name);
  if (value == nullptr || !parseDigits64(value, &seconds) || seconds > INT32_MAX) return fallback;
  return static_cast<int>(seconds);
}

// why is a printf format that receives count and then QPL_MAX_SERVERS, so a new message must take
// two ints in that order; null leaves that line out. The fixed return value lets callers write
// return failed(...).
int failed(const char* why, int count) {
  if (Logger* l = logFor(LOG_ERROR)) {
    if (why != nullptr) logError(l, why, count, QPL_MAX_SERVERS);
    logError(l, "qx_wlm: wlmGetServerList: Error obtaining servers from WLM library");
    logError(l, "qx_common: wlmExecute: Failed to get the server list");
  }
  return kStatusNoSocket;
}

// Why an entry of the library's list cannot be used, or null.
const char* entryFault(const QplServerEntry* entry) {
  // The terminator is looked for within the array first, so that later code may treat the host as
  // a C string.
  const void* end = std::memchr(entry->host, '\0', sizeof entry->host);
  if (end == nullptr) return "its host name does not end within the entry";
  if (entry->host[0] == '\0') return "it has no host name";
  if (entry->port < 1 || entry->port > 65535) return "its port is not between 1 and 65535";
  return nullptr;
}

}  // namespace

int wlmExecute(QXRequest* request) {
  RequestInfo* info = request->requestInfo;
  const WlmLibrary* library = configGetWlmLibrary(request->config);
  HTRequest* htreq = htclientGetRequest(request->client);
  if (library == nullptr) return failed(nullptr, 0);

  QplRequestRecord record;
  std::memset(&record, 0, sizeof record);
  record.uri = info->uri;
  record.host = info->hostname;
  // The logical port wins when it is positive: with logicalPort 0 and physicalPort 8080 the
  // library sees 8080.
  record.port = info->logicalPort > 0 ? info->logicalPort : info->physicalPort;
  record.protocol = orEmpty(info->extRequestInfo.protocol);
  record.scheme = equalsNoCase(info->extRequestInfo.scheme, "https") ? QPL_SCHEME_HTTPS : QPL_SCHEME_HTTP;
  record.method = orEmpty(htrequestGetMethod(htreq));
  record.queryString = htrequestGetQueryString(htreq);
  record.serverCapacity = QPL_MAX_SERVERS;
  record.serverCount = 0;
  record.result = 0;
  record.log = wlmLogCallback;
  QX_LOG(DEBUG, "qx_wlm: wlmGetServerList: Getting the server list");
  wlmLibraryGetServerList(library, &record);

  // A decline gets a status of its own, so the caller can tell it from a failure, for which
  // failed() returns kStatusNoSocket.
  if (record.result == QPL_RESULT_DECLINE) {
    QX_LOG(DEBUG, "qx_wlm: wlmGetServerList: Declining the request");
    QX_LOG(ERROR, "qx_common: wlmExecute: Failed to get the server list");
    return kStatusNoRoute;
  }
  if (record.result != QPL_RESULT_OK) return failed(nullptr, 0);
  // This must come before the loop, which uses the count as an index into record.servers. A count
  // of 0 passes here and is caught by the empty-list test further down.
  if (record.serverCount < 0 || record.serverCount > QPL_MAX_SERVERS)
    return failed("qx_wlm: wlmGetServerList: The wlm library gave %d servers; a list holds at most %d",
                  record.serverCount);

  List* servers = listCreate();
  if (servers == nullptr) return failed(nullptr, 0);
  // The list's elements are freed with it; the entries live in the pool.
  for (int i = record.serverCount - 1; i >= 0; --i) {
    // Walking backwards while adding at the head keeps the library's order: A, B, C are added as
    // C, B, A, and A ends up first.
    const QplServerEntry* entry = &record.servers[i];
    if (const char* fault = entryFault(entry)) {
      // The precision in %.64s bounds the print, since a missing terminator may be the very fault
      // being reported.
      QX_LOG(ERROR, "qx_wlm: wlmGetServerList: Ignoring server %d of the list (%.64s:%d): %s", i + 1, entry->host,
             entry->port, fault);
      continue;
    }
    // The entry is copied because record lives on this stack frame, while the list is used after
    // the function has returned.
    auto* copy = static_cast<QplServerEntry*>(mpoolAlloc(info->pool, sizeof(QplServerEntry)));
    if (copy == nullptr || !listAddToHead(servers, copy)) {
      listDestroy(servers);
      return failed(nullptr, 0);
    }
    std::memcpy(copy, entry, sizeof *copy);
    // Changed in the copy, so that the transport cache later sees one of the two known codes only.
    if (copy->protocol != QPL_PROTOCOL_HTTP && copy->protocol != QPL_PROTOCOL_HTTPS) {
      QX_LOG(WARNING, "qx_wlm: wlmGetServerList: Server %d of the list (%s:%d) has protocol code %d; it is reached "
             "over HTTP", i + 1, copy->host, copy->port, copy->protocol);
      copy->protocol = QPL_PROTOCOL_HTTP;
    }
  }
  ListCursor c;
  // True both when the library gave no servers and when every entry was ignored above.
  if (listGetFirst(servers, &c) == nullptr) {
    listDestroy(servers);
    return failed("qx_wlm: wlmGetServerList: None of the %d servers the wlm library gave can be used (at most %d)",
                  record.serverCount);
  }
  requestSetWlmServerList(request, servers);
  QX_LOG(DEBUG, "qx_wlm: wlmGetServerList: Got the server list");
  return kStatusOk;
}

int wlmWriteRequestReadResponse(QXRequest* request) {
  List* servers = requestGetWlmServerList(request);
  const Config* config = request->config;
  const WlmTlsSettings tls{configProperty(config, "WLMKeyring"), configProperty(config, "WLMStashfile"),
                           configProperty(config, "WLMCertLabel")};
  const int connectTimeout = secondsProperty(config, "WLMConnectTimeout", kDefaultConnectTimeout);
  const int ioTimeout = secondsProperty(config, "WLMServerIOTimeout", kDefaultServerIOTimeout);
  // Returned unchanged only for an empty list, as each pass below assigns a new status.
  int status = kStatusCannotResend;
  ListCursor c;
  void* next = listGetFirst(servers, &c);
  while (next != nullptr) {
    const auto* entry = static_cast<const QplServerEntry*>(next);
    // Fetched before the attempt, because the busy case below has to know whether another server
    // is left.
    next = listGetNext(servers, &c);
    const bool last = next == nullptr;
    Transport* transport = wlmFindTransport(entry, &tls);
    if (transport == nullptr) {
      // If this was the last entry, this status is what the caller gets, whatever earlier servers
      // answered.
      status = kStatusNoServer;
      QX_LOG(ERROR, "qx_common: queltaWriteRequestReadResponse: Failed to find a transport for %s:%d", entry->host,
             entry->port);
      continue;
    }
    request->transport = transport;
    status = queltaExecute(request, 0, connectTimeout, ioTimeout, 0, transportGetConnectionTTL(transport), 0);
    // The 503 goes to the browser, as with a group; no server to mark down.
    if (status == kStatusBusyMarkDown) return kStatusOk;
    // Statuses that end the request go back to the caller at once; the rest let the loop try the
    // next server.
    if (queltaStatusEndsRequest(status)) return status;
    // A busy answer is kept only from the last server, where it becomes the client's response.
    // Before that its stream is closed to make room for the next attempt: if the first of two
    // servers is busy, its answer is dropped and the second is tried.
    if (status == kStatusServerBusy) {
      if (last) return kStatusOk;
      htclientCloseStream(request->client);
    }
    QX_LOG(ERROR,
           "qx_common: queltaHandleRequest: Failed to execute the transaction to '%s:%d'on host '%s'; will try "
           "another one",
           entry->host, entry->port, entry->host);
  }
  QX_LOG(ERROR, "qx_common: queltaWriteRequestReadResponse: Failed to find an app server to handle this request");
  return status;
}
