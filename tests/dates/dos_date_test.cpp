/*
 * Checks the packing of calendar days into 16-bit DOS dates, the day numbers counted from 1
 * January 1980 as day 1, and the reading of date arguments. The first tests tie packing and day
 * numbers to each other in both directions. The parsing tests then use packed dates as expected
 * values, so a packing error shows up there too.
 */
#include "dates/dos_date.h"

#include <gtest/gtest.h>

namespace kestan {
namespace {

TEST(DosDate, EveryDayRoundTripsFrom1980To2107) {
  std::int32_t expected = 1;
  for (int year = 1980; year <= 2107; ++year) {
    for (int month = 1; month <= 12; ++month) {
      static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      // Within 1980 to 2107 only 2100 breaks the four-year rule; 2000 is a leap year.
      bool leap = year % 4 == 0 && year != 2100;
      int days = (month == 2 && leap) ? 29 : lengths[month - 1];
      for (int day = 1; day <= days; ++day) {
        DosDate date = packDosDate(year, month, day);
        ASSERT_EQ(dateToDays(date), expected) << year << "-" << month << "-" << day;
        ASSERT_EQ(daysToDate(expected), date) << expected;
        ++expected;
      }
    }
  }
  // The count now stands one past 31 December 2107, the last day a DOS date can hold.
  EXPECT_EQ(daysToDate(expected), noValidDate);  // 1 January 2108
}

TEST(DosDate, KnownDayNumbers) {
  EXPECT_EQ(dateToDays(packDosDate(1980, 1, 1)), 1);
  EXPECT_EQ(dateToDays(packDosDate(1980, 3, 1)), 61);
  EXPECT_EQ(dateToDays(packDosDate(1999, 12, 31)), 7305);
  EXPECT_EQ(daysToDate(366), packDosDate(1980, 12, 31));
  EXPECT_EQ(daysToDate(367), packDosDate(1981, 1, 1));
  EXPECT_EQ(daysToDate(0), 0x0020);  // month 1, day 0 of 1980
  EXPECT_EQ(daysToDate(-1), noValidDate);
}

// Two-digit years from 80 up fall in the 1900s and lower ones in the 2000s. The day is held to 1
// to 31 whatever the month, so 2-30-91 packs as written: 11 << 9 | 2 << 5 | 30 is 0x165E.
TEST(DosDate, ParsesWrittenDates) {
  struct Case {
    const char* text;
    DosDate expected;
  } cases[] = {
      {"12-31-99", 0x279F},
      {"1-1-80", 0x0021},
      {"12-1-91", 0x1781},
      {"2-30-91", 0x165E},
      {"12/31/91", 0x179F},
      {"12.31.91", 0x179F},
      {"1-1-00", packDosDate(2000, 1, 1)},
      {"12-22-26", packDosDate(2026, 12, 22)},
      {"12-31-79", packDosDate(2079, 12, 31)},
      {"1-1-1980", packDosDate(1980, 1, 1)},
      {"12-31-2107", packDosDate(2107, 12, 31)},
      {"05-07-2026", packDosDate(2026, 5, 7)},
      {"13-1-91", noValidDate},
      {"0-1-91", noValidDate},
      {"1-0-91", noValidDate},
      {"1-32-91", noValidDate},
      {"1-1-100", noValidDate},
      {"1-1-1979", noValidDate},
      {"1-1-2108", noValidDate},
      {"1-1-5", noValidDate},
      {"1-2", noValidDate},
      {"1-2-91x", noValidDate},
      {"1-2-", noValidDate},
      {"x", noValidDate},
      {"99999999999999-1-91", noValidDate},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseDateArg(c.text, CalendarDay{}), c.expected) << c.text;
  }
}

TEST(DosDate, DaysBackCountFromToday) {
  const CalendarDay dec22of2026{2026, 12, 22};
  EXPECT_EQ(parseDateArg("0", dec22of2026), packDosDate(2026, 12, 22));
  EXPECT_EQ(parseDateArg("", dec22of2026), packDosDate(2026, 12, 22));
  EXPECT_EQ(parseDateArg("30", dec22of2026), packDosDate(2026, 11, 22));
  EXPECT_EQ(parseDateArg("365", dec22of2026), packDosDate(2025, 12, 22));
  std::int32_t today = dateToDays(packDosDate(2026, 12, 22));
  // Today is day 17158; going back that many days lands on day 0, and one more on -1, which has no
  // date.
  EXPECT_EQ(parseDateArg(std::to_string(today).c_str(), dec22of2026), 0x0020);
  EXPECT_EQ(parseDateArg(std::to_string(today + 1).c_str(), dec22of2026), noValidDate);
  EXPECT_EQ(parseDateArg("65535", dec22of2026), noValidDate);
}

}  // namespace
}  // namespace kestan
