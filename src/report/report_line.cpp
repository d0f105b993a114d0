#include "report/report_line.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "model/number_text.h"
#include "model/settings.h"
#include "model/tree_glyphs.h"
#include "platform/cp437.h"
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
  std::string_view label;          // label form of a number column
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
constexpr ColumnInfo unknownColumn = {' ', ColumnKind::Blank, "", nullptr};

const ColumnInfo& infoOf(char letter) {
  const int place = columnPlaces[static_cast<unsigned char>(letter)];
  return place >= 0 ? columnInfos[place] : unknownColumn;
}

int labelColumnStart() {
  const int nameEnd = settings.nameColumnPos + settings.nameColumnWidth;
  return nameEnd < labelNearLimit ? nameEnd + labelIndent : labelIndent;
}

// What each byte of a tree prefix continues as on the lines below it: a vertical line under
// the bytes that carry one (0xB3, 0xC3, 0xDA), a blank under the others (blank, 0xC0, 0xC4);
// any other byte is the name's first and ends the prefix.
enum class TreeBelow : std::uint8_t { EndsPrefix, Blank, Vertical };
constexpr auto treeBelow = [] {
  std::array<TreeBelow, 256> table{};
  for (char c : {treeVertical, treeTee, treeDownRight}) {
    table[static_cast<unsigned char>(c)] = TreeBelow::Vertical;
  }
  for (char c : {' ', treeCorner, treeHorizontal}) {
    table[static_cast<unsigned char>(c)] = TreeBelow::Blank;
  }
  return table;
}();

TreeBelow belowOf(char c) {
  return treeBelow[static_cast<unsigned char>(c)];
}

// The bytes of an entry's lines on their way out, already in the output's character set:
// gathered here and handed to the channel in one piece (earlier when very wide lines fill the
// buffer, or when the pager writes between two lines), in the order written. Past what is
// written the buffer holds blanks up to blankEnd_, so that padding and blank fields cost no
// writes of their own.
class LineBuffer {
 public:
  LineBuffer(DosServices& dos, const LineCharset& charset) : dos_(dos), charset_(charset) {}
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() { flush(); }

  const LineCharset& charset() const { return charset_; }

  // ASCII bytes, the same in every character set.
  void put(char c) {
    if (used_ == sizeof text_) flush();
    text_[used_++] = c;
  }
  void put(const char* bytes, std::size_t count) {
    if (used_ + count > sizeof text_) {
      flush();
      if (count > sizeof text_) {
        dos_.writeConverted(bytes, count);
        return;
      }
    }
    std::memcpy(text_ + used_, bytes, count);
    used_ += count;
  }
  // Code page 437 bytes, in the output's form.
  void putCp437(const char* bytes, std::size_t count) {
    if (!charset_.utf8()) {
      put(bytes, count);
      return;
    }
    constexpr std::size_t piece = (sizeof text_ - 1) / 3;
    while (count > 0) {
      const std::size_t step = count < piece ? count : piece;
      if (used_ + 3 * step + 1 > sizeof text_) flush();
      used_ += charset_.convert(bytes, step, text_ + used_);
      keepBlanksAhead();
      bytes += step;
      count -= step;
    }
  }
  void putCp437(char c) {
    if (used_ + 4 > sizeof text_) flush();
    used_ += charset_.convert(c, text_ + used_);
    keepBlanksAhead();
  }
  // The continuation of count bytes of tree prefix: a vertical line under each byte that
  // carries one, blanks under the others, then one more vertical line when more follows.
  void putTreeContinuation(const char* prefix, std::size_t count, bool more) {
    const std::size_t longest = 3 * (count + 1) + 1;
    if (longest > sizeof text_) {
      // Too long for one piece: a byte at a time.
      for (std::size_t i = 0; i < count; ++i) {
        belowOf(prefix[i]) == TreeBelow::Vertical ? putCp437(treeVertical) : put(' ');
      }
      if (more) putCp437(treeVertical);
      return;
    }
    if (used_ + longest > sizeof text_) flush();
    const LineCharset::Form& vertical = charset_.formOf(treeVertical);
    char* at = text_ + used_;
    for (std::size_t i = 0; i < count; ++i) {
      if (belowOf(prefix[i]) == TreeBelow::Vertical) {
        std::memcpy(at, vertical.bytes, 4);
        at += vertical.length;
      } else {
        *at++ = ' ';
      }
    }
    if (more) {
      std::memcpy(at, vertical.bytes, 4);
      at += vertical.length;
    }
    used_ = static_cast<std::size_t>(at - text_);
    keepBlanksAhead();
  }
  void blanks(int count) {
    while (count > 0) {
      const std::size_t step = static_cast<std::size_t>(count) < blankPiece
                                   ? static_cast<std::size_t>(count)
                                   : blankPiece;
      blankRoom(step);
      used_ += step;
      count -= static_cast<int>(step);
    }
  }
  // Room for n more bytes in one piece (n at most blankPiece), all blanks; commit then takes
  // what was written there.
  char* blankRoom(std::size_t n) {
    if (used_ + n > sizeof text_) flush();
    if (used_ + n > blankEnd_) {
      // Blanks ahead for the rest of a line or two, so that most lines need no more.
      const std::size_t from = used_ > blankEnd_ ? used_ : blankEnd_;
      std::size_t to = used_ + (n > blankPiece ? n : blankPiece);
      if (to > sizeof text_) to = sizeof text_;
      std::memset(text_ + from, ' ', to - from);
      blankEnd_ = to;
    }
    return text_ + used_;
  }
  void commit(std::size_t n) {
    used_ += n;
    if (blankEnd_ < used_) blankEnd_ = used_;
  }
  void flush() {
    if (used_ != 0) dos_.writeConverted(text_, used_);
    used_ = 0;
    blankEnd_ = 0;
  }
  // A UTF-8 text through DosServices::writeUnicode, after what is buffered.
  int writeUnicode(const char* text) {
    flush();
    return dos_.writeUnicode(text);
  }

  // The widest field one blankRoom gives: a column's widest width with a number that runs
  // past it.
  static constexpr std::size_t blankPiece = 256;

 private:
  // A conversion may write up to three bytes past the form it leaves: blanks again.
  void keepBlanksAhead() {
    if (blankEnd_ <= used_) return;
    const std::size_t dirty = blankEnd_ - used_ < 3 ? blankEnd_ - used_ : 3;
    std::memset(text_ + used_, ' ', dirty);
  }

  DosServices& dos_;
  const LineCharset& charset_;
  char text_[2048];
  std::size_t used_ = 0;
  // text_[used_, blankEnd_) holds blanks.
  std::size_t blankEnd_ = 0;
};

// The name & tree column into out, as printNameColumn writes it.
int putNameColumn(LineBuffer& out, bool& namePrinted, const char* displayText, bool hasSubdirs,
                  int storedNameAt);

// The change of one figure since a baseline, held to the 64-bit range.
std::int64_t changeOf(std::int64_t now, std::int64_t before) {
  std::int64_t change = 0;
  if (__builtin_sub_overflow(now, before, &change)) {
    return now > before ? INT64_MAX : INT64_MIN;
  }
  return change;
}

// The state of one entry while it is written. Nothing of an entry is kept beyond its lines,
// which go out together once the entry is finished.
struct EntryWriter {
  // A constructor of its own, so that the line buffer is not zeroed first.
  EntryWriter(DosServices& services, const LineCharset& lineCharset, const char* text, bool subdirs,
              int storedAt, const DirTotals* baseline)
      : dos(services),
        charset(lineCharset),
        displayText(text),
        hasSubdirs(subdirs),
        storedNameAt(storedAt),
        before(baseline) {}

  DosServices& dos;
  const LineCharset& charset;
  const char* displayText;
  bool hasSubdirs;
  int storedNameAt;
  const DirTotals* before;  // set when the figures are changes since a baseline
  LineBuffer out{dos, charset};
  int linePos = 0;    // characters on the current line after the margin
  int columnEnd = 0;  // where the current column ends, counted like linePos
  bool namePrinted = false;

  void writeChar(char c) {
    out.put(c);
    ++linePos;
  }
  void writeText(const char* text, std::size_t length) {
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
  // A number as formatNumber gives it: one blank, the number right-justified in the rest of
  // the field (blanks only for 0), the field as wide as the number needs when it is wider. A
  // growth since a baseline carries its sign, in the blank before its digits, or ahead of them
  // when the field has no blank to spare.
  // Inline in every caller: a report line writes several, and a call costs as much as a short
  // number.
  [[gnu::always_inline]] void writeNumber(std::int64_t value, int width) {
    const std::size_t field = width < 1 ? 1 : static_cast<std::size_t>(width);
    if (value == 0) {
      out.blankRoom(field);
      out.commit(field);
      linePos += static_cast<int>(field);
      return;
    }
    const bool separators = width - 1 > 4;
    const std::size_t length = numberTextLength(value, separators);
    const bool signedGrowth = before != nullptr && value > 0;
    // The blank and the digits, and the sign when no blank is left for it.
    std::size_t needed = length + 1;
    if (signedGrowth && needed >= field) ++needed;
    const std::size_t written = needed > field ? needed : field;
    char* at = out.blankRoom(written);
    // The text ends the field; the byte before it, which the writing may touch, is the
    // field's blank or the sign.
    numberTextBefore(at + written, value, separators);
    at[written - length - 1] = signedGrowth ? '+' : ' ';
    out.commit(written);
    linePos += static_cast<int>(written);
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
    const ColumnInfo& info = infoOf(column.letter);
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
          writeText(info.label.data(), info.label.size());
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
        char* at = out.blankRoom(9);
        // Blanks for a date that did not change since the baseline.
        if (before == nullptr ||
            (totals.latestDate != before->latestDate && totals.latestDate != 0)) {
          char date[9];
          formatDosDate(totals.latestDate, date);
          std::memcpy(at + 1, date, 8);
        }
        out.commit(9);
        linePos += 9;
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

int putNameColumn(LineBuffer& out, bool& namePrinted, const char* displayText, bool hasSubdirs,
                  int storedNameAt) {
  if (displayText == nullptr) displayText = "";
  if (!namePrinted) {
    namePrinted = true;
    const std::size_t length = std::strlen(displayText);
    if (storedNameAt < 0 || static_cast<std::size_t>(storedNameAt) > length) {
      out.putCp437(displayText, length);
      return static_cast<int>(length);
    }
    // The tree prefix, then the stored name in the output's own character set.
    out.putCp437(displayText, static_cast<std::size_t>(storedNameAt));
    return storedNameAt + out.writeUnicode(displayText + storedNameAt);
  }
  // The tree prefix ends at the name's first character, or where a stored name begins.
  // (The terminator ends it too.)
  const std::size_t limit = storedNameAt < 0 ? SIZE_MAX : static_cast<std::size_t>(storedNameAt);
  std::size_t prefix = 0;
  while (prefix < limit && belowOf(displayText[prefix]) != TreeBelow::EndsPrefix) ++prefix;
  out.putTreeContinuation(displayText, prefix, hasSubdirs);
  return static_cast<int>(prefix) + (hasSubdirs ? 1 : 0);
}

}  // namespace

LineCharset::LineCharset(DosServices& dos)
    : utf8_(dos.outputCharset() == DosServices::Charset::Utf8) {
  for (std::size_t byte = 0; byte < forms_.size(); ++byte) {
    Form& form = forms_[byte];
    if (!utf8_ || byte < 0x80) {
      form.bytes[0] = static_cast<char>(byte);
      form.length = 1;
      continue;
    }
    const std::string_view text = cp437ToUtf8(static_cast<unsigned char>(byte));
    std::memcpy(form.bytes, text.data(), text.size() < 4 ? text.size() : 4);
    form.length = static_cast<std::uint8_t>(text.size());
  }
}

std::size_t LineCharset::convert(const char* text, std::size_t count, char* out) const {
  if (!utf8_) {
    std::memcpy(out, text, count);
    return count;
  }
  char* const start = out;
  for (std::size_t i = 0; i < count; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      *out++ = text[i];
    } else {
      std::memcpy(out, forms_[byte].bytes, 4);
      out += forms_[byte].length;
    }
  }
  return static_cast<std::size_t>(out - start);
}

int printNameColumn(DosServices& dos, bool& namePrinted, const char* displayText, bool hasSubdirs,
                    int storedNameAt) {
  const LineCharset charset(dos);
  LineBuffer out(dos, charset);
  return putNameColumn(out, namePrinted, displayText, hasSubdirs, storedNameAt);
}

void printReportLine(DosServices& dos, const char* displayText, const DirTotals& totals,
                     int storedNameAt, const DirTotals* before) {
  const LineCharset charset(dos);
  printReportLine(dos, charset, displayText, totals, storedNameAt, before);
}

void printReportLine(DosServices& dos, const LineCharset& charset, const char* displayText,
                     const DirTotals& totals, int storedNameAt, const DirTotals* before) {
  EntryWriter entry(dos, charset, displayText, totals.hasSubdirs != 0, storedNameAt, before);
  entry.beginLine();
  for (int i = 0; i < columnTableSize && columnTable[i].letter != 'Z'; ++i) {
    entry.writeColumn(columnTable[i], totals);
  }
  entry.endLine();
}

}  // namespace kestan
