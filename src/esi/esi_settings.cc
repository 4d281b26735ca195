#include "esi/esi_settings.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include "platform/process.h"

namespace {

// The snapshot pointer is guarded by a mutex rather than held in an atomic
// shared_ptr (which takes a lock of its own). Every page reads it, so readers
// keep a per-thread copy and take the mutex only when the generation shows a
// newer snapshot was published.
std::mutex settingsMutex;
std::shared_ptr<const EsiSettings> current;  // guarded by settingsMutex
std::atomic<uint64_t> generation{1};         // bumped after each publish, under settingsMutex

std::atomic<const EsiCallbacks*> currentCallbacks{nullptr};
std::atomic<int> currentLogLevel{ESI_LOG_NONE};
std::atomic<int> currentMaxIncludeDepth{0};
std::atomic<bool> currentCacheidFull{false};

void publish(std::shared_ptr<const EsiSettings> next) {
  currentCallbacks.store(next->callbacks, std::memory_order_release);
  currentLogLevel.store(next->logLevel, std::memory_order_release);
  currentMaxIncludeDepth.store(next->maxIncludeDepth, std::memory_order_relaxed);
  currentCacheidFull.store(next->cacheidFull, std::memory_order_relaxed);
  std::shared_ptr<const EsiSettings> previous;
  {
    std::lock_guard<std::mutex> hold(settingsMutex);
    previous = std::move(current);
    current = std::move(next);
    generation.fetch_add(1, std::memory_order_release);
  }
  // The previous snapshot, if this was its last holder, is freed here,
  // outside the lock.
}

}  // namespace

int esiUtilInit(const char* deviceName, int maxIncludeDepth, int logLevel, const EsiCallbacks* callbacks) {
  // The level and callbacks come first so that the init's own messages are
  // written with the new level.
  currentCallbacks.store(callbacks, std::memory_order_release);
  currentLogLevel.store(logLevel, std::memory_order_release);
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_TRACE)) cb->logTrace("ESI: esiUtilInit enter");
  if (deviceName == nullptr) return -1;
  std::shared_ptr<EsiSettings> next;
  try {
    next = std::make_shared<EsiSettings>();
    const std::shared_ptr<const EsiSettings> previous = esiSettingsGet();
    if (previous != nullptr) next->cacheidFull = previous->cacheidFull;
    next->callbacks = callbacks;
    next->logLevel = logLevel;
    next->maxIncludeDepth = maxIncludeDepth;
    next->deviceName = deviceName;
    next->capability = next->deviceName + "=\"ESI/1.0+\"";
  } catch (const std::bad_alloc&) {
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_ERROR)) cb->logError("ESI: esiMalloc: malloc failure");
    return -1;
  }
  publish(std::move(next));
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_TRACE)) cb->logTrace("ESI: esiUtilInit exit");
  return 0;
}

void esiCacheidFullInit(int flag) {
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: esiCacheidFullInit");
  const std::shared_ptr<const EsiSettings> previous = esiSettingsGet();
  try {
    auto next = previous != nullptr ? std::make_shared<EsiSettings>(*previous) : std::make_shared<EsiSettings>();
    next->cacheidFull = flag != 0;
    if (previous == nullptr) {
      next->callbacks = currentCallbacks.load(std::memory_order_acquire);
      next->logLevel = currentLogLevel.load(std::memory_order_acquire);
    }
    publish(std::move(next));
  } catch (const std::bad_alloc&) {
    // The flag alone still changes; the snapshot keeps the previous one.
    currentCacheidFull.store(flag != 0, std::memory_order_relaxed);
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_ERROR)) cb->logError("ESI: esiMalloc: malloc failure");
  }
}

std::shared_ptr<const EsiSettings> esiSettingsGet() {
  // No wait happens between reading and refreshing the copy, so fibers that
  // share the thread never see it half-updated.
  struct Copy {
    uint64_t generation = 0;
    std::shared_ptr<const EsiSettings> settings;
  };
  thread_local Copy copy;
  if (copy.generation != generation.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> hold(settingsMutex);
    // Every page takes a copy: counted in a block of this thread's own (it
    // holds the shared snapshot), not in the snapshot's, which every worker
    // thread would count in at once.
    try {
      auto holder = std::make_shared<std::shared_ptr<const EsiSettings>>(current);
      copy.settings = std::shared_ptr<const EsiSettings>(holder, holder->get());
    } catch (const std::bad_alloc&) {
      copy.settings = current;  // the snapshot's own count, as it is
    }
    copy.generation = generation.load(std::memory_order_relaxed);
  }
  return copy.settings;
}

const EsiCallbacks* esiGetCallbacks() { return currentCallbacks.load(std::memory_order_acquire); }

int esiGetLogLevel() { return currentLogLevel.load(std::memory_order_acquire); }

int esiGetMaxIncludeDepth() { return currentMaxIncludeDepth.load(std::memory_order_relaxed); }

int esiGetCacheidFull() { return currentCacheidFull.load(std::memory_order_relaxed) ? 1 : 0; }

unsigned esiGetProcessId() { return osProcessId(); }

const EsiCallbacks* esiLogFor(int level) {
  if (currentLogLevel.load(std::memory_order_acquire) < level) return nullptr;
  return currentCallbacks.load(std::memory_order_acquire);
}
