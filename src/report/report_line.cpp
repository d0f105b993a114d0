#include "report/report_line.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include "model/number_text.h"
#include "model/settings.h"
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

// The place in columnInfos of each letter, or -1.
constexpr auto columnPlaces = [] {
  std::array<signed char, 256> places{};
  places.fill(-1);
  for (std::size_t i = 0; i < std::size(columnInfos); ++i) {
    places[static_cast<unsigned char>(columnInfos[i].letter)] = static_cast<signed char>(i);
  }
  return places;
}();

// A letter outside the table shows as blank spacing.
ColumnInfo infoOf(char letter) {
  const int place = columnPlaces[static_cast<unsigned char>(letter)];
  if (place >= 0) return columnInfos[place];
  return {letter, ColumnKind::Blank, "", nullptr};
}

int labelColumnStart() {
  const int nameEnd = settings.nameColumnPos + settings.nameColumnWidth;
  return nameEnd < labelNearLimit ? nameEnd + labelIndent : labelIndent;
}

// The bytes of one line on their way out: gathered here and handed to the output channel a
// line at a time (earlier when a very wide line fills the buffer), in the order written.
class LineBuffer {
 public:
  explicit LineBuffer(DosServices& dos) : dos_(dos) {}
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() { flush(); }

  void put(char c) {
    if (used_ == sizeof text_) flush();
    text_[used_++] = c;
  }
  void put(const char* bytes, std::size_t count) {
    if (used_ + count > sizeof text_) {
      flush();
      if (count > sizeof text_) {
        dos_.writeBytes(bytes, count);
        return;
      }
    }
    std::memcpy(text_ + used_, bytes, count);
    used_ += count;
  }
  void blanks(int count) {
    while (count > 0) {
      if (used_ == sizeof text_) flush();
      const std::size_t room = sizeof text_ - used_;
      const std::size_t step = static_cast<std::size_t>(count) < room ? count : room;
      std::memset(text_ + used_, ' ', step);
      used_ += step;
      count -= static_cast<int>(step);
    }
  }
  // Room for n more bytes in one piece (n at most the buffer's size).
  char* reserve(std::size_t n) {
    if (used_ + n > sizeof text_) flush();
    return text_ + used_;
  }
  void commit(std::size_t n) { used_ += n; }
  void flush() {
    if (used_ != 0) dos_.writeBytes(text_, used_);
    used_ = 0;
  }
  // A UTF-8 text through DosServices::writeUnicode, after what is buffered.
  int writeUnicode(const char* text) {
    flush();
    return dos_.writeUnicode(text);
  }

 private:
  DosServices& dos_;
  char text_[512];
  std::size_t used_ = 0;
};

// The name & tree column into out, as printNameColumn writes it.
int putNameColumn(LineBuffer& out, bool& namePrinted, const char* displayText, bool hasSubdirs,
                  int storedNameAt);

// The state of one entry while it is written. Nothing of an entry is kept beyond its line:
// each line goes out as soon as it is finished.
// The change of one figure since a baseline, held to the 64-bit range.
std::int64_t changeOf(std::int64_t now, std::int64_t before) {
  std::int64_t change = 0;
  if (__builtin_sub_overflow(now, before, &change)) {
    return now > before ? INT64_MAX : INT64_MIN;
  }
  return change;
}

struct EntryWriter {
  DosServices& dos;
  const char* displayText;
  bool hasSubdirs;
  int storedNameAt;
  const DirTotals* before;  // set when the figures are changes since a baseline
  LineBuffer out{dos};
  int linePos = 0;    // characters on the current line after the margin
  int columnEnd = 0;  // where the current column ends, counted like linePos
  bool namePrinted = false;

  void writeChar(char c) {
    out.put(c);
    ++linePos;
  }
  void writeText(const char* text) {
    const std::size_t length = std::strlen(text);
    out.put(text, length);
    linePos += static_cast<int>(length);
  }
  void padTo(int position) {
    if (linePos < position) {
      out.blanks(position - linePos);
      linePos = position;
    }
  }
  void writeNameColumn() {
    linePos += putNameColumn(out, namePrinted, displayText, hasSubdirs, storedNameAt);
  }
  void writeNumber(std::int64_t value, int width) {
    if (before != nullptr && value > 0) {
      // A growth carries its sign, in the blank before its digits, or ahead of them when the
      // field has no blank to spare.
      std::string text(static_cast<std::size_t>(width > 0 ? width : 1) + 32, ' ');
      int length = formatNumber(text.data(), value, width);
      text.resize(static_cast<std::size_t>(length));
      const std::size_t first = text.find_first_not_of(' ');
      if (first >= 2) {
        text[first - 1] = '+';
      } else {
        text.insert(first, "+");
        if (first == 0) text.insert(0, " ");
        length = static_cast<int>(text.size());
      }
      out.put(text.data(), text.size());
      linePos += length;
      return;
    }
    if (width > 64) {
      out.flush();
      linePos += printNumber(dos, value, width);
      return;
    }
    char* at = out.reserve(64);
    const int length = formatNumber(at, value, width);
    out.commit(static_cast<std::size_t>(length));
    linePos += length;
  }

  void beginLine() {
    // What the pager writes first (a page header, a pause) goes straight to the channel, after
    // the lines before it; the lines of one entry otherwise go out together.
    if (!nextLineStartsQuietly()) out.flush();
    startLine(dos);
    out.blanks(settings.leftMargin);
    linePos = 0;
  }

  // Ends the current line, first putting the name & tree column in its place when the line
  // has not yet reached it.
  void endLine() {
    if (linePos <= settings.nameColumnPos) {
      padTo(settings.nameColumnPos);
      writeNameColumn();
    }
    out.put('\n');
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
    if (info.kind == ColumnKind::Number) {
      value = before != nullptr ? changeOf(totals.*info.count, before->*info.count)
                                : totals.*info.count;
    }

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
          writeNumber(value, width);
        } else if (value != 0) {
          writeChar(' ');
          writeText(info.label);
          writeNumber(value, 1);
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
        if (before != nullptr &&
            (totals.latestDate == before->latestDate || totals.latestDate == 0)) {
          writeText("        ");
        } else {
          writeText(date);
        }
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

int putNameColumn(LineBuffer& out, bool& namePrinted, const char* displayText, bool hasSubdirs,
                  int storedNameAt) {
  if (displayText == nullptr) displayText = "";
  if (!namePrinted) {
    namePrinted = true;
    const std::size_t length = std::strlen(displayText);
    if (storedNameAt < 0 || static_cast<std::size_t>(storedNameAt) > length) {
      out.put(displayText, length);
      return static_cast<int>(length);
    }
    // The tree prefix, then the stored name in the output's own character set.
    out.put(displayText, static_cast<std::size_t>(storedNameAt));
    out.flush();
    return storedNameAt + out.writeUnicode(displayText + storedNameAt);
  }
  int written = 0;
  // The tree prefix ends at the name's first character, or where a stored name begins.
  for (const char* p = displayText; *p != '\0'; ++p) {
    if (storedNameAt >= 0 && p - displayText >= storedNameAt) break;
    const char c = *p;
    if (carriesVertical(c)) {
      out.put(treeVertical);
    } else if (showsAsBlank(c)) {
      out.put(' ');
    } else {
      break;
    }
    ++written;
  }
  if (hasSubdirs) {
    out.put(treeVertical);
    ++written;
  }
  return written;
}

}  // namespace

int printNameColumn(DosServices& dos, bool& namePrinted, const char* displayText, bool hasSubdirs,
                    int storedNameAt) {
  LineBuffer out(dos);
  return putNameColumn(out, namePrinted, displayText, hasSubdirs, storedNameAt);
}

void printReportLine(DosServices& dos, const char* displayText, const DirTotals& totals,
                     int storedNameAt, const DirTotals* before) {
  EntryWriter entry{dos, displayText, totals.hasSubdirs != 0, storedNameAt, before};
  entry.beginLine();
  for (int i = 0; i < columnTableSize && columnTable[i].letter != 'Z'; ++i) {
    entry.writeColumn(columnTable[i], totals);
  }
  entry.endLine();
}

}  // namespace kestan
