/*
 * Runs the Windows drive against real folders, mostly through WindowsServices with a temporary
 * folder mapped onto K:. The first tests take the pure conversions alone: attributes, reparse
 * points and dates. WindowsTreeTest then builds one tree for each test and searches it with DOS
 * paths, masks and aliases. Expected values that depend on the volume or the time zone, such as
 * short names and local dates, are worked out at run time, so the tests hold on volumes with and
 * without short names.
 */
#include "platform/windows/windows_drive.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "dates/dos_date.h"
#include "platform/dos_path.h"
#include "windows_test_support.h"

namespace kestan {
namespace {

using testing::fileTimeOf;
using testing::Listed;
using testing::namesOf;
using testing::search;
using testing::TempFolder;
using testing::windowsServices;

WindowsEntry entryNamed(const std::string& longName, const std::string& shortName = "") {
  WindowsEntry entry;
  entry.longName = longName;
  entry.shortName = shortName;
  return entry;
}

// The bits that pass are read-only 0x01, hidden 0x02, system 0x04, directory 0x10 and archive
// 0x20. The second case adds up to 0x20 + 0x02 + 0x01 = 0x23.
TEST(WindowsAttributes, KeepsTheDosBitsAndDropsTheRest) {
  struct Case {
    std::uint32_t windows;
    std::uint8_t dos;
  };
  const Case cases[] = {
      {FILE_ATTRIBUTE_NORMAL, 0},
      {FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY, 0x23},
      {FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_SPARSE_FILE, 0x04},
      {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_HIDDEN, 0x12},
      {FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, 0x20},
      {FILE_ATTRIBUTE_DEVICE | 0x08, 0},  // no volume label bit comes from Windows
  };
  for (const Case& c : cases) EXPECT_EQ(dosAttributesOf(c.windows), c.dos) << std::hex << c.windows;
}

// A reparse point is not refused as such. The junction and link tags carry the bit 0x20000000,
// which marks a name that stands for another place; the cloud tag lacks it, and its directory is
// entered like a plain one. A reparse point whose tag is unknown is refused, since it could lead
// back up the tree.
TEST(WindowsAttributes, LinksJunctionsAndUnknownReparsePointsAreNotEntered) {
  struct Case {
    const char* what;
    std::uint32_t attributes;
    std::uint32_t tag;
    bool entered;
  };
  const Case cases[] = {
      {"directory", FILE_ATTRIBUTE_DIRECTORY, 0, true},
      {"file", FILE_ATTRIBUTE_ARCHIVE, 0, false},
      {"junction or mount point", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT,
       0xA0000003, false},
      {"symbolic link", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0xA000000C, false},
      {"tag not told", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0, false},
      {"cloud placeholder", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0x9000001A,
       true},
  };
  for (const Case& c : cases) {
    WindowsEntry entry = entryNamed("x");
    entry.attributes = c.attributes;
    entry.reparseTag = c.tag;
    EXPECT_EQ(mayEnter(entry), c.entered) << c.what;
  }
}

TEST(WindowsDates, LastWriteTimesBecomeLocalDosDatesHeldToTheDosRange) {
  // Noon UTC falls on the same day in every zone from 12 hours west to 11 hours east.
  TIME_ZONE_INFORMATION zone;
  GetTimeZoneInformation(&zone);
  // Bias is the number of minutes from local time to UTC. At 720 noon UTC is 00:00 of the same
  // day, but at -720 it is already midnight of the next, hence one strict and one inclusive
  // comparison.
  if (zone.Bias > -12 * 60 && zone.Bias <= 12 * 60) {
    EXPECT_EQ(dosDateTimeOf(fileTimeOf(1992, 3, 5)).date, packDosDate(1992, 3, 5));
  }
  DosDateTime earliest = dosDateTimeOf(0);  // 1 January 1601
  EXPECT_EQ(earliest.date, packDosDate(1980, 1, 1));
  EXPECT_EQ(earliest.time, 0);
  // A DOS date keeps the year in seven bits counted from 1980, so 2107 is the last it can hold.
  EXPECT_EQ(dosDateTimeOf(fileTimeOf(2200, 6, 1)).date, packDosDate(2107, 12, 31));
  // Beyond every calendar.
  EXPECT_EQ(dosDateTimeOf(~std::uint64_t{0}).date, packDosDate(2107, 12, 31));
}

// The DOS name a long name should show under: the short name the volume keeps for it, or, where
// it keeps none, the alias expected from the host drive's rules.
std::string expectedDosName(const std::string& windowsPath, const std::string& alias) {
  char shortPath[MAX_PATH];
  DWORD length = GetShortPathNameA(windowsPath.c_str(), shortPath, sizeof shortPath);
  // GetShortPathNameA returns 0 on failure and the size it needs when the buffer is too small; in
  // both cases shortPath holds no usable name.
  if (length == 0 || length >= sizeof shortPath) return alias;
  std::string text(shortPath, length);
  std::string last = text.substr(text.find_last_of('\\') + 1);
  std::string longName = windowsPath.substr(windowsPath.find_last_of('\\') + 1);
  // A volume that keeps no short name gives the long one back unchanged.
  if (last == longName) return alias;
  for (char& c : last) c = foldUpper(c);
  return last;
}

// A tree with every kind of entry the drive has to show, mapped onto K:.
class WindowsTreeTest : public ::testing::Test {
 protected:
  // The services come last, when the tree is complete. The aliases are asked for only after their
  // files exist, because GetShortPathNameA needs an existing path.
  void SetUp() override {
    tree.file("readme.txt", 100, FILE_ATTRIBUTE_ARCHIVE, fileTimeOf(1992, 3, 5));
    tree.file("Makefile", 10);
    tree.file("Long Name.Text", 5);
    tree.file("hidden.dat", 40, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN);
    tree.file("system.sys", 0, FILE_ATTRIBUTE_SYSTEM);
    tree.file("locked.txt", 50, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
    tree.file("plain.txt", 1, FILE_ATTRIBUTE_NORMAL);
    tree.directory("My Documents");
    tree.file("My Documents\\report 2024.docx", 2024);
    tree.directory("sub");
    tree.directory("sub\\deep");
    tree.file("sub\\deep\\file.bin", 4096);
    tree.file("sub\\deep\\large.bin", std::int64_t{5} << 32);
    longAlias = expectedDosName(tree.path("Long Name.Text"), "LONGNA~1.TEX");
    documentsAlias = expectedDosName(tree.path("My Documents"), "MYDOCU~1");
    dos = windowsServices({{"KESTANDRIVES", "K=" + tree.root()}});
    // The concrete type is needed for directoryReads. A null result fails the assertion, and a
    // fatal failure in SetUp keeps the test body from running with it.
    drive = dynamic_cast<WindowsDrive*>(dos->backendOf('K'));
    ASSERT_NE(drive, nullptr);
  }

  TempFolder tree;
  std::string longAlias;
  std::string documentsAlias;
  // Declared after tree and so destroyed before it: the services are gone by the time the folder
  // is.
  std::unique_ptr<WindowsServices> dos;
  // Points into dos, which owns the backend.
  WindowsDrive* drive = nullptr;
};

TEST_F(WindowsTreeTest, RootListingShowsNamesAttributesAndSizes) {
  // A file system may keep the archive bit whatever is asked (Wine does).
  auto archive = [&](const char* name) {
    return static_cast<std::uint8_t>(GetFileAttributesA(tree.path(name).c_str()) & attrArchive);
  };
  std::uint8_t plain = archive("plain.txt");
  // The bit is read back from the file itself, so the expectation follows what the volume really
  // stored.
  std::uint8_t system = attrSystem | archive("system.sys");
  std::map<std::string, Listed> expected = {
      {"README.TXT", {0x20, 100}}, {"MAKEFILE", {0x20, 10}},    {longAlias, {0x20, 5}},
      {"HIDDEN.DAT", {0x22, 40}},  {"SYSTEM.SYS", {system, 0}}, {"LOCKED.TXT", {0x21, 50}},
      {"PLAIN.TXT", {plain, 1}},   {documentsAlias, {0x10, 0}}, {"SUB", {0x10, 0}},
  };
  // 0x16 is hidden 0x02, system 0x04 and directory 0x10 together, which brings in every entry of
  // the tree's root. The root has no "." or ".." entry.
  EXPECT_EQ(search(*dos, "K:\\*.*", 0x16), expected);
}

// With mask 0 only ordinary files come back, and read-only or archive bits do not hide them:
// LOCKED.TXT is listed. Each of the hidden and system bits adds its own kind and not the other's.
// The names are in sorted order because search collects them in a map, so these checks say nothing
// of the order on disk.
TEST_F(WindowsTreeTest, TheMaskAddsHiddenSystemAndDirectoryEntries) {
  EXPECT_EQ(
      namesOf(search(*dos, "K:\\*.*", 0)),
      (std::vector<std::string>{"LOCKED.TXT", longAlias, "MAKEFILE", "PLAIN.TXT", "README.TXT"}));
  auto hidden = search(*dos, "K:\\*.*", attrHidden);
  EXPECT_EQ(hidden.count("HIDDEN.DAT"), 1u);
  EXPECT_EQ(hidden.count("SYSTEM.SYS"), 0u);
  auto system = search(*dos, "K:\\*.*", attrSystem);
  EXPECT_EQ(system.count("SYSTEM.SYS"), 1u);
  EXPECT_EQ(system.count("SUB"), 0u);
  EXPECT_EQ(namesOf(search(*dos, "K:\\*.TXT", 0)),
            (std::vector<std::string>{"LOCKED.TXT", "PLAIN.TXT", "README.TXT"}));
}

TEST_F(WindowsTreeTest, DotEntriesBelowTheRootAnd64BitSizes) {
  // The low 32 bits of 5 << 32 are all zero, so a size cut to 32 bits would show as 0. The dot
  // entries are directories and vanish under mask 0.
  std::map<std::string, Listed> expected = {
      {".", {0x10, 0}},
      {"..", {0x10, 0}},
      {"FILE.BIN", {0x20, 4096}},
      {"LARGE.BIN", {0x20, std::int64_t{5} << 32}},
  };
  EXPECT_EQ(search(*dos, "K:\\SUB\\DEEP\\*.*", 0x16), expected);
  EXPECT_EQ(namesOf(search(*dos, "K:\\SUB\\DEEP\\*.*", 0)),
            (std::vector<std::string>{"FILE.BIN", "LARGE.BIN"}));
}

TEST_F(WindowsTreeTest, DatesAreLocalDosDates) {
  FoundEntry entry;
  ASSERT_EQ(dos->findFirst("K:\\README.TXT", 0, entry), 0);
  // Passing the same file time through dosDateTimeOf makes the expectation local to whatever zone
  // the test runs in.
  DosDateTime expected = dosDateTimeOf(fileTimeOf(1992, 3, 5));
  EXPECT_EQ(entry.date, expected.date);
  EXPECT_EQ(entry.time, expected.time);
}

TEST_F(WindowsTreeTest, DirectoriesAreReachedByAliasAndByLongName) {
  std::vector<std::string> byAlias = namesOf(search(*dos, "K:\\" + documentsAlias + "\\*.*", 0));
  // Has to stop the test if it fails, since front() below needs an element.
  ASSERT_EQ(byAlias.size(), 1u);
  EXPECT_EQ(byAlias, namesOf(search(*dos, "K:\\My Documents\\*.*", 0)));
  EXPECT_EQ(byAlias, namesOf(search(*dos, "k:/my documents/*.*", 0)));
  EXPECT_EQ(byAlias.front(),
            expectedDosName(tree.path("My Documents\\report 2024.docx"), "REPORT~1.DOC"));
  // A long file name typed in full finds its entry, under its DOS name.
  EXPECT_EQ(namesOf(search(*dos, "K:\\long name.text", 0)), (std::vector<std::string>{longAlias}));
}

// A file used as a directory fails like a missing one. fileStatus takes its path literally: "*.*"
// is Missing although the directory has entries, while a trailing backslash on a directory is
// accepted.
TEST_F(WindowsTreeTest, MissingDirectoriesAndFilesAreNotFound) {
  FoundEntry entry;
  EXPECT_NE(dos->findFirst("K:\\NOWHERE\\*.*", 0x16, entry), 0);
  EXPECT_NE(dos->findFirst("K:\\README.TXT\\*.*", 0x16, entry), 0);
  EXPECT_NE(dos->findFirst("K:\\*.XYZ", 0x16, entry), 0);
  EXPECT_EQ(dos->fileStatus("K:\\"), PathKind::Directory);
  EXPECT_EQ(dos->fileStatus("K:\\SUB\\"), PathKind::Directory);
  EXPECT_EQ(dos->fileStatus("K:\\SUB\\DEEP\\LARGE.BIN"), PathKind::File);
  EXPECT_EQ(dos->fileStatus("K:\\My Documents"), PathKind::Directory);
  EXPECT_EQ(dos->fileStatus("K:\\NOWHERE"), PathKind::Missing);
  EXPECT_EQ(dos->fileStatus("K:\\SUB\\*.*"), PathKind::Missing);
}

TEST_F(WindowsTreeTest, ADepthFirstWalkListsEachDirectoryOnce) {
  // Only the difference counts, so listings read before this point do not matter.
  std::size_t before = drive->directoryReads();
  search(*dos, "K:\\*.*", 0x16);
  search(*dos, "K:\\SUB\\*.*", 0x16);
  search(*dos, "K:\\SUB\\DEEP\\*.*", 0x16);
  // Three searches, each one level deeper, may cost three reads. Finding SUB and DEEP on the way
  // down must not list their parents a second time.
  EXPECT_EQ(drive->directoryReads() - before, 3u);
}

// One search can be open at a time. Starting the second makes the first fail on its next step,
// while the second goes on, having at least ".", ".." and DEEP to give.
TEST_F(WindowsTreeTest, ANewSearchAbandonsTheOpenOne) {
  FoundEntry first;
  ASSERT_EQ(dos->findFirst("K:\\*.*", 0x16, first), 0);
  FoundEntry second;
  ASSERT_EQ(dos->findFirst("K:\\SUB\\*.*", 0x16, second), 0);
  EXPECT_NE(dos->findNext(first), 0);
  EXPECT_EQ(dos->findNext(second), 0);
}

TEST_F(WindowsTreeTest, DirectoryLinksAreListedButNeverEntered) {
  // Puts one more file behind the link, so a search that did follow it would have something to
  // find.
  tree.file("sub\\deep\\inside.txt", 7);
  // Creating a link can need a privilege or developer mode, so a refusal skips the test and does
  // not fail it.
  if (!CreateSymbolicLinkA(
          tree.path("link").c_str(), tree.path("sub").c_str(),
          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "no symbolic links here";
  }
  DWORD attributes = GetFileAttributesA(tree.path("link").c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "links made here do not show as links (run_wine_tests.sh covers them)";
  }
  auto root = search(*dos, "K:\\*.*", 0x16);
  ASSERT_EQ(root.count("LINK"), 1u);
  // The link shows as a directory in the listing, yet both searches through it must fail, also the
  // one that names a real directory below its target.
  EXPECT_EQ(root["LINK"].attributes & attrDirectory, attrDirectory);
  FoundEntry entry;
  EXPECT_NE(dos->findFirst("K:\\LINK\\*.*", 0x16, entry), 0);
  EXPECT_NE(dos->findFirst("K:\\LINK\\DEEP\\*.*", 0x16, entry), 0);
}

TEST_F(WindowsTreeTest, FreeSpaceOfAMappedFolderLeavesTheVolumeTotalUnknown) {
  DiskSpace space;
  // Drives are numbered from 1 for A, so K is 11.
  ASSERT_EQ(dos->getDiskFree('K' - 'A' + 1, space), 0);
  EXPECT_FALSE(space.totalClustersKnown);
  std::uint64_t clusterBytes = std::uint64_t{space.sectorsPerCluster} * space.bytesPerSector;
  ASSERT_GT(clusterBytes, 0u);
  ULARGE_INTEGER available;
  ULARGE_INTEGER total;
  ULARGE_INTEGER free;
  ASSERT_TRUE(GetDiskFreeSpaceExA(tree.root().c_str(), &available, &total, &free));
  // Other processes write to the volume meanwhile; the figures agree to within 64 megabytes.
  std::uint64_t reported = space.freeClusters * clusterBytes;
  // The smaller is taken from the larger because the values are unsigned and a negative difference
  // would wrap to a huge one.
  std::uint64_t difference =
      reported > available.QuadPart ? reported - available.QuadPart : available.QuadPart - reported;
  EXPECT_LT(difference, std::uint64_t{1} << 26);
  EXPECT_GE(space.totalClusters, space.freeClusters);

  // An unmapped letter and the numbers just outside 1 to 26 must fail without touching the
  // caller's structure; 1234 is a mark that would show a write.
  DiskSpace untouched;
  untouched.bytesPerSector = 1234;
  EXPECT_NE(dos->getDiskFree('Q' - 'A' + 1, untouched), 0);
  EXPECT_NE(dos->getDiskFree(0, untouched), 0);
  EXPECT_NE(dos->getDiskFree(27, untouched), 0);
  EXPECT_EQ(untouched.bytesPerSector, 1234u);
}

TEST(WindowsDrive, AMachineDriveGivesItsFiguresButNoSizeToHoldTheWalkAgainst) {
  char windows[MAX_PATH];
  // At least a letter, a colon and a backslash are needed for the first character to be a drive
  // letter.
  ASSERT_GT(GetWindowsDirectoryA(windows, sizeof windows), 2u);
  char letter = foldUpper(windows[0]);
  // Nothing is mapped here, so the letter can only be answered by the machine's own drive.
  auto dos = windowsServices({}, true);
  DiskSpace space;
  ASSERT_EQ(dos->getDiskFree(letter - 'A' + 1, space), 0);
  // What a machine's volume has in use is never what its entries need (metadata, links), so
  // even its root claims no known total.
  EXPECT_FALSE(space.totalClustersKnown);
  EXPECT_GT(space.totalClusters, 0u);
}

TEST(WindowsDrive, AnEmptyRootSearchesAsEmpty) {
  TempFolder tree;
  auto dos = windowsServices({{"KESTANDRIVES", "K=" + tree.root()}});
  FoundEntry entry;
  // With no dot entries in a root, an empty folder has nothing to return and the first search
  // already fails, but the root itself still counts as a directory.
  EXPECT_NE(dos->findFirst("K:\\*.*", 0x16, entry), 0);
  EXPECT_EQ(dos->fileStatus("K:\\"), PathKind::Directory);
}

}  // namespace
}  // namespace kestan
