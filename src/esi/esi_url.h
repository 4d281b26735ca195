// EsiUrl: the URL of a page or of an include, with its query string split
// into parameters, and the cache URL used for URL rules and messages. An
// EsiUrl owns all its strings (the host too) and is not shared between
// threads while it changes; once built it is read-only.
#pragma once

#include <cstddef>

#include "esi/esi_list.h"

struct EsiUrlParam {
  size_t nameLength;
  const char* name;   // points into the parsed copy of the query
  size_t valueLength;
  const char* value;  // "" for a parameter without '='
};

struct EsiUrl {
  char* full;         // the URL, then "?" and the query string given apart, if any
  const char* path;   // into buf: the URL up to its first '?' (for "http://host/p" the "/p")
  char* query;        // null when there is none
  size_t queryLength;
  EsiList* params;    // of EsiUrlParam, in query order
  char* buf;          // the copy that path (and params from the URL) point into
  char* buf2;         // the copy that params of a separate query string point into
  char* host;         // the Host value given, or null
  EsiList ownParams;  // what params points to, kept in the URL
};

// Null (with an ERROR) for a null URL or no memory.
EsiUrl* esiUrlCreate(const char* url, const char* queryString, const char* host);
void esiUrlDestroy(EsiUrl* url);  // accepts null

// host ":" full when cache ids include the host (esiCacheidFull) and there
// is a host; else full. A new string, freed with esiFree; null when no memory.
char* cacheURL(const EsiUrl* url);

const char* esiUrlGetPath(const EsiUrl* url);
const char* esiUrlGetQueryString(const EsiUrl* url);  // null when there is none
const char* esiUrlGetHost(const EsiUrl* url);
// The value of the first parameter of that name, names compared without
// regard to case; null when there is none.
const char* esiUrlGetParam(const EsiUrl* url, const char* name);
