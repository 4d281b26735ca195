// What a host that runs each request on a fiber of its own scheduler offers
// the module: a wait that parks the calling fiber until a socket is ready,
// and per-fiber copies of the values this code keeps per thread. The host
// exports the two entry points below by name; the module binds them weakly
// when it is loaded, so under any other host (and in unit tests) they are
// absent and every wait blocks its thread with poll as before.
#pragma once

#include <cstddef>

extern "C" {
// Parks the calling fiber until fd has one of the poll events (or an error or
// hang-up), at most timeoutMs (below 0: without limit). Returns as poll: above
// 0 ready with *revents set, 0 timed out, -1 failed with errno set; or
// kHostWaitUnavailable when the calling thread is not one of the host's fibers.
int QrvHostWaitSocket(int fd, short events, int timeoutMs, short* revents);
// Registers a per-thread value of `size` bytes that must follow each fiber
// across its switches: `save` copies it out of the thread's variable, `restore`
// back in. Each new fiber starts from the value the variable had when it was
// registered. 1, or 0 when the host has no room left for it.
int QrvHostFiberLocal(void (*save)(void* to), void (*restore)(const void* from), size_t size);
}

constexpr int kHostWaitUnavailable = -2;

// QrvHostWaitSocket when the host offers it, else kHostWaitUnavailable.
int hostWaitSocket(int fd, short events, int timeoutMs, short* revents);
// Registers a per-thread value with the host when it runs fibers; a no-op
// under any other host. Meant for static initialisers: returns 1 either way.
int hostFiberLocal(void (*save)(void* to), void (*restore)(const void* from), size_t size);
