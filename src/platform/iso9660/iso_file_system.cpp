// ISO 9660 as a file system of the image pipeline: the probe, the open and the boot image.
//
// The probe looks for a volume descriptor at sector 16 of 2,048-byte sectors (a raw .bin of
// 2,352-byte sectors reaches it as such through the raw CD container, image/raw_cd.cpp). FAT is
// registered before this file system, so a bare FAT volume that happens to read "CD001" at sector
// 16 stays FAT; a hybrid CD (an MBR with a FAT partition in front of the ISO 9660 volume) has no
// FAT boot sector at its start, so without a partition number the whole disk is taken as the CD.
#include "platform/iso9660/iso_file_system.h"

#include "platform/iso9660/el_torito.h"
#include "platform/iso9660/iso_drive.h"

namespace kestan::iso9660 {

namespace {

// No partition type stands for a CD: a hybrid CD's partition entries describe its other
// file systems, and its own volume is found at the start of the disk.
bool claimsPartition(const image::PartitionEntry&) {
  return false;
}

std::uint64_t lengthOf(const image::ImageSource& disk, image::VolumeRange range) {
  if (range.offset >= disk.size()) return 0;
  const std::uint64_t rest = disk.size() - range.offset;
  return range.size == 0 || range.size > rest ? rest : range.size;
}

bool probe(const image::ImageSource& disk, image::VolumeRange range, image::VolumeProbe& probe) {
  if (probeIso(disk, range.offset, lengthOf(disk, range))) {
    probe.sectorBytes = 2048;
    return true;
  }
  probe.reason = "no ISO 9660 volume descriptor at sector 16";
  return false;
}

std::unique_ptr<DriveBackend> open(std::shared_ptr<const image::ImageSource> disk,
                                   image::VolumeRange range, LocalProbe localClock,
                                   std::string& error) {
  const std::uint64_t length = lengthOf(*disk, range);
  return openIso(std::move(disk), range.offset, length, localClock, error);
}

std::shared_ptr<const image::ImageSource> bootImage(std::shared_ptr<const image::ImageSource> disk,
                                                    image::VolumeRange range, std::string& error) {
  const std::uint64_t length = lengthOf(*disk, range);
  return openBootImage(std::move(disk), range.offset, length, error);
}

constexpr image::FileSystem iso9660{"ISO 9660", claimsPartition, probe, open, bootImage};

}  // namespace

const image::FileSystem& fileSystem() {
  return iso9660;
}

}  // namespace kestan::iso9660
