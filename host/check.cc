#include "check.h"

#include <cstdarg>
#include <cstdio>

#include "config/config_parser.h"
#include "foundation/log.h"

namespace {

void printMessage(int level, const char* format, va_list args) {
  std::fprintf(stderr, "%s: ", logLevelName(level));
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}

}  // namespace

int checkConfiguration(const char* path) {
  static Logger checker = {nullptr, LOG_WARNING, nullptr, printMessage};
  logSetCurrent(&checker);
  ConfigParser* parser = configParserCreate(path);
  if (parser == nullptr) {
    std::fprintf(stderr, "qrvhost: --check: out of memory\n");
    return 1;
  }
  configParserSetCheckOnly(parser, 1);
  const bool loaded = configParserParse(parser) != 0;
  configParserDestroy(parser, 1);
  std::fprintf(stderr, "qrvhost: %s: %s\n", path, loaded ? "configuration OK" : "configuration FAILED");
  return loaded ? 0 : 1;
}
