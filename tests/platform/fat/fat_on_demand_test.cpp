// Image files whose FAT is far larger than the cache that holds it: sparse files built in the
// test, with a boot sector, a few FAT entries and directory clusters written where they
// belong. Chains that lead through more FAT blocks than the cache keeps are followed whole, and
// the free clusters of a FAT of a gigabyte are counted in a few blocks of memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fat_test_images.h"
#include "platform/fat/fat_drive.h"
#include "platform/fat/fat_volume.h"
#include "platform/host/image_file.h"

namespace kestan::testing {
namespace {

using fat::FatVolume;

// A FAT32 volume of 512-byte sectors and clusters, written into a sparse file: nothing but
// what the test puts there is ever stored.
class SparseFat32 {
 public:
  static constexpr std::uint32_t reserved = 32;

  // The file is as long as what is written; the test sets its size.
  SparseFat32(const std::filesystem::path& path, std::uint32_t clusters) : path_(path) {
    fatSectors_ = static_cast<std::uint32_t>((std::uint64_t{clusters} + 2) * 4 / 512 + 1);
    std::vector<std::uint8_t> boot(512, 0);
    const std::uint8_t jump[] = {0xEB, 0x58, 0x90, 'K', 'E', 'S', 'T', 'T', 'E', 'S', 'T'};
    std::memcpy(boot.data(), jump, sizeof jump);
    put16(boot, 11, 512);
    boot[13] = 1;
    put16(boot, 14, reserved);
    boot[16] = 1;
    boot[21] = 0xF8;
    put32(boot, 32, reserved + fatSectors_ + clusters);
    put32(boot, 36, fatSectors_);
    put32(boot, 44, 2);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(boot.data()), 512);
    }
    setFat(0, 0x0FFFFFF8);
    setFat(1, 0x0FFFFFFF);
  }

  std::uint64_t dataOffset() const { return (std::uint64_t{reserved} + fatSectors_) * 512; }
  void setFat(std::uint32_t cluster, std::uint32_t value) {
    std::vector<std::uint8_t> bytes(4);
    put32(bytes, 0, value);
    write(std::uint64_t{reserved} * 512 + std::uint64_t{cluster} * 4, bytes);
  }
  void writeEntry(std::uint32_t cluster, int slot, const std::string& name,
                  std::uint8_t attributes) {
    std::vector<std::uint8_t> bytes(32, 0);
    const std::string stored = storedName(name);
    std::memcpy(bytes.data(), stored.data(), 11);
    bytes[11] = attributes;
    write(dataOffset() + (std::uint64_t{cluster} - 2) * 512 + 32 * slot, bytes);
  }
  // Marks the rest of a directory cluster's slots deleted, so that its directory goes on in
  // the next cluster.
  void deleteFrom(std::uint32_t cluster, int slot) {
    std::vector<std::uint8_t> bytes(32 * (16 - slot), 0);
    for (std::size_t at = 0; at < bytes.size(); at += 32) bytes[at] = 0xE5;
    write(dataOffset() + (std::uint64_t{cluster} - 2) * 512 + 32 * slot, bytes);
  }

 private:
  static void put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  static void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    put16(bytes, at, static_cast<std::uint16_t>(value));
    put16(bytes, at + 2, static_cast<std::uint16_t>(value >> 16));
  }
  void write(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    std::fstream out(path_, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

  std::filesystem::path path_;
  std::uint32_t fatSectors_ = 0;
};

const FatVolume& volumeOf(DriveBackend& drive) {
  return dynamic_cast<fat::FatDrive&>(drive).volume();
}

TEST(FatOnDemand, AChainThroughMoreBlocksThanTheCacheHoldsIsFollowedWhole) {
  ScratchDirectory scratch;
  const std::filesystem::path image = scratch.path("spread.img");
  // The root directory's clusters lie one FAT block apart, more of them than the cache has
  // blocks, so that following the chain twice evicts every block it needs.
  const std::uint32_t apart = FatVolume::fatBlockBytes / 4;
  const std::uint32_t links = FatVolume::fatCacheBlocks + 8;
  const std::uint32_t clusters = apart * (links + 1);
  SparseFat32 volume(image, clusters);
  std::filesystem::resize_file(image, volume.dataOffset() + std::uint64_t{clusters} * 512);
  std::vector<std::string> expected;
  std::uint32_t cluster = 2;
  for (std::uint32_t i = 0; i < links; ++i) {
    const std::uint32_t next = i + 1 < links ? 2 + apart * (i + 1) : 0x0FFFFFFF;
    volume.setFat(cluster, next);
    char name[16];
    std::snprintf(name, sizeof name, "F%05u.TXT", i);
    volume.writeEntry(cluster, 0, name, attrArchive);
    volume.deleteFrom(cluster, 1);
    expected.push_back(name);
    cluster = next;
  }
  std::string error;
  auto drive = openImageFile(image.string(), 0, error);
  ASSERT_NE(drive, nullptr) << error;
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(namesOf(searchAll(*drive, "\\")), expected) << pass;
  }
  EXPECT_EQ(volumeOf(*drive).chainLength(2), links);
  EXPECT_LE(volumeOf(*drive).fatCacheBytes(), FatVolume::fatCacheBlocks * FatVolume::fatBlockBytes);
  DiskSpace space;
  ASSERT_EQ(drive->getDiskFree(space), 0);
  EXPECT_EQ(space.freeClusters, clusters - links);
}

TEST(FatOnDemand, AGigabyteFatIsOpenedCheaplyAndCountedInAFewBlocks) {
  ScratchDirectory scratch;
  const std::filesystem::path image = scratch.path("huge.img");
  // The most clusters FAT32 can number; the file ends just after the FAT (the data area is
  // not there), a gigabyte of which only the boot sector and three entries are stored.
  const std::uint32_t clusters = 0x0FFFFFF4;
  SparseFat32 volume(image, clusters);
  std::filesystem::resize_file(image, volume.dataOffset() + 4096);
  volume.setFat(2, 0x0FFFFFFF);
  std::string error;
  auto drive = openImageFile(image.string(), 0, error);
  ASSERT_NE(drive, nullptr) << error;
  // Opening reads one block of the FAT.
  EXPECT_EQ(volumeOf(*drive).fatCacheBytes(), FatVolume::fatBlockBytes);
  EXPECT_EQ(namesOf(searchAll(*drive, "\\")), std::vector<std::string>{});
  DiskSpace space;
  ASSERT_EQ(drive->getDiskFree(space), 0);
  EXPECT_EQ(space.freeClusters, clusters - 1);
  EXPECT_LE(volumeOf(*drive).fatCacheBytes(), FatVolume::fatCacheBlocks * FatVolume::fatBlockBytes);
}

}  // namespace
}  // namespace kestan::testing
