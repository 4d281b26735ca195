#include "foundation/log.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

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

// The ctime layout without its newline, from fixed English names.
void formatTime(char out[25]) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm t;
  osLocalTime(time(nullptr), &t);
  snprintf(out, 25, "%s %s %2d %02d:%02d:%02d %04d", kDays[t.tm_wday % 7], kMonths[t.tm_mon % 12],
           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, (t.tm_year + 1900) % 10000);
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
  logger->file = std::fopen(logger->name, "a");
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
  if (logger->file != nullptr) {
    std::fclose(logger->file);
    logger->file = nullptr;
  }
  if (logger->callback == nullptr) std::free(logger);
  return 1;
}

int logsAreEquivalent(Logger* a, Logger* b) {
  if (a == nullptr || b == nullptr) {
    if (Logger* l = logFor(LOG_DEBUG))
      logDebug(l, "qx_log: logsAreEquivalent:  Null logger (%p, %p)", static_cast<void*>(a),
               static_cast<void*>(b));
    return 0;
  }
  if (a->name == nullptr || b->name == nullptr) {
    if (Logger* l = logFor(LOG_DEBUG))
      logDebug(l, "qx_log: logsAreEquivalent: Null file (%p, %p)", static_cast<void*>(a->name),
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
  if (logger->callback != nullptr) {
    logger->callback(level, format, args);
    return;
  }
  if (logger->file == nullptr) return;
  char when[25];
  formatTime(when);
  {
    std::lock_guard<std::mutex> hold(logMutex());
    std::fprintf(logger->file, "[%s] %08x %08x - %s: ", when, osProcessId(), osThreadId(),
                 logLevelName(level));
    std::vfprintf(logger->file, format, args);
    std::fputs("\n", logger->file);
  }
  std::fflush(logger->file);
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
