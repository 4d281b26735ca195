// Fibers and the scheduler of one worker thread: its epoll set, a run queue
// and the deadlines of parked fibers. A fiber runs on a stack of its own
// (mmap'd below a guard page, reused from the scheduler's free list) until it
// parks on a descriptor or yields; the loop then runs the next ready fiber,
// and when none is left it waits in epoll_wait until the nearest deadline.
// errno, the last error and the values the module registered
// (QrvHostFiberLocal) are the fiber's own across its switches.
// A scheduler and its fibers belong to the thread that made it: no locks,
// and no call may come from another thread. The one exception is the module's
// watched sockets (QrvHostWatchSocket): a worker that takes over another's
// idle connection takes it out of that one's epoll set, under a lock per set
// that only such take-overs and the set's destruction take.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qrvhost {

struct Fiber;
struct Scheduler;

// A descriptor kept in a scheduler's epoll set for its whole life,
// edge-triggered: its events wake the fiber parked on it, or, when none is,
// go to onEvent, which runs in the loop outside any fiber.
struct FiberSource {
  int fd = -1;
  void (*onEvent)(FiberSource* source, uint32_t events) = nullptr;
  void* owner = nullptr;    // for onEvent
  Fiber* waiter = nullptr;  // the fiber parked on it
  uint32_t wanted = 0;      // what that fiber waits for
  // Every event the loop has handed out for it, whoever took it; its owner
  // clears the bits it has caught up with (a read that found it empty).
  uint32_t seen = 0;
};

// Usable bytes of a fiber's stack. The module's deepest paths (TLS handshakes
// to app servers, name resolution, the log's line buffers, 8 KiB header lines)
// stay well below it; the sanitizers' frames are several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kFiberStackBytes = 1024 * 1024;
#else
constexpr size_t kFiberStackBytes = 256 * 1024;
#endif

// A scheduler for the calling thread; null with errno set when its epoll set
// cannot be made.
Scheduler* schedulerCreate();
// Frees the scheduler and its stacks. Fibers still parked are abandoned.
void schedulerDestroy(Scheduler* scheduler);
// Keeps source->fd in the set with `events` (EPOLLIN, EPOLLOUT, ...) until
// it is closed; no fiber may be parked on it then. 1, or 0 with errno set.
int schedulerAdd(Scheduler* scheduler, FiberSource* source, uint32_t events);
// Starts fn(arg) on a new fiber, run when the loop gets to it. 0 when no
// stack can be had.
int schedulerSpawn(Scheduler* scheduler, void (*fn)(void*), void* arg);
// One round of the loop: waits for events at most maxWaitMs (-1: without
// limit; not at all while fibers are ready) or until the nearest deadline,
// wakes the fibers they and the passed deadlines concern, runs every fiber
// that is ready.
void schedulerRunOnce(Scheduler* scheduler, int maxWaitMs);
// Fibers started and not yet finished.
size_t schedulerFiberCount(const Scheduler* scheduler);

// ---- Called on a fiber -----------------------------------------------------

// True on a fiber of a scheduler of this thread.
bool fiberRunning();
// Parks the calling fiber until source has one of `events` (an error or a
// hang-up always counts) or the time is deadlineMs (CLOCK_MONOTONIC ms, as
// nowMs; below 0: no deadline). 1 ready, 0 timed out.
int fiberWaitSource(FiberSource* source, uint32_t events, int64_t deadlineMs);
// The same for a descriptor that is not a source: armed one-shot for this
// wait, and left in the set (a later arming re-uses it). 1 ready with *ready
// the events, 0 timed out, -1 failed with errno set.
int fiberWaitFd(int fd, uint32_t events, int64_t deadlineMs, uint32_t* ready);
// Lets every other ready fiber and the pending events have a turn first.
void fiberYield();

}  // namespace qrvhost
