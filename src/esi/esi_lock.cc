/*
 * Creates, takes, releases and frees a named mutex, changing the holder's label only while that
 * mutex is held, so label and lock pass between threads together.
 */
#include "esi/esi_lock.h"

#include <new>

#include "esi/esi_settings.h"

EsiLock* esiLockCreate(const char* name) {
  EsiLock* lock = new (std::nothrow) EsiLock;
  if (lock == nullptr) {
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_ERROR)) cb->logError("ESI: esiMalloc: malloc failure");
    return nullptr;
  }
  lock->name = name;
  lock->holder.store(nullptr, std::memory_order_relaxed);
  return lock;
}

void esiLockEnter(EsiLock* lock, const char* label) {
  lock->mutex.lock();
  lock->holder.store(label, std::memory_order_relaxed);
}

void esiLockLeave(EsiLock* lock) {
  // Cleared before the unlock: afterwards, the store could wipe the label of the thread that
  // entered next.
  lock->holder.store(nullptr, std::memory_order_relaxed);
  lock->mutex.unlock();
}

void esiLockDestroy(EsiLock* lock) { delete lock; }
