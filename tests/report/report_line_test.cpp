#include "report/report_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>

#include "model/settings.h"
#include "platform/cp437.h"
#include "report/paged_report.h"
#include "report/pager.h"
#include "support/memory_volume.h"

namespace kestan {
namespace {

using testing::MemoryVolume;

std::string spaces(int count) {
  return std::string(static_cast<std::size_t>(count), ' ');
}

class ReportLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetSettings();
    resetColumnTable();
    resetPager();
    // startLine then writes nothing of its own but still counts every line.
    pager.headerPending = false;
    settings.pagingMode = 1;
    settings.pageLength = 1000;
  }

  void setColumns(std::initializer_list<ColumnSpec> columns) {
    int i = 0;
    for (const ColumnSpec& column : columns) columnTable[i++] = column;
    columnTable[i] = {'Z', 0};
  }

  void print(const char* displayText, const DirTotals& totals) {
    ASSERT_TRUE(finishSettings(false));
    printReportLine(dos, displayText, totals);
  }

  MemoryVolume dos;
};

// An output that shows code page 437 as UTF-8, converting every byte that writeChar gives it.
// With takesConverted it also takes text already converted, as a machine's channel does;
// without, it keeps the interface's defaults, as a machine that converts everything itself.
class Utf8Volume : public MemoryVolume {
 public:
  explicit Utf8Volume(bool takesConverted) : takesConverted_(takesConverted) {}
  void writeChar(char c) override { output += cp437ToUtf8(static_cast<unsigned char>(c)); }
  Charset outputCharset() override { return takesConverted_ ? Charset::Utf8 : Charset::Cp437; }
  void writeConverted(const char* text, std::size_t count) override {
    if (!takesConverted_) return MemoryVolume::writeConverted(text, count);
    output.append(text, count);
  }

 private:
  bool takesConverted_;
};

std::string utf8Of(const std::string& cp437) {
  std::string text;
  for (char c : cp437) text += cp437ToUtf8(static_cast<unsigned char>(c));
  return text;
}

TEST(PrintNameColumn, FullTextFirstThenTreeContinuation) {
  struct Case {
    const char* text;
    bool hasSubdirs;
    const char* continuation;
  };
  const Case cases[] = {
      {"\xB3 \xC3\xC4UTIL", false, "\xB3 \xB3 "},
      {"\xB3 \xC3\xC4UTIL", true, "\xB3 \xB3 \xB3"},
      {"  \xC0\xC4\xDA\xC4"
       "DOS",
       false, "    \xB3 "},
      {"C:\\*.*", false, ""},  // the top of an area has no prefix
      {"C:\\*.*", true, "\xB3"},
      {"\xB3 ", false, "\xB3 "},  // prefix only: the walk stops at the end
      {"", true, "\xB3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MemoryVolume dos;
    bool namePrinted = false;
    EXPECT_EQ(printNameColumn(dos, namePrinted, c.text, c.hasSubdirs),
              static_cast<int>(std::string(c.text).size()));
    EXPECT_TRUE(namePrinted);
    EXPECT_EQ(dos.output, c.text);
    dos.output.clear();
    EXPECT_EQ(printNameColumn(dos, namePrinted, c.text, c.hasSubdirs),
              static_cast<int>(std::string(c.continuation).size()));
    EXPECT_EQ(dos.output, c.continuation);
  }
}

TEST_F(ReportLineTest, WorkedExampleWithBuiltInTable) {
  DirTotals totals;
  totals.fileCount = 57;
  totals.executableCount = 3;
  totals.archiveCount = 12;
  totals.totalBytes = 1234567;
  totals.allocatedBytes = 1300480;
  totals.latestDate = packDosDate(1992, 3, 5);
  totals.readOnlyCount = 1;
  totals.hiddenCount = 2;
  print("\xB3 \xC3\xC4UTIL", totals);
  const std::string continuation = "\xB3 \xB3 " + spaces(24);
  EXPECT_EQ(dos.output, "\xB3 \xC3\xC4UTIL" + spaces(12) + "     57" + "     3" + spaces(6) +
                            "     12" + "   1,234,567" + "   1,300,480" + " 03-05-92\n" +
                            continuation + " READONLY: 1\n" + continuation + " HIDDEN: 2\n");
  EXPECT_EQ(pager.lineOnPage, 3);  // startLine before each line
}

TEST_F(ReportLineTest, LongDisplayTextResumesNextColumnAtItsPlace) {
  settings.leftMargin = 2;
  DirTotals totals;
  totals.fileCount = 5;
  totals.hasSubdirs = 1;
  print("C:\\PROJECTS\\ARCHIVE\\*.*", totals);  // 24 characters in a column of 20
  EXPECT_EQ(dos.output, "  C:\\PROJECTS\\ARCHIVE\\*.*\n  \xB3" + spaces(19) + "      5" +
                            spaces(6 + 6 + 7 + 12 + 12) + " 00-00-80\n");
  EXPECT_EQ(pager.lineOnPage, 2);
}

TEST_F(ReportLineTest, NumberWiderThanItsColumnPushesTheNextOneToAContinuationLine) {
  DirTotals totals;
  totals.fileCount = 12345678;  // " 12,345,678": 11 characters in a column of 7
  print(
      "\xB3 \xC0\xC4"
      "DOS",
      totals);
  EXPECT_EQ(dos.output,
            "\xB3 \xC0\xC4"
            "DOS" +
                spaces(13) + " 12,345,678\n" + "\xB3   " + spaces(23) +
                spaces(6 + 6 + 7 + 12 + 12) + " 00-00-80\n");

  // A field that ends exactly at its column's end does not wrap.
  dos.output.clear();
  totals.fileCount = 99999;
  print(
      "\xB3 \xC0\xC4"
      "DOS",
      totals);
  EXPECT_EQ(dos.output,
            "\xB3 \xC0\xC4"
            "DOS" +
                spaces(13) + " 99,999" + spaces(43) + " 00-00-80\n");
}

TEST_F(ReportLineTest, NameColumnReachedOnlyOnTheContinuationLine) {
  setColumns({{'C', 7}, {'N', 12}, {'E', 6}});
  DirTotals totals;
  totals.fileCount = 12345678;
  totals.executableCount = 4;
  print("\xC3\xC4GAMES", totals);
  // The first line is already past the name column, so the full name moves down.
  EXPECT_EQ(dos.output, " 12,345,678\n" + spaces(7) + "\xC3\xC4GAMES" + spaces(5) + "     4\n");
}

TEST_F(ReportLineTest, NameAfterFortyPositionsPutsLabelsAtEightAndTreeAfterThem) {
  setColumns({{'C', 7}, {'S', 12}, {'O', 12}, {'D', 9}, {'N', 20}, {'R', 0}, {'H', 0}});
  DirTotals totals;
  totals.fileCount = 2;
  totals.totalBytes = 500;
  totals.allocatedBytes = 4096;
  totals.latestDate = packDosDate(1992, 3, 5);
  totals.readOnlyCount = 500000;
  totals.hasSubdirs = 1;
  print("\xC3\xC4WORK", totals);
  EXPECT_EQ(settings.nameColumnPos, 40);
  EXPECT_EQ(dos.output, std::string("      2") + "         500" + "       4,096" + " 03-05-92" +
                            "\xC3\xC4WORK" + spaces(14) + "\n" + spaces(8) + " READONLY: 500000" +
                            spaces(15) + "\xB3 \xB3\n");
}

TEST_F(ReportLineTest, ZeroWidthDateBlankAndNameStayOnTheCurrentLine) {
  setColumns({{'N', 20}, {'C', 7}, {'R', 0}, {'D', 0}, {'X', 0}, {'H', 0}});
  DirTotals totals;
  totals.fileCount = 3;
  totals.latestDate = packDosDate(1992, 3, 5);

  // No label value to show: one line, the date right after the fixed columns.
  print("\xC0\xC4TMP", totals);
  EXPECT_EQ(dos.output, "\xC0\xC4TMP" + spaces(15) + "      3" + " 03-05-92" + " \n");

  // The date follows the read-only item on its line; the next label item gets its own line.
  dos.output.clear();
  totals.readOnlyCount = 1;
  totals.hiddenCount = 2;
  print("\xC0\xC4TMP", totals);
  EXPECT_EQ(dos.output, "\xC0\xC4TMP" + spaces(15) + "      3\n" + spaces(28) + " READONLY: 1" +
                            " 03-05-92" + " \n" + spaces(28) + " HIDDEN: 2\n");

  // A zero-width name column writes the name where the line stands.
  dos.output.clear();
  setColumns({{'C', 7}, {'N', 0}, {'R', 0}});
  totals.hiddenCount = 0;
  print("\xC0\xC4TMP", totals);
  EXPECT_EQ(dos.output, "      3\xC0\xC4TMP\n" + spaces(15) + " READONLY: 1\n");
}

// The same entries on a code page 437 output and on UTF-8 outputs: each UTF-8 output shows
// exactly the characters of the code page 437 bytes, whether the lines come converted or not,
// with the pager's own lines between them in their places.
TEST_F(ReportLineTest, EveryCharacterSetShowsTheSameLines) {
  std::string wide;  // wider than a line's buffer in either character set
  for (int i = 0; i < 1100; ++i) wide += "\xB3 ";
  wide += "\xC3\xC4WIDE";
  struct Case {
    const char* label;
    std::string text;
    int pagingMode;  // 0 none, 1 screens (on a terminal), 2 printer pages
    bool baseline;   // figures as changes since a baseline
    bool wideColumns;
  };
  const Case cases[] = {
      {"tree and name", "\xB3 \xC3\xC4UTIL", 0, false, false},
      {"a DOS name above 0x7F", "\xB3 \xC0\xC4\x80\x9A\xE1.TXT", 0, false, false},
      {"wider than the buffer", wide, 0, false, false},
      {"printer pages", "\xDA\xC4GAMES", 2, false, false},
      {"screens", "\xC0\xC4\x8E", 1, false, false},
      {"changes since a baseline", "\xB3 \xC3\xC4UTIL", 0, true, false},
      {"wide and overflowing columns", "\xB3 \xC3\xC4UTIL", 0, false, true},
  };
  DirTotals totals;
  totals.fileCount = 57;
  totals.totalBytes = 1234567;
  totals.allocatedBytes = INT64_MAX;
  totals.latestDate = packDosDate(1992, 3, 5);
  totals.readOnlyCount = 1;
  totals.hiddenCount = 2;
  totals.hasSubdirs = 1;
  DirTotals before;
  before.fileCount = 60;
  before.totalBytes = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string outputs[3];
    for (int kind = 0; kind < 3; ++kind) {
      SetUp();
      if (c.wideColumns) setColumns({{'N', 20}, {'S', 127}, {'O', 2}, {'D', 9}, {'R', 0}});
      settings.pagingMode = static_cast<std::int16_t>(c.pagingMode);
      settings.pageLength = 4;
      pager.headerPending = c.pagingMode != 0;
      Utf8Volume converting(kind == 2);
      MemoryVolume plain;
      MemoryVolume& volume = kind == 0 ? plain : converting;
      volume.terminal = true;
      ASSERT_TRUE(finishSettings(false));
      for (int entry = 0; entry < 3; ++entry) {
        printReportLine(volume, c.text.c_str(), totals, -1, c.baseline ? &before : nullptr);
      }
      outputs[kind] = volume.output;
    }
    EXPECT_GT(std::count(outputs[0].begin(), outputs[0].end(), '\n'), 6);
    EXPECT_NE(outputs[0].find(c.text), std::string::npos);
    EXPECT_EQ(outputs[1], utf8Of(outputs[0]));
    EXPECT_EQ(outputs[2], utf8Of(outputs[0]));
  }
}

TEST_F(ReportLineTest, NativeViewDefaultSizeColumnsHoldFifteenDigitFigures) {
  struct Case {
    bool native;
    bool layoutGiven;  // a layout of the user's own (-F)
    int lines;         // the entry's lines: more than one when a figure ran past its column
  };
  const Case cases[] = {{true, false, 1}, {false, false, 3}, {true, true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.native) + std::to_string(c.layoutGiven));
    SetUp();
    dos.output.clear();
    settings.nativeView = c.native ? 1 : 0;
    if (c.layoutGiven) setColumns({{'N', 20}, {'S', 12}, {'O', 12}});
    const ColumnTable given = columnTable;
    PagedReport report(dos);
    if (!c.native || c.layoutGiven) {
      EXPECT_TRUE(columnTable == given);
    }
    DirTotals totals;
    totals.totalBytes = 999999999999999;
    totals.allocatedBytes = 999999999999999;
    print("C:\\*.*", totals);
    int lines = 0;
    for (char ch : dos.output) lines += ch == '\n' ? 1 : 0;
    EXPECT_EQ(lines, c.lines) << dos.output;
    if (c.lines == 1) {
      EXPECT_EQ(dos.output, "C:\\*.*" + spaces(14 + 7 + 6 + 6 + 7) +
                                " 999,999,999,999,999 999,999,999,999,999 00-00-80\n");
    }
  }
}

}  // namespace
}  // namespace kestan
