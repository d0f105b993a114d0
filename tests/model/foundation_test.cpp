// The settings' derivations, the totals record and the number and date text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "model/dir_totals.h"
#include "model/number_text.h"
#include "model/settings.h"
#include "support/memory_volume.h"

namespace kestan {
namespace {

using testing::MemoryVolume;

// Writes a column layout as -F would: letters and widths, then the "Z" entry.
void setLayout(std::initializer_list<ColumnSpec> columns) {
  int i = 0;
  for (const ColumnSpec& column : columns) columnTable[i++] = column;
  // The "Z" entry goes right behind the last column given, so entries that a longer earlier layout
  // left in later slots no longer count. The empty layout below relies on this: it writes "Z" into
  // slot 0 and finds no name column.
  columnTable[i] = {'Z', 0};
}

// The page length is derived only where none was set: 24 by default, 60 in paging mode 2, while an
// explicit 30 is kept. The column table is reset on its own here because the name column's
// position and width are worked out from it.
TEST(FinishSettings, DefaultsAreDerived) {
  resetSettings();
  resetColumnTable();
  EXPECT_TRUE(finishSettings(false));
  EXPECT_EQ(settings.inputCount, 1);
  EXPECT_STREQ(settings.inputSpecs[0], "");
  EXPECT_EQ(settings.pageLength, 24);
  EXPECT_EQ(settings.nameColumnPos, 0);
  EXPECT_EQ(settings.nameColumnWidth, 20);
  EXPECT_EQ(settings.maxSize, INT64_MAX);

  resetSettings();
  settings.pagingMode = 2;
  EXPECT_TRUE(finishSettings(false));
  EXPECT_EQ(settings.pageLength, 60);
  resetSettings();
  settings.pagingMode = 2;
  settings.pageLength = 30;
  EXPECT_TRUE(finishSettings(false));
  EXPECT_EQ(settings.pageLength, 30);
  // The same settings passed a moment ago with false, so the refusal comes from the argument
  // alone.
  EXPECT_FALSE(finishSettings(true));
}

TEST(FinishSettings, ColumnLayouts) {
  // The name position is the sum of the widths ahead of the last N: in N10, C7, N30 it is 10 + 7 =
  // 17, with width 30. R and H may only close a layout. With R before C the layout is refused, yet
  // the N already met keeps its position 0; with R before N no name column is found and the
  // position stays -1. Zero widths are accepted, negative ones are not.
  struct Case {
    std::initializer_list<ColumnSpec> layout;
    bool valid;
    int namePos;
    int nameWidth;
  } cases[] = {
      {{{'C', 7}, {'N', 20}, {'S', 12}}, true, 7, 20},
      {{{'N', 20}, {'C', 7}, {'R', 0}, {'H', 0}}, true, 0, 20},
      {{{'N', 20}, {'R', 0}, {'C', 7}}, false, 0, 20},
      {{{'R', 0}, {'N', 20}}, false, -1, 0},
      {{{'C', 7}, {'S', 12}}, false, -1, 0},
      {{{'N', 0}, {'C', 0}}, true, 0, 0},
      {{{'N', 10}, {'C', 7}, {'N', 30}}, true, 17, 30},
      {{}, false, -1, 0},
      {{{'N', -56}}, false, 0, -56},  // a width of 200 reads back negative
  };
  for (const Case& c : cases) {
    resetSettings();
    setLayout(c.layout);
    EXPECT_EQ(finishSettings(false), c.valid);
    EXPECT_EQ(settings.nameColumnPos, c.namePos);
    // Where no name column is expected, the width in the row is only a filler and is not compared.
    if (c.namePos >= 0) {
      EXPECT_EQ(settings.nameColumnWidth, c.nameWidth);
    }
  }
  // The table is global and outlives this test, so the built-in layout is put back for whichever
  // test runs next in the process.
  resetColumnTable();
}

TEST(Banner, TwoLinesAfterTheMargin) {
  MemoryVolume dos;
  resetSettings();
  settings.leftMargin = 4;
  printBanner(dos);
  EXPECT_EQ(dos.output.substr(0, 10), "    KESTAN");
  EXPECT_NE(dos.output.find("KESTAN -h for help\n    "), std::string::npos);
  // The version line is indented two further than the margin: 4 + 2 = 6 blanks.
  EXPECT_NE(dos.output.find("\n      Version 2.3\n"), std::string::npos);
  dos.output.clear();
  // A negative margin counts as none, so the text starts at the first byte.
  settings.leftMargin = -2;
  printBanner(dos);
  EXPECT_EQ(dos.output.substr(0, 6), "KESTAN");
}

TEST(DirTotals, ClearRoundAndRollUp) {
  DirTotals parent;
  parent.fileCount = 5;
  parent.clusterBytes = 2048;
  parent.reportFlags = reportSelected;
  parent.latestDate = 0x1000;
  // Clearing empties the counts and the date but must keep the cluster size and the report flags,
  // which are not sums.
  clearTotals(parent);
  EXPECT_EQ(parent.fileCount, 0);
  EXPECT_EQ(parent.latestDate, 0);
  EXPECT_EQ(parent.clusterBytes, 2048);
  EXPECT_EQ(parent.reportFlags, reportSelected);

  // Even an empty file is charged one whole cluster.
  EXPECT_EQ(roundToClusters(0, 2048), 2048);
  EXPECT_EQ(roundToClusters(1, 2048), 2048);
  EXPECT_EQ(roundToClusters(2048, 2048), 2048);
  EXPECT_EQ(roundToClusters(2049, 2048), 4096);
  EXPECT_EQ(roundToClusters(5LL << 32, 4096), 5LL << 32);  // past 4 GiB without wrapping
  EXPECT_EQ(roundToClusters(7, 0), 7);                     // no division by a zero cluster

  DirTotals child;
  child.fileCount = 3;
  child.totalBytes = 3LL << 31;
  child.archiveCount = 2;
  child.latestDate = 0x8000;
  // As signed 16-bit values 0x8000 would be negative and lose against 0x7FFF, so this pair shows a
  // signed comparison at once.
  parent.latestDate = 0x7FFF;
  addSubdirTotals(parent, child);
  EXPECT_EQ(parent.fileCount, 3);
  EXPECT_EQ(parent.totalBytes, 3LL << 31);
  EXPECT_EQ(parent.archiveCount, 2);
  EXPECT_EQ(parent.latestDate, 0x8000);  // dates compare unsigned
  EXPECT_EQ(parent.reportFlags, reportSelected | reportAddedSubdirs);
  // A child without a date must not pull the parent's latest date back.
  child.latestDate = 0;
  addSubdirTotals(parent, child);
  EXPECT_EQ(parent.latestDate, 0x8000);
}

// Zero prints as blanks over the full width. Other numbers are right-aligned with at least one
// blank ahead, even if that exceeds the width: 100 in width 3 takes four characters. Width decides
// on the commas: 1000 has them in width 6 but not in width 5.
TEST(NumberText, PrintNumber) {
  struct Case {
    std::int64_t value;
    int width;
    const char* text;
  } cases[] = {
      {0, 7, "       "},
      {0, 1, " "},
      {999, 6, "   999"},
      {1000, 6, " 1,000"},
      {1000, 5, " 1000"},
      {12345, 6, " 12,345"},
      {500000, 5, " 500000"},
      {500000, 1, " 500000"},
      {2147483647, 12, " 2,147,483,647"},
      {1234567, 12, "   1,234,567"},
      {1, 3, "  1"},
      {100, 3, " 100"},
      {5000000000LL, 12, " 5,000,000,000"},
      {INT64_MAX, 10, " 9,223,372,036,854,775,807"},
      {10, 3, " 10"},
      {1001000, 12, "   1,001,000"},
      {-1234, 8, "  -1,234"},
      {INT64_MIN, 1, " -9223372036854775808"},
  };
  for (const Case& c : cases) {
    MemoryVolume dos;
    // The return value is the count actually written, which can be larger than the width asked
    // for.
    int written = printNumber(dos, c.value, c.width);
    EXPECT_EQ(dos.output, c.text) << c.value << "/" << c.width;
    EXPECT_EQ(written, static_cast<int>(std::strlen(c.text))) << c.value << "/" << c.width;
  }
}

// The number's own text at every change of its length: its length is told right, it ends
// where it is asked to, and nothing before the byte ahead of it is touched.
TEST(NumberText, TextAndLengthAtEveryPowerOfTen) {
  std::vector<std::int64_t> values = {
      0, INT64_MAX, INT64_MIN, INT64_MIN + 1, 1000000000000000000, -999999999999999999};
  // The bound keeps 10 * power - 1 from overflowing. The last power is 10^17, so 10^18 and the
  // ends of the range are listed by hand above.
  for (std::int64_t power = 1; power <= INT64_MAX / 10; power *= 10) {
    for (std::int64_t value : {power - 1, power, power + 1, 10 * power - 1}) {
      values.push_back(value);
      values.push_back(-value);
    }
  }
  for (std::int64_t value : values) {
    for (bool separators : {false, true}) {
      SCOPED_TRACE(std::to_string(value) + (separators ? " with commas" : ""));
      std::string expected = std::to_string(value);
      if (separators) {
        // The sign is skipped so that -123 does not become "-,123". Commas go in from the right:
        // 1234567 turns into 1234,567 and then 1,234,567.
        const std::size_t digitsStart = value < 0 ? 1 : 0;
        for (std::size_t at = expected.size(); at > digitsStart + 3; at -= 3) {
          expected.insert(at - 3, ",");
        }
      }
      char buffer[numberTextRoom + 8];
      std::memset(buffer, 'x', sizeof buffer);
      // Four guard bytes stay behind the end, and the rest of the spare room lies in front. No
      // number contains an 'x', so any stray write shows.
      char* const end = buffer + sizeof buffer - 4;
      char* text = numberTextBefore(end, value, separators);
      EXPECT_EQ(std::string(text, end), expected);
      EXPECT_EQ(numberTextLength(value, separators), expected.size());
      EXPECT_EQ(std::string(buffer, text - 1), std::string(text - 1 - buffer, 'x'));
      EXPECT_EQ(std::string(end, 4), "xxxx");
    }
  }
}

TEST(NumberText, DatesAsMonthDayTwoDigitYear) {
  struct Case {
    DosDate date;
    const char* text;
  } cases[] = {
      {0, "00-00-80"},
      {packDosDate(1992, 3, 5), "03-05-92"},
      {packDosDate(2000, 1, 1), "01-01-00"},
      {packDosDate(2026, 12, 22), "12-22-26"},
      {packDosDate(2107, 12, 31), "12-31-07"},
      {0xFFFF, "15-31-07"},  // what the bits hold is written
  };
  for (const Case& c : cases) {
    // Eight characters and the terminator.
    char text[9];
    formatDosDate(c.date, text);
    EXPECT_STREQ(text, c.text);
  }
}

}  // namespace
}  // namespace kestan
