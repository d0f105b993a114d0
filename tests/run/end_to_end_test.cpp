// The program itself, run on trees this test makes: the bytes it writes and its exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "support/example_tree.h"

namespace {

namespace fs = std::filesystem;

// Starts the built program through a shell and compares its output, exit status and standard error
// with what is expected. Most tests fill a fresh temporary directory through the fixture, map it
// or a FAT image in it to a drive letter with KESTANDRIVES, and pass the arguments to runKestan,
// which hands back one ProgramRun. The tests that need a terminal call popen themselves and run
// the program under script(1). The image tests also need mkfs.fat and mtools, and a test whose
// tools are absent skips itself.
struct ProgramRun {
  // Stays -1 when the shell could not be started, so no real exit status can be mistaken for that
  // case.
  int status = -1;
  std::string output;
  std::string errors;  // standard error
};

using kestan::testing::shellQuote;

// Runs the program in directory with the given environment assignments and arguments (each
// shell-quoted), standard input closed.
ProgramRun runKestan(const std::string& directory, const std::string& environment,
                     const std::vector<std::string>& arguments) {
  const char* binary = std::getenv("KESTAN_BINARY");
  // The locale of the machine running the tests does not choose the character set: a test
  // that wants one says so.
  char errorsPath[] = "/tmp/ke2eerrXXXXXX";
  // mkstemp fills in the X's and creates the file. The descriptor is closed at once because the
  // shell opens the file again by name through the 2> redirection.
  const int errorsFd = ::mkstemp(errorsPath);
  if (errorsFd >= 0) ::close(errorsFd);
  // The environment text goes in unquoted so that one string can hold several assignments, which
  // also means that a space inside a value would split it. It follows the -u options and TZ=UTC,
  // so a test can set those variables again. Without KESTAN_BINARY the shell looks for kestan on
  // the PATH.
  std::string command = "cd " + shellQuote(directory) +
                        " && env -u LANG -u LC_ALL -u LC_CTYPE TZ=UTC " + environment + " " +
                        shellQuote(binary != nullptr ? binary : "kestan");
  for (const std::string& argument : arguments) command += " " + shellQuote(argument);
  command += " </dev/null 2>" + shellQuote(errorsPath);
  ProgramRun run;
  // The pipe carries standard output alone. Standard error goes to a file, so the two streams stay
  // apart and the program cannot stall on a second pipe that nobody is reading.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  std::size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, got);
  int status = pclose(pipe);
  // pclose returns a wait status, not an exit code. A shell ended by a signal gives -1; a program
  // killed under a shell that waits for it shows as 128 plus the signal number.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Read after pclose has waited for the shell, when everything written to standard error is in
  // the file.
  std::ifstream errors(errorsPath, std::ios::binary);
  run.errors.assign(std::istreambuf_iterator<char>(errors), std::istreambuf_iterator<char>());
  ::unlink(errorsPath);
  return run;
}

// Gives each test its own empty directory and removes it afterwards, so files from one test never
// show up in the counts of another.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it must be writable and not a pointer to a
    // literal. The result has no trailing slash, which is why paths are built with root + "/".
    char pattern[] = "/tmp/ke2eXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // Owner permissions are put back first, since remove_all cannot empty a directory its owner
    // may not write or enter. The iterator steps into a directory only when it advances, after the
    // loop body has opened that directory up.
    for (auto& entry : fs::recursive_directory_iterator(root, ignored)) {
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(root, ignored);
  }
  // Makes a file of size bytes, with any parent directories it needs, and dates it mtime seconds
  // after the Unix epoch. A size of 0 leaves an empty file.
  void file(const std::string& relative, std::size_t size, std::int64_t mtime) {
    fs::create_directories(fs::path(root + "/" + relative).parent_path());
    // The stream is a temporary, closed at the end of this statement. The bytes are therefore
    // written before the time is set below; a later flush would replace that time with the current
    // one.
    std::ofstream(root + "/" + relative) << std::string(size, 'x');
    fs::last_write_time(
        root + "/" + relative,
        fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(mtime))));
  }
  std::string root;
};

// Everything but the free-space line, which depends on the machine.
std::string withoutFreeSpace(const std::string& output) {
  // The newline is part of the match, so the whole line goes and no blank one stays behind in the
  // comparison.
  return std::regex_replace(output, std::regex(" *[0-9,]+ bytes available on [A-Z]\n"), "");
}

TEST_F(EndToEnd, ReportsASmallTreeByteForByte) {
  const std::int64_t march1992 = 699797220;  // 5 March 1992, 12:07 UTC
  file("SRC/MAIN.C", 520, march1992);
  file("SRC/UTIL/STRINGS.C", 12000, march1992);
  file("SRC/UTIL/long file name.txt", 3000, march1992);
  file("BUILD/KESTAN.EXE", 900000, march1992);
  file("README", 10, march1992);
  // The format's numbers are the column widths in the expected text: 20 for the name, 7 for the
  // count, 12 for the size and 9 for the date. The count therefore ends in column 27 on every
  // line, with the tree characters taken out of the name's 20.
  ProgramRun run = runKestan(root, "KESTANDRIVES=D=" + root, {"D:\\", "-RT", "-FN20C7S12D9"});
  EXPECT_EQ(run.status, 0);
  // Each directory's figures cover its own files only: UTIL shows 12,000 + 3,000 = 15,000, while
  // SRC shows just the 520 of MAIN.C. The literal is broken after \xC4 because a hex escape takes
  // in all hex digits that follow, and would swallow the B of BUILD.
  const std::string expected =
      "KESTAN summarizes directories and the files in them -- type KESTAN -h for help\n"
      "  Version 2.3\n"
      "                       nmbr        size last upd\n"
      "D:\\*.*                    1          10 03-05-92\n"
      "\xC3\xC4"
      "BUILD                   1     900,000 03-05-92\n"
      "\xC0\xC4"
      "SRC                     1         520 03-05-92\n"
      "  \xC0\xC4"
      "UTIL                  2      15,000 03-05-92\n";
  EXPECT_EQ(withoutFreeSpace(run.output), expected);
  // The line taken out above is checked here by its shape, and the $ requires it to be the last
  // one.
  EXPECT_TRUE(std::regex_search(run.output, std::regex("\n +[0-9,]+ bytes available on D\n$")));
}

TEST_F(EndToEnd, CurrentDirectoryByDefaultAndAliasesForLongNames) {
  file("a.txt", 5, 0);
  file("Long Name.Text", 5, 0);
  ProgramRun run = runKestan(root, "", {"-S", "-FN20C7", "-O\"%F%\""});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output.back(), '\n');
  EXPECT_NE(run.output.find("\\*.*\n"), std::string::npos);
  // The same names in command mode with the report off: a listing through %N% is not
  // available, so count through the report instead.
  run = runKestan(root, "KESTANDRIVES=E=" + root, {"E:\\", "-S", "-FN20C7", "-P", "-RT"});
  // Both files must be counted, the long name included. The newline directly after the 2 holds
  // because the format asks for no column beyond the count.
  EXPECT_NE(run.output.find("E:\\*.*                    2\n"), std::string::npos) << run.output;
}

TEST_F(EndToEnd, CommandTemplatesTypedAsOnDos) {
  file("A/X", 1, 0);
  file("B/Y", 1, 0);
  const std::string drives = "KESTANDRIVES=D=" + root;
  // Subdirectories come before the directory that holds them, the order in which removal commands
  // have to run.
  const std::string expected = "RD D:\\A\\*.*\nRD D:\\B\\*.*\nRD D:\\*.*\n";
  // The template is given bare here and inside its own double quotes on the next run; both must
  // yield the same commands.
  EXPECT_EQ(runKestan(root, drives, {"D:\\", "-ORD %F%"}).output, expected);
  EXPECT_EQ(runKestan(root, drives, {"D:\\", "-O\"RD %F%\""}).output, expected);
  // The template holds a backslash and an n, not a newline character. The program turns them into
  // one newline and then ends the command with its own, hence two in the expected text.
  ProgramRun newlines = runKestan(root, drives, {"D:\\", "-RN", "-O\"rd %P%\\n\""});
  EXPECT_EQ(newlines.output, "rd D:\\\n\n");  // only the root holds no file of its own
}

// Status 99 stands for a refused command line or setting, 1 for an area that could not be resolved
// while the run went on, and 0 for success. -h gives 99 although it prints the usage, while --help
// gives 0.
TEST_F(EndToEnd, ErrorsAndStatuses) {
  ProgramRun usage = runKestan(root, "", {"-h"});
  EXPECT_EQ(usage.status, 99);
  EXPECT_NE(usage.output.find("\nUsage:\n"), std::string::npos);
  // --help and --version answer as on Linux, wherever they stand, and nothing is walked.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"--help"}, {"-Q", "--help", "D:\\"}}) {
    ProgramRun help = runKestan(root, "", arguments);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.errors, "");
    // Position 0 means that nothing, not even a banner, comes before the usage text.
    EXPECT_EQ(help.output.find("Usage:\n KESTAN [<filespec>...]"), 0u) << help.output;
    for (const char* added : {"KESTANCMD", "KESTANDRIVES", "KESTANFORMAT", "KESTANVIEW",
                              "KESTANTHREADS", "KESTANCHARSET", "Exit status:", "man kestan"}) {
      EXPECT_NE(help.output.find(added), std::string::npos) << added;
    }
    EXPECT_EQ(help.output.find("Version"), std::string::npos);  // no banner
  }
  ProgramRun version = runKestan(root, "", {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, "kestan 2.3\n");

  // The value reads D/tmp/..., with no equals sign between letter and path. The setting is refused
  // before anything is reported, so standard output stays empty.
  ProgramRun badDrives = runKestan(root, "KESTANDRIVES=D" + root, {});
  EXPECT_EQ(badDrives.status, 99);
  EXPECT_EQ(badDrives.output, "");
  EXPECT_EQ(std::count(badDrives.errors.begin(), badDrives.errors.end(), '\n'), 1)
      << badDrives.errors;

  // A mapped path that does not exist is refused with 99, unlike the unmapped letter Q below,
  // which only makes its own area invalid and gives 1.
  ProgramRun missing = runKestan(root, "KESTANDRIVES=D=" + root + "/none", {});
  EXPECT_EQ(missing.status, 99);

  ProgramRun invalid = runKestan(root, "", {"Q:\\", "-S", "-P"});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_NE(invalid.output.find("Q:\\\nInvalid file specification\n"), std::string::npos);

  // Eleven areas, one more than the ten allowed.
  ProgramRun areas = runKestan(root, "", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"});
  EXPECT_EQ(areas.status, 99);
  EXPECT_EQ(areas.output, "Too many input specifications\n");
}

// Each refusal in each output mode: status 99, one line on standard error naming what was
// refused, and on standard output the report's lines in report mode and nothing at all where
// the output is a script or a record stream (the -O comes after the refused text, which the
// parser never reads as switches).
TEST_F(EndToEnd, RefusalsNameWhatWasRefusedAndKeepScriptsAndRecordsClean) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::string environment;
    const char* reportOutput;  // what standard output holds in report mode, in part
    const char* message;       // in command and records mode, on standard error
    const char* refusal;       // the last line on standard error
  };
  const std::vector<Case> cases = {
      {"an unknown switch", {"-Q"}, "", "\nUsage:\n", "Usage:", "kestan: -Q: unknown switch"},
      {"-h", {"-h"}, "", "\nUsage:\n", "Usage:", "kestan: -h: unknown switch"},
      {"a switch refused in KESTANCMD",
       {},
       "KESTANCMD=-RQ",
       "\nUsage:\n",
       "Usage:",
       "kestan: KESTANCMD: -RQ: unknown report mode (use 1, 2, A, N, S or T)"},
      {"an eleventh area",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"},
       "",
       "Too many input specifications\n",
       "Too many input specifications",
       "kestan: k: too many areas (at most 10)"},
      {"an eleventh exclusion",
       {"-X1", "-X2", "-X3", "-X4", "-X5", "-X6", "-X7", "-X8", "-X9", "-X10", "-X11"},
       "",
       "Too many exclusion specifications\n",
       "Too many exclusion specifications",
       "kestan: -X11: too many exclusions (at most 10)"},
  };
  struct Mode {
    const char* name;
    std::vector<std::string> arguments;  // after the case's
    std::string environment;
  };
  const std::vector<Mode> modes = {
      {"report", {}, ""},
      {"commands", {"-O\"rd %F%\""}, ""},
      {"records", {}, "KESTANFORMAT=jsonl"},
  };
  for (const Case& c : cases) {
    for (const Mode& mode : modes) {
      SCOPED_TRACE(std::string(c.what) + ", " + mode.name);
      std::vector<std::string> arguments = c.arguments;
      // The mode's switches go after the case's own, so the refused argument comes before the -O
      // that selects command output.
      arguments.insert(arguments.end(), mode.arguments.begin(), mode.arguments.end());
      const ProgramRun run = runKestan(root, c.environment + " " + mode.environment, arguments);
      EXPECT_EQ(run.status, 99);
      // Report mode is the one that adds neither an argument nor an environment assignment.
      if (mode.arguments.empty() && mode.environment.empty()) {
        EXPECT_NE(run.output.find(c.reportOutput), std::string::npos) << run.output;
      } else {
        EXPECT_EQ(run.output, "");
        EXPECT_NE(run.errors.find(std::string(c.message) + "\n"), std::string::npos);
      }
      // Keeps size() - 2 below from wrapping round to a huge unsigned number.
      ASSERT_GE(run.errors.size(), 2u);
      // Starting at size() - 2 steps over the final newline, so the search finds the one before
      // the last line. For "ab\ncd\n", of 6 bytes, it starts at 4, finds 2, and the text from 3 is
      // "cd\n". With a single line nothing is found and the whole text is taken.
      const std::size_t last = run.errors.rfind('\n', run.errors.size() - 2);
      EXPECT_EQ(run.errors.substr(last == std::string::npos ? 0 : last + 1),
                std::string(c.refusal) + "\n");
    }
  }
}

TEST_F(EndToEnd, AnArgumentTailLongerThanDosAllowsIsReadWhole) {
  file("KEEP.TXT", 1, 0);
  std::vector<std::string> arguments = {"-S", "-P"};
  // Nine names of 23 characters, each with a space before it, come to 216 characters, well past
  // the 127 bytes DOS keeps for a command tail. With the area added below they make ten, the most
  // that is accepted.
  for (int i = 0; i < 9; ++i) arguments.push_back("D:\\" + std::string(20, 'N'));
  // This area comes last, so its line appears in the report only if the arguments were read to the
  // end.
  arguments.push_back("D:\\");
  ProgramRun run = runKestan(root, "KESTANDRIVES=D=" + root, arguments);
  // The nine names without a wildcard match nothing, and each says so.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("D:\\*.*     "), std::string::npos) << run.output;
}

TEST_F(EndToEnd, SoundFatImagesHaveNothingUnaccounted) {
  if (std::system("command -v mkfs.fat >/dev/null 2>&1 && command -v mcopy >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no mkfs.fat or mtools";
  }
  file("host/NOTE.TXT", 3000, 0);
  // One image for each FAT width, 12, 16 and 32 bits, with sizes in blocks of 1024 bytes. IMAGE is
  // a placeholder that the loop replaces with the quoted path.
  for (const char* format :
       {"-F 12 -C IMAGE 1440", "-F 16 -C IMAGE 20000", "-F 32 -C IMAGE 40000"}) {
    std::string image = root + "/disk.img";
    std::string make = std::string(format);
    make.replace(make.find("IMAGE"), 5, shellQuote(image));
    // The old image is removed first because every pass uses the same name and mkfs.fat -C does
    // not overwrite an existing file. The export makes the mtools setting reach both mmd and
    // mcopy.
    std::string command = "rm -f " + shellQuote(image) + " && mkfs.fat " + make +
                          " >/dev/null && export MTOOLS_SKIP_CHECK=1 && mmd -i " +
                          shellQuote(image) + " ::A ::A/B && mcopy -i " + shellQuote(image) + " " +
                          shellQuote(root + "/host/NOTE.TXT") + " ::A/B/NOTE.TXT";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    ProgramRun run = runKestan(root, "KESTANDRIVES=E=" + image, {"E:\\", "-RT", "-FN20C7S12"});
    EXPECT_EQ(run.status, 0);
    // B is indented by two blanks, with no vertical line, because its parent A is the last
    // directory at its level.
    EXPECT_NE(run.output.find("  \xC0\xC4"
                              "B                     1       3,000\n"),
              std::string::npos)
        << format << "\n"
        << run.output;
    EXPECT_EQ(run.output.find("unaccounted"), std::string::npos) << format << "\n" << run.output;
    EXPECT_EQ(run.output.find("overcommitted"), std::string::npos) << format;
  }
}

TEST_F(EndToEnd, OnATerminalTheScreenPausesAndTheTreeIsUtf8) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  for (int i = 10; i < 40; ++i) fs::create_directory(root + "/D" + std::to_string(i));
  const char* binary = std::getenv("KESTAN_BINARY");
  // script(1) gives the program a pseudo-terminal; the key comes a moment after the start.
  std::string inner = "env LANG=C.UTF-8 TZ=UTC KESTANDRIVES=D=" + root + " " +
                      (binary != nullptr ? binary : "kestan") + " 'D:\\' -RT -FN20C7";
  // The sleep after the key keeps standard input open while the program finishes, and timeout ends
  // a run that hangs at the prompt.
  std::string command =
      "(sleep 1; printf x; sleep 1) | timeout 30 script -qfec " + shellQuote(inner) + " /dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  std::size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  // script's -e option passes on the program's exit status, and timeout does the same, so 0 here
  // is the program's own success.
  EXPECT_EQ(pclose(pipe), 0);
  // The 21st directory's line comes after the prompt, the carriage return and a new title.
  EXPECT_NE(output.find("D29                      \r\nHit any key for more ...\r"
                        "                       nmbr\r\n\u251c\u2500D30"),
            std::string::npos)
      << output;
  // D39 is the last directory and so gets the corner character. Finding it shows that the key
  // press let the listing run to its end.
  EXPECT_NE(output.find("\u2514\u2500D39"), std::string::npos);
}

TEST_F(EndToEnd, AScreenPageIsTheTerminalsHeightLessOneLine) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  for (int i = 10; i < 40; ++i) fs::create_directory(root + "/D" + std::to_string(i));
  const char* binary = std::getenv("KESTAN_BINARY");
  // A terminal of 12 lines: pages of 11, the banner's two lines on the first; -L still rules.
  for (const auto& [length, lastBeforePause] :
       std::vector<std::pair<std::string, std::string>>{{"", "D16"}, {" -L24", "D29"}}) {
    // stty runs inside script, so it sets the height of the pseudo-terminal that the program then
    // sees.
    std::string inner = "stty rows 12 cols 80; env LANG=C.UTF-8 TZ=UTC KESTANDRIVES=D=" + root +
                        " " + (binary != nullptr ? binary : "kestan") + " 'D:\\' -RT -FN20C7" +
                        length;
    // Several keys are sent because the 30 directories fill more than two pages of 11 lines, and
    // each prompt waits for a key of its own.
    std::string command =
        "(for k in 1 2 3 4 5; do sleep 0.4; printf x; done; sleep 1) | timeout 30 script -qfec " +
        shellQuote(inner) + " /dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    std::size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    pclose(pipe);
    EXPECT_NE(output.find(lastBeforePause + "                      \r\nHit any key for more ..."),
              std::string::npos)
        << length << "\n"
        << output;
  }
}

TEST_F(EndToEnd, AProgressLineOnTheTerminalWhileTheOutputGoesToAFile) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  // Dividing by 10 spreads the 300 files over D0 to D29, ten in each.
  for (int i = 0; i < 300; ++i) file("D" + std::to_string(i / 10) + "/F" + std::to_string(i), 1, 0);
  const char* binary = std::getenv("KESTAN_BINARY");
  const std::string program = binary != nullptr ? binary : "kestan";
  // Placed beside the root and not in it, so that the output file is not counted in the tree being
  // walked. The fixture's clean-up does not reach it there, so the test removes it itself.
  const std::string withLine = root + "/../with-line.txt";
  const std::string without = root + "/../without-line.txt";
  // Standard error on the pseudo-terminal script(1) gives, standard output to a file; the
  // line shows at once with KESTANPROGRESS=0.
  const std::string inner = "env LC_ALL=C TZ=UTC KESTANPROGRESS=0 KESTANDRIVES=D=" + root + " " +
                            shellQuote(program) + " 'D:\\' -P -RA > " + shellQuote(withLine);
  FILE* pipe = popen(("timeout 30 script -qfec " + shellQuote(inner) + " /dev/null").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string terminal;
  char buffer[4096];
  std::size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) terminal.append(buffer, got);
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_NE(terminal.find(" files: D:\\"), std::string::npos) << terminal;
  // These four bytes are a carriage return and the terminal sequence that clears to the end of the
  // line.
  EXPECT_EQ(terminal.substr(terminal.size() - 4), "\r\x1b[K") << terminal;  // erased at the end

  // Without a terminal on standard error there is no line; the output is the same either way.
  ProgramRun plain =
      runKestan(root, "KESTANPROGRESS=0 KESTANDRIVES=D=" + root, {"D:\\", "-P", "-RA"});
  EXPECT_EQ(plain.errors, "");
  std::ifstream in(withLine, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The free-space line is left out on both sides, as the figure can change between the two runs.
  EXPECT_EQ(withoutFreeSpace(written), withoutFreeSpace(plain.output));
  fs::remove(withLine);
  fs::remove(without);
}

// Sets entry cluster of the FAT12 that starts at offset fatOffset of the image to value.
void setFat12Entry(const std::string& image, std::size_t fatOffset, unsigned cluster,
                   unsigned value) {
  std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
  // An entry takes 12 bits, or one and a half bytes, so the division rounds down to the byte where
  // it starts. Cluster 4 starts at byte 6 of the table and cluster 5 at byte 7, sharing that byte.
  const std::size_t at = fatOffset + cluster * 3 / 2;
  unsigned char pair[2];
  file.seekg(static_cast<std::streamoff>(at));
  file.read(reinterpret_cast<char*>(pair), 2);
  unsigned word = pair[0] | (pair[1] << 8);
  // An even cluster owns the low 12 bits of the little-endian word and an odd one the high 12. The
  // remaining 4 bits belong to a neighbouring entry and are kept. The value must fit in 12 bits,
  // or it would spill into them.
  word = (cluster % 2 == 0) ? ((word & 0xF000) | value) : ((word & 0x000F) | (value << 4));
  pair[0] = static_cast<unsigned char>(word);
  pair[1] = static_cast<unsigned char>(word >> 8);
  // The read has moved the position on by two bytes, and a file stream needs a seek between
  // reading and writing.
  file.seekp(static_cast<std::streamoff>(at));
  file.write(reinterpret_cast<const char*>(pair), 2);
}

TEST_F(EndToEnd, RecordsCarryTheFiguresOfTheReportsSummary) {
  if (std::system("command -v mkfs.fat >/dev/null 2>&1 && command -v mcopy >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no mkfs.fat or mtools";
  }
  // 3000 bytes fill five clusters of 512 and part of a sixth.
  file("host/NOTE.TXT", 3000, 0);
  const std::string image = root + "/disk.img";
  // A floppy of 512-byte clusters whose FAT sits at offset 512; the file takes clusters 2-7.
  const std::string make = "rm -f " + shellQuote(image) + " && mkfs.fat -F 12 -C " +
                           shellQuote(image) + " 1440 >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -i " +
                           shellQuote(image) + " " + shellQuote(root + "/host/NOTE.TXT") +
                           " ::NOTE.TXT";
  struct Damage {
    const char* what;
    unsigned cluster;
    unsigned value;
    const char* line;  // the summary line's words
    // A row pairs the words of the report's line with the name of the record field that must hold
    // the same figure.
    const char* field;
  } damages[] = {
      {"a lost chain", 300, 0xFFF, "bytes unaccounted for", "unaccounted_bytes"},
      {"a file whose clusters the FAT calls free", 4, 0x000, "bytes overcommitted",
       "overcommitted_bytes"},
  };
  for (const Damage& damage : damages) {
    // The image is made anew for each row, so one row's damage does not carry over into the next.
    ASSERT_EQ(std::system(make.c_str()), 0);
    setFat12Entry(image, 512, damage.cluster, damage.value);
    if (damage.value == 0) {
      // Frees the rest of the file's chain, 4 to 7. With only cluster 4 cleared, 5 to 7 would stay
      // marked as used with nothing leading to them, which is the other kind of damage.
      for (unsigned cluster = damage.cluster; cluster <= 7; ++cluster) {
        setFat12Entry(image, 512, cluster, 0);
      }
    }
    const std::string drives = "KESTANDRIVES=A=" + image;
    ProgramRun report = runKestan(root, drives, {"A:\\", "-P"});
    ProgramRun records = runKestan(root, "KESTANFORMAT=jsonl " + drives, {"A:\\", "-P"});
    ASSERT_EQ(report.status, 0) << report.errors;
    ASSERT_EQ(records.status, 0) << records.errors;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(report.output, match,
                                  std::regex(std::string(" ([0-9,]+) ") + damage.line)))
        << damage.what << "\n"
        << report.output;
    std::string figure = match[1];
    // The report groups digits with commas and the records do not, so 1,024 has to become 1024
    // before the two can be compared.
    figure.erase(std::remove(figure.begin(), figure.end(), ','), figure.end());
    // The summary is the last record, found by the last place where a record opens.
    const std::string summary = records.output.substr(records.output.rfind("{\"type\""));
    // The comma or brace after the figure makes the match exact; without it 512 would also match
    // 5120.
    EXPECT_TRUE(std::regex_search(
        summary, std::regex("\"" + std::string(damage.field) + "\":" + figure + "[,}]")))
        << damage.what << "\n"
        << summary;
  }
}

}  // namespace
