// A machine's local clock as offsets from UTC, remembered per stretch of time, so that turning
// a file's time into a DOS date costs a table look-up and some arithmetic instead of a call to
// the machine's calendar conversion. The conversion itself (the probe) stays the authority:
// every offset remembered is one it gave.
//
// Time is cut into stretches of 2^19 seconds (about six days). A stretch is asked of the probe
// at its first and its last second; when both give the same offset, the whole stretch has it.
// When they differ, the second at which the offset changes is found by halving, and the
// stretch has one offset before it and the other from it on. This holds as long as a zone
// changes its offset at most once in six days, as every zone of the time-zone database does;
// around a new year, where a rule of the year can change it twice within hours, the stretch
// is also asked every hour (see dosDateTimeOf).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "dates/dos_date.h"

namespace kestan {

// A calendar time on a local clock: the full year, month 1-12, day 1-31, hour 0-23, minute
// 0-59, second 0-60.
struct LocalFields {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The local calendar time of seconds since 1970 (UTC), or false when it cannot be had.
using LocalProbe = bool (*)(std::int64_t seconds, LocalFields& fields);

// The calendar time of a count of seconds since 1970 on a clock without offset.
LocalFields civilFields(std::int64_t seconds);
// The seconds since 1970 of a calendar time on a clock without offset.
std::int64_t secondsOfFields(const LocalFields& fields);

class LocalOffsets {
 public:
  explicit LocalOffsets(LocalProbe probe) : probe_(probe) {}

  // The packed DOS date and time of seconds on the local clock, held to 1 January 1980
  // through 31 December 2107: what packLocalDateTime gives for the probe's answer (the
  // earliest time for an answer the probe cannot give below 0, the latest above).
  DosDateTime dosDateTimeOf(std::int64_t seconds);
  // Forgets every offset (after the zone changed).
  void clear() { stretches_.reset(); }

  // Asks the probe for every stretch from the one holding first to the one holding last, so
  // that known() answers times in them without it. False when the probe could not tell one
  // (what it told is kept) or there is no memory for the table.
  bool learn(std::int64_t first, std::int64_t last);
  // What dosDateTimeOf gives for seconds, from what was learnt alone: false when the answer
  // needs the probe (a stretch not learnt, one whose offset changes more than once, an offset
  // of two days or more). Never changes the table, so threads may share a table no one learns
  // into any more.
  bool known(std::int64_t seconds, DosDateTime& result) const;

  // Probe calls so far, for tests.
  std::uint64_t probes() const { return probes_; }

 private:
  struct Stretch {
    std::int64_t switchAt;  // the first second of offsets[1]
    std::int32_t before;
    std::int32_t after;
    bool known;
    bool irregular;  // its offset changes more than once: every time goes to the probe
  };
  bool offsetAt(std::int64_t seconds, std::int32_t& offset);
  DosDateTime direct(std::int64_t seconds);
  // The table, made on first use; false without memory for it.
  bool table();
  // Asks the probe for the stretch at index; false when it cannot tell.
  bool learnStretch(std::size_t index);

  LocalProbe probe_;
  // One per stretch from firstCached to lastCached, zeroed (not known) by calloc, whose pages
  // of a table this large stay untouched until a stretch in them is asked: a thread's table
  // costs memory for the years its times fall in only.
  struct Free {
    void operator()(Stretch* stretches) const { std::free(stretches); }
  };
  std::unique_ptr<Stretch[], Free> stretches_;
  std::uint64_t probes_ = 0;
};

}  // namespace kestan
