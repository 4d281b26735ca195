// The ESI clock: a cached "now" in seconds since 1970, refreshed by the
// lookups of caches whose entries expire and read by their expiry pass, so
// one lookup reads the wall clock once. A cache that is only written to never
// moves the clock. Written and read without a lock (one atomic value).
#pragma once

#include <cstdint>

void esiClockRefresh();
int64_t esiClockNow();

// The wall clock itself, seconds since 1970 (for the creation times of
// parsed headers and rules).
int64_t esiClockWallTime();

// Replaces the wall clock the ESI clock reads, so that tests can move time;
// null restores the system clock.
using EsiTimeSource = int64_t (*)();
void esiClockSetSource(EsiTimeSource source);
