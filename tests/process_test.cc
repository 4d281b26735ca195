/*
 * Checks the conversion of a time in seconds since 1970 to UTC calendar fields, and its refusal of
 * a time that the fields cannot hold.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>

namespace {

TEST(Process, UtcTimeGivesTheCalendarFieldsOfUtc) {
  const struct {
    int64_t t;
    int year, month, day, hour, minute, second, weekday;
  } cases[] = {
      {0, 1970, 1, 1, 0, 0, 0, 4},
      {951782400, 2000, 2, 29, 0, 0, 0, 2},           // a leap day of a century year
      {1719835199, 2024, 7, 1, 11, 59, 59, 1},
      {4102444799, 2099, 12, 31, 23, 59, 59, 4},
  };
  for (const auto& c : cases) {
    tm parts{};
    ASSERT_EQ(osUtcTime(static_cast<time_t>(c.t), &parts), 1) << c.t;
    // The tm fields count years from 1900 and months from 0, while weekdays start at Sunday as 0.
    EXPECT_EQ(parts.tm_year + 1900, c.year) << c.t;
    EXPECT_EQ(parts.tm_mon + 1, c.month) << c.t;
    EXPECT_EQ(parts.tm_mday, c.day) << c.t;
    EXPECT_EQ(parts.tm_hour, c.hour) << c.t;
    EXPECT_EQ(parts.tm_min, c.minute) << c.t;
    EXPECT_EQ(parts.tm_sec, c.second) << c.t;
    EXPECT_EQ(parts.tm_wday, c.weekday) << c.t;
  }
}

TEST(Process, UtcTimeRefusesATimeWithoutACalendarYear) {
  // The largest 64-bit time_t lies billions of years ahead, past the range of the int tm_year.
  tm parts{};
  EXPECT_EQ(osUtcTime(std::numeric_limits<time_t>::max(), &parts), 0);
}

}  // namespace
