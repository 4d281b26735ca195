// The process-wide response cache of pages and fragments, apart from the
// responses it holds, so that the invalidation monitors reach it without the
// response processing that starts them. Made by the first esiInit, never
// destroyed; the pointer is published once and read without a lock.
#pragma once

#include "esi/esi_cache.h"

// Null before the first esiInit.
EsiCache* esiResponseCacheGet();
void esiResponseCachePublish(EsiCache* cache);
