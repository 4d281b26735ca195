// qrvhost --check: reads a configuration file with the engine's own parser,
// as the module would at start, without opening its log or serving.
#pragma once

namespace qrvhost {

// Prints each ERROR and WARNING of the reading on standard error with the
// file and line it concerns, then a verdict line. Returns the exit status:
// 0 when the file loads without errors (and, with strict, without warnings),
// else 1.
int checkConfiguration(const char* path, bool strict);

}  // namespace qrvhost
