#include "foundation/log.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/file_append.h"
#include "platform/file_reopen.h"
#include "platform/process.h"

namespace {

void discard(int, const char*, va_list) {}

Logger startupLogger = {nullptr, LOG_ERROR, nullptr, discard};
std::atomic<Logger*> currentLogger{&startupLogger};

// Shared by all Loggers; held only around the writes of one line.
std::mutex& logMutex() {
  static std::mutex* m = new std::mutex;  // never destroyed: writers may run at exit
  return *m;
}

constexpr size_t kLineBuffer = 4096;

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Formats a message and makes it one line: texts from outside (URLs,
// headers, cookies, app-server answers) reach messages, and a CR, LF or other
// control byte in them would forge or hide log lines, so each becomes \xNN.
// A message's own closing line feed is the line end and is dropped.
std::string formatLine(const char* format, va_list args) {
  char stack[kLineBuffer];
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(stack, sizeof stack, format, args);
  std::string text;
  if (n < 0) {
    va_end(again);
    return text;
  }
  if (static_cast<size_t>(n) < sizeof stack) {
    text.assign(stack, static_cast<size_t>(n));
  } else {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(n));
  }
  va_end(again);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  size_t controls = 0;
  for (unsigned char c : text) controls += isControl(c) ? 1 : 0;
  if (controls == 0) return text;
  static const char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size() + 3 * controls);
  for (unsigned char c : text) {
    if (!isControl(c)) {
      escaped.push_back(static_cast<char>(c));
      continue;
    }
    escaped += "\\x";
    escaped.push_back(kHex[c >> 4]);
    escaped.push_back(kHex[c & 15]);
  }
  return escaped;
}

// Repeats of one ERROR or WARNING text within a second are counted rather
// than written, so that an outage does not bury the log under copies; the
// count follows as "last message repeated N times" once the second is over
// and the log is next written (or closed). At most kMostRepeatTexts texts a
// second are tracked; others are written as they come.
constexpr size_t kMostRepeatTexts = 64;

struct RepeatedText {
  int level;
  std::string text;
  int count;
};

struct Repeats {
  int64_t second = 0;
  std::vector<RepeatedText> texts;
};

// Guarded by logMutex().
std::unordered_map<const Logger*, Repeats>& repeatsByLogger() {
  static auto* map = new std::unordered_map<const Logger*, Repeats>;  // never destroyed, as the mutex
  return *map;
}

// "[when] pid tid - LEVEL: text" and the line end.
std::string composeLine(int level, const char* when, std::string_view text) {
  char head[96];
  int n = std::snprintf(head, sizeof head, "[%s] %08x %08x - %s: ", when, osProcessId(), osThreadId(),
                        logLevelName(level));
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) >= sizeof head) n = sizeof head - 1;
  std::string line;
  line.reserve(static_cast<size_t>(n) + text.size() + 1);
  line.append(head, static_cast<size_t>(n));
  line.append(text);
  line.push_back('\n');
  return line;
}

// Lines go to the file with one write each, never through the stream's
// buffer: a flush of that buffer would hold the stream's own lock across the
// system call, and every other writer, the request threads of a log that
// takes a line per request, would queue behind it.
void writeLine(FILE* file, int level, const char* when, std::string_view text) {
  const std::string line = composeLine(level, when, text);
  osAppendToStream(file, line.data(), line.size());
}

// Lock held. Writes the counts of the second that is over.
void writeRepeatCounts(FILE* file, Repeats* repeats, const char* when) {
  for (const RepeatedText& r : repeats->texts) {
    if (r.count == 0) continue;
    const std::string line = "last message repeated " + std::to_string(r.count) + " times: " + r.text;
    writeLine(file, r.level, when, line);
  }
  repeats->texts.clear();
}

// Lock held. False when the text is a repeat within the current second.
bool isFirstThisSecond(const Logger* logger, int level, const std::string& text, int64_t now, const char* when) {
  Repeats& repeats = repeatsByLogger()[logger];
  if (repeats.second != now) {
    writeRepeatCounts(logger->file, &repeats, when);
    repeats.second = now;
  }
  if (level > LOG_WARNING) return true;
  for (RepeatedText& r : repeats.texts) {
    if (r.level == level && r.text == text) {
      ++r.count;
      return false;
    }
  }
  if (repeats.texts.size() < kMostRepeatTexts) repeats.texts.push_back({level, text, 0});
  return true;
}

void callWithText(LogCallback callback, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  callback(level, format, args);
  va_end(args);
}

// The ctime layout without its newline, from fixed English names.
// The local time is worked out once a second per thread: a log that takes a
// line per request would otherwise pay for the time-zone conversion on each.
void formatTime(time_t now, char out[25]) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local time_t cachedSecond = -1;
  thread_local char cached[25];
  if (now != cachedSecond) {
    struct tm t;
    osLocalTime(now, &t);
    snprintf(cached, sizeof cached, "%s %s %2d %02d:%02d:%02d %04d", kDays[t.tm_wday % 7], kMonths[t.tm_mon % 12],
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, (t.tm_year + 1900) % 10000);
    cachedSecond = now;
  }
  std::memcpy(out, cached, sizeof cached);
}

}  // namespace

Logger* logCreate() {
  Logger* l = static_cast<Logger*>(std::calloc(1, sizeof(Logger)));
  if (l == nullptr) return nullptr;
  l->level = LOG_ERROR;
  return l;
}

int logSetName(Logger* logger, const char* name) {
  if (logger == nullptr || name == nullptr) return 0;
  char* copy = strdup(name);
  if (copy == nullptr) return 0;
  std::free(logger->name);
  logger->name = copy;
  return 1;
}

int logSetLevel(Logger* logger, int level) {
  if (logger == nullptr) return 0;
  logger->level = level;
  return 1;
}

const char* logGetName(Logger* logger) { return logger != nullptr ? logger->name : nullptr; }

int logOpen(Logger* logger) {
  if (logger == nullptr || logger->name == nullptr) return 0;
  // Through the platform layer: binary, as a text-mode stream would end every
  // line in CRLF on Windows, and open so that rotation can rename the file.
  logger->file = osOpenForAppend(logger->name);
  return logger->file != nullptr ? 1 : 0;
}

int logReopen(Logger* logger) {
  if (logger == nullptr || logger->file == nullptr || logger->name == nullptr) return 0;
  std::lock_guard<std::mutex> hold(logMutex());
  return osReopenForAppend(logger->file, logger->name);
}

int logDestroy(Logger* logger) {
  if (logger == nullptr) return 1;
  std::free(logger->name);
  logger->name = nullptr;
  {
    std::lock_guard<std::mutex> hold(logMutex());
    auto& map = repeatsByLogger();
    auto it = map.find(logger);
    if (it != map.end()) {
      if (logger->file != nullptr) {
        char when[25];
        formatTime(time(nullptr), when);
        writeRepeatCounts(logger->file, &it->second, when);
      }
      map.erase(it);
    }
  }
  if (logger->file != nullptr) {
    std::fclose(logger->file);
    logger->file = nullptr;
  }
  if (logger->callback == nullptr) std::free(logger);
  return 1;
}

int logsAreEquivalent(Logger* a, Logger* b) {
  if (a == nullptr || b == nullptr) {
    QX_LOG(DEBUG, "qx_log: logsAreEquivalent:  Null logger (%p, %p)", static_cast<void*>(a), static_cast<void*>(b));
    return 0;
  }
  if (a->name == nullptr || b->name == nullptr) {
    QX_LOG(DEBUG, "qx_log: logsAreEquivalent: Null file (%p, %p)", static_cast<void*>(a->name),
           static_cast<void*>(b->name));
    return 0;
  }
  return std::strcmp(a->name, b->name) == 0 && a->level == b->level ? 1 : 0;
}

const char* logLevelName(int level) {
  switch (level) {
    case LOG_PLUGIN: return "PLUGIN";
    case LOG_ERROR: return "ERROR";
    case LOG_WARNING: return "WARNING";
    case LOG_STATS: return "STATS";
    case LOG_DETAIL: return "DETAIL";
    case LOG_DEBUG: return "DEBUG";
    default: return "TRACE";
  }
}

void logWrite(Logger* logger, int level, const char* format, va_list args) {
  if (logger == nullptr) return;
  if (logger->callback == discard) return;
  if (logger->callback == nullptr && logger->file == nullptr) return;
  const std::string text = formatLine(format, args);
  if (logger->callback != nullptr) {
    callWithText(logger->callback, level, "%s", text.c_str());
    return;
  }
  char when[25];
  // One reading of the clock for the line's time and its repeat second.
  const time_t now = time(nullptr);
  formatTime(now, when);
  // Composed before the lock and written after it: the lock guards only the
  // count of repeats (and the counts it may write).
  const std::string line = composeLine(level, when, text);
  {
    std::lock_guard<std::mutex> hold(logMutex());
    if (!isFirstThisSecond(logger, level, text, now, when)) return;
  }
  osAppendToStream(logger->file, line.data(), line.size());
}

#define QX_LOG_WRITER(fn, lvl)                       \
  void fn(Logger* logger, const char* format, ...) { \
    va_list args;                                    \
    va_start(args, format);                          \
    logWrite(logger, lvl, format, args);             \
    va_end(args);                                    \
  }

QX_LOG_WRITER(logError, LOG_ERROR)
QX_LOG_WRITER(logWarning, LOG_WARNING)
QX_LOG_WRITER(logStats, LOG_STATS)
QX_LOG_WRITER(logDetail, LOG_DETAIL)
QX_LOG_WRITER(logDebug, LOG_DEBUG)
QX_LOG_WRITER(logTrace, LOG_TRACE)
#undef QX_LOG_WRITER

void logLine(Logger* logger, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logWrite(logger, level, format, args);
  va_end(args);
}

void logAtLevel(int level, Logger* logger, const char* format, ...) {
  if (level == LOG_SUPPRESS || logger == nullptr) return;
  if (level != LOG_PLUGIN && level != LOG_ERROR && level != LOG_WARNING && level != LOG_TRACE)
    level = LOG_TRACE;
  if (level > logger->level) return;
  va_list args;
  va_start(args, format);
  logWrite(logger, level, format, args);
  va_end(args);
}

int writeFailureLogLevel(int code) { return code == 7 ? LOG_SUPPRESS : LOG_ERROR; }

Logger* logGetCurrent() { return currentLogger.load(std::memory_order_acquire); }

void logSetCurrent(Logger* logger) {
  currentLogger.store(logger != nullptr ? logger : &startupLogger, std::memory_order_release);
}

Logger* logGetStartupLogger() { return &startupLogger; }
