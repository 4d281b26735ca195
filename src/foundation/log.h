// Logger: the plug-in's one log file. Every module writes through the
// process-wide current Logger; the level is tested at the call site, before
// any argument is evaluated:
//
//   QX_LOG(ERROR, "qx_config: configCreate: ...");
//
// Lines are written whole under one process-wide log lock, which is always
// the innermost lock taken. The current-Logger pointer changes only while a
// configuration is read; it is read without a lock.
#pragma once

#include <cstdarg>
#include <cstdio>

enum LogLevel {
  LOG_PLUGIN = 0,
  LOG_ERROR = 1,
  LOG_WARNING = 2,
  LOG_STATS = 3,
  LOG_DETAIL = 4,
  LOG_DEBUG = 5,
  LOG_TRACE = 6,
  LOG_SUPPRESS = 42,  // logAtLevel writes nothing at this level
};

using LogCallback = void (*)(int level, const char* format, va_list args);

struct Logger {
  char* name;          // path of the log file, may be null
  int level;           // highest level written
  FILE* file;          // open for appending, null until logOpen
  LogCallback callback;  // when set, receives every message instead of the file
};

Logger* logCreate();
int logSetName(Logger* logger, const char* name);
int logSetLevel(Logger* logger, int level);
const char* logGetName(Logger* logger);
// Leaves errno for the caller when the file cannot be opened.
int logOpen(Logger* logger);
// Reopens the Logger's file by its name, for log rotation: after the old
// file was renamed, lines go on in a new file of the old name. Whole lines
// stay whole; taken under the log lock. 1 when reopened; 0 with errno set
// when the file cannot be opened (the Logger writes on to the old file), or
// for a Logger without an open file.
int logReopen(Logger* logger);
// Frees the record unless it has a callback (the start-up Logger survives).
int logDestroy(Logger* logger);
int logsAreEquivalent(Logger* a, Logger* b);

// The level name in a log line: "PLUGIN", "ERROR", ..., "TRACE".
const char* logLevelName(int level);

void logWrite(Logger* logger, int level, const char* format, va_list args);
void logError(Logger* logger, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logWarning(Logger* logger, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logStats(Logger* logger, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logDetail(Logger* logger, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logDebug(Logger* logger, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logTrace(Logger* logger, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Levels 0, 1, 2 and 6 are kept, 42 writes nothing, every other level is
// written as TRACE; the Logger's own level decides.
void logAtLevel(int level, Logger* logger, const char* format, ...) __attribute__((format(printf, 3, 4)));
// 42 for a failed write to the browser (status 7), which is no error of ours.
int writeFailureLogLevel(int code);

// The current Logger. At load it is the start-up Logger, which discards all.
Logger* logGetCurrent();
void logSetCurrent(Logger* logger);
Logger* logGetStartupLogger();

// The current Logger when it writes `level`, else null.
inline Logger* logFor(int level) {
  Logger* l = logGetCurrent();
  return l->level >= level ? l : nullptr;
}

// One line at `level` on `logger`.
void logLine(Logger* logger, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// One line at LEVEL (ERROR, WARNING, STATS, DETAIL, DEBUG or TRACE) when the
// current Logger writes it; the arguments are evaluated only then.
#define QX_LOG(LEVEL, ...)                                                                   \
  do {                                                                                       \
    if (Logger* qxLogger = logFor(LOG_##LEVEL)) logLine(qxLogger, LOG_##LEVEL, __VA_ARGS__); \
  } while (0)
