/*
 * Checks path splitting, full path resolution and wildcard matching against tables of input and
 * expected result. Resolution gets each drive's current directory from a callback, so a test
 * decides which drives exist by returning null for the others. The last tests fill a MemoryVolume
 * and search it until a nonzero code, which shows what attribute masks and dot entries do, and
 * then try its status, disk space, allocation and exit calls.
 */
#include "platform/dos_path.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/dos_wildcard.h"
#include "support/memory_volume.h"

namespace kestan {
namespace {

using testing::MemoryVolume;

// The directory keeps its last separator and the extension its dot, so the four parts joined give
// the path again. Only the last dot of the last component counts: C.TAR.GZ splits into C.TAR and
// .GZ, while the dot in \DIR.X\NAME starts no extension.
TEST(SplitPath, CutsDriveDirectoryNameAndExtension) {
  struct Case {
    const char* path;
    const char* drive;
    const char* directory;
    const char* baseName;
    const char* extension;
  } cases[] = {
      {"C:\\UTIL\\OLD\\*.*", "C:", "\\UTIL\\OLD\\", "*", ".*"},
      {"C:\\*.*", "C:", "\\", "*", ".*"},
      {"C:\\UTIL\\README", "C:", "\\UTIL\\", "README", ""},
      {"A/B/C.TAR.GZ", "", "A/B/", "C.TAR", ".GZ"},
      {"C:X.Y", "C:", "", "X", ".Y"},
      {"", "", "", "", ""},
      {"C", "", "", "C", ""},
      {"\\DIR.X\\NAME", "", "\\DIR.X\\", "NAME", ""},
  };
  for (const Case& c : cases) {
    PathParts parts = splitPath(c.path);
    EXPECT_STREQ(parts.drive, c.drive) << c.path;
    EXPECT_STREQ(parts.directory, c.directory) << c.path;
    EXPECT_STREQ(parts.baseName, c.baseName) << c.path;
    EXPECT_STREQ(parts.extension, c.extension) << c.path;
  }
}

TEST(SplitPath, KeepsAtMost255CharactersOfAPart) {
  std::string longName(400, 'A');
  // The overlong name is cut, not refused. The parts must be copies, because the temporary string
  // they come from is gone after this statement.
  PathParts parts = splitPath(("C:\\" + longName).c_str());
  EXPECT_EQ(std::string(parts.baseName), std::string(255, 'A'));
}

TEST(ResolveFullPath, ResolvesAsDosDoes) {
  // Null means there is no such drive, so E:\UTIL fails although its text is already in resolved
  // form. D: stands at its root, where d:sub must give D:\SUB without a doubled backslash.
  auto currentOf = [](char letter) -> const char* {
    if (letter == 'C') return "\\UTIL\\OLD";
    if (letter == 'D') return "\\";
    return nullptr;
  };
  // From \UTIL\OLD, "..\.." reaches the root, and one more step up is refused rather than held
  // there. A trailing separator is kept, as sub/ shows, and "..." is an ordinary name.
  struct Case {
    const char* fileSpec;
    const char* expected;  // nullptr: cannot be resolved
  } cases[] = {
      {"", "C:\\UTIL\\OLD"},
      {"C:\\", "C:\\"},
      {"c:\\dos", "C:\\DOS"},
      {"*.TXT", "C:\\UTIL\\OLD\\*.TXT"},
      {"..", "C:\\UTIL"},
      {"..\\..", "C:\\"},
      {"..\\..\\..", nullptr},
      {".\\x\\.\\y", "C:\\UTIL\\OLD\\X\\Y"},
      {"/usr/share", "C:\\USR\\SHARE"},
      {"sub/", "C:\\UTIL\\OLD\\SUB\\"},
      {"d:", "D:\\"},
      {"d:sub", "D:\\SUB"},
      {"E:\\", nullptr},
      {"1:\\", nullptr},
      {"C:\\A??.*", "C:\\A??.*"},
      // Paths already in resolved form are their own full path; anything else is resolved.
      {"C:\\UTIL\\OLD\\", "C:\\UTIL\\OLD\\"},
      {"C:\\UTIL\\*.*", "C:\\UTIL\\*.*"},
      {"C:\\UTIL\\...\\X", "C:\\UTIL\\...\\X"},
      {"C:\\\\UTIL", "C:\\UTIL"},
      {"C:\\UTIL\\\\", "C:\\UTIL\\"},
      {"C:\\UTIL\\.\\X", "C:\\UTIL\\X"},
      {"C:\\UTIL\\..", "C:\\"},
      {"C:\\Util", "C:\\UTIL"},
      {"C:\\UTIL/OLD", "C:\\UTIL\\OLD"},
      {"E:\\UTIL", nullptr},
  };
  for (const Case& c : cases) {
    char out[pathBufferSize];
    char* result = resolveFullPath(out, c.fileSpec, sizeof out, 'C', currentOf);
    // On failure only the null result is checked; nothing is expected of the buffer.
    if (c.expected == nullptr) {
      EXPECT_EQ(result, nullptr) << c.fileSpec;
    } else {
      ASSERT_NE(result, nullptr) << c.fileSpec;
      EXPECT_STREQ(out, c.expected) << c.fileSpec;
    }
  }
}

TEST(ResolveFullPath, RefusesAResultOver259Characters) {
  auto currentOf = [](char) -> const char* { return "\\"; };
  char out[pathBufferSize];
  std::string fits = "C:\\" + std::string(256, 'A');  // 259 characters
  EXPECT_NE(resolveFullPath(out, fits.c_str(), sizeof out, 'C', currentOf), nullptr);
  // The drive and root take 3 characters and the name 256, which makes 259; this one more is
  // already refused.
  std::string tooLong = fits + "A";
  EXPECT_EQ(resolveFullPath(out, tooLong.c_str(), sizeof out, 'C', currentOf), nullptr);
}

// Name and pattern are each split at the dot and compared field by field, ignoring case. README
// matches *.* because an empty extension satisfies *, but A.TXT fails * because that pattern's
// extension is empty. A ? may match nothing at the end of a field, so A matches A? while ABC does
// not.
TEST(SearchPattern, MatchesNameAndExtensionAsTwoFields) {
  struct Case {
    const char* name;
    const char* pattern;
    bool matches;
  } cases[] = {
      {"README", "*.*", true},    {"A.TXT", "*.*", true},
      {".", "*.*", true},         {"..", "*.*", true},
      {"README", "*", true},      {"A.TXT", "*", false},
      {"A.TXT", "*.TXT", true},   {"A.TX", "*.TXT", false},
      {"README", "*.TXT", false}, {"AB", "A?", true},
      {"A", "A?", true},          {"ABC", "A?", false},
      {"A.T", "A.T??", true},     {"ABCDEFGH.X", "ABC*.X", true},
      {"a.txt", "A.TXT", true},   {".", "*.TXT", false},
      {"ABC.TXT", "ABC*", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchesSearchPattern(c.name, c.pattern), c.matches) << c.name << " " << c.pattern;
  }
}

class MemoryVolumeSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    dos.addDrive('C');
    dos.addDirectory("C:\\DOS");
    dos.addDirectory("C:\\SECRET", attrHidden);
    dos.addFile("C:\\A.TXT", 10);
    dos.addFile("C:\\HID.TXT", 20, attrHidden | attrArchive);
    dos.addFile("C:\\SYS", 30, attrSystem);
    dos.addFile("C:\\DOS\\X.EXE", 40);
  }
  // Each name is followed by a space, so expected strings end in one. An empty result covers both
  // no match and a directory that does not exist.
  std::string names(const char* fileSpec, std::uint8_t mask) {
    std::string result;
    FoundEntry entry;
    for (int rc = dos.findFirst(fileSpec, mask, entry); rc == 0; rc = dos.findNext(entry)) {
      result += entry.name;
      result += ' ';
    }
    return result;
  }
  MemoryVolume dos;
};

TEST_F(MemoryVolumeSearch, MaskAddsHiddenSystemAndDirectoryEntries) {
  EXPECT_EQ(names("C:\\*.*", 0), "A.TXT ");
  EXPECT_EQ(names("C:\\*.*", attrHidden), "A.TXT HID.TXT ");
  // SECRET is both hidden and a directory, so it needs both bits and stays out here. Ordinary
  // files such as A.TXT appear under every mask.
  EXPECT_EQ(names("C:\\*.*", attrSystem | attrDirectory), "DOS A.TXT SYS ");
  EXPECT_EQ(names("C:\\*.*", 0x17), "DOS SECRET A.TXT HID.TXT SYS ");
  // The pattern has no extension, so the .TXT files drop out although the mask admits them.
  EXPECT_EQ(names("C:\\*", 0x17), "DOS SECRET SYS ");
}

TEST_F(MemoryVolumeSearch, DotEntriesOnlyBelowARoot) {
  EXPECT_EQ(names("C:\\DOS\\*.*", attrDirectory), ". .. X.EXE ");
  EXPECT_EQ(names("C:\\DOS\\*.*", 0), "X.EXE ");
  // The dot entries must match the pattern like other names, and *.TXT leaves them out.
  EXPECT_EQ(names("C:\\DOS\\*.TXT", attrDirectory), "");
  EXPECT_EQ(names("C:\\NOWHERE\\*.*", attrDirectory), "");
}

TEST_F(MemoryVolumeSearch, SearchClosesAtItsEndAndServicesAnswerAsDos) {
  EXPECT_EQ(names("C:\\DOS\\*.*", attrDirectory), ". .. X.EXE ");
  EXPECT_EQ(dos.openSearches(), 0);
  EXPECT_EQ(dos.maxOpenSearches, 1);
  EXPECT_EQ(dos.fileStatus("C:\\DOS"), PathKind::Directory);
  EXPECT_EQ(dos.fileStatus("C:\\A.TXT"), PathKind::File);
  EXPECT_EQ(dos.fileStatus("C:\\NONE"), PathKind::Missing);
  DiskSpace space;
  EXPECT_EQ(dos.getDiskFree(3, space), 0);
  EXPECT_EQ(space.sectorsPerCluster * space.bytesPerSector, 2048u);
  dos.drive('C').failDiskFree = true;
  DiskSpace untouched;
  untouched.freeClusters = 77;
  // The failing query must not touch the caller's structure, which is why it was given a marker
  // value beforehand.
  EXPECT_NE(dos.getDiskFree(3, untouched), 0);
  EXPECT_EQ(untouched.freeClusters, 77u);
  EXPECT_NE(dos.getDiskFree(4, untouched), 0);
  // Allocations are counted from 1: the first succeeds, the second gives null and leaves no block
  // to release.
  dos.failAllocationAt = 2;
  void* first = dos.allocateBlock(10);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(dos.allocateBlock(10), nullptr);
  dos.releaseBlock(first);
  EXPECT_EQ(dos.liveBlocks(), 0u);
  EXPECT_THROW(dos.exitProgram(99), testing::ProgramExit);
}

}  // namespace
}  // namespace kestan
