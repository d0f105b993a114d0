// The program on host trees made to break it: chains deeper than a DOS path, huge directories,
// more subdirectory names than the pool holds, names no DOS name can hold, link loops,
// directories that cannot be read, and trees that change while they are walked. Every run must
// end by itself, in time, with the report it should give and nothing more.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "model/settings.h"
#include "platform/host/host_services.h"
#include "platform/host/host_test_support.h"
#include "report/pager.h"
#include "run/driver.h"
#include "run/hostile/hostile_support.h"

namespace kestan::testing {
namespace {

// A number as the report writes it: thousands commas, nothing for zero.
std::string withCommas(std::int64_t value) {
  if (value == 0) return std::string();
  std::string digits = std::to_string(value);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

// One report line in the layout -FN20C12S12 (or -FN20C12 when size is negative): the name
// column padded to 20, then each number right-justified in 12.
std::string row(const std::string& name, std::int64_t count, std::int64_t size = -1) {
  std::string line = name;
  if (line.size() < 20) line.resize(20, ' ');
  auto field = [&](std::int64_t value) {
    std::string text = withCommas(value);
    line += std::string(12 - text.size(), ' ') + text;
  };
  field(count);
  if (size >= 0) field(size);
  return line + "\n";
}

const std::string titleCS = std::string(20, ' ') + "        nmbr        size\n";
const std::string titleC = std::string(20, ' ') + "        nmbr\n";

class HostileTrees : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(programPath().empty()) << "KESTAN_BINARY must name the built program";
  }
};

// A chain of directories CHAIN1\LEVEL1\LEVEL2... far deeper than a DOS path allows, each
// holding a one-byte file, and a directory Z after it. Every level adds 7 characters to the
// path, and the 199th character of a level's path is a backslash from level 27 on.
class DeepChain : public HostileTrees {
 protected:
  static constexpr int depth = 150;

  void SetUp() override {
    HostileTrees::SetUp();
    tree = std::make_unique<ScratchTree>();
    std::string relative = "CHAIN1";
    tree->directory(relative);
    tree->file(relative + "/F.TXT", "x");
    dosPaths.push_back("D:\\CHAIN1");
    for (int level = 1; level < depth; ++level) {
      std::string name = "LEVEL" + std::to_string(level % 10);
      relative += "/" + name;
      tree->directory(relative);
      tree->file(relative + "/F.TXT", "x");
      dosPaths.push_back(dosPaths.back() + "\\" + name);
    }
    deepest = relative;
    tree->directory("Z");
    tree->file("Z/G.TXT", "yy");
    // A directory is walked while the text it is searched by, its path and "\*.*", fits in
    // 259 characters; the first one that does not is written with the message, and nothing
    // below it is searched.
    while (valid < depth && dosPaths[valid].size() + 4 <= 259) ++valid;
    refused = dosPaths[valid] + "\\*.*";
  }

  std::unique_ptr<ScratchTree> tree;
  std::vector<std::string> dosPaths;  // of the chain's directories, from CHAIN1 down
  std::string deepest;
  int valid = 0;  // levels that can be walked
  std::string refused;
};

TEST_F(DeepChain, LevelsPastADosPathAreInvalidAndTheRestIsRight) {
  ASSERT_LT(valid, depth);
  ProgramRun run = runKestan({"D:\\", "-R1", "-FN20C12S12"}, {"KESTANDRIVES=D=" + tree->root()});
  ASSERT_TRUE(endedOnItsOwn(run));
  // The first level past the limit is named on standard error, and the run says it left
  // something out.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors,
            "kestan: " + refused + ": path longer than a DOS path (259 characters); not scanned\n");
  EXPECT_EQ(withoutFreeSpace(report(run)),
            titleCS + row("D:\\*.*", 0, 0) + refused + "\nInvalid file specification\n" +
                row("+-CHAIN1 & subs", valid, valid) + row("+-Z", 1, 2) +
                row("D:\\*.* & subs", valid + 1, valid + 2));
}

TEST_F(DeepChain, NoCommandLineIsCutToTheTextOfAnotherDirectory) {
  // A command line is never cut short: cut at 199 characters the path of every level from 28
  // down reads as the path of level 27, and a command such as "RD %P%" would then act on that
  // directory once for each of them. The walk of the whole chain selects none of its levels,
  // as each holds the level past a DOS path that the walk could not see; each level on its
  // own (-S) is selected, and its command comes whole, once.
  ProgramRun whole = runKestan({"D:\\", "-O%P%"}, {"KESTANDRIVES=D=" + tree->root()});
  ASSERT_TRUE(endedOnItsOwn(whole));
  EXPECT_EQ(whole.status, 1);
  EXPECT_EQ(whole.output, "D:\\Z\\\n");
  EXPECT_NE(whole.errors.find(refused), std::string::npos);

  std::vector<std::string> arguments;
  std::vector<std::string> expected;
  for (int level = valid - 1; level >= 0 && arguments.size() < 9; --level) {
    arguments.push_back(dosPaths[level]);
    expected.push_back(dosPaths[level] + "\\");
  }
  ASSERT_GT(expected.front().size(), 199u);  // longer than the DOS command line
  arguments.push_back("-S");
  arguments.push_back("-O%P%");
  ProgramRun run = runKestan(arguments, {"KESTANDRIVES=D=" + tree->root()});
  ASSERT_TRUE(endedOnItsOwn(run));
  EXPECT_EQ(linesOf(run.output), expected) << run.errors;
}

TEST_F(DeepChain, AWorkingDirectoryDeeperThanADosPath) {
  // The current directory of C: is deeper than any DOS path: the default area and a relative
  // one cannot be resolved, an absolute area on the same drive still can.
  RunRequest request;
  request.directory = tree->path(deepest);
  request.environment = {"KESTANDRIVES=C=" + tree->root()};
  request.arguments = {"-S", "-FN20C12S12"};
  ProgramRun run = runKestan(request);
  ASSERT_TRUE(endedOnItsOwn(run));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(report(run), "\nInvalid file specification\n");
  EXPECT_NE(run.errors.find("the current directory"), std::string::npos) << run.errors;

  request.arguments = {"..", "C:\\Z", "-S", "-FN20C12S12"};
  run = runKestan(request);
  ASSERT_TRUE(endedOnItsOwn(run));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors.rfind("kestan: ..: invalid file specification", 0), 0u) << run.errors;
  EXPECT_EQ(withoutFreeSpace(report(run)),
            "..\nInvalid file specification\n" + titleCS + row("C:\\Z\\*.*", 1, 2));
}

// 100,000 entries in one directory: 50,000 long names that need aliases (all alike, so the
// alias numbers run to five digits), 50,000 8.3 names, every thousandth file one byte long,
// and one subdirectory among them.
class HugeDirectory : public HostileTrees {
 protected:
  static void SetUpTestSuite() {
    tree = new ScratchTree();
    for (int i = 0; i < 50000; ++i) {
      char longName[64];
      char shortName[16];
      std::snprintf(longName, sizeof longName, "entry number %06d of many.data", i);
      std::snprintf(shortName, sizeof shortName, "E%06d.TXT", i);
      const std::string content = i % 1000 == 999 ? "x" : "";
      tree->file(longName, content);
      tree->file(shortName, content);
    }
    tree->directory("SUB");
    tree->file("SUB/ONE", "1");
  }
  static void TearDownTestSuite() {
    delete tree;
    tree = nullptr;
  }
  static ScratchTree* tree;
};

ScratchTree* HugeDirectory::tree = nullptr;

TEST_F(HugeDirectory, EveryEntryIsCountedAndReachable) {
  const std::string drives = "KESTANDRIVES=D=" + tree->root();
  ProgramRun run = runKestan({"D:\\", "-RA", "-FN20C12S12"}, {drives});
  ASSERT_TRUE(endedCleanly(run));
  EXPECT_EQ(run.status, 0);
  EXPECT_LT(run.seconds, 20);
  EXPECT_EQ(withoutFreeSpace(report(run)), titleCS + row("D:\\*.*", 100000, 100) +
                                               row("+-SUB", 1, 1) +
                                               row("D:\\*.* & subs", 100001, 101));

  // Patterns select each half; an alias of each end of the range reaches its one file.
  run = runKestan(
      {"D:\\*.DAT", "D:\\E*.TXT", "D:\\ENTRYN~1.DAT", "D:\\EN~50000.DAT", "-S", "-FN20C12S12"},
      {drives});
  ASSERT_TRUE(endedCleanly(run));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(withoutFreeSpace(report(run)),
            titleCS + row("D:\\*.DAT", 50000, 50) + row("D:\\E*.TXT", 50000, 50) +
                row("D:\\ENTRYN~1.DAT", 1, 0) + row("D:\\EN~50000.DAT", 1, 1));
}

// More subdirectory names open along one walk than the pool holds: the root holds A, B and
// 65,532 more directories, A holds one and B two. Inside A the pool holds exactly 65,535 names;
// B's second name is the 65,536th.
class PoolOverflow : public HostileTrees {
 protected:
  static void SetUpTestSuite() {
    tree = new ScratchTree();
    for (const char* name : {"A", "A/A1", "B", "B/B1", "B/B2"}) tree->directory(name);
    tree->file("A/A1/F.TXT", "abc");
    char name[16];
    for (int i = 0; i < 65532; ++i) {
      std::snprintf(name, sizeof name, "Z%05d", i);
      if (::mkdir(tree->path(name).c_str(), 0755) != 0) throw std::runtime_error("mkdir");
    }
  }
  static void TearDownTestSuite() {
    delete tree;
    tree = nullptr;
  }
  static ScratchTree* tree;
};

ScratchTree* PoolOverflow::tree = nullptr;

TEST_F(PoolOverflow, TheNameBeyondThePoolStopsTheRunAtThatPoint) {
  const std::string drives = "KESTANDRIVES=D=" + tree->root();
  // Everything up to B is reported; then the message, and nothing after it.
  ProgramRun run = runKestan({"D:\\", "-RT", "-FN20C12"}, {drives});
  ASSERT_TRUE(endedOnItsOwn(run));
  EXPECT_EQ(run.status, 99);
  EXPECT_EQ(run.errors,
            "kestan: more than 65,535 subdirectory names were waiting to be walked at once\n");
  EXPECT_LT(run.seconds, 20);
  EXPECT_EQ(report(run),
            titleC + row("D:\\*.*", 0) + row("+-A", 0) + row("| `-A1", 1) + "Out of memory\n");

  // In command mode: the commands of A's subtree, then the stop, whose message goes to
  // standard error so that the script holds commands only; records stop the same way.
  run = runKestan({"D:\\", "-O%F%"}, {drives});
  ASSERT_TRUE(endedOnItsOwn(run));
  EXPECT_EQ(run.status, 99);
  EXPECT_EQ(run.errors,
            "Out of memory\n"
            "kestan: more than 65,535 subdirectory names were waiting to be walked at once\n");
  EXPECT_EQ(run.output, "D:\\A\\A1\\*.*\nD:\\A\\*.*\n");
  run = runKestan({"D:\\"}, {drives, "KESTANFORMAT=jsonl"});
  ASSERT_TRUE(endedOnItsOwn(run));
  EXPECT_EQ(run.status, 99);
  EXPECT_EQ(run.errors,
            "Out of memory\n"
            "kestan: more than 65,535 subdirectory names were waiting to be walked at once\n");
  for (const std::string& line : linesOf(run.output)) EXPECT_EQ(line.rfind("{\"", 0), 0u) << line;
}

// Every byte the program writes in a report: printable ASCII, the newline, the tree bytes.
::testing::AssertionResult onlyReportBytes(const std::string& output) {
  for (std::size_t i = 0; i < output.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(output[i]);
    bool tree = c == 0xB3 || c == 0xC0 || c == 0xC3 || c == 0xC4 || c == 0xDA;
    if (!(c == '\n' || (c >= 0x20 && c < 0x7F) || tree)) {
      return ::testing::AssertionFailure()
             << "byte 0x" << std::hex << int{c} << " at " << std::dec << i << " in:\n"
             << output;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST_F(HostileTrees, NamesNoDosNameCanHold) {
  // Control bytes, terminal escapes, invalid and valid UTF-8, blanks, dots, wildcards, path
  // separators of both systems, names that differ only in case, reserved device names, a
  // template code, and a name as long as the host allows.
  const std::vector<std::string> names = {"\x01\x02ctl",
                                          "tab\there",
                                          "new\nline",
                                          "cr\rname",
                                          "\xff\xfe bad utf8",
                                          "\xc3\x28 x",
                                          "\xc3\xa9t\xc3\xa9",
                                          "  lead",
                                          "trail  ",
                                          " ",
                                          "...x",
                                          "a.b.c.d",
                                          "\x1b[31mred",
                                          "bs\b\b",
                                          "del\x7f",
                                          "*",
                                          "?",
                                          "back\\slash",
                                          "co:lon",
                                          "Read.me",
                                          "READ.ME",
                                          "read.me",
                                          "A+B.TXT",
                                          "nul",
                                          "con.txt",
                                          "%F%",
                                          "x.",
                                          std::string(255, 'n')};
  ScratchTree tree;
  for (const std::string& name : names) {
    tree.file(name, "x");
    tree.directory("d" + name.substr(0, 254));
    tree.file("d" + name.substr(0, 254) + "/f", "yy");
  }
  const std::int64_t count = static_cast<std::int64_t>(names.size());
  const std::string drives = "KESTANDRIVES=D=" + tree.root();

  // One page long enough for the whole report: no title line between the entries.
  ProgramRun run = runKestan({"D:\\", "-RA", "-FN20C12S12", "-L999"}, {drives});
  ASSERT_TRUE(endedCleanly(run));
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(onlyReportBytes(run.output));
  std::string text = withoutFreeSpace(report(run));
  EXPECT_EQ(text.substr(0, titleCS.size() + 45), titleCS + row("D:\\*.*", count, count));
  EXPECT_TRUE(text.ends_with(row("D:\\*.* & subs", 2 * count, 3 * count))) << text;
  int directoryLines = 0;
  for (const std::string& line : linesOf(text)) {
    if (line.rfind("+-D", 0) == 0) {
      ++directoryLines;
      EXPECT_EQ(line.substr(20), row("", 1, 2).substr(20, 24)) << line;
    }
  }
  EXPECT_EQ(directoryLines, count);

  // The template code in a name is not expanded again.
  run = runKestan({"D:\\", "-O%F%"}, {drives});
  ASSERT_TRUE(endedCleanly(run));
  EXPECT_TRUE(onlyReportBytes(run.output));
  std::vector<std::string> paths = linesOf(run.output);
  ASSERT_EQ(paths.size(), names.size() + 1);
  EXPECT_NE(std::find(paths.begin(), paths.end(), "D:\\D%F%\\*.*"), paths.end());

  // Every directory is reached again by the name the program gave it.
  paths.pop_back();  // the root
  for (std::size_t first = 0; first < paths.size(); first += 10) {
    std::vector<std::string> arguments(
        paths.begin() + static_cast<long>(first),
        paths.begin() + static_cast<long>(std::min(first + 10, paths.size())));
    std::string expected = titleCS;
    for (const std::string& path : arguments) expected += row(path, 1, 2);
    arguments.insert(arguments.end(), {"-S", "-FN20C12S12"});
    run = runKestan(arguments, {drives});
    ASSERT_TRUE(endedCleanly(run));
    EXPECT_EQ(withoutFreeSpace(report(run)), expected);
  }
}

TEST_F(HostileTrees, LinksAreNeverFollowedSoLoopsCannotLoop) {
  ScratchTree tree;
  tree.directory("A");
  tree.file("A/F.TXT", "x");
  tree.link("A/PARENT", "..");
  tree.link("A/SELF", ".");
  tree.link("A/GRAND", "../..");
  tree.link("B", "A");
  tree.link("C", "C");
  tree.link("D", "/");
  tree.link("E", "missing");
  tree.link("F", "B");
  tree.file("ROOT.TXT", "x");
  ASSERT_EQ(::mkfifo(tree.path("FIFO").c_str(), 0644), 0);
  int socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", tree.path("SOCK").c_str());
  ASSERT_EQ(::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string drives = "KESTANDRIVES=D=" + tree.root();

  // Links, the pipe and the socket are entries of their own with the system attribute; only
  // the one real directory is entered.
  ProgramRun run = runKestan({"D:\\", "-RT", "-FN20C12Y12"}, {drives});
  ::close(socketFd);
  ASSERT_TRUE(endedCleanly(run));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(withoutFreeSpace(report(run)), std::string(20, ' ') + "        nmbr        #sys\n" +
                                               row("D:\\*.*", 8, 7) + row("`-A", 4, 3));

  // Asked for directly, a link to a directory is a file, and nothing is found through it.
  run = runKestan(
      {"D:\\B", "D:\\B\\", "D:\\C\\*.*", "D:\\F\\F.TXT", "D:\\A\\SELF\\", "-S", "-FN20C12"},
      {drives});
  ASSERT_TRUE(endedOnItsOwn(run));
  // Each directory named through a link does not exist as a directory, and is said so.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors,
            "kestan: D:\\B\\: no such directory\nkestan: D:\\C\\: no such directory\n"
            "kestan: D:\\F\\: no such directory\nkestan: D:\\A\\SELF\\: no such directory\n");
  EXPECT_EQ(withoutFreeSpace(report(run)), titleC + row("D:\\B", 1) + row("D:\\B\\*.*", 0) +
                                               row("D:\\C\\*.*", 0) + row("D:\\F\\F.TXT", 0) +
                                               row("D:\\A\\SELF\\*.*", 0));
}

// The report of a run with file permissions applying: the program as an ordinary user when it
// can be started so, else the services and the run in this process with root's bypass of
// permission checks dropped; nullopt when neither is possible.
std::optional<std::string> reportWithPermissionsApplying(const std::string& root,
                                                         const std::string& tail,
                                                         std::string* errors = nullptr) {
  if (canRunAsNobody()) {
    RunRequest request;
    request.asNobody = true;
    request.environment = {"KESTANDRIVES=D=" + root};
    std::istringstream words(tail);
    for (std::string word; words >> word;) request.arguments.push_back(word);
    ProgramRun run = runKestan(request);
    EXPECT_TRUE(endedOnItsOwn(run));
    // What cannot be read is named on standard error, and the run says it left something out.
    EXPECT_EQ(run.status, 1);
    if (errors != nullptr) *errors = run.errors;
    return withoutFreeSpace(report(run));
  }
  PermissionChecksApply checks;
  if (!checks.active()) return std::nullopt;
  char pattern[] = "/tmp/khostileoutXXXXXX";
  int fd = ::mkstemp(pattern);
  if (fd < 0) return std::nullopt;
  ::unlink(pattern);
  {
    HostOptions options;
    options.commandTail = tail;
    options.environment = environmentOf({{"KESTANDRIVES", "D=" + root}, {"TZ", "UTC"}});
    options.outputFd = fd;
    options.terminalPath = "/nonexistent/tty";
    std::string error;
    std::unique_ptr<HostServices> services = HostServices::create(std::move(options), error);
    if (services == nullptr) return std::nullopt;
    resetColumnTable();
    resetPager();
    runProgram(*services);
  }
  std::string output;
  char buffer[4096];
  ssize_t got;
  ::lseek(fd, 0, SEEK_SET);
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) output.append(buffer, got);
  ::close(fd);
  return withoutFreeSpace(reportOf(output));
}

TEST_F(HostileTrees, DirectoriesThatCannotBeReadSearchAsEmpty) {
  ScratchTree tree;
  tree.file("OPEN.TXT", "a");
  for (const char* directory : {"LOCKED", "NOREAD", "NOSEARCH"}) {
    tree.directory(directory);
    tree.file(std::string(directory) + "/IN.TXT", "bb");
    tree.directory(std::string(directory) + "/SUB");
  }
  tree.directory("OK");
  tree.file("OK/SECRET.TXT", "ccc", 0);  // unreadable, but its size is known
  tree.file("OK/SEEN.TXT", "dd");
  tree.directory("OK/DEEP");
  tree.file("OK/DEEP/HIDDEN.TXT", "e");
  ::chmod(tree.path("LOCKED").c_str(), 0);       // neither listed nor entered
  ::chmod(tree.path("NOREAD").c_str(), 0311);    // entered, not listed
  ::chmod(tree.path("NOSEARCH").c_str(), 0644);  // listed, nothing in it reached
  ::chmod(tree.path("OK/DEEP").c_str(), 0300);   // entered, not listed, by its owner too

  std::string errors = "(not asked)";
  std::optional<std::string> text =
      reportWithPermissionsApplying(tree.root(), "D:\\ -RT -FN20C12S12", &errors);
  if (!text) GTEST_SKIP() << "permission checks cannot be made to apply here";
  if (errors != "(not asked)") {
    EXPECT_EQ(errors,
              "kestan: D:\\LOCKED\\: cannot read directory: Permission denied\n"
              "kestan: D:\\NOREAD\\: cannot read directory: Permission denied\n"
              "kestan: D:\\NOSEARCH\\: cannot read directory: Permission denied\n"
              "kestan: D:\\OK\\DEEP\\: cannot read directory: Permission denied\n");
  }
  EXPECT_EQ(*text, titleCS + row("D:\\*.*", 1, 1) + row("+-LOCKED", 0, 0) + row("+-NOREAD", 0, 0) +
                       row("+-NOSEARCH", 0, 0) + row("`-OK", 2, 5) + row("  `-DEEP", 0, 0));

  // Named directly, what lies inside is not found, and nothing stops the run.
  text = reportWithPermissionsApplying(
      tree.root(),
      "D:\\LOCKED\\IN.TXT D:\\NOREAD\\*.* D:\\NOSEARCH\\SUB D:\\OK\\DEEP\\ -FN20C12S12");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, titleCS + row("D:\\LOCKED\\IN.TXT", 0, 0) + row("D:\\NOREAD\\*.*", 0, 0) +
                       row("D:\\NOSEARCH\\SUB", 0, 0) + row("D:\\OK\\DEEP\\*.*", 0, 0));
}

// The size field of a -S -FN20C12S20 report's first line.
std::int64_t reportedSize(const std::string& text) {
  std::smatch match;
  std::regex line("D:\\\\\\*\\.\\* +1 +([0-9,]+)\n");
  if (!std::regex_search(text, match, line)) return -1;
  std::string digits;
  for (char c : match[1].str()) {
    if (c != ',') digits += c;
  }
  return std::stoll(digits);
}

TEST_F(HostileTrees, AFileThatGrowsWhileItIsCounted) {
  // A sparse file grows by a gibibyte at a time, past 4 GiB from the start, while the program
  // runs: each run counts it once, at one of the sizes it had, with the full 64-bit size.
  constexpr std::int64_t step = std::int64_t{1} << 30;
  ScratchTree tree;
  tree.file("GROWS.DAT");
  int fd = ::open(tree.path("GROWS.DAT").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 5 * step), 0);
  std::atomic<std::int64_t> size{5 * step};
  std::atomic<bool> stop{false};
  std::thread grower([&] {
    while (!stop) {
      std::int64_t next = size + step;
      if (next > (std::int64_t{1} << 40)) next = 5 * step;  // start over below the limit
      if (::ftruncate(fd, next) == 0) size = next;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int i = 0; i < 5; ++i) {
    ProgramRun run = runKestan({"D:\\", "-S", "-FN20C12S20"}, {"KESTANDRIVES=D=" + tree.root()});
    ASSERT_TRUE(endedCleanly(run));
    EXPECT_EQ(run.status, 0);
    std::int64_t counted = reportedSize(run.output);
    EXPECT_GE(counted, 5 * step) << run.output;
    EXPECT_EQ(counted % step, 0) << run.output;
  }
  stop = true;
  grower.join();
  ::close(fd);
}

TEST_F(HostileTrees, ADirectoryThatChangesWhileItIsWalked) {
  // Entries of CHURN come and go, and directories turn into files, while the program walks
  // the tree again and again: some vanish between the listing and the look at them, some
  // between their parent's search and their own. No run breaks, and STABLE is always right.
  ScratchTree tree;
  tree.directory("CHURN");
  tree.directory("STABLE");
  tree.file("STABLE/A", "1");
  tree.file("STABLE/B", "22");
  tree.file("STABLE/C", "333");
  std::atomic<bool> stop{false};
  std::thread churner([&] {
    const std::string base = tree.path("CHURN/");
    for (long i = 0; !stop; ++i) {
      const std::string file = base + "f" + std::to_string(i % 64);
      const std::string directory = base + "d" + std::to_string(i % 16);
      if (i % 2 == 0) {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
        ::unlink(directory.c_str());
        if (::mkdir(directory.c_str(), 0755) == 0) {
          int inner = ::open((directory + "/x").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
          if (inner >= 0) ::close(inner);
        }
      } else {
        ::unlink(file.c_str());
        ::unlink((directory + "/x").c_str());
        ::rmdir(directory.c_str());
        int fd = ::open(directory.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
      }
    }
  });
  for (int i = 0; i < 15; ++i) {
    ProgramRun run = runKestan({"D:\\", "-R1", "-FN20C12S12"}, {"KESTANDRIVES=D=" + tree.root()});
    EXPECT_TRUE(endedCleanly(run));
    EXPECT_EQ(run.status, 0);
    std::string text = report(run);
    EXPECT_NE(text.find("\n" + row("+-STABLE", 3, 6)), std::string::npos) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("\nD:\\\\\\*\\.\\* & subs .*\n +[0-9,]+ bytes "
                                                   "available on D\n$")))
        << text;
  }
  stop = true;
  churner.join();
}

}  // namespace
}  // namespace kestan::testing
