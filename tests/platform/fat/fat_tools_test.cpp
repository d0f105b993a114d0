// FAT images made with mkfs.fat and mtools, read back through the drive backend and checked
// against what the test put on them and against what fsck.fat and mdir report.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "dates/dos_date.h"
#include "fat_test_images.h"
#include "platform/fat/fat_drive.h"
#include "platform/host/image_file.h"
#include "platform/volumes/image_volumes.h"

namespace kestan::testing {
namespace {

using fat::FatDrive;
using fat::FatType;

// ---- The standard content of a formatted image --------------------------------------------------

struct Planted {
  // A planted entry in two forms: item is what the tools put on the image, the other fields are
  // what the drive must report for it.
  std::string dosPath;  // what a search must show: short names, upper case
  ImageItem item;
  // The whole expected byte. Files carry the archive bit without asking for it; RO.TXT loses it
  // through "-a".
  std::uint8_t attributes;
};

// Gives 55 entries, 11 of them in the root, and several tests rely on these counts. Directories
// must stand before what they hold, because the host tree is built in this order. The dates
// include both ends of the DOS range, 1980-01-01 and 2107-12-31, and a leap day.
std::vector<Planted> standardContent() {
  std::vector<Planted> content = {
      {"\\SUB", directoryItem("SUB"), attrDirectory},
      {"\\SUB\\DEEP", directoryItem("SUB/DEEP"), attrDirectory},
      {"\\EMPTY", directoryItem("EMPTY"), attrDirectory},
      {"\\HIDDIR", directoryItem("HIDDIR", "+h"), attrDirectory | attrHidden},
      {"\\README.TXT", fileItem("readme.txt", 100, "1995-06-15 12:00"), attrArchive},
      {"\\LONGFI~1.TXT", fileItem("Long File Name.txt", 6, "2001-02-03 10:30"), attrArchive},
      {"\\BIG.DAT", fileItem("BIG.DAT", 70000, "2010-07-08 08:00"), attrArchive},
      {"\\OLD.TXT", fileItem("OLD.TXT", 1, "1980-01-01 00:00"), attrArchive},
      {"\\HID.TXT", fileItem("HID.TXT", 10, "2000-01-01 12:00", "+h"), attrArchive | attrHidden},
      {"\\SYS.TXT", fileItem("SYS.TXT", 10, "2000-01-01 12:00", "+s"), attrArchive | attrSystem},
      {"\\HIDDEN.SYS", fileItem("HIDDEN.SYS", 10, "2000-01-01 12:00", "+h +s"),
       attrArchive | attrHidden | attrSystem},
      {"\\RO.TXT", fileItem("RO.TXT", 10, "2000-01-01 12:00", "+r -a"), attrReadOnly},
      {"\\SUB\\A.TXT", fileItem("SUB/A.TXT", 1, "2020-02-29 12:00"), attrArchive},
      {"\\SUB\\DEEP\\LEAF.TXT", fileItem("SUB/DEEP/LEAF.TXT", 2, "2107-12-31 23:58"), attrArchive},
      {"\\HIDDIR\\INSIDE.TXT", fileItem("HIDDIR/INSIDE.TXT", 3, "1999-12-31 12:00"), attrArchive},
  };
  // Enough entries that SUB needs several clusters when clusters are small.
  for (int i = 0; i < 40; ++i) {
    // With ".", "..", DEEP and A.TXT these make 44 entries in SUB, or 1408 bytes, which needs
    // three clusters of 512 bytes. The sizes run from 0 for F00.TXT to 1443 for F39.TXT, so an
    // empty file is covered too.
    char name[16];
    std::snprintf(name, sizeof name, "F%02d.TXT", i);
    content.push_back(
        {std::string("\\SUB\\") + name,
         fileItem(std::string("SUB/") + name, static_cast<std::size_t>(i * 37), "2005-05-05 12:00"),
         attrArchive});
  }
  return content;
}

// Reads fixed positions and ignores the time: "2001-02-03 10:30" gives year 2001, month 2, day 3.
// Text of another shape makes stoi throw or yields a wrong date.
DosDate dateOf(const std::string& modified) {
  return packDosDate(std::stoi(modified.substr(0, 4)), std::stoi(modified.substr(5, 2)),
                     std::stoi(modified.substr(8, 2)));
}

// Builds from the plan alone the lines that driveInventory builds from a drive. The two formats
// must be changed together, and both lists are sorted the same way so that they can be compared as
// they stand. HIDDIR, for example, becomes "\HIDDIR dir 12".
std::vector<std::string> expectedInventory(const std::vector<Planted>& content) {
  std::vector<std::string> lines;
  for (const Planted& planted : content) {
    char text[64];
    if (planted.item.directory) {
      std::snprintf(text, sizeof text, " dir %02x", planted.attributes);
    } else {
      std::snprintf(text, sizeof text, " %zu %04x %02x", planted.item.size,
                    dateOf(planted.item.modified), planted.attributes);
    }
    lines.push_back(planted.dosPath + text);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// ---- Formatted images, made once per test program run -------------------------------------------

struct Format {
  // Serves as cache key, image file name and test name suffix, so it must be unique and use only
  // characters a test name allows.
  const char* name;
  // Pasted into the command unquoted, so the shell splits it into separate options.
  const char* mkfsOptions;
  // The size mkfs.fat is given, in blocks of 1024 bytes whatever the sector size.
  int kibibytes;
  FatType type;
  std::uint32_t bytesPerSector;
};

const Format floppy{"Fat12Floppy", "", 1440, FatType::Fat12, 512};
const Format fat16{"Fat16", "-F 16", 20000, FatType::Fat16, 512};
// One sector per cluster splits 40000 KiB into enough clusters for FAT32, which needs at least
// 65525; two sectors per cluster would leave fewer than 40000.
const Format fat32{"Fat32", "-F 32 -s 1", 40000, FatType::Fat32, 512};

// Created at first use and removed when the program ends. The tests share it, so each image
// written here needs a file name of its own.
ScratchDirectory& scratch() {
  static ScratchDirectory directory;
  return directory;
}

// An image of the format holding the standard content; the file must not be changed (tests
// that damage an image work on a copy).
std::filesystem::path formattedImage(const Format& format) {
  // Images are kept by format name, so mkfs.fat and mcopy run once per format. The path is stored
  // even after a failure, and later tests then meet the same incomplete image instead of another
  // attempt.
  static std::map<std::string, std::filesystem::path> made;
  if (auto found = made.find(format.name); found != made.end()) return found->second;
  const std::filesystem::path image = scratch().path(std::string(format.name) + ".img");
  std::string output;
  // The label TESTVOL is there on purpose: the inventories and path tests check that it does not
  // appear as a file.
  const int status = runShell(std::string("mkfs.fat -C -n TESTVOL ") + format.mkfsOptions + " " +
                                  quoted(image.string()) + " " + std::to_string(format.kibibytes),
                              &output);
  // This must be EXPECT, since ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(status, 0) << output;
  std::vector<ImageItem> items;
  for (const Planted& planted : standardContent()) items.push_back(planted.item);
  populateImage(scratch(), image, items);
  made[format.name] = image;
  return image;
}

// Gives a test a file it may change without touching the shared image. An existing copy of that
// name is replaced, and a failed copy throws.
std::filesystem::path copyOf(const std::filesystem::path& image, const std::string& name) {
  const std::filesystem::path copy = scratch().path(name);
  std::filesystem::copy_file(image, copy, std::filesystem::copy_options::overwrite_existing);
  return copy;
}

// A failure is recorded here with its reason, but the null drive is still returned, so callers
// need their own ASSERT_NE before they use it.
std::unique_ptr<DriveBackend> open(const std::filesystem::path& image, int partition = 0) {
  std::string error;
  auto drive = openImageFile(image.string(), partition, error);
  EXPECT_NE(drive, nullptr) << error;
  return drive;
}

// The reference form of dynamic_cast throws std::bad_cast for a drive of another kind, so a test
// ends there rather than using a null pointer.
FatDrive& asFat(DriveBackend& drive) {
  return dynamic_cast<FatDrive&>(drive);
}

// The free bytes of the last "bytes free" line of mdir.
std::uint64_t mdirFreeBytes(const std::filesystem::path& image, const std::string& prefix = "") {
  // The prefix goes inside the quotes, directly after the file name, because mtools reads
  // "file@@offset" as one word that selects a volume within the file.
  std::string output;
  runShell("mdir -i " + quoted(image.string() + prefix) + " ::/", &output);
  // "                          1 455 616 bytes free"
  const std::size_t end = output.rfind(" bytes free");
  // UINT64_MAX cannot match a real free size, so output that could not be read shows up as a
  // failed comparison.
  if (end == std::string::npos) return UINT64_MAX;
  std::size_t start = end;
  // Moves back over digits, and over a space only when a digit stands before it. In "   1 455 616"
  // this takes the two group spaces and stops at the padding, where a space follows another space.
  // Checking start >= 2 keeps the look two characters back inside the string.
  while (start > 0 && (std::isdigit(static_cast<unsigned char>(output[start - 1])) ||
                       (output[start - 1] == ' ' && start >= 2 &&
                        std::isdigit(static_cast<unsigned char>(output[start - 2]))))) {
    --start;
  }
  std::string digits = output.substr(start, end - start);
  // Takes the group spaces out, so "1 455 616" becomes 1455616.
  digits.erase(std::remove(digits.begin(), digits.end(), ' '), digits.end());
  if (digits.empty()) return UINT64_MAX;
  return std::stoull(digits);
}

// ---- One suite per format -----------------------------------------------------------------------

void PrintTo(const Format& format, std::ostream* out) {
  *out << format.name;
}

// Runs the tests below once for each Format in the list at the end of this suite.
class FormattedImage : public ::testing::TestWithParam<Format> {
 protected:
  // A skip raised in SetUp keeps the test body from running, so the bodies can use the tools
  // without asking again.
  void SetUp() override { SKIP_WITHOUT_IMAGE_TOOLS(); }
};

TEST_P(FormattedImage, ShowsWhatWasPutOnIt) {
  const Format& format = GetParam();
  auto drive = open(formattedImage(format));
  ASSERT_NE(drive, nullptr);
  // Checking the type and sector size first proves that mkfs.fat made the variant the format asks
  // for; otherwise two formats could test the same kind of volume.
  const fat::VolumeLayout& layout = asFat(*drive).volume().layout();
  EXPECT_EQ(layout.type, format.type);
  EXPECT_EQ(layout.bytesPerSector, format.bytesPerSector);
  // Names, sizes, dates and attributes of every entry, long names as their short names, the
  // volume label nowhere.
  EXPECT_EQ(driveInventory(*drive), expectedInventory(standardContent()));
}

// Compares the drive's figures with two independent tools: fsck.fat for cluster counts, mdir for
// free bytes.
TEST_P(FormattedImage, FreeSpaceAgreesWithFsckAndMdir) {
  const std::filesystem::path image = formattedImage(GetParam());
  auto drive = open(image);
  ASSERT_NE(drive, nullptr);
  DiskSpace space;
  ASSERT_EQ(drive->getDiskFree(space), 0);
  std::uint64_t used = 0;
  std::uint64_t total = 0;
  ASSERT_TRUE(fsckClusters(image, used, total));
  EXPECT_TRUE(space.totalClustersKnown);
  // A FAT32 root's clusters are left out of the total: a root's entries take no space in the
  // walk's figures, so a sound volume shows no unaccounted bytes.
  const fat::VolumeLayout& layout = asFat(*drive).volume().layout();
  const std::uint64_t rootClusters = layout.type == fat::FatType::Fat32
                                         ? asFat(*drive).volume().chainLength(layout.rootCluster)
                                         : 0;
  // fsck.fat counts the FAT32 root's clusters and the drive does not. With a root of one cluster
  // the drive's total is one lower, and so is its used count; adding rootClusters to both closes
  // the gap.
  EXPECT_EQ(space.totalClusters + rootClusters, total);
  EXPECT_EQ(space.totalClusters - space.freeClusters + rootClusters, used);
  EXPECT_EQ(space.bytesPerSector, GetParam().bytesPerSector);
  // mdir reports bytes, so the free clusters are turned into bytes with the drive's own cluster
  // and sector sizes. This checks those sizes as well.
  EXPECT_EQ(space.freeClusters * space.sectorsPerCluster * space.bytesPerSector,
            mdirFreeBytes(image));
}

TEST_P(FormattedImage, RootAgreesWithMdir) {
  const std::filesystem::path image = formattedImage(GetParam());
  std::string output;
  ASSERT_EQ(runShell("mdir -a -i " + quoted(image.string()) + " ::/", &output), 0) << output;
  // Entry lines: "NAME EXT size date time [long name]" or "NAME <DIR> date time", the extension
  // absent when the name has none; the date is the first "YYYY-MM-DD" word.
  std::vector<std::string> expected;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // Headings and totals begin with a space, entry lines with the name.
    if (line.empty() || line[0] == ' ') continue;
    std::istringstream words(line);
    std::vector<std::string> word;
    // Four words reach as far as the date in the longest form, so a long name at the end of the
    // line is not read.
    for (std::string w; words >> w && word.size() < 4;) word.push_back(w);
    std::size_t date = 0;
    while (date < word.size() && !(word[date].size() == 10 && word[date][4] == '-')) ++date;
    // The date's position tells the two forms apart. "README TXT 100 1995-06-15" has it at index
    // 3, so word 1 is the extension; "SUB <DIR>" and a date have it at index 2. A line that fits
    // neither form is passed over.
    if (date < 2 || date > 3 || date == word.size()) continue;
    std::string name = word[0] + (date == 3 ? "." + word[1] : "");
    // The drive reports short names in upper case, so a name that mdir prints in lower case has to
    // be raised before the comparison.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string& size = word[date - 1];
    // A directory's size is 0 in its FoundEntry, so "<DIR>" is written as 0.
    expected.push_back(name + " " + (size == "<DIR>" ? "0" : size));
  }
  auto drive = open(image);
  ASSERT_NE(drive, nullptr);
  std::vector<std::string> found;
  for (const FoundEntry& entry : searchAll(*drive, "\\")) {
    found.push_back(std::string(entry.name) + " " + std::to_string(entry.size));
  }
  std::sort(expected.begin(), expected.end());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, expected);
  // The fixed count catches the case where the parser and the search both miss entries and so
  // still agree. 11 is the number of root entries in standardContent.
  EXPECT_EQ(found.size(), 11u);
}

// The added formats cover sectors larger than 512 bytes. Size and cluster options must fit the FAT
// type: 280000 KiB in clusters of 4096 bytes gives about 70000 clusters, enough for FAT32, while
// 16384 KiB in clusters of 2048 bytes gives about 8192, which is in the FAT16 range.
INSTANTIATE_TEST_SUITE_P(
    Formats, FormattedImage,
    ::testing::Values(floppy, fat16, fat32,
                      Format{"Fat12Sector1024", "-S 1024", 8192, FatType::Fat12, 1024},
                      Format{"Fat16Sector2048", "-S 2048 -s 1 -F 16", 16384, FatType::Fat16, 2048},
                      Format{"Fat32Sector4096", "-S 4096 -s 1 -F 32", 280000, FatType::Fat32,
                             4096}),
    [](const ::testing::TestParamInfo<Format>& info) { return std::string(info.param.name); });

// ---- Searches on the floppy ---------------------------------------------------------------------

class FloppySearch : public ::testing::Test {
 protected:
  // Opens a new drive for each test, so no search is left over from another test, while the image
  // behind it is the shared one.
  void SetUp() override {
    SKIP_WITHOUT_IMAGE_TOOLS();
    drive = open(formattedImage(floppy));
    ASSERT_NE(drive, nullptr);
  }
  // Sorts the names because the cases list them alphabetically, while a search returns them in
  // directory order.
  std::vector<std::string> sortedNames(const std::string& directory, const std::string& pattern,
                                       std::uint8_t mask) {
    std::vector<std::string> names = namesOf(searchAll(*drive, directory, pattern, mask));
    std::sort(names.begin(), names.end());
    return names;
  }
  std::unique_ptr<DriveBackend> drive;
};

TEST_F(FloppySearch, MaskAddsHiddenSystemAndDirectoryEntries) {
  // These have none of the three filtering bits, so they appear under each mask. RO.TXT is among
  // them because read-only does not filter.
  const std::vector<std::string> always = {"BIG.DAT", "LONGFI~1.TXT", "OLD.TXT", "README.TXT",
                                           "RO.TXT"};
  struct Case {
    std::uint8_t mask;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {0x00, {}},
      {0x01, {}},  // read-only and archive are no filter
      {0x20, {}},
      {attrHidden, {"HID.TXT"}},
      {attrSystem, {"SYS.TXT"}},
      {attrHidden | attrSystem, {"HID.TXT", "HIDDEN.SYS", "SYS.TXT"}},
      {attrDirectory, {"EMPTY", "SUB"}},
      {attrDirectory | attrHidden, {"EMPTY", "HID.TXT", "HIDDIR", "SUB"}},
      {attrHidden | attrSystem | attrDirectory,
       {"EMPTY", "HID.TXT", "HIDDEN.SYS", "HIDDIR", "SUB", "SYS.TXT"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> expected = always;
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    std::sort(expected.begin(), expected.end());
    // The braces turn the mask into an int; a std::uint8_t would be printed as a character.
    EXPECT_EQ(sortedNames("\\", "*.*", c.mask), expected) << "mask " << int{c.mask};
  }
}

// Uses the raw search order, since the dot entries must come first and in this order. Sorting the
// result would hide a wrong order.
TEST_F(FloppySearch, SubdirectoriesHoldDotEntriesTheRootDoesNot) {
  const std::vector<FoundEntry> sub = searchAll(*drive, "\\SUB\\", "*.*", attrDirectory);
  // Stops the test before sub[0] and sub[1] are read from a list that is too short.
  ASSERT_GE(sub.size(), 2u);
  EXPECT_STREQ(sub[0].name, ".");
  EXPECT_STREQ(sub[1].name, "..");
  EXPECT_EQ(sub[0].attributes & attrDirectory, attrDirectory);
  EXPECT_EQ(sub[1].attributes & attrDirectory, attrDirectory);
  EXPECT_EQ(sub.size(), 2u + 1u + 40u + 1u);  // ".", "..", A.TXT, F00-F39, DEEP
  // Without the directory bit the dot entries stay out, like every directory.
  EXPECT_EQ(searchAll(*drive, "\\SUB\\", "*.*", 0).size(), 41u);
  for (const std::string& name : namesOf(searchAll(*drive, "\\"))) {
    EXPECT_NE(name, ".");
    EXPECT_NE(name, "..");
  }
}

// "*" without a dot finds only names that have no extension, here EMPTY and SUB, while "*.*" finds
// names with and without one. The mask is attrDirectory, so HID.TXT and SYS.TXT are missing from
// the "*.TXT" case because of their attributes and not because of the pattern.
TEST_F(FloppySearch, PatternsMatchAsDosDoes) {
  struct Case {
    const char* directory;
    const char* pattern;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"\\", "*.TXT", {"LONGFI~1.TXT", "OLD.TXT", "README.TXT", "RO.TXT"}},
      {"\\", "R*.*", {"README.TXT", "RO.TXT"}},
      {"\\", "*", {"EMPTY", "SUB"}},
      {"\\", "BIG.DAT", {"BIG.DAT"}},
      {"\\", "big.dat", {"BIG.DAT"}},
      {"\\", "NONE.*", {}},
      {"\\SUB\\",
       "F3?.TXT",
       {"F30.TXT", "F31.TXT", "F32.TXT", "F33.TXT", "F34.TXT", "F35.TXT", "F36.TXT", "F37.TXT",
        "F38.TXT", "F39.TXT"}},
      {"\\SUB\\DEEP\\", "*.*", {".", "..", "LEAF.TXT"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sortedNames(c.directory, c.pattern, attrDirectory), c.names)
        << c.directory << c.pattern;
  }
}

TEST_F(FloppySearch, EntriesCarryStoredDateTimeAndSize) {
  const std::vector<FoundEntry> found = searchAll(*drive, "\\", "LONGFI~1.TXT", 0);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].date, packDosDate(2001, 2, 3));
  // A DOS time keeps the hour from bit 11 and the minute from bit 5. 10:30 is 20480 + 960 = 21440,
  // with the seconds field zero.
  EXPECT_EQ(found[0].time, (10 << 11) | (30 << 5));
  EXPECT_EQ(found[0].size, 6);
  EXPECT_EQ(found[0].attributes, attrArchive);
}

// Covers mixed case, a trailing backslash, hidden parents and a file used as if it were a
// directory, which must count as missing.
TEST_F(FloppySearch, PathsResolveThroughTheEntries) {
  struct Case {
    const char* path;
    PathKind kind;
  };
  const Case cases[] = {
      {"\\", PathKind::Directory},
      {"\\SUB", PathKind::Directory},
      {"\\SUB\\", PathKind::Directory},
      {"\\sub\\deep", PathKind::Directory},
      {"\\SUB\\DEEP\\LEAF.TXT", PathKind::File},
      {"\\HIDDIR", PathKind::Directory},
      {"\\HIDDIR\\INSIDE.TXT", PathKind::File},
      {"\\HIDDEN.SYS", PathKind::File},
      {"\\LONGFI~1.TXT", PathKind::File},
      {"\\Long File Name.txt", PathKind::Missing},  // long names stay invisible
      {"\\TESTVOL", PathKind::Missing},             // the volume label is no file
      {"\\NOPE", PathKind::Missing},
      {"\\README.TXT\\X", PathKind::Missing},
      {"\\SUB\\NOPE\\LEAF.TXT", PathKind::Missing},
  };
  for (const Case& c : cases) EXPECT_EQ(drive->fileStatus(c.path), c.kind) << c.path;
  FoundEntry entry;
  // A search in a missing directory, or below a file, must fail already at findFirst.
  EXPECT_NE(drive->findFirst("\\NOPE\\", "*.*", attrDirectory, entry), 0);
  EXPECT_NE(drive->findFirst("\\README.TXT\\", "*.*", attrDirectory, entry), 0);
  // The mask filters the results and not the path: HIDDIR is a hidden directory and is still
  // entered with mask 0. Its dot entries are filtered out, which leaves INSIDE.TXT as the first
  // match.
  EXPECT_EQ(drive->findFirst("\\hiddir\\", "*.*", 0, entry), 0);
  EXPECT_STREQ(entry.name, "INSIDE.TXT");
}

// A drive holds one search at a time, which is why searchAll reads a directory to its end before a
// walk goes deeper.
TEST_F(FloppySearch, ANewSearchAbandonsTheOldOne) {
  FoundEntry entry;
  EXPECT_NE(drive->findNext(entry), 0);  // no search yet
  ASSERT_EQ(drive->findFirst("\\SUB\\", "F*.TXT", 0, entry), 0);
  // DEEP holds a single file for mask 0, so the next findNext must fail. If the search in SUB were
  // still open, it would return another F name instead.
  ASSERT_EQ(drive->findFirst("\\SUB\\DEEP\\", "*.*", 0, entry), 0);
  EXPECT_STREQ(entry.name, "LEAF.TXT");
  EXPECT_NE(drive->findNext(entry), 0);
  EXPECT_NE(drive->findNext(entry), 0);  // stays at its end
  EXPECT_NE(drive->findFirst("\\NOPE\\", "*.*", 0, entry), 0);
  EXPECT_NE(drive->findNext(entry), 0);  // a failed search leaves nothing open
}

// ---- Partitioned disks --------------------------------------------------------------------------
void putPartitionEntry(std::vector<std::uint8_t>& disk, int number, std::uint8_t type,
                       std::uint32_t start, std::uint32_t count) {
  // The table of a partitioned disk starts at byte 446 with 16 bytes per entry, so number 3 begins
  // at 478. number must be 1 to 4. Start and count are sector numbers, stored low byte first.
  std::uint8_t* entry = disk.data() + 446 + 16 * (number - 1);
  entry[4] = type;
  for (int i = 0; i < 4; ++i) {
    entry[8 + i] = static_cast<std::uint8_t>(start >> (8 * i));
    entry[12 + i] = static_cast<std::uint8_t>(count >> (8 * i));
  }
}

// Joins the finished FAT16 and floppy images into one disk behind a partition that is not FAT, so
// choosing a partition can be tested with content that is already known.
class PartitionedDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_IMAGE_TOOLS();
    const std::vector<std::uint8_t> fat16Volume = readFileBytes(formattedImage(fat16));
    const std::vector<std::uint8_t> floppyVolume = readFileBytes(formattedImage(floppy));
    const std::uint32_t fat16Start = 4096;
    const auto fat16Sectors = static_cast<std::uint32_t>(fat16Volume.size() / 512);
    // The floppy follows the FAT16 volume directly. 20000 KiB are 40000 sectors, so it starts at
    // sector 44096, which is byte 22577152.
    const std::uint32_t floppyStart = fat16Start + fat16Sectors;
    const auto floppySectors = static_cast<std::uint32_t>(floppyVolume.size() / 512);
    // The first partition is not FAT; its sectors hold a pattern, not a boot sector.
    std::vector<std::uint8_t> disk(512 * std::size_t{floppyStart + floppySectors}, 0);
    // Each sector of the pattern ends in FE FF, not the 55 AA of a boot sector, so partition 1
    // must be refused for its content.
    for (std::size_t i = 2048 * 512; i < 4096 * 512; ++i) disk[i] = static_cast<std::uint8_t>(i);
    putPartitionEntry(disk, 1, 0x83, 2048, 2048);
    putPartitionEntry(disk, 2, 0x06, fat16Start, fat16Sectors);
    putPartitionEntry(disk, 3, 0x01, floppyStart, floppySectors);
    // The disk's first sector needs the signature too, or its partition table would not count as
    // one.
    disk[510] = 0x55;
    disk[511] = 0xAA;
    std::copy(fat16Volume.begin(), fat16Volume.end(), disk.begin() + 512 * fat16Start);
    std::copy(floppyVolume.begin(), floppyVolume.end(), disk.begin() + 512 * floppyStart);
    image = scratch().path("disk.img");
    writeFileBytes(image, disk);
    // Kept in bytes because mtools takes a byte offset after "@@".
    floppyOffset = 512 * std::uint64_t{floppyStart};
  }
  std::filesystem::path image;
  std::uint64_t floppyOffset = 0;
};

// Partition 0 means the first one that can be used, so partition 1 must be passed over. Named
// explicitly, the same partition is an error.
TEST_F(PartitionedDisk, TakesTheFirstFatPartitionOrTheOneNamed) {
  auto first = open(image, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(asFat(*first).volume().layout().type, FatType::Fat16);
  EXPECT_EQ(driveInventory(*first), expectedInventory(standardContent()));

  auto third = open(image, 3);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(asFat(*third).volume().layout().type, FatType::Fat12);
  EXPECT_EQ(driveInventory(*third), expectedInventory(standardContent()));
  DiskSpace space;
  ASSERT_EQ(third->getDiskFree(space), 0);
  // The floppy has one sector of 512 bytes per cluster, so this product is its free space in
  // bytes.
  EXPECT_EQ(space.freeClusters * 512, mdirFreeBytes(image, "@@" + std::to_string(floppyOffset)));

  struct Case {
    int partition;
    const char* reason;
  };
  // Each kind of refusal has its own wording: wrong content, an empty table entry, a number beyond
  // the table and a number out of range.
  const Case failures[] = {{1, "partition 1: not a FAT boot sector"},
                           {4, "partition 4 is empty"},
                           {5, "partition 5 does not exist"},
                           {257, "partition number must be 0 to 256"},
                           {-1, "partition number must be 0 to 256"}};
  for (const Case& c : failures) {
    std::string error;
    EXPECT_EQ(openImageFile(image.string(), c.partition, error), nullptr);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // The reason must fit on one line.
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

// ---- Lost chains, cross-links and FSInfo --------------------------------------------------------

// The boot sector fields a test needs to edit an image.
struct BootFields {
  // Decodes the fields straight from the bytes, apart from the code under test, so a mistake there
  // cannot hide itself. bytes must hold at least the first 50 bytes of the boot sector.
  explicit BootFields(const std::vector<std::uint8_t>& bytes) {
    auto u16 = [&](std::size_t at) { return bytes[at] | (bytes[at + 1] << 8); };
    auto u32 = [&](std::size_t at) {
      return static_cast<std::uint32_t>(u16(at)) | (static_cast<std::uint32_t>(u16(at + 2)) << 16);
    };
    bytesPerSector = u16(11);
    sectorsPerCluster = bytes[13];
    reserved = u16(14);
    fats = bytes[16];
    rootEntries = u16(17);
    // FAT32 leaves the 16-bit field zero and keeps the FAT size in 32 bits at offset 36.
    fatSectors = u16(22) != 0 ? u16(22) : u32(36);
    // This field and fsInfoSector have a meaning on FAT32 only; the other types use these bytes
    // for something else.
    rootCluster = u32(44);
    fsInfoSector = u16(48);
  }
  std::size_t fatOffset(std::size_t copy) const {
    return (reserved + copy * fatSectors) * bytesPerSector;
  }
  // The copy number fats is one past the last FAT, so its offset is where the root directory of a
  // FAT12 or FAT16 volume begins.
  std::size_t rootOffset() const { return fatOffset(fats); }
  // cluster must be at least 2, the number of the first data cluster.
  std::size_t clusterOffset(std::uint32_t cluster) const {
    // Despite the name this is a number of sectors, rounded up: 512 entries in sectors of 512
    // bytes give 32. FAT32 has no fixed root, so its 0 entries give 0.
    const std::size_t rootBytes = (rootEntries * 32 + bytesPerSector - 1) / bytesPerSector;
    return fatOffset(fats) + rootBytes * bytesPerSector +
           (cluster - 2) * std::size_t{bytesPerSector} * sectorsPerCluster;
  }
  std::size_t bytesPerSector, sectorsPerCluster, reserved, fats, rootEntries, fatSectors;
  std::uint32_t rootCluster;
  std::size_t fsInfoSector;
};

// Writes each copy of the FAT, so that the copies stay equal and the planned damage is the only
// damage in the image.
void setFat16(std::vector<std::uint8_t>& bytes, const BootFields& boot, std::uint32_t cluster,
              std::uint16_t value) {
  for (std::size_t copy = 0; copy < boot.fats; ++copy) {
    bytes[boot.fatOffset(copy) + 2 * cluster] = static_cast<std::uint8_t>(value);
    bytes[boot.fatOffset(copy) + 2 * cluster + 1] = static_cast<std::uint8_t>(value >> 8);
  }
}

// Reads the first copy, which is enough as long as setFat16 keeps the copies equal.
std::uint16_t fat16Entry(const std::vector<std::uint8_t>& bytes, const BootFields& boot,
                         std::uint32_t cluster) {
  return static_cast<std::uint16_t>(bytes[boot.fatOffset(0) + 2 * cluster] |
                                    (bytes[boot.fatOffset(0) + 2 * cluster + 1] << 8));
}

// The root slot of a FAT16 volume holding the stored name.
std::uint8_t* rootEntry(std::vector<std::uint8_t>& bytes, const BootFields& boot,
                        const std::string& name) {
  // storedName does not change case, so name must be given in upper case. The result points into
  // bytes and is null when no slot matches.
  const std::string stored = storedName(name);
  for (std::size_t i = 0; i < boot.rootEntries; ++i) {
    std::uint8_t* slot = bytes.data() + boot.rootOffset() + 32 * i;
    if (std::memcmp(slot, stored.data(), 11) == 0) return slot;
  }
  return nullptr;
}

// These tests edit a copy of a formatted image in memory, write it under a new name and open that.
// The shared image stays as it was and serves as the comparison.
class DamagedByEditing : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_IMAGE_TOOLS(); }

  // Free clusters and the files' inventory of an image.
  static std::uint64_t freeClusters(DriveBackend& drive) {
    DiskSpace space;
    EXPECT_EQ(drive.getDiskFree(space), 0);
    return space.freeClusters;
  }
  // fsck.fat finds the damage, and its count of used clusters is ours less the clusters it
  // would reclaim.
  static void expectFsckAgrees(const std::filesystem::path& image, DriveBackend& drive,
                               const char* finding, std::uint64_t reclaimed) {
    // The drive counts used clusters from the FAT, while fsck.fat leaves out chains it would
    // reclaim. With 5 lost clusters the drive's count is therefore 5 higher; reclaimed states the
    // expected gap. finding makes sure that fsck.fat saw the intended damage and not something
    // else.
    std::uint64_t used = 0;
    std::uint64_t total = 0;
    std::string report;
    ASSERT_TRUE(fsckClusters(image, used, total, &report)) << report;
    EXPECT_NE(report.find(finding), std::string::npos) << report;
    DiskSpace space;
    ASSERT_EQ(drive.getDiskFree(space), 0);
    EXPECT_EQ(space.totalClusters - space.freeClusters, used + reclaimed) << report;
  }
};

TEST_F(DamagedByEditing, ALostChainCountsAsUsedSpace) {
  const std::filesystem::path original = formattedImage(fat16);
  auto before = open(original);
  ASSERT_NE(before, nullptr);
  const std::uint64_t freeBefore = freeClusters(*before);

  std::vector<std::uint8_t> bytes = readFileBytes(original);
  const BootFields boot(bytes);
  const std::uint32_t lost[] = {5000, 5001, 5002, 5003, 5004};
  // Checked for all five before the first write: if one of them belonged to a file, the edit would
  // damage that file instead of making a lost chain.
  for (std::uint32_t cluster : lost) ASSERT_EQ(fat16Entry(bytes, boot, cluster), 0);
  for (std::uint32_t cluster : lost) {
    // Links 5000 to 5001 and so on up to 5004, which gets the end mark. No directory entry points
    // at 5000, and that is what makes the chain lost.
    setFat16(bytes, boot, cluster,
             cluster == 5004 ? 0xFFFF : static_cast<std::uint16_t>(cluster + 1));
  }
  const std::filesystem::path image = scratch().path("lost.img");
  writeFileBytes(image, bytes);

  auto after = open(image);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(freeClusters(*after), freeBefore - 5);
  EXPECT_EQ(driveInventory(*after), driveInventory(*before));  // no file accounts for them
  expectFsckAgrees(image, *after, "Reclaimed 5 unused clusters", 5);
}

// After the edit BIG.DAT still claims 70000 bytes, but its entry leads to the one cluster of
// README.TXT.
TEST_F(DamagedByEditing, ACrossLinkedFileClaimsSpaceTwice) {
  const std::filesystem::path original = formattedImage(fat16);
  auto before = open(original);
  ASSERT_NE(before, nullptr);
  const std::uint64_t freeBefore = freeClusters(*before);

  // BIG.DAT's entry is made to share README.TXT's chain, and its own chain is freed.
  std::vector<std::uint8_t> bytes = readFileBytes(original);
  const BootFields boot(bytes);
  std::uint8_t* readme = rootEntry(bytes, boot, "README.TXT");
  std::uint8_t* big = rootEntry(bytes, boot, "BIG.DAT");
  ASSERT_NE(readme, nullptr);
  ASSERT_NE(big, nullptr);
  std::uint32_t cluster = big[26] | (big[27] << 8);
  std::uint64_t freed = 0;
  // Follows the chain up to an end mark, 0xFFF8 or above. The link is read before the entry is
  // cleared, since clearing it removes the way to the next cluster.
  while (cluster >= 2 && cluster < 0xFFF8) {
    const std::uint16_t next = fat16Entry(bytes, boot, cluster);
    setFat16(bytes, boot, cluster, 0);
    ++freed;
    cluster = next;
  }
  // Rounds up: 72047 / 2048 gives 35 clusters. A different count would mean that the chain was not
  // followed to its end.
  ASSERT_EQ(freed, (70000 + 2047) / 2048);  // 2 KB clusters on this volume
  // Both pointers are still valid because setFat16 writes into the vector without resizing it.
  big[26] = readme[26];
  big[27] = readme[27];
  const std::filesystem::path image = scratch().path("crosslinked.img");
  writeFileBytes(image, bytes);

  auto after = open(image);
  ASSERT_NE(after, nullptr);
  // The clusters of the old chain are free again, and the shared cluster was in use before, so the
  // gain is exactly freed.
  EXPECT_EQ(freeClusters(*after), freeBefore + freed);
  EXPECT_EQ(driveInventory(*after), driveInventory(*before));  // both entries keep their sizes
  // Nothing is left to reclaim, because the old chain was cleared rather than left behind.
  expectFsckAgrees(image, *after, "share clusters", 0);
}

// FSInfo holds a stored free count that can be out of date. A false count is planted there, and
// the drive must still report what the FAT itself shows.
TEST_F(DamagedByEditing, FreeSpaceComesFromTheFatNotFromFsInfo) {
  std::vector<std::uint8_t> bytes = readFileBytes(formattedImage(fat32));
  const BootFields boot(bytes);
  ASSERT_GT(boot.fsInfoSector, 0u);
  const std::size_t fsInfo = boot.fsInfoSector * boot.bytesPerSector;
  // Proves that the sector found is the FSInfo sector before its free count at offset 488 is
  // overwritten.
  ASSERT_EQ(std::memcmp(bytes.data() + fsInfo, "RRaA", 4), 0);
  for (int i = 0; i < 4; ++i) bytes[fsInfo + 488 + i] = static_cast<std::uint8_t>(12345 >> (8 * i));
  const std::filesystem::path image = scratch().path("fsinfo.img");
  writeFileBytes(image, bytes);
  auto drive = open(image);
  ASSERT_NE(drive, nullptr);
  std::uint64_t used = 0;
  std::uint64_t total = 0;
  // fsck.fat is run on the unedited image, so the planted count cannot influence its figures.
  ASSERT_TRUE(fsckClusters(formattedImage(fat32), used, total));
  DiskSpace space;
  ASSERT_EQ(drive->getDiskFree(space), 0);
  // The root's clusters are in both total and used, so they cancel out and need no correction
  // here.
  EXPECT_EQ(space.freeClusters, total - used);
}

TEST_F(DamagedByEditing, ALoopInTheFat32RootEndsWhereItCloses) {
  std::vector<std::uint8_t> bytes = readFileBytes(formattedImage(fat32));
  const BootFields boot(bytes);
  // A FAT32 entry has 28 bits of cluster number; the top four are reserved and must be masked off
  // before a comparison.
  auto fat32Entry = [&](std::uint32_t cluster) {
    const std::size_t at = boot.fatOffset(0) + 4 * cluster;
    return static_cast<std::uint32_t>(bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) |
                                      (bytes[at + 3] << 24)) &
           0x0FFFFFFF;
  };
  // Give the root a second cluster whose link leads back to the root's first cluster, and
  // fill it with entries (no never-used slot ends the directory).
  std::uint32_t last = boot.rootCluster;
  while (fat32Entry(last) < 0x0FFFFFF8) last = fat32Entry(last);
  // The volume has 80000 sectors with one sector per cluster, so this cluster lies inside it, far
  // beyond the planted files. The next line proves that it is free.
  const std::uint32_t extra = 70000;
  ASSERT_EQ(fat32Entry(extra), 0u);
  auto setFat32 = [&](std::uint32_t cluster, std::uint32_t value) {
    for (std::size_t copy = 0; copy < boot.fats; ++copy) {
      for (int i = 0; i < 4; ++i) {
        bytes[boot.fatOffset(copy) + 4 * cluster + i] = static_cast<std::uint8_t>(value >> (8 * i));
      }
    }
  };
  // The root now runs from its first cluster to last, then to extra and back to the first.
  setFat32(last, extra);
  setFat32(extra, boot.rootCluster);
  // Fill the unused slots of the old last cluster and all of the new one.
  const std::size_t clusterBytes = boot.bytesPerSector * boot.sectorsPerCluster;
  int added = 0;
  for (std::uint32_t cluster : {last, extra}) {
    for (std::size_t slot = 0; slot < clusterBytes / 32; ++slot) {
      std::uint8_t* entry = bytes.data() + boot.clusterOffset(cluster) + 32 * slot;
      // A slot whose first byte is 0 ends a directory. Filling just those keeps the planted
      // entries and leaves no end within the two clusters, so that only noticing the loop can stop
      // the search.
      if (entry[0] != 0) continue;
      char name[16];
      // The running number makes each name different, which the check for duplicates below depends
      // on.
      std::snprintf(name, sizeof name, "X%04d.DAT", added++);
      TinyVolume::writeEntry(entry, storedName(name), attrArchive, 0, 1);
    }
  }
  const std::filesystem::path image = scratch().path("rootloop.img");
  writeFileBytes(image, bytes);
  auto drive = open(image);
  ASSERT_NE(drive, nullptr);
  const std::vector<std::string> names = namesOf(searchAll(*drive, "\\"));
  // 11 planted entries and the added ones, each seen once. Going round the loop again would raise
  // the count.
  EXPECT_EQ(names.size(), 11u + added);
  std::vector<std::string> unique = names;
  std::sort(unique.begin(), unique.end());
  // unique finds equal neighbours, so the list must be sorted first; it returns the end when
  // nothing repeats.
  EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end());
}

// ---- The image file itself ----------------------------------------------------------------------

// Whether the machine would run a file goes by its long name's extension where it has one,
// else by its 8.3 name's (the drive then says nothing and the walk's DOS rule decides).
TEST(FatExecutables, ALongNameDecidesWhetherAFileRuns) {
  SKIP_WITHOUT_IMAGE_TOOLS();
  const std::filesystem::path image = scratch().path("runnable.img");
  ASSERT_EQ(runShell("mkfs.fat -C " + quoted(image.string()) + " 1440 >/dev/null"), 0);
  // Each name is a case of its own: mixed case, a plain 8.3 name, a long extension that shortens
  // to COM, a long name ending in .com, a name with no extension, and a directory named like a
  // program.
  populateImage(scratch(), image,
                {fileItem("Setup.Exe", 1), fileItem("run.bat", 1), fileItem("notes.compiled", 1),
                 fileItem("TOOL.COM", 1), fileItem("a long name.com", 1), fileItem("README", 1),
                 directoryItem("bin.exe")});
  auto drive = open(image);
  ASSERT_NE(drive, nullptr);
  std::map<std::string, int> runnable;
  // 1 means the file runs, 0 that it does not, and -1 that the drive leaves the answer to the DOS
  // rule.
  for (const FoundEntry& entry : searchAll(*drive, "\\")) runnable[entry.name] = entry.executable;
  // NOTES~1.COM and the directory named like a program do not run; a long .com name does.
  const std::map<std::string, int> expected = {
      {"SETUP.EXE", 1},    {"RUN.BAT", -1}, {"NOTES~1.COM", 0}, {"TOOL.COM", -1},
      {"ALONGN~1.COM", 1}, {"README", -1},  {"BIN.EXE", -1}};
  EXPECT_EQ(runnable, expected);
}

TEST(FatImageFile, AReadOnlyImageIsReadAndNeverChanged) {
  SKIP_WITHOUT_IMAGE_TOOLS();
  // Works on a copy because the chmod would otherwise hit the image that other tests share.
  const std::filesystem::path image = copyOf(formattedImage(fat32), "readonly.img");
  ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
  const std::vector<std::uint8_t> before = readFileBytes(image);
  struct stat statusBefore;
  ASSERT_EQ(::stat(image.c_str(), &statusBefore), 0);
  {
    // The inner block closes the drive before the second stat, so a change made while closing
    // would be noticed as well.
    auto drive = open(image);
    ASSERT_NE(drive, nullptr);
    EXPECT_EQ(driveInventory(*drive), expectedInventory(standardContent()));
    DiskSpace space;
    EXPECT_EQ(drive->getDiskFree(space), 0);
    EXPECT_EQ(drive->fileStatus("\\SUB\\DEEP\\LEAF.TXT"), PathKind::File);
  }
  struct stat statusAfter;
  ASSERT_EQ(::stat(image.c_str(), &statusAfter), 0);
  EXPECT_EQ(statusAfter.st_mtim.tv_sec, statusBefore.st_mtim.tv_sec);
  // The nanoseconds matter: a write soon after the copy could leave the seconds unchanged.
  EXPECT_EQ(statusAfter.st_mtim.tv_nsec, statusBefore.st_mtim.tv_nsec);
  EXPECT_TRUE(readFileBytes(image) == before);
}

// Needs no image tools, so it also runs where the other tests are skipped.
TEST(FatImageFile, UnusableFilesGiveAReason) {
  ScratchDirectory files;
  writeFileBytes(files.path("empty.img"), {});
  // Long enough for a sector but without a boot signature, so it is refused for its content. The
  // 100-byte file below is refused for its size.
  writeFileBytes(files.path("text.img"), std::vector<std::uint8_t>(4096, 'x'));
  writeFileBytes(files.path("short.img"), std::vector<std::uint8_t>(100, 0));
  struct Case {
    std::filesystem::path path;
    const char* reason;
  };
  const Case cases[] = {
      {files.path("missing.img"), "cannot open"},
      {files.path(""), "not a regular file"},
      {files.path("empty.img"), "is empty"},
      {files.path("text.img"), "not a FAT boot sector"},
      {files.path("short.img"), "shorter than one sector"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(openImageFile(c.path.string(), 0, error), nullptr) << c.path;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // The message must name the file as well as the reason.
    EXPECT_NE(error.find(c.path.string()), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

// ---- The path cache -----------------------------------------------------------------------------
TEST(FatPathCache, ADepthFirstWalkLooksEachDirectoryUpOnce) {
  SKIP_WITHOUT_IMAGE_TOOLS();
  const std::filesystem::path image = scratch().path("tree.img");
  std::string output;
  ASSERT_EQ(runShell("mkfs.fat -C -F 16 " + quoted(image.string()) + " 20000", &output), 0)
      << output;
  // Three levels of three directories below the root: 39 directories.
  std::vector<ImageItem> items;
  // Gives 3 + 9 + 27 = 39 directories and a file in each of the 27 deepest. A parent is added
  // before its children, as populateImage requires.
  for (const char* a : {"A", "B", "C"}) {
    items.push_back(directoryItem(a));
    for (const char* b : {"D", "E", "F"}) {
      items.push_back(directoryItem(std::string(a) + "/" + b));
      for (const char* c : {"G", "H", "I"}) {
        items.push_back(directoryItem(std::string(a) + "/" + b + "/" + c));
        items.push_back(fileItem(std::string(a) + "/" + b + "/" + c + "/FILE.TXT", 1));
      }
    }
  }
  populateImage(scratch(), image, items);
  auto drive = open(image);
  ASSERT_NE(drive, nullptr);
  // As the walker does it: the directory test of the area, then per directory a search for
  // the subdirectories and a search for the files, then each subdirectory in turn.
  EXPECT_EQ(drive->fileStatus("\\"), PathKind::Directory);
  int directories = 0;
  std::function<void(const std::string&)> walk = [&](const std::string& directory) {
    ++directories;
    std::vector<std::string> subdirectories;
    // The search is read to its end before the walk goes deeper, since the drive keeps one search
    // open at a time.
    for (const FoundEntry& entry : searchAll(*drive, directory, "*.*", attrDirectory)) {
      const std::string name = entry.name;
      if ((entry.attributes & attrDirectory) != 0 && name != "." && name != "..") {
        subdirectories.push_back(name);
      }
    }
    // The result is not used; the second search is there to make the drive resolve the same
    // directory again.
    searchAll(*drive, directory, "*.TXT", 0);
    for (const std::string& name : subdirectories) walk(directory + name + "\\");
  };
  walk("\\");
  // The 39 directories and the root.
  EXPECT_EQ(directories, 40);
  // Each directory below the root is looked up once. Resolving each search from the root would
  // take 2 * (3 * 1 + 9 * 2 + 27 * 3) = 204 lookups, so this count fails if the cache forgets a
  // parent too early.
  EXPECT_EQ(asFat(*drive).componentLookups(), 39u);
}

}  // namespace
}  // namespace kestan::testing
