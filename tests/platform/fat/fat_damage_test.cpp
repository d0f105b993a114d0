// Volumes built byte by byte: entry decoding, cluster chains, and damaged or hostile images,
// which must end sanely: no crash, no hang, no read outside the image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>

#include "dates/dos_date.h"
#include "fat_test_images.h"
#include "platform/dos_errors.h"
#include "platform/fat/fat_drive.h"
#include "platform/fat/fat_volume.h"
#include "platform/host/image_file.h"
#include "platform/volumes/image_volumes.h"

namespace kestan::testing {
namespace {

using fat::FatDrive;

std::unique_ptr<DriveBackend> openBytes(const std::vector<std::uint8_t>& bytes, int partition = 0) {
  std::string error;
  auto drive = openImageBytes(bytes, partition, error);
  EXPECT_NE(drive, nullptr) << error;
  return drive;
}

std::string openError(const std::vector<std::uint8_t>& bytes, int partition = 0) {
  std::string error;
  auto drive = openImageBytes(bytes, partition, error);
  EXPECT_EQ(drive, nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.find('\n'), std::string::npos);
  return error;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FatEntries, StoredSlotsDecodeAsDosShowsThem) {
  TinyVolume volume;
  const DosDate date = packDosDate(1991, 4, 5);
  TinyVolume::writeEntry(volume.rootSlot(0), "TESTVOL    ", attrVolumeLabel | attrArchive, 0);
  // A long-name part: attribute 0x0F, bytes that would read as a name.
  TinyVolume::writeEntry(volume.rootSlot(1), std::string("AL\0O\0N\0G\0\0\0", 11), 0x0F, 0);
  TinyVolume::writeEntry(volume.rootSlot(2), "LONGNA~1TXT", attrArchive, 0, 11, date);
  std::uint8_t* deleted = volume.rootSlot(3);
  TinyVolume::writeEntry(deleted, "GONE    TXT", attrArchive, 0, 5);
  deleted[0] = 0xE5;
  std::uint8_t* kanji = volume.rootSlot(4);  // first byte 0xE5 stored as 0x05
  TinyVolume::writeEntry(kanji, "XNAME   DAT", attrArchive, 0, 7);
  kanji[0] = 0x05;
  TinyVolume::writeEntry(volume.rootSlot(5), "lower   txt", attrArchive, 0, 3);
  TinyVolume::writeEntry(volume.rootSlot(6), "NOEXT      ", attrReadOnly, 0, 1);
  TinyVolume::writeEntry(volume.rootSlot(7), "        TXT", attrArchive, 0, 1);  // no name
  TinyVolume::writeEntry(volume.rootSlot(8), "EIGHTCHRABC", attrArchive, 0, 2);
  // Names that would read as paths: "/" alone would lead a walk back into the root.
  TinyVolume::writeEntry(volume.rootSlot(9), "/          ", attrDirectory, 2);
  TinyVolume::writeEntry(volume.rootSlot(10), "A\\B     TXT", attrArchive, 0, 1);
  TinyVolume::writeEntry(volume.rootSlot(11), "X          ", attrDirectory, 2);
  volume.appendEntry(2, ".", attrDirectory, 2);
  volume.appendEntry(2, "..", attrDirectory, 0);
  volume.setFat(2, 0xFFF);
  // A never-used slot ends the directory: what follows is not shown.
  TinyVolume::writeEntry(volume.rootSlot(13), "AFTER   END", attrArchive, 0, 1);
  auto drive = openBytes(volume.bytes);
  ASSERT_NE(drive, nullptr);
  const std::vector<FoundEntry> found = searchAll(*drive, "\\");
  EXPECT_EQ(namesOf(found), (std::vector<std::string>{"LONGNA~1.TXT", "\xE5NAME.DAT", "LOWER.TXT",
                                                      "NOEXT", "EIGHTCHR.ABC", "X"}));
  ASSERT_EQ(found.size(), 6u);
  EXPECT_EQ(found[0].date, date);
  EXPECT_EQ(found[0].size, 11);
  EXPECT_EQ(found[3].attributes, attrReadOnly);
  EXPECT_EQ(drive->fileStatus("\\LOWER.TXT"), PathKind::File);
  EXPECT_EQ(drive->fileStatus("\\AFTER.END"), PathKind::Missing);
  EXPECT_EQ(drive->fileStatus("\\GONE.TXT"), PathKind::Missing);
  EXPECT_EQ(drive->fileStatus("\\A\\B.TXT"), PathKind::Missing);
  std::set<std::string> directories;
  walkDrive(
      *drive,
      [&](const std::string& directory, const FoundEntry&) { directories.insert(directory); }, 100);
  EXPECT_EQ(directories, (std::set<std::string>{"\\", "\\X\\"}));
}

// ---- Cluster chains -----------------------------------------------------------------------------
TEST(FatChains, EndAtTheirEndMarkOrWhereDamageOrALoopBegins) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> links;  // cluster, FAT value
    std::uint32_t length;
  };
  const Case cases[] = {
      {"one cluster", {{2, 0xFFF}}, 1},
      {"three clusters", {{2, 3}, {3, 4}, {4, 0xFF8}}, 3},
      {"into a cluster marked free", {{2, 3}, {3, 0}}, 1},
      {"into the reserved value 1", {{2, 1}}, 1},
      {"into a bad cluster mark", {{2, 3}, {3, 0xFF7}}, 2},
      {"past the last cluster", {{2, 62}}, 1},
      {"into a reserved high value", {{2, 0xFF0}}, 1},
      {"onto itself", {{2, 2}}, 1},
      {"back to its start", {{2, 3}, {3, 4}, {4, 2}}, 3},
      {"back into its middle", {{2, 3}, {3, 4}, {4, 5}, {5, 3}}, 4},
  };
  for (const Case& c : cases) {
    TinyVolume volume;
    for (auto [cluster, value] : c.links) volume.setFat(cluster, value);
    fat::VolumeLayout layout;
    std::string error;
    ASSERT_TRUE(locateFatVolume(volume.bytes, 0, layout, error)) << error;
    const fat::FatVolume fatVolume(volume.bytes, layout);
    EXPECT_EQ(fatVolume.chainLength(2), c.length) << c.what;
  }
}

TEST(FatChains, ALoopThroughTheWholeVolumeIsCutAtTheVolumeSize) {
  for (std::uint32_t back : {2u, 30u, 61u}) {
    TinyVolume volume;
    for (std::uint32_t cluster = 2; cluster < 61; ++cluster) volume.setFat(cluster, cluster + 1);
    volume.setFat(61, back);
    fat::VolumeLayout layout;
    std::string error;
    ASSERT_TRUE(locateFatVolume(volume.bytes, 0, layout, error)) << error;
    const fat::FatVolume fatVolume(volume.bytes, layout);
    EXPECT_EQ(fatVolume.chainLength(2), 60u) << back;
    EXPECT_EQ(fatVolume.countFreeClusters(), 0u);
  }
}

TEST(FatChains, FreeClustersAreCountedFromBothHalvesOfFat12Pairs) {
  TinyVolume volume;
  volume.chain({2, 3, 4});
  volume.chain({7});
  volume.setFat(8, 0xFF7);  // bad clusters are not free
  volume.setFat(61, 0xFFF);
  auto drive = openBytes(volume.bytes);
  ASSERT_NE(drive, nullptr);
  DiskSpace space;
  ASSERT_EQ(drive->getDiskFree(space), 0);
  EXPECT_EQ(space.totalClusters, 60u);
  EXPECT_EQ(space.freeClusters, 60u - 6u);
  EXPECT_EQ(space.sectorsPerCluster, 1u);
  EXPECT_EQ(space.bytesPerSector, 512u);
}

// A directory at cluster 2 whose chain is given, each of its clusters filled with 16 entries
// (no never-used slot anywhere), the first cluster opening with "." and "..".
TinyVolume fullDirectory(const std::vector<std::uint32_t>& clusters, std::uint32_t lastLink) {
  TinyVolume volume;
  volume.addDirectory(TinyVolume::rootParent, "DIR", 2);
  int number = 0;
  for (std::uint32_t cluster : clusters) {
    for (int slot = cluster == 2 ? 2 : 0; slot < 16; ++slot) {
      char name[16];
      std::snprintf(name, sizeof name, "F%03d.DAT", number++);
      TinyVolume::writeEntry(volume.clusterSlot(cluster, slot), storedName(name), attrArchive, 0,
                             1);
    }
  }
  volume.chain(clusters);
  volume.setFat(clusters.back(), lastLink);
  return volume;
}

TEST(FatSearches, FailuresCarryTheirDosCodes) {
  TinyVolume volume;
  volume.addDirectory(TinyVolume::rootParent, "SUB", 2);
  volume.appendEntry(2, "A.TXT", attrArchive, 0, 1);
  volume.appendEntry(TinyVolume::rootParent, "FILE.TXT", attrArchive, 0, 1);
  auto drive = openBytes(volume.bytes);
  ASSERT_NE(drive, nullptr);
  struct Case {
    const char* directory;
    const char* pattern;
    int code;
  };
  const Case cases[] = {
      {"\\", "*.*", 0},
      {"\\SUB\\", "A.TXT", 0},
      {"\\MISSING\\", "*.*", dosPathNotFound},
      {"\\FILE.TXT\\", "*.*", dosPathNotFound},
      {"\\SUB\\MISSING\\", "*.*", dosPathNotFound},
      {"\\SUB\\", "B.*", dosFileNotFound},
  };
  for (const Case& c : cases) {
    FoundEntry entry;
    EXPECT_EQ(drive->findFirst(c.directory, c.pattern, attrDirectory, entry), c.code)
        << c.directory << c.pattern;
  }
  FoundEntry entry;
  ASSERT_EQ(drive->findFirst("\\SUB\\", "A.TXT", attrDirectory, entry), 0);
  EXPECT_EQ(drive->findNext(entry), dosNoMoreFiles);
  EXPECT_EQ(drive->findNext(entry), dosNoMoreFiles);
}

TEST(FatChains, ADirectoryIsReadOnceAlongItsChainWhateverItsEnd) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> clusters;
    std::uint32_t lastLink;
    std::size_t entries;
  };
  const Case cases[] = {
      {"an end mark", {2, 3, 4}, 0xFFF, 48},        {"a loop back to the start", {2, 3, 4}, 2, 48},
      {"a loop into the middle", {2, 3, 4}, 3, 48}, {"a link out of range", {2, 3}, 0xFF0, 32},
      {"a link to a free cluster", {2, 3}, 40, 32},
  };
  for (const Case& c : cases) {
    TinyVolume volume = fullDirectory(c.clusters, c.lastLink);
    auto drive = openBytes(volume.bytes);
    ASSERT_NE(drive, nullptr);
    const std::vector<std::string> names = namesOf(searchAll(*drive, "\\DIR\\"));
    EXPECT_EQ(names.size(), c.entries) << c.what;
    std::set<std::string> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size()) << c.what;
  }
}

// ---- Directories that lead back up or across ----------------------------------------------------
TEST(FatDirectoryLinks, AnEntryPointingUpTheTreeIsNotEntered) {
  TinyVolume volume;
  volume.addDirectory(TinyVolume::rootParent, "A", 2);
  volume.addDirectory(2, "B", 3);
  volume.appendEntry(3, "FILE.TXT", attrArchive, 0, 4);
  volume.appendEntry(3, "BACK", attrDirectory, 2);  // A, B's parent
  volume.appendEntry(3, "SELF", attrDirectory, 3);  // B itself
  volume.appendEntry(2, "TOROOT", attrDirectory, 0);
  volume.appendEntry(2, "WILD", attrDirectory, 900);
  auto drive = openBytes(volume.bytes);
  ASSERT_NE(drive, nullptr);
  // The entries are listed as stored...
  EXPECT_EQ(sorted(namesOf(searchAll(*drive, "\\A\\B\\"))),
            (std::vector<std::string>{".", "..", "BACK", "FILE.TXT", "SELF"}));
  EXPECT_EQ(drive->fileStatus("\\A\\B\\BACK"), PathKind::Directory);
  // ...but none of them leads anywhere.
  FoundEntry entry;
  for (const char* path :
       {"\\A\\B\\BACK\\", "\\A\\B\\SELF\\", "\\A\\TOROOT\\", "\\A\\WILD\\", "\\A\\B\\BACK\\B\\"}) {
    EXPECT_NE(drive->findFirst(path, "*.*", attrDirectory, entry), 0) << path;
  }
  EXPECT_EQ(drive->fileStatus("\\A\\B\\BACK\\B\\FILE.TXT"), PathKind::Missing);
  // The real path still works after the failed ones.
  EXPECT_EQ(drive->findFirst("\\A\\B\\", "FILE.TXT", 0, entry), 0);
}

TEST(FatDirectoryLinks, ACrossLinkedDirectoryIsEnteredByOnePathOnly) {
  TinyVolume volume;
  volume.addDirectory(TinyVolume::rootParent, "P", 2);
  volume.addDirectory(TinyVolume::rootParent, "Q", 3);
  volume.addDirectory(2, "X", 4);  // X's ".." names P
  volume.appendEntry(4, "INX.TXT", attrArchive, 0, 1);
  volume.appendEntry(3, "X", attrDirectory, 4);                        // Q claims X too
  volume.appendEntry(TinyVolume::rootParent, "P2", attrDirectory, 2);  // a second name for P
  auto drive = openBytes(volume.bytes);
  ASSERT_NE(drive, nullptr);
  FoundEntry entry;
  EXPECT_EQ(drive->findFirst("\\P\\X\\", "*.TXT", 0, entry), 0);
  EXPECT_NE(drive->findFirst("\\Q\\X\\", "*.TXT", 0, entry), 0);
  EXPECT_NE(drive->findFirst("\\P2\\", "*.*", attrDirectory, entry), 0);
  EXPECT_EQ(drive->findFirst("\\P\\", "*.*", attrDirectory, entry), 0);
}

// A FAT32 volume of 70000 clusters of which the image holds the first few: one reserved
// sector, one FAT of 600 sectors, the root directory at cluster 2.
struct SmallFat32 {
  static constexpr std::size_t dataSector = 601;
  explicit SmallFat32(std::uint32_t clustersPresent)
      : bytes((dataSector + clustersPresent) * 512, 0) {
    put16(11, 512);
    bytes[13] = 1;
    put16(14, 1);
    bytes[16] = 1;
    bytes[21] = 0xF8;
    put32(32, dataSector + 70000);
    put32(36, 600);
    put32(44, 2);
    bytes[510] = 0x55;
    bytes[511] = 0xAA;
    setFat(0, 0x0FFFFFF8);
    setFat(1, 0x0FFFFFFF);
    setFat(2, 0x0FFFFFFF);
  }
  void put16(std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  void put32(std::size_t at, std::uint32_t value) {
    put16(at, static_cast<std::uint16_t>(value));
    put16(at + 2, static_cast<std::uint16_t>(value >> 16));
  }
  void setFat(std::uint32_t cluster, std::uint32_t value) { put32(512 + 4 * cluster, value); }
  std::uint8_t* slot(std::uint32_t cluster, int index) {
    return bytes.data() + (dataSector + cluster - 2) * 512 + 32 * index;
  }
  void entry(std::uint32_t cluster, int index, const std::string& name, std::uint8_t attributes,
             std::uint32_t firstCluster) {
    std::uint8_t* s = slot(cluster, index);
    TinyVolume::writeEntry(s, storedName(name), attributes, firstCluster & 0xFFFF);
    s[20] = static_cast<std::uint8_t>(firstCluster >> 16);
    s[21] = static_cast<std::uint8_t>(firstCluster >> 24);
  }
  std::vector<std::uint8_t> bytes;
};

TEST(FatDirectoryLinks, ALinkBackToTheFat32RootIsNotEntered) {
  SmallFat32 volume(8);
  // The root holds D, and also "." and ".." entries that name D as its parent, so that the
  // ".." test alone would let D's entry X lead back into the root.
  volume.entry(2, 0, ".", attrDirectory, 2);
  volume.entry(2, 1, "..", attrDirectory, 3);
  volume.entry(2, 2, "D", attrDirectory, 3);
  volume.setFat(3, 0x0FFFFFFF);
  volume.entry(3, 0, ".", attrDirectory, 3);
  volume.entry(3, 1, "..", attrDirectory, 0);
  volume.entry(3, 2, "X", attrDirectory, 2);
  volume.entry(3, 3, "HIGH", attrDirectory, 0x00010005);  // the high half of the cluster counts
  volume.setFat(0x10005, 0x0FFFFFFF);
  auto drive = openBytes(volume.bytes);
  ASSERT_NE(drive, nullptr);
  EXPECT_EQ(namesOf(searchAll(*drive, "\\D\\")),
            (std::vector<std::string>{".", "..", "X", "HIGH"}));
  FoundEntry entry;
  EXPECT_NE(drive->findFirst("\\D\\X\\", "*.*", attrDirectory, entry), 0);
  EXPECT_EQ(drive->fileStatus("\\D\\X\\D"), PathKind::Missing);
  // Cluster 0x10005 lies beyond the image: the directory cannot be read.
  EXPECT_NE(drive->findFirst("\\D\\HIGH\\", "*.*", attrDirectory, entry), 0);
}

TEST(FatDirectoryLinks, ADoublingLatticeIsWalkedInLinearTime) {
  // Each level holds two entries for the same next directory: walked naively, 2^25 paths.
  TinyVolume volume;
  volume.addDirectory(TinyVolume::rootParent, "L", 2);
  for (std::uint32_t cluster = 2; cluster < 27; ++cluster) {
    volume.addDirectory(cluster, "L", cluster + 1);
    volume.appendEntry(cluster, "M", attrDirectory, cluster + 1);
  }
  auto drive = openBytes(volume.bytes);
  ASSERT_NE(drive, nullptr);
  std::set<std::string> directories;
  walkDrive(
      *drive,
      [&](const std::string& directory, const FoundEntry&) { directories.insert(directory); },
      1000);
  // The root, then L down 26 levels; every M is a dead end.
  EXPECT_EQ(directories.size(), 27u);
  EXPECT_EQ(drive->fileStatus("\\L\\L\\L"), PathKind::Directory);
  EXPECT_EQ(drive->fileStatus("\\L\\M\\L"), PathKind::Missing);
}

// ---- Truncated images ---------------------------------------------------------------------------

TEST(FatTruncated, AnImageCutInsideItsMetadataIsRejected) {
  TinyVolume volume;
  struct Case {
    std::size_t size;
    const char* reason;
  };
  const Case cases[] = {
      {0, "shorter than one sector"},
      {100, "shorter than one sector"},
      {512 + 100, "ends inside the FAT or root directory"},
      {3 * 512, "ends inside the FAT or root directory"},
      {3 * 512 + 200, "ends inside the FAT or root directory"},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> cut(volume.bytes.begin(), volume.bytes.begin() + c.size);
    EXPECT_NE(openError(cut).find(c.reason), std::string::npos) << c.size;
  }
}

TEST(FatTruncated, ClustersBeyondTheEndAreNotRead) {
  TinyVolume volume;
  volume.addDirectory(TinyVolume::rootParent, "NEAR", 2);
  volume.appendEntry(2, "IN.TXT", attrArchive, 0, 1);
  volume.addDirectory(TinyVolume::rootParent, "FAR", 50);
  volume.appendEntry(50, "LOST.TXT", attrArchive, 0, 1);
  volume.addDirectory(TinyVolume::rootParent, "SPLIT", 10);
  for (int slot = 2; slot < 16; ++slot) {
    TinyVolume::writeEntry(volume.clusterSlot(10, slot), storedName("S" + std::to_string(slot)),
                           attrArchive, 0, 1);
  }
  volume.appendEntry(TinyVolume::rootParent, "BIG.DAT", attrArchive, 20, 40 * 512);
  volume.chain({10, 45});
  TinyVolume::writeEntry(volume.clusterSlot(45, 0), storedName("BEYOND"), attrArchive, 0, 1);
  // Keep clusters 2 to 31 only: NEAR is whole, SPLIT loses its second cluster, FAR is gone.
  const std::vector<std::uint8_t> cut(volume.bytes.begin(), volume.bytes.begin() + 34 * 512 + 100);
  auto drive = openBytes(cut);
  ASSERT_NE(drive, nullptr);
  EXPECT_EQ(namesOf(searchAll(*drive, "\\NEAR\\")),
            (std::vector<std::string>{".", "..", "IN.TXT"}));
  EXPECT_EQ(searchAll(*drive, "\\SPLIT\\").size(), 16u);
  FoundEntry entry;
  EXPECT_NE(drive->findFirst("\\FAR\\", "*.*", attrDirectory, entry), 0);
  EXPECT_EQ(drive->fileStatus("\\FAR"), PathKind::Directory);
  EXPECT_EQ(drive->fileStatus("\\FAR\\LOST.TXT"), PathKind::Missing);
  EXPECT_EQ(searchAll(*drive, "\\", "BIG.DAT", 0).size(), 1u);  // its size as stored
  DiskSpace space;
  ASSERT_EQ(drive->getDiskFree(space), 0);
  EXPECT_EQ(space.totalClusters, 60u);  // the volume's size, from the boot sector
}

// An image read from its file answers as the same bytes in memory do, also where the file is
// cut short after it was opened: a read that comes up short ends the directory there.
TEST(FatTruncated, AFileReadPieceByPieceAnswersAsItsBytesDo) {
  TinyVolume volume;
  volume.addDirectory(TinyVolume::rootParent, "NEAR", 2);
  volume.appendEntry(2, "IN.TXT", attrArchive, 0, 1);
  volume.addDirectory(TinyVolume::rootParent, "SPLIT", 10);
  for (int slot = 2; slot < 16; ++slot) {
    TinyVolume::writeEntry(volume.clusterSlot(10, slot), storedName("S" + std::to_string(slot)),
                           attrArchive, 0, 1);
  }
  volume.chain({10, 11, 45});  // a run of two adjacent clusters, then one far away
  TinyVolume::writeEntry(volume.clusterSlot(11, 0), storedName("NEXT"), attrArchive, 0, 1);
  TinyVolume::writeEntry(volume.clusterSlot(45, 0), storedName("BEYOND"), attrArchive, 0, 1);
  volume.addDirectory(TinyVolume::rootParent, "FAR", 50);
  volume.appendEntry(50, "LOST.TXT", attrArchive, 0, 1);

  ScratchDirectory scratch;
  const std::filesystem::path file = scratch.path("volume.img");
  writeFileBytes(file, volume.bytes);
  std::string error;
  auto fromFile = openImageFile(file.string(), 0, error);
  ASSERT_NE(fromFile, nullptr) << error;
  auto fromBytes = openBytes(volume.bytes);
  ASSERT_NE(fromBytes, nullptr);
  EXPECT_EQ(driveInventory(*fromFile), driveInventory(*fromBytes));
  EXPECT_EQ(searchAll(*fromFile, "\\SPLIT\\").size(), 17u);

  // Cut inside cluster 11 once the drive is open: SPLIT keeps its first cluster only, and FAR
  // (cluster 50) can be named but not read.
  std::filesystem::resize_file(file, 13 * 512 + 100);   // cluster 11 starts at sector 13
  auto fresh = openImageFile(file.string(), 0, error);  // sees the file as it is now
  ASSERT_NE(fresh, nullptr) << error;
  EXPECT_EQ(searchAll(*fromFile, "\\SPLIT\\").size(), 16u);
  EXPECT_EQ(namesOf(searchAll(*fromFile, "\\NEAR\\")),
            (std::vector<std::string>{".", "..", "IN.TXT"}));
  FoundEntry entry;
  EXPECT_NE(fromFile->findFirst("\\FAR\\", "*.*", attrDirectory, entry), 0);
  EXPECT_EQ(fromFile->fileStatus("\\FAR"), PathKind::Directory);
  EXPECT_EQ(driveInventory(*fromFile), driveInventory(*fresh));
}

// ---- Boot sectors and partition tables ----------------------------------------------------------

TEST(FatBootSector, ImpossibleFieldsMakeTheVolumeUnusable) {
  struct Case {
    const char* what;
    std::size_t offset;
    int width;  // 1, 2 or 4 bytes
    std::uint32_t value;
    const char* reason;
  };
  const Case cases[] = {
      {"sector size 0", 11, 2, 0, "sector size 0"},
      {"sector size 256", 11, 2, 256, "sector size 256"},
      {"sector size 8192", 11, 2, 8192, "sector size 8192"},
      {"sector size 513", 11, 2, 513, "sector size 513"},
      {"no sectors per cluster", 13, 1, 0, "0 sectors per cluster"},
      {"3 sectors per cluster", 13, 1, 3, "3 sectors per cluster"},
      {"no reserved sector", 14, 2, 0, "no reserved sectors"},
      {"no FAT", 16, 1, 0, "no FAT"},
      {"no root directory", 17, 2, 0, "no root directory"},
      {"no sectors", 19, 2, 0, "0 sectors"},
      {"media byte 0", 21, 1, 0, "media byte"},
      {"FAT of 0 sectors", 22, 2, 0, "FAT of 0 sectors"},
      {"volume all metadata", 19, 2, 4, "no data area"},
      {"FAT too small", 19, 2, 2000, "FAT too small"},
      {"root larger than the volume", 17, 2, 0xFFF0, "no data area"},
  };
  for (const Case& c : cases) {
    TinyVolume volume;
    if (c.width == 1) volume.bytes[c.offset] = static_cast<std::uint8_t>(c.value);
    if (c.width == 2) volume.set16(c.offset, static_cast<std::uint16_t>(c.value));
    if (c.width == 4) volume.set32(c.offset, c.value);
    const std::string error = openError(volume.bytes);
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
  }
  openError(std::vector<std::uint8_t>(8192, 0x00));
  openError(std::vector<std::uint8_t>(8192, 0xFF));
}

TEST(FatBootSector, ATypeFollowsTheClusterCountAndFat32NeedsItsFields) {
  EXPECT_EQ(fat::fatTypeForClusters(1), fat::FatType::Fat12);
  EXPECT_EQ(fat::fatTypeForClusters(4084), fat::FatType::Fat12);
  EXPECT_EQ(fat::fatTypeForClusters(4085), fat::FatType::Fat16);
  EXPECT_EQ(fat::fatTypeForClusters(65524), fat::FatType::Fat16);
  EXPECT_EQ(fat::fatTypeForClusters(65525), fat::FatType::Fat32);

  // 70000 clusters make FAT32, which has no fixed root; with one the sector is refused, and a
  // FAT32 sector whose root cluster is out of range too. The data area need not be present.
  // One reserved sector and one FAT of 600 sectors: the data area starts at sector 601.
  TinyVolume volume;
  volume.bytes.resize(602 * 512);
  volume.bytes[16] = 1;
  volume.set16(17, 0);
  volume.set16(19, 0);
  volume.set32(32, 601 + 70000);
  volume.set16(22, 0);
  volume.set32(36, 600);
  volume.set32(44, 2);
  std::string error;
  fat::VolumeLayout layout;
  ASSERT_TRUE(locateFatVolume(volume.bytes, 0, layout, error)) << error;
  EXPECT_EQ(layout.type, fat::FatType::Fat32);
  EXPECT_EQ(layout.clusterCount, 70000u);

  volume.set32(44, 70002);
  EXPECT_NE(openError(volume.bytes).find("root directory cluster out of range"), std::string::npos);
  volume.set32(44, 2);
  volume.set16(17, 512);
  EXPECT_NE(openError(volume.bytes).find("no FAT32 fields"), std::string::npos);
  volume.set16(17, 0);
  volume.set16(40, 0x0081);  // only FAT 1 is active, but there is one FAT
  EXPECT_NE(openError(volume.bytes).find("FAT that does not exist"), std::string::npos);
}

TEST(FatBootSector, TheSectorsOwnFieldsDecideTheTypeAtTheBoundaries) {
  struct Case {
    const char* what;
    bool fat32Fields;
    std::uint32_t clusters;
    std::uint32_t fatSectors;
    const char* label;  // the type label at offset 54, with the extended boot signature
    fat::FatType type;
    std::uint32_t counted;  // the clusters the volume is read with
  };
  const Case cases[] = {
      {"FAT32 fields, a FAT12 count", true, 1000, 8, "", fat::FatType::Fat32, 1000},
      {"FAT32 fields, a FAT16 count", true, 20000, 157, "", fat::FatType::Fat32, 20000},
      {"FAT16 fields, a FAT32 count", false, 70000, 300, "", fat::FatType::Fat16, 65524},
      {"FAT16 fields, a FAT16 count", false, 20000, 80, "", fat::FatType::Fat16, 20000},
      {"a FAT16 count, a FAT sized for FAT12", false, 4100, 13, "", fat::FatType::Fat12, 4084},
      {"a FAT12 count labelled FAT16", false, 4000, 16, "FAT16   ", fat::FatType::Fat16, 4000},
      {"a FAT12 count labelled FAT16, a FAT12-sized FAT", false, 4000, 12, "FAT16   ",
       fat::FatType::Fat12, 4000},
      {"a FAT12 count", false, 4000, 12, "", fat::FatType::Fat12, 4000},
  };
  for (const Case& c : cases) {
    // One reserved sector, one FAT, 512-byte clusters; the data area need not be present.
    TinyVolume volume;
    const std::uint32_t rootSectors = c.fat32Fields ? 0 : 1;
    const std::uint32_t dataSector = 1 + c.fatSectors + rootSectors;
    volume.bytes.assign(std::size_t{dataSector} * 512, 0);
    volume.bytes[0] = 0xEB;
    volume.set16(11, 512);
    volume.bytes[13] = 1;
    volume.set16(14, 1);
    volume.bytes[16] = 1;
    volume.set16(17, c.fat32Fields ? 0 : 16);
    volume.set16(19, 0);
    volume.set32(32, dataSector + c.clusters);
    volume.bytes[21] = 0xF8;
    volume.set16(22, c.fat32Fields ? 0 : static_cast<std::uint16_t>(c.fatSectors));
    if (c.fat32Fields) {
      volume.set32(36, c.fatSectors);
      volume.set32(44, 2);
    }
    if (c.label[0] != '\0') {
      volume.bytes[38] = 0x29;
      std::memcpy(volume.bytes.data() + 54, c.label, 8);
    }
    volume.bytes[510] = 0x55;
    volume.bytes[511] = 0xAA;
    std::string error;
    fat::VolumeLayout layout;
    ASSERT_TRUE(locateFatVolume(volume.bytes, 0, layout, error)) << c.what << ": " << error;
    EXPECT_EQ(layout.type, c.type) << c.what;
    EXPECT_EQ(layout.clusterCount, c.counted) << c.what;
  }
}

void putEntry(std::vector<std::uint8_t>& disk, int number, std::uint8_t type, std::uint32_t start,
              std::uint32_t count) {
  std::uint8_t* entry = disk.data() + 446 + 16 * (number - 1);
  entry[4] = type;
  for (int i = 0; i < 4; ++i) {
    entry[8 + i] = static_cast<std::uint8_t>(start >> (8 * i));
    entry[12 + i] = static_cast<std::uint8_t>(count >> (8 * i));
  }
}

TEST(FatPartitions, TheTableLeadsToTheVolumeOrToAReason) {
  TinyVolume volume;
  volume.appendEntry(TinyVolume::rootParent, "HERE.TXT", attrArchive, 0, 9);
  const std::uint32_t start = 8;
  std::vector<std::uint8_t> disk(512 * start, 0);
  disk.insert(disk.end(), volume.bytes.begin(), volume.bytes.end());
  disk[510] = 0x55;
  disk[511] = 0xAA;
  putEntry(disk, 1, 0x05, 1, 7);  // extended
  putEntry(disk, 2, 0x0E, start, 64);
  putEntry(disk, 4, 0x0C, 100000, 64);  // beyond the image

  for (int partition : {0, 2}) {
    auto drive = openBytes(disk, partition);
    ASSERT_NE(drive, nullptr) << partition;
    EXPECT_EQ(namesOf(searchAll(*drive, "\\")), std::vector<std::string>{"HERE.TXT"});
  }
  EXPECT_NE(openError(disk, 1).find("partition 1 is an extended partition"), std::string::npos);
  EXPECT_NE(openError(disk, 3).find("partition 3 is empty"), std::string::npos);
  EXPECT_NE(openError(disk, 4).find("partition 4: the image ends before the boot sector"),
            std::string::npos);

  // A partition shorter than its volume says: the data past its end is not read.
  putEntry(disk, 2, 0x0E, start, 3);
  EXPECT_NE(openError(disk, 2).find("ends inside the FAT"), std::string::npos);

  // Without the signature there is no table.
  disk[510] = 0;
  EXPECT_NE(openError(disk, 2).find("no partition table"), std::string::npos);
  EXPECT_NE(openError(disk, 0).find("not a FAT boot sector"), std::string::npos);
}

// ---- Random damage ------------------------------------------------------------------------------

TEST(FatRandomDamage, NoImageCrashesHangsOrReadsOutside) {
  // A volume with some of everything, then thousands of copies with bytes changed at random
  // in its boot sector, FATs and directories. Each must open or be refused, and an opened one
  // must survive a whole walk, a free-space query and a status query of every path. Run under
  // the address sanitizer, reads outside the image fail the test.
  TinyVolume base;
  base.addDirectory(TinyVolume::rootParent, "A", 2);
  base.addDirectory(2, "B", 3);
  base.addDirectory(3, "C", 4);
  base.addDirectory(TinyVolume::rootParent, "D", 5, attrHidden);
  base.chain({5, 6, 7});
  for (int i = 0; i < 12; ++i) {
    base.appendEntry(2, "F" + std::to_string(i) + ".TXT", attrArchive, 8 + i, 100);
  }
  base.appendEntry(TinyVolume::rootParent, "ROOT.DAT", attrSystem, 30, 5000);
  base.chain({30, 31, 32, 33, 34, 35, 36, 37, 38, 39});

  std::mt19937 random(20240607);
  const std::size_t hot = 4 * 512 + 8 * 512;  // boot sector, FATs, root, first clusters
  int opened = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::uint8_t> bytes = base.bytes;
    const int changes = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < changes; ++i) {
      const std::size_t at = random() % 4 == 0 ? random() % bytes.size() : random() % hot;
      bytes[at] = static_cast<std::uint8_t>(random());
    }
    if (random() % 16 == 0) bytes.resize(random() % bytes.size());
    std::string error;
    auto drive =
        openImageBytes(bytes, static_cast<int>(random() % 5 == 0 ? random() % 5 : 0), error);
    if (!drive) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    ++opened;
    DiskSpace space;
    ASSERT_EQ(drive->getDiskFree(space), 0);
    EXPECT_LE(space.freeClusters, space.totalClusters);
    std::size_t entries = 0;
    walkDrive(
        *drive,
        [&](const std::string& directory, const FoundEntry& entry) {
          ++entries;
          ASSERT_LT(std::char_traits<char>::length(entry.name), nameSlotSize);
          drive->fileStatus((directory + entry.name).c_str());
        },
        1000);
    // 60 clusters of 16 entries, each directory entered once: far below this.
    EXPECT_LT(entries, 20000u) << "round " << round;
  }
  EXPECT_GT(opened, 1000);  // most damage leaves a usable volume, which must then be walked
}

}  // namespace
}  // namespace kestan::testing
