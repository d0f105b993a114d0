#include "model/number_text.h"

#include <array>
#include <cstring>

namespace kestan {

namespace {

// The three digits of every number below 1,000, leading zeros included: "000001002...999".
constexpr auto threeDigits = [] {
  std::array<char, 3000> table{};
  for (int i = 0; i < 1000; ++i) {
    table[3 * i] = static_cast<char>('0' + i / 100);
    table[3 * i + 1] = static_cast<char>('0' + i / 10 % 10);
    table[3 * i + 2] = static_cast<char>('0' + i % 10);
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
  // Digits from the right a group of three at a time, with a comma before every group in
  // wide fields.
  bool negative = value < 0;
  std::uint64_t magnitude = negative
                                ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(value)
                                : static_cast<std::uint64_t>(value);
  const bool separators = inner > 4;
  char digits[32];
  char* const end = digits + sizeof digits;
  char* p = end;
  while (magnitude >= 1000) {
    const std::uint64_t rest = magnitude / 1000;
    const auto group = static_cast<std::size_t>(magnitude - rest * 1000);
    p -= 3;
    std::memcpy(p, &threeDigits[3 * group], 3);
    if (separators) *--p = ',';
    magnitude = rest;
  }
  // The leading group, 1 to 999, without its leading zeros.
  const auto lead = static_cast<std::size_t>(magnitude);
  const std::size_t leadDigits = lead >= 100 ? 3 : (lead >= 10 ? 2 : 1);
  p -= leadDigits;
  std::memcpy(p, &threeDigits[3 * lead + 3 - leadDigits], leadDigits);
  if (negative) *--p = '-';
  const int length = static_cast<int>(end - p);
  int at = 1;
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
  int month = dosDateMonth(date);
  int day = dosDateDay(date);
  int year = ((date >> 9) + 80) % 100;
  out[0] = static_cast<char>('0' + month / 10);
  out[1] = static_cast<char>('0' + month % 10);
  out[2] = '-';
  out[3] = static_cast<char>('0' + day / 10);
  out[4] = static_cast<char>('0' + day % 10);
  out[5] = '-';
  out[6] = static_cast<char>('0' + year / 10);
  out[7] = static_cast<char>('0' + year % 10);
  out[8] = '\0';
}

}  // namespace kestan
