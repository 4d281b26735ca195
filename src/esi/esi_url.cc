#include "esi/esi_url.h"

#include <algorithm>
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
  esiListRemoveAll(url->params);
  esiFree(url);
}

// Copies n bytes of text and a terminator to *at and moves *at past them.
char* place(char** at, const char* text, size_t n) {
  char* copy = *at;
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  *at += n + 1;
  return copy;
}

}  // namespace

// The URL and its texts share one allocation: a page URL is made for every
// request that ESI sees, most of them passed through unchanged.
EsiUrl* esiUrlCreate(const char* url, const char* queryString, const char* host) {
  if (url == nullptr) {
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_ERROR)) cb->logError("ESI: esiUrlCreate: null URL");
    return nullptr;
  }
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
    cb->logDebug("ESI: esiUrlCreate: URL='%s'; query string='%s'", url, esiPrintable(queryString));
  const size_t lu = std::strlen(url);
  const size_t lq = queryString != nullptr ? std::strlen(queryString) : 0;
  const size_t lh = host != nullptr ? std::strlen(host) : 0;
  // full, buf, host, then room for the query and its parsed copy: the query
  // comes from the URL or from queryString, whichever has it.
  const size_t texts = (lu + 1 + lq + 1) + (lu + 1) + (lh + 1) + (std::max(lu, lq) + 1) + (lq + 1);
  EsiUrl* u = static_cast<EsiUrl*>(esiMalloc(sizeof(EsiUrl) + texts));
  if (u == nullptr) {
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_ERROR)) cb->logError("ESI: esiUrlCreate: failed to create URL");
    return nullptr;
  }
  std::memset(u, 0, sizeof *u);
  char* at = reinterpret_cast<char*>(u + 1);
  // As a '?' join of the two, each alone when the other is missing or empty.
  if (lq == 0) {
    u->full = place(&at, url, lu);
  } else if (lu == 0) {
    u->full = place(&at, queryString, lq);
  } else {
    u->full = place(&at, url, lu);
    u->full[lu] = '?';
    place(&at, queryString, lq);
  }
  u->buf = place(&at, url, lu);
  esiListInit(&u->ownParams, nullptr, esiFree);
  u->params = &u->ownParams;
  if (host != nullptr) u->host = place(&at, host, lh);
  bool ok = true;
  {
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
        u->queryLength = std::strlen(query);
        u->query = place(&at, query, u->queryLength);
        if (inUrl == nullptr) u->buf2 = place(&at, query, u->queryLength);
        char* parsed = inUrl != nullptr ? inUrl : u->buf2;
        ok = parseParams(u->params, parsed);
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
