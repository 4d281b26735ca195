/*
 * Eight threads write numbered lines through one shared file Logger, and after the join the file
 * is read back and checked line by line. The Logger is made the current one so that the writers
 * reach it through logFor. The writers record their own thread ids, which the checks read only
 * after the join.
 */
#include <barrier>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "foundation/log.h"
#include "support/log_line.h"
#include "support/scratch_dir.h"

namespace {

// Many threads write through one file Logger at once. Every line in the
// file must be whole, and none lost or duplicated.
TEST(LogConcurrency, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 400;
  ScratchDir dir;
  Logger* logger = logCreate();
  logSetName(logger, dir.file("plugin.log").c_str());
  logSetLevel(logger, LOG_TRACE);
  ASSERT_TRUE(logOpen(logger));
  Logger* previous = logGetCurrent();
  logSetCurrent(logger);

  // A long payload makes a torn line easy to spot.
  const std::string padding(300, 'p');
  // Holds each writer until all eight have started, so that their writes overlap instead of
  // running one thread after another.
  std::barrier start(kThreads);
  std::vector<unsigned> threadIds(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread sets only its own element of a vector sized beforehand, so no lock is needed.
      threadIds[t] = static_cast<unsigned>(gettid());
      start.arrive_and_wait();
      for (int i = 0; i < kLinesEach; ++i) {
        if (Logger* l = logFor(LOG_DETAIL)) logDetail(l, "qx_test: writer: thread %d line %d %s", t, i, padding.c_str());
      }
    });
  for (auto& th : threads) th.join();
  // The previous Logger goes back first, so that the current one is never a destroyed Logger.
  logSetCurrent(previous);
  logDestroy(logger);

  bool complete = false;
  const auto lines = splitLogLines(readWholeFile(dir.file("plugin.log")), &complete);
  EXPECT_TRUE(complete);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));

  std::set<std::pair<int, int>> seen;
  std::map<int, int> lastLine;
  for (const auto& raw : lines) {
    ParsedLogLine p;
    ASSERT_TRUE(parseLogLine(raw, &p)) << raw;
    EXPECT_EQ(p.level, "DETAIL");
    EXPECT_EQ(p.processId, static_cast<unsigned>(getpid()));
    int t = -1, i = -1, consumed = 0;
    // %n is not counted in the result, hence 2; the blank before it is skipped, so consumed is the
    // offset of the padding.
    ASSERT_EQ(std::sscanf(p.message.c_str(), "qx_test: writer: thread %d line %d %n", &t, &i, &consumed), 2) << raw;
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLinesEach) << raw;
    EXPECT_EQ(p.message.substr(static_cast<size_t>(consumed)), padding) << raw;
    EXPECT_EQ(p.threadId, threadIds[t]) << raw;
    EXPECT_TRUE(seen.insert({t, i}).second) << "duplicate: " << raw;
    // One thread's lines keep their order in the file.
    auto it = lastLine.find(t);
    if (it != lastLine.end()) {
      EXPECT_LT(it->second, i) << raw;
    }
    lastLine[t] = i;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLinesEach));
}

}  // namespace
