// The packed DOS date, day arithmetic, and the date arguments of -CB and -CS.
#pragma once

#include <cstdint>

namespace kestan {

// Year - 1980 in bits 15 to 9, month in bits 8 to 5, day in bits 4 to 0. Compared as an
// unsigned integer. 0 lies before every date; 0xFFFF after every date, and also means "no
// valid date".
using DosDate = std::uint16_t;

inline constexpr DosDate noValidDate = 0xFFFF;
inline constexpr int firstYear = 1980;
inline constexpr int lastYear = 2107;

inline constexpr DosDate packDosDate(int year, int month, int day) {
  return static_cast<DosDate>(((year - firstYear) << 9) | (month << 5) | day);
}
inline constexpr int dosDateYear(DosDate date) {
  return firstYear + (date >> 9);
}
inline constexpr int dosDateMonth(DosDate date) {
  return (date >> 5) & 0x0F;
}
inline constexpr int dosDateDay(DosDate date) {
  return date & 0x1F;
}

// The days of a month (1-12) in a year of the calendar.
int daysInMonth(int year, int month);

// Running day number: 1 January 1980 is day 1. Takes a date with a month of 1 to 12.
std::int32_t dateToDays(DosDate date);

// The date of a day number, or noValidDate outside 1 January 1980 to 31 December 2107.
// Day 0 gives month 1, day 0 of 1980 (0x0020).
DosDate daysToDate(std::int32_t days);

// A day of the calendar: the full year, the month 1-12 and the day 1-31.
struct CalendarDay {
  int year = firstYear;
  int month = 1;
  int day = 1;
};

// Parses a -CB or -CS argument: a date written month, day, year with any one character
// between the fields (the year as two digits, 80-99 for 1980-1999 and 00-79 for 2000-2079, or
// as four digits, 1980-2107), or a bare count of days before today. Returns noValidDate for
// every unusable text.
DosDate parseDateArg(const char* text, const CalendarDay& today);

// A packed DOS date and time.
struct DosDateTime {
  DosDate date = 0;
  std::uint16_t time = 0;
};

// A machine's local calendar time as a DOS date and time (seconds in steps of two), held to
// 1 January 1980 00:00:00 through 31 December 2107 23:59:58: an earlier time gives the first,
// a later one the last. A machine whose clock cannot convert a time passes tooEarly or tooLate.
DosDateTime packLocalDateTime(int year, int month, int day, int hour, int minute, int second);
DosDateTime earliestDosDateTime();
DosDateTime latestDosDateTime();

}  // namespace kestan
