/*
 * Keeps the current second in one atomic, 0 until the first refresh, and copies into it what the
 * installed source returns, or std::time when the source is null.
 */
#include "esi/esi_clock.h"

#include <atomic>
#include <ctime>

namespace {

std::atomic<int64_t> cachedNow{0};
std::atomic<EsiTimeSource> timeSource{nullptr};

}  // namespace

int64_t esiClockWallTime() {
  const EsiTimeSource source = timeSource.load(std::memory_order_acquire);
  return source != nullptr ? source() : static_cast<int64_t>(std::time(nullptr));
}

void esiClockRefresh() { cachedNow.store(esiClockWallTime(), std::memory_order_relaxed); }

int64_t esiClockNow() { return cachedNow.load(std::memory_order_relaxed); }

void esiClockSetSource(EsiTimeSource source) { timeSource.store(source, std::memory_order_release); }
