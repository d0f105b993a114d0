#include "report/report_line.h"

#include <cstdint>

#include "model/number_text.h"
#include "model/settings.h"
#include "model/text_out.h"
#include "model/tree_glyphs.h"
#include "report/pager.h"

namespace kestan {

namespace {

// Label-form items start here on their lines when the name & tree column ends this early.
constexpr int labelNearLimit = 40;
constexpr int labelIndent = 8;

enum class ColumnKind { Number, Date, Name, Blank };

struct ColumnInfo {
  char letter;
  ColumnKind kind;
  const char* label;               // label form of a number column
  std::int64_t DirTotals::*count;  // the value of a number column
};

constexpr ColumnInfo columnInfos[] = {
    {'A', ColumnKind::Number, "ARCHIVE:", &DirTotals::archiveCount},
    {'B', ColumnKind::Number, "BIG FILES:", &DirTotals::bigCount},
    {'C', ColumnKind::Number, "FILES:", &DirTotals::fileCount},
    {'D', ColumnKind::Date, "", nullptr},
    {'E', ColumnKind::Number, "EXECUTABLE:", &DirTotals::executableCount},
    {'H', ColumnKind::Number, "HIDDEN:", &DirTotals::hiddenCount},
    {'N', ColumnKind::Name, "", nullptr},
    {'O', ColumnKind::Number, "SIZE W/OHEAD:", &DirTotals::allocatedBytes},
    {'R', ColumnKind::Number, "READONLY:", &DirTotals::readOnlyCount},
    {'S', ColumnKind::Number, "TOTAL SIZE:", &DirTotals::totalBytes},
    {'X', ColumnKind::Blank, "", nullptr},
    {'Y', ColumnKind::Number, "SYSTEM:", &DirTotals::systemCount},
};

// A letter outside the table shows as blank spacing.
ColumnInfo infoOf(char letter) {
  for (const ColumnInfo& info : columnInfos) {
    if (info.letter == letter) return info;
  }
  return {letter, ColumnKind::Blank, "", nullptr};
}

int labelColumnStart() {
  const int nameEnd = settings.nameColumnPos + settings.nameColumnWidth;
  return nameEnd < labelNearLimit ? nameEnd + labelIndent : labelIndent;
}

// The state of one entry while it is written. Nothing of a line is kept: every character
// goes out as soon as it is decided.
struct EntryWriter {
  DosServices& dos;
  const char* displayText;
  bool hasSubdirs;
  int storedNameAt;
  int linePos = 0;    // characters on the current line after the margin
  int columnEnd = 0;  // where the current column ends, counted like linePos
  bool namePrinted = false;

  void writeChar(char c) {
    dos.writeChar(c);
    ++linePos;
  }
  void writeText(const char* text) { linePos += kestan::writeText(dos, text); }
  void padTo(int position) {
    while (linePos < position) writeChar(' ');
  }
  void writeNameColumn() {
    linePos += printNameColumn(dos, namePrinted, displayText, hasSubdirs, storedNameAt);
  }

  void beginLine() {
    startLine(dos);
    writeMargin(dos);
    linePos = 0;
  }

  // Ends the current line, first putting the name & tree column in its place when the line
  // has not yet reached it.
  void endLine() {
    if (linePos <= settings.nameColumnPos) {
      padTo(settings.nameColumnPos);
      writeNameColumn();
    }
    dos.writeChar('\n');
  }

  // Moves to a continuation line on which a column of the given width resumes: a label-form
  // item at the label start, a fixed-width column where it stands on an ordinary line.
  void continueLine(int width) {
    endLine();
    beginLine();
    if (width == 0) columnEnd = labelColumnStart();
    if (settings.nameColumnPos < columnEnd) {
      padTo(settings.nameColumnPos);
      writeNameColumn();
    }
    padTo(columnEnd);
  }

  void writeColumn(const ColumnSpec& column, const DirTotals& totals) {
    const ColumnInfo info = infoOf(column.letter);
    const int width = column.width;
    std::int64_t value = 0;
    if (info.kind == ColumnKind::Number) value = totals.*info.count;

    // A label-form number with something to show gets a line of its own; a fixed-width column
    // gets one when the column before it ran past its end. Zero-width date, name and blank
    // columns have no value to go by and stay on the current line.
    const bool startsContinuation =
        width == 0 ? (info.kind == ColumnKind::Number && value != 0) : linePos > columnEnd;
    if (startsContinuation) continueLine(width);

    switch (info.kind) {
      case ColumnKind::Number:
        if (width != 0) {
          columnEnd += width;
          linePos += printNumber(dos, value, width);
        } else if (value != 0) {
          writeChar(' ');
          writeText(info.label);
          linePos += printNumber(dos, value, 1);
        }
        break;
      case ColumnKind::Name:
        columnEnd += width;
        writeNameColumn();
        padTo(columnEnd);
        break;
      case ColumnKind::Date: {
        columnEnd += width;
        char date[9];
        formatDosDate(totals.latestDate, date);
        writeChar(' ');
        writeText(date);
        padTo(columnEnd);
        break;
      }
      case ColumnKind::Blank:
        columnEnd += width;
        writeChar(' ');
        padTo(columnEnd);
        break;
    }
  }
};

bool carriesVertical(char c) {
  return c == treeVertical || c == treeTee || c == treeDownRight;
}

bool showsAsBlank(char c) {
  return c == ' ' || c == treeCorner || c == treeHorizontal;
}

}  // namespace

int printNameColumn(DosServices& dos, bool& namePrinted, const char* displayText, bool hasSubdirs,
                    int storedNameAt) {
  if (displayText == nullptr) displayText = "";
  int written = 0;
  if (!namePrinted) {
    namePrinted = true;
    if (storedNameAt < 0) return writeText(dos, displayText);
    for (int i = 0; i < storedNameAt && displayText[i] != '\0'; ++i) {
      dos.writeChar(displayText[i]);
      ++written;
    }
    return written + dos.writeUnicode(displayText + written);
  }
  // The tree prefix ends at the name's first character, or where the stored name begins.
  for (const char* p = displayText; *p != '\0'; ++p) {
    if (storedNameAt >= 0 && p - displayText >= storedNameAt) break;
    const char c = *p;
    if (carriesVertical(c)) {
      dos.writeChar(treeVertical);
    } else if (showsAsBlank(c)) {
      dos.writeChar(' ');
    } else {
      break;
    }
    ++written;
  }
  if (hasSubdirs) {
    dos.writeChar(treeVertical);
    ++written;
  }
  return written;
}

void printReportLine(DosServices& dos, const char* displayText, const DirTotals& totals,
                     int storedNameAt) {
  EntryWriter entry{dos, displayText, totals.hasSubdirs != 0, storedNameAt};
  entry.beginLine();
  for (int i = 0; i < columnTableSize && columnTable[i].letter != 'Z'; ++i) {
    entry.writeColumn(columnTable[i], totals);
  }
  entry.endLine();
}

}  // namespace kestan
