/*
 * Checks headers, title lines, page breaks, key pauses and time stamps by comparing exact text.
 * The settings, the column table and the pager's counters are globals, so the fixture resets them
 * before a test sets its own columns, paging mode and page length. Report lines then go through
 * startLine, which may put headings or a pause into the memory volume's output before the test
 * appends the line itself. Paging mode 0 writes one heading, 1 pauses at screens and 2 makes
 * printer pages.
 */
#include "report/pager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "model/settings.h"
#include "support/memory_volume.h"

namespace kestan {
namespace {

using testing::MemoryVolume;

constexpr std::int64_t march5th1992At1407 = 699804420;  // 14:07 UTC
// Sixteen characters: eight of date, two blanks, the hour padded to two places, a colon, the
// minutes and one letter. 14:07 thus reads " 2:07p".
constexpr char stamp1992[] = "03-05-92   2:07p";
const std::string prompt = "Hit any key for more ...";

// A volume that notes what had been written and flushed when a key was asked for.
class KeyWatchVolume : public MemoryVolume {
 public:
  // The state is copied before the base class answers, so what the pager writes after the key is
  // not in it.
  int readKey() override {
    outputAtKey.push_back(output);
    flushesAtKey.push_back(flushCount);
    return MemoryVolume::readKey();
  }
  std::vector<std::string> outputAtKey;
  std::vector<int> flushesAtKey;
};

class PagerTest : public ::testing::Test {
 protected:
  // Some tests call this again inside a loop. It resets the globals but not the volume's output,
  // which those tests clear themselves.
  void SetUp() override {
    resetSettings();
    resetColumnTable();
    resetPager();
    settings.startTime = march5th1992At1407;
    dos.tail = " C:\\ -PP";
  }

  // A short table whose title line is "     nmbr".
  void configure(int pagingMode, int pageLength) {
    // The title is 4 blanks for the name column and " nmbr" in a column of 5. The column of width
    // 0 adds nothing.
    setColumns({{'N', 4}, {'C', 5}, {'R', 0}});
    settings.pagingMode = static_cast<std::uint8_t>(pagingMode);
    settings.pageLength = static_cast<std::int16_t>(pageLength);
    ASSERT_TRUE(finishSettings(false));
  }

  void setColumns(std::initializer_list<ColumnSpec> columns) {
    int i = 0;
    for (const ColumnSpec& column : columns) columnTable[i++] = column;
    // The entry 'Z' ends the table, so columns left from a longer table do not count.
    columnTable[i] = {'Z', 0};
  }

  // Writes report lines L<first> .. L<last> the way every caller does: startLine, then text.
  void writeLines(int first, int last) {
    for (int i = first; i <= last; ++i) {
      startLine(dos);
      dos.output += "L" + std::to_string(i) + "\n";
    }
  }

  static std::string lines(int first, int last) {
    std::string text;
    for (int i = first; i <= last; ++i) text += "L" + std::to_string(i) + "\n";
    return text;
  }

  // The page text brings its own blank before a number padded to two places: "  1" gives "Page  1"
  // and " 100" gives "Page 100".
  static std::string printerHeader(const std::string& page) {
    return "Page" + page + "  " + stamp1992 + "   KESTAN  C:\\ -PP\n\n";
  }

  KeyWatchVolume dos;
};

TEST_F(PagerTest, NoPagingWritesOneHeaderAndOneTitleLine) {
  configure(0, 5);
  writeLines(1, 100);
  EXPECT_EQ(dos.output,
            std::string(stamp1992) + "   KESTAN  C:\\ -PP\n" + "     nmbr\n" + lines(1, 100));
}

TEST_F(PagerTest, PrinterPagesStartWithFormFeedAndNumberedHeader) {
  configure(2, 8);
  writeLines(1, 1);
  // With six lines above them, L1 and L2 are the seventh and eighth, so L3 opens page 2. Later
  // pages have four heading lines and room for four more, L3 to L6.
  EXPECT_EQ(pager.lineOnPage, 6);  // banner, header and blank, title and blank
  writeLines(2, 7);
  const std::string title = "     nmbr\n\n";
  // Each page holds 8 counted lines: on the first the two banner lines come first.
  EXPECT_EQ(dos.output, printerHeader("  1") + title + lines(1, 2) + "\f" + printerHeader("  2") +
                            title + lines(3, 6) + "\f" + printerHeader("  3") + title +
                            lines(7, 7));
  EXPECT_EQ(pager.pageNumber, 3);
}

TEST_F(PagerTest, PageNumbersGrowPastTwoDigitsAndShortPagesBreakEveryLine) {
  configure(2, 5);  // shorter than header and titles: every later line starts a page
  writeLines(1, 1);
  // Setting the number by hand makes the next pages 99 and 100 without writing the ones before.
  // Each has four heading lines and one report line, 4 + 1 = 5.
  pager.pageNumber = 98;
  writeLines(2, 3);
  const std::string title = "     nmbr\n\n";
  EXPECT_EQ(dos.output, printerHeader("  1") + title + lines(1, 1) + "\f" + printerHeader(" 99") +
                            title + lines(2, 2) + "\f" + printerHeader(" 100") + title +
                            lines(3, 3));
}

TEST_F(PagerTest, ScreenPauseAtTerminalPromptsFlushesAndWaitsForKey) {
  configure(1, 5);
  dos.terminal = true;
  dos.keys = {'a', 'b'};
  writeLines(1, 8);
  const std::string title = "     nmbr\n";
  // The return comes after the key, so the next title starts at the left edge, over the prompt.
  const std::string pause = prompt + "\r";
  // The first screen: two banner lines, the title, two report lines; the prompt comes next.
  EXPECT_EQ(dos.output,
            title + lines(1, 2) + pause + title + lines(3, 6) + pause + title + lines(7, 8));
  ASSERT_EQ(dos.outputAtKey.size(), 2u);
  EXPECT_EQ(dos.outputAtKey[0], title + lines(1, 2) + prompt);
  // One flush has happened by the first key and two by the second: the prompt must reach the
  // screen before the program waits.
  EXPECT_EQ(dos.flushesAtKey[0], 1);
  EXPECT_EQ(dos.flushesAtKey[1], 2);
  EXPECT_TRUE(dos.keys.empty());
}

TEST_F(PagerTest, ScreenPagingWithoutTerminalWritesOneTitleLineAndNeverWaits) {
  configure(1, 5);
  // The mode and length are those of the pausing test, and the terminal alone makes the
  // difference. The queued key must stay unread.
  dos.terminal = false;
  dos.keys = {'a'};
  writeLines(1, 8);
  const std::string title = "     nmbr\n";
  EXPECT_EQ(dos.output, title + lines(1, 8));
  EXPECT_TRUE(dos.calls.empty());  // no readKey
  EXPECT_EQ(dos.keys.size(), 1u);
}

TEST_F(PagerTest, QAtThePauseBlanksThePromptAndEndsTheRunWithStatusZero) {
  for (int key : {'q', 'Q'}) {
    SCOPED_TRACE(key);
    SetUp();
    dos.output.clear();
    configure(1, 5);
    dos.terminal = true;
    dos.keys = {key, 'x'};
    // Starting at -1 tells a run that never ended from one that ended with status 0.
    int status = -1;
    try {
      writeLines(1, 8);
    } catch (const testing::ProgramExit& exit) {
      status = exit.status;
    }
    EXPECT_EQ(status, 0);
    const std::string title = "     nmbr\n";
    // The blanks match the prompt's length and stand between two returns, so whatever comes next
    // starts on an emptied line.
    EXPECT_EQ(dos.output,
              title + lines(1, 2) + prompt + "\r" + std::string(prompt.size(), ' ') + "\r");
    EXPECT_EQ(dos.keys.size(), 1u);  // one key read, no more
  }
}

TEST_F(PagerTest, ScreenShorterThanTitlePausesBeforeEveryLaterLine) {
  // The two banner lines and the title already pass 2. Later screens hold a title and one line, so
  // each further line pauses, and the answer -1 counts as a key to go on.
  configure(1, 2);
  dos.terminal = true;
  writeLines(1, 3);  // no keys queued: readKey answers -1 at once
  const std::string title = "     nmbr\n";
  EXPECT_EQ(dos.output, title + lines(1, 1) + prompt + "\r" + title + lines(2, 2) + prompt + "\r" +
                            title + lines(3, 3));
}

TEST_F(PagerTest, HeaderWritesMarginAndCommandTailByteForByte) {
  const std::string longTail = " " + std::string(200, 'A') + "\xFF\xB3" + " -L5";
  for (const std::string& tail : {std::string(), longTail}) {
    SCOPED_TRACE(tail.size());
    SetUp();
    configure(0, 24);
    settings.leftMargin = 3;
    dos.tail = tail;
    dos.output.clear();
    startLine(dos);
    // The margin of 3 stands before both lines, giving the title 3 + 5 = 8 blanks. An empty tail
    // still leaves the blank after the name.
    EXPECT_EQ(dos.output,
              "   " + std::string(stamp1992) + "   KESTAN " + tail + "\n" + "        nmbr\n");
  }
}

TEST_F(PagerTest, TitleLineWithBuiltInTable) {
  ASSERT_TRUE(finishSettings(false));
  printTitleLine(dos);
  const std::string expected = std::string(20, ' ') + "   nmbr" + "  exec" + "  #big" + "   #arc" +
                               "        size" + "     w/ohead" + " last upd";
  // The widths add up to 20 + 7 + 6 + 6 + 7 + 12 + 12 + 9 = 79.
  EXPECT_EQ(expected.size(), 79u);
  EXPECT_EQ(dos.output, expected + "\n");
  EXPECT_EQ(pager.lineOnPage, 1);
}

TEST_F(PagerTest, TitleLineCutsTitlesToNarrowColumns) {
  setColumns({{'N', 3}, {'C', 2}, {'O', 5}, {'D', 4}, {'S', 3}, {'Y', 6}, {'R', 0}, {'H', 0}});
  settings.pagingMode = 2;
  settings.leftMargin = 2;
  ASSERT_TRUE(finishSettings(false));
  printTitleLine(dos);
  // A title too long for its column keeps its first characters, and a shorter one is set to the
  // right. The date's title has a blank of its own, so width 4 shows " las".
  EXPECT_EQ(dos.output,
            std::string("  ") + "   " + "nm" + "w/ohe" + " las" + "siz" + "  #sys" + "\n\n");
  // On printer pages the blank line after the title counts too.
  EXPECT_EQ(pager.lineOnPage, 2);
}

// Answers a fixed local time, whatever it is asked.
class FixedClockVolume : public MemoryVolume {
 public:
  LocalTime answer;
  LocalTime localTime(std::int64_t) override { return answer; }
};

TEST(FormatTimestamp, LocalDateAndTimeInSixteenCharacters) {
  struct Case {
    std::int64_t time;
    std::int64_t utcOffset;
    const char* expected;
  };
  const Case cases[] = {
      {699804420, 0, "03-05-92   2:07p"},
      {1797930300, 0, "12-22-26   9:05a"},  // 22 December 2026, 09:05
      {946684800, 0, "01-01-00  12:00a"},   // midnight
      {946728000, 0, "01-01-00  12:00p"},   // noon
      {946684740, 0, "12-31-99  11:59p"},
      {4354819140, 0, "12-31-07  11:59p"},          // 31 December 2107
      {699804420, -15 * 3600, "03-04-92  11:07p"},  // the local clock, not UTC
  };
  for (const Case& c : cases) {
    MemoryVolume dos;
    dos.utcOffsetSeconds = c.utcOffset;
    char text[17];
    // Filling the buffer first means a missing end mark cannot be hidden by a zero that was
    // already there.
    std::memset(text, 'x', sizeof text);
    formatTimestamp(dos, c.time, text);
    EXPECT_STREQ(text, c.expected) << c.time;
  }
}

TEST(FormatTimestamp, OutOfRangeClockFieldsKeepTheShape) {
  FixedClockVolume dos;
  dos.answer = {-5, 1000, 345, -7, 12345};
  char text[18];
  // The text and its end mark take 17 bytes, so this byte changes only if the formatter writes too
  // far.
  text[17] = '#';
  formatTimestamp(dos, 0, text);
  ASSERT_EQ(std::strlen(text), 16u);
  EXPECT_EQ(text[17], '#');
  // Position 10 is left out because the hour's first place may be blank.
  for (int i : {0, 1, 3, 4, 6, 7, 11, 13, 14}) EXPECT_TRUE(text[i] >= '0' && text[i] <= '9') << i;
  EXPECT_EQ(std::string(text, 2, 1), "-");
  EXPECT_EQ(std::string(text, 5, 1), "-");
  EXPECT_EQ(std::string(text, 8, 2), "  ");
  EXPECT_EQ(text[12], ':');
  EXPECT_TRUE(text[15] == 'a' || text[15] == 'p');
}

}  // namespace
}  // namespace kestan
