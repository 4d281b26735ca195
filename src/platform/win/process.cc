/*
 * Wraps the system's process and thread ids and the C runtime's time conversions that fill the
 * caller's own tm.
 */
#include "platform/process.h"

#include <windows.h>

unsigned osProcessId() { return static_cast<unsigned>(GetCurrentProcessId()); }

unsigned osThreadId() { return static_cast<unsigned>(GetCurrentThreadId()); }

void osLocalTime(time_t t, struct tm* out) { localtime_s(out, &t); }

int osUtcTime(time_t t, struct tm* out) { return gmtime_s(out, &t) == 0 ? 1 : 0; }
