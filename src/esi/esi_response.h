// EsiResponse: a page or fragment as the ESI processor holds it, fetched
// from the app servers or taken from the response cache, with its body split
// into literal text and esi:include elements. Responses are reference
// counted: the page's response list holds one reference per response it
// obtained, the response cache one while it stores it, and each cache hit one
// more; the counts change only under the response cache's lock. A response is
// read-only once stored, so pages share cached responses without a lock.
//
// EsiPage: what one page resolved, per page and never shared: a tree of the
// responses obtained, one node per response with one child slot per include
// element (empty when the include produced nothing), so that every include is
// written with its own response; and the limits that bound one page's work.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "esi/esi_control.h"
#include "esi/esi_request.h"
#include "esi/esi_settings.h"
#include "esi/esi_url.h"

struct EsiCacheEle;

// Bounds on one page, whatever the configuration says.
inline constexpr int kEsiMaxIncludeDepthLimit = 20;      // deeper settings are clamped
inline constexpr int kEsiMaxIncludesPerPage = 256;       // include elements resolved
inline constexpr int64_t kEsiMaxBodyBytes = 16 << 20;    // one response held for processing
inline constexpr int64_t kEsiMaxPageBytes = 64 << 20;    // every body one page holds

struct EsiHdr {
  std::string name;
  std::string value;
};

struct EsiHdrInfo {
  int status = 0;
  std::string reason;
  std::vector<EsiHdr> headers;  // in response order; never a Set-Cookie
};

enum EsiElementKind { ESI_ELE_DATA = 0, ESI_ELE_INCLUDE = 1 };

struct EsiElement {
  int kind;
  const char* data;  // into the body
  int64_t length;
  EsiUrl* src;       // includes: owned
  EsiUrl* alt;       // or null; owned
  bool continueOnError;
};

struct EsiResponse {
  int refCount;
  char* cacheId;               // owned, set when stored
  uint32_t size;               // total length of its data elements
  int64_t lastModified;        // 0 unknown
  EsiControl* control;         // or null
  EsiHdrInfo* hdrInfo;         // cacheable responses only
  char* body;                  // whole body and a NUL byte, or null
  int64_t bodyLength;
  bool hasIncludes;
  bool cacheable;
  std::vector<EsiElement> elements;
  EsiCacheEle* cacheEle;
  bool shared;                 // handed to the cache: counted under its lock from then on
};

struct EsiPageNode {
  EsiResponse* response;
  std::vector<EsiPageNode*> includes;  // one per include element; null: nothing
};

struct EsiPage {
  std::shared_ptr<const EsiSettings> settings;  // as the page started
  bool passCookies = false;
  int maxIncludeDepth = 0;
  std::list<EsiPageNode> nodes;  // nodes keep their addresses; a plain page has one
  // The root of a page passed through as it came: it has no response (the
  // page is written from the app server's answer) and nothing to include.
  EsiPageNode passedThrough;
  EsiPageNode* root = nullptr;
  int includes = 0;        // include elements resolved so far
  int64_t bytesHeld = 0;   // bodies read for this page
};

// Creates the response cache or gives it its new maximum size; keeps the
// pass-cookies flag for pages that start from now on. 0, or -1.
int esiResponseInit(int64_t maxCacheSize, bool passCookies);
bool esiResponseGetPassCookies();
// The ops an EsiRequest releases its responses with.
const EsiResponseOps* esiResponseOps();

// The page (depth 0) or the include on top of the URL stack, with its
// includes resolved; the node is kept in esiReq's page. Null on failure,
// with *rc the engine status of a failed send (0 for any other failure).
EsiPageNode* esiResponseGet(EsiRequest* esiReq, int depth, bool checkStatus, int* rc);
// The response for the page or include on top of the URL stack, fetched
// from the app server. With passedThrough, a page (depth 0) without
// Surrogate-Control sets it and gives null: it is passed through and no
// response is made for it.
EsiResponse* esiResponseCreate(EsiRequest* esiReq, int depth, bool checkStatus, int* rc,
                               bool* passedThrough = nullptr);
EsiResponse* getResponseFromCache(EsiRequest* esiReq);
int storeResponseToCache(EsiRequest* esiReq, EsiResponse* response);

// 0, or -1 for malformed mark-up (unsupported tag, no "/>", unterminated
// comment, include without a usable src, bad onerror value).
int esiResponseProcessBody(EsiResponse* response);
int esiResponseAddEsiTag(EsiResponse* response, const char* text, int64_t length);

// A response holding text (null for none), for tests and the fuzz target;
// release it with esiResponseDestroy. The control, when given, is taken.
EsiResponse* esiResponseCreateFromText(const char* text, int64_t length, EsiControl* control);

int esiHdrInfoGetStatus(const EsiHdrInfo* info);
void esiResponseIncr(EsiResponse* response);
void esiResponseDecr(EsiResponse* response);
void esiResponseRelease(EsiResponse* response);
void esiResponseDestroy(EsiResponse* response);

// For esiClean and the invalidation monitor.
void esiResponseClean();
void esiResponseInvalidateId(const char* id);
int64_t esiResponseCacheFreeSpace();
