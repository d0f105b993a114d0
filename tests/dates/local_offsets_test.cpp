// The table of a zone's offsets against the C library's own conversion: in zones with and
// without summer time, with half-hour and 45-minute offsets, with summer time suspended for a
// month, with a day skipped, with POSIX rules, for times all over the DOS range and at every
// second around each change of offset.
#include "dates/local_offsets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

namespace kestan {
namespace {

// The C library's zones are those of a POSIX machine; on Windows only the calendar arithmetic
// is tested here.
#ifndef _WIN32
bool libraryFields(std::int64_t seconds, LocalFields& fields) {
  std::time_t value = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (localtime_r(&value, &parts) == nullptr) return false;
  fields = {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
            parts.tm_hour,        parts.tm_min,     parts.tm_sec};
  return true;
}

DosDateTime libraryDate(std::int64_t seconds) {
  LocalFields fields;
  if (!libraryFields(seconds, fields)) {
    return seconds < 0 ? earliestDosDateTime() : latestDosDateTime();
  }
  return packLocalDateTime(fields.year, fields.month, fields.day, fields.hour, fields.minute,
                           fields.second);
}

std::int64_t offsetOf(std::int64_t seconds) {
  LocalFields fields;
  libraryFields(seconds, fields);
  return secondsOfFields(fields) - seconds;
}

// Sets TZ for the life of the object, and puts the old value back.
class Zone {
 public:
  explicit Zone(const char* zone) {
    const char* old = std::getenv("TZ");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~Zone() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

::testing::AssertionResult sameDate(LocalOffsets& offsets, std::int64_t seconds) {
  const DosDateTime cached = offsets.dosDateTimeOf(seconds);
  const DosDateTime library = libraryDate(seconds);
  if (cached.date == library.date && cached.time == library.time) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "at " << seconds << ": " << cached.date << "/" << cached.time << " against "
         << library.date << "/" << library.time;
}

constexpr const char* zones[] = {
    "UTC0",
    "America/New_York",
    "Europe/Berlin",
    "Australia/Lord_Howe",  // half an hour of summer time
    "Africa/Casablanca",    // summer time suspended for Ramadan
    "Africa/Cairo",
    "Asia/Gaza",
    "America/Santiago",
    "Pacific/Apia",  // 30 December 2011 skipped
    "Asia/Kathmandu",
    "Pacific/Chatham",
    "America/St_Johns",
    "Europe/Moscow",
    "EST5EDT,M3.2.0,M11.1.0",
    "XXX-3YYY,0/0,J365/25",  // summer time all year
    "ABC+11:30",
};

// 1 January 1979 and 1 January 2109: the DOS range and two days' margin around it.
constexpr std::int64_t rangeStart = 283996800;
constexpr std::int64_t rangeEnd = 4386441600;

TEST(LocalOffsetsTest, MatchesTheLibraryEverywhereInEveryZone) {
  for (const char* name : zones) {
    SCOPED_TRACE(name);
    Zone zone(name);
    LocalOffsets offsets(libraryFields);
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::int64_t> anyTime(rangeStart, rangeEnd);
    int failures = 0;
    for (int i = 0; i < 40000 && failures < 5; ++i) {
      if (!sameDate(offsets, anyTime(random))) ++failures;
    }
    // Every change of offset from 1979 to 2040, found by steps of 97 minutes, is checked at
    // each second around it.
    std::int64_t previous = offsetOf(rangeStart);
    for (std::int64_t t = rangeStart; t < 2208988800 && failures < 5; t += 97 * 60) {
      const std::int64_t now = offsetOf(t);
      if (now != previous) {
        std::int64_t low = t - 97 * 60;
        std::int64_t high = t;
        while (high - low > 1) {
          const std::int64_t middle = low + (high - low) / 2;
          (offsetOf(middle) == previous ? low : high) = middle;
        }
        for (std::int64_t s = high - 3; s <= high + 3; ++s) {
          if (!sameDate(offsets, s)) ++failures;
        }
        previous = now;
      }
      if (!sameDate(offsets, t)) ++failures;
    }
    EXPECT_EQ(failures, 0);
  }
}

TEST(LocalOffsetsTest, TheEndsOfTheRangeAndTheTableCosts) {
  Zone zone("Europe/Berlin");
  LocalOffsets offsets(libraryFields);
  struct Case {
    std::int64_t seconds;
    DosDateTime expected;
  };
  const Case cases[] = {
      {-1000000000000, earliestDosDateTime()},
      {0, earliestDosDateTime()},
      {315529200, {packDosDate(1980, 1, 1), 0}},  // 1 January 1980 00:00 in Berlin
      {315529199, earliestDosDateTime()},         // a second before
      {4354815599, {packDosDate(2107, 12, 31), (23 << 11) | (59 << 5) | 29}},
      {4354815600, latestDosDateTime()},
      {1000000000000, latestDosDateTime()},
  };
  for (const Case& c : cases) {
    const DosDateTime packed = offsets.dosDateTimeOf(c.seconds);
    EXPECT_EQ(packed.date, c.expected.date) << c.seconds;
    EXPECT_EQ(packed.time, c.expected.time) << c.seconds;
  }
  // Times close together cost the library nothing once their stretch is known.
  const std::uint64_t before = offsets.probes();
  for (std::int64_t t = 1600000000; t < 1600000000 + 86400; t += 17) offsets.dosDateTimeOf(t);
  EXPECT_LE(offsets.probes() - before, 2u);
  // Forgotten, they are asked again.
  offsets.clear();
  offsets.dosDateTimeOf(1600000000);
  EXPECT_EQ(offsets.probes() - before, 4u);
}

// A table learnt for a stretch of years answers every time in it as the conversion does,
// without the library and without changing (so threads may share it); outside the stretch,
// and in a stretch whose offset changes more than once, it says it cannot.
TEST(LocalOffsetsTest, ALearntTableAnswersAloneWithinWhatItLearnt) {
  constexpr std::int64_t from = 631152000;  // 1 January 1990
  constexpr std::int64_t to = 1735689600;   // 1 January 2025
  for (const char* name : {"Europe/Berlin", "Pacific/Apia", "XXX-3YYY,0/0,J365/25"}) {
    SCOPED_TRACE(name);
    Zone zone(name);
    LocalOffsets learnt(libraryFields);
    ASSERT_TRUE(learnt.learn(from, to));
    const LocalOffsets& shared = learnt;
    const std::uint64_t probes = learnt.probes();
    std::mt19937_64 random(11);
    std::uniform_int_distribution<std::int64_t> inside(from, to);
    int failures = 0;
    int unknown = 0;
    for (int i = 0; i < 20000 && failures < 5; ++i) {
      const std::int64_t t = inside(random);
      DosDateTime date;
      if (!shared.known(t, date)) {
        ++unknown;
        continue;
      }
      const DosDateTime library = libraryDate(t);
      if (date.date != library.date || date.time != library.time) ++failures;
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(learnt.probes(), probes);
    // Only a zone that leaves its offset around each new year keeps times for the library.
    if (std::string(name) == "XXX-3YYY,0/0,J365/25") {
      EXPECT_GT(unknown, 0);
    } else {
      EXPECT_EQ(unknown, 0);
    }
    DosDateTime date;
    EXPECT_FALSE(shared.known(to + 30 * 86400, date));
    EXPECT_FALSE(shared.known(from - 30 * 86400, date));
    // The ends of the DOS range need no table at all.
    EXPECT_TRUE(shared.known(0, date));
    EXPECT_EQ(date.date, earliestDosDateTime().date);
  }
}

#endif  // _WIN32

TEST(LocalOffsetsTest, CivilFieldsAndBack) {
  struct Case {
    std::int64_t seconds;
    LocalFields fields;
  };
  const Case cases[] = {
      {0, {1970, 1, 1, 0, 0, 0}},
      {951782400, {2000, 2, 29, 0, 0, 0}},
      {4107542399, {2100, 2, 28, 23, 59, 59}},
      {4107542400, {2100, 3, 1, 0, 0, 0}},
      {-86400, {1969, 12, 31, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const LocalFields fields = civilFields(c.seconds);
    EXPECT_EQ(fields.year, c.fields.year) << c.seconds;
    EXPECT_EQ(fields.month, c.fields.month) << c.seconds;
    EXPECT_EQ(fields.day, c.fields.day) << c.seconds;
    EXPECT_EQ(fields.hour, c.fields.hour) << c.seconds;
    EXPECT_EQ(secondsOfFields(c.fields), c.seconds);
  }
}

}  // namespace
}  // namespace kestan
