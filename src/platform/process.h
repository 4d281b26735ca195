// Process facts for the log and the banner: ids and local time.
#pragma once

#include <ctime>

unsigned osProcessId();
unsigned osThreadId();
// Thread-safe local time of t.
void osLocalTime(time_t t, struct tm* out);
// Thread-safe UTC time of t: 1, or 0 when t has no calendar time.
int osUtcTime(time_t t, struct tm* out);
