// The configuration check: one reading of a configuration file as the module
// would read it at start, without opening the file's log, with every message
// of the reading printed as "LEVEL: FILE:LINE: text" (the line of the
// element, attribute or record the message concerns, when there is one) and
// the errors and warnings counted. Makes the current Logger its own for the
// duration and puts the previous one back; one thread at a time.
#pragma once

#include <cstdio>

struct ConfigCheckResult {
  int loaded;    // the file was read into a Config
  int errors;    // ERROR messages: what fails the reading or requests
  int warnings;  // WARNING messages: what the module ignores
};

// Prints the messages up to `level` (LOG_WARNING: errors and warnings;
// LOG_ERROR: errors only) on `out`; counts errors and warnings whatever it prints.
ConfigCheckResult configCheckFile(const char* path, int level, FILE* out);
