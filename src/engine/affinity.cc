/*
 * Chooses a server for one attempt of a request and stores it in the request. Affinity makes two
 * passes over the session values found in the cookies and the URL: the first looks for a clone,
 * the second, run only when no clone was found, resolves the same values through the partition
 * table. The value lists are therefore kept until the function returns, while the clone ids parsed
 * from each value are freed at once. When affinity yields nothing, the choice falls to the cluster
 * address, then to load balancing, and last to a server marked down.
 */
#include "engine/affinity.h"

#include <cstdint>
#include <cstring>

#include "config/config.h"
#include "core/request.h"
#include "core/status.h"
#include "engine/partition_table.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/log_mask.h"
#include "foundation/mpool.h"
#include "foundation/os.h"
#include "foundation/util.h"
#include "http/htclient.h"
#include "http/htrequest.h"
#include "servers/clone.h"
#include "servers/last_resort.h"
#include "servers/load_balance.h"
#include "servers/server.h"
#include "servers/server_group.h"

namespace {

// This name is fixed, while the two defaults below give way to the request's affinityCookie and
// affinityURL when those are set.
constexpr const char* kSslCookie = "SSLJSESSION";
constexpr const char* kDefaultCookie = "JSESSIONID";
constexpr const char* kDefaultUrlIdentifier = "jsessionid";
constexpr const char* kFailoverHeader = "$QXFO";

// Affinity and load balancing both derive their salt here, from the request time.
uintptr_t saltOf(const QXRequest* request) { return static_cast<uintptr_t>(request->requestInfo->requestTime); }

// Frees a value list on every return from queltaHandleSessionAffinity. The pointer stays null for
// a source that was not reached or had no value. A copied holder would destroy the same list
// twice.
struct ListHolder {
  List* list = nullptr;
  ~ListHolder() { listDestroy(list); }
};

// One place a session value can come from. The list is borrowed from a ListHolder. valueMessage
// and partitionMessage are format strings taking one string argument; lookMessage takes none.
struct Source {
  List* values;
  const char* valueMessage;
  const char* lookMessage;
  const char* partitionMessage;
};

}  // namespace

// With ':' as separator, "0001abc:c1*x:c2" gives "c1" and "c2": the text before the first
// separator is the session id and is skipped. A trailing separator, as in "0001abc:", adds one
// empty id, so the list is then not empty.
List* queltaParseCloneID(MPool* pool, const char* text, char separator) {
  if (text == nullptr) text = "";
  QX_LOG(DEBUG, "qx_common: queltaParseCloneID: Parsing clone ids from '%s'", logMaskSession(text).c_str());
  List* ids = listCreate();
  if (ids == nullptr) return nullptr;
  const char* part = std::strchr(text, separator);
  while (part != nullptr) {
    ++part;
    const char* next = std::strchr(part, separator);
    size_t length = next != nullptr ? static_cast<size_t>(next - part) : std::strlen(part);
    // The search for '*' is bounded by this id's length, so a '*' in a later id does not shorten
    // this one.
    if (const void* star = std::memchr(part, '*', length)) length = static_cast<size_t>(static_cast<const char*>(star) - part);
    char* id = mpoolStrndup(pool, part, length);
    if (id == nullptr || !listAddToTail(ids, id)) {
      QX_LOG(ERROR, "qx_common: queltaParseCloneID: Failed to allocate space for clone id from pool");
      listDestroy(ids);
      return nullptr;
    }
    QX_LOG(DEBUG, "qx_common: queltaParseCloneID: Adding clone id '%s'", id);
    // next stands on the separator, which the top of the loop steps over; null after the last id
    // ends the loop.
    part = next;
  }
  QX_LOG(DEBUG, "qx_common: queltaParseCloneID: Returning list of clone ids");
  return ids;
}

// With identifier "jsessionid", the URL "/a;jsessionid=1:c1;jsessionid=2:c2" gives
// "jsessionid=1:c1" and "jsessionid=2:c2". The entries point into url itself, so url must outlive
// the list. The match is case-sensitive, and a null or empty identifier finds nothing.
List* queltaParseSessionID(MPool*, char* url, const char* identifier) {
  QX_LOG(DEBUG, "qx_common: queltaParseSessionID: Parsing session id from '%s'",
         logMaskUrlSessions(orEmpty(url), orEmpty(identifier)).c_str());
  List* ids = nullptr;
  const size_t identifierLength = identifier != nullptr ? std::strlen(identifier) : 0;
  if (url != nullptr && identifierLength > 0) {
    char* p = url;
    while (char* hit = std::strstr(p, identifier)) {
      // Without '=' right behind it the hit is only part of other text, such as "jsessionidx", and
      // the search resumes after it.
      if (hit[identifierLength] != '=') {
        p = hit + identifierLength;
        continue;
      }
      char* end = std::strchr(hit, ';');
      if (end != nullptr) *end = '\0';
      if (ids == nullptr) ids = listCreate();
      if (ids == nullptr || !listAddToTail(ids, hit)) {
        QX_LOG(ERROR, "qx_common: queltaParseSessionID: Failed to create the session id list for %s", identifier);
        listDestroy(ids);
        return nullptr;
      }
      QX_LOG(DEBUG, "qx_common: queltaParseSessionID: Parsed session id '%s'",
             logMaskUrlSessions(hit, identifier).c_str());
      // Going on needs text after the ';'. p then starts behind the terminator just written, which
      // would otherwise stop strstr.
      if (end == nullptr || end[1] == '\0') break;
      p = end + 1;
    }
  }
  if (ids == nullptr) QX_LOG(DEBUG, "qx_common: queltaParseSessionID: No session found for %s", orEmpty(identifier));
  return ids;
}

int queltaHandleSessionAffinity(QXRequest* request) {
  ServerGroup* group = request->serverGroup;
  RequestInfo* info = request->requestInfo;
  MPool* pool = info->pool;
  HTRequest* htreq = htclientGetRequest(request->client);
  const uintptr_t salt = saltOf(request);
  QX_LOG(DEBUG, "qx_common: queltaHandleSessionAffinity: Checking for session affinity");
  // Only receives what the lookups report; the result returned below depends on server and
  // dwlmStatus instead.
  int status = kStatusNoServer;
  // Shared by all lookups of both passes and read once at the end, where it decides about the
  // failover header.
  int noMatch = 0;
  Server* server = nullptr;
  const char separator = serverGroupGetCloneSeparatorChange(group) ? '+' : ':';
  const char* cookieName = request->affinityCookie != nullptr ? request->affinityCookie : kDefaultCookie;
  const char* urlIdentifier = request->affinityURL != nullptr ? request->affinityURL : kDefaultUrlIdentifier;

  ListHolder sslValues, cookieValues, urlValues;
  Source sources[] = {
      {nullptr, "qx_common: queltaHandleSessionAffinity: Checking the JSESSIONID in SSL cookie: %s",
       "qx_common: queltaHandleSessionAffinity: Look for partitionID in ssl affinity cookie",
       "qx_common: queltaHandleSessionAffinity: Checking the partitionID in SSL cookie JSESSIONID: %s"},
      {nullptr, "qx_common: queltaHandleSessionAffinity: Checking the JSESSIONID in cookie: %s",
       "qx_common: queltaHandleSessionAffinity: Look for partitionID in affinity cookie",
       "qx_common: queltaHandleSessionAffinity: Checking the partitionID in cookie JSESSIONID: %s"},
      {nullptr, "qx_common: queltaHandleSessionAffinity: Checking the JSESSIONID in url: %s",
       "qx_common: queltaHandleSessionAffinity: Look for partitionID in url affinity cookie",
       "qx_common: queltaHandleSessionAffinity: Checking the partitionID in url cookie JSESSIONID: %s"},
  };

  // Each source is read only when the ones before it gave no server, so a match in a cookie saves
  // copying and parsing the URL. If the loop ends without a server, all three sources have been
  // loaded, which the second pass relies on.
  for (int i = 0; i < 3 && server == nullptr; ++i) {
    if (i == 0) {
      QX_LOG(DEBUG, "qx_common: queltaHandleSessionAffinity: Checking the SSL cookie affinity: %s", kSslCookie);
      sslValues.list = htreq != nullptr ? htrequestGetCookieValue(htreq, kSslCookie) : nullptr;
      sources[0].values = sslValues.list;
    } else if (i == 1) {
      QX_LOG(DEBUG, "qx_common: queltaHandleSessionAffinity: Checking the cookie affinity: %s", cookieName);
      cookieValues.list = htreq != nullptr ? htrequestGetCookieValue(htreq, cookieName) : nullptr;
      sources[1].values = cookieValues.list;
    } else {
      QX_LOG(DEBUG, "qx_common: queltaHandleSessionAffinity: Checking the url rewrite affinity: %s", urlIdentifier);
      const char* url = htreq != nullptr ? htrequestGetURL(htreq) : nullptr;
      // queltaParseSessionID writes terminators into its argument, so it gets a copy and the
      // request's own URL stays whole.
      char* copy = url != nullptr ? mpoolStrdup(pool, url) : nullptr;
      urlValues.list = copy != nullptr ? queltaParseSessionID(pool, copy, urlIdentifier) : nullptr;
      sources[2].values = urlValues.list;
    }
    List* values = sources[i].values;
    ListCursor cursor;
    for (void* v = listGetFirst(values, &cursor); v != nullptr && server == nullptr; v = listGetNext(values, &cursor)) {
      const char* value = static_cast<const char*>(v);
      QX_LOG(DEBUG, sources[i].valueMessage, logMaskSession(value).c_str());
      List* ids = queltaParseCloneID(pool, value, separator);
      // A value without clone ids says nothing about a server.
      if (ids == nullptr || ids->head == nullptr) {
        listDestroy(ids);
        continue;
      }
      server = serverGroupFindClone(group, ids, salt, &status, &noMatch);
      listDestroy(ids);
    }
  }

  // Without any session value there is nothing to resolve, and the partition table is not fetched
  // for such a request.
  const bool anyValues = sources[0].values != nullptr || sources[1].values != nullptr || sources[2].values != nullptr;
  if (server == nullptr && anyValues) {
    // The table is fetched only when the group has none stored and is set to get one. The fetch
    // may bring nothing, hence the second look at serverGroupHasPartitionTable.
    if (!serverGroupHasPartitionTable(group) && serverGroupGetGetDWLMTable(group)) {
      QX_LOG(DEBUG, "qx_common: queltaHandleSessionAffinity: Retrieving partition table for server group");
      getPartitionTableForServerGroup(request);
    }
    if (serverGroupHasPartitionTable(group)) {
      for (int i = 0; i < 3 && server == nullptr; ++i) {
        List* values = sources[i].values;
        if (values == nullptr) continue;
        QX_LOG(DEBUG, "%s", sources[i].lookMessage);
        ListCursor cursor;
        for (void* v = listGetFirst(values, &cursor); v != nullptr && server == nullptr;
             v = listGetNext(values, &cursor)) {
          const char* value = static_cast<const char*>(v);
          QX_LOG(DEBUG, sources[i].partitionMessage, logMaskSession(value).c_str());
          List* ids = queltaParseCloneID(pool, value, separator);
          if (ids == nullptr || ids->head == nullptr) {
            listDestroy(ids);
            continue;
          }
          // Unlike the clone lookup this one also fills dwlmStatus, which tells the two kinds of
          // failure apart at the end.
          server = serverGroupFindDwlmServer(group, ids, salt, &status, &info->dwlmStatus, &noMatch, request);
          listDestroy(ids);
        }
      }
    } else if (Logger* l = logFor(LOG_DEBUG)) {
      logDebug(l,
               "qx_common: queltaHandleSessionAffinity: Bypassing check for partitionID cookie affinity.  No stored "
               "partition table.");
    }
  }

  if (htreq != nullptr) {
    // The header may be left from an earlier attempt of the same request, so both branches look
    // for it first. The branch that removes it runs whenever noMatch is not 1, also when no
    // session value was found at all.
    if (noMatch == 1) {
      QX_LOG(DEBUG, "qx_common: queltaHandleSessionAffinity: Affinity server not available, retrying another server");
      if (htrequestGetHeader(htreq, kFailoverHeader) == nullptr) {
        htrequestSetHeader(htreq, kFailoverHeader, "TRUE");
        QX_LOG(DEBUG,
               "qx_common: queltaHandleSessionAffinity: Original affinity server was not available. Failover "
               "occurred. Added $QXFO : TRUE header");
      }
    } else if (htrequestGetHeader(htreq, kFailoverHeader) != nullptr) {
      htrequestSetHeader(htreq, kFailoverHeader, nullptr);
      QX_LOG(DEBUG,
             "qx_common: queltaHandleSessionAffinity: Another affinity server in the cluster's Partition Table "
             "was found");
    }
  }

  // The two failures lead to different ends: queltaFindServer turns kStatusAffinityInternal into
  // kStatusServerFailed and stops there, while 1 lets it go on to the cluster address and load
  // balancing.
  if (server == nullptr) return info->dwlmStatus == kDwlmNoServer ? kStatusAffinityInternal : 1;
  QX_LOG(DEBUG, "qx_common: queltaHandleSessionAffinity: Setting server to %s", orEmpty(serverGetName(server)));
  requestNoteRetryClaim(request, server);
  request->server = server;
  lockedServerGroupUseServer(group, server);
  return kStatusOk;
}

int queltaFindServer(QXRequest* request) {
  ServerGroup* group = request->serverGroup;
  // A claim left from an earlier check of this thread is not this pick's.
  serverGroupTakeRetryClaim();
  // Cleared for each pick, because the cluster address and marked-down paths below note no claim
  // and would otherwise leave the previous attempt's in place.
  request->retryClaim = nullptr;
  if (serverGroupGetHasSessionAffinity(group)) {
    const int affinity = queltaHandleSessionAffinity(request);
    if (affinity == kStatusOk) return kStatusOk;
    if (affinity == kStatusAffinityInternal) return kStatusServerFailed;
  }
  if (Server* cluster = serverGroupGetClusterAddress(group)) {
    QX_LOG(DEBUG, "qx_common: queltaFindServer: Have a cluster address server so using it: %s", serverGetName(cluster));
    // Counted like a pick, so that its recorded outcome balances it.
    serverGroupIncrementConnectionCount(cluster);
    request->server = cluster;
    return kStatusOk;
  }
  // Starts as usable, so only a limit reported by serverGroupSelectServer leads to the busy answer
  // below.
  int status = kServerUsable;
  Server* server = serverGroupSelectServer(group, saltOf(request), &status, request);
  if (server != nullptr) {
    requestNoteRetryClaim(request, server);
    request->server = server;
    return kStatusOk;
  }
  // Tested before the marked-down servers are considered: a group at its connection limit answers
  // busy rather than falling back on a server known to have failed.
  if (status == kServerAtMaxConnections) {
    QX_LOG(WARNING, "qx_common: queltaFindServer: Application servers have reached maximum connection limit");
    return kStatusServerBusy;
  }
  if (serverGroupGetTryAllWhenAllDown(group)) {
    // triedMarkedDown lives in the request and is not reset here, so it carries over from one
    // attempt to the next.
    if (Server* down = serverGroupPickMarkedDown(group, &request->triedMarkedDown)) {
      request->server = down;
      return kStatusOk;
    }
  }
  QX_LOG(ERROR, "qx_common: queltaFindServer: Failed to find a server");
  return kStatusNoServer;
}
