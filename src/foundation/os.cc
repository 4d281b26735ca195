/*
 * Wraps std::mutex behind an opaque type and vsnprintf behind a size that is both input and
 * result.
 */
#include "foundation/os.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>

struct Mutex {
  std::mutex m;
};

Mutex* mutexCreate() { return new (std::nothrow) Mutex; }

void mutexLock(Mutex* mutex) { mutex->m.lock(); }

void mutexUnlock(Mutex* mutex) { mutex->m.unlock(); }

void mutexDestroy(Mutex* mutex) { delete mutex; }

int osSnprintf(char* buffer, int* size, const char* format, ...) {
  const int capacity = *size;
  if (buffer == nullptr || capacity <= 0) {
    *size = -1;
    return 1;
  }
  va_list args;
  va_start(args, format);
  // vsnprintf returns the length the whole text needs, without the terminator: with a capacity of
  // 8, seven characters fit and eight give -1.
  const int needed = std::vsnprintf(buffer, static_cast<size_t>(capacity), format, args);
  va_end(args);
  buffer[capacity - 1] = '\0';
  // The count follows the Windows convention: -1 when the text did not fit.
  *size = (needed < 0 || needed >= capacity) ? -1 : needed;
  return *size == -1 ? 1 : 0;
}

int isOutOfHandlesError(int code) { return code == 10024 ? 1 : 0; }
