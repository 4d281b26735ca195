// OS helpers shared by every subsystem: the mutex every lock is made of,
// bounded formatting, and the out-of-handles test of socket errors.
#pragma once

#include <cstddef>

// A non-recursive lock in its own allocation. No caller takes a Mutex it
// already holds.
struct Mutex;

Mutex* mutexCreate();
void mutexLock(Mutex* mutex);
void mutexUnlock(Mutex* mutex);
void mutexDestroy(Mutex* mutex);

// RAII holder for a Mutex.
class MutexHold {
 public:
  explicit MutexHold(Mutex* m) : m_(m) { mutexLock(m_); }
  ~MutexHold() { mutexUnlock(m_); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  Mutex* m_;
};

// Formats into buffer, always terminated. On entry *size is the buffer's
// size; on return it is the count written, or -1 when the text did not fit.
// Returns 1 when the text was truncated.
int osSnprintf(char* buffer, int* size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// True exactly for the socket error "too many open sockets" (10024).
int isOutOfHandlesError(int code);
