/*
 * Checks the date parser, its mask matcher and its conversion to seconds since 1970. Hand-written
 * tables cover accepted and rejected texts, and a sweep compares generated dates with timegm. The
 * mask matcher and esiImplodeTime are also called directly, the latter because the parser does not
 * read the zone and so cannot show how an offset is applied. Each test creates its own
 * FakeEsiPlugin, with a log level suited to the lines it looks for.
 */
#include "esi/esi_date.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "support/fake_esi_plugin.h"

namespace {

// The seconds need 64 bits: the rows run up to 253402300799, the last second of the year 9999.
struct ValidDate {
  const char* text;
  int64_t seconds;
};

// Each value once by hand; the sweep below checks the calendar against the C
// library.
const ValidDate kValid[] = {
    {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
    {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
    {"Sun Nov  6 08:49:37 1994", 784111777},
    {"Sun, 6 Nov 1994 08:49:37 GMT", 784111777},     // a one-digit day
    {"  Sun, 06 Nov 1994 08:49:37 GMT", 784111777},  // leading white space
    {"Sun, 06 Nov 1994 08:49:37 PST", 784111777},    // the zone is not read
    {"Sun, 06 Nov 1994 08:49:60 GMT", 784111800},    // leap seconds are counted
    {"Sun, 06 Nov 1994 08:49:61 GMT", 784111801},
    {"Tue, 29 Feb 2000 08:49:37 GMT", 951814177},
    {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
    {"Thursday, 01-Jan-70 00:00:00 GMT", 0},         // 70 is 1970
    {"Tuesday, 01-Jan-69 00:00:00 GMT", 3124224000}, // 69 is 2069
    {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648},   // past 32 bits signed
    {"Sun, 07 Feb 2106 06:28:16 GMT", 4294967296},   // past 32 bits unsigned
    {"Tue, 29 Feb 2400 00:00:00 GMT", 13574563200},
    {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
    {"Fri Dec 31 23:59:59 9999", 253402300799},
    {"Tue Feb 29 08:49:37 2000 trailing", 951814177},  // asctime ends in '*'
};

TEST(EsiDate, ParsesTheThreeFormats) {
  FakeEsiPlugin plugin(ESI_LOG_WARNING);
  for (const ValidDate& c : kValid) {
    EXPECT_EQ(esiParseDate(c.text), c.seconds) << c.text;
  }
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(plugin.lines().empty()) << plugin.lines().front().text;
}

// Null gives 0 silently, while an empty string gives -1 and a warning. The 0 is also the value of
// a real date, 01 Jan 1970 00:00:00, so the result alone cannot tell the two apart.
TEST(EsiDate, NullTextIsNoHeader) {
  FakeEsiPlugin plugin;
  EXPECT_EQ(esiParseDate(nullptr), 0);
  EXPECT_TRUE(plugin.lines().empty());
}

// The warning is used as a snprintf format. Rows without %s, such as the tab row and the two
// "invalid year" rows, simply ignore the text argument.
struct InvalidDate {
  const char* text;
  const char* warning;  // the WARNING, with %s standing for the text
};

// Years count from 1900, and different stages refuse them: 1899 gives -1 and fails in the parser,
// while 1900 and 1969 give 0 and 69, pass there and fail in esiImplodeTime. Day 31 of a 30-day
// month is "out of range", but 30 Feb 2000 and 29 Feb 1999 fail the leap year check. 1900 and 2100
// are no leap years, being divisible by 100 but not by 400.
const InvalidDate kInvalid[] = {
    {"", "ESI: esiParseDate: empty string: '%s'"},
    {" \t ", "ESI: esiParseDate: empty string: ' \\x09 '"},  // the log shows control bytes escaped
    {"Sunday", "ESI: esiParseDate: no space after weekday: '%s'"},
    {"Sun, 06 nov 1994 08:49:37 GMT", "ESI: esiParseDate: unrecognized date format: '%s'"},
    {"Sun, 06 Nov 1994 08:49:37", "ESI: esiParseDate: unrecognized date format: '%s'"},
    {"Sun, 06 Nov 94 08:49:37 GMT", "ESI: esiParseDate: unrecognized date format: '%s'"},
    {"Sun,  6 Nov 1994 08:49:37 GMT", "ESI: esiParseDate: unrecognized date format: '%s'"},
    {"Sun 06 Nov 1994 8:49:37 GMT", "ESI: esiParseDate: unrecognized date format: '%s'"},
    {"Sun, 00 Nov 1994 08:49:37 GMT", "ESI: esiParseDate: day out of range: '%s'"},
    {"Sun, 32 Nov 1994 08:49:37 GMT", "ESI: esiParseDate: day out of range: '%s'"},
    {"Sunday, 32-Nov-94 08:49:37 GMT", "ESI: esiParseDate: day out of range: '%s'"},
    {"Sun Nov  0 08:49:37 1994", "ESI: esiParseDate: day out of range: '%s'"},
    {"Sun, 06 Nov 1994 24:00:00 GMT", "ESI: esiParseDate: hour/min/sec out of range: '%s'"},
    {"Sun, 06 Nov 1994 08:60:00 GMT", "ESI: esiParseDate: hour/min/sec out of range: '%s'"},
    {"Sun, 06 Nov 1994 08:49:62 GMT", "ESI: esiParseDate: hour/min/sec out of range: '%s'"},
    {"Sun Nov  6 08:49:62 1994", "ESI: esiParseDate: hour/min/sec out of range: '%s'"},
    {"Sun, 06 Nox 1994 08:49:37 GMT", "ESI: esiParseDate: invalid month: '%s'"},
    {"Sunday, 06-Abc-94 08:49:37 GMT", "ESI: esiParseDate: invalid month: '%s'"},
    {"Sun, 31 Apr 1994 08:49:37 GMT", "ESI: esiParseDate: day out of range: '%s'"},
    {"Sun, 31 Jun 1994 08:49:37 GMT", "ESI: esiParseDate: day out of range: '%s'"},
    {"Sun, 31 Sep 1994 08:49:37 GMT", "ESI: esiParseDate: day out of range: '%s'"},
    {"Sun, 31 Nov 1994 08:49:37 GMT", "ESI: esiParseDate: day out of range: '%s'"},
    {"Sun, 30 Feb 2000 08:49:37 GMT", "ESI: esiParseDate: leapyear check failure: '%s'"},
    {"Sun, 29 Feb 1999 08:49:37 GMT", "ESI: esiParseDate: leapyear check failure: '%s'"},
    {"Sun, 29 Feb 1900 08:49:37 GMT", "ESI: esiParseDate: leapyear check failure: '%s'"},
    {"Sun, 29 Feb 2100 08:49:37 GMT", "ESI: esiParseDate: leapyear check failure: '%s'"},
    {"Sun Feb 29 08:49:37 2100", "ESI: esiParseDate: leapyear check failure: '%s'"},
    {"Sun, 06 Nov 1899 08:49:37 GMT", "ESI: esiParseDate: RFC 1123 format: year < 0: '%s'"},
    {"Sun Nov  6 08:49:37 1899", "ESI: esiParseDate: asctime format: year < 0: '%s'"},
    {"Wed, 31 Dec 1969 23:59:59 GMT", "ESI: esiDate: esiImplodeTime: invalid year: 69"},
    {"Mon, 01 Jan 1900 00:00:00 GMT", "ESI: esiDate: esiImplodeTime: invalid year: 0"},
};

TEST(EsiDate, RejectsEachRangeViolationWithItsWarning) {
  FakeEsiPlugin plugin(ESI_LOG_WARNING);
  for (const InvalidDate& c : kInvalid) {
    plugin.clear();
    // For 31 Dec 1969 23:59:59 the true time would be -1 as well, so there only the warning below
    // proves that the date was refused.
    EXPECT_EQ(esiParseDate(c.text), -1) << c.text;
    char expected[256];
    std::snprintf(expected, sizeof expected, c.warning, c.text);
    EXPECT_TRUE(plugin.has(ESI_LOG_WARNING, expected)) << c.text << "\n  wanted: " << expected;
  }
}

// The calendar against the C library's own: the first, the 28th and the last
// day of every month of years around leap rules and the 32-bit limits, in
// each of the three formats.
TEST(EsiDate, AgreesWithTimegmAcrossCenturies) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  FakeEsiPlugin plugin(ESI_LOG_NONE);
  int checked = 0;
  for (int year : {1970, 1971, 1999, 2000, 2001, 2037, 2038, 2039, 2068, 2069, 2100, 2106, 2400, 9999}) {
    for (int month = 0; month < 12; ++month) {
      struct tm last {};
      last.tm_year = year - 1900;
      last.tm_mon = month + 1;
      last.tm_mday = 0;  // the day before the first of the next month
      // Called for its side effect of normalising the struct in place; the result is dropped. For
      // February 2000, month 2 with day 0 becomes 29 February, so tm_mday reads 29. For December,
      // month 12 rolls into the next January and back to the 31st.
      timegm(&last);
      // In February of a common year the last day is 28 too, so that date is checked twice and
      // still counted as two.
      for (int day : {1, 28, last.tm_mday}) {
        struct tm t {};
        t.tm_year = year - 1900;
        t.tm_mon = month;
        t.tm_mday = day;
        // The time is repeated as literal text in the three format strings below, so a change here
        // must be made there as well.
        t.tm_hour = 13;
        t.tm_min = 7;
        t.tm_sec = 59;
        // timegm reads the fields as UTC, so the time zone of the machine running the test has no
        // effect.
        const int64_t expected = timegm(&t);
        char rfc1123[64], asctime[64];
        // The weekday is a dummy of the right shape, which also shows that the parser does not
        // compare it with the date.
        std::snprintf(rfc1123, sizeof rfc1123, "Xxx, %02d %s %04d 13:07:59 GMT", day, kMonths[month], year);
        // This format pads the day with a blank, giving "Xxx Jan  1 13:07:59 1970", where RFC 1123
        // needs "01" and kInvalid rejects a blank.
        std::snprintf(asctime, sizeof asctime, "Xxx %s %2d 13:07:59 %04d", kMonths[month], day, year);
        EXPECT_EQ(esiParseDate(rfc1123), expected) << rfc1123;
        EXPECT_EQ(esiParseDate(asctime), expected) << asctime;
        // A two-digit year covers only 1970 to 2069. The year 2100 would be printed as 00 and read
        // back as 2000.
        if (year >= 1970 && year < 2070) {
          char rfc850[64];
          std::snprintf(rfc850, sizeof rfc850, "Xxxday, %02d-%s-%02d 13:07:59 GMT", day, kMonths[month], year % 100);
          EXPECT_EQ(esiParseDate(rfc850), expected) << rfc850;
        }
        ++checked;
      }
    }
  }
  // Fails if a loop is cut short: 14 years, 12 months and 3 days make 504 dates.
  EXPECT_EQ(checked, 14 * 12 * 3);
}

struct MaskCase {
  const char* text;
  const char* mask;
  bool matches;
  const char* debug;  // the DEBUG line naming the failure, or null
};

// Characters without a special meaning, like '-', match themselves. In "#? " the '?' takes the 6
// of "56 ", but nothing in "5 ", leaving the blank for the mask's own blank. Text left over after
// the mask fails ("12" against "#"), as does mask left over after the text ("1" against "##"); '*'
// accepts whatever remains.
const MaskCase kMasks[] = {
    {"7", "#", true, "ESI: esiCheckMask: match"},
    {"x", "#", false, "ESI: esiCheckMask: not digit at 0"},
    {"5 ", "#? ", true, nullptr},
    {"56 ", "#? ", true, nullptr},
    {"5x", "#?", false, "ESI: esiCheckMask: no optional space or digit at 1"},
    {"Ab", "@$", true, nullptr},
    {"ab", "@$", false, "ESI: esiCheckMask: not upper at 0"},
    {"AB", "@$", false, "ESI: esiCheckMask: not lower at 1"},
    {"fA9", "&&&", true, nullptr},
    {"g", "&", false, "ESI: esiCheckMask: not hex at 0"},
    {" 6", "~~", true, nullptr},
    {"x", "~", false, "ESI: esiCheckMask: no space or digit at 0"},
    {"a-b", "$-$", true, nullptr},
    {"a+b", "$-$", false, "ESI: esiCheckMask: mismatch at 1; + != -"},
    {"12", "#", false, "ESI: esiCheckMask: no end at 1"},
    {"1", "##", false, nullptr},
    {"1 anything at all", "#*", true, "ESI: esiCheckMask: match *"},
    {"", "", true, "ESI: esiCheckMask: match"},
};

TEST(EsiDate, CheckMaskMatchesEachClass) {
  FakeEsiPlugin plugin(ESI_LOG_DEBUG);
  for (const MaskCase& c : kMasks) {
    plugin.clear();
    EXPECT_EQ(esiCheckMask(c.text, c.mask), c.matches) << "'" << c.text << "' against '" << c.mask << "'";
    if (c.debug != nullptr) {
      EXPECT_TRUE(plugin.has(ESI_LOG_DEBUG, c.debug)) << c.debug;
    }
  }
}

TEST(EsiDate, CheckMaskStopsAtTheMaskLimit) {
  FakeEsiPlugin plugin(ESI_LOG_ERROR);
  // Text and mask have equal length and match at every position, so only the length limit can make
  // the call return false.
  const std::string endless(300, '#'), digits(300, '1');
  EXPECT_FALSE(esiCheckMask(digits.c_str(), endless.c_str()));
  EXPECT_TRUE(plugin.has(ESI_LOG_ERROR, "ESI: esiCheckMask: mask > 256"));
  const std::string fits(255, '#');
  EXPECT_TRUE(esiCheckMask(std::string(255, '1').c_str(), fits.c_str()));
}

TEST(EsiDate, ImplodeTimeSubtractsTheZoneAndRefusesYearsBefore1970) {
  FakeEsiPlugin plugin(ESI_LOG_WARNING);
  // The fields run from seconds up to the year, then the zone offset in seconds. Month 10 is
  // November, counted from 0, and 94 is 1994, so this is 06 Nov 1994 08:49:37 at an offset of
  // 3600, which gives 784108177.
  EsiBrokenDownTime t{37, 49, 8, 6, 10, 94, 3600};
  int64_t seconds = 0;
  ASSERT_TRUE(esiImplodeTime(&seconds, &t));
  EXPECT_EQ(seconds, 784111777 - 3600);
  t.year = 69;
  // A marker value: a refusal must leave the output as it was, so 5 has to survive the call.
  seconds = 5;
  EXPECT_FALSE(esiImplodeTime(&seconds, &t));
  EXPECT_EQ(seconds, 5);
  EXPECT_TRUE(plugin.has(ESI_LOG_WARNING, "ESI: esiDate: esiImplodeTime: invalid year: 69"));
}

}  // namespace
