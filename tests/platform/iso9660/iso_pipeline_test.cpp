// ISO 9660 among the file systems of the image pipeline: which file system takes an image that
// could be read as a CD and as something else, and the boot image as a disk of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fat/fat_drive.h"
#include "platform/iso9660/crafted_iso.h"
#include "platform/iso9660/iso_drive.h"
#include "platform/partition_number.h"
#include "platform/volumes/image_volumes.h"

namespace kestan {
namespace {

using testing::CraftedIso;

constexpr std::size_t floppyBytes = 2880 * 512;

// The boot sector of an empty 1.44 MB FAT12 floppy, written at boot.
void putFloppyBootSector(std::uint8_t* boot) {
  const std::uint8_t head[] = {0xEB, 0x3C, 0x90, 'T', 'E',  'S',  'T',
                               ' ',  ' ',  ' ',  ' ', 0x00, 0x02,  // 512 bytes a sector
                               0x01,                               // 1 sector a cluster
                               0x01, 0x00,                         // 1 reserved sector
                               0x02,                               // 2 FATs
                               0xE0, 0x00,                         // 224 root entries
                               0x40, 0x0B,                         // 2,880 sectors
                               0xF0,                               // media
                               0x09, 0x00,                         // 9 sectors a FAT
                               0x12, 0x00, 0x02, 0x00};
  std::memcpy(boot, head, sizeof head);
  boot[510] = 0x55;
  boot[511] = 0xAA;
  boot[512] = 0xF0;  // the first FAT's media entry
  boot[513] = 0xFF;
  boot[514] = 0xFF;
}

void putPartition(std::vector<std::uint8_t>& disk, int slot, std::uint8_t type, std::uint32_t start,
                  std::uint32_t sectors) {
  std::uint8_t* entry = disk.data() + 446 + 16 * (slot - 1);
  entry[4] = type;
  for (int i = 0; i < 4; ++i) {
    entry[8 + i] = static_cast<std::uint8_t>(start >> (8 * i));
    entry[12 + i] = static_cast<std::uint8_t>(sectors >> (8 * i));
  }
  disk[510] = 0x55;
  disk[511] = 0xAA;
}

bool isCd(const DriveBackend* drive) {
  return dynamic_cast<const iso9660::IsoDrive*>(drive) != nullptr;
}
bool isFat(const DriveBackend* drive) {
  return dynamic_cast<const fat::FatDrive*>(drive) != nullptr;
}

// A bare FAT volume whose sector 16 happens to read "CD001" is FAT, and has no boot image; a
// hybrid CD (an MBR with a FAT partition beyond the CD's own volume) is the CD without a
// number, its FAT partition with one, and has no boot image without a boot catalog.
TEST(IsoPipeline, FatFirstAtItsBootSectorTheCdOverAnyPartitionTable) {
  CraftedIso floppy(floppyBytes / 2048);
  std::vector<std::uint8_t> fatWithCd = floppy.bytes();
  putFloppyBootSector(fatWithCd.data());
  ASSERT_EQ(std::memcmp(fatWithCd.data() + 16 * 2048 + 1, "CD001", 5), 0);

  CraftedIso cd(40);
  std::vector<std::uint8_t> hybrid = cd.bytes();
  const std::uint32_t fatStart = static_cast<std::uint32_t>(hybrid.size() / 512);
  hybrid.resize(hybrid.size() + floppyBytes, 0);
  putFloppyBootSector(hybrid.data() + std::size_t{fatStart} * 512);
  putPartition(hybrid, 1, 0x01, fatStart, 2880);

  struct Case {
    const char* what;
    const std::vector<std::uint8_t>& image;
    int partition;
    bool (*kind)(const DriveBackend*);  // nullptr: refused
    const char* reason;
  };
  const Case cases[] = {
      {"bare FAT", fatWithCd, 0, isFat, ""},
      {"bare FAT @boot", fatWithCd, bootImagePartition, nullptr,
       "boot image: a FAT volume has none"},
      {"hybrid", hybrid, 0, isCd, ""},
      {"hybrid @1", hybrid, 1, isFat, ""},
      {"hybrid @2", hybrid, 2, nullptr, "partition 2 is empty"},
      {"hybrid @boot", hybrid, bootImagePartition, nullptr,
       "boot image: the CD image has no boot catalog"},
  };
  for (const Case& c : cases) {
    std::string error;
    auto drive = openImageBytes(c.image, c.partition, error);
    if (c.kind == nullptr) {
      EXPECT_EQ(drive, nullptr) << c.what;
      EXPECT_EQ(error, c.reason) << c.what;
    } else {
      ASSERT_NE(drive, nullptr) << c.what << ": " << error;
      EXPECT_TRUE(c.kind(drive.get())) << c.what;
    }
  }
}

}  // namespace
}  // namespace kestan
