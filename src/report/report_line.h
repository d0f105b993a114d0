// The report entry of one directory: its columns as the column table lays them out, with the
// tree-drawn name in the name & tree column, and continuation lines for columns that do not
// fit where they belong and for label-form items.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "model/dir_totals.h"
#include "platform/dos_services.h"

namespace kestan {

// The character set the report lines go out in, learnt from the services once: the code page
// 437 bytes of the tree and of DOS names go out as they are, or, on an output that shows UTF-8,
// in their UTF-8 forms, converted here so that the channel copies each line as it stands.
class LineCharset {
 public:
  explicit LineCharset(DosServices& dos);
  bool utf8() const { return utf8_; }
  // The output's form of count code page 437 bytes into out, which has room for 3 * count + 1
  // bytes (one byte past the form may be written). Returns the bytes of the form.
  std::size_t convert(const char* text, std::size_t count, char* out) const;
  // The output's form of one code page 437 byte: its bytes, padded to four, and how many of
  // them it has.
  struct Form {
    char bytes[4];
    std::uint8_t length;
  };
  const Form& formOf(char c) const { return forms_[static_cast<unsigned char>(c)]; }
  // The output's form of one code page 437 byte into out, which has room for 4 bytes (up to
  // three past the form may be written). Returns the bytes of the form.
  std::size_t convert(char c, char* out) const {
    const Form& form = formOf(c);
    std::memcpy(out, form.bytes, 4);
    return form.length;
  }

 private:
  bool utf8_ = false;
  std::array<Form, 256> forms_{};
};

// Writes the name & tree column. The first time for an entry (namePrinted false) it writes
// the whole display text and sets namePrinted; afterwards it writes the tree continuation:
// the tree prefix with each vertical-carrying byte (0xB3, 0xC3, 0xDA) as 0xB3 and the others
// (blank, 0xC0, 0xC4) as blanks, then one more 0xB3 when hasSubdirs is true, under the first
// character of the name. Returns the characters written. A null text is taken as empty.
// storedNameAt, when not negative, is where a stored name in UTF-8 begins in displayText (after
// the tree prefix): it goes out through writeUnicode, and the tree prefix ends there.
int printNameColumn(DosServices& dos, bool& namePrinted, const char* displayText, bool hasSubdirs,
                    int storedNameAt = -1);

// Writes the whole report entry of one directory: one or more complete lines, each started
// with startLine and the left margin and ended with a newline. storedNameAt as for
// printNameColumn. With before (a comparison with a baseline), every figure column shows the
// signed change from before to totals ("+1,024", "-3", blank when unchanged), and the date
// column the latest date when it changed, else blanks.
void printReportLine(DosServices& dos, const char* displayText, const DirTotals& totals,
                     int storedNameAt = -1, const DirTotals* before = nullptr);
// The same in the character set that charset learnt from dos, which is then not asked again.
void printReportLine(DosServices& dos, const LineCharset& charset, const char* displayText,
                     const DirTotals& totals, int storedNameAt = -1,
                     const DirTotals* before = nullptr);

}  // namespace kestan
