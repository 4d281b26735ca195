#include "esi/esi_url.h"

#include <cstring>

#include "esi/esi_settings.h"
#include "esi/esi_string.h"
#include "foundation/util.h"

namespace {

constexpr char kHttpPrefix[] = "http://";
constexpr size_t kHttpPrefixLength = sizeof kHttpPrefix - 1;

// Splits text in place at each '&' and each item at its first '='. Empty
// items ("a&&b") name nothing and are left out.
bool parseParams(EsiList* params, char* text) {
  while (text != nullptr) {
    char* rest = esiSplitAt(text, '&');
    if (*text != '\0') {
      EsiUrlParam* p = static_cast<EsiUrlParam*>(esiMalloc(sizeof(EsiUrlParam)));
      if (p == nullptr) return false;
      char* value = esiSplitAt(text, '=');
      p->name = text;
      p->nameLength = std::strlen(text);
      p->value = value != nullptr ? value : "";
      p->valueLength = std::strlen(p->value);
      if (esiListAppend(params, p) == nullptr) return false;
    }
    text = rest;
  }
  return true;
}

void freeParts(EsiUrl* url) {
  esiFree(url->full);
  esiFree(url->query);
  esiListRemoveAll(url->params);
  esiFree(url->buf);
  esiFree(url->buf2);
  esiFree(url->host);
  esiFree(url);
}

}  // namespace

EsiUrl* esiUrlCreate(const char* url, const char* queryString, const char* host) {
  if (url == nullptr) {
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_ERROR)) cb->logError("ESI: esiUrlCreate: null URL");
    return nullptr;
  }
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
    cb->logDebug("ESI: esiUrlCreate: URL='%s'; query string='%s'", url, esiPrintable(queryString));
  EsiUrl* u = static_cast<EsiUrl*>(esiMalloc(sizeof(EsiUrl)));
  if (u == nullptr) {
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_ERROR)) cb->logError("ESI: esiUrlCreate: failed to create URL");
    return nullptr;
  }
  std::memset(u, 0, sizeof *u);
  bool ok = true;
  u->full = esiStrcat3(url, '?', queryString);
  u->buf = esiStrdup(url);
  esiListInit(&u->ownParams, nullptr, esiFree);
  u->params = &u->ownParams;
  if (host != nullptr) {
    u->host = esiStrdup(host);
    ok = u->host != nullptr;
  }
  ok = ok && u->full != nullptr && u->buf != nullptr;
  if (ok) {
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
      cb->logDebug("ESI: esiUrlCreate: url->host'%s'", esiPrintable(u->host));
    char* path = u->buf;
    bool complete = false;
    if (std::strncmp(path, kHttpPrefix, kHttpPrefixLength) == 0) {
      char* slash = std::strchr(path + kHttpPrefixLength, '/');
      if (slash == nullptr) {
        // Only a host: the URL has no path and no query data.
        path = path + std::strlen(path);
        complete = true;
        if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: esiUrlCreate: empty path");
      } else {
        path = slash;
      }
    }
    u->path = path;
    if (!complete) {
      char* inUrl = esiSplitAt(path, '?');
      const char* query = inUrl != nullptr ? inUrl : queryString;
      if (query != nullptr && *query != '\0') {
        u->query = esiStrdup(query);
        u->queryLength = std::strlen(query);
        if (inUrl == nullptr) u->buf2 = esiStrdup(query);
        char* parsed = inUrl != nullptr ? inUrl : u->buf2;
        ok = u->query != nullptr && parsed != nullptr && parseParams(u->params, parsed);
      }
    }
  }
  if (!ok) {
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
      cb->logDebug("ESI: esiUrlDestroy: '%s'", esiPrintable(u->full));
    freeParts(u);
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_ERROR)) cb->logError("ESI: esiUrlCreate: failed to create URL");
    return nullptr;
  }
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: esiUrlCreate: success");
  return u;
}

void esiUrlDestroy(EsiUrl* url) {
  if (url == nullptr) return;
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
    cb->logDebug("ESI: esiUrlDestroy: '%s'", esiPrintable(url->full));
  freeParts(url);
}

char* cacheURL(const EsiUrl* url) {
  char* text = nullptr;
  if (esiGetCacheidFull() && url->host != nullptr) {
    const size_t lh = std::strlen(url->host), lf = std::strlen(url->full);
    text = static_cast<char*>(esiMalloc(lh + 1 + lf + 1));
    if (text != nullptr) {
      std::memcpy(text, url->host, lh);
      text[lh] = ':';
      std::memcpy(text + lh + 1, url->full, lf + 1);
    }
  } else {
    text = esiStrdup(url->full);
  }
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: cacheURL: '%s'", esiPrintable(text));
  return text;
}

const char* esiUrlGetPath(const EsiUrl* url) { return url->path; }

const char* esiUrlGetQueryString(const EsiUrl* url) { return url->query; }

const char* esiUrlGetHost(const EsiUrl* url) { return url->host; }

const char* esiUrlGetParam(const EsiUrl* url, const char* name) {
  for (EsiListEle* e = esiListFirst(url->params); e != nullptr; e = esiListNext(e)) {
    const EsiUrlParam* p = static_cast<const EsiUrlParam*>(esiListData(e));
    if (equalsNoCase(p->name, name)) return p->value;
  }
  return nullptr;
}
