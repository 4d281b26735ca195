// EsiRequest: the ESI processor's state for one page. It holds the browser's
// request (or the duplicate that fetches the includes), the stack of URLs of
// the includes being resolved, the responses obtained so far in depth-first
// order, and the conditional-request data that decide whether the page may
// be answered 304. One request thread owns it from esiRequestCreate to
// esiRequestDestroy; nothing in it is shared.
//
// The responses are the response module's objects: the request reaches them
// only through the EsiResponseOps given at creation, and gives each its
// reference back (release) when it is destroyed.
#pragma once

#include <cstdint>

#include "esi/esi_callbacks.h"
#include "esi/esi_list.h"
#include "esi/esi_url.h"

struct EsiResponse;
struct EsiPage;

struct EsiResponseOps {
  bool (*hasControl)(const EsiResponse* response);       // it carried Surrogate-Control
  int64_t (*lastModified)(const EsiResponse* response);  // 0 unknown, -1 invalid
  void (*release)(EsiResponse* response);
};

struct EsiRequest {
  bool bypass;             // true until a response with Surrogate-Control is added
  int64_t ifModifiedSince; // 0 absent, -1 not a valid date
  bool topFromCache;
  bool notModified;
  bool hasEtagConditions;  // the browser sent If-Match or If-None-Match
  bool sentCapability;     // the browser sent a Surrogate-Capability of its own
  // The page's URL, owned; made when first asked for (the cache key, the
  // rules, an include's base), since most pages are passed through without
  // one. Below every URL of urlStack.
  mutable EsiUrl* url;
  mutable bool urlFailed;  // it could not be made: not tried again
  const char* pageUri;     // what it is made of: the browser's request's
  const char* pageQuery;   // texts, which last as long as the page
  const char* pageHost;
  EsiList* urlStack;       // of EsiUrl, the includes', the most recent first; owned
  EsiList* responses;      // of EsiResponse, in the order obtained
  char* cacheId;           // of the current lookup, owned until a stored response takes it
  QXRequest* request;      // in use: the page's, or the include duplicate
  QXRequest* pageRequest;  // set aside while the duplicate is in use
  QXRequest* includeRequest;
  const EsiCallbacks* callbacks;
  const EsiResponseOps* ops;
  EsiPage* page;           // what the page resolved; its caller's, not owned
  EsiList ownUrlStack;     // what urlStack and responses point to: the lists
  EsiList ownResponses;    // live in the request, only their elements apart
};

// Null (with the messages of the step that failed) when the page has no URL
// or there are no callbacks yet.
EsiRequest* esiRequestCreate(QXRequest* request, const EsiResponseOps* ops);
void esiRequestDestroy(EsiRequest* esiReq);  // accepts null
// The same for a request in the caller's memory (a page's, on its stack):
// false where esiRequestCreate gives null, with nothing left to end.
// esiRequestEnd releases what it holds and leaves the memory.
bool esiRequestInit(EsiRequest* esiReq, QXRequest* request, const EsiResponseOps* ops);
void esiRequestEnd(EsiRequest* esiReq);

// Pushes a copy of url that carries the query string of the URL on top
// before its own ("a=1" then "b=2" gives "a=1&b=2") and, when url has no
// host, the host of the page: an include is fetched with the page's Host
// header. The copy, or null when it cannot be made. The caller keeps url.
EsiUrl* esiRequestPushUrl(EsiRequest* esiReq, const EsiUrl* url);
void esiRequestPopUrl(EsiRequest* esiReq);

// 0, or -1 when the response cannot be appended or, while a 304 is still
// possible, carries an invalid Last-Modified.
int esiRequestAddResponse(EsiRequest* esiReq, EsiResponse* response);
EsiResponse* esiRequestFirstResponse(const EsiRequest* esiReq, EsiListEle** cursor);
EsiResponse* esiRequestNextResponse(EsiListEle** cursor);

// Replaces the cache id, taking ownership of id (which may be null).
void esiRequestSetCacheId(EsiRequest* esiReq, char* id);
// Hands the cache id over to the caller; the request keeps none.
char* esiRequestTakeCacheId(EsiRequest* esiReq);

// About the URL on top of the stack (the page's when no include is pushed)
// and the request in use, for the cache-id rules. Null when there is none.
const EsiUrl* esiRequestGetTopUrl(const EsiRequest* esiReq);
// The page's URL, made on the first call; null when it cannot be made.
const EsiUrl* esiRequestGetPageUrl(const EsiRequest* esiReq);
char* esiRequestGetCacheUrl(const EsiRequest* esiReq);  // new string (cacheURL)
const char* esiRequestGetPath(const EsiRequest* esiReq);
const char* esiRequestGetHost(const EsiRequest* esiReq);
const char* esiRequestGetQueryString(const EsiRequest* esiReq);
const char* esiRequestGetParam(const EsiRequest* esiReq, const char* name);
const char* esiRequestGetHeader(const EsiRequest* esiReq, const char* name);
const char* esiRequestGetCookie(const EsiRequest* esiReq, const char* name);
const char* esiRequestGetMethod(const EsiRequest* esiReq);
const char* esiRequestGetScheme(const EsiRequest* esiReq);
