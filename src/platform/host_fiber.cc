#include "platform/host_fiber.h"

// Weak: resolved against the program that loads the module when it defines
// them, null otherwise.
extern "C" {
int QrvHostWaitSocket(int fd, short events, int timeoutMs, short* revents) __attribute__((weak));
int QrvHostFiberLocal(void (*save)(void*), void (*restore)(const void*), size_t size) __attribute__((weak));
}

int hostWaitSocket(int fd, short events, int timeoutMs, short* revents) {
  if (QrvHostWaitSocket == nullptr) return kHostWaitUnavailable;
  return QrvHostWaitSocket(fd, events, timeoutMs, revents);
}

int hostFiberLocal(void (*save)(void*), void (*restore)(const void*), size_t size) {
  if (QrvHostFiberLocal != nullptr) QrvHostFiberLocal(save, restore, size);
  return 1;
}
