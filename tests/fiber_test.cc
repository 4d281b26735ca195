// qrvhost's fiber scheduler on one thread: parking on readiness and
// deadlines, fibers interleaving, the state each fiber keeps across its
// switches, and the platform layer's socket wait parking instead of blocking.
#include "fiber.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/connection.h"
#include "platform/isapi/httpfilt.h"
#include "platform/loader.h"
#include "platform/socket.h"

// Every poll and epoll_ctl of this program is counted, so that a test can
// tell a check or a wait that asked the system from one that did not.
namespace {
std::atomic<int> g_polls{0};
std::atomic<int> g_epollControls{0};
}  // namespace

extern "C" int epoll_ctl(int epoll, int op, int fd, struct epoll_event* event) {
  using ControlFn = int (*)(int, int, int, struct epoll_event*);
  static const ControlFn real = reinterpret_cast<ControlFn>(dlsym(RTLD_NEXT, "epoll_ctl"));
  g_epollControls.fetch_add(1, std::memory_order_relaxed);
  return real(epoll, op, fd, event);
}

extern "C" int poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
  using PollFn = int (*)(struct pollfd*, nfds_t, int);
  static const PollFn real = reinterpret_cast<PollFn>(dlsym(RTLD_NEXT, "poll"));
  g_polls.fetch_add(1, std::memory_order_relaxed);
  return real(fds, count, timeoutMs);
}

namespace qrvhost {
namespace {

using Clock = std::chrono::steady_clock;

int64_t monotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// A connected pair of non-blocking stream sockets.
struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0);
  }
  ~SocketPair() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
};

class FiberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scheduler = schedulerCreate();
    ASSERT_NE(scheduler, nullptr);
  }
  void TearDown() override { schedulerDestroy(scheduler); }

  // Starts body on a fiber.
  void spawn(std::function<void()> body) {
    bodies.push_back(std::make_unique<std::function<void()>>(std::move(body)));
    ASSERT_TRUE(schedulerSpawn(scheduler, [](void* arg) { (*static_cast<std::function<void()>*>(arg))(); },
                               bodies.back().get()));
  }

  // Runs the loop until every fiber has ended; false when that takes more
  // than limitMs or more rounds than any test here needs.
  bool runAll(int limitMs = 5000) {
    const int64_t giveUp = monotonicMs() + limitMs;
    for (int round = 0; round < 100000 && schedulerFiberCount(scheduler) > 0; ++round) {
      if (monotonicMs() > giveUp) return false;
      schedulerRunOnce(scheduler, 50);
    }
    return schedulerFiberCount(scheduler) == 0;
  }

  Scheduler* scheduler = nullptr;
  std::vector<std::unique_ptr<std::function<void()>>> bodies;
};

TEST_F(FiberTest, AFiberParkedOnReadabilityWakesWhenDataArrives) {
  SocketPair pair;
  std::vector<std::string> steps;
  int rc = -9;
  uint32_t ready = 0;
  spawn([&] {
    steps.push_back("wait");
    rc = fiberWaitFd(pair.fd[0], EPOLLIN, monotonicMs() + 3000, &ready);
    steps.push_back("woken");
  });
  spawn([&] {
    steps.push_back("write");
    ASSERT_EQ(write(pair.fd[1], "x", 1), 1);
  });
  ASSERT_TRUE(runAll());
  EXPECT_EQ(steps, (std::vector<std::string>{"wait", "write", "woken"}));
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(ready & EPOLLIN);
}

TEST_F(FiberTest, SourcesWakeTheirWaiterOnReadOrWriteAndTheOthersGoToTheirHandler) {
  SocketPair pair;
  // The writer's buffer is filled, so that it can only become writable again
  // once the other end reads.
  char block[4096];
  std::memset(block, 'b', sizeof block);
  size_t filled = 0;
  for (int i = 0; i < 100000 && send(pair.fd[1], block, sizeof block, MSG_DONTWAIT) > 0; ++i) filled += sizeof block;
  ASSERT_GT(filled, 0u);
  ASSERT_EQ(errno, EAGAIN);

  FiberSource writable{pair.fd[1]};
  FiberSource readable{pair.fd[0]};
  int handled = 0;
  readable.owner = &handled;
  readable.onEvent = [](FiberSource* source, uint32_t) { ++*static_cast<int*>(source->owner); };
  ASSERT_TRUE(schedulerAdd(scheduler, &writable, EPOLLIN | EPOLLOUT));
  ASSERT_TRUE(schedulerAdd(scheduler, &readable, EPOLLIN | EPOLLOUT));
  schedulerRunOnce(scheduler, 0);  // the registration's first events, nobody waiting: to the handler

  int writerRc = -9;
  std::vector<std::string> steps;
  spawn([&] {
    writerRc = fiberWaitSource(&writable, EPOLLOUT, monotonicMs() + 3000);
    steps.push_back("writable");
  });
  spawn([&] {
    steps.push_back("drain");
    char sink[65536];
    for (int i = 0; i < 100000 && recv(pair.fd[0], sink, sizeof sink, 0) > 0; ++i) {
    }
  });
  ASSERT_TRUE(runAll());
  EXPECT_EQ(writerRc, 1);
  EXPECT_EQ(steps, (std::vector<std::string>{"drain", "writable"}));
  EXPECT_EQ(writable.waiter, nullptr);

  // With nobody parked on it, what comes goes to the handler.
  const int handledBefore = handled;
  ASSERT_EQ(write(pair.fd[1], "y", 1), 1);
  for (int i = 0; i < 20 && handled == handledBefore; ++i) schedulerRunOnce(scheduler, 50);
  EXPECT_GT(handled, handledBefore);
}

TEST_F(FiberTest, AWaitThatNothingEndsTimesOutAtItsDeadline) {
  struct Case {
    const char* name;
    bool source;
  };
  for (const Case& c : {Case{"descriptor", false}, Case{"source", true}}) {
    SCOPED_TRACE(c.name);
    SocketPair pair;  // nobody ever writes
    FiberSource source{pair.fd[0]};
    if (c.source) {
      ASSERT_TRUE(schedulerAdd(scheduler, &source, EPOLLIN));
    }
    int rc = -9;
    int64_t waited = -1;
    spawn([&] {
      const int64_t start = monotonicMs();
      uint32_t ready = 0;
      rc = c.source ? fiberWaitSource(&source, EPOLLIN, start + 150) : fiberWaitFd(pair.fd[0], EPOLLIN, start + 150, &ready);
      waited = monotonicMs() - start;
    });
    ASSERT_TRUE(runAll());
    EXPECT_EQ(rc, 0);
    EXPECT_GE(waited, 150);
  }
}

TEST_F(FiberTest, ManyFibersOnOneThreadTakeTurns) {
  constexpr int kFibers = 200;
  constexpr int kTurns = 5;
  std::vector<int> order;
  for (int id = 0; id < kFibers; ++id) {
    spawn([&order, id] {
      for (int turn = 0; turn < kTurns; ++turn) {
        order.push_back(id);
        fiberYield();
      }
    });
  }
  ASSERT_TRUE(runAll());
  ASSERT_EQ(order.size(), static_cast<size_t>(kFibers * kTurns));
  // Every fiber has its turn before any has a second one.
  for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], static_cast<int>(i % kFibers)) << "at " << i;
}

TEST_F(FiberTest, ATokenPassedAlongARingOfParkedFibers) {
  constexpr int kFibers = 50;
  std::vector<std::unique_ptr<SocketPair>> links;
  for (int i = 0; i < kFibers; ++i) links.push_back(std::make_unique<SocketPair>());
  std::vector<int> received;
  for (int i = kFibers - 1; i >= 0; --i) {
    spawn([&, i] {
      uint32_t ready = 0;
      ASSERT_EQ(fiberWaitFd(links[i]->fd[0], EPOLLIN, monotonicMs() + 3000, &ready), 1);
      char token = 0;
      ASSERT_EQ(read(links[i]->fd[0], &token, 1), 1);
      received.push_back(i);
      if (i + 1 < kFibers) {
        ASSERT_EQ(write(links[i + 1]->fd[1], &token, 1), 1);
      }
    });
  }
  spawn([&] { ASSERT_EQ(write(links[0]->fd[1], "t", 1), 1); });
  ASSERT_TRUE(runAll());
  std::vector<int> expected;
  for (int i = 0; i < kFibers; ++i) expected.push_back(i);
  EXPECT_EQ(received, expected);
}

TEST_F(FiberTest, EachFiberKeepsItsErrnoAndLastErrorsAcrossSwitches) {
  struct State {
    int err;
    DWORD lastError;
    int socketError;
    std::string library;
  };
  const std::vector<State> states = {
      {EIO, 1234, 10060, "/nonexistent/one-of-the-fibers.so"},
      {EPERM, 5678, 10035, "/nonexistent/another-fiber.so"},
      {ENOENT, 42, 10024, "/nonexistent/a-third.so"},
  };
  std::vector<std::string> failures;
  std::vector<int> checked(states.size(), 0);
  for (size_t i = 0; i < states.size(); ++i) {
    spawn([&, i] {
      const State& mine = states[i];
      // A fiber starts clean, whatever the ones before it left.
      if (errno != 0 || GetLastError() != ERROR_SUCCESS || sockLastError() != 0 || loaderErrorText()[0] != '\0') {
        failures.push_back("fiber " + std::to_string(i) + " did not start clean");
      }
      ASSERT_EQ(loaderLoad(mine.library.c_str()), nullptr);
      const std::string loadError = loaderErrorText();
      ASSERT_NE(loadError.find(mine.library), std::string::npos);
      for (int turn = 0; turn < 3; ++turn) {
        errno = mine.err;
        SetLastError(mine.lastError);
        sockSetLastError(mine.socketError);
        fiberYield();
        if (errno != mine.err || GetLastError() != mine.lastError || sockLastError() != mine.socketError ||
            loadError != loaderErrorText()) {
          failures.push_back("fiber " + std::to_string(i) + " lost its state at turn " + std::to_string(turn));
        }
        ++checked[i];
      }
    });
  }
  ASSERT_TRUE(runAll());
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(checked, std::vector<int>(states.size(), 3));
}

TEST_F(FiberTest, ThePlatformSocketWaitParksTheFiberInsteadOfTheThread) {
  SocketPair pair;
  SocketPair quiet;  // a short sleep is a wait on it
  int wokenRc = -9;
  int timedOutRc = -9;
  int turnsWhileWaiting = 0;
  bool waitingForTimeOut = true;
  std::vector<std::string> steps;
  spawn([&] {
    wokenRc = sockWait(pair.fd[0], 5, 1);
    steps.push_back("readable");
  });
  spawn([&] {
    // Nothing comes on the other socket: its wait ends by its time-out only.
    timedOutRc = sockWait(pair.fd[1], 1, 1);
    waitingForTimeOut = false;
  });
  spawn([&] {
    steps.push_back("write");
    ASSERT_EQ(write(pair.fd[1], "x", 1), 1);
    for (int i = 0; i < 1000 && waitingForTimeOut; ++i) {
      ++turnsWhileWaiting;
      uint32_t ready = 0;
      fiberWaitFd(quiet.fd[0], EPOLLIN, monotonicMs() + 10, &ready);
    }
  });
  ASSERT_TRUE(runAll(8000));
  EXPECT_GT(wokenRc, 0);
  EXPECT_EQ(timedOutRc, 0);
  EXPECT_EQ(steps, (std::vector<std::string>{"write", "readable"}));
  // A thread that blocked in poll would have run nothing else meanwhile.
  EXPECT_GT(turnsWhileWaiting, 10);
}


// ---- Watched sockets: an idle pooled connection's state from the loop ------

// Runs the loop of s (on this thread) for a few rounds, so that what arrived
// on its sockets has been handed out.
void turnLoop(Scheduler* s) {
  for (int i = 0; i < 3; ++i) schedulerRunOnce(s, 10);
}

TEST_F(FiberTest, AWatchedIdleSocketIsJudgedFromItsEventsWithoutAPoll) {
  enum Peer { kSilent, kCloses, kResets, kWrites };
  const struct {
    const char* name;
    Peer peer;
    int state;    // sockIdleState once the loop has run
    int closed;   // what the closed check before reuse says
    int polls;    // the polls that check made
  } cases[] = {
      {"peer silent", kSilent, kSockIdleQuiet, 0, 0},
      {"peer closed", kCloses, kSockIdleClosed, 1, 0},
      {"peer reset", kResets, kSockIdleClosed, 1, 0},
      // Bytes nobody asked for: the socket itself is asked, as without a host.
      {"peer wrote", kWrites, kSockIdleUnknown, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    int watched = -1;
    int stateBefore = -1;
    spawn([&] {
      watched = sockWatch(pair.fd[0], 0);
      // Nothing is known of a socket until a read has found it empty.
      stateBefore = sockIdleState(pair.fd[0]);
      char byte;
      EXPECT_EQ(sockRecv(pair.fd[0], &byte, 1), -1);
    });
    ASSERT_TRUE(runAll());
    EXPECT_EQ(watched, 1);
    EXPECT_EQ(stateBefore, kSockIdleUnknown);
    if (c.peer == kCloses) {
      close(pair.fd[1]);
      pair.fd[1] = -1;
    } else if (c.peer == kResets) {
      // An AF_UNIX end closed with unread bytes resets its peer.
      ASSERT_EQ(write(pair.fd[0], "x", 1), 1);
      close(pair.fd[1]);
      pair.fd[1] = -1;
    } else if (c.peer == kWrites) {
      ASSERT_EQ(write(pair.fd[1], "x", 1), 1);
    }
    turnLoop(scheduler);
    int state = -1;
    int closed = -1;
    int polls = -1;
    spawn([&] {
      state = sockIdleState(pair.fd[0]);
      const int before = g_polls.load();
      closed = queltaSocketIsClosed(pair.fd[0]);
      polls = g_polls.load() - before;
    });
    ASSERT_TRUE(runAll());
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(polls, c.polls);
    sockClose(pair.fd[0]);
    pair.fd[0] = -1;
  }
}

TEST_F(FiberTest, AWaitOnAWatchedSocketArmsNothingAndStillWakes) {
  SocketPair pair;
  int rc = -9;
  int polls = -1;
  int controls = -1;
  spawn([&] {
    ASSERT_EQ(sockWatch(pair.fd[0], 1), 1);
    const int before = g_polls.load();
    const int controlsBefore = g_epollControls.load();
    rc = sockWait(pair.fd[0], 3, 1);
    polls = g_polls.load() - before;
    controls = g_epollControls.load() - controlsBefore;
  });
  spawn([&] { ASSERT_EQ(write(pair.fd[1], "x", 1), 1); });
  ASSERT_TRUE(runAll());
  EXPECT_GT(rc, 0);
  EXPECT_EQ(polls, 0);
  EXPECT_EQ(controls, 0);
  sockClose(pair.fd[0]);
  pair.fd[0] = -1;
}

// A Stream that another worker's loop watched (its shard gave it away) is
// checked with a poll, and the worker that took it watches it from then on:
// a close afterwards is seen there without one.
TEST(FiberWatchAcrossWorkers, AStreamTakenFromAnotherWorkerIsCheckedAndWatchedByTheTaker) {
  const struct {
    const char* name;
    bool closedWhileInTheOther;
    int closed;
  } cases[] = {{"open", false, 0}, {"closed while the other worker held it", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    // Each worker a thread with its own scheduler; one after the other, so
    // that the hand-over is ordered as a shard's lock orders it.
    auto onWorker = [](std::function<void()> body) {
      std::thread worker([&] {
        Scheduler* s = schedulerCreate();
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(schedulerSpawn(s, [](void* arg) { (*static_cast<std::function<void()>*>(arg))(); }, &body));
        for (int i = 0; i < 50 && schedulerFiberCount(s) > 0; ++i) schedulerRunOnce(s, 10);
        EXPECT_EQ(schedulerFiberCount(s), 0u);
        turnLoop(s);
        schedulerDestroy(s);
      });
      worker.join();
    };
    onWorker([&] {
      ASSERT_EQ(sockWatch(pair.fd[0], 1), 1);
      EXPECT_EQ(sockIdleState(pair.fd[0]), kSockIdleQuiet);
    });
    if (c.closedWhileInTheOther) {
      close(pair.fd[1]);
      pair.fd[1] = -1;
    }
    int stateOnTaker = -1, closed = -1, polls = -1, stateAfter = -1, stateOnClose = -1;
    Scheduler* taker = schedulerCreate();
    ASSERT_NE(taker, nullptr);
    std::function<void()> take = [&] {
      stateOnTaker = sockIdleState(pair.fd[0]);
      const int before = g_polls.load();
      closed = queltaSocketIsClosed(pair.fd[0]);
      polls = g_polls.load() - before;
      stateAfter = sockIdleState(pair.fd[0]);
    };
    ASSERT_TRUE(schedulerSpawn(taker, [](void* arg) { (*static_cast<std::function<void()>*>(arg))(); }, &take));
    for (int i = 0; i < 50 && schedulerFiberCount(taker) > 0; ++i) schedulerRunOnce(taker, 10);
    EXPECT_EQ(stateOnTaker, kSockIdleUnknown);
    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(polls, 1);
    if (!c.closedWhileInTheOther) {
      EXPECT_EQ(stateAfter, kSockIdleQuiet);
      close(pair.fd[1]);
      pair.fd[1] = -1;
      turnLoop(taker);
      std::function<void()> look = [&] { stateOnClose = sockIdleState(pair.fd[0]); };
      ASSERT_TRUE(schedulerSpawn(taker, [](void* arg) { (*static_cast<std::function<void()>*>(arg))(); }, &look));
      for (int i = 0; i < 50 && schedulerFiberCount(taker) > 0; ++i) schedulerRunOnce(taker, 10);
      EXPECT_EQ(stateOnClose, kSockIdleClosed);
    }
    sockClose(pair.fd[0]);
    pair.fd[0] = -1;
    schedulerDestroy(taker);
  }
}

TEST(FiberOutsideScheduler, TheSocketWaitPollsOnAThreadThatIsNoFiber) {
  SocketPair pair;
  EXPECT_FALSE(fiberRunning());
  EXPECT_EQ(sockWait(pair.fd[0], 0, 1), 0);
  ASSERT_EQ(write(pair.fd[1], "x", 1), 1);
  EXPECT_GT(sockWait(pair.fd[0], 1, 1), 0);
}

TEST(FiberOutsideScheduler, AnIdleSocketIsPolledWhereNoLoopWatchesIt) {
  SocketPair pair;
  EXPECT_EQ(sockWatch(pair.fd[0], 1), 0);
  EXPECT_EQ(sockIdleState(pair.fd[0]), kSockIdleUnknown);
  const int before = g_polls.load();
  EXPECT_EQ(queltaSocketIsClosed(pair.fd[0]), 0);
  close(pair.fd[1]);
  pair.fd[1] = -1;
  EXPECT_EQ(queltaSocketIsClosed(pair.fd[0]), 1);
  EXPECT_EQ(g_polls.load() - before, 2);
}

}  // namespace
}  // namespace qrvhost
