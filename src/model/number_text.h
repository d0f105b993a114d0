// The text of numbers and dates in the report.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dates/dos_date.h"
#include "platform/dos_services.h"

namespace kestan {

// Writes value right-justified in a field of width characters: one blank, then the number
// (blanks only for 0), with thousands commas in fields of width 6 or more. A number wider
// than its field is not cut: the field grows. Returns the characters written.
int printNumber(DosServices& dos, std::int64_t value, int width);
// The same text into out, which holds at least max(width, 28) bytes; no terminator is written.
int formatNumber(char* out, std::int64_t value, int width);

// The number's own text, as formatNumber puts it after its blanks (digits, commas when
// separators, a leading "-" for a negative value; "0" for 0), written to end just before end.
// Returns where it begins. Besides the text only the byte just before it may be written.
// Inline: a report writes several for every line.
inline constexpr int numberTextRoom = 32;  // more than the longest text and that byte
char* numberTextBefore(char* end, std::int64_t value, bool separators);
// The length of that text.
std::size_t numberTextLength(std::int64_t value, bool separators);

namespace numberTables {

// Every number below 1,000 as a comma and its three digits, leading zeros included:
// ",000,001,002...,999". A group goes out as one four-byte copy, its comma kept in wide fields
// and overwritten by the next group's digits otherwise.
inline constexpr auto commaGroups = [] {
  std::array<char, 4000> table{};
  for (int i = 0; i < 1000; ++i) {
    table[4 * i] = ',';
    table[4 * i + 1] = static_cast<char>('0' + i / 100);
    table[4 * i + 2] = static_cast<char>('0' + i / 10 % 10);
    table[4 * i + 3] = static_cast<char>('0' + i % 10);
  }
  return table;
}();

inline constexpr std::uint64_t powersOfTen[] = {1ull,
                                                10ull,
                                                100ull,
                                                1000ull,
                                                10000ull,
                                                100000ull,
                                                1000000ull,
                                                10000000ull,
                                                100000000ull,
                                                1000000000ull,
                                                10000000000ull,
                                                100000000000ull,
                                                1000000000000ull,
                                                10000000000000ull,
                                                100000000000000ull,
                                                1000000000000000ull,
                                                10000000000000000ull,
                                                100000000000000000ull,
                                                1000000000000000000ull,
                                                10000000000000000000ull};

inline std::uint64_t magnitudeOf(std::int64_t value) {
  return value < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(value)
                   : static_cast<std::uint64_t>(value);
}

}  // namespace numberTables

inline char* numberTextBefore(char* end, std::int64_t value, bool separators) {
  using numberTables::commaGroups;
  std::uint64_t magnitude = numberTables::magnitudeOf(value);
  // Groups of three from the right; each copy also writes the byte before its digits, which
  // the next group or the sign overwrites, or which stays outside the text.
  const std::size_t groupStep = separators ? 4 : 3;
  char* p = end;
  while (magnitude >= 1000) {
    const std::uint64_t rest = magnitude / 1000;
    const auto group = static_cast<std::size_t>(magnitude - rest * 1000);
    std::memcpy(p - 4, &commaGroups[4 * group], 4);
    p -= groupStep;
    magnitude = rest;
  }
  // The leading group, 0 to 999, without its leading zeros.
  const auto lead = static_cast<std::size_t>(magnitude);
  if (lead >= 100) {
    std::memcpy(p - 4, &commaGroups[4 * lead], 4);
    p -= 3;
  } else if (lead >= 10) {
    std::memcpy(p - 2, &commaGroups[4 * lead + 2], 2);
    p -= 2;
  } else {
    *--p = static_cast<char>('0' + lead);
  }
  if (value < 0) *--p = '-';
  return p;
}

inline std::size_t numberTextLength(std::int64_t value, bool separators) {
  const std::uint64_t magnitude = numberTables::magnitudeOf(value);
  // The digits from the highest bit set (about 1233/4096 of a decimal digit a bit), one more
  // when the magnitude reaches the next power of ten.
  const int bits = 64 - __builtin_clzll(magnitude | 1);
  std::size_t digits = static_cast<std::size_t>((bits * 1233) >> 12);
  digits += (magnitude | 1) >= numberTables::powersOfTen[digits] ? 1 : 0;
  return digits + (separators ? (digits - 1) / 3 : 0) + (value < 0 ? 1 : 0);
}

// The date as mm-dd-yy: month and day with leading zeros, the year as its last two digits.
// The date 0 gives 00-00-80. Always 8 characters; out must hold 9 bytes.
void formatDosDate(DosDate date, char out[9]);

}  // namespace kestan
