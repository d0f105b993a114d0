// What a file system supplies to the opening of an image: a probe that answers "is this a
// volume I can read?" for a range of the disk, and the drive over a range the probe accepted.
// The volume search (volume_search.h) asks each registered file system at each candidate range.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dates/local_offsets.h"
#include "platform/drive_backend.h"
#include "platform/image/image_source.h"
#include "platform/image/partition_table.h"

namespace kestan::image {

// Where a volume may lie on the disk: offset and size in bytes; size 0 stands for the rest of
// the disk (a bare volume, or a partition entry that gives no size).
struct VolumeRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool operator==(const VolumeRange&) const = default;
};

// What a probe found out.
struct VolumeProbe {
  // Why the range is not a usable volume, in one line (set when the probe says false).
  std::string reason;
  // The range holds this file system's signature, so reason tells of damage rather than of
  // another kind of volume: such a reason is the one given when no file system takes the range.
  bool recognised = false;
  // The volume's own sector size when it records one (0 otherwise). A partition table read
  // with sectors larger than 512 bytes is believed only for a volume of that sector size.
  std::uint32_t sectorBytes = 0;
};

struct FileSystem {
  const char* name;
  // Whether a partition of this type may hold this kind of volume (the MBR type byte, or the
  // GPT type GUID). Without a partition number, only such partitions are probed.
  bool (*claimsPartition)(const PartitionEntry& entry);
  // Whether range of disk is a volume this file system can read: true, or false with the
  // reason in probe. Reads a few sectors at most; never throws for bad bytes.
  bool (*probe)(const ImageSource& disk, VolumeRange range, VolumeProbe& probe);
  // The drive over range, a range the probe accepted; nullptr with a one-line reason in error
  // when the volume cannot be read after all. The drive keeps disk for its own life.
  // localClock is the machine's: a file system that records universal times, or times with
  // their offset from UTC, shows them on it.
  std::unique_ptr<DriveBackend> (*open)(std::shared_ptr<const ImageSource> disk, VolumeRange range,
                                        LocalProbe localClock, std::string& error);
  // For a volume that carries a disk of its own (a bootable CD's boot image, PATH@boot): that
  // disk's bytes, read through the same steps as an image file; nullptr with a one-line reason
  // in error when the volume has none. nullptr for a file system whose volumes never do.
  std::shared_ptr<const ImageSource> (*bootImage)(std::shared_ptr<const ImageSource> disk,
                                                  VolumeRange range, std::string& error) = nullptr;
};

}  // namespace kestan::image
