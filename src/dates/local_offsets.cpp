#include "dates/local_offsets.h"

#include <algorithm>

namespace kestan {

namespace {

constexpr int stretchShift = 19;
constexpr std::int64_t stretchLength = std::int64_t{1} << stretchShift;

// Days since 1 January 1970 of a date of the proleptic Gregorian calendar, and back.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// Local times this far outside the DOS range are held to its ends whatever the zone: no
// zone's offset comes near two days.
const std::int64_t firstCached = daysFromCivil(1979, 12, 29) * 86400;
const std::int64_t lastCached = daysFromCivil(2108, 1, 3) * 86400;

// The DOS date and time of local seconds (since 1970 on a clock without offset) from 1979 to
// 2108: the year from a table of the days its years begin, the month from the days its months
// begin, so that a date costs a few look-ups.
class DayTable {
 public:
  DayTable() {
    for (int year = tableFirstYear; year <= tableLastYear + 1; ++year) {
      yearStarts_[year - tableFirstYear] = daysFromCivil(year, 1, 1);
    }
  }
  DosDateTime at(std::int64_t localSeconds) const {
    const std::int64_t day = localSeconds / 86400;  // the callers' seconds are positive
    const auto rest = static_cast<std::uint32_t>(localSeconds - day * 86400);
    // The year's estimate is at most one off.
    int index = static_cast<int>((day - yearStarts_[0]) * 4 / 1461);
    if (index > tableYears - 1) index = tableYears - 1;
    if (index < tableYears - 1 && yearStarts_[index + 1] <= day) ++index;
    if (index > 0 && yearStarts_[index] > day) --index;
    const int year = tableFirstYear + index;
    if (year < firstYear) return earliestDosDateTime();
    if (year > lastYear) return latestDosDateTime();
    const int dayOfYear = static_cast<int>(day - yearStarts_[index]);
    const bool leap = yearStarts_[index + 1] - yearStarts_[index] == 366;
    const std::int16_t* starts = monthStarts[leap ? 1 : 0];
    int month = dayOfYear / 32;  // at most one too low
    if (month < 11 && starts[month + 1] <= dayOfYear) ++month;
    const int dayOfMonth = dayOfYear - starts[month] + 1;
    const std::uint32_t hour = rest / 3600;
    const std::uint32_t minute = rest / 60 % 60;
    const std::uint32_t second = rest % 60;
    return {packDosDate(year, month + 1, dayOfMonth),
            static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2))};
  }

 private:
  static constexpr int tableFirstYear = 1979;
  static constexpr int tableLastYear = 2108;
  static constexpr int tableYears = tableLastYear - tableFirstYear + 1;
  static constexpr std::int16_t monthStarts[2][12] = {
      {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
      {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335}};
  std::int64_t yearStarts_[tableYears + 1];
};

const DayTable& dayTable() {
  static const DayTable table;
  return table;
}

}  // namespace

LocalFields civilFields(std::int64_t seconds) {
  std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  std::int64_t rest = seconds - days * 86400;
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  LocalFields fields;
  fields.day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  fields.month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  fields.year = static_cast<int>(yearOfEra + era * 400 + (fields.month <= 2 ? 1 : 0));
  fields.hour = static_cast<int>(rest / 3600);
  fields.minute = static_cast<int>(rest / 60 % 60);
  fields.second = static_cast<int>(rest % 60);
  return fields;
}

std::int64_t secondsOfFields(const LocalFields& fields) {
  return daysFromCivil(fields.year, fields.month, fields.day) * 86400 + fields.hour * 3600 +
         fields.minute * 60 + fields.second;
}

bool LocalOffsets::offsetAt(std::int64_t seconds, std::int32_t& offset) {
  ++probes_;
  LocalFields fields;
  if (!probe_(seconds, fields)) return false;
  offset = static_cast<std::int32_t>(secondsOfFields(fields) - seconds);
  return true;
}

DosDateTime LocalOffsets::direct(std::int64_t seconds) {
  ++probes_;
  LocalFields fields;
  if (!probe_(seconds, fields)) {
    return seconds < 0 ? earliestDosDateTime() : latestDosDateTime();
  }
  return packLocalDateTime(fields.year, fields.month, fields.day, fields.hour, fields.minute,
                           fields.second);
}

bool LocalOffsets::table() {
  if (stretches_ != nullptr) return true;
  const auto count = static_cast<std::size_t>(((lastCached - firstCached) >> stretchShift) + 1);
  stretches_.reset(static_cast<Stretch*>(std::calloc(count, sizeof(Stretch))));
  return stretches_ != nullptr;
}

bool LocalOffsets::learnStretch(std::size_t index) {
  const std::int64_t start = firstCached + (static_cast<std::int64_t>(index) << stretchShift);
  const std::int64_t end = start + stretchLength - 1;
  std::int32_t before;
  std::int32_t after;
  if (!offsetAt(start, before) || !offsetAt(end, after)) return false;
  std::int64_t switchAt = end + 1;
  bool irregular = false;
  if (before == after) {
    // A zone given by a rule of the year (TZ=XXX-3YYY,0/0,J365/25) can leave its offset for
    // a few hours around the new year and come back to it: around a new year the stretch
    // is also asked every hour, and one that shows another offset there is left to the
    // probe for each of its times.
    const std::int64_t newYear = daysFromCivil(civilFields(start).year + 1, 1, 1) * 86400;
    constexpr std::int64_t margin = 26 * 3600;
    for (std::int64_t t = std::max(start, newYear - margin);
         t <= std::min(end, newYear + margin) && !irregular; t += 3600) {
      std::int32_t offset;
      if (!offsetAt(t, offset)) return false;
      irregular = offset != before;
    }
  } else {
    // The first second with the later offset.
    std::int64_t low = start;  // has before
    std::int64_t high = end;   // has after
    while (high - low > 1) {
      const std::int64_t middle = low + (high - low) / 2;
      std::int32_t offset;
      if (!offsetAt(middle, offset)) return false;
      if (offset == before) {
        low = middle;
      } else {
        high = middle;
      }
    }
    switchAt = high;
  }
  stretches_[index] = {switchAt, before, after, true, irregular};
  return true;
}

bool LocalOffsets::learn(std::int64_t first, std::int64_t last) {
  first = std::max(first, firstCached);
  last = std::min(last, lastCached - 1);
  if (first > last) return true;
  if (!table()) return false;
  const auto from = static_cast<std::size_t>((first - firstCached) >> stretchShift);
  const auto to = static_cast<std::size_t>((last - firstCached) >> stretchShift);
  for (std::size_t index = from; index <= to; ++index) {
    if (!stretches_[index].known && !learnStretch(index)) return false;
  }
  return true;
}

bool LocalOffsets::known(std::int64_t seconds, DosDateTime& result) const {
  if (seconds < firstCached) {
    result = earliestDosDateTime();
    return true;
  }
  if (seconds >= lastCached) {
    result = latestDosDateTime();
    return true;
  }
  if (stretches_ == nullptr) return false;
  const Stretch& stretch =
      stretches_[static_cast<std::size_t>((seconds - firstCached) >> stretchShift)];
  if (!stretch.known || stretch.irregular) return false;
  const std::int32_t offset = seconds < stretch.switchAt ? stretch.before : stretch.after;
  if (offset <= -2 * 86400 || offset >= 2 * 86400) return false;
  result = dayTable().at(seconds + offset);
  return true;
}

DosDateTime LocalOffsets::dosDateTimeOf(std::int64_t seconds) {
  DosDateTime result;
  if (known(seconds, result)) return result;
  if (!table()) return direct(seconds);
  const std::size_t index = static_cast<std::size_t>((seconds - firstCached) >> stretchShift);
  if (!stretches_[index].known && !learnStretch(index)) return direct(seconds);
  if (known(seconds, result)) return result;
  return direct(seconds);
}

}  // namespace kestan
