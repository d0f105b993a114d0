/*
 * Lays out numbers and dates as report text. formatNumber builds a field in the caller's buffer
 * around the digits numberTextBefore produces, and printNumber sends such a field to DosServices.
 * formatDosDate takes its digits from a table of pairs instead.
 */
#include "model/number_text.h"

#include <array>
#include <cstring>

namespace kestan {

namespace {

// The two digits of every number below 100: "000102...99".
constexpr auto twoDigits = [] {
  std::array<char, 200> table{};
  for (int i = 0; i < 100; ++i) {
    table[2 * i] = static_cast<char>('0' + i / 10);
    table[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return table;
}();

}  // namespace

int formatNumber(char* out, std::int64_t value, int width) {
  out[0] = ' ';
  const int inner = width - 1;
  if (value == 0) {
    if (inner > 0) std::memset(out + 1, ' ', static_cast<std::size_t>(inner));
    return width < 1 ? 1 : width;
  }
  char digits[numberTextRoom];
  char* const end = digits + sizeof digits;
  const char* p = numberTextBefore(end, value, inner > 4);
  const int length = static_cast<int>(end - p);
  int at = 1;
  // 1234 in width 8 has inner 7 and the text "1,234", so two blanks join the first one and 8 is
  // returned; in width 3 nothing is padded and 5 is returned.
  if (inner > length) {
    std::memset(out + at, ' ', static_cast<std::size_t>(inner - length));
    at += inner - length;
  }
  std::memcpy(out + at, p, static_cast<std::size_t>(length));
  return at + length;
}

int printNumber(DosServices& dos, std::int64_t value, int width) {
  // A field wider than the buffer begins with blanks only: those beyond it go out first.
  char text[64];
  int written = 0;
  // Width 100 sends 32 blanks, then 5, leaving a field of 63 that fits text and is still wide
  // enough for commas.
  while (width > static_cast<int>(sizeof text) - 1) {
    const int blanks = width - (static_cast<int>(sizeof text) - 1);
    const int step = blanks < 32 ? blanks : 32;
    dos.writeBytes("                                ", static_cast<std::size_t>(step));
    written += step;
    width -= step;
  }
  const int length = formatNumber(text, value, width);
  dos.writeBytes(text, static_cast<std::size_t>(length));
  return written + length;
}

void formatDosDate(DosDate date, char out[9]) {
  // The remainders keep every index inside the table, even for noValidDate, which comes out as
  // 15-31-07.
  const int month = dosDateMonth(date) % 100;
  const int day = dosDateDay(date) % 100;
  const int year = ((date >> 9) + 80) % 100;
  std::memcpy(out, &twoDigits[2 * static_cast<std::size_t>(month)], 2);
  out[2] = '-';
  std::memcpy(out + 3, &twoDigits[2 * static_cast<std::size_t>(day)], 2);
  out[5] = '-';
  std::memcpy(out + 6, &twoDigits[2 * static_cast<std::size_t>(year)], 2);
  out[8] = '\0';
}

}  // namespace kestan
