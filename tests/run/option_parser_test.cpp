/*
 * Feeds command tails and KESTANCMD values to parseOptions and checks what it leaves behind. Each
 * parse() call builds its own in-memory volume, runs the parser and returns the exit status with
 * copies of both output streams, while the parsed values stay in the global settings and
 * columnTable. Checks on those globals must therefore come before the next parse(). Valid switches
 * have to return normally, refused ones have to stop with status 99 and say where the reading
 * stopped. The last tests call convertNumber and todayOf directly.
 */
#include "run/option_parser.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "model/settings.h"
#include "support/memory_volume.h"

namespace kestan {
namespace {

using testing::MemoryVolume;
using testing::ProgramExit;

// Midnight UTC at the start of that day. The date cases count from it: "-CB " without a date means
// this day, and -CS30 goes back 30 days to November 22.
constexpr std::int64_t dec22of2026 = 1797897600;

// Holds copies, because the volume that collected the text is gone once parse() returns.
struct ParseResult {
  int exitStatus = -1;  // -1: parseOptions returned
  std::string output;
  std::string diagnostics;  // standard error
};

// A null environment leaves KESTANCMD unset, which is not the same as an empty value. Apart from
// the column table and the start time, nothing is reset here: the cases rely on parseOptions to
// restore the defaults. Without that, the "/S" case would flip the value left by "-s" back to 1.
ParseResult parse(const std::string& tail, const char* environment = nullptr) {
  MemoryVolume dos;
  dos.tail = tail;
  if (environment != nullptr) dos.environment["KESTANCMD"] = environment;
  resetColumnTable();
  // A fixed start time keeps the date cases independent of the machine's clock.
  settings.startTime = dec22of2026;
  ParseResult result;
  try {
    parseOptions(dos);
  } catch (const ProgramExit& exit) {
    result.exitStatus = exit.status;
  }
  result.output = dos.output;
  result.diagnostics = dos.diagnostics;
  return result;
}

// True when the banner opens standard output and the usage text follows it there. A stop that
// sends them to standard error gives false, so this also checks which stream was used.
bool isUsageStop(const ParseResult& result) {
  return result.exitStatus == 99 && result.output.find("KESTAN") == 0 &&
         result.output.find("\nUsage:\n") != std::string::npos;
}

// Writes the column table back in the form that -F takes, for example "C7N20S12". The letter 'Z'
// marks the end of the columns in use, and the size check covers a table without one. Twelve
// columns of width 1 give 24 characters.
std::string layout() {
  std::string text;
  for (int i = 0; i < columnTableSize && columnTable[i].letter != 'Z'; ++i) {
    text += columnTable[i].letter;
    text += std::to_string(columnTable[i].width);
  }
  return text;
}

// Some switches flip a setting instead of setting it, and KESTANCMD counts as well as the tail. So
// -S turns scanSubdirs from 1 to 0, and -S in both places gives 1 again. Paging behaves alike: -P
// gives 0 and -PP gives 2, but either one given twice returns to 1.
TEST(OptionParser, ValidSwitchesGiveTheirSettings) {
  struct Case {
    const char* tail;
    const char* environment;
    std::function<void()> check;
  } cases[] = {
      {"", nullptr,
       [] {
         // With no area given, the list still holds one entry, an empty one.
         EXPECT_EQ(settings.inputCount, 1);
         EXPECT_STREQ(settings.inputSpecs[0], "");
         EXPECT_EQ(settings.pageLength, 24);
       }},
      {"-s", nullptr, [] { EXPECT_EQ(settings.scanSubdirs, 0); }},
      {"/S", nullptr, [] { EXPECT_EQ(settings.scanSubdirs, 0); }},
      {"-SS", nullptr, [] { EXPECT_EQ(settings.scanSubdirs, 1); }},
      {"-SX*.bak", nullptr,
       [] {
         // An -X may follow -S in the same word. The pattern is stored in upper case.
         EXPECT_EQ(settings.scanSubdirs, 0);
         EXPECT_EQ(settings.excludeCount, 1);
         EXPECT_STREQ(settings.excludeSpecs[0], "*.BAK");
       }},
      {"-S", "-S", [] { EXPECT_EQ(settings.scanSubdirs, 1); }},
      {"-PP", "-PP", [] { EXPECT_EQ(settings.pagingMode, 1); }},
      {"-P -P", nullptr, [] { EXPECT_EQ(settings.pagingMode, 1); }},
      {"-P", nullptr, [] { EXPECT_EQ(settings.pagingMode, 0); }},
      {"-PP", nullptr,
       [] {
         // -PP also raises the default page length from 24 to 60; the next case shows that an
         // explicit -L30 wins over it.
         EXPECT_EQ(settings.pagingMode, 2);
         EXPECT_EQ(settings.pageLength, 60);
       }},
      {"-PP -L30", nullptr, [] { EXPECT_EQ(settings.pageLength, 30); }},
      {"-L0", nullptr, [] { EXPECT_EQ(settings.pageLength, 24); }},
      {"-L ", nullptr, [] { EXPECT_EQ(settings.pageLength, 24); }},
      {"c:\\dos,d:\\", nullptr,
       [] {
         // A comma separates areas just as a blank does.
         EXPECT_EQ(settings.inputCount, 2);
         EXPECT_STREQ(settings.inputSpecs[0], "C:\\DOS");
         EXPECT_STREQ(settings.inputSpecs[1], "D:\\");
       }},
      {"-X c:\\x", nullptr,
       [] {
         // The pattern must follow -X at once. After a blank the exclusion is stored empty, and
         // the next word becomes an area.
         EXPECT_EQ(settings.excludeCount, 1);
         EXPECT_STREQ(settings.excludeSpecs[0], "");
         EXPECT_STREQ(settings.inputSpecs[0], "C:\\X");
       }},
      {"-X*.BAK,*.OLD", nullptr,
       [] {
         // The comma ends the exclusion, so *.OLD is read as an area and not as a second
         // exclusion.
         EXPECT_EQ(settings.excludeCount, 1);
         EXPECT_STREQ(settings.inputSpecs[0], "*.OLD");
       }},
      {"-L50,-S", nullptr,
       [] {
         // The number ends at the comma, and the -S behind it does not act as a switch:
         // scanSubdirs keeps its default of 1.
         EXPECT_EQ(settings.pageLength, 50);
         EXPECT_EQ(settings.scanSubdirs, 1);
       }},
      {"-B ", nullptr, [] { EXPECT_EQ(settings.bigFileBytes, 0); }},
      {"-B3000000000", nullptr, [] { EXPECT_EQ(settings.bigFileBytes, 3000000000LL); }},
      {"-M-2", nullptr, [] { EXPECT_EQ(settings.leftMargin, -2); }},
      {"-L65537", nullptr, [] { EXPECT_EQ(settings.pageLength, 1); }},  // low 16 bits
      {"-O\"dir %F%\"", nullptr,
       [] {
         // The quotes are removed and the letters keep their case, unlike those of an area. The
         // next case shows that a missing closing quote is accepted at the end of the tail.
         EXPECT_EQ(settings.commandMode, 1);
         EXPECT_STREQ(settings.commandTemplate, "dir %F%");
       }},
      {"-O\"rd %f%", nullptr, [] { EXPECT_STREQ(settings.commandTemplate, "rd %f%"); }},
      {"-O", nullptr, [] { EXPECT_EQ(settings.commandMode, 1); }},
      {"-Rt", nullptr, [] { EXPECT_EQ(settings.reportMode, 'T'); }},
      {"-R", nullptr, [] { EXPECT_EQ(settings.reportMode, 'A'); }},
      {"-RTS", nullptr,
       [] {
         // -R takes a single mode letter, so the S behind it is read as an area and not as a
         // second mode.
         EXPECT_EQ(settings.reportMode, 'T');
         EXPECT_STREQ(settings.inputSpecs[0], "S");
       }},
      {"-CA -CA", nullptr,
       [] {
         // The second -CA flips archiveOnly back to 0, yet both are counted: criteriaCount says
         // how many criteria were given, not how many are in force.
         EXPECT_EQ(settings.archiveOnly, 0);
         EXPECT_EQ(settings.criteriaCount, 2);
       }},
      {"-CH", nullptr,
       [] {
         // Hidden entries are included by default, so -CH turns them off.
         EXPECT_EQ(settings.includeHidden, 0);
         EXPECT_EQ(settings.criteriaCount, 1);
       }},
      {"-CB ", nullptr, [] { EXPECT_EQ(settings.beforeDate, packDosDate(2026, 12, 22)); }},
      {"-CS30", nullptr, [] { EXPECT_EQ(settings.sinceDate, packDosDate(2026, 11, 22)); }},
      {"-CG100 -CL5000000000", nullptr,
       [] {
         // The upper limit does not fit in 32 bits, so this also checks that sizes are kept in a
         // wider type.
         EXPECT_EQ(settings.minSize, 100);
         EXPECT_EQ(settings.maxSize, 5000000000LL);
       }},
      {"-C", nullptr, [] { EXPECT_EQ(settings.criteriaCount, 1); }},
      {"-FC7N20S12", nullptr,
       [] {
         // The position of the name column is the total width of the columns before it, here the 7
         // of C.
         EXPECT_EQ(layout(), "C7N20S12");
         EXPECT_EQ(settings.nameColumnPos, 7);
         EXPECT_EQ(settings.nameColumnWidth, 20);
       }},
      {"-Fn20c7r0h0 x", nullptr,
       [] {
         // Column letters may be in lower case, and columns of width 0 at the end stay in the
         // table.
         EXPECT_EQ(layout(), "N20C7R0H0");
         EXPECT_STREQ(settings.inputSpecs[0], "X");
       }},
      {"-FN1A1B1C1D1E1H1O1R1S1X1Y1", nullptr, [] { EXPECT_EQ(layout().size(), 24u); }},
      {"a\tb", nullptr, [] { EXPECT_STREQ(settings.inputSpecs[0], "A\tB"); }},
      {"- x", nullptr, [] { EXPECT_STREQ(settings.inputSpecs[0], "X"); }},
      {"c:\\ -s -CB12-31-91 -FN30S12D9", "-PP -M4",
       [] {
         // The switches from KESTANCMD and those from the tail add up: paging and margin come from
         // the first, the rest from the second.
         EXPECT_EQ(settings.pagingMode, 2);
         EXPECT_EQ(settings.leftMargin, 4);
         EXPECT_STREQ(settings.inputSpecs[0], "C:\\");
         EXPECT_EQ(settings.scanSubdirs, 0);
         EXPECT_EQ(settings.criteriaCount, 1);
         // A packed DOS date holds the year since 1980 from bit 9, the month from bit 5 and the
         // day below. For 12-31-91 that is 11 * 512 + 12 * 32 + 31 = 6047, or 0x179F.
         EXPECT_EQ(settings.beforeDate, 0x179F);
         EXPECT_EQ(layout(), "N30S12D9");
         EXPECT_EQ(settings.pageLength, 60);
         EXPECT_EQ(settings.nameColumnWidth, 30);
       }},
  };
  for (const Case& c : cases) {
    // The lambdas share one loop, so a failure inside them would not show which case it belongs to
    // without this trace.
    SCOPED_TRACE(std::string("tail [") + c.tail + "] env [" +
                 (c.environment ? c.environment : "unset") + "]");
    ParseResult result = parse(c.tail, c.environment);
    EXPECT_EQ(result.exitStatus, -1) << result.output;
    c.check();
  }
}

TEST(OptionParser, BannerUnlessCommandMode) {
  ParseResult plain = parse("");
  EXPECT_EQ(plain.output.find("KESTAN"), 0u);
  EXPECT_NE(plain.output.find("2.3"), std::string::npos);
  // In command mode the output is meant to be run as a script, so even the banner is left out.
  ParseResult command = parse("-O\"x\"");
  EXPECT_EQ(command.output, "");
  ParseResult margin = parse("-M4");
  // The left margin applies to the banner too: 4 blanks and the 6 letters make the 10 characters
  // compared.
  EXPECT_EQ(margin.output.substr(0, 10), "    KESTAN");
}

// The banner and the usage text on standard output, and one line on standard error naming the
// text the reading stopped at and why.
TEST(OptionParser, InvalidSwitchesStopWithBannerAndUsage) {
  // The refusal quotes the text only up to the point where reading stopped: -Qx is reported as -Q,
  // and -F20N as -F2. In the column layouts a width of 0 is refused ahead of a wider column, as in
  // -FN20R0C7, although the valid cases accept it at the end.
  struct Case {
    const char* tail;
    const char* refusal;  // the line on standard error
  } cases[] = {
      {"--S", "kestan: --: unknown switch"},
      {"-h", "kestan: -h: unknown switch"},
      {"a -S -Qx b", "kestan: -Q: unknown switch"},
      {"-SQ", "kestan: -SQ: unknown switch"},
      {"-RX", "kestan: -RX: unknown report mode (use 1, 2, A, N, S or T)"},
      {"-R ", "kestan: -R: unknown report mode (use 1, 2, A, N, S or T)"},
      {"-CX", "kestan: -CX: unknown criterion (use A, H, B, S, G or L)"},
      {"-CG0", "kestan: -CG0: the size must not be 0"},
      {"-CG ", "kestan: -CG: the size must not be 0"},
      {"-CL0 -S", "kestan: -CL0: the size must not be 0"},
      {"-PX", "kestan: -PX: unknown paging switch (use -P or -PP)"},
      {"-F20N", "kestan: -F2: a width before the first column letter"},
      {"-F ", "kestan: -F: invalid column layout"},
      {"-FN20R0C7", "kestan: -FN20R0C7: invalid column layout"},
      {"-FR0N20", "kestan: -FR0N20: invalid column layout"},
      {"-FC7S12", "kestan: -FC7S12: invalid column layout"},
      {"-FQ", "kestan: -FQ: unknown column letter (use A, B, C, D, E, H, N, O, R, S, X or Y)"},
      {"-FN1A1B1C1D1E1H1O1R1S1X1Y1N1", "kestan: -FN1A1B1C1D1E1H1O1R1S1X1Y1N: more than 12 columns"},
      {"-CB13-1-91", "kestan: -CB13-1-91: not a date this program accepts"},
      {"-CS1-1-100", "kestan: -CS1-1-100: not a date this program accepts"},
      {"-FN200 -S", "kestan: -FN200: invalid column layout"},
  };
  for (const Case& c : cases) {
    ParseResult result = parse(c.tail);
    EXPECT_TRUE(isUsageStop(result)) << c.tail << "\n" << result.output;
    // Comparing the whole stream also proves that nothing but this one line went to standard
    // error.
    EXPECT_EQ(result.diagnostics, std::string(c.refusal) + "\n") << c.tail;
  }
  // A refusal of KESTANCMD says so; a byte that could drive a terminal shows as "?".
  EXPECT_EQ(parse("", "-S -Q").diagnostics, "kestan: KESTANCMD: -Q: unknown switch\n");
  EXPECT_EQ(parse("-\x1b]0;x").diagnostics, "kestan: -?: unknown switch\n");
}

// Where the command tail asks for command lines, before the stop or after it (the text the
// parser did not read), the banner and the usage text go to standard error: a script never
// holds them. The same holds for the limits' messages.
TEST(OptionParser, WithCommandsAskedTheStopLeavesStandardOutputEmpty) {
  // Fills all ten places, so that one more area is enough to cause a stop.
  const std::string tenAreas = "a b c d e f g h i j";
  struct Case {
    const char* what;
    std::string tail;
    const char* environment;
    const char* lastLine;  // of standard error
  } cases[] = {
      {"-O without its template", "-O x", nullptr,
       "kestan: -O: the template must follow at once, in double quotes"},
      {"-O before the stop", "-O\"x\" -h", nullptr, "kestan: -h: unknown switch"},
      {"-O after the stop", "-h -O\"rm -rf %F%\"", nullptr, "kestan: -h: unknown switch"},
      {"-O on the command line, the stop in KESTANCMD", "-O\"x\"", "-Q",
       "kestan: KESTANCMD: -Q: unknown switch"},
      {"-O after a stop inside a word", "-CB99-99-99 -O\"x\"", nullptr,
       "kestan: -CB99-99-99: not a date this program accepts"},
      {"-O after an eleventh area", tenAreas + " k -O\"x\"", nullptr,
       "kestan: k: too many areas (at most 10)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParseResult result = parse(c.tail, c.environment);
    EXPECT_EQ(result.exitStatus, 99);
    EXPECT_EQ(result.output, "");
    // Must end the test on failure: with fewer than two characters, size() - 2 below would wrap
    // round to a huge value.
    ASSERT_GE(result.diagnostics.size(), 2u);
    const std::string& errors = result.diagnostics;
    // The search starts before the final newline, so it finds the one that ends the line before.
    // In "ab\ncd\n" it starts at index 4 and finds index 2, which leaves "cd\n". With a single
    // line nothing is found and the text is taken from 0.
    const std::size_t lastStart = errors.rfind('\n', errors.size() - 2);
    EXPECT_EQ(errors.substr(lastStart == std::string::npos ? 0 : lastStart + 1),
              std::string(c.lastLine) + "\n");
  }
  ParseResult usage = parse("-h -O\"x\"");
  // The usage text comes first and the refusal last, so the reason is still in view after the long
  // text.
  EXPECT_EQ(usage.diagnostics.find("KESTAN summarizes"), 0u);
  EXPECT_NE(usage.diagnostics.find("\nUsage:\n"), std::string::npos);
  // Going over a limit prints its own message instead of the usage text, and here that message
  // moves to standard error as well.
  EXPECT_EQ(parse(tenAreas + " k -O\"x\"").diagnostics,
            "Too many input specifications\nkestan: k: too many areas (at most 10)\n");
  // -O given twice turns command mode off again: the usage stays on standard output.
  EXPECT_TRUE(isUsageStop(parse("-O\"x\" -h -O\"y\"")));
  // What the parser read on past the stop leaves the settings as they were at the stop.
  parse("-S -h -S -M5 b");
  // The -S before the stop gave 0. Had the second one been applied, this would be 1 again, the
  // margin would be 5 and the first area "B".
  EXPECT_EQ(settings.scanSubdirs, 0);
  EXPECT_EQ(settings.leftMargin, 0);
  EXPECT_STREQ(settings.inputSpecs[0], "");
}

TEST(OptionParser, UsageTextWordForWord) {
  ParseResult result = parse("-h");
  std::size_t usage = result.output.find("Usage:\n");
  // Must end the test on failure, because substr() throws when given npos.
  ASSERT_NE(usage, std::string::npos);
  // Compared character by character, so a change to the program's usage text has to be made here
  // as well.
  const std::string expected =
      "Usage:\n"
      " KESTAN [<filespec>...] [-S][-P][-Rx][-B<size>][-O\"<command>\"][-X<filespec>]\n"
      "<filespec>s are the areas to scan (directories or wildcards,drive list allowed)\n"
      "for example, DE:\\*.* means all directories in the root of drives D and E\n"
      "Switches:\n"
      " -S don't scan subdirectories\n"
      " -X exclude the indicated filespecs from all scans\n"
      " -P don't page output for screen (-PP pages output for printer)\n"
      " -L specify page size (default 24 for screen 60 for printer)\n"
      " -M specify left margin (default zero)\n"
      " -R report All directories, with Some matching files, with No matching files\n"
      "    in Tree format, 1 level only, 2 levels only\n"
      " -B specify big file size in bytes (default 500000)\n"
      " -C criteria for inclusion.  -CA archive bit, -CH hidden, -CG<size>, -CL<size>\n"
      "    files with size greater/less than size, -CB<date>, -CS<date> update before/\n"
      "    since date\n"
      " -O output string in quotes with substitution.  %F% means fully\n"
      "    qualified dir name.  %P% path name, %D% parent name, %N% file name only.\n"
      "    %G% is >, %L% is <, %B% is |, and \\n is be new line.\n"
      "    Example: -O\"RD %F%\\n\" will output delete commands for all directories.\n"
      " -F column format of report.  Data is field letter codes and widths, where\n"
      "    A=#archive, H=#hidden, Y=#system, B=#big, E=#executable, R=#readonly\n"
      "    C=#total, N=name&tree, S=size, O=size w/overhead, D=date, X=spacing\n";
  // The comparison runs to the end of the output, so nothing may follow the usage text on standard
  // output.
  EXPECT_EQ(result.output.substr(usage), expected);
}

TEST(OptionParser, InvalidEnvironmentKeepsTheTailUnread) {
  // The tail holds eleven exclusions, one more than allowed. KESTANCMD is read first and stops at
  // -h, so the message about the limit must not appear.
  ParseResult result = parse("-X1 -X2 -X3 -X4 -X5 -X6 -X7 -X8 -X9 -X10 -X11", "-h");
  EXPECT_TRUE(isUsageStop(result));
  EXPECT_EQ(result.output.find("Too many"), std::string::npos);
}

TEST(OptionParser, TenAreasAndExclusionsAtMost) {
  EXPECT_EQ(parse("a b c d e f g h i j").exitStatus, -1);
  ParseResult areas = parse("a b c d e f g h i j k,l");
  EXPECT_EQ(areas.exitStatus, 99);
  EXPECT_EQ(areas.output, "Too many input specifications\n");
  EXPECT_EQ(areas.diagnostics, "kestan: k: too many areas (at most 10)\n");
  // The limit covers both sources together: five areas from KESTANCMD and six from the tail make
  // eleven.
  ParseResult spread = parse("f g h i j k", "a b c d e");
  EXPECT_EQ(spread.output, "Too many input specifications\n");
  ParseResult exclusions = parse("-X1 -X2 -X3 -X4 -X5 -X6 -X7 -X8 -X9 -X10 -X11");
  EXPECT_EQ(exclusions.exitStatus, 99);
  EXPECT_EQ(exclusions.output, "Too many exclusion specifications\n");
  EXPECT_EQ(exclusions.diagnostics, "kestan: -X11: too many exclusions (at most 10)\n");
}

TEST(OptionParser, TextLongerThanItsFieldIsRefused) {
  // 259 characters is the longest area accepted; one more is refused, and the same holds for an
  // exclusion.
  std::string area(259, 'A');
  EXPECT_EQ(parse(area).exitStatus, -1);
  EXPECT_EQ(std::string(settings.inputSpecs[0]), area);
  EXPECT_TRUE(isUsageStop(parse(area + "A")));
  EXPECT_TRUE(isUsageStop(parse("-X" + area + "A")));
  // 127 characters is the longest template accepted. The 128th causes the stop.
  std::string command(127, 'c');
  EXPECT_EQ(parse("-O\"" + command + "\"").exitStatus, -1);
  EXPECT_EQ(std::string(settings.commandTemplate), command);
  // -O asked for command lines: the usage goes to standard error.
  const ParseResult longTemplate = parse("-O\"" + command + "c\"");
  EXPECT_EQ(longTemplate.exitStatus, 99);
  EXPECT_EQ(longTemplate.output, "");
  EXPECT_NE(longTemplate.diagnostics.find("\nUsage:\n"), std::string::npos);
  EXPECT_NE(longTemplate.diagnostics.find(": longer than 127 characters\n"), std::string::npos);
  // The text of a number is limited in length too. It is refused for that, not cut down to a large
  // value.
  EXPECT_TRUE(isUsageStop(parse("-B" + std::string(260, '1'))));
  // The same limits hold for a long KESTANCMD value.
  EXPECT_TRUE(isUsageStop(parse("", (area + "A").c_str())));
}

TEST(OptionParser, ANulEndsASource) {
  std::string tail = "-S";
  // Appended on its own because a string built from a literal would already end at the NUL. If the
  // parser read past it, the second -S would flip scanSubdirs back to 1.
  tail += '\0';
  tail += "-S";
  parse(tail);
  EXPECT_EQ(settings.scanSubdirs, 0);
}

// Reading stops at the first character that is not a digit, so "12x" gives 12. Text without
// leading digits gives 0, and a number too large is held at the maximum instead of wrapping.
TEST(ConvertNumber, SkipsBlanksAndTakesASign) {
  EXPECT_EQ(convertNumber(" \t+12x"), 12);
  EXPECT_EQ(convertNumber("-7"), -7);
  EXPECT_EQ(convertNumber("x12"), 0);
  EXPECT_EQ(convertNumber(""), 0);
  EXPECT_EQ(convertNumber("99999999999999999999999"), INT64_MAX);
}

TEST(TodayOf, TheLocalClockDecidesWhatTodayIs) {
  testing::MemoryVolume dos;
  const std::int64_t dec22of2026 = 1797897600;  // 2026-12-22 00:00 UTC
  CalendarDay today = todayOf(dos, dec22of2026);
  EXPECT_EQ(today.year, 2026);
  EXPECT_EQ(today.month, 12);
  EXPECT_EQ(today.day, 22);
  // One hour behind UTC, midnight becomes 23:00 on the day before, so the 21st is expected.
  dos.utcOffsetSeconds = -3600;
  today = todayOf(dos, dec22of2026);
  EXPECT_EQ(today.day, 21);
  // A plain number counts days back from today, so 0 is today itself.
  EXPECT_EQ(parseDateArg("0", today), packDosDate(2026, 12, 21));
}

}  // namespace
}  // namespace kestan
