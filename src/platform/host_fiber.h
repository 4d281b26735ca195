// What a host that runs each request on a fiber of its own scheduler offers
// the module: a wait that parks the calling fiber until a socket is ready,
// and per-fiber copies of the values this code keeps per thread. The host
// exports the two entry points below by name; the module binds them weakly
// when it is loaded, so under any other host (and in unit tests) they are
// absent and every wait blocks its thread with poll as before.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Watched sockets: a connected socket kept in the epoll set of the calling
// fiber's worker for as long as it is open, edge-triggered, so that waiting
// on it costs no system call to arm and whatever arrives while nobody waits
// (an app server closing a pooled connection) is noted by the worker's loop.
// A token names one registration: the worker and a generation.
//
// Registers fd with this worker (previous: the token it had, 0 for none; a
// registration with another worker is taken out of that one's set). emptyNow:
// the caller has just seen that nothing is waiting in it. 1 with *token set,
// 0 failed with errno set, kHostWaitUnavailable on a thread that is no fiber.
int QrvHostWatchSocket(int fd, uint64_t previous, int emptyNow, uint64_t* token);
// Before fd is closed.
void QrvHostForgetSocket(int fd, uint64_t token);
// What this worker's loop knows of fd since it was last read empty:
// kHostSocketQuiet nothing arrived, kHostSocketHungUp the peer closed or
// reset it, kHostSocketUnknown data came or it is not this worker's.
int QrvHostSocketState(int fd, uint64_t token);
// A read (POLLIN) or write (POLLOUT) on fd just came up short or would block.
void QrvHostSocketDrained(int fd, uint64_t token, short events);
// QrvHostWaitSocket for a watched socket; falls back to it when the token is
// not this worker's.
int QrvHostWaitWatched(int fd, uint64_t token, short events, int timeoutMs, short* revents);
}

constexpr int kHostWaitUnavailable = -2;
constexpr int kHostSocketUnknown = 0;
constexpr int kHostSocketQuiet = 1;
constexpr int kHostSocketHungUp = 2;

// QrvHostWaitSocket when the host offers it, else kHostWaitUnavailable.
int hostWaitSocket(int fd, short events, int timeoutMs, short* revents);
// Registers a per-thread value with the host when it runs fibers; a no-op
// under any other host. Meant for static initialisers: returns 1 either way.
int hostFiberLocal(void (*save)(void* to), void (*restore)(const void* from), size_t size);
// The watched-socket calls when the host offers them: hostWatchSocket answers
// kHostWaitUnavailable, hostSocketState kHostSocketUnknown and
// hostWaitWatched kHostWaitUnavailable when it does not.
int hostWatchSocket(int fd, uint64_t previous, int emptyNow, uint64_t* token);
void hostForgetSocket(int fd, uint64_t token);
int hostSocketState(int fd, uint64_t token);
void hostSocketDrained(int fd, uint64_t token, short events);
int hostWaitWatched(int fd, uint64_t token, short events, int timeoutMs, short* revents);
