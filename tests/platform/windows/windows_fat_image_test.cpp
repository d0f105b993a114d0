#include "platform/windows/windows_fat_image.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "windows_test_support.h"

namespace kestan {
namespace {

using testing::TempFolder;
using testing::windowsServices;

void put16(std::vector<std::uint8_t>& image, std::size_t at, unsigned value) {
  image[at] = static_cast<std::uint8_t>(value);
  image[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// A FAT12 volume of 512-byte sectors filling the whole image: one reserved sector, two FATs of
// one sector and a 16-entry root directory, then the data clusters.
std::vector<std::uint8_t> fat12Volume(unsigned sectors, unsigned sectorsPerCluster) {
  std::vector<std::uint8_t> image(sectors * 512, 0);
  image[0] = 0xEB;
  image[1] = 0x3C;
  image[2] = 0x90;
  std::memcpy(&image[3], "MSWIN4.1", 8);
  put16(image, 11, 512);  // bytes per sector
  image[13] = static_cast<std::uint8_t>(sectorsPerCluster);
  put16(image, 14, 1);   // reserved sectors
  image[16] = 2;         // FATs
  put16(image, 17, 16);  // root entries
  put16(image, 19, sectors);
  image[21] = 0xF8;
  put16(image, 22, 1);  // sectors per FAT
  image[510] = 0x55;
  image[511] = 0xAA;
  return image;
}

// FAT12 entries 2 and 3 into both FATs.
void setFirstTwoLinks(std::vector<std::uint8_t>& image, unsigned cluster2, unsigned cluster3) {
  for (std::size_t fat : {512u, 1024u}) {
    image[fat] = 0xF8;
    image[fat + 1] = 0xFF;
    image[fat + 2] = 0xFF;
    image[fat + 3] = static_cast<std::uint8_t>(cluster2);
    image[fat + 4] = static_cast<std::uint8_t>((cluster2 >> 8) | ((cluster3 & 0x0F) << 4));
    image[fat + 5] = static_cast<std::uint8_t>(cluster3 >> 4);
  }
}

void writeEntry(std::uint8_t* slot, const char* stored11, std::uint8_t attributes,
                unsigned firstCluster, unsigned size) {
  std::memcpy(slot, stored11, 11);
  slot[11] = attributes;
  slot[26] = static_cast<std::uint8_t>(firstCluster);
  slot[27] = static_cast<std::uint8_t>(firstCluster >> 8);
  for (int i = 0; i < 4; ++i) slot[28 + i] = static_cast<std::uint8_t>(size >> (8 * i));
}

constexpr std::size_t rootOffset = 3 * 512;  // the root directory follows the two FATs
constexpr std::size_t dataOffset = 4 * 512;

// A FAT12 floppy of 64 sectors holding HELLO.TXT (5 bytes) in its root.
std::vector<std::uint8_t> tinyFloppy() {
  std::vector<std::uint8_t> image = fat12Volume(64, 1);
  setFirstTwoLinks(image, 0xFFF, 0);
  writeEntry(&image[rootOffset], "HELLO   TXT", 0x20, 2, 5);
  std::memcpy(&image[dataOffset], "hello", 5);
  return image;
}

// A FAT12 volume of two 64 KiB clusters, both taken by the directory SUB: a directory read in
// two pieces, the second ending where the file does. Its entries lie either side of the
// clusters' boundary and in the file's last 32 bytes, with deleted slots between them.
std::vector<std::uint8_t> wideClusterImage() {
  constexpr std::size_t clusterBytes = 64 * 1024;
  constexpr std::size_t slotsPerCluster = clusterBytes / 32;
  std::vector<std::uint8_t> image = fat12Volume(4 + 2 * 128, 128);
  setFirstTwoLinks(image, 3, 0xFFF);
  writeEntry(&image[rootOffset], "SUB        ", 0x10, 2, 0);
  std::uint8_t* sub = &image[dataOffset];
  for (std::size_t slot = 2; slot < 2 * slotsPerCluster; ++slot) sub[slot * 32] = 0xE5;
  writeEntry(sub, ".          ", 0x10, 2, 0);
  writeEntry(sub + 32, "..         ", 0x10, 0, 0);
  writeEntry(sub + (slotsPerCluster - 1) * 32, "BEFORE  TXT", 0x20, 0, 100);
  writeEntry(sub + slotsPerCluster * 32, "AFTER   TXT", 0x20, 0, 200);
  writeEntry(sub + (2 * slotsPerCluster - 1) * 32, "LAST    TXT", 0x20, 0, 300);
  return image;
}

using Entries = std::vector<std::pair<std::string, std::int64_t>>;

// The names and sizes a search of directory finds.
Entries entriesOf(DriveBackend& drive, const char* directory) {
  Entries entries;
  FoundEntry entry;
  for (int result = drive.findFirst(directory, "*.*", 0x16, entry); result == 0;
       result = drive.findNext(entry)) {
    entries.emplace_back(entry.name, entry.size);
  }
  return entries;
}

TEST(WindowsFatImage, AnImageFileIsOpenedAndRead) {
  TempFolder folder;
  folder.bytes("floppy.img", tinyFloppy());
  std::string error;
  auto drive = openWindowsFatImage(folder.path("floppy.img"), 0, error);
  ASSERT_NE(drive, nullptr) << error;
  EXPECT_EQ(entriesOf(*drive, "\\"), (Entries{{"HELLO.TXT", 5}}));
  DiskSpace space;
  ASSERT_EQ(drive->getDiskFree(space), 0);
  EXPECT_EQ(space.bytesPerSector, 512u);
  EXPECT_EQ(space.sectorsPerCluster, 1u);
  // Nothing keeps writers out while the drive lasts, and the drive goes on reading meanwhile.
  HANDLE writer =
      CreateFileA(folder.path("floppy.img").c_str(), GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(drive->fileStatus("\\HELLO.TXT"), PathKind::File);
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
}

TEST(WindowsFatImage, AnImageHeldOpenForWritingIsOpenedAndWalked) {
  TempFolder folder;
  folder.bytes("floppy.img", tinyFloppy());
  HANDLE writer =
      CreateFileA(folder.path("floppy.img").c_str(), GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  std::string error;
  auto drive = openWindowsFatImage(folder.path("floppy.img"), 0, error);
  EXPECT_NE(drive, nullptr) << error;
  if (drive) {
    EXPECT_EQ(entriesOf(*drive, "\\"), (Entries{{"HELLO.TXT", 5}}));
    EXPECT_EQ(drive->fileStatus("\\HELLO.TXT"), PathKind::File);
  }
  CloseHandle(writer);
}

TEST(WindowsFatImage, ADirectoryReadInPiecesUpToTheFilesEndIsReadWhole) {
  TempFolder folder;
  folder.bytes("wide.img", wideClusterImage());
  std::string error;
  auto drive = openWindowsFatImage(folder.path("wide.img"), 0, error);
  ASSERT_NE(drive, nullptr) << error;
  EXPECT_EQ(
      entriesOf(*drive, "\\SUB\\"),
      (Entries{{".", 0}, {"..", 0}, {"BEFORE.TXT", 100}, {"AFTER.TXT", 200}, {"LAST.TXT", 300}}));
  DiskSpace space;
  ASSERT_EQ(drive->getDiskFree(space), 0);
  EXPECT_EQ(space.sectorsPerCluster, 128u);
  EXPECT_EQ(space.totalClusters, 2u);
  EXPECT_EQ(space.freeClusters, 0u);
}

TEST(WindowsFatImage, FilesThatHoldNoVolumeAreRefusedWithAReason) {
  TempFolder folder;
  folder.bytes("empty.img", {});
  folder.bytes("text.img", std::vector<std::uint8_t>(2048, 'x'));
  folder.directory("folder.img");
  struct Case {
    std::string path;
    std::string start;  // of the message
    bool systemReason;  // the system's text for the failure follows the start
  };
  const std::vector<Case> cases = {
      {folder.path("empty.img"), folder.path("empty.img") + " is empty", false},
      {folder.path("text.img"), folder.path("text.img") + ": ", false},
      {folder.path("missing.img"), "cannot open " + folder.path("missing.img") + ": ", true},
      {folder.path("folder.img"), "cannot open " + folder.path("folder.img") + ": ", true},
      {"NUL", "NUL is not a regular file", false},
  };
  for (const Case& each : cases) {
    std::string error;
    EXPECT_EQ(openWindowsFatImage(each.path, 0, error), nullptr) << each.path;
    EXPECT_EQ(error.substr(0, each.start.size()), each.start) << error;
    if (each.systemReason) {
      ASSERT_GT(error.size(), each.start.size()) << error;
      EXPECT_EQ(error.find_first_of("\r\n"), std::string::npos) << error;
      EXPECT_NE(error.back(), '.') << error;
    }
  }
  // A bare volume has no partition table to take partition 2 from.
  folder.bytes("floppy.img", tinyFloppy());
  std::string error;
  EXPECT_EQ(openWindowsFatImage(folder.path("floppy.img"), 2, error), nullptr);
  EXPECT_FALSE(error.empty());
}

TEST(WindowsFatImage, KestanDrivesMapsAnImageOntoALetter) {
  TempFolder folder;
  folder.bytes("floppy.img", tinyFloppy());
  auto dos = windowsServices({{"KESTANDRIVES", "A=" + folder.path("floppy.img")}}, false, nullptr,
                             openWindowsFatImage);
  FoundEntry entry;
  ASSERT_EQ(dos->findFirst("A:\\*.*", 0x16, entry), 0);
  EXPECT_STREQ(entry.name, "HELLO.TXT");
  EXPECT_EQ(entry.size, 5);
  EXPECT_EQ(dos->fileStatus("A:\\HELLO.TXT"), PathKind::File);
}

}  // namespace
}  // namespace kestan
