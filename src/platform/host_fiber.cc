/*
 * Forwards socket waits, socket watching and per-fiber values to entry points the host program may
 * export. Each wrapper tests the address of its own weak symbol before calling, since a call
 * through a null one would crash. Without the symbol it gives a fixed fallback answer or does
 * nothing, and no state is kept here.
 */
#include "platform/host_fiber.h"

// Weak: resolved against the program that loads the module when it defines
// them, null otherwise.
extern "C" {
int QrvHostWaitSocket(int fd, short events, int timeoutMs, short* revents) __attribute__((weak));
int QrvHostFiberLocal(void (*save)(void*), void (*restore)(const void*), size_t size) __attribute__((weak));
int QrvHostWatchSocket(int fd, uint64_t previous, int emptyNow, uint64_t* token) __attribute__((weak));
void QrvHostForgetSocket(int fd, uint64_t token) __attribute__((weak));
int QrvHostSocketState(int fd, uint64_t token) __attribute__((weak));
void QrvHostSocketDrained(int fd, uint64_t token, short events) __attribute__((weak));
int QrvHostWaitWatched(int fd, uint64_t token, short events, int timeoutMs, short* revents) __attribute__((weak));
}

int hostWaitSocket(int fd, short events, int timeoutMs, short* revents) {
  // The fallback is -2, distinct from poll's -1, so a caller can tell "no host wait" from a failed
  // wait and errno is not involved.
  if (QrvHostWaitSocket == nullptr) return kHostWaitUnavailable;
  return QrvHostWaitSocket(fd, events, timeoutMs, revents);
}

int hostFiberLocal(void (*save)(void*), void (*restore)(const void*), size_t size) {
  // The constant result lets a static initialiser make the call, as loader.cc does for its error
  // text.
  if (QrvHostFiberLocal != nullptr) QrvHostFiberLocal(save, restore, size);
  return 1;
}

int hostWatchSocket(int fd, uint64_t previous, int emptyNow, uint64_t* token) {
  // On this path *token is not written.
  if (QrvHostWatchSocket == nullptr) return kHostWaitUnavailable;
  return QrvHostWatchSocket(fd, previous, emptyNow, token);
}

void hostForgetSocket(int fd, uint64_t token) {
  if (QrvHostForgetSocket != nullptr) QrvHostForgetSocket(fd, token);
}

int hostSocketState(int fd, uint64_t token) {
  // Unknown rather than quiet, because without a host nobody has noted whether data or a hang-up
  // arrived.
  if (QrvHostSocketState == nullptr) return kHostSocketUnknown;
  return QrvHostSocketState(fd, token);
}

void hostSocketDrained(int fd, uint64_t token, short events) {
  if (QrvHostSocketDrained != nullptr) QrvHostSocketDrained(fd, token, events);
}

int hostWaitWatched(int fd, uint64_t token, short events, int timeoutMs, short* revents) {
  if (QrvHostWaitWatched == nullptr) return kHostWaitUnavailable;
  return QrvHostWaitWatched(fd, token, events, timeoutMs, revents);
}
