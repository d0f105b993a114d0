#include "platform/fat/fat_file_system.h"

#include <algorithm>
#include <string_view>

#include "platform/fat/boot_sector.h"
#include "platform/fat/fat_drive.h"
#include "platform/fat/fat_volume.h"

namespace kestan::fat {

namespace {

// The GPT type GUIDs as they are stored: basic data and EFI system partitions.
constexpr std::array<std::uint8_t, 16> basicDataType = {
    0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44, 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
constexpr std::array<std::uint8_t, 16> efiSystemType = {
    0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};

bool claimsPartition(const image::PartitionEntry& entry) {
  return isFatPartitionType(entry.mbrType) || entry.gptType == basicDataType ||
         entry.gptType == efiSystemType;
}

bool probe(const image::ImageSource& disk, image::VolumeRange range, image::VolumeProbe& probe) {
  VolumeLayout layout;
  if (readBootSector(disk, range.offset, range.size, layout, probe.reason)) {
    probe.sectorBytes = layout.bytesPerSector;
    return true;
  }
  // Past the sector size, cluster size and media byte checks the sector is a FAT boot sector,
  // and what is wrong with it is damage.
  probe.recognised = !std::string_view(probe.reason).starts_with("not a FAT boot sector");
  return false;
}

std::unique_ptr<DriveBackend> open(std::shared_ptr<const image::ImageSource> disk,
                                   image::VolumeRange range, LocalProbe, std::string& error) {
  VolumeLayout layout;
  if (!readBootSector(*disk, range.offset, range.size, layout, error)) return nullptr;
  FatVolume volume(std::move(disk), layout);
  if (!volume.fatLoaded()) {
    error = "the FAT cannot be read";
    return nullptr;
  }
  return std::make_unique<FatDrive>(std::move(volume));
}

constexpr image::FileSystem fat{"FAT", claimsPartition, probe, open, nullptr};

}  // namespace

const image::FileSystem& fileSystem() {
  return fat;
}

bool isFatPartitionType(std::uint8_t type) {
  return type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0B || type == 0x0C ||
         type == 0x0E;
}

}  // namespace kestan::fat
