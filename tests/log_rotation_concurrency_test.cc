// Reopening the log for rotation by renaming: the renamed file keeps what was
// written before, the new file of the old name gets what comes after, and
// writers that run meanwhile lose or tear no line.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/log.h"
#include "support/log_line.h"
#include "support/scratch_dir.h"

namespace {

Logger* openLogger(const std::string& path) {
  Logger* logger = logCreate();
  logSetName(logger, path.c_str());
  logSetLevel(logger, LOG_TRACE);
  EXPECT_TRUE(logOpen(logger)) << path;
  return logger;
}

// The messages of a log file's whole lines.
std::vector<std::string> messages(const std::string& path) {
  bool complete = false;
  std::vector<std::string> out;
  for (const std::string& raw : splitLogLines(readWholeFile(path), &complete)) {
    ParsedLogLine p;
    EXPECT_TRUE(parseLogLine(raw, &p)) << "torn line in " << path << ": [" << raw << "]";
    out.push_back(p.message);
  }
  EXPECT_TRUE(complete) << path;
  return out;
}

using Messages = std::vector<std::string>;

TEST(LogRotation, ReopenGoesOnInANewFileOfTheOldName) {
  ScratchDir dir;
  const std::string path = dir.file("plugin.log");
  Logger* logger = openLogger(path);
  logError(logger, "before");
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
  logError(logger, "renamed, not reopened yet");
  ASSERT_EQ(logReopen(logger), 1);
  logError(logger, "after");
  logDestroy(logger);
  EXPECT_EQ(messages(path + ".1"), (Messages{"before", "renamed, not reopened yet"}));
  EXPECT_EQ(messages(path), (Messages{"after"}));
}

// A file that cannot be opened again leaves the Logger on the file it had;
// a Logger without a file has nothing to reopen.
TEST(LogRotation, ReopenThatFailsKeepsTheOldFile) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir(dir.file("logs").c_str(), 0755), 0);
  Logger* logger = openLogger(dir.file("logs/plugin.log"));
  ASSERT_EQ(std::rename(dir.file("logs").c_str(), dir.file("logs.old").c_str()), 0);
  errno = 0;
  EXPECT_EQ(logReopen(logger), 0);
  EXPECT_EQ(errno, ENOENT);
  logError(logger, "still here");
  logDestroy(logger);
  EXPECT_EQ(messages(dir.file("logs.old/plugin.log")), (Messages{"still here"}));

  Logger* closed = logCreate();
  logSetName(closed, dir.file("never.log").c_str());
  EXPECT_EQ(logReopen(closed), 0);
  logDestroy(closed);
  EXPECT_EQ(readWholeFile(dir.file("never.log")), "");
}

// Writers keep going while the file is renamed and reopened again and
// again: every line is in exactly one of the files, whole.
TEST(LogRotation, WritersLoseNoLineAcrossReopens) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 500;
  constexpr int kRotations = 20;
  ScratchDir dir;
  const std::string path = dir.file("plugin.log");
  Logger* logger = openLogger(path);
  const std::string padding(200, 'p');
  std::atomic<int> running{kThreads};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLinesEach; ++i) logDetail(logger, "thread %d line %d %s", t, i, padding.c_str());
      running.fetch_sub(1);
    });
  int rotations = 0;
  for (; rotations < kRotations && running.load() > 0; ++rotations) {
    ASSERT_EQ(std::rename(path.c_str(), (path + "." + std::to_string(rotations)).c_str()), 0);
    ASSERT_EQ(logReopen(logger), 1);
  }
  for (std::thread& w : writers) w.join();
  logDestroy(logger);

  std::set<std::string> seen;
  size_t total = 0;
  std::vector<std::string> files = {path};
  for (int r = 0; r < rotations; ++r) files.push_back(path + "." + std::to_string(r));
  for (const std::string& file : files) {
    for (const std::string& m : messages(file)) {
      ++total;
      seen.insert(m);
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kLinesEach));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLinesEach)) << "a line was written twice";
}

}  // namespace
