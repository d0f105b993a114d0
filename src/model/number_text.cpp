#include "model/number_text.h"

namespace kestan {

int printNumber(DosServices& dos, std::int64_t value, int width) {
  dos.writeChar(' ');
  int inner = width - 1;
  if (value == 0) {
    for (int i = 0; i < inner; ++i) dos.writeChar(' ');
    return width < 1 ? 1 : width;
  }
  // Digits from the right, with a comma before every group of three in wide fields.
  char text[32];
  int length = 0;
  bool negative = value < 0;
  std::uint64_t magnitude = negative
                                ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(value)
                                : static_cast<std::uint64_t>(value);
  bool separators = inner > 4;
  int digits = 0;
  char reversed[32];
  while (magnitude > 0) {
    if (separators && digits > 0 && digits % 3 == 0) reversed[length++] = ',';
    reversed[length++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
    ++digits;
  }
  if (negative) reversed[length++] = '-';
  for (int i = 0; i < length; ++i) text[i] = reversed[length - 1 - i];
  for (int i = length; i < inner; ++i) dos.writeChar(' ');
  for (int i = 0; i < length; ++i) dos.writeChar(text[i]);
  return 1 + (inner > length ? inner : length);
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
