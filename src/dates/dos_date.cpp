/*
 * Converts packed DOS dates to running day numbers and back, reads typed date arguments, and packs
 * local calendar times. Both conversions step through whole years and then whole months using the
 * same length helpers, so each undoes the other for real dates. A bare day count uses both: today
 * becomes a day number, the count is subtracted, and the result becomes a date again.
 */
#include "dates/dos_date.h"

namespace kestan {

namespace {

constexpr int monthLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool isLeapYear(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int yearLength(int year) {
  return isLeapYear(year) ? 366 : 365;
}

int monthLength(int year, int month) {
  return (month == 2 && isLeapYear(year)) ? 29 : monthLengths[month - 1];
}

// Reads a run of decimal digits. Runs longer than 11 digits are refused (ok set to false).
struct DigitRun {
  std::int64_t value = 0;
  // Leading zeros count too, which lets parseDateArg tell the year 05 from 0005.
  int digits = 0;
};

// Leaves p at the first character that is not a digit; with no digits the value is 0 and ok is
// untouched.
DigitRun readDigits(const char*& p, bool& ok) {
  DigitRun run;
  while (*p >= '0' && *p <= '9') {
    if (run.digits == 11) {
      ok = false;
      return run;
    }
    run.value = run.value * 10 + (*p - '0');
    ++run.digits;
    ++p;
  }
  return run;
}

const std::int32_t lastDayNumber = dateToDays(packDosDate(lastYear, 12, 31));

}  // namespace

std::int32_t dateToDays(DosDate date) {
  int year = dosDateYear(date);
  int month = dosDateMonth(date);
  std::int32_t days = dosDateDay(date);
  for (int y = firstYear; y < year; ++y) days += yearLength(y);
  for (int m = 1; m < month; ++m) days += monthLength(year, m);
  return days;
}

DosDate daysToDate(std::int32_t days) {
  if (days < 0 || days > lastDayNumber) return noValidDate;
  int year = firstYear;
  // Strictly greater, so a year keeps its last day: day 366 is 31 December 1980, and day 367
  // leaves 1 for 1981.
  while (days > yearLength(year)) {
    days -= yearLength(year);
    ++year;
  }
  int month = 1;
  while (monthLength(year, month) < days) {
    days -= monthLength(year, month);
    ++month;
  }
  return packDosDate(year, month, days);
}

DosDate parseDateArg(const char* text, const CalendarDay& today) {
  bool ok = true;
  const char* p = text;
  DigitRun first = readDigits(p, ok);
  if (!ok) return noValidDate;

  if (*p == '\0') {
    if (today.year < firstYear || today.year > lastYear) return noValidDate;
    // Done in 64 bits because the count may have 11 digits; the result is narrowed only once it is
    // known not to be negative.
    std::int64_t days = dateToDays(packDosDate(today.year, today.month, today.day)) - first.value;
    if (days < 0) return noValidDate;
    return daysToDate(static_cast<std::int32_t>(days));
  }

  ++p;  // the separator, whatever it is
  DigitRun second = readDigits(p, ok);
  // The end of the text is tested before stepping over the second separator, so p cannot pass the
  // terminator.
  if (!ok || *p == '\0') return noValidDate;
  ++p;
  DigitRun third = readDigits(p, ok);
  if (!ok || *p != '\0') return noValidDate;

  std::int64_t year = third.value;
  if (third.digits == 2) {
    year += (year >= 80) ? 1900 : 2000;
  } else if (third.digits != 4) {
    return noValidDate;
  }
  if (first.value < 1 || first.value > 12) return noValidDate;
  if (second.value < 1 || second.value > 31) return noValidDate;
  if (year < firstYear || year > lastYear) return noValidDate;
  return packDosDate(static_cast<int>(year), static_cast<int>(first.value),
                     static_cast<int>(second.value));
}

int daysInMonth(int year, int month) {
  return monthLength(year, month);
}

DosDateTime earliestDosDateTime() {
  return {packDosDate(firstYear, 1, 1), 0};
}

DosDateTime latestDosDateTime() {
  return {packDosDate(lastYear, 12, 31), static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29)};
}

DosDateTime packLocalDateTime(int year, int month, int day, int hour, int minute, int second) {
  // The year is bounded before packing because its field has seven bits, enough for 1980 to 2107.
  // A second of 60 halves to 30 and still fits its five bits.
  if (year < firstYear) return earliestDosDateTime();
  if (year > lastYear) return latestDosDateTime();
  return {packDosDate(year, month, day),
          static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2))};
}

}  // namespace kestan
