#include "say.h"

#include <cstdio>
#include <ctime>

void hostSay(const std::string& text) {
  const time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  char when[32];
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &t);
  // One call per line, so that lines of several threads never mix.
  std::fprintf(stderr, "[%s] qrvhost: %s\n", when, text.c_str());
  std::fflush(stderr);
}
