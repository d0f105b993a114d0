// The pager: every report line passes through startLine, which counts the lines, writes the
// page header and the column title line, pauses a full screen until a key is pressed, or
// ejects a printer page and starts the next one with a numbered header.
#pragma once

#include <cstdint>

#include "platform/dos_services.h"

namespace kestan {

// The process-wide state of the pager.
struct PagerState {
  bool headerPending = true;    // no line has been started yet
  std::int16_t lineOnPage = 0;  // lines already on the current page or screen
  std::int32_t pageNumber = 0;  // the current printer page; 1 from the first line on
};

extern PagerState pager;

// Puts the pager back to its state before the first line of a run.
void resetPager();

// Called before each physical line of the report. Writes nothing of the caller's line: the
// caller then writes leftMargin blanks, its text and a newline.
void startLine(DosServices& dos);

// Whether the next startLine writes nothing: the page header is out and that line neither
// fills a screen nor ends a printer page.
bool nextLineStartsQuietly();

// Writes the column title line (margin, one title per fixed-width column, newline) and counts
// it; with printer paging a blank line follows.
void printTitleLine(DosServices& dos);

// The local date and time of time as "mm-dd-yy hh:mmx": month, day and the year's last two
// digits with leading zeros, two blanks, the hour on the 12-hour clock right-justified in two
// characters, the minutes, and "a" or "p". Always 16 characters and the terminator.
void formatTimestamp(DosServices& dos, std::int64_t time, char out[17]);

}  // namespace kestan
