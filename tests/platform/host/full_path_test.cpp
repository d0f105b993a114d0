/*
 * Checks how the services turn a file specification into a full DOS path, starting from the host's
 * working directory and the mapped drives. The fixture maps three drives over one tree, and the
 * default drive is tested without a mapping. Other tests make the working directory unreachable in
 * several ways and compare the refusal text, and the last ones cover the environment, command
 * tail, clock and memory blocks. Some tests change state of the whole process, the current
 * directory and the descriptor limit, and must put it back before later tests run.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "host_test_support.h"
#include "platform/host/host_drive.h"
#include "platform/host/host_services.h"

namespace kestan {
namespace {

using testing::hostServices;
using testing::PermissionChecksApply;
using testing::TempTree;

class FullPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.directory("src");
    tree.directory("src/My Documents");
    tree.directory("src/My Documents/deep");
    tree.directory("other");
  }
  // C: holds the whole tree and E: a directory inside it, so one working directory can lie on both
  // drives, while D: lies beside src. The argument is relative to the tree's root.
  std::unique_ptr<HostServices> servicesIn(const std::string& workingDirectory) {
    return hostServices({{"KESTANDRIVES", "C=" + tree.root() + ";D=" + tree.path("other") +
                                              ";E=" + tree.path("src/My Documents")}},
                        tree.path(workingDirectory));
  }
  TempTree tree;
};

TEST_F(FullPathTest, ResolvesAsDos) {
  auto dos = servicesIn("src");
  struct Case {
    std::string fileSpec;
    const char* full;  // nullptr: no full path
  };
  // Relative paths start at C:\SRC. There "..\.." fails, because the first ".." already reaches
  // the root and the second would leave it. In "\a/./b\..\c" both slashes separate, "." is dropped
  // and ".." takes b away, giving C:\A\C. Names need not exist and wildcards pass through. F: is
  // not mapped and 1: is no drive.
  const Case cases[] = {
      {"", "C:\\SRC"},
      {".", "C:\\SRC"},
      {"..", "C:\\"},
      {"..\\..", nullptr},
      {"sub\\*.txt", "C:\\SRC\\SUB\\*.TXT"},
      {"/x/y", "C:\\X\\Y"},
      {"\\a/./b\\..\\c", "C:\\A\\C"},
      {"c:foo", "C:\\SRC\\FOO"},
      {"C:\\", "C:\\"},
      {"C:\\A\\", "C:\\A\\"},
      {"C:\\*.*", "C:\\*.*"},
      {"nonexistent\\name.txt", "C:\\SRC\\NONEXISTENT\\NAME.TXT"},
      {"D:", "D:\\"},
      {"d:bar", "D:\\BAR"},
      {"E:", "E:\\"},
      {"F:\\", nullptr},
      {"1:\\", nullptr},
      {"\\" + std::string(257, 'A'), nullptr},  // 260 characters
  };
  for (const Case& c : cases) {
    char full[pathBufferSize];
    char* result = dos->makeFullPath(full, c.fileSpec.c_str(), sizeof full);
    if (c.full == nullptr) {
      EXPECT_EQ(result, nullptr) << c.fileSpec;
    } else {
      // Stops the test here, since the buffer holds nothing worth comparing when no path was made.
      ASSERT_NE(result, nullptr) << c.fileSpec;
      EXPECT_STREQ(full, c.full) << c.fileSpec;
    }
  }
  char full[pathBufferSize];
  std::string longest = "\\" + std::string(256, 'A');  // 3 + 256 = 259 characters
  // One character shorter than the last case above: 259 characters are accepted where 260 are
  // refused.
  ASSERT_NE(dos->makeFullPath(full, longest.c_str(), sizeof full), nullptr);
  EXPECT_EQ(std::strlen(full), 259u);
}

TEST_F(FullPathTest, CurrentDirectoryIsTheWorkingDirectoryInDosNames) {
  auto dos = servicesIn("src/My Documents/deep");
  char full[pathBufferSize];
  ASSERT_NE(dos->makeFullPath(full, "", sizeof full), nullptr);
  EXPECT_STREQ(full, "C:\\SRC\\MYDOCU~1\\DEEP");
  // E: is rooted inside the working directory's path: its current directory is that path.
  ASSERT_NE(dos->makeFullPath(full, "E:", sizeof full), nullptr);
  EXPECT_STREQ(full, "E:\\DEEP");
  // D: does not hold the working directory: its current directory is its root.
  ASSERT_NE(dos->makeFullPath(full, "D:x", sizeof full), nullptr);
  EXPECT_STREQ(full, "D:\\X");
  // Status requests resolve relative names the same way: "" is the deep directory itself and ".."
  // its parent.
  EXPECT_EQ(dos->fileStatus(""), PathKind::Directory);
  EXPECT_EQ(dos->fileStatus(".."), PathKind::Directory);
}

TEST_F(FullPathTest, WorkingDirectoryBelowADirectoryThatCannotBeListed) {
  tree.directory("src/locked");
  tree.directory("src/locked/Inner Place");
  tree.file("src/locked/Inner Place/here.txt", 3);
  // Mode 0111 allows passing through but neither listing nor creating, so it is set after the
  // contents are in place.
  tree.setMode("src/locked", 0111);
  // Root would pass the permission checks and make the test meaningless, so it runs only where
  // they can be made to apply.
  PermissionChecksApply checks;
  if (!checks.active()) GTEST_SKIP() << "running as root and cannot drop the file capabilities";
  auto dos = servicesIn("src/locked/Inner Place");
  char full[pathBufferSize];
  ASSERT_NE(dos->makeFullPath(full, "", sizeof full), nullptr);
  // The short name comes out although its parent cannot be listed: "Inner Place" without its
  // space, in capitals and cut to six characters, followed by ~1.
  EXPECT_STREQ(full, "C:\\SRC\\LOCKED\\INNERP~1");
  FoundEntry entry;
  ASSERT_EQ(dos->findFirst("*.*", 0x07, entry), 0);
  EXPECT_STREQ(entry.name, "HERE.TXT");
  // The directory itself still searches as empty.
  EXPECT_NE(dos->findFirst("C:\\SRC\\LOCKED\\*.*", 0x07, entry), 0);
}

TEST(DefaultDriveTest, DriveCIsTheWorkingDirectorysVolume) {
  TempTree tree;
  tree.file("probe.txt", 12);
  auto dos = hostServices({}, tree.root());
  char full[pathBufferSize];
  ASSERT_NE(dos->makeFullPath(full, "", sizeof full), nullptr);
  // The temporary directory's own name is a valid short name.
  std::string name = tree.root().substr(tree.root().rfind('/') + 1);
  for (char& c : name) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  std::string text = full;
  // Guards the subtraction below, which is unsigned and would wrap around if the path were shorter
  // than the name.
  ASSERT_GE(text.size(), name.size() + 1);
  EXPECT_EQ(text.substr(0, 3), "C:\\");
  EXPECT_EQ(text.substr(text.size() - name.size() - 1), "\\" + name);
  EXPECT_EQ(dos->fileStatus(full), PathKind::Directory);
  EXPECT_EQ(dos->fileStatus("C:\\"), PathKind::Directory);
  FoundEntry entry;
  ASSERT_EQ(dos->findFirst("PROBE.TXT", 0, entry), 0);
  EXPECT_EQ(entry.size, 12);
  // The number of components of the DOS path is that of the host path below the mount point.
  std::string mount = mountRootOf(tree.root());
  // With "/" as the mount point nothing may be cut off, or the leading slash would be missing from
  // the count. For example, /tmp/x on "/" has two slashes and matches C:\TMP\X; with /tmp mounted,
  // "/x" has one and matches C:\X.
  std::string below = mount == "/" ? tree.root() : tree.root().substr(mount.size());
  auto count = [](const std::string& s, char c) { return std::count(s.begin(), s.end(), c); };
  EXPECT_EQ(count(text, '\\'), count(below, '/'));
}

// What creating the services over the working directory says: the refusal, or "" when the
// services could be had.
std::string refusalIn(const std::string& workingDirectory, const std::string& drives = "") {
  HostOptions options;
  // Without a drive list the environment is empty, so the default C: is tested; otherwise
  // KESTANDRIVES is its single variable.
  options.environment = testing::environmentOf(
      drives.empty() ? std::map<std::string, std::string>{}
                     : std::map<std::string, std::string>{{"KESTANDRIVES", drives}});
  options.workingDirectory = workingDirectory;
  options.terminalPath = "/nonexistent/tty";
  std::string error;
  // Only whether creation succeeded is kept; the services themselves are destroyed at the end of
  // this statement.
  const bool made = HostServices::create(std::move(options), error) != nullptr;
  return made ? std::string() : error;
}

// A current directory that cannot be had on its drive refuses the run and names the cause;
// it never becomes the drive's root.
TEST(WorkingDirectoryTest, OneThatCannotBeReachedRefusesTheRunWithItsCause) {
  TempTree tree;
  tree.directory("a");
  tree.directory("a/b");
  tree.directory("a/b/c");
  tree.directory("a/b/c/d");
  tree.directory("a/b/c/d/e");
  tree.directory("locked");
  tree.directory("locked/inner");
  tree.directory("gone");
  // Shows that the deep path works under normal conditions, so that the later refusal of the same
  // path can be put down to the lowered limit.
  ASSERT_EQ(refusalIn(tree.path("a/b/c/d/e")), "");

  // Removed while the process stands in it.
  char here[4096];
  // Keeps the way back as an absolute path, because the process is about to stand in a directory
  // that no longer exists.
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(::chdir(tree.path("gone").c_str()), 0);
  ::rmdir(tree.path("gone").c_str());
  // The result is stored and checked only after the process has gone back, so a failed check
  // cannot strand it.
  const std::string removed = refusalIn("");
  ASSERT_EQ(::chdir(here), 0);
  EXPECT_EQ(removed, "kestan: cannot tell the current directory: No such file or directory");

  // No handle left for the directories on the way: only the first levels can be opened.
  {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int open = 0;
    for (int fd = 0; fd < 1024; ++fd) open += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    rlimit reduced = saved;
    // The limit is one above the highest descriptor number allowed. With 0, 1 and 2 open it
    // becomes 6, leaving 3, 4 and 5, too few for the five levels down to e. Only the soft limit
    // changes, so it can be raised again.
    reduced.rlim_cur = static_cast<rlim_t>(open + 3);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &reduced), 0);
    // No assertion stands between lowering the limit and restoring it; one that returned early
    // would leave the rest of the run starved.
    const std::string starved = refusalIn(tree.path("a/b/c/d/e"));
    const std::string starvedMapped = refusalIn(tree.path("a/b/c/d/e"), "C=" + tree.root());
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(starved, "kestan: cannot reach the current directory " + tree.path("a/b/c/d/e") +
                           ": Too many open files");
    EXPECT_EQ(starvedMapped, starved);
  }

  // Below a directory that may not be searched.
  tree.setMode("locked", 0);
  // This part comes last, so that skipping it as root still leaves the earlier checks done.
  PermissionChecksApply checks;
  if (!checks.active()) GTEST_SKIP() << "running as root and cannot drop the file capabilities";
  EXPECT_EQ(refusalIn(tree.path("locked/inner")),
            "kestan: cannot tell the current directory: Permission denied");
  // A drive mapped elsewhere is not the working directory's: C: is that drive's root.
  EXPECT_EQ(refusalIn(tree.path("locked/inner"), "C=" + tree.path("a")), "");
}

TEST(HostServicesTest, EnvironmentTailClockAndMemory) {
  HostOptions options;
  options.environment = testing::environmentOf({{"KESTANCMD", "-RT"}});
  options.commandTail = "C:\\ -RA";
  options.workingDirectory = "/";
  std::string error;
  auto dos = HostServices::create(std::move(options), error);
  ASSERT_NE(dos, nullptr) << error;
  const char* first = dos->getEnvironment("KESTANCMD");
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "-RT");
  // Compares addresses, not text: asking again must return the same string, so a caller may hold
  // on to the pointer.
  EXPECT_EQ(dos->getEnvironment("KESTANCMD"), first);
  EXPECT_EQ(dos->getEnvironment("NOT_SET_ANYWHERE"), nullptr);
  EXPECT_EQ(dos->commandTail(), "C:\\ -RA");
  std::int64_t now = dos->currentTime();
  EXPECT_GT(now, 1600000000);
  LocalTime local = dos->localTime(now);
  // The year counts from 1900. The time checked above lies in September 2020, so 120 is the least
  // it can be in any zone; months run from 0 to 11.
  EXPECT_GE(local.year, 120);
  EXPECT_GE(local.month, 0);
  EXPECT_LE(local.month, 11);
  void* block = dos->allocateBlock(260);
  ASSERT_NE(block, nullptr);
  // Writes the full length asked for, so a memory checker would catch a block that is too short.
  std::memset(block, 0, 260);
  dos->releaseBlock(block);
  dos->releaseBlock(nullptr);
  EXPECT_EQ(dos->readKey(), -1);  // no terminal here
}

TEST(HostServicesTest, BuiltFromTheProgramsArguments) {
  std::string program = "kestan";
  std::string area = "C:\\";
  std::string templateArgument = "-OCD %F%";
  // Built as main receives it: writable strings closed by a null pointer, which the count of 3
  // leaves out.
  char* argv[] = {program.data(), area.data(), templateArgument.data(), nullptr};
  std::string error;
  auto dos = makeHostServices(3, argv, testing::environmentOf({}), nullptr, error);
  ASSERT_NE(dos, nullptr) << error;
  // The program's name is dropped and the rest joined by a space. The argument containing a space
  // gets quotes after its switch, not around the whole: -OCD %F% becomes -O"CD %F%".
  EXPECT_EQ(dos->commandTail(), "C:\\ -O\"CD %F%\"");
}

}  // namespace
}  // namespace kestan
