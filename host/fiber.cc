#include "fiber.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "platform/host_fiber.h"
#include "platform/isapi/httpfilt.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace qrvhost {

namespace ctx = boost::context::detail;

namespace {

constexpr size_t kEventBatch = 64;
// Stacks kept for reuse per scheduler; more are unmapped when their fiber ends.
constexpr size_t kFreeStacks = 64;
// Room for the registered per-thread values of each fiber.
constexpr size_t kLocalsBytes = 2048;
constexpr size_t kMaxLocals = 16;
constexpr size_t kNotInHeap = SIZE_MAX;
// epoll data of a one-shot descriptor wait: the descriptor with this bit;
// sources are pointers, which never have it.
constexpr uint64_t kFdWaitTag = uint64_t{1} << 63;
// epoll data of a watched socket: this bit, its registration's generation
// above bit 32 and the descriptor below.
constexpr uint64_t kWatchTag = uint64_t{1} << 62;
constexpr uint32_t kGenerationMask = 0x3fffffff;
// Events that end a connection for good.
constexpr uint32_t kHangUpEvents = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

// The epoll sets of the schedulers by serial, so that a worker taking over
// a watched socket from another can take it out of that one's set. Serial 0
// is no scheduler; one past the table watches nothing. The lock keeps a set
// from being closed under a take-over (rare: a worker takes another's idle
// connection only when its own shard has none).
constexpr uint32_t kMaxSchedulers = 1024;
struct EpollSlot {
  std::mutex lock;
  int epoll = -1;  // under lock
};
EpollSlot g_epollOf[kMaxSchedulers];
std::atomic<uint32_t> g_nextSerial{1};

int64_t monotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The registered per-thread values. Registration happens while the module is
// loaded, before any worker starts, so the table needs no lock; constant
// initialisation keeps it usable from other static initialisers.
struct Local {
  void (*save)(void*);
  void (*restore)(const void*);
  size_t size;
  size_t offset;
};
struct Locals {
  Local entries[kMaxLocals];
  size_t count;
  size_t bytes;
  unsigned char initial[kLocalsBytes];  // each value as it was when registered
};
constinit Locals g_locals{};

size_t pageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Rounded so that the Fiber record above the stack is aligned for it and for
// the ABI's 16-byte stack alignment.
constexpr size_t kRecordBytes = 256;

}  // namespace

// A fiber lives at the top of its stack's mapping: guard page, stack, this
// record, its copies of the registered values.
struct Fiber {
  Scheduler* scheduler;
  ctx::fcontext_t context;  // where it resumes
  char* mapping;            // the whole mapping, guard page first
  char* stackLow;
  size_t stackSize;
  void (*fn)(void*);
  void* arg;
  bool done;
  Fiber* nextReady;
  Fiber* nextFree;
  // The wait it is parked in.
  FiberSource* source;
  int waitFd;
  int watchFd;
  uint32_t ready;
  bool timedOut;
  int64_t deadlineMs;
  size_t heapIndex;
  // Its own copies of per-thread state while others run.
  int savedErrno;
  DWORD savedLastError;
  unsigned char* locals;
  void* asanFakeStack;
  void* tsanFiber;
};
static_assert(sizeof(Fiber) <= kRecordBytes, "the record fits above the stack");

// A socket of the module kept in the set for as long as it is open (its
// Stream moves between requests and the idle queue): what arrived since the
// module last read it empty, and whether the peer has hung up.
struct Watch {
  uint32_t generation = 0;
  uint32_t pending = 0;  // events since the last read (EPOLLIN) or write (EPOLLOUT) that came up empty
  bool hungUp = false;
  Fiber* waiter = nullptr;
  uint32_t wanted = 0;
};

// Watches by descriptor, in a flat table: descriptors are small numbers, and
// every request looks its app socket up several times. Generation 0 is no
// watch (a registration's generation never is).
class WatchTable {
 public:
  Watch* find(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= watches_.size()) return nullptr;
    Watch* watch = &watches_[static_cast<size_t>(fd)];
    return watch->generation != 0 ? watch : nullptr;
  }
  // The entry of fd, made room for when new.
  Watch& at(int fd) {
    if (static_cast<size_t>(fd) >= watches_.size()) watches_.resize(static_cast<size_t>(fd) + 1);
    return watches_[static_cast<size_t>(fd)];
  }
  void erase(int fd) {
    if (Watch* watch = find(fd)) *watch = Watch{};
  }

 private:
  std::vector<Watch> watches_;
};

struct Scheduler {
  int epoll = -1;
  uint32_t serial = 0;  // 0: none left, it watches nothing
  uint32_t nextGeneration = 0;
  // By descriptor. An entry of a socket another worker took over or closed
  // stays until the number is watched here again; its events no longer come.
  WatchTable watched;
  ctx::fcontext_t mainContext = nullptr;  // the loop's, while a fiber runs
  Fiber* readyHead = nullptr;
  Fiber* readyTail = nullptr;
  std::vector<Fiber*> deadlines;  // a min-heap on deadlineMs
  std::unordered_map<int, Fiber*> fdWaiters;
  Fiber* freeStacks = nullptr;
  size_t freeCount = 0;
  size_t fibers = 0;
  // The thread's own stack, for the sanitizers' switch annotations.
  const void* mainStackLow = nullptr;
  size_t mainStackSize = 0;
  void* asanFakeStack = nullptr;
  void* tsanMain = nullptr;
};

namespace {

thread_local Fiber* t_current = nullptr;

// ---- Deadlines ---------------------------------------------------------

void heapSwap(std::vector<Fiber*>& heap, size_t a, size_t b) {
  std::swap(heap[a], heap[b]);
  heap[a]->heapIndex = a;
  heap[b]->heapIndex = b;
}

void heapUp(std::vector<Fiber*>& heap, size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (heap[parent]->deadlineMs <= heap[i]->deadlineMs) break;
    heapSwap(heap, parent, i);
    i = parent;
  }
}

void heapDown(std::vector<Fiber*>& heap, size_t i) {
  for (;;) {
    size_t least = i;
    size_t left = 2 * i + 1;
    size_t right = left + 1;
    if (left < heap.size() && heap[left]->deadlineMs < heap[least]->deadlineMs) least = left;
    if (right < heap.size() && heap[right]->deadlineMs < heap[least]->deadlineMs) least = right;
    if (least == i) return;
    heapSwap(heap, least, i);
    i = least;
  }
}

void heapPush(Scheduler* s, Fiber* f) {
  f->heapIndex = s->deadlines.size();
  s->deadlines.push_back(f);
  heapUp(s->deadlines, f->heapIndex);
}

void heapRemove(Scheduler* s, Fiber* f) {
  std::vector<Fiber*>& heap = s->deadlines;
  size_t i = f->heapIndex;
  if (i == kNotInHeap) return;
  f->heapIndex = kNotInHeap;
  if (i + 1 != heap.size()) {
    heap[i] = heap.back();
    heap[i]->heapIndex = i;
    heap.pop_back();
    heapDown(heap, i);
    heapUp(heap, i);
  } else {
    heap.pop_back();
  }
}

// ---- Per-fiber state -----------------------------------------------------

void saveThreadState(Fiber* f) {
  f->savedErrno = errno;
  f->savedLastError = GetLastError();
  for (size_t i = 0; i < g_locals.count; ++i) g_locals.entries[i].save(f->locals + g_locals.entries[i].offset);
}

void restoreThreadState(Fiber* f) {
  for (size_t i = 0; i < g_locals.count; ++i) g_locals.entries[i].restore(f->locals + g_locals.entries[i].offset);
  SetLastError(f->savedLastError);
  errno = f->savedErrno;
}

// ---- Stacks ----------------------------------------------------------------

Fiber* takeStack(Scheduler* s) {
  if (Fiber* f = s->freeStacks) {
    s->freeStacks = f->nextFree;
    --s->freeCount;
    return f;
  }
  const size_t guard = pageSize();
  const size_t total = guard + kFiberStackBytes + kRecordBytes + kLocalsBytes;
  const size_t rounded = (total + guard - 1) / guard * guard;
  void* mapping = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  char* base = static_cast<char*>(mapping);
  if (mprotect(base, guard, PROT_NONE) != 0) {
    munmap(mapping, rounded);
    return nullptr;
  }
  // The record and the values sit at the top; the stack grows down from below them.
  char* record = base + rounded - kLocalsBytes - kRecordBytes;
  auto* f = new (record) Fiber{};
  f->mapping = base;
  f->stackLow = base + guard;
  f->stackSize = static_cast<size_t>(record - f->stackLow);
  f->locals = reinterpret_cast<unsigned char*>(record + kRecordBytes);
  return f;
}

void unmapStack(Fiber* f) {
  const size_t length = static_cast<size_t>(f->locals + kLocalsBytes - reinterpret_cast<unsigned char*>(f->mapping));
  munmap(f->mapping, length);
}

void releaseStack(Scheduler* s, Fiber* f) {
#if defined(__SANITIZE_THREAD__)
  __tsan_destroy_fiber(f->tsanFiber);
#endif
#if defined(__SANITIZE_ADDRESS__)
  // The frames the fiber left when it switched away for the last time were
  // never unwound.
  __asan_unpoison_memory_region(f->stackLow, f->stackSize);
#endif
  --s->fibers;
  if (s->freeCount >= kFreeStacks) {
    unmapStack(f);
    return;
  }
  f->nextFree = s->freeStacks;
  s->freeStacks = f;
  ++s->freeCount;
}

// ---- Switching ---------------------------------------------------------

void makeReady(Scheduler* s, Fiber* f) {
  f->nextReady = nullptr;
  if (s->readyTail != nullptr) {
    s->readyTail->nextReady = f;
  } else {
    s->readyHead = f;
  }
  s->readyTail = f;
}

// From the loop into f, until it parks, yields or ends.
void resume(Scheduler* s, Fiber* f) {
  t_current = f;
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(&s->asanFakeStack, f->stackLow, f->stackSize);
#endif
#if defined(__SANITIZE_THREAD__)
  __tsan_switch_to_fiber(f->tsanFiber, 0);
#endif
  ctx::transfer_t back = ctx::jump_fcontext(f->context, f);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(s->asanFakeStack, nullptr, nullptr);
#endif
  t_current = nullptr;
  f->context = back.fctx;
  if (f->done) releaseStack(s, f);
}

// From the running fiber back into the loop; returns when the loop resumes it.
void switchToLoop(Fiber* f) {
  Scheduler* s = f->scheduler;
  saveThreadState(f);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(&f->asanFakeStack, s->mainStackLow, s->mainStackSize);
#endif
#if defined(__SANITIZE_THREAD__)
  __tsan_switch_to_fiber(s->tsanMain, 0);
#endif
  ctx::transfer_t from = ctx::jump_fcontext(s->mainContext, nullptr);
  s->mainContext = from.fctx;
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(f->asanFakeStack, &s->mainStackLow, &s->mainStackSize);
#endif
  restoreThreadState(f);
}

void fiberEntry(ctx::transfer_t from) {
  auto* f = static_cast<Fiber*>(from.data);
  Scheduler* s = f->scheduler;
  s->mainContext = from.fctx;
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(nullptr, &s->mainStackLow, &s->mainStackSize);
#endif
  restoreThreadState(f);
  f->fn(f->arg);
  f->done = true;
#if defined(__SANITIZE_ADDRESS__)
  // No fake stack to keep: this fiber never comes back.
  __sanitizer_start_switch_fiber(nullptr, s->mainStackLow, s->mainStackSize);
#endif
#if defined(__SANITIZE_THREAD__)
  __tsan_switch_to_fiber(s->tsanMain, 0);
#endif
  ctx::jump_fcontext(s->mainContext, nullptr);
  __builtin_unreachable();
}

// Ends f's wait, by an event (ready) or by its deadline.
void wake(Scheduler* s, Fiber* f, uint32_t ready, bool timedOut) {
  heapRemove(s, f);
  if (f->source != nullptr) {
    f->source->waiter = nullptr;
    f->source = nullptr;
  }
  if (f->waitFd >= 0) {
    s->fdWaiters.erase(f->waitFd);
    f->waitFd = -1;
  }
  if (f->watchFd >= 0) {
    Watch* watch = s->watched.find(f->watchFd);
    if (watch != nullptr && watch->waiter == f) watch->waiter = nullptr;
    f->watchFd = -1;
  }
  f->ready = ready;
  f->timedOut = timedOut;
  makeReady(s, f);
}

void dispatchWatched(Scheduler* s, uint64_t data, uint32_t events) {
  Watch* found = s->watched.find(static_cast<int>(static_cast<uint32_t>(data)));
  // Another registration of the number: this event was harvested before it.
  if (found == nullptr || found->generation != ((data >> 32) & kGenerationMask)) return;
  Watch& watch = *found;
  watch.pending |= events;
  if (events & kHangUpEvents) watch.hungUp = true;
  if (watch.waiter != nullptr && (events & watch.wanted) != 0) wake(s, watch.waiter, events, false);
}

void dispatch(Scheduler* s, const struct epoll_event& event) {
  if (event.data.u64 & kWatchTag) {
    dispatchWatched(s, event.data.u64, event.events);
    return;
  }
  if (event.data.u64 & kFdWaitTag) {
    auto found = s->fdWaiters.find(static_cast<int>(event.data.u64 & ~kFdWaitTag));
    // None: the wait that armed it timed out.
    if (found != s->fdWaiters.end()) wake(s, found->second, event.events, false);
    return;
  }
  auto* source = static_cast<FiberSource*>(event.data.ptr);
  source->seen |= event.events;
  if (source->waiter != nullptr) {
    if ((event.events & source->wanted) != 0) wake(s, source->waiter, event.events, false);
    return;
  }
  if (source->onEvent != nullptr) source->onEvent(source, event.events);
}

void expire(Scheduler* s) {
  if (s->deadlines.empty()) return;
  const int64_t now = monotonicMs();
  while (!s->deadlines.empty() && s->deadlines.front()->deadlineMs <= now) wake(s, s->deadlines.front(), 0, true);
}

void runReady(Scheduler* s) {
  // Only those ready now: one that yields waits for the next round.
  Fiber* last = s->readyTail;
  while (Fiber* f = s->readyHead) {
    s->readyHead = f->nextReady;
    if (s->readyHead == nullptr) s->readyTail = nullptr;
    resume(s, f);
    if (f == last) break;
  }
}

Fiber* currentOrNull() { return t_current; }

// The watch of fd that token names in the set of the calling fiber's
// worker; null on any other thread or worker, or for an older registration.
Watch* ownWatch(int fd, uint64_t token) {
  Fiber* f = currentOrNull();
  if (f == nullptr) return nullptr;
  Scheduler* s = f->scheduler;
  if (s->serial == 0 || (token >> 32) != s->serial) return nullptr;
  Watch* found = s->watched.find(fd);
  if (found == nullptr || found->generation != (token & kGenerationMask)) return nullptr;
  return found;
}

// Parks the current fiber in the wait its fields describe.
int park(Fiber* f, int64_t deadlineMs) {
  f->timedOut = false;
  f->ready = 0;
  f->deadlineMs = deadlineMs;
  if (deadlineMs >= 0) heapPush(f->scheduler, f);
  switchToLoop(f);
  return f->timedOut ? 0 : 1;
}

}  // namespace

Scheduler* schedulerCreate() {
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return nullptr;
  auto* s = new Scheduler;
  s->epoll = epoll;
  const uint32_t serial = g_nextSerial.fetch_add(1, std::memory_order_relaxed);
  if (serial < kMaxSchedulers) {
    s->serial = serial;
    std::lock_guard<std::mutex> hold(g_epollOf[serial].lock);
    g_epollOf[serial].epoll = epoll;
  }
#if defined(__SANITIZE_THREAD__)
  s->tsanMain = __tsan_get_current_fiber();
#endif
  return s;
}

void schedulerDestroy(Scheduler* s) {
  if (s == nullptr) return;
  while (Fiber* f = s->freeStacks) {
    s->freeStacks = f->nextFree;
    unmapStack(f);
  }
  if (s->serial != 0) {
    std::lock_guard<std::mutex> hold(g_epollOf[s->serial].lock);
    g_epollOf[s->serial].epoll = -1;
    close(s->epoll);
  } else {
    close(s->epoll);
  }
  delete s;
}

int schedulerAdd(Scheduler* s, FiberSource* source, uint32_t events) {
  struct epoll_event event;
  std::memset(&event, 0, sizeof event);
  event.events = events | EPOLLET;
  event.data.ptr = source;
  return epoll_ctl(s->epoll, EPOLL_CTL_ADD, source->fd, &event) == 0 ? 1 : 0;
}

int schedulerSpawn(Scheduler* s, void (*fn)(void*), void* arg) {
  Fiber* f = takeStack(s);
  if (f == nullptr) return 0;
  f->scheduler = s;
  f->fn = fn;
  f->arg = arg;
  f->done = false;
  f->source = nullptr;
  f->waitFd = -1;
  f->watchFd = -1;
  f->heapIndex = kNotInHeap;
  f->savedErrno = 0;
  f->savedLastError = ERROR_SUCCESS;
  f->asanFakeStack = nullptr;
  std::memcpy(f->locals, g_locals.initial, g_locals.bytes);
  f->context = ctx::make_fcontext(f->stackLow + f->stackSize, f->stackSize, fiberEntry);
#if defined(__SANITIZE_THREAD__)
  f->tsanFiber = __tsan_create_fiber(0);
#endif
  ++s->fibers;
  makeReady(s, f);
  return 1;
}

void schedulerRunOnce(Scheduler* s, int maxWaitMs) {
  int timeout = maxWaitMs;
  if (s->readyHead != nullptr) {
    timeout = 0;
  } else if (!s->deadlines.empty()) {
    int64_t untilDeadline = s->deadlines.front()->deadlineMs - monotonicMs();
    if (untilDeadline < 0) untilDeadline = 0;
    if (timeout < 0 || untilDeadline < timeout) timeout = static_cast<int>(untilDeadline);
  }
  struct epoll_event events[kEventBatch];
  int n = epoll_wait(s->epoll, events, kEventBatch, timeout);
  for (int i = 0; i < n; ++i) dispatch(s, events[i]);
  expire(s);
  runReady(s);
}

size_t schedulerFiberCount(const Scheduler* s) { return s->fibers; }

bool fiberRunning() { return currentOrNull() != nullptr; }

int fiberWaitSource(FiberSource* source, uint32_t events, int64_t deadlineMs) {
  Fiber* f = currentOrNull();
  if (deadlineMs >= 0 && deadlineMs <= monotonicMs()) return 0;
  f->source = source;
  source->waiter = f;
  source->wanted = events | EPOLLERR | EPOLLHUP;
  return park(f, deadlineMs);
}

int fiberWaitFd(int fd, uint32_t events, int64_t deadlineMs, uint32_t* ready) {
  Fiber* f = currentOrNull();
  Scheduler* s = f->scheduler;
  *ready = 0;
  if (deadlineMs >= 0 && deadlineMs <= monotonicMs()) return 0;
  struct epoll_event event;
  std::memset(&event, 0, sizeof event);
  event.events = events | EPOLLONESHOT;
  event.data.u64 = kFdWaitTag | static_cast<uint32_t>(fd);
  if (epoll_ctl(s->epoll, EPOLL_CTL_MOD, fd, &event) != 0) {
    if (errno != ENOENT || epoll_ctl(s->epoll, EPOLL_CTL_ADD, fd, &event) != 0) return -1;
  }
  f->waitFd = fd;
  s->fdWaiters[fd] = f;
  int rc = park(f, deadlineMs);
  *ready = f->ready;
  return rc;
}

void fiberYield() {
  Fiber* f = currentOrNull();
  makeReady(f->scheduler, f);
  switchToLoop(f);
}

}  // namespace qrvhost

// ---- What the module binds by name ---------------------------------------

extern "C" int QrvHostWaitSocket(int fd, short events, int timeoutMs, short* revents) {
  using namespace qrvhost;
  if (!fiberRunning()) return kHostWaitUnavailable;
  // poll and epoll share the values of these events.
  static_assert(POLLIN == EPOLLIN && POLLOUT == EPOLLOUT && POLLERR == EPOLLERR && POLLHUP == EPOLLHUP &&
                POLLRDHUP == EPOLLRDHUP, "poll and epoll events agree");
  const int64_t deadline = timeoutMs < 0 ? -1 : monotonicMs() + timeoutMs;
  uint32_t ready = 0;
  int rc = fiberWaitFd(fd, static_cast<uint16_t>(events), deadline, &ready);
  if (rc < 0 && errno == EPERM) return kHostWaitUnavailable;  // not a descriptor epoll can watch
  *revents = static_cast<short>(ready);
  return rc;
}

extern "C" int QrvHostWatchSocket(int fd, uint64_t previous, int emptyNow, uint64_t* token) {
  using namespace qrvhost;
  Fiber* f = currentOrNull();
  if (f == nullptr || f->scheduler->serial == 0) return kHostWaitUnavailable;
  Scheduler* s = f->scheduler;
  if (Watch* watch = ownWatch(fd, previous)) {
    if (emptyNow) watch->pending = 0;
    *token = previous;
    return 1;
  }
  // Registered with another worker, which is done with it: out of its set,
  // so that its events wake this worker only.
  const uint64_t from = previous >> 32;
  if (from != 0 && from != s->serial && from < kMaxSchedulers) {
    std::lock_guard<std::mutex> hold(g_epollOf[from].lock);
    if (g_epollOf[from].epoll >= 0) epoll_ctl(g_epollOf[from].epoll, EPOLL_CTL_DEL, fd, nullptr);
  }
  uint32_t generation = ++s->nextGeneration & kGenerationMask;
  if (generation == 0) generation = ++s->nextGeneration & kGenerationMask;
  struct epoll_event event;
  std::memset(&event, 0, sizeof event);
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.u64 = kWatchTag | (uint64_t{generation} << 32) | static_cast<uint32_t>(fd);
  // Already in the set from a one-shot wait (the connect) or an earlier watch.
  if (epoll_ctl(s->epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
    if (errno != EEXIST || epoll_ctl(s->epoll, EPOLL_CTL_MOD, fd, &event) != 0) return 0;
  }
  Watch& watch = s->watched.at(fd);
  watch = Watch{};
  watch.generation = generation;
  // Unless the caller knows, what is in the socket already is unknown.
  watch.pending = emptyNow ? 0u : static_cast<uint32_t>(EPOLLIN);
  *token = (uint64_t{s->serial} << 32) | generation;
  return 1;
}

extern "C" void QrvHostForgetSocket(int fd, uint64_t token) {
  using namespace qrvhost;
  // Its close takes it out of whichever set holds it; the entry of another
  // worker stays behind unmatched.
  if (ownWatch(fd, token) != nullptr) currentOrNull()->scheduler->watched.erase(fd);
}

extern "C" int QrvHostSocketState(int fd, uint64_t token) {
  using namespace qrvhost;
  const Watch* watch = ownWatch(fd, token);
  if (watch == nullptr) return kHostSocketUnknown;
  if (watch->hungUp) return kHostSocketHungUp;
  return (watch->pending & EPOLLIN) != 0 ? kHostSocketUnknown : kHostSocketQuiet;
}

extern "C" void QrvHostSocketDrained(int fd, uint64_t token, short events) {
  using namespace qrvhost;
  Watch* watch = ownWatch(fd, token);
  if (watch == nullptr) return;
  if (events & POLLIN) watch->pending &= ~static_cast<uint32_t>(EPOLLIN | EPOLLRDHUP);
  if (events & POLLOUT) watch->pending &= ~static_cast<uint32_t>(EPOLLOUT);
}

extern "C" int QrvHostWaitWatched(int fd, uint64_t token, short events, int timeoutMs, short* revents) {
  using namespace qrvhost;
  Fiber* f = currentOrNull();
  if (f == nullptr) return kHostWaitUnavailable;
  Watch* watch = ownWatch(fd, token);
  if (watch == nullptr) return QrvHostWaitSocket(fd, events, timeoutMs, revents);
  uint32_t wanted = static_cast<uint16_t>(events) | EPOLLERR | EPOLLHUP;
  if (events & POLLIN) wanted |= EPOLLRDHUP;
  // Events since the last read or write that found nothing: their edges have
  // gone by, and they may stand for what is still unread or for what a read
  // took since. Only then does the socket itself say which.
  if ((watch->pending & wanted) != 0) {
    struct pollfd p = {fd, events, 0};
    int rc;
    do {
      rc = poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc != 0) {
      *revents = rc > 0 ? p.revents : 0;
      return rc;
    }
    watch->pending &= ~wanted;
  }
  const int64_t deadline = timeoutMs < 0 ? -1 : monotonicMs() + timeoutMs;
  *revents = 0;
  if (deadline >= 0 && deadline <= monotonicMs()) return 0;
  watch->waiter = f;
  watch->wanted = wanted;
  f->watchFd = fd;
  const int rc = park(f, deadline);
  *revents = static_cast<short>(f->ready);
  return rc;
}

extern "C" int QrvHostFiberLocal(void (*save)(void*), void (*restore)(const void*), size_t size) {
  using qrvhost::g_locals;
  const size_t offset = (g_locals.bytes + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  if (save == nullptr || restore == nullptr || g_locals.count == qrvhost::kMaxLocals ||
      offset + size > qrvhost::kLocalsBytes) {
    return 0;
  }
  g_locals.entries[g_locals.count++] = {save, restore, size, offset};
  g_locals.bytes = offset + size;
  save(g_locals.initial + offset);
  return 1;
}
