// EsiControl: the Surrogate-Control response header of an app server, read
// into what it asks of this surrogate: process the body for ESI (content),
// keep it (cacheid rules, no-store), for how long (max-age, else one day),
// and under which dependency ids. A directive may be targeted at one device
// ("max-age=60;QX-ESI"); one targeted at another device name is skipped.
//
// A control belongs to its response and is read-only once made; its
// dependency refs are consumed by the cache when the response leaves it.
#pragma once

#include <cstdint>

#include "esi/esi_list.h"

struct EsiResponse;

struct EsiControl {
  int64_t created;      // seconds since 1970 when the header was read
  int64_t expiration;   // created + max-age, else created + 86400
  char* cacheIdRules;   // the cacheid value, or null
  EsiList* dependencyIds;  // of EsiGroupRef, one per depid in order
  bool content;
  bool cacheable;       // a cacheid and no no-store
};

// Null (with an ERROR) for an unclosed quoted value, a directive that needs
// a value and has none, a null value, or no memory. `response` is named in
// the DEBUG line only.
EsiControl* esiControlCreate(const EsiResponse* response, const char* headerValue);
void esiControlDestroy(EsiControl* control);  // accepts null

bool esiControlGetContent(const EsiControl* control);
bool esiControlGetCacheable(const EsiControl* control);
void esiControlSetCacheable(EsiControl* control, bool cacheable);
int64_t esiControlGetExpiration(const EsiControl* control);
const char* esiControlGetCacheIdRules(const EsiControl* control);
EsiList* esiControlGetDependencyIds(EsiControl* control);
