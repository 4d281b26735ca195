// HTTP date parser: any text gives -1, 0 or a time in the years 1970..9999
// (leap seconds may reach two seconds past it); a time it accepts, written
// again in the RFC 1123 form, parses to itself.
// The text after the first LF is also matched as a mask against the first
// line, for the mask reader's own sake.
#include <ctime>
#include <string>
#include <string_view>

#include "esi/esi_date.h"
#include "esi_fuzz_plugin.h"
#include "fuzz_input.h"

namespace {

constexpr int64_t kLastSecond = 253402300799 + 2;  // 31 Dec 9999 23:59:61

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  fuzzEsiInstall();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  input = input.substr(0, input.find('\0'));
  const std::string text(input.substr(0, input.find('\n')));

  const int64_t seconds = esiParseDate(text.c_str());
  FUZZ_CHECK(seconds >= -1 && seconds <= kLastSecond);
  // A leap second at the very end of 9999 lands in a year no form can write.
  if (seconds >= 0 && seconds <= kLastSecond - 2) {
    static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts {};
    FUZZ_CHECK(gmtime_r(&t, &parts) != nullptr);
    char again[64];
    std::snprintf(again, sizeof again, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday], parts.tm_mday,
                  kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    FUZZ_CHECK(esiParseDate(again) == seconds);
  }

  const size_t lf = input.find('\n');
  if (lf != std::string_view::npos) {
    const std::string mask(input.substr(lf + 1));
    const bool matched = esiCheckMask(text.c_str(), mask.c_str());
    // A mask of '*' alone, or equal to a text without mask characters, always matches.
    if (mask == "*") FUZZ_CHECK(matched);
  }
  return 0;
}
