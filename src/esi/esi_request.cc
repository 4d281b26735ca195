/*
 * Keeps one page's state while its includes are resolved. esiRequestInit reads the browser's
 * headers once; then an include pushes its URL, the getters for path, host and query answer about
 * the URL on top, and the pop returns to the URL below. esiRequestAddResponse settles bypass and
 * notModified as the responses arrive, so they are added in the order obtained. esiRequestEnd
 * gives everything back and must run once for each successful init.
 */
#include "esi/esi_request.h"

#include <cstring>

#include "esi/esi_date.h"
#include "esi/esi_settings.h"
#include "esi/esi_string.h"

namespace {

void logUrl(const char* format, const EsiUrl* url) {
  const EsiCallbacks* cb = esiLogFor(ESI_LOG_DETAIL);
  if (cb == nullptr || url == nullptr) return;
  char* text = cacheURL(url);
  cb->logDetail(format, esiPrintable(text));
  esiFree(text);
}

}  // namespace

bool esiRequestInit(EsiRequest* r, QXRequest* request, const EsiResponseOps* ops) {
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: esiRequestCreate");
  const EsiCallbacks* callbacks = esiGetCallbacks();
  if (callbacks == nullptr || ops == nullptr) return false;
  // The zeros matter: esiRequestEnd may run on a half-made request, and a null url with urlFailed
  // false means that the page's URL was not tried yet.
  std::memset(r, 0, sizeof *r);
  r->callbacks = callbacks;
  r->ops = ops;
  r->request = request;
  r->bypass = true;
  r->topFromCache = true;
  // Every page needs these; a plug-in that can, finds them in one pass.
  static const char* const kNames[] = {"Host", "If-Modified-Since", "If-Match", "If-None-Match",
                                       "Surrogate-Capability"};
  constexpr int kCount = sizeof kNames / sizeof kNames[0];
  // The values come in the order of kNames: values[0] is Host and values[4] Surrogate-Capability.
  // A name put in the middle shifts the indices used below.
  const char* values[kCount] = {};
  if (callbacks->requestGetHeaders != nullptr) {
    callbacks->requestGetHeaders(request, kNames, kCount, values);
  } else {
    for (int k = 0; k < kCount; ++k) values[k] = callbacks->requestGetHeader(request, kNames[k]);
  }
  r->pageUri = callbacks->requestGetUrl(request);
  r->pageQuery = callbacks->requestGetQueryString(request);
  r->pageHost = values[0];
  esiListInit(&r->ownUrlStack, nullptr, nullptr);
  esiListInit(&r->ownResponses, nullptr, nullptr);
  // These point into the request itself, so an EsiRequest must not be copied or moved once it is
  // set up.
  r->urlStack = &r->ownUrlStack;
  r->responses = &r->ownResponses;
  if (r->pageUri == nullptr) {
    esiUrlCreate(nullptr, nullptr, nullptr);  // for its message
    // Both lists are set up by now, which the end needs to walk them.
    esiRequestEnd(r);
    return false;
  }
  r->ifModifiedSince = esiParseDate(values[1]);
  r->hasEtagConditions = values[2] != nullptr || values[3] != nullptr;
  r->sentCapability = values[4] != nullptr;
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: esiRequestCreate: success");
  return true;
}

EsiRequest* esiRequestCreate(QXRequest* request, const EsiResponseOps* ops) {
  if (esiGetCallbacks() == nullptr || ops == nullptr) {
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: esiRequestCreate");
    return nullptr;
  }
  EsiRequest* r = static_cast<EsiRequest*>(esiMalloc(sizeof(EsiRequest)));
  if (r == nullptr) return nullptr;
  if (!esiRequestInit(r, request, ops)) {
    esiFree(r);
    return nullptr;
  }
  return r;
}

// Ends the include duplicate but not the page's own request. The pointers are not cleared, so a
// second call on the same request would free them again.
void esiRequestEnd(EsiRequest* esiReq) {
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: esiRequestUrlStackDestroy");
  while (esiListCount(esiReq->urlStack) > 0) esiRequestPopUrl(esiReq);
  esiListRemoveAll(esiReq->urlStack);
  // The detail log shows the page's URL leave last, made or not.
  if (esiReq->pageUri != nullptr && esiLogFor(ESI_LOG_DETAIL) != nullptr)
    logUrl("ESI: esiRequestPopUrl: '%s'", esiRequestGetPageUrl(esiReq));
  esiUrlDestroy(esiReq->url);
  while (esiListCount(esiReq->responses) > 0)
    esiReq->ops->release(static_cast<EsiResponse*>(esiListPop(esiReq->responses)));
  esiListRemoveAll(esiReq->responses);
  esiFree(esiReq->cacheId);
  if (esiReq->includeRequest != nullptr) esiReq->callbacks->requestStreamEnd(esiReq->includeRequest);
}

void esiRequestDestroy(EsiRequest* esiReq) {
  if (esiReq == nullptr) return;
  esiRequestEnd(esiReq);
  esiFree(esiReq);
}

// The URL on top already carries the queries pushed before it, so they add up: a page with "a=1",
// an include with "b=2" and one nested in it with "c=3" give "a=1&b=2&c=3".
EsiUrl* esiRequestPushUrl(EsiRequest* esiReq, const EsiUrl* url) {
  const EsiUrl* top = esiRequestGetTopUrl(esiReq);
  if (url == nullptr || top == nullptr) return nullptr;
  char* query = esiStrcat3(top->query, '&', url->query);
  // A null query is right only when neither URL has one; otherwise the join failed and nothing is
  // pushed.
  const bool joined = query != nullptr || (top->query == nullptr && url->query == nullptr);
  const char* host = url->host != nullptr ? url->host : top->host;
  EsiUrl* pushed = joined ? esiUrlCreate(url->path, query, host) : nullptr;
  esiFree(query);
  if (pushed == nullptr) return nullptr;
  if (esiListPush(esiReq->urlStack, pushed) == nullptr) {
    esiUrlDestroy(pushed);
    return nullptr;
  }
  logUrl("ESI: esiRequestPushUrl: '%s'", pushed);
  return pushed;
}

void esiRequestPopUrl(EsiRequest* esiReq) {
  EsiUrl* url = static_cast<EsiUrl*>(esiListPop(esiReq->urlStack));
  if (url == nullptr) return;
  logUrl("ESI: esiRequestPopUrl: '%s'", url);
  esiUrlDestroy(url);
}

// The first response with Surrogate-Control ends the bypass and, given a valid If-Modified-Since,
// makes a 304 possible; it and the later ones can only rule that out. With If-Modified-Since 1000,
// responses dated 900 and 1000 keep notModified true, while one dated 1001 or without a date
// clears it.
int esiRequestAddResponse(EsiRequest* esiReq, EsiResponse* response) {
  if (esiReq->bypass && esiReq->ops->hasControl(response)) {
    esiReq->bypass = false;
    if (esiReq->ifModifiedSince == -1) {
      if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_WARNING))
        cb->logWarning("ESI: esiRequestAddResponse: invalid If-Modified-Since header value: 0x%llx",
                       static_cast<unsigned long long>(esiReq->ifModifiedSince));
    } else if (esiReq->ifModifiedSince != 0) {
      esiReq->notModified = true;
    }
  }
  if (esiReq->notModified) {
    const int64_t lastModified = esiReq->ops->lastModified(response);
    // Returns before the append, so the caller still has its reference and must give it back.
    if (lastModified == -1) {
      if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_ERROR))
        cb->logError("ESI: esiRequestAddResponse: invalid Last-Modified header value: 0x%llx",
                     static_cast<unsigned long long>(lastModified));
      return -1;
    }
    if (lastModified == 0) {
      if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
        cb->logDebug("ESI: getResponseFromCache: unknown response date");
      esiReq->notModified = false;
    } else if (lastModified > esiReq->ifModifiedSince) {
      if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
        cb->logDebug("ESI: getResponseFromCache: 0x%llx > 0x%llx", static_cast<unsigned long long>(lastModified),
                     static_cast<unsigned long long>(esiReq->ifModifiedSince));
      esiReq->notModified = false;
    }
  }
  // On success the list takes over the caller's reference, which esiRequestEnd releases.
  return esiListAppend(esiReq->responses, response) != nullptr ? 0 : -1;
}

EsiResponse* esiRequestFirstResponse(const EsiRequest* esiReq, EsiListEle** cursor) {
  *cursor = esiListFirst(esiReq->responses);
  return static_cast<EsiResponse*>(esiListData(*cursor));
}

EsiResponse* esiRequestNextResponse(EsiListEle** cursor) {
  *cursor = esiListNext(*cursor);
  return static_cast<EsiResponse*>(esiListData(*cursor));
}

// The old id is freed first, so id must not be the one already held.
void esiRequestSetCacheId(EsiRequest* esiReq, char* id) {
  esiFree(esiReq->cacheId);
  esiReq->cacheId = id;
}

// Cleared so that the next set or the end does not free an id that now belongs to the caller.
char* esiRequestTakeCacheId(EsiRequest* esiReq) {
  char* id = esiReq->cacheId;
  esiReq->cacheId = nullptr;
  return id;
}

// Fills the mutable fields of a const request, which works without a lock because one thread owns
// it. A failure is remembered, so the attempt is not repeated.
const EsiUrl* esiRequestGetPageUrl(const EsiRequest* esiReq) {
  if (esiReq->url == nullptr && !esiReq->urlFailed) {
    esiReq->url = esiUrlCreate(esiReq->pageUri, esiReq->pageQuery, esiReq->pageHost);
    esiReq->urlFailed = esiReq->url == nullptr;
  }
  return esiReq->url;
}

const EsiUrl* esiRequestGetTopUrl(const EsiRequest* esiReq) {
  if (EsiListEle* top = esiListFirst(esiReq->urlStack)) return static_cast<const EsiUrl*>(esiListData(top));
  return esiRequestGetPageUrl(esiReq);
}

char* esiRequestGetCacheUrl(const EsiRequest* esiReq) {
  const EsiUrl* top = esiRequestGetTopUrl(esiReq);
  return top != nullptr ? cacheURL(top) : nullptr;
}

const char* esiRequestGetPath(const EsiRequest* esiReq) {
  const EsiUrl* top = esiRequestGetTopUrl(esiReq);
  return top != nullptr ? esiUrlGetPath(top) : nullptr;
}

const char* esiRequestGetHost(const EsiRequest* esiReq) {
  const EsiUrl* top = esiRequestGetTopUrl(esiReq);
  return top != nullptr ? esiUrlGetHost(top) : nullptr;
}

const char* esiRequestGetQueryString(const EsiRequest* esiReq) {
  const EsiUrl* top = esiRequestGetTopUrl(esiReq);
  return top != nullptr ? esiUrlGetQueryString(top) : nullptr;
}

const char* esiRequestGetParam(const EsiRequest* esiReq, const char* name) {
  const EsiUrl* top = esiRequestGetTopUrl(esiReq);
  return top != nullptr ? esiUrlGetParam(top, name) : nullptr;
}

// Unlike the getters above, this one and those below ask the request in use, which is the include
// duplicate once esiResponseCreate has switched to it.
const char* esiRequestGetHeader(const EsiRequest* esiReq, const char* name) {
  return esiReq->callbacks->requestGetHeader(esiReq->request, name);
}

const char* esiRequestGetCookie(const EsiRequest* esiReq, const char* name) {
  return esiReq->callbacks->requestGetCookie(esiReq->request, name);
}

const char* esiRequestGetMethod(const EsiRequest* esiReq) {
  return esiReq->callbacks->requestGetMethod(esiReq->request);
}

const char* esiRequestGetScheme(const EsiRequest* esiReq) {
  return esiReq->callbacks->requestGetScheme(esiReq->request);
}
