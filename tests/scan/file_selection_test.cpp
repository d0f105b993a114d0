/*
 * Checks how found files are filtered and tallied, using entries built in memory, so no disk is
 * read. The global settings steer the code under test: a test fills in exclusion patterns, bounds
 * or view flags, then calls isExcluded, meetsCriteria or countFile. The fixture resets those
 * settings before and after each test, so nothing set in one test reaches another. countFile adds
 * to the DirTotals it is given, so a test either follows the running sums of one record or starts
 * a fresh record for each case.
 */
#include "scan/file_selection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include "model/settings.h"

namespace kestan {
namespace {

class FileSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override { resetSettings(); }
  void TearDown() override { resetSettings(); }

  // Replaces the whole list: the count restarts at 0 and ends as the number of patterns given. The
  // copies are unchecked, so each pattern must fit its slot and the list must fit the table.
  static void setExclusions(std::initializer_list<const char*> patterns) {
    settings.excludeCount = 0;
    for (const char* pattern : patterns) {
      std::strcpy(settings.excludeSpecs[settings.excludeCount++], pattern);
    }
  }
  // Does not set the executable field; a test that depends on the drive's word sets it on the
  // returned entry.
  static FoundEntry file(const char* name, std::int64_t size, std::uint8_t attributes = 0,
                         std::uint16_t date = 0) {
    FoundEntry entry;
    std::strcpy(entry.name, name);
    entry.size = size;
    entry.attributes = attributes;
    entry.date = date;
    return entry;
  }
};

// Name and extension are matched apart, so "*" takes README but not X.TXT, while "*.*" needs an
// extension. A star must end its part: "A*B" matches neither AB nor AXB. Patterns with a drive or
// directory match nothing here.
TEST_F(FileSelectionTest, ExclusionPatterns) {
  struct Case {
    const char* pattern;
    const char* name;
    bool excluded;
  } cases[] = {
      {"*.BAK", "X.BAK", true},
      {"*.BAK", "X.BA", false},
      {"*.BAK", "X.B", false},
      {"*.BAK", "X", false},
      {"*.BAK", "X.BAKK", false},
      {"*.BAK", "X.TXT", false},
      {"*.*", "X.TXT", true},
      {"*.*", "X.T", true},
      {"*.*", "README", false},
      {"*", "README", true},
      {"*", "X.TXT", false},
      {"AB*", "AB", true},
      {"AB*", "ABC", true},
      {"AB*", "ABC.TXT", false},
      {"AB*", "A", false},
      {"A*B", "AB", false},
      {"A*B", "AXB", false},
      {"A*B", "A.B", false},
      {"*.T*", "X.TXT", true},
      {"*.T*", "X.T", true},
      {"*.T*", "X.A", false},
      {"*.T*", "X", false},
      {"ABC.TXT", "ABC.TXT", true},
      {"ABC.TXT", "ABC", false},
      {"ABC.TXT", "AB", false},
      {"ABC.TXT", "ABC.TX1", false},
      {"ABC.TXT", "ABC.TX", false},
      {"ABC.*", "ABC.DOC", true},
      {"ABC.*", "ABC", false},
      {"ABC.*", "ABCD.DOC", false},
      {"X.", "X", false},
      {"", "X", false},
      {"\\TEMP\\*.*", "X.TXT", false},
      {"C:*.*", "X.TXT", false},
      {"TEMP/*.*", "X.TXT", false},
      {"C:", "C", false},
  };
  for (const Case& c : cases) {
    setExclusions({c.pattern});
    EXPECT_EQ(isExcluded(c.name), c.excluded) << c.pattern << " against " << c.name;
  }
}

TEST_F(FileSelectionTest, ExclusionTriesEveryPatternInUseAndNoOther) {
  EXPECT_FALSE(isExcluded("X.BAK"));
  setExclusions({"*.TMP", "*.BAK"});
  EXPECT_TRUE(isExcluded("X.BAK"));
  EXPECT_TRUE(isExcluded("X.TMP"));
  EXPECT_FALSE(isExcluded("X.TXT"));
  // Only the count shrinks; "*.BAK" is still in the second slot. X.BAK must now pass, which shows
  // that the search stops at the count and not at the stored text.
  settings.excludeCount = 1;
  EXPECT_FALSE(isExcluded("X.BAK"));
}

TEST_F(FileSelectionTest, CriteriaBoundsAreInclusive) {
  EXPECT_TRUE(meetsCriteria(file("A", 0, 0, 0)));  // the defaults pass everything
  EXPECT_TRUE(meetsCriteria(file("A", INT64_MAX, 0, 0xFFFF)));

  settings.minSize = 100;
  // A size cut to 32 bits would turn 5,000,000,001 into 705,032,705 and slip under this limit.
  settings.maxSize = 5'000'000'000;  // above 32 bits
  settings.sinceDate = 0x2000;
  settings.beforeDate = 0x3000;
  struct Case {
    std::int64_t size;
    std::uint16_t date;
    bool passes;
  } cases[] = {
      {99, 0x2800, false},           {100, 0x2800, true},
      {5'000'000'000, 0x2800, true}, {5'000'000'001, 0x2800, false},
      {150, 0x1FFF, false},          {150, 0x2000, true},
      {150, 0x3000, true},           {150, 0x3001, false},
      {150, 0xFFFF, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(meetsCriteria(file("A", c.size, 0, c.date)), c.passes)
        << c.size << " bytes, date " << c.date;
  }
}

TEST_F(FileSelectionTest, ArchiveOnlyNeedsTheArchiveBit) {
  EXPECT_TRUE(meetsCriteria(file("A", 1, attrReadOnly)));
  settings.archiveOnly = 1;
  // The other three attribute bits together do not stand in for the archive bit.
  EXPECT_FALSE(meetsCriteria(file("A", 1, attrReadOnly | attrHidden | attrSystem)));
  EXPECT_TRUE(meetsCriteria(file("A", 1, attrArchive)));
}

// Each file is rounded up on its own, and an empty file takes no cluster. After the first four
// sizes the record holds 4098 bytes and 8192 allocated; rounding the sum instead would give 6144.
TEST_F(FileSelectionTest, CountingSizesInWholeClusters) {
  DirTotals record;
  record.clusterBytes = 2048;
  struct Case {
    std::int64_t size;
    std::int64_t allocated;
  } cases[] = {{0, 0}, {1, 2048}, {2048, 2048}, {2049, 4096}, {6'000'000'001, 6'000'001'024}};
  std::int64_t totalBytes = 0;
  std::int64_t allocatedBytes = 0;
  for (const Case& c : cases) {
    countFile(record, file("A.TXT", c.size));
    totalBytes += c.size;
    allocatedBytes += c.allocated;
    EXPECT_EQ(record.totalBytes, totalBytes) << c.size;
    EXPECT_EQ(record.allocatedBytes, allocatedBytes) << c.size;
  }
  EXPECT_EQ(record.fileCount, 5);
}

TEST_F(FileSelectionTest, BigFilesAreStrictlyLargerThanTheThreshold) {
  // The threshold is above the signed 32-bit maximum of 2,147,483,647, so the comparison has to be
  // made in 64 bits.
  settings.bigFileBytes = 3'000'000'000;
  DirTotals record;
  record.clusterBytes = 512;
  countFile(record, file("A", 3'000'000'000));
  EXPECT_EQ(record.bigCount, 0);
  countFile(record, file("A", 3'000'000'001));
  EXPECT_EQ(record.bigCount, 1);
}

// The extension must match in full, neither shorter nor longer, and a bare "EXE" without a dot is
// a name, not an extension.
TEST_F(FileSelectionTest, ExecutablesByWholeExtension) {
  struct Case {
    const char* name;
    bool executable;
  } cases[] = {{"X.EXE", true}, {"X.COM", true},   {"X.BAT", true}, {"README", false},
               {"X.EX", false}, {"X.EXEC", false}, {"EXE", false},  {"X.TXT", false}};
  for (const Case& c : cases) {
    DirTotals record;
    countFile(record, file(c.name, 10));
    EXPECT_EQ(record.executableCount, c.executable ? 1 : 0) << c.name;
  }
}

// In the native view the drive's word on a file decides where it gives one; the DOS view
// keeps to the extension whatever the drive says.
TEST_F(FileSelectionTest, NativeExecutablesByTheDrivesWord) {
  // For driveSays, 1 is yes, 0 is no and -1 means the drive gives no word, in which case the
  // native view falls back on the extension.
  struct Case {
    bool nativeView;
    const char* name;
    std::int8_t driveSays;
    bool executable;
  } cases[] = {
      {true, "LS", 1, true},     {true, "GSCHEM~1.COM", 0, false},
      {true, "X.EXE", -1, true}, {true, "X.TXT", -1, false},
      {false, "LS", 1, false},   {false, "GSCHEM~1.COM", 0, true},
  };
  for (const Case& c : cases) {
    settings.nativeView = c.nativeView ? 1 : 0;
    DirTotals record;
    FoundEntry entry = file(c.name, 10);
    entry.executable = c.driveSays;
    countFile(record, entry);
    // The drive's word is widened to int because a stream would print an int8_t as a character.
    EXPECT_EQ(record.executableCount, c.executable ? 1 : 0)
        << c.name << " native " << c.nativeView << " drive " << int(c.driveSays);
  }
}

TEST_F(FileSelectionTest, AttributesAndLatestDate) {
  DirTotals record;
  countFile(record, file("A", 1, attrHidden | attrSystem | attrReadOnly | attrArchive, 0x2000));
  countFile(record, file("B", 1, attrHidden, 0x3000));
  // The oldest date comes last, so a record that kept the latest file's date instead of the
  // highest would fail.
  countFile(record, file("C", 1, 0, 0x1000));
  EXPECT_EQ(record.fileCount, 3);
  EXPECT_EQ(record.hiddenCount, 2);
  EXPECT_EQ(record.systemCount, 1);
  EXPECT_EQ(record.readOnlyCount, 1);
  EXPECT_EQ(record.archiveCount, 1);
  EXPECT_EQ(record.latestDate, 0x3000);
}

}  // namespace
}  // namespace kestan
