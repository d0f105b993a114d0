#include "platform/exfat/exfat_file_system.h"

#include <array>
#include <cstdint>

#include "platform/exfat/exfat_drive.h"
#include "platform/exfat/exfat_volume.h"

namespace kestan::exfat {

namespace {

// The GPT basic data type GUID as it is stored.
constexpr std::array<std::uint8_t, 16> basicDataType = {
    0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44, 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

// exFAT shares the MBR type 0x07 with other installable file systems; the probe tells them
// apart by the boot sector's name.
bool claimsPartition(const image::PartitionEntry& entry) {
  return entry.mbrType == 0x07 || entry.gptType == basicDataType;
}

bool probe(const image::ImageSource& disk, image::VolumeRange range, image::VolumeProbe& probe) {
  // One sector decides whether the range is exFAT at all; only then is the region read whole.
  if (!isExfatVolume(disk, range.offset)) {
    probe.reason = "not an exFAT boot sector";
    return false;
  }
  probe.recognised = true;
  ExfatLayout layout;
  if (!readBootRegion(disk, range.offset, range.size, layout, probe.reason)) return false;
  probe.sectorBytes = layout.bytesPerSector;
  return true;
}

std::unique_ptr<DriveBackend> open(std::shared_ptr<const image::ImageSource> disk,
                                   image::VolumeRange range, LocalProbe localClock,
                                   std::string& error) {
  ExfatLayout layout;
  if (!readBootRegion(*disk, range.offset, range.size, layout, error)) return nullptr;
  ExfatVolume volume(std::move(disk), layout);
  if (!volume.open(error)) return nullptr;
  return std::make_unique<ExfatDrive>(std::move(volume), localClock);
}

constexpr image::FileSystem exfat{"exFAT", claimsPartition, probe, open, nullptr};

}  // namespace

const image::FileSystem& fileSystem() {
  return exfat;
}

}  // namespace kestan::exfat
