// EsiLock: the lock of an ESI cache or of the monitor list, one non-recursive
// critical section. Each enter names the operation that holds it, kept only
// so that a debugger shows who holds a lock.
#pragma once

#include <atomic>
#include <mutex>

struct EsiLock {
  std::mutex mutex;
  const char* name;                   // given at creation, not owned
  std::atomic<const char*> holder;    // label of the last enter
};

EsiLock* esiLockCreate(const char* name);
void esiLockEnter(EsiLock* lock, const char* label);
void esiLockLeave(EsiLock* lock);
void esiLockDestroy(EsiLock* lock);  // accepts null

// Holds the lock for a scope.
class EsiLockHold {
 public:
  EsiLockHold(EsiLock* lock, const char* label) : lock_(lock) { esiLockEnter(lock_, label); }
  ~EsiLockHold() { esiLockLeave(lock_); }
  EsiLockHold(const EsiLockHold&) = delete;
  EsiLockHold& operator=(const EsiLockHold&) = delete;

 private:
  EsiLock* lock_;
};
