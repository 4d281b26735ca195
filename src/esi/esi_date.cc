/*
 * Turns HTTP date text into seconds since 1970, and matches text against a small pattern language.
 * esiParseDate drops the weekday, tries three masks in turn and lets the one that fits decide the
 * offsets of day, month, year and time. A mask proves only the shape, so ranges, month names and
 * month lengths are checked afterwards. esiImplodeTime comes last and relies on those checks.
 */
#include "esi/esi_date.h"

#include <cstring>

#include "esi/esi_settings.h"

namespace {

// The masks describe what follows the weekday and its blank: "06 Nov 1994 08:49:37 GMT",
// "06-Nov-94 08:49:37 GMT" and "Nov  6 08:49:37 1994".
constexpr char kRfc1123Mask[] = "#? @$$ #### ##:##:## *";
constexpr char kRfc850Mask[] = "##-@$$-## ##:##:## *";
constexpr char kAsctimeMask[] = "@$$ ~# ##:##:## ####*";
// Mask characters examined, terminator included; a longer mask fails unless a mismatch or '*' ends
// the scan earlier.
constexpr int kMaxMask = 256;

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Days before the first of each month in a year counted from 1 March, so that
// the leap day falls at the year's end.
constexpr int kDaysFromMarch[12] = {306, 337, 0, 31, 61, 92, 122, 153, 184, 214, 245, 275};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int digits(const char* p, int n) {
  int v = 0;
  // A blank counts as 0, so the padded day " 6" reads as 6. Other characters are not rejected, so
  // a mask must have matched first.
  for (int i = 0; i < n; ++i) v = v * 10 + (p[i] == ' ' ? 0 : p[i] - '0');
  return v;
}

// 0..11, or -1 when the three letters name no month.
int monthIndex(const char* p) {
  for (int m = 0; m < 12; ++m)
    if (std::strncmp(p, kMonths[m], 3) == 0) return m;
  return -1;
}

bool isLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

void warn(const char* format, const char* text) {
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_WARNING)) cb->logWarning(format, text);
}

bool failAt(const char* format, int position) {
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug(format, position);
  return false;
}

}  // namespace

bool esiCheckMask(const char* text, const char* mask) {
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
    cb->logDebug("ESI: esiCheckMask: date = '%s'; mask = '%s'", text, mask);
  // Moves only past a character that matched. The terminator fits no class and no literal, so the
  // scan never runs beyond the end of text.
  int t = 0;
  for (int m = 0; m < kMaxMask; ++m) {
    const char c = text[t];
    switch (mask[m]) {
      case '\0':
        if (c != '\0') return failAt("ESI: esiCheckMask: no end at %d", t);
        if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: esiCheckMask: match");
        return true;
      case '*':
        // Accepts whatever is left, even nothing.
        if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: esiCheckMask: match *");
        return true;
      case '#':
        if (!isDigit(c)) return failAt("ESI: esiCheckMask: not digit at %d", t);
        ++t;
        break;
      case '?':
        // A digit is consumed but a blank is left for the next mask character. With "#? @", the
        // blank in "6 Nov" therefore still meets the mask's own blank.
        if (isDigit(c))
          ++t;
        else if (c != ' ')
          return failAt("ESI: esiCheckMask: no optional space or digit at %d", t);
        break;
      case '@':
        if (c < 'A' || c > 'Z') return failAt("ESI: esiCheckMask: not upper at %d", t);
        ++t;
        break;
      case '$':
        if (c < 'a' || c > 'z') return failAt("ESI: esiCheckMask: not lower at %d", t);
        ++t;
        break;
      case '&':
        if (!isDigit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
          return failAt("ESI: esiCheckMask: not hex at %d", t);
        ++t;
        break;
      case '~':
        if (c != ' ' && !isDigit(c)) return failAt("ESI: esiCheckMask: no space or digit at %d", t);
        ++t;
        break;
      default:
        if (c != mask[m]) {
          if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
            cb->logDebug("ESI: esiCheckMask: mismatch at %d; %c != %c", t, c != '\0' ? c : ' ', mask[m]);
          return false;
        }
        ++t;
        break;
    }
  }
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_ERROR)) cb->logError("ESI: esiCheckMask: mask > 256");
  return false;
}

bool esiImplodeTime(int64_t* out, const EsiBrokenDownTime* t) {
  // year counts from 1900. month must already be 0 to 11, as it indexes kDaysFromMarch unchecked.
  if (t->year < 70) {
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_WARNING))
      cb->logWarning("ESI: esiDate: esiImplodeTime: invalid year: %lld", static_cast<long long>(t->year));
    return false;
  }
  // January and February close the year that began the March before, so January 1970 has y = 69.
  const int64_t y = t->month <= 1 ? t->year - 1 : t->year;
  const int64_t c = y / 100;
  // For 1 January 1970: 365 * 69 = 25185, plus 17 leap days, plus 306 makes 25508, so days is 0.
  // Subtracting c drops the leap day of century years and (c + 3) / 4 restores it for 2000: y =
  // 100 gives -1 + 1.
  const int64_t days = 365 * y + y / 4 - c + (c + 3) / 4 + kDaysFromMarch[t->month] + t->day - 1 - 25508;
  const int64_t seconds = ((days * 24 + t->hours) * 60 + t->minutes) * 60 + t->seconds;
  if (seconds < 0) {
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_WARNING))
      cb->logWarning("ESI: esiDate: esiImplodeTime: invalid days: %lld", static_cast<long long>(days));
    return false;
  }
  *out = seconds - t->zoneOffset;
  return true;
}

int64_t esiParseDate(const char* text) {
  // Null gives 0 without a warning, while text that cannot be read gives -1.
  if (text == nullptr) return 0;
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  if (*p == '\0') {
    warn("ESI: esiParseDate: empty string: '%s'", text);
    return -1;
  }
  // The weekday is never compared with the date; anything up to the first blank is dropped.
  const char* blank = std::strchr(p, ' ');
  if (blank == nullptr) {
    warn("ESI: esiParseDate: no space after weekday: '%s'", text);
    return -1;
  }
  const char* date = blank + 1;

  EsiBrokenDownTime t{};
  const char* monthName = nullptr;
  const char* clock = nullptr;
  if (esiCheckMask(date, kRfc1123Mask)) {
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: esiParseDate: RFC 1123 format");
    // Later offsets move with the day's width: the year starts at 6 in "6 Nov 1994" and at 7 in
    // "06 Nov 1994".
    const int shift = date[1] == ' ' ? 0 : 1;  // a one-digit day
    t.day = digits(date, 1 + shift);
    monthName = date + 2 + shift;
    t.year = digits(date + 6 + shift, 4) - 1900;
    clock = date + 11 + shift;
    // Only years before 1900 stop here; 1900 to 1969 are refused by esiImplodeTime.
    if (t.year < 0) {
      warn("ESI: esiParseDate: RFC 1123 format: year < 0: '%s'", text);
      return -1;
    }
  } else if (esiCheckMask(date, kRfc850Mask)) {
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: esiParseDate: RFC 850 format");
    t.day = digits(date, 2);
    monthName = date + 3;
    const int yy = digits(date + 7, 2);
    // Two digits cover 1970 to 2069: 94 stays 94, and 37 becomes 137, which is 2037.
    t.year = yy < 70 ? 100 + yy : yy;
    clock = date + 10;
  } else if (esiCheckMask(date, kAsctimeMask)) {
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: esiParseDate: asctime format");
    monthName = date;
    t.day = digits(date + 4, 2);
    clock = date + 7;
    t.year = digits(date + 16, 4) - 1900;
    if (t.year < 0) {
      warn("ESI: esiParseDate: asctime format: year < 0: '%s'", text);
      return -1;
    }
  } else {
    warn("ESI: esiParseDate: unrecognized date format: '%s'", text);
    return -1;
  }
  // Text after the time, such as "GMT", is not read, so a zone name there changes nothing.
  t.hours = digits(clock, 2);
  t.minutes = digits(clock + 3, 2);
  t.seconds = digits(clock + 6, 2);

  if (t.day < 1 || t.day > 31) {
    warn("ESI: esiParseDate: day out of range: '%s'", text);
    return -1;
  }
  // Seconds 60 and 61 are let through and carry over in the arithmetic: 23:59:60 becomes midnight
  // of the next day.
  if (t.hours > 23 || t.minutes > 59 || t.seconds > 61) {
    warn("ESI: esiParseDate: hour/min/sec out of range: '%s'", text);
    return -1;
  }
  t.month = monthIndex(monthName);
  if (t.month < 0) {
    warn("ESI: esiParseDate: invalid month: '%s'", text);
    return -1;
  }
  // Months count from 0, so these are April, June, September and November.
  if (t.day == 31 && (t.month == 3 || t.month == 5 || t.month == 8 || t.month == 10)) {
    warn("ESI: esiParseDate: day out of range: '%s'", text);
    return -1;
  }
  if (t.month == 1 && (t.day >= 30 || (t.day == 29 && !isLeapYear(t.year + 1900)))) {
    warn("ESI: esiParseDate: leapyear check failure: '%s'", text);
    return -1;
  }
  int64_t seconds = 0;
  if (!esiImplodeTime(&seconds, &t)) return -1;
  return seconds;
}
