// HTTP dates (If-Modified-Since, Last-Modified) as seconds since 1970 UTC.
// The three HTTP/1.1 forms are recognised by masks after the weekday (RFC
// 1123 "06 Nov 1994 08:49:37 GMT", RFC 850 "06-Nov-94 08:49:37 GMT", asctime
// "Nov  6 08:49:37 1994"); every field is range-checked and the conversion is
// our own 64-bit calendar arithmetic, so no locale, time zone or 2038 limit
// applies. The zone text is not read: every date is taken as GMT.
// Stateless and re-entrant.
#pragma once

#include <cstdint>

// 0 for a null text (no header), -1 for a text that is not a valid date.
int64_t esiParseDate(const char* text);

// Whether text matches mask, one mask character per text character:
// '#' digit, '?' optional digit (a blank is left for the next mask
// character), '@' upper-case letter, '$' lower-case letter, '&' hexadecimal
// digit, '~' blank or digit, '*' the rest of the text; any other character
// stands for itself, and the end of the mask must be the end of the text.
bool esiCheckMask(const char* text, const char* mask);

struct EsiBrokenDownTime {
  int seconds;
  int minutes;
  int hours;
  int day;     // 1..31
  int month;   // 0 = January .. 11 = December
  int64_t year;  // years since 1900
  int64_t zoneOffset;  // seconds, subtracted from the result
};

// Seconds since 1970 of t into *out. False (with a WARNING) for years before
// 1970 or a negative result.
bool esiImplodeTime(int64_t* out, const EsiBrokenDownTime* t);
