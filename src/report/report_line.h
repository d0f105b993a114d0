// The report entry of one directory: its columns as the column table lays them out, with the
// tree-drawn name in the name & tree column, and continuation lines for columns that do not
// fit where they belong and for label-form items.
#pragma once

#include "model/dir_totals.h"
#include "platform/dos_services.h"

namespace kestan {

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

}  // namespace kestan
