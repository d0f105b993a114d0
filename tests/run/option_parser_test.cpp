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

constexpr std::int64_t dec22of2026 = 1797897600;

struct ParseResult {
  int exitStatus = -1;  // -1: parseOptions returned
  std::string output;
};

ParseResult parse(const std::string& tail, const char* environment = nullptr) {
  MemoryVolume dos;
  dos.tail = tail;
  if (environment != nullptr) dos.environment["KESTANCMD"] = environment;
  resetColumnTable();
  settings.startTime = dec22of2026;
  ParseResult result;
  try {
    parseOptions(dos);
  } catch (const ProgramExit& exit) {
    result.exitStatus = exit.status;
  }
  result.output = dos.output;
  return result;
}

bool isUsageStop(const ParseResult& result) {
  return result.exitStatus == 99 && result.output.find("KESTAN") == 0 &&
         result.output.find("\nUsage:\n") != std::string::npos;
}

std::string layout() {
  std::string text;
  for (int i = 0; i < columnTableSize && columnTable[i].letter != 'Z'; ++i) {
    text += columnTable[i].letter;
    text += std::to_string(columnTable[i].width);
  }
  return text;
}

TEST(OptionParser, ValidSwitchesGiveTheirSettings) {
  struct Case {
    const char* tail;
    const char* environment;
    std::function<void()> check;
  } cases[] = {
      {"", nullptr,
       [] {
         EXPECT_EQ(settings.inputCount, 1);
         EXPECT_STREQ(settings.inputSpecs[0], "");
         EXPECT_EQ(settings.pageLength, 24);
       }},
      {"-s", nullptr, [] { EXPECT_EQ(settings.scanSubdirs, 0); }},
      {"/S", nullptr, [] { EXPECT_EQ(settings.scanSubdirs, 0); }},
      {"-SS", nullptr, [] { EXPECT_EQ(settings.scanSubdirs, 1); }},
      {"-SX*.bak", nullptr,
       [] {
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
         EXPECT_EQ(settings.pagingMode, 2);
         EXPECT_EQ(settings.pageLength, 60);
       }},
      {"-PP -L30", nullptr, [] { EXPECT_EQ(settings.pageLength, 30); }},
      {"-L0", nullptr, [] { EXPECT_EQ(settings.pageLength, 24); }},
      {"-L ", nullptr, [] { EXPECT_EQ(settings.pageLength, 24); }},
      {"c:\\dos,d:\\", nullptr,
       [] {
         EXPECT_EQ(settings.inputCount, 2);
         EXPECT_STREQ(settings.inputSpecs[0], "C:\\DOS");
         EXPECT_STREQ(settings.inputSpecs[1], "D:\\");
       }},
      {"-X c:\\x", nullptr,
       [] {
         EXPECT_EQ(settings.excludeCount, 1);
         EXPECT_STREQ(settings.excludeSpecs[0], "");
         EXPECT_STREQ(settings.inputSpecs[0], "C:\\X");
       }},
      {"-X*.BAK,*.OLD", nullptr,
       [] {
         EXPECT_EQ(settings.excludeCount, 1);
         EXPECT_STREQ(settings.inputSpecs[0], "*.OLD");
       }},
      {"-L50,-S", nullptr,
       [] {
         EXPECT_EQ(settings.pageLength, 50);
         EXPECT_EQ(settings.scanSubdirs, 1);
       }},
      {"-B ", nullptr, [] { EXPECT_EQ(settings.bigFileBytes, 0); }},
      {"-B3000000000", nullptr, [] { EXPECT_EQ(settings.bigFileBytes, 3000000000LL); }},
      {"-M-2", nullptr, [] { EXPECT_EQ(settings.leftMargin, -2); }},
      {"-L65537", nullptr, [] { EXPECT_EQ(settings.pageLength, 1); }},  // low 16 bits
      {"-O\"dir %F%\"", nullptr,
       [] {
         EXPECT_EQ(settings.commandMode, 1);
         EXPECT_STREQ(settings.commandTemplate, "dir %F%");
       }},
      {"-O\"rd %f%", nullptr, [] { EXPECT_STREQ(settings.commandTemplate, "rd %f%"); }},
      {"-O", nullptr, [] { EXPECT_EQ(settings.commandMode, 1); }},
      {"-Rt", nullptr, [] { EXPECT_EQ(settings.reportMode, 'T'); }},
      {"-R", nullptr, [] { EXPECT_EQ(settings.reportMode, 'A'); }},
      {"-RTS", nullptr,
       [] {
         EXPECT_EQ(settings.reportMode, 'T');
         EXPECT_STREQ(settings.inputSpecs[0], "S");
       }},
      {"-CA -CA", nullptr,
       [] {
         EXPECT_EQ(settings.archiveOnly, 0);
         EXPECT_EQ(settings.criteriaCount, 2);
       }},
      {"-CH", nullptr,
       [] {
         EXPECT_EQ(settings.includeHidden, 0);
         EXPECT_EQ(settings.criteriaCount, 1);
       }},
      {"-CB ", nullptr, [] { EXPECT_EQ(settings.beforeDate, packDosDate(2026, 12, 22)); }},
      {"-CS30", nullptr, [] { EXPECT_EQ(settings.sinceDate, packDosDate(2026, 11, 22)); }},
      {"-CG100 -CL5000000000", nullptr,
       [] {
         EXPECT_EQ(settings.minSize, 100);
         EXPECT_EQ(settings.maxSize, 5000000000LL);
       }},
      {"-C", nullptr, [] { EXPECT_EQ(settings.criteriaCount, 1); }},
      {"-FC7N20S12", nullptr,
       [] {
         EXPECT_EQ(layout(), "C7N20S12");
         EXPECT_EQ(settings.nameColumnPos, 7);
         EXPECT_EQ(settings.nameColumnWidth, 20);
       }},
      {"-Fn20c7r0h0 x", nullptr,
       [] {
         EXPECT_EQ(layout(), "N20C7R0H0");
         EXPECT_STREQ(settings.inputSpecs[0], "X");
       }},
      {"-FN1A1B1C1D1E1H1O1R1S1X1Y1", nullptr, [] { EXPECT_EQ(layout().size(), 24u); }},
      {"a\tb", nullptr, [] { EXPECT_STREQ(settings.inputSpecs[0], "A\tB"); }},
      {"- x", nullptr, [] { EXPECT_STREQ(settings.inputSpecs[0], "X"); }},
      {"c:\\ -s -CB12-31-91 -FN30S12D9", "-PP -M4",
       [] {
         EXPECT_EQ(settings.pagingMode, 2);
         EXPECT_EQ(settings.leftMargin, 4);
         EXPECT_STREQ(settings.inputSpecs[0], "C:\\");
         EXPECT_EQ(settings.scanSubdirs, 0);
         EXPECT_EQ(settings.criteriaCount, 1);
         EXPECT_EQ(settings.beforeDate, 0x179F);
         EXPECT_EQ(layout(), "N30S12D9");
         EXPECT_EQ(settings.pageLength, 60);
         EXPECT_EQ(settings.nameColumnWidth, 30);
       }},
  };
  for (const Case& c : cases) {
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
  ParseResult command = parse("-O\"x\"");
  EXPECT_EQ(command.output, "");
  ParseResult margin = parse("-M4");
  EXPECT_EQ(margin.output.substr(0, 10), "    KESTAN");
}

TEST(OptionParser, InvalidSwitchesStopWithBannerAndUsage) {
  const char* tails[] = {
      "--S",
      "-h",
      "-RX",
      "-R ",
      "-CX",
      "-CG0",
      "-CG ",
      "-CL0",
      "-PX",
      "-O x",
      "-F20N",
      "-F ",
      "-FN20R0C7",
      "-FR0N20",
      "-FC7S12",
      "-FQ",
      "-FN1A1B1C1D1E1H1O1R1S1X1Y1N1",
      "-CB13-1-91",
      "-CS1-1-100",
      "-FN200",
  };
  for (const char* tail : tails) {
    ParseResult result = parse(tail);
    EXPECT_TRUE(isUsageStop(result)) << tail << "\n" << result.output;
  }
  // With -O in effect the banner still comes first.
  EXPECT_TRUE(isUsageStop(parse("-O\"x\" -h")));
}

TEST(OptionParser, UsageTextWordForWord) {
  ParseResult result = parse("-h");
  std::size_t usage = result.output.find("Usage:\n");
  ASSERT_NE(usage, std::string::npos);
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
  EXPECT_EQ(result.output.substr(usage), expected);
}

TEST(OptionParser, InvalidEnvironmentKeepsTheTailUnread) {
  ParseResult result = parse("-X1 -X2 -X3 -X4 -X5 -X6 -X7 -X8 -X9 -X10 -X11", "-h");
  EXPECT_TRUE(isUsageStop(result));
  EXPECT_EQ(result.output.find("Too many"), std::string::npos);
}

TEST(OptionParser, TenAreasAndExclusionsAtMost) {
  EXPECT_EQ(parse("a b c d e f g h i j").exitStatus, -1);
  ParseResult areas = parse("a b c d e f g h i j k");
  EXPECT_EQ(areas.exitStatus, 99);
  EXPECT_EQ(areas.output, "Too many input specifications\n");
  ParseResult spread = parse("f g h i j k", "a b c d e");
  EXPECT_EQ(spread.output, "Too many input specifications\n");
  ParseResult exclusions = parse("-X1 -X2 -X3 -X4 -X5 -X6 -X7 -X8 -X9 -X10 -X11");
  EXPECT_EQ(exclusions.exitStatus, 99);
  EXPECT_EQ(exclusions.output, "Too many exclusion specifications\n");
}

TEST(OptionParser, TextLongerThanItsFieldIsRefused) {
  std::string area(259, 'A');
  EXPECT_EQ(parse(area).exitStatus, -1);
  EXPECT_EQ(std::string(settings.inputSpecs[0]), area);
  EXPECT_TRUE(isUsageStop(parse(area + "A")));
  EXPECT_TRUE(isUsageStop(parse("-X" + area + "A")));
  std::string command(127, 'c');
  EXPECT_EQ(parse("-O\"" + command + "\"").exitStatus, -1);
  EXPECT_EQ(std::string(settings.commandTemplate), command);
  EXPECT_TRUE(isUsageStop(parse("-O\"" + command + "c\"")));
  EXPECT_TRUE(isUsageStop(parse("-B" + std::string(260, '1'))));
  // The same limits hold for a long KESTANCMD value.
  EXPECT_TRUE(isUsageStop(parse("", (area + "A").c_str())));
}

TEST(OptionParser, ANulEndsASource) {
  std::string tail = "-S";
  tail += '\0';
  tail += "-S";
  parse(tail);
  EXPECT_EQ(settings.scanSubdirs, 0);
}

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
  dos.utcOffsetSeconds = -3600;
  today = todayOf(dos, dec22of2026);
  EXPECT_EQ(today.day, 21);
  EXPECT_EQ(parseDateArg("0", today), packDosDate(2026, 12, 21));
}

}  // namespace
}  // namespace kestan
