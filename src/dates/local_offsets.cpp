#include "dates/local_offsets.h"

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

// The DOS date of every local day from before the first cached time to after the last, so
// that a date costs a look-up: 0 for a day before 1980, noValidDate for one after 2107.
class DayTable {
 public:
  static constexpr std::int64_t firstDay = -3;  // days before firstCached's day
  DayTable() {
    const std::int64_t start = firstCached / 86400 + firstDay;
    const std::int64_t end = lastCached / 86400 + 3;
    dates_.resize(static_cast<std::size_t>(end - start));
    for (std::int64_t day = start; day < end; ++day) {
      const LocalFields fields = civilFields(day * 86400);
      DosDate date = 0;
      if (fields.year > lastYear) {
        date = noValidDate;
      } else if (fields.year >= firstYear) {
        date = packDosDate(fields.year, fields.month, fields.day);
      }
      dates_[static_cast<std::size_t>(day - start)] = date;
    }
    startSeconds_ = start * 86400;
  }
  // The DOS date and time of local seconds within the table's days.
  DosDateTime at(std::int64_t localSeconds) const {
    const auto since = static_cast<std::uint64_t>(localSeconds - startSeconds_);
    const std::uint64_t day = since / 86400;
    const auto rest = static_cast<std::uint32_t>(since - day * 86400);
    const DosDate date = dates_[static_cast<std::size_t>(day)];
    if (date == 0) return earliestDosDateTime();
    if (date == noValidDate) return latestDosDateTime();
    const std::uint32_t hour = rest / 3600;
    const std::uint32_t minute = rest / 60 % 60;
    const std::uint32_t second = rest % 60;
    return {date, static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2))};
  }

 private:
  std::vector<DosDate> dates_;
  std::int64_t startSeconds_ = 0;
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

DosDateTime LocalOffsets::dosDateTimeOf(std::int64_t seconds) {
  if (seconds < firstCached) return earliestDosDateTime();
  if (seconds >= lastCached) return latestDosDateTime();
  const std::size_t index = static_cast<std::size_t>((seconds - firstCached) >> stretchShift);
  if (stretches_.empty()) {
    stretches_.resize(static_cast<std::size_t>(((lastCached - firstCached) >> stretchShift) + 1));
  }
  Stretch& stretch = stretches_[index];
  if (!stretch.known) {
    const std::int64_t start = firstCached + (static_cast<std::int64_t>(index) << stretchShift);
    const std::int64_t end = start + stretchLength - 1;
    std::int32_t before;
    std::int32_t after;
    if (!offsetAt(start, before) || !offsetAt(end, after)) return direct(seconds);
    std::int64_t switchAt = end + 1;
    if (before != after) {
      // The first second with the later offset.
      std::int64_t low = start;  // has before
      std::int64_t high = end;   // has after
      while (high - low > 1) {
        const std::int64_t middle = low + (high - low) / 2;
        std::int32_t offset;
        if (!offsetAt(middle, offset)) return direct(seconds);
        if (offset == before) {
          low = middle;
        } else {
          high = middle;
        }
      }
      switchAt = high;
    }
    stretch = {switchAt, before, after, true};
  }
  const std::int32_t offset = seconds < stretch.switchAt ? stretch.before : stretch.after;
  if (offset <= -2 * 86400 || offset >= 2 * 86400) return direct(seconds);
  return dayTable().at(seconds + offset);
}

}  // namespace kestan
