/*
 * Writes messages through real Loggers, reads them back from the file or from a capture, and
 * compares level, text, process and thread. FileLogger serves the tests that need an open file:
 * its lines() flushes, rereads and parses that file. LogCapture serves those that log through the
 * current Logger. Other tests work on the Logger record itself: its defaults, its setters,
 * failures to open, and what logDestroy leaves behind. The current Logger is shared by the whole
 * process, so a test that replaces it has to put it back.
 */
#include "foundation/log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/log_capture.h"
#include "support/log_line.h"
#include "support/scratch_dir.h"

namespace {

// A Logger writing to a fresh file in its own scratch directory.
class FileLogger {
 public:
  // path_ is built from dir_, which works because dir_ is declared before it.
  explicit FileLogger(int level) : path_(dir_.file("plugin.log")) {
    logger_ = logCreate();
    logSetName(logger_, path_.c_str());
    logSetLevel(logger_, level);
    // The result is kept for the test to assert on, since a fatal gtest assertion cannot be used
    // in a constructor.
    opened_ = logOpen(logger_);
  }
  // This body runs before the members are destroyed, so the Logger is done with the file while
  // dir_ still exists.
  ~FileLogger() { logDestroy(logger_); }
  Logger* get() const { return logger_; }
  bool opened() const { return opened_ == 1; }
  std::vector<ParsedLogLine> lines() const {
    // The file is read by path and not through this stream, so text still in the stdio buffer
    // would be missed without the flush. The stream must not be null, which is why tests assert
    // opened() first.
    std::fflush(logger_->file);
    bool complete = false;
    std::vector<ParsedLogLine> parsed;
    for (const auto& raw : splitLogLines(readWholeFile(path_), &complete)) {
      ParsedLogLine p;
      // A non-fatal check, as the function returns a value. A line that does not parse is still
      // added, so the number of lines stays true.
      EXPECT_TRUE(parseLogLine(raw, &p)) << "not a whole log line: [" << raw << "]";
      parsed.push_back(p);
    }
    EXPECT_TRUE(complete) << "last line not ended by a newline";
    return parsed;
  }

 private:
  // Must stay the first member: path_ is initialised from it, and members are initialised in the
  // order of declaration.
  ScratchDir dir_;
  std::string path_;
  Logger* logger_;
  int opened_ = 0;
};

// Uses the same %p conversion as printf, so that expected messages show a pointer, null included,
// the way this C library prints it.
std::string ptr(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// ctime_r writes 24 characters, a line feed and a terminator; keeping 24 drops the line feed. The
// buffer must hold at least 26.
std::string ctimeOf(time_t t) {
  char buf[32];
  ctime_r(&t, buf);
  return std::string(buf, 24);
}

TEST(Log, FileLineLayout) {
  FileLogger f(LOG_ERROR);
  ASSERT_TRUE(f.opened());
  // The clock is read on both sides of the write because the second may change in between; the
  // line may then carry either time.
  const time_t before = time(nullptr);
  logError(f.get(), "qx_test: logTest: value %s %d", "abc", 42);
  const time_t after = time(nullptr);

  const std::string raw = readWholeFile(logGetName(f.get()));
  EXPECT_EQ(raw.find('\r'), std::string::npos);
  const auto lines = f.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "ERROR");
  EXPECT_EQ(lines[0].message, "qx_test: logTest: value abc 42");
  EXPECT_EQ(lines[0].processId, static_cast<unsigned>(getpid()));
  EXPECT_EQ(lines[0].threadId, static_cast<unsigned>(gettid()));
  EXPECT_TRUE(lines[0].time == ctimeOf(before) || lines[0].time == ctimeOf(after)) << lines[0].time;
}

// Texts from outside reach messages: a control byte in them never starts or
// hides a line, in the file or at a callback; a message's own closing line
// feed is its line end. Long messages are written whole.
TEST(Log, ControlBytesAreShownNeverWritten) {
  // Each control byte becomes \x and two lower-case hex digits. Only one closing line feed is
  // taken as the line end, so "two\n\n" still shows the first of its two as \x0a.
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"/app/x\r\n[Thu Jan  1 00:00:00 1970] 00000001 00000001 - ERROR: forged",
       "/app/x\\x0d\\x0a[Thu Jan  1 00:00:00 1970] 00000001 00000001 - ERROR: forged"},
      {"tab\there\x1b[31m\x7f", "tab\\x09here\\x1b[31m\\x7f"},
      {"ends with its line feed\n", "ends with its line feed"},
      {"two\n\n", "two\\x0a"},
      {std::string(9000, 'u') + "\n", std::string(9000, 'u')},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters so that the case of 9000 does not flood a failure report.
    SCOPED_TRACE(c.logged.substr(0, 40));
    FileLogger f(LOG_ERROR);
    ASSERT_TRUE(f.opened());
    logError(f.get(), "qx_test: logTest: %s", c.text.c_str());
    const auto lines = f.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "qx_test: logTest: " + c.logged);
    LogCapture cap;
    // The same text once more through the current Logger, where cap sees it: the escaping must not
    // depend on writing to a file.
    if (Logger* l = logFor(LOG_ERROR)) logError(l, "qx_test: logTest: %s", c.text.c_str());
    EXPECT_TRUE(cap.has(LOG_ERROR, "qx_test: logTest: " + c.logged));
  }
}

// An outage repeats the same few errors for every request: each text is
// written once a second, its repeats counted, and no message is lost from
// the count. DEBUG lines are never coalesced.
TEST(Log, RepeatedErrorsAreCountedNotWritten) {
  ScratchDir dir;
  const std::string path = dir.file("repeats.log");
  Logger* logger = logCreate();
  logSetName(logger, path.c_str());
  logSetLevel(logger, LOG_DEBUG);
  ASSERT_EQ(logOpen(logger), 1);
  for (int i = 0; i < 1000; ++i) {
    logError(logger, "qx_test: logTest: server %s down", "a");
    logWarning(logger, "qx_test: logTest: server %s down", "b");
    if (i % 100 == 0) logDebug(logger, "qx_test: logTest: step");
  }
  // Destroyed before the file is read, so that the totals are taken from a finished file.
  logDestroy(logger);

  bool complete = false;
  std::map<std::string, int> seen;
  size_t lines = 0;
  for (const auto& raw : splitLogLines(readWholeFile(path), &complete)) {
    ParsedLogLine p;
    ASSERT_TRUE(parseLogLine(raw, &p)) << raw;
    ++lines;
    const std::string prefix = "last message repeated ";
    if (p.message.rfind(prefix, 0) == 0) {
      const size_t times = p.message.find(" times: ");
      ASSERT_NE(times, std::string::npos) << p.message;
      // Skips the 8 characters of " times: " to get the repeated text, and adds the number after
      // the prefix to the same key as the line itself. A line written once and then reported as
      // repeated 999 times thus totals 1000. std::stoi stops at the blank after the number.
      seen[p.level + " " + p.message.substr(times + 8)] += std::stoi(p.message.substr(prefix.size()));
    } else {
      seen[p.level + " " + p.message] += 1;
    }
  }
  EXPECT_TRUE(complete);
  EXPECT_EQ(seen["ERROR qx_test: logTest: server a down"], 1000);
  EXPECT_EQ(seen["WARNING qx_test: logTest: server b down"], 1000);
  // i is a multiple of 100 at 0, 100 and so on up to 900: ten times.
  EXPECT_EQ(seen["DEBUG qx_test: logTest: step"], 10);
  // Written in full this would be 2010 lines. Ten are the DEBUG lines, so fewer than 50 are left
  // for the errors and their counts, which gives room for a run that lasts several seconds.
  EXPECT_LT(lines, 60u);
}

TEST(Log, EachWriterUsesItsLevelNameAndMakesNoLevelTest) {
  FileLogger f(LOG_ERROR);  // the writers write whatever the Logger's level
  ASSERT_TRUE(f.opened());
  logError(f.get(), "m1");
  logWarning(f.get(), "m2");
  logStats(f.get(), "m3");
  logDetail(f.get(), "m4");
  logDebug(f.get(), "m5");
  logTrace(f.get(), "m6");
  const char* names[] = {"ERROR", "WARNING", "STATS", "DETAIL", "DEBUG", "TRACE"};
  const auto lines = f.lines();
  ASSERT_EQ(lines.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(lines[i].level, names[i]);
    // The texts m1 to m6 follow the order of the calls, so this also checks that the lines keep
    // that order.
    EXPECT_EQ(lines[i].message, "m" + std::to_string(i + 1));
  }
}

TEST(Log, LevelNamesWithUnknownNumbersAsTrace) {
  const struct {
    int level;
    const char* name;
  } cases[] = {{0, "PLUGIN"}, {1, "ERROR"}, {2, "WARNING"}, {3, "STATS"}, {4, "DETAIL"},
               {5, "DEBUG"},  {6, "TRACE"}, {7, "TRACE"},   {42, "TRACE"}, {-1, "TRACE"}};
  for (const auto& c : cases) EXPECT_STREQ(logLevelName(c.level), c.name) << c.level;
}

// logAtLevel writes levels 3 to 6 as TRACE, so they need a TRACE Logger: with the Logger at
// LOG_DEBUG, which is 5, a message of level 3 is still dropped. Level 42 gives no line even at
// LOG_TRACE.
TEST(Log, LogAtLevelMapsAndFilters) {
  // For each Logger level: the lines that levels 0..6 and 42 produce.
  const struct {
    int loggerLevel;
    std::vector<std::string> written;  // "<message>=<level name>"
  } cases[] = {
      {LOG_ERROR, {"0=PLUGIN", "1=ERROR"}},
      {LOG_DEBUG, {"0=PLUGIN", "1=ERROR", "2=WARNING"}},
      {LOG_TRACE, {"0=PLUGIN", "1=ERROR", "2=WARNING", "3=TRACE", "4=TRACE", "5=TRACE", "6=TRACE"}},
  };
  for (const auto& c : cases) {
    FileLogger f(c.loggerLevel);
    ASSERT_TRUE(f.opened());
    for (int level : {0, 1, 2, 3, 4, 5, 6, 42}) logAtLevel(level, f.get(), "%d", level);
    std::vector<std::string> got;
    for (const auto& l : f.lines()) got.push_back(l.message + "=" + l.level);
    EXPECT_EQ(got, c.written) << "Logger level " << c.loggerLevel;
  }
  // Passes by returning: a null Logger must be accepted.
  logAtLevel(0, nullptr, "no logger");
}

TEST(Log, WriteFailureLevelSilencesOnlyStatusSeven) {
  EXPECT_EQ(writeFailureLogLevel(7), 42);
  for (int code : {0, 1, 3, 8, 500}) EXPECT_EQ(writeFailureLogLevel(code), LOG_ERROR) << code;

  FileLogger f(LOG_TRACE);
  ASSERT_TRUE(f.opened());
  // Level 42 is dropped even by a TRACE Logger, which is how status 7 stays out of the log; only
  // the second message is expected below.
  logAtLevel(writeFailureLogLevel(7), f.get(), "browser gone");
  logAtLevel(writeFailureLogLevel(3), f.get(), "write failed");
  const auto lines = f.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "ERROR");
  EXPECT_EQ(lines[0].message, "write failed");
}

TEST(Log, LogsAreEquivalentComparesNameAndLevel) {
  Logger* a = logCreate();
  Logger* b = logCreate();
  logSetName(a, "/var/log/plugin.log");
  logSetName(b, "/var/log/plugin.log");
  EXPECT_TRUE(logsAreEquivalent(a, b));
  logSetLevel(b, LOG_TRACE);
  EXPECT_FALSE(logsAreEquivalent(a, b));
  // Back to the level logCreate gives, so that a and b differ in nothing but the name afterwards.
  logSetLevel(b, LOG_ERROR);
  logSetName(b, "/var/log/Plugin.log");  // case counts
  EXPECT_FALSE(logsAreEquivalent(a, b));

  LogCapture cap(LOG_DEBUG);
  EXPECT_FALSE(logsAreEquivalent(a, nullptr));
  // This message shows the two Logger pointers, while the one for a missing name shows the two
  // name pointers.
  EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_log: logsAreEquivalent:  Null logger (" + ptr(a) + ", " + ptr(nullptr) + ")"));
  Logger* unnamed = logCreate();
  EXPECT_FALSE(logsAreEquivalent(a, unnamed));
  EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_log: logsAreEquivalent: Null file (" + ptr(a->name) + ", " + ptr(nullptr) + ")"));
  // A Logger without a name is not equivalent even to itself.
  EXPECT_FALSE(logsAreEquivalent(unnamed, unnamed));

  LogCapture quiet(LOG_STATS);  // below DEBUG: the messages are not written
  EXPECT_FALSE(logsAreEquivalent(nullptr, b));
  EXPECT_TRUE(quiet.lines().empty());
  logDestroy(unnamed);
  logDestroy(a);
  logDestroy(b);
}

TEST(Log, CreateDefaultsAndSetters) {
  Logger* l = logCreate();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->level, LOG_ERROR);
  EXPECT_EQ(l->name, nullptr);
  EXPECT_EQ(l->file, nullptr);
  EXPECT_EQ(l->callback, nullptr);
  EXPECT_TRUE(logSetName(l, "first"));
  EXPECT_TRUE(logSetName(l, "second"));  // frees the first (LeakSanitizer checks)
  EXPECT_STREQ(logGetName(l), "second");
  EXPECT_FALSE(logSetName(nullptr, "x"));
  EXPECT_FALSE(logSetName(l, nullptr));
  EXPECT_FALSE(logSetLevel(nullptr, 3));
  logError(l, "no file yet");  // neither file nor callback: nothing happens
  EXPECT_TRUE(logDestroy(l));
  // Destroying null counts as success, unlike the setters, which return false for a null Logger.
  EXPECT_TRUE(logDestroy(nullptr));
}

TEST(Log, StartupLoggerDiscardsEverythingAndSurvivesDestroy) {
  Logger* startup = logGetStartupLogger();
  EXPECT_EQ(startup->name, nullptr);
  EXPECT_EQ(startup->file, nullptr);
  EXPECT_EQ(startup->level, LOG_ERROR);
  ASSERT_NE(startup->callback, nullptr);

  Logger* previous = logGetCurrent();
  logSetCurrent(nullptr);  // falls back to the start-up Logger
  EXPECT_EQ(logGetCurrent(), startup);
  EXPECT_EQ(logFor(LOG_ERROR), startup);
  // logFor gives null for a level the current Logger does not write, so callers test its result
  // before they format a message.
  EXPECT_EQ(logFor(LOG_WARNING), nullptr);
  logError(startup, "discarded %s", "quietly");
  logAtLevel(0, startup, "discarded banner");
  EXPECT_TRUE(logDestroy(startup));
  EXPECT_EQ(logGetStartupLogger(), startup);
  EXPECT_NE(startup->callback, nullptr);  // the record is static and still whole
  // Without this, later tests in the process would log to the start-up Logger, which discards
  // everything.
  logSetCurrent(previous);
}

TEST(Log, OpenFailuresLeaveErrno) {
  ScratchDir dir;
  Logger* l = logCreate();
  EXPECT_FALSE(logOpen(l));  // no name
  EXPECT_FALSE(logOpen(nullptr));
  logSetName(l, dir.file("missing-dir/plugin.log").c_str());
  // Cleared just before the call, so that ENOENT below can only come from this attempt to open.
  errno = 0;
  EXPECT_FALSE(logOpen(l));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(l->file, nullptr);
  logDestroy(l);
}

TEST(Log, OpenAppendsToAnExistingFile) {
  ScratchDir dir;
  const std::string path = dir.write("plugin.log", "earlier line\n");
  Logger* l = logCreate();
  logSetName(l, path.c_str());
  ASSERT_TRUE(logOpen(l));
  logError(l, "appended");
  logDestroy(l);
  const std::string text = readWholeFile(path);
  ASSERT_EQ(text.rfind("earlier line\n", 0), 0u);
  ParsedLogLine p;
  // 13 is the length of "earlier line\n". Taking size - 14 characters from there also leaves out
  // the final line feed, which parseLogLine does not expect.
  ASSERT_TRUE(parseLogLine(text.substr(13, text.size() - 14), &p)) << text;
  EXPECT_EQ(p.message, "appended");
  EXPECT_EQ(text.back(), '\n');
}

// The callback gets no context argument, so what it saw has to go into globals. The test sets the
// count to 0 before it relies on it.
int callbackCalls = 0;
int callbackLevel = -1;
void countingCallback(int level, const char*, va_list) {
  ++callbackCalls;
  callbackLevel = level;
}

TEST(Log, CallbackLoggerGetsMessagesInsteadOfItsFileAndSurvivesDestroy) {
  ScratchDir dir;
  Logger* l = logCreate();
  logSetName(l, dir.file("plugin.log").c_str());
  ASSERT_TRUE(logOpen(l));
  // Set after the file was opened, so the Logger has both; the callback wins and the file stays
  // empty.
  l->callback = countingCallback;
  callbackCalls = 0;
  logWarning(l, "to the callback");
  EXPECT_EQ(callbackCalls, 1);
  EXPECT_EQ(callbackLevel, LOG_WARNING);
  EXPECT_EQ(readWholeFile(dir.file("plugin.log")), "");

  EXPECT_TRUE(logDestroy(l));
  // Name freed and file closed, the record itself kept (ASan would catch a
  // use after free here).
  EXPECT_EQ(l->name, nullptr);
  EXPECT_EQ(l->file, nullptr);
  EXPECT_EQ(l->callback, countingCallback);
  // logDestroy keeps a Logger that has a callback, so the test has to release the record itself.
  std::free(l);
}

}  // namespace
