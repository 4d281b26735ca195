/*
 * Reads one configuration file in check-only mode, prints the messages of that reading and counts
 * its errors and warnings. configCheckFile swaps in a Logger whose callback, printMessage, reaches
 * the state of the check through the file-wide pointer running, so two checks must not overlap.
 */
#include "config/config_check.h"

#include <cstdarg>

#include "config/config_parser.h"
#include "foundation/log.h"

namespace {

// What the Logger callback needs; the check runs on one thread.
struct Check {
  const ConfigParser* parser = nullptr;
  int level = LOG_WARNING;
  FILE* out = stderr;
  ConfigCheckResult result{0, 0, 0};
};

Check* running = nullptr;

void printMessage(int level, const char* format, va_list args) {
  Check* check = running;
  if (check == nullptr) return;
  if (level == LOG_ERROR) ++check->result.errors;
  if (level == LOG_WARNING) ++check->result.warnings;
  // Lower levels are more severe. What is filtered here has already been counted above.
  if (level > check->level) return;
  std::fprintf(check->out, "%s: ", logLevelName(level));
  const int line = configParserGetLine(check->parser);
  if (line > 0) std::fprintf(check->out, "%s:%d: ", check->parser->fileName, line);
  std::vfprintf(check->out, format, args);
  std::fputc('\n', check->out);
}

}  // namespace

ConfigCheckResult configCheckFile(const char* path, int level, FILE* out) {
  Check check;
  check.level = level;
  check.out = out;
  // The Logger writes everything up to WARNING, so that warnings are counted
  // when only errors are printed.
  static Logger checker = {nullptr, LOG_WARNING, nullptr, printMessage};
  Logger* previous = logGetCurrent();
  ConfigParser* parser = configParserCreate(path);
  if (parser == nullptr) {
    std::fprintf(out, "ERROR: %s: out of memory\n", path);
    check.result.errors = 1;
    return check.result;
  }
  configParserSetCheckOnly(parser, 1);
  check.parser = parser;
  running = &check;
  logSetCurrent(&checker);
  check.result.loaded = configParserParse(parser) != 0;
  check.parser = nullptr;
  configParserDestroy(parser, 1);
  logSetCurrent(previous);
  running = nullptr;
  return check.result;
}
