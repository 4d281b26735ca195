/*
 * Obtains the responses a page is made of, from the cache or from the app server, and cuts each
 * body into literal text and include elements. esiResponseGet drives this depth first: it tries
 * getResponseFromCache, then esiResponseCreate, and calls itself for each include with that
 * include's URL pushed on the request. Responses are reference counted; the page's references sit
 * in the request's response list, and the cache counts its own through the callbacks given to it.
 * Data elements point into the body, so the body must stay unchanged as long as they exist.
 * Nothing is cached before esiResponseInit has published a cache.
 */
#include "esi/esi_response.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "esi/esi_cache.h"
#include "esi/esi_date.h"
#include "esi/esi_monitor.h"
#include "esi/esi_response_cache.h"
#include "esi/esi_rules.h"
#include "esi/esi_string.h"

namespace {

// Relaxed order is enough for this flag, since no other data is published through it.
std::atomic<bool> passCookiesFlag{false};

EsiResponse* asResponse(void* obj) { return static_cast<EsiResponse*>(obj); }

// The cache handles its objects as void pointers and reaches a response only through these
// functions. A response without control has no dependency ids and an expiration of 0.
EsiCacheCallbacks cacheCallbacks() {
  EsiCacheCallbacks c{};
  c.getCacheId = [](void* obj) -> const char* { return asResponse(obj)->cacheId; };
  c.getSize = [](void* obj) -> int64_t { return asResponse(obj)->size; };
  c.getDependencyIds = [](void* obj) -> EsiList* {
    EsiResponse* r = asResponse(obj);
    return r->control != nullptr ? esiControlGetDependencyIds(r->control) : nullptr;
  };
  c.getExpiration = [](void* obj) -> int64_t {
    EsiResponse* r = asResponse(obj);
    return r->control != nullptr ? esiControlGetExpiration(r->control) : 0;
  };
  c.incrRef = [](void* obj) { esiResponseIncr(asResponse(obj)); };
  c.decrRef = [](void* obj) { esiResponseDecr(asResponse(obj)); };
  c.getCacheEle = [](void* obj) { return asResponse(obj)->cacheEle; };
  c.setCacheEle = [](void* obj, EsiCacheEle* ele) { asResponse(obj)->cacheEle = ele; };
  return c;
}

// What the request module can ask of a response; a non-null control is what ends a page's bypass
// in esiRequestAddResponse.
const EsiResponseOps kOps = {
    [](const EsiResponse* r) { return r->control != nullptr; },
    [](const EsiResponse* r) { return r->lastModified; },
    esiResponseRelease,
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Attribute names are ASCII letters whatever the locale. Any other character ends the name, and
// the tag then fails unless blanks and a '=' follow.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An include goes onto the request line of a pooled connection, so its URL
// must be a path of this site that cannot end the line or start another
// request: a leading '/' (not "//"), no control bytes or blanks. Bytes that
// a request line may not carry as they are are percent-encoded. The checked
// URL, or empty when it is refused.
std::string checkedIncludeUrl(std::string_view value) {
  // Two slashes at the start would name another host instead of a path; "/" alone is accepted.
  if (value.empty() || value[0] != '/' || (value.size() > 1 && value[1] == '/')) return {};
  std::string out;
  out.reserve(value.size());
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : value) {
    if (c <= 0x20 || c == 0x7f) return {};
    // A '|' (0x7c) becomes "%7C". The '%' itself is not in the set, so an already encoded "%20" is
    // not encoded twice. NUL, which strchr would find as the end of its string, was refused above.
    if (c >= 0x80 || std::strchr("\"<>\\^`{|}", c) != nullptr) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Only include elements own something, their two URLs. A failed parse uses this too, so that no
// half-cut list of elements is left on the response.
void destroyElements(EsiResponse* r) {
  for (EsiElement& e : r->elements) {
    if (e.kind != ESI_ELE_INCLUDE) continue;
    ESI_LOG(DEBUG, "ESI: responseIncludeEleDestroy");
    esiUrlDestroy(e.src);
    esiUrlDestroy(e.alt);
  }
  r->elements.clear();
}

void addData(EsiResponse* r, const char* data, int64_t length) {
  ESI_LOG(DEBUG, "ESI: esiResponseAddData");
  // Two tags side by side, or a tag at the very start or end of the body, give an empty text,
  // which needs no element.
  if (length <= 0) return;
  // The element keeps the pointer, not a copy. Only literal text adds to size, which is what the
  // cache is told through getSize.
  r->elements.push_back(EsiElement{ESI_ELE_DATA, data, length, nullptr, nullptr, false});
  r->size += static_cast<uint32_t>(length);
  ESI_LOG(DEBUG, "ESI: esiResponseAddData: added %lld bytes", static_cast<long long>(length));
}

int64_t freeSpace() {
  EsiCache* cache = esiResponseCacheGet();
  // Without a cache there is no room, so a body that is not empty counts as too big to store.
  if (cache == nullptr) return 0;
  // A reading of the moment, not a reservation: other threads may store entries before this
  // response is.
  return esiCacheGetMaxSize(cache) - esiCacheGetSize(cache);
}

// "no-cache=" naming Set-Cookie in the page's Cache-Control: the app server
// wants the page cached without the cookie.
bool cacheControlExcludesSetCookie(const char* value) {
  std::string lower(value);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t noCache = lower.find("no-cache=");
  if (noCache == std::string::npos) return false;
  const size_t name = lower.find("set-cookie", noCache);
  if (name == std::string::npos) return false;
  // "set-cookie" has 10 characters, and the one after it must end the name, so "set-cookie2" does
  // not count. At the end of the text c_str() gives the NUL that is tested for.
  const char after = lower.c_str()[name + 10];
  return after == ',' || after == '"' || after == ' ' || after == '\0';
}

// The cookie of a Set-Cookie value (its name=value, up to the first ';')
// goes on the request in use, so that later includes of the page carry it.
int putCookieInRequest(EsiRequest* esiReq, const char* value) {
  // "id=7 ; Path=/" gives "id=7" once the blank before the ';' is cut; without a ';' the whole
  // value is taken.
  std::string cookie(value, std::strcspn(value, ";"));
  while (!cookie.empty() && isBlank(cookie.back())) cookie.pop_back();
  ESI_LOG(DEBUG, "ESI: esiResponsePutCookieInRequest: Cookie: '%s'", cookie.c_str());
  // A value that is no name=value pair is passed over and does not fail the page.
  if (cookie.empty() || cookie.find('=') == std::string::npos) return 0;
  return esiReq->callbacks->requestSetCookie(esiReq->request, cookie.c_str()) == 0 ? 0 : -1;
}

// What a Set-Cookie does to its response. kPassOn, for a page that is not cacheable, only puts the
// cookie on the request. kInclude serves fragments and a page whose Cache-Control excludes
// Set-Cookie, which stays cacheable without it. kUncacheable takes a cacheable page out of
// caching. The debug log shows the numbers.
enum SetCookieAction { kPassOn = 0, kInclude = 1, kUncacheable = 2 };

int processHeaders(EsiRequest* esiReq, EsiResponse* r, bool keepHeaders, int action, int depth) {
  const EsiCallbacks* cb = esiReq->callbacks;
  QXRequest* req = esiReq->request;
  // hdrInfo is made only for a response that may be cached, because a later hit takes its status
  // from there. For others it stays null, which esiHdrInfoGetStatus reads as 500.
  if (keepHeaders) {
    const char* reason = cb->responseGetReason(req);
    if (reason == nullptr) {
      ESI_LOG(ERROR, "ESI: esiHdrInfoCreate: null response message");
      return -1;
    }
    r->hdrInfo = new (std::nothrow) EsiHdrInfo;
    if (r->hdrInfo == nullptr) return -1;
    r->hdrInfo->status = cb->responseGetStatus(req);
    r->hdrInfo->reason = reason;
  }
  bool keeping = keepHeaders;
  for (int i = 0;; ++i) {
    const char* value = nullptr;
    const char* name = cb->responseGetHeaderAt(req, i, &value);
    if (name == nullptr) break;
    // Not kept among the headers, since the control object already holds what it said.
    if (strcasecmp(name, "Surrogate-Control") == 0) continue;
    if (strcasecmp(name, "Set-Cookie") == 0) {
      // A Set-Cookie belongs to the browser it was sent to: it is never kept
      // with a cached response, and a fragment that sets one is not cached.
      if (action == kInclude) {
        // At depth 0 this action means that the page's Cache-Control excludes the cookie, so the
        // page stays cacheable.
        if (depth > 0) r->cacheable = false;
        // With passCookies off the cookie is dropped entirely, so later includes do not carry it
        // either.
        if (!esiReq->page->passCookies) {
          ESI_LOG(DEBUG, "ESI: esiResponseProcessHeaders: ignoring 'Set-Cookie: %s' in include response", value);
          continue;
        }
        ESI_LOG(DEBUG, "ESI: esiResponseProcessHeaders: placing 'Set-Cookie: %s' in include response", value);
      } else if (action == kUncacheable) {
        r->cacheable = false;
        // The headers copied so far stay in hdrInfo, but the response will not be stored, so
        // copying more of them is of no use.
        keeping = false;
      }
      if (putCookieInRequest(esiReq, value) != 0) return -1;
      continue;
    }
    if (keeping) {
      ESI_LOG(DEBUG, "ESI: esiHdrInfoAddHdr");
      r->hdrInfo->headers.push_back(EsiHdr{name, value != nullptr ? value : ""});
    }
  }
  return 0;
}

// Reads the whole body into one buffer. -1 when the body broke off, when
// it is larger than one page may process, or without memory.
int readBody(EsiRequest* esiReq, EsiResponse* r) {
  ESI_LOG(DEBUG, "ESI: responseReadBody");
  const EsiCallbacks* cb = esiReq->callbacks;
  EsiPage* page = esiReq->page;
  char* buffer = nullptr;
  int64_t total = 0;
  int64_t capacity = 0;
  for (;;) {
    int length = 0;
    const char* piece = cb->responseReadBody(esiReq->request, &length);
    // A length of 0 or a null piece is the normal end; a negative length means that the body broke
    // off.
    if (piece == nullptr || length < 1) {
      if (length < 0) {
        ESI_LOG(ERROR, "ESI: esiResponseReadBody: the response body ended early");
        std::free(buffer);
        return -1;
      }
      break;
    }
    // Two limits, tested before anything is copied: one for this body and one for all bodies of
    // the page, whose earlier ones are summed in bytesHeld.
    if (total + length > kEsiMaxBodyBytes || page->bytesHeld + total + length > kEsiMaxPageBytes) {
      ESI_LOG(ERROR, "ESI: esiResponseReadBody: response too large for ESI processing: more than %lld bytes",
              static_cast<long long>(total + length));
      std::free(buffer);
      return -1;
    }
    // The extra byte keeps room for the final NUL. Doubling keeps reallocations few: pieces of
    // 1000 bytes give capacities of 1001, then 2002, then 4004.
    if (total + length + 1 > capacity) {
      const int64_t want = std::max<int64_t>(total + length + 1, capacity * 2);
      char* grown = static_cast<char*>(std::realloc(buffer, static_cast<size_t>(want)));
      if (grown == nullptr) {
        ESI_LOG(ERROR, "ESI: esiMalloc: malloc failure");
        std::free(buffer);
        return -1;
      }
      buffer = grown;
      capacity = want;
    }
    std::memcpy(buffer + total, piece, static_cast<size_t>(length));
    total += length;
  }
  // An empty body leaves r->body null, and esiResponseCreate then skips the parsing. Otherwise the
  // response takes over the buffer, which esiResponseDestroy gives to std::free.
  if (buffer != nullptr) {
    buffer[total] = '\0';
    r->body = buffer;
    r->bodyLength = total;
    page->bytesHeld += total;
    // Tested again after the Content-Length test in esiResponseCreate, since the true size is
    // known only now.
    if (total > freeSpace()) {
      ESI_LOG(DEBUG, "ESI: esiResponseReadBody: response is too big to get cached |%lld|",
              static_cast<long long>(total));
      r->cacheable = false;
    }
  }
  ESI_LOG(DEBUG, "ESI: esiResponseReadBody: success");
  return 0;
}

// Reads a quoted or a bare value at *pos and, on success, moves *pos behind it, past the closing
// quote if there is one. An empty value is accepted in quotes but is an error without them.
int readValue(std::string_view text, size_t* pos, const std::string& name, std::string* value) {
  size_t i = *pos;
  if (i < text.size() && text[i] == '"') {
    // A quote after a backslash does not close the value, and the backslash stays in it.
    const size_t start = ++i;
    while (i < text.size() && !(text[i] == '"' && text[i - 1] != '\\')) ++i;
    if (i >= text.size()) {
      ESI_LOG(ERROR, "ESI: esiResponseAddEsiTag: no closing \" for value '%s'", name.c_str());
      return -1;
    }
    value->assign(text.substr(start, i - start));
    *pos = i + 1;
    return 0;
  }
  const size_t start = i;
  while (i < text.size() && text[i] != ',' && !isBlank(text[i])) ++i;
  if (i == start) {
    ESI_LOG(ERROR, "ESI: esiResponseAddEsiTag: no value found for '%s'", name.c_str());
    return -1;
  }
  value->assign(text.substr(start, i - start));
  *pos = i;
  return 0;
}

EsiUrl* includeUrl(const std::string& value, const char* attribute) {
  const std::string url = checkedIncludeUrl(value);
  if (url.empty()) {
    ESI_LOG(ERROR, "ESI: responseAddEsiTag: '%s' is not a path of this site: '%s'", attribute, value.c_str());
    return nullptr;
  }
  // No host is given here; esiRequestPushUrl fills in that of the URL on top when the include is
  // fetched.
  return esiUrlCreate(url.c_str(), nullptr, nullptr);
}

}  // namespace

// The first call makes the cache and publishes it; later calls keep it and change only the size
// and the flag. Test and publish are separate steps, so two first calls must not run at once.
int esiResponseInit(int64_t maxCacheSize, bool passCookies) {
  EsiCache* cache = esiResponseCacheGet();
  if (cache == nullptr) {
    cache = esiCacheCreate("responseCache", cacheCallbacks(), maxCacheSize);
    if (cache == nullptr) return -1;
    esiResponseCachePublish(cache);
  } else {
    esiCacheSetMaxSize(cache, maxCacheSize);
  }
  passCookiesFlag.store(passCookies, std::memory_order_relaxed);
  return 0;
}

bool esiResponseGetPassCookies() { return passCookiesFlag.load(std::memory_order_relaxed); }

const EsiResponseOps* esiResponseOps() { return &kOps; }

int64_t esiResponseCacheFreeSpace() { return freeSpace(); }

void esiResponseClean() {
  if (EsiCache* cache = esiResponseCacheGet()) esiCacheInvalidateAll(cache);
}

void esiResponseInvalidateId(const char* id) {
  if (EsiCache* cache = esiResponseCacheGet()) esiCacheInvalidateGroup(cache, id);
}

int esiHdrInfoGetStatus(const EsiHdrInfo* info) {
  if (info == nullptr) {
    ESI_LOG(DEBUG, "ESI: esiHdrInfoGetStatus: null info");
    // With no header record the status counts as an error, so it is neither taken for a stored 304
    // nor passed by a status check.
    return 500;
  }
  return info->status;
}

// Takes no lock, so a count that other threads can reach must be changed under the cache's own
// lock. esiResponseRelease picks the right way to give a reference back.
void esiResponseIncr(EsiResponse* response) {
  ++response->refCount;
  ESI_LOG(DEBUG, "ESI: esiResponseIncr: %d", response->refCount);
}

void esiResponseDecr(EsiResponse* response) {
  --response->refCount;
  ESI_LOG(DEBUG, "ESI: esiResponseDecr: %d", response->refCount);
  // The response may be gone after this call, so the caller must not touch it again.
  if (response->refCount < 1) esiResponseDestroy(response);
}

void esiResponseRelease(EsiResponse* response) {
  ESI_LOG(DEBUG, "ESI: esiResponseRelease");
  EsiCache* cache = esiResponseCacheGet();
  // A response the cache never held is this request's alone: its count
  // needs no cache lock.
  if (cache != nullptr && response->shared)
    esiCacheReleaseObj(cache, response);
  else
    esiResponseDecr(response);
}

// Ignores the count, so a direct call is only for a response that nobody else holds, such as one
// that failed before it was added to the request. Each part goes back the way it was made: the
// body to free, the header record and the response to delete.
void esiResponseDestroy(EsiResponse* response) {
  if (response == nullptr) return;
  ESI_LOG(DEBUG, "ESI: esiResponseDestroy");
  esiFree(response->cacheId);
  esiControlDestroy(response->control);
  if (response->hdrInfo != nullptr) {
    ESI_LOG(DEBUG, "ESI: esiHdrInfoDestroy");
    delete response->hdrInfo;
  }
  destroyElements(response);
  std::free(response->body);
  delete response;
}

// text starts at the '<' and stops before the "/>", as esiResponseProcessBody passes it. The
// element is gathered in a local and appended only when the whole tag is good, so a failure adds
// nothing.
int esiResponseAddEsiTag(EsiResponse* response, const char* text, int64_t length) {
  const std::string_view tag(text, static_cast<size_t>(length));
  const std::string shown(tag);
  ESI_LOG(DEBUG, "ESI: esiResponseAddEsiTag: '%s'", shown.c_str());
  // The blank at the end belongs to the prefix, so a longer tag name such as "<esi:includes" is
  // not taken for an include.
  constexpr std::string_view kInclude = "<esi:include ";
  if (tag.substr(0, kInclude.size()) != kInclude) {
    ESI_LOG(ERROR, "ESI: esiResponseAddEsiTag: unsupported ESI tag: %s", shown.c_str());
    return -1;
  }
  EsiElement include{ESI_ELE_INCLUDE, nullptr, 0, nullptr, nullptr, false};
  // Until it is appended, the element's URLs belong to this function, so each failure has to free
  // them here.
  auto fail = [&include] {
    ESI_LOG(DEBUG, "ESI: responseIncludeEleDestroy");
    esiUrlDestroy(include.src);
    esiUrlDestroy(include.alt);
    return -1;
  };
  size_t i = kInclude.size();
  for (;;) {
    while (i < tag.size() && isBlank(tag[i])) ++i;
    if (i >= tag.size()) break;
    const size_t nameStart = i;
    while (i < tag.size() && isLetter(tag[i])) ++i;
    const std::string name(tag.substr(nameStart, i - nameStart));
    while (i < tag.size() && isBlank(tag[i])) ++i;
    // Catches three cases: no letter where a name should start, a tag that ends after the name,
    // and a name without a '='.
    if (name.empty() || i >= tag.size() || tag[i] != '=') {
      ESI_LOG(ERROR, "ESI: esiResponseAddEsiTag: no value for '%s'", name.c_str());
      return fail();
    }
    ++i;
    while (i < tag.size() && isBlank(tag[i])) ++i;
    std::string value;
    if (readValue(tag, &i, name, &value) != 0) return fail();
    ESI_LOG(DEBUG, "ESI: responseAddEsiTag: name='%s'; value='%s'", name.c_str(), value.c_str());
    if (name == "src" || name == "alt") {
      EsiUrl*& slot = name == "src" ? include.src : include.alt;
      // When an attribute is repeated, the last one counts and the earlier URL is freed.
      esiUrlDestroy(slot);
      // The slot takes a null result as well; otherwise fail() would free the old URL a second
      // time.
      slot = includeUrl(value, name.c_str());
      if (slot == nullptr) return fail();
    } else if (name == "onerror") {
      if (value != "continue") {
        ESI_LOG(ERROR, "ESI: responseAddEsiTag: unknown 'onerror' value: '%s'", value.c_str());
        return fail();
      }
      include.continueOnError = true;
    } else {
      ESI_LOG(WARNING, "ESI: responseAddEsiTag: unknown tag name, '%s'; ignoring ...", name.c_str());
    }
  }
  if (include.src == nullptr) {
    ESI_LOG(ERROR, "ESI: responseAddEsiTag: 'src' was not found in include tag: %s", shown.c_str());
    return fail();
  }
  // The elements own the two URLs from here on, so fail() must not be used after this.
  response->elements.push_back(include);
  response->hasIncludes = true;
  ESI_LOG(DEBUG, "ESI: responseAddEsiTag: success");
  return 0;
}

// Adds text and includes in the order of the body. For ab<esi:include src="/x"/>cd the tag is
// found at 2 and its "/>" at 23, so the elements are "ab", the include, and "cd" from 25 on.
int esiResponseProcessBody(EsiResponse* response) {
  ESI_LOG(DEBUG, "ESI: esiResponseProcessBody");
  const std::string_view body(response->body, static_cast<size_t>(response->bodyLength));
  // Without control, or when the control does not ask for content processing, the whole body is
  // one piece of text, and tags in it go out as they are.
  if (response->control == nullptr || !esiControlGetContent(response->control)) {
    addData(response, response->body, response->bodyLength);
    return 0;
  }
  size_t textStart = 0;  // the literal text not yet added
  size_t pos = 0;        // where the search goes on
  for (;;) {
    const size_t tag = body.find("<esi:", pos);
    if (tag == std::string_view::npos) break;
    const size_t comment = body.find("<!--", pos);
    // Tags inside an HTML comment are not resolved. Only pos moves past the comment, so its text
    // still goes out with the next data element. A comment that never closes is an error only when
    // a tag follows its start.
    if (comment != std::string_view::npos && comment < tag) {
      // Starting behind the "<!--" keeps its own dashes from counting as the end, as in "<!-->".
      const size_t end = body.find("-->", comment + 4);
      if (end == std::string_view::npos) {
        ESI_LOG(ERROR, "ESI: esiResponseProcessBody: non-terminated HTML comment: %.80s", response->body + comment);
        destroyElements(response);
        return -1;
      }
      pos = end + 3;
      continue;
    }
    const size_t close = body.find("/>", tag);
    if (close == std::string_view::npos) {
      ESI_LOG(ERROR, "ESI: esiResponseProcessBody: no closing '/>': %.80s", response->body + tag);
      destroyElements(response);
      return -1;
    }
    addData(response, response->body + textStart, static_cast<int64_t>(tag - textStart));
    if (esiResponseAddEsiTag(response, response->body + tag, static_cast<int64_t>(close - tag)) != 0) {
      destroyElements(response);
      return -1;
    }
    pos = textStart = close + 2;
  }
  addData(response, response->body + textStart, static_cast<int64_t>(body.size() - textStart));
  ESI_LOG(DEBUG, "ESI: esiResponseProcessBody: success");
  return 0;
}

// Takes over control in every case, so it is destroyed on failure too. The text is copied and not
// yet parsed; a null text gives a response without a body. The count of 1 is the caller's
// reference.
EsiResponse* esiResponseCreateFromText(const char* text, int64_t length, EsiControl* control) {
  EsiResponse* r = new (std::nothrow) EsiResponse{};
  if (r == nullptr) {
    esiControlDestroy(control);
    return nullptr;
  }
  r->refCount = 1;
  r->control = control;
  if (text != nullptr) {
    r->body = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (r->body == nullptr) {
      esiResponseDestroy(r);
      return nullptr;
    }
    std::memcpy(r->body, text, static_cast<size_t>(length));
    r->body[length] = '\0';
    r->bodyLength = length;
  }
  return r;
}

EsiResponse* getResponseFromCache(EsiRequest* esiReq) {
  EsiCache* cache = esiResponseCacheGet();
  char* id = esiRulesGetCacheId(esiReq);
  // Kept even on a miss, so that storeResponseToCache can use it for the answer. The request owns
  // id now; it is only read below.
  esiRequestSetCacheId(esiReq, id);
  if (id == nullptr || cache == nullptr) return nullptr;
  // A hit comes with a reference: each refusal below gives it back, and a success leaves it to the
  // request's list.
  EsiResponse* r = asResponse(esiCacheObtainObj(cache, id));
  if (r == nullptr) {
    ESI_LOG(DETAIL, "ESI: getResponseFromCache: cache miss; cache id = '%s'", id);
    return nullptr;
  }
  const int64_t ims = esiReq->ifModifiedSince;
  // An entry newer than the browser's copy counts as a miss: with If-Modified-Since 1000, one
  // dated 1200 is given back and the app server is asked, while one dated 900, or 0 for unknown,
  // is used.
  if (ims != 0) {
    if (ims == -1) {
      ESI_LOG(ERROR, "ESI: getResponseFromCache: invalid If-Modified-Since header value: 0x%llx",
              static_cast<unsigned long long>(ims));
      esiCacheReleaseObj(cache, r);
      return nullptr;
    }
    // A response without a date stays without one: a cached object is
    // never changed by one browser's header.
    if (r->lastModified > ims) {
      ESI_LOG(DEBUG,
              "ESI: getResponseFromCache: cache miss: Last-Modified(0x%llx) > If-Modified-Since(0x%llx)  for '%s': "
              "0x%llx > 0x%llx",
              static_cast<unsigned long long>(r->lastModified), static_cast<unsigned long long>(ims), id,
              static_cast<unsigned long long>(r->lastModified), static_cast<unsigned long long>(ims));
      esiCacheReleaseObj(cache, r);
      return nullptr;
    }
  } else if (esiHdrInfoGetStatus(r->hdrInfo) == 304) {
    // A 304 has no body, so it is of no use to a browser that did not ask with a date.
    ESI_LOG(DEBUG, "ESI: getResponseFromCache: cache miss: no If-Modified-Since request header and response is 304");
    esiCacheReleaseObj(cache, r);
    return nullptr;
  }
  if (esiRequestAddResponse(esiReq, r) != 0) {
    esiCacheReleaseObj(cache, r);
    return nullptr;
  }
  ESI_LOG(DETAIL, "ESI: getResponseFromCache: cache hit; cache id = '%s'", id);
  return r;
}

int storeResponseToCache(EsiRequest* esiReq, EsiResponse* response) {
  ESI_LOG(DEBUG, "ESI: storeResponseToCache");
  EsiCache* cache = esiResponseCacheGet();
  // The id of the lookup that missed is used first. When there was none, the rules in the
  // response's own control are added and give the id.
  char* id = esiRequestTakeCacheId(esiReq);
  if (id == nullptr && response->control != nullptr)
    id = esiRulesAddAndGetCacheId(esiReq, esiControlGetCacheIdRules(response->control));
  if (id == nullptr || cache == nullptr) {
    esiFree(id);
    ESI_LOG(ERROR, "ESI: storeResponseToCache: unable to determine cache id");
    return -1;
  }
  // The id has to be in place before the store, because the cache asks for it through getCacheId.
  // The response owns it from here.
  esiFree(response->cacheId);
  response->cacheId = id;
  response->shared = true;  // before another thread can find it
  esiCacheStoreObj(cache, response);
  ESI_LOG(DEBUG, "ESI: storeResponseToCache: done");
  return 0;
}

// Prepares the request in use for its depth, sends it and builds the response from the answer. A
// null result means one of three things: *rc holds the code of a failed header or send call,
// *passedThrough is set, or another step failed and *rc is unchanged.
EsiResponse* esiResponseCreate(EsiRequest* esiReq, int depth, bool checkStatus, int* rc, bool* passedThrough) {
  ESI_LOG(DEBUG, "ESI: esiResponseCreate: creating new response");
  const EsiCallbacks* cb = esiReq->callbacks;
  const std::string& capabilityText = esiReq->page->settings->capability;
  const char* capability = capabilityText.c_str();
  if (depth == 0) {
    if (!esiReq->hasEtagConditions) {
      ESI_LOG(DEBUG, "ESI: esiResponseCreate: adding Surrogate-Capability header");
      // Only this surrogate speaks for itself to the app servers; the walk
      // that removes a browser's copy is made only when there is one, and
      // after it there is no copy left to look for.
      if (esiReq->sentCapability) cb->requestSetHeader(esiReq->request, "Surrogate-Capability", nullptr);
      constexpr std::string_view kCapabilityName = "Surrogate-Capability";
      const int set = cb->requestAddHeader != nullptr
                          ? cb->requestAddHeader(esiReq->request, kCapabilityName.data(), kCapabilityName.size(),
                                                 capability, capabilityText.size())
                          : cb->requestSetHeader(esiReq->request, "Surrogate-Capability", capability);
      if (set != 0) {
        ESI_LOG(ERROR, "ESI: esiResponseCreate: unable to set Surrogate-Capability header");
        *rc = set;
        return nullptr;
      }
    } else {
      ESI_LOG(TRACE, "ESI: esiResponseCreate: Top level eTags found, going to bypassing caching");
    }
    esiReq->topFromCache = false;
  } else {
    // The first include makes the duplicate and later ones reuse it at whatever depth, so its
    // headers are adapted once. esiRequestEnd ends it.
    if (esiReq->includeRequest == nullptr) {
      QXRequest* dup = cb->requestDup(esiReq->request);
      if (dup == nullptr) return nullptr;
      esiReq->pageRequest = esiReq->request;
      // The page's answer is read to its end: its connection serves the
      // includes next.
      cb->requestStreamEnd(esiReq->pageRequest);
      esiReq->request = esiReq->includeRequest = dup;
      ESI_LOG(DEBUG, "ESI: esiResponseCreate: saved the nested request");
      ESI_LOG(DEBUG, "ESI: esiResponseCreate: removing Content-Length for POSTed include");
      // The duplicate of a POST would otherwise announce a body that the include does not send.
      cb->requestSetHeader(dup, "Content-Length", nullptr);
      ESI_LOG(DEBUG, "ESI: esiResponseCreate: removing Transfer-Encoding for POSTed include");
      cb->requestSetHeader(dup, "Transfer-Encoding", nullptr);
      if (cb->requestSetContentLength(dup, 0) != 0) {
        ESI_LOG(ERROR, "ESI: esiResponseCreate: unable to remove Transfer-Encoding");
        return nullptr;
      }
      // The duplicate may have the header from the page's own request. When the page came from the
      // cache, depth 0 never set it, so it is set here.
      if (esiReq->hasEtagConditions) {
        ESI_LOG(TRACE, "ESI: esiResponseCreate: nested eTags found, going to bypassing caching");
      } else if (cb->requestGetHeader(dup, "Surrogate-Capability") == nullptr &&
                 cb->requestSetHeader(dup, "Surrogate-Capability", capability) != 0) {
        ESI_LOG(ERROR, "ESI: esiResponseCreate: unable to set Surrogate-Capability header");
        return nullptr;
      }
    } else {
      // The previous include's connection goes back to the pool only when
      // its answer was read to the end; the pool hands it out again.
      cb->requestStreamEnd(esiReq->request);
    }
    // Done for each include, since the reused request still has the path and query of the one
    // before.
    const EsiUrl* top = esiRequestGetTopUrl(esiReq);
    if (top == nullptr || cb->requestSetUrl(esiReq->request, esiUrlGetPath(top)) != 0) {
      ESI_LOG(ERROR, "ESI: esiResponseCreate: unable to set URL");
      return nullptr;
    }
    if (cb->requestSetQueryString(esiReq->request, esiUrlGetQueryString(top)) != 0) {
      ESI_LOG(ERROR, "ESI: esiResponseCreate: unable to set query string");
      return nullptr;
    }
  }
  QXRequest* req = esiReq->request;
  // A monitor that does not start is only logged; the page is served all the same.
  if (esiMonitorIsEnabled() && esiMonitorStart(req) != 0)
    ESI_LOG(ERROR, "ESI: esiResponseCreate: unable to start the invalidation monitor.");
  ESI_LOG(DEBUG, "ESI: esiResponseCreate: sending request and awaiting response");
  const int sent = cb->requestSend(req, -1, 0);
  if (sent != 0) {
    // Code 7 is passed up without an error line, and esiResponseGet keeps it in *rc even when it
    // goes on after a failed include.
    if (sent != 7) ESI_LOG(ERROR, "ESI: getResponse: failed to get response: rc = %d", sent);
    *rc = sent;
    return nullptr;
  }
  const int status = cb->responseGetStatus(req);
  // esiResponseGet asks for this test when an include has an alt, so that an error answer leads to
  // the alt instead of into the page.
  if (checkStatus && status != 200 && status != 304) {
    ESI_LOG(DEBUG, "ESI: esiResponseCreate: bad status: %d", status);
    return nullptr;
  }
  const char* sc = cb->responseGetHeader(req, "Surrogate-Control");
  if (sc == nullptr && depth == 0 && passedThrough != nullptr) {
    // A page without Surrogate-Control goes to the browser as it came and
    // nothing of it is kept: no response record is made for it.
    ESI_LOG(DEBUG, "ESI: esiResponseCreate: no Surrogate-Control header found");
    if (esiLogFor(ESI_LOG_DEBUG) != nullptr && cb->responseGetContentLength(req) > freeSpace())
      ESI_LOG(DEBUG, "ESI: esiResponseCreate: big first response - ESI is bypassed.");
    ESI_LOG(DEBUG, "ESI: esiResponseCreate: bypassing ESI");
    *passedThrough = true;
    return nullptr;
  }
  EsiResponse* r = esiResponseCreateFromText(nullptr, 0, nullptr);
  if (r == nullptr) return nullptr;
  if (sc != nullptr) {
    r->control = esiControlCreate(r, sc);
    if (r->control == nullptr) {
      esiResponseDestroy(r);
      return nullptr;
    }
  } else {
    ESI_LOG(DEBUG, "ESI: esiResponseCreate: no Surrogate-Control header found");
  }
  // The first word on caching; the steps below can only turn it off, and the store at the end
  // looks at what is left.
  r->cacheable = r->control != nullptr && esiControlGetCacheable(r->control);
  // A page without Surrogate-Control goes to the browser as it came: no
  // 304 of ours and no cache entry depends on its date, so it is not read.
  if (depth > 0 || r->control != nullptr) {
    r->lastModified = esiParseDate(cb->responseGetHeader(req, "Last-Modified"));
    if (r->lastModified == -1) {
      // An unreadable date is no reason to fail a page: it is unknown.
      ESI_LOG(WARNING, "ESI: esiResponseCreate: invalid Last-Modified header value: 0x%llx; taken as unknown",
              static_cast<unsigned long long>(r->lastModified));
      r->lastModified = 0;
    }
  }
  // Once this succeeds the request's list holds the only reference, so later failures return null
  // without destroying r.
  if (esiRequestAddResponse(esiReq, r) != 0) {
    esiResponseDestroy(r);
    return nullptr;
  }
  const int64_t length = cb->responseGetContentLength(req);
  if (length > freeSpace()) {
    if (r->cacheable)
      ESI_LOG(WARNING, "ESI: esiResponseCreate: response is too big to get cached |%lld|",
              static_cast<long long>(length));
    // A page that needs no content processing goes back to bypass and is not read here. A page
    // with tags to resolve, or an include, must still be read and is merely not stored.
    if (depth == 0 && (r->control == nullptr || !esiControlGetContent(r->control))) {
      ESI_LOG(DEBUG, "ESI: esiResponseCreate: big first response - ESI is bypassed.");
      esiReq->bypass = true;
    } else {
      ESI_LOG(DEBUG, "ESI: esiResponseCreate: processing nested include - ESI can not be bypassed.");
      r->cacheable = false;
    }
  }
  // The response then has no body and no elements, and the answer's body has not been read from
  // the request in use.
  if (esiReq->bypass) {
    ESI_LOG(DEBUG, "ESI: esiResponseCreate: bypassing ESI");
    return r;
  }
  int action = kInclude;
  if (depth == 0) {
    const char* cacheControl = cb->responseGetHeader(req, "Cache-control");
    bool excluded = false;
    if (cacheControl != nullptr) {
      excluded = cacheControlExcludesSetCookie(cacheControl);
      if (excluded) ESI_LOG(DEBUG, "ESI: esiResponseCreate: Set-Cookie header will not be cached");
    } else {
      ESI_LOG(DEBUG, "ESI: esiResponseCreate: no Cache-control header found");
    }
    // A cacheable page with Cache-Control: no-cache="Set-Cookie" keeps kInclude; without that
    // directive, its first Set-Cookie makes it uncacheable.
    if (!excluded) action = r->cacheable ? kUncacheable : kPassOn;
    // Surrogate-Control is for surrogates; the browser never sees it.
    if (r->control != nullptr) cb->responseSetHeader(req, "Surrogate-Control", nullptr);
  }
  ESI_LOG(DEBUG, "ESI: esiResponseCreate: Set-Cookie Action is %d", action);
  if (processHeaders(esiReq, r, r->cacheable, action, depth) != 0 || readBody(esiReq, r) != 0 ||
      (r->body != nullptr && esiResponseProcessBody(r) != 0))
    return nullptr;  // the page's list holds it
  // Stored only when complete, because other threads may read it from then on. The result is not
  // looked at: a response that could not be stored still serves this page.
  if (r->cacheable) storeResponseToCache(esiReq, r);
  return r;
}

// Returns the node of one response with its includes resolved below it, or null when it failed. A
// null travels up one level at a time, and each level may still save the page with its own alt or
// onerror.
EsiPageNode* esiResponseGet(EsiRequest* esiReq, int depth, bool checkStatus, int* rc) {
  ESI_LOG(DEBUG, "ESI: esiResponseGet");
  EsiPage* page = esiReq->page;
  EsiResponse* r = getResponseFromCache(esiReq);
  if (r != nullptr && checkStatus) {
    const int status = esiHdrInfoGetStatus(r->hdrInfo);
    if (status != 200 && status != 304) {
      // The lookup's reference, given back once, and off the page's list.
      EsiListEle* last = esiReq->responses->tail;
      // The lookup appended the response last, so it is the tail. Left on the list, it would be
      // released a second time at the end of the request.
      if (last != nullptr && esiListData(last) == r) esiListRemove(esiReq->responses, last);
      esiResponseRelease(r);
      return nullptr;
    }
  }
  if (r == nullptr) {
    bool passedThrough = false;
    r = esiResponseCreate(esiReq, depth, checkStatus, rc, &passedThrough);
    if (passedThrough) {
      // The node carries no response; returning it keeps a page passed through from looking like a
      // failure.
      page->passedThrough = EsiPageNode{};
      page->root = &page->passedThrough;
      ESI_LOG(DEBUG, "ESI: esiResponseGet: success");
      return page->root;
    }
    if (r == nullptr) return nullptr;
  }
  // The pointer is used across the recursion, which adds more nodes, so page->nodes must be a
  // container whose elements stay in place when it grows.
  EsiPageNode* node = &page->nodes.emplace_back();
  node->response = r;
  if (depth == 0) page->root = node;
  if (!r->hasIncludes) {
    ESI_LOG(DEBUG, "ESI: esiResponseGet: success");
    return node;
  }
  ESI_LOG(DEBUG, "ESI: esiResponseGet: resolving nested ESI includes");
  for (const EsiElement& e : r->elements) {
    if (e.kind != ESI_ELE_INCLUDE) continue;
    // With a limit of 3, the page is at depth 0 and includes are fetched down to depth 3; an
    // include found in a response at depth 3 fails that response.
    if (depth >= page->maxIncludeDepth) {
      ESI_LOG(ERROR, "ESI: esiResponseGet: maximum include depth exceeded: %d", depth);
      return nullptr;
    }
    // Counts over the whole page and all depths, not for each response. An alt tried after its src
    // is not counted again.
    if (++page->includes > kEsiMaxIncludesPerPage) {
      ESI_LOG(ERROR, "ESI: esiResponseGet: more than %d includes in one page", kEsiMaxIncludesPerPage);
      return nullptr;
    }
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DETAIL)) {
      char* shown = cacheURL(e.src);
      cb->logDetail("ESI: esiResponseGet: including src: '%s'", esiPrintable(shown));
      esiFree(shown);
    }
    EsiPageNode* child = nullptr;
    // A push that fails counts as a failed include. The pop follows whether or not the child was
    // obtained; without it the alt and the next includes would take query and host from the wrong
    // URL.
    if (esiRequestPushUrl(esiReq, e.src) != nullptr) {
      child = esiResponseGet(esiReq, depth + 1, e.alt != nullptr, rc);
      esiRequestPopUrl(esiReq);
    }
    if (child == nullptr && e.alt != nullptr) {
      if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) {
        char* shown = cacheURL(e.alt);
        cb->logDebug("ESI: esiResponseGet: including alt: '%s'", esiPrintable(shown));
        esiFree(shown);
      }
      if (esiRequestPushUrl(esiReq, e.alt) != nullptr) {
        // The alt is the last choice, so its answer is taken whatever its status.
        child = esiResponseGet(esiReq, depth + 1, false, rc);
        esiRequestPopUrl(esiReq);
      }
    }
    if (child == nullptr) {
      if (!e.continueOnError) {
        ESI_LOG(ERROR, "ESI: esiResponseGet: failed ... aborting");
        return nullptr;
      }
      ESI_LOG(WARNING, "ESI: esiResponseGet: failed ... continuing");
      // The page goes on, so the code of the failed include must not be reported for it; 7 is the
      // one code that stays.
      if (*rc != 7) *rc = 0;
    }
    // A failed include that may be skipped is added as null, so the nth child still belongs to the
    // nth include element.
    node->includes.push_back(child);
  }
  ESI_LOG(DEBUG, "ESI: esiResponseGet: nested ESI includes are resolved");
  ESI_LOG(DEBUG, "ESI: esiResponseGet: success");
  return node;
}
