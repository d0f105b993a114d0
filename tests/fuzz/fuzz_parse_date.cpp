// Fuzz target: the -CB and -CS date argument, with any text and any clock.
//
// Input: five bytes of clock (seconds since 1970, low byte first, taken modulo 2^33: 1970 to
// 2242, so that clocks set before 1980 and after 2107 are tried too), one signed byte of local
// offset from UTC in quarter hours, then the text up to the first NUL or the end.
//
// Besides the sanitizers' findings, the target stops on a result that is neither "no valid
// date" nor a date the rest of the program can print: a month of 1 to 12 and a day of 1 to 31
// (or day 0, the documented answer of the days-back form for day number 0), and on a result
// that changes when the same text is parsed again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dates/dos_date.h"
#include "run/option_parser.h"
#include "support/memory_volume.h"

namespace {

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_parse_date: %s\n", what);
  std::abort();
}

bool onlyDigits(const std::string& text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  std::int64_t now = 0;
  for (int i = 4; i >= 0; --i) now = (now << 8) | data[i];
  now &= (std::int64_t{1} << 33) - 1;
  const int quarterHours = static_cast<int>(static_cast<std::int8_t>(data[5]));
  const char* textStart = reinterpret_cast<const char*>(data + 6);
  const std::string text(textStart, size - 6);  // c_str() ends it at the first NUL

  kestan::testing::MemoryVolume dos;
  dos.now = now;
  dos.utcOffsetSeconds = static_cast<std::int64_t>(quarterHours) * 15 * 60;
  const kestan::CalendarDay today = kestan::todayOf(dos, now);
  const kestan::DosDate date = kestan::parseDateArg(text.c_str(), today);
  require(kestan::parseDateArg(text.c_str(), today) == date, "a second parse differs");
  if (date == kestan::noValidDate) return 0;

  const int month = kestan::dosDateMonth(date);
  const int day = kestan::dosDateDay(date);
  require(month >= 1 && month <= 12, "month out of range");
  const std::string asC(text.c_str());
  require(day >= 1 || (day == 0 && onlyDigits(asC)), "day 0 from a written date");
  return 0;
}
