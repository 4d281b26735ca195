// qrvhost's fiber scheduler on one thread: parking on readiness and
// deadlines, fibers interleaving, the state each fiber keeps across its
// switches, and the platform layer's socket wait parking instead of blocking.
#include "fiber.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/isapi/httpfilt.h"
#include "platform/loader.h"
#include "platform/socket.h"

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

TEST(FiberOutsideScheduler, TheSocketWaitPollsOnAThreadThatIsNoFiber) {
  SocketPair pair;
  EXPECT_FALSE(fiberRunning());
  EXPECT_EQ(sockWait(pair.fd[0], 0, 1), 0);
  ASSERT_EQ(write(pair.fd[1], "x", 1), 1);
  EXPECT_GT(sockWait(pair.fd[0], 1, 1), 0);
}

}  // namespace
}  // namespace qrvhost
