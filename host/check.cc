/*
 * Turns the error and warning counts from one reading of a configuration file into a verdict line
 * on standard error and an exit status.
 */
#include "check.h"

#include <cstdio>
#include <string>

#include "config/config_check.h"
#include "foundation/log.h"

namespace qrvhost {

namespace {

std::string counted(int n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); }

}  // namespace

int checkConfiguration(const char* path, bool strict) {
  const ConfigCheckResult result = configCheckFile(path, LOG_WARNING, stderr);
  // A file that did not load fails whatever its counts say. With 0 errors and 2 warnings the
  // result is 1 under strict, else 0.
  const bool failed = !result.loaded || result.errors > 0 || (strict && result.warnings > 0);
  std::string verdict = failed ? "configuration FAILED" : "configuration OK";
  if (result.errors > 0 || result.warnings > 0)
    verdict += " (" + counted(result.errors, "error") + ", " + counted(result.warnings, "warning") + ")";
  // Loaded without errors yet failed leaves strict as the sole cause.
  if (failed && result.loaded && result.errors == 0) verdict += "; --strict fails on warnings";
  std::fprintf(stderr, "qrvhost: %s: %s\n", path, verdict.c_str());
  return failed ? 1 : 0;
}

}  // namespace qrvhost
