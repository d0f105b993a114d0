// FAT12, FAT16 and FAT32 volumes as a file system of the image pipeline: the probe (a usable
// boot sector at the range's start), the open (a FatDrive over the range), and the partition
// types that may hold a FAT volume.
#pragma once

#include <cstdint>

#include "platform/image/file_system.h"

namespace kestan::fat {

const image::FileSystem& fileSystem();

// MBR types that hold a FAT volume: FAT12, FAT16 below 32 MB, FAT16, FAT32, FAT32 with LBA
// addressing, FAT16 with LBA addressing.
bool isFatPartitionType(std::uint8_t type);

}  // namespace kestan::fat
