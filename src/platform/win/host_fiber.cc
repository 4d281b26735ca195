#include "platform/host_fiber.h"

// No Windows host runs requests on fibers of its own: every wait blocks its
// thread, and per-thread values need no help to follow a request.

int hostWaitSocket(int, short, int, short*) { return kHostWaitUnavailable; }

int hostFiberLocal(void (*)(void*), void (*)(const void*), size_t) { return 1; }

int hostWatchSocket(int, uint64_t, int, uint64_t*) { return kHostWaitUnavailable; }

void hostForgetSocket(int, uint64_t) {}

int hostSocketState(int, uint64_t) { return kHostSocketUnknown; }

void hostSocketDrained(int, uint64_t, short) {}

int hostWaitWatched(int, uint64_t, short, int, short*) { return kHostWaitUnavailable; }
