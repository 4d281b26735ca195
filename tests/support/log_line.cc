/*
 * Checks a line against a fixed-width prefix at absolute offsets, then matches a level name and
 * takes the rest as the message. The helpers index the string without bounds checks of their own,
 * so parseLogLine tests the length before it calls them. Its output is written only after the
 * whole line has matched. splitLogLines yields lines in the form parseLogLine expects, without
 * their newline.
 */
#include "support/log_line.h"

#include <cstring>

namespace {

bool isOneOf(const std::string& s, size_t at, const char* const* names, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (s.compare(at, 3, names[i]) == 0) return true;
  return false;
}

bool digitsIn(const std::string& s, size_t at, size_t n, int lo, int hi) {
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[at + i];
    if (c == ' ' && i == 0 && n == 2) continue;  // the day of the month is padded with a blank
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= lo && v <= hi;
}

// Accepts lower-case digits only; "000000ff" gives 255.
bool hex8(const std::string& s, size_t at, unsigned* out) {
  unsigned v = 0;
  for (size_t i = 0; i < 8; ++i) {
    const char c = s[at + i];
    if (c >= '0' && c <= '9') {
      v = v * 16 + static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = v * 16 + static_cast<unsigned>(c - 'a' + 10);
    } else {
      return false;
    }
  }
  *out = v;
  return true;
}

// "Www Mmm dd hh:mm:ss yyyy", the ctime layout without its newline.
bool isCtimeText(const std::string& s, size_t at) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // ctime pads the day with a blank, so " 5" passes and "05" fails on the '0' test. Seconds go up
  // to 60 to admit a leap second.
  return isOneOf(s, at, kDays, 7) && s[at + 3] == ' ' && isOneOf(s, at + 4, kMonths, 12) && s[at + 7] == ' ' &&
         s[at + 8] != '0' && digitsIn(s, at + 8, 2, 1, 31) && s[at + 10] == ' ' && digitsIn(s, at + 11, 2, 0, 23) &&
         s[at + 13] == ':' && digitsIn(s, at + 14, 2, 0, 59) && s[at + 16] == ':' && digitsIn(s, at + 17, 2, 0, 60) &&
         s[at + 19] == ' ' && digitsIn(s, at + 20, 4, 0, 9999);
}

}  // namespace

bool parseLogLine(const std::string& line, ParsedLogLine* out) {
  // "[" time(24) "] " pid(8) " " tid(8) " - " LEVEL ": " message
  constexpr size_t kFixed = 1 + 24 + 2 + 8 + 1 + 8 + 3;
  // kFixed is 47, the offset where the level name starts; a shorter line is refused before
  // anything is indexed.
  if (line.size() < kFixed || line[0] != '[' || !isCtimeText(line, 1) || line.compare(25, 2, "] ") != 0) return false;
  unsigned pid = 0, tid = 0;
  if (!hex8(line, 27, &pid) || line[35] != ' ' || !hex8(line, 36, &tid) || line.compare(44, 3, " - ") != 0) return false;
  static const char* const kLevels[] = {"PLUGIN", "ERROR", "WARNING", "STATS", "DETAIL", "DEBUG", "TRACE"};
  for (const char* level : kLevels) {
    const size_t n = std::strlen(level);
    // The level has to match first: that proves the line reaches kFixed + n, and compare throws
    // for a start beyond the end.
    if (line.compare(kFixed, n, level) != 0 || line.compare(kFixed + n, 2, ": ") != 0) continue;
    const std::string message = line.substr(kFixed + n + 2);
    // A carriage return left from a CRLF ending also fails the line.
    if (message.find_first_of("\r\n") != std::string::npos) return false;
    out->time = line.substr(1, 24);
    out->processId = pid;
    out->threadId = tid;
    out->level = level;
    out->message = message;
    return true;
  }
  return false;
}

std::vector<std::string> splitLogLines(const std::string& text, bool* complete) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    // "a\nb" gives "a" and "b" with complete false; empty text gives no lines and complete true.
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      *complete = false;
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  *complete = true;
  return lines;
}
