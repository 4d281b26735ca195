// Many request threads report transactions through the agent stand-in at
// once: every transaction keeps its own handle and every line stays whole.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/request.h"
#include "metrics/arm.h"
#include "metrics/arm_library.h"

namespace {

// Eight threads run 40 transactions each, 320 in all. Handles are compared for uniqueness and the
// log is read back line by line once every thread has ended.
TEST(ArmConcurrency, TransactionsFromManyThreadsAreRecordedWhole) {
  char dir[] = "/tmp/qx_armc_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/arm.jsonl";
  // The environment is set before any thread starts, because setenv must not run beside getenv in
  // other threads.
  setenv("QUELTA_ARM4_LOG", log.c_str(), 1);
  ASSERT_EQ(armLibrarySetPath(ARM4_PATH), 1);
  ASSERT_NE(armLibraryLoad(), nullptr);

  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  // Sized before the threads start, so each thread appends to its own element and needs no lock.
  std::vector<std::vector<int64_t>> handles(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &handles] {
      RequestInfo info{};
      requestInfoInit(&info);
      info.hostname = "host";
      for (int i = 0; i < kEach; ++i) {
        // The first calls race to create and register the application.
        ArmRequest* r = armStart(armGetApplication(), &info, nullptr);
        // A failed start is not reported here, but it leaves fewer than 320 handles for the check
        // below.
        if (r == nullptr) continue;
        handles[t].push_back(r->startHandle);
        armBlock(r);
        armUnBlock(r);
        armStop(r->startHandle, 200);
        free(r);
      }
    });
  }
  for (std::thread& t : threads) t.join();

  std::set<int64_t> unique;
  for (const auto& h : handles) unique.insert(h.begin(), h.end());
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kEach));

  std::ifstream in(log);
  std::string line;
  int starts = 0, stops = 0, registrations = 0, lines = 0;
  // The bound of 3200 lines ends the loop if the log is far longer than expected.
  while (std::getline(in, line) && lines < 10 * kThreads * kEach) {
    ++lines;
    ASSERT_EQ(line.rfind("{\"event\":\"", 0), 0u) << line;
    ASSERT_EQ(line.back(), '}') << line;
    starts += line.find("\"start_transaction\"") != std::string::npos;
    stops += line.find("\"stop_transaction\"") != std::string::npos;
    registrations += line.find("\"register_application\"") != std::string::npos;
  }
  EXPECT_EQ(starts, kThreads * kEach);
  EXPECT_EQ(stops, kThreads * kEach);
  EXPECT_EQ(registrations, 1);
  // Each transaction writes four lines: start, block, unblock and stop. With three lines written
  // once for the process, that makes 3 + 4 * 320 = 1283.
  EXPECT_EQ(lines, 3 + 4 * kThreads * kEach);
  unlink(log.c_str());
  rmdir(dir);
}

}  // namespace
