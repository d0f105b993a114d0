// The text of numbers and dates in the report.
#pragma once

#include <cstdint>

#include "dates/dos_date.h"
#include "platform/dos_services.h"

namespace kestan {

// Writes value right-justified in a field of width characters: one blank, then the number
// (blanks only for 0), with thousands commas in fields of width 6 or more. A number wider
// than its field is not cut: the field grows. Returns the characters written.
int printNumber(DosServices& dos, std::int64_t value, int width);
// The same text into out, which holds at least max(width, 28) bytes; no terminator is written.
int formatNumber(char* out, std::int64_t value, int width);

// The date as mm-dd-yy: month and day with leading zeros, the year as its last two digits.
// The date 0 gives 00-00-80. Always 8 characters; out must hold 9 bytes.
void formatDosDate(DosDate date, char out[9]);

}  // namespace kestan
