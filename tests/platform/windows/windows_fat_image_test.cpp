#include "platform/windows/windows_fat_image.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "windows_test_support.h"

namespace kestan {
namespace {

using testing::TempFolder;
using testing::windowsServices;

// A FAT12 floppy of 64 sectors holding HELLO.TXT (5 bytes) in its root.
std::vector<std::uint8_t> tinyFloppy() {
  std::vector<std::uint8_t> image(64 * 512, 0);
  auto put16 = [&](std::size_t at, unsigned value) {
    image[at] = static_cast<std::uint8_t>(value);
    image[at + 1] = static_cast<std::uint8_t>(value >> 8);
  };
  image[0] = 0xEB;
  image[1] = 0x3C;
  image[2] = 0x90;
  std::memcpy(&image[3], "MSWIN4.1", 8);
  put16(11, 512);  // bytes per sector
  image[13] = 1;   // sectors per cluster
  put16(14, 1);    // reserved sectors
  image[16] = 2;   // FATs
  put16(17, 16);   // root entries
  put16(19, 64);   // sectors
  image[21] = 0xF8;
  put16(22, 1);  // sectors per FAT
  image[510] = 0x55;
  image[511] = 0xAA;
  for (std::size_t fat : {512u, 1024u}) {
    image[fat] = 0xF8;
    image[fat + 1] = 0xFF;
    image[fat + 2] = 0xFF;
    image[fat + 3] = 0xFF;  // cluster 2: end of chain
    image[fat + 4] = 0x0F;
  }
  std::uint8_t* entry = &image[3 * 512];  // the root directory follows the two FATs
  std::memcpy(entry, "HELLO   TXT", 11);
  entry[11] = 0x20;
  entry[26] = 2;  // first cluster
  entry[28] = 5;  // size
  std::memcpy(&image[4 * 512], "hello", 5);
  return image;
}

std::vector<std::string> rootNames(DriveBackend& drive) {
  std::vector<std::string> names;
  FoundEntry entry;
  for (int result = drive.findFirst("\\", "*.*", 0x16, entry); result == 0;
       result = drive.findNext(entry)) {
    names.push_back(entry.name);
  }
  return names;
}

TEST(WindowsFatImage, AnImageFileIsMappedAndRead) {
  TempFolder folder;
  folder.bytes("floppy.img", tinyFloppy());
  std::string error;
  auto drive = openWindowsFatImage(folder.path("floppy.img"), 0, error);
  ASSERT_NE(drive, nullptr) << error;
  EXPECT_EQ(rootNames(*drive), (std::vector<std::string>{"HELLO.TXT"}));
  DiskSpace space;
  ASSERT_EQ(drive->getDiskFree(space), 0);
  EXPECT_EQ(space.bytesPerSector, 512u);
  EXPECT_EQ(space.sectorsPerCluster, 1u);
  // The mapping keeps writers out while it lasts.
  HANDLE writer =
      CreateFileA(folder.path("floppy.img").c_str(), GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
}

TEST(WindowsFatImage, AnImageOpenForWritingIsReadAsACopy) {
  TempFolder folder;
  folder.bytes("floppy.img", tinyFloppy());
  HANDLE writer =
      CreateFileA(folder.path("floppy.img").c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  std::string error;
  auto drive = openWindowsFatImage(folder.path("floppy.img"), 0, error);
  ASSERT_NE(drive, nullptr) << error;
  // What the other process writes afterwards does not reach the drive.
  LARGE_INTEGER at;
  at.QuadPart = 3 * 512;
  DWORD written = 0;
  ASSERT_TRUE(SetFilePointerEx(writer, at, nullptr, FILE_BEGIN));
  ASSERT_TRUE(WriteFile(writer, "CHANGED TXT", 11, &written, nullptr));
  CloseHandle(writer);
  EXPECT_EQ(rootNames(*drive), (std::vector<std::string>{"HELLO.TXT"}));
}

TEST(WindowsFatImage, FilesThatHoldNoVolumeAreRefusedWithAReason) {
  TempFolder folder;
  folder.bytes("empty.img", {});
  folder.bytes("text.img", std::vector<std::uint8_t>(2048, 'x'));
  folder.directory("folder.img");
  for (const char* name : {"empty.img", "text.img", "missing.img", "folder.img"}) {
    std::string error;
    EXPECT_EQ(openWindowsFatImage(folder.path(name), 0, error), nullptr) << name;
    EXPECT_NE(error.find(name), std::string::npos) << error;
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
