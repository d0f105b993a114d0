#include "report/pager.h"

#include <string>

#include "model/number_text.h"
#include "model/settings.h"
#include "model/text_out.h"

namespace kestan {

PagerState pager;

namespace {

constexpr char pausePrompt[] = "Hit any key for more ...";
constexpr char formFeed = '\x0C';
constexpr char carriageReturn = '\r';
// The banner's two lines stand on the first page before the report begins.
constexpr std::int16_t bannerLines = 2;

struct ColumnTitle {
  char letter;
  const char* text;
  bool rightAligned;
};

constexpr ColumnTitle columnTitles[] = {
    {'N', "", false},       {'X', "", false},    {'D', " last upd", false}, {'C', "nmbr", true},
    {'E', "exec", true},    {'B', "#big", true}, {'A', "#arc", true},       {'S', "size", true},
    {'O', "w/ohead", true}, {'H', "#hid", true}, {'Y', "#sys", true},       {'R', "#r/o", true},
};

ColumnTitle titleOf(char letter) {
  for (const ColumnTitle& title : columnTitles) {
    if (title.letter == letter) return title;
  }
  return {letter, "", false};
}

bool printerPaging() {
  return settings.pagingMode == 2;
}

// Ends a line that counts towards the page.
void endCountedLine(DosServices& dos) {
  dos.writeChar('\n');
  ++pager.lineOnPage;
}

void printPageHeader(DosServices& dos) {
  writeMargin(dos);
  if (printerPaging()) {
    writeText(dos, "Page");
    printNumber(dos, pager.pageNumber, 3);
    writeText(dos, "  ");
  }
  char stamp[17];
  formatTimestamp(dos, settings.startTime, stamp);
  writeText(dos, stamp);
  writeText(dos, "   KESTAN ");
  // The tail goes out byte for byte, whatever it holds.
  const std::string tail = dos.commandTail();
  for (char c : tail) dos.writeChar(c);
  endCountedLine(dos);
  if (printerPaging()) endCountedLine(dos);
}

void pauseScreen(DosServices& dos) {
  writeText(dos, pausePrompt);
  dos.flushOutput();
  const int key = dos.readKey();
  if (key == 'q' || key == 'Q') {
    // The reader has seen enough: the prompt is blanked out and the run ends here.
    dos.writeChar(carriageReturn);
    writeSpaces(dos, static_cast<int>(sizeof pausePrompt) - 1);
    dos.writeChar(carriageReturn);
    dos.exitProgram(0);
  }
  dos.writeChar(carriageReturn);  // what follows overwrites the prompt
  pager.lineOnPage = 0;
  printTitleLine(dos);
}

void breakPage(DosServices& dos) {
  dos.writeChar(formFeed);
  ++pager.pageNumber;
  pager.lineOnPage = 0;
  printPageHeader(dos);
  printTitleLine(dos);
}

// Writes value (taken modulo 100) as two digits with a leading zero.
void writeTwoDigits(char* out, int value) {
  value = ((value % 100) + 100) % 100;
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

void resetPager() {
  pager = PagerState{};
}

void startLine(DosServices& dos) {
  if (pager.headerPending) {
    pager.lineOnPage = bannerLines;
    pager.pageNumber = 1;
    if (settings.pagingMode != 1) printPageHeader(dos);
    pager.headerPending = false;
    printTitleLine(dos);
    return;
  }
  switch (settings.pagingMode) {
    case 1:
      ++pager.lineOnPage;
      if (pager.lineOnPage < settings.pageLength) break;
      if (dos.outputIsTerminal()) {
        pauseScreen(dos);
      } else {
        // Screens are for a terminal: into a file or a pipe the screen is only counted off,
        // and the report runs on under its one title line, as without paging.
        pager.lineOnPage = 0;
      }
      break;
    case 2:
      ++pager.lineOnPage;
      if (pager.lineOnPage >= settings.pageLength) breakPage(dos);
      break;
    default:
      break;  // no paging: lines are not counted
  }
}

bool nextLineStartsQuietly() {
  if (pager.headerPending) return false;
  if (settings.pagingMode != 1 && settings.pagingMode != 2) return true;
  return pager.lineOnPage + 1 < settings.pageLength;
}

void printTitleLine(DosServices& dos) {
  writeMargin(dos);
  // Label-form columns (width 0) have no title and come after all the others.
  for (int i = 0; i < columnTableSize; ++i) {
    const ColumnSpec& column = columnTable[i];
    if (column.letter == 'Z' || column.width == 0) break;
    const ColumnTitle title = titleOf(column.letter);
    const int width = column.width;
    int length = 0;
    while (title.text[length] != '\0') ++length;
    const int shown = length < width ? length : width;
    if (title.rightAligned) writeSpaces(dos, width - shown);
    for (int k = 0; k < shown; ++k) dos.writeChar(title.text[k]);
    if (!title.rightAligned) writeSpaces(dos, width - shown);
  }
  endCountedLine(dos);
  if (printerPaging()) endCountedLine(dos);
}

void formatTimestamp(DosServices& dos, std::int64_t time, char out[17]) {
  const LocalTime local = dos.localTime(time);
  // Every field is reduced to its range first, so the text keeps its 16 characters whatever
  // the clock conversion answers.
  writeTwoDigits(out, local.month % 100 + 1);
  out[2] = '-';
  writeTwoDigits(out + 3, local.day);
  out[5] = '-';
  writeTwoDigits(out + 6, local.year);  // years since 1900: modulo 100 it is the year's end
  out[8] = ' ';
  out[9] = ' ';
  const int hour = ((local.hour % 24) + 24) % 24;
  const int clockHour = (hour % 12 == 0) ? 12 : hour % 12;
  out[10] = clockHour >= 10 ? '1' : ' ';
  out[11] = static_cast<char>('0' + clockHour % 10);
  out[12] = ':';
  writeTwoDigits(out + 13, local.minute);
  out[15] = hour < 12 ? 'a' : 'p';
  out[16] = '\0';
}

}  // namespace kestan
