/*
 * Answers each query with one direct system or C library call and keeps no state of its own.
 */
#include "platform/process.h"

#include <sys/syscall.h>
#include <unistd.h>

unsigned osProcessId() { return static_cast<unsigned>(getpid()); }

unsigned osThreadId() { return static_cast<unsigned>(syscall(SYS_gettid)); }

void osLocalTime(time_t t, struct tm* out) { localtime_r(&t, out); }

int osUtcTime(time_t t, struct tm* out) { return gmtime_r(&t, out) != nullptr ? 1 : 0; }
