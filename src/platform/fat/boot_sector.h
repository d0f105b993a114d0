// The boot sector of a FAT12, FAT16 or FAT32 volume: its checks, the choice of the FAT type,
// and the layout of the volume that follows from it. Every offset is checked against the end
// of the image before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/image/image_source.h"

namespace kestan::fat {

// The FAT type follows from the count of data clusters alone.
enum class FatType { Fat12, Fat16, Fat32 };

inline constexpr std::uint32_t maxFat12Clusters = 4084;
inline constexpr std::uint32_t maxFat16Clusters = 65524;
// The highest cluster number a FAT32 volume can use.
inline constexpr std::uint32_t maxFat32Cluster = 0x0FFFFFF6;

FatType fatTypeForClusters(std::uint64_t clusterCount);

// Size of one directory entry.
inline constexpr std::size_t entryBytes = 32;

// The checked layout of one volume. Offsets are in bytes from the start of the volume (its
// boot sector) unless they say otherwise.
struct VolumeLayout {
  std::uint64_t volumeOffset = 0;  // where the boot sector lies in the image
  // Bytes of the volume that the image holds, from volumeOffset: the volume's own size, cut
  // at the end of the image (a truncated image) and at the end of its partition.
  std::uint64_t readableBytes = 0;
  std::uint32_t bytesPerSector = 0;
  std::uint32_t sectorsPerCluster = 0;
  std::uint32_t clusterBytes = 0;
  std::uint64_t fatOffset = 0;  // the FAT in use (the first, or FAT32's active copy)
  std::uint64_t fatBytes = 0;
  std::uint64_t rootOffset = 0;      // FAT12/16: the fixed root directory
  std::uint32_t rootEntryCount = 0;  // FAT12/16: its number of entry slots
  std::uint32_t rootCluster = 0;     // FAT32: first cluster of the root directory
  std::uint64_t dataOffset = 0;      // cluster 2
  std::uint32_t clusterCount = 0;    // data clusters, numbered 2 to clusterCount + 1
  FatType type = FatType::Fat12;
};

using image::ImageSource;
using image::MemoryImage;
using image::ReadBuffer;

// Checks the boot sector at offset in image and fills layout. limit is the most bytes from
// offset that belong to the volume (its partition's size), or 0 for the rest of the image.
// Returns false with a one-line reason in error when the sector is not a usable FAT boot
// sector or the image does not hold the volume's FAT and fixed root directory.
bool readBootSector(const ImageSource& image, std::uint64_t offset, std::uint64_t limit,
                    VolumeLayout& layout, std::string& error);
bool readBootSector(std::span<const std::uint8_t> image, std::uint64_t offset, std::uint64_t limit,
                    VolumeLayout& layout, std::string& error);

}  // namespace kestan::fat
