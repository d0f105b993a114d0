#include "platform/fat/boot_sector.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kestan::fat {

namespace {

constexpr std::size_t bootSectorBytes = 512;
using image::read16;
using image::read32;

bool isPowerOfTwo(std::uint32_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

bool fail(std::string& error, std::string reason) {
  error = std::move(reason);
  return false;
}

// The FAT type of a boot sector whose data area holds clusterCount clusters. The count decides
// (fatTypeForClusters), except where the sector's own fields say otherwise:
//   - a sector with the FAT32 fields (no 16-bit FAT size, no fixed root, a root cluster among
//     the data clusters) is FAT32 whatever the count;
//   - a sector with the FAT12/16 fields (a 16-bit FAT size and a fixed root) whose count says
//     FAT32 is FAT16, its clusters cut to the most FAT16 can number;
//   - with those fields, a count that says FAT16 over a FAT too small for 16-bit entries (but
//     large enough for 12-bit ones) is FAT12, its clusters cut to the most FAT12 can number;
//     a count that says FAT12 with the extended boot signature, the type label "FAT16   "
//     and a FAT large enough for 16-bit entries is FAT16.
FatType chooseFatType(const std::uint8_t* boot, std::uint64_t& clusterCount,
                      std::uint64_t fatBytes) {
  const std::uint32_t rootEntryCount = read16(boot + 17);
  const std::uint32_t fatSectors16 = read16(boot + 22);
  const std::uint32_t rootCluster = read32(boot + 44);
  if (fatSectors16 == 0 && rootEntryCount == 0 && rootCluster >= 2 &&
      rootCluster - 2 < clusterCount) {
    return FatType::Fat32;
  }
  FatType type = fatTypeForClusters(clusterCount);
  if (fatSectors16 == 0 || rootEntryCount == 0) return type;
  if (type == FatType::Fat32) {
    clusterCount = maxFat16Clusters;
    return FatType::Fat16;
  }
  const bool holds16 = fatBytes >= (clusterCount + 2) * 2;
  if (type == FatType::Fat16 && !holds16) {
    clusterCount = std::min<std::uint64_t>(clusterCount, maxFat12Clusters);
    return FatType::Fat12;
  }
  const bool labelled16 =
      (boot[38] == 0x29 || boot[38] == 0x28) && std::memcmp(boot + 54, "FAT16   ", 8) == 0;
  if (type == FatType::Fat12 && labelled16 && holds16) return FatType::Fat16;
  return type;
}

// Reads sector bytes at offset into out; false when the image cannot give them all.
bool readSector(const ImageSource& image, std::uint64_t offset,
                std::uint8_t (&out)[bootSectorBytes]) {
  ReadBuffer buffer;
  const std::span<const std::uint8_t> got = image.read(offset, bootSectorBytes, buffer);
  if (got.size() != bootSectorBytes) return false;
  std::memcpy(out, got.data(), bootSectorBytes);
  return true;
}

// The fields of a boot sector that its volume's layout follows from.
struct BootFields {
  std::uint32_t bytesPerSector = 0;
  std::uint32_t sectorsPerCluster = 0;
  std::uint32_t reservedSectors = 0;
  std::uint32_t fatCount = 0;
  std::uint32_t rootEntryCount = 0;
  std::uint32_t fatSectors16 = 0;
  std::uint64_t totalSectors = 0;
  std::uint64_t fatSectors = 0;
};

// Reads the fields of boot and checks each on its own.
bool readFields(const std::uint8_t* boot, BootFields& fields, std::string& error) {
  fields.bytesPerSector = read16(boot + 11);
  fields.sectorsPerCluster = boot[13];
  fields.reservedSectors = read16(boot + 14);
  fields.fatCount = boot[16];
  fields.rootEntryCount = read16(boot + 17);
  const std::uint32_t totalSectors16 = read16(boot + 19);
  const std::uint8_t media = boot[21];
  fields.fatSectors16 = read16(boot + 22);
  const std::uint32_t bytesPerSector = fields.bytesPerSector;
  if (bytesPerSector != 512 && bytesPerSector != 1024 && bytesPerSector != 2048 &&
      bytesPerSector != 4096) {
    return fail(error,
                "not a FAT boot sector (sector size " + std::to_string(bytesPerSector) + ")");
  }
  if (!isPowerOfTwo(fields.sectorsPerCluster)) {
    return fail(error, "not a FAT boot sector (" + std::to_string(fields.sectorsPerCluster) +
                           " sectors per cluster)");
  }
  if (media != 0xF0 && media < 0xF8) return fail(error, "not a FAT boot sector (media byte)");
  if (fields.reservedSectors == 0) return fail(error, "boot sector gives no reserved sectors");
  if (fields.fatCount == 0) return fail(error, "boot sector gives no FAT");
  fields.totalSectors = totalSectors16 != 0 ? totalSectors16 : read32(boot + 32);
  fields.fatSectors = fields.fatSectors16 != 0 ? fields.fatSectors16 : read32(boot + 36);
  if (fields.totalSectors == 0) return fail(error, "boot sector gives a volume of 0 sectors");
  if (fields.fatSectors == 0) return fail(error, "boot sector gives a FAT of 0 sectors");
  return true;
}

// Checks what the FAT type asks of the sector and sets the active FAT, the root cluster and
// the FAT's type in layout.
bool checkTypeFields(const std::uint8_t* boot, const BootFields& fields, std::uint64_t clusterCount,
                     FatType type, VolumeLayout& layout, std::string& error) {
  std::uint32_t activeFat = 0;
  std::uint32_t rootCluster = 0;
  std::uint64_t fatBytesNeeded = 0;
  const std::uint64_t entries = clusterCount + 2;
  if (type == FatType::Fat32) {
    if (fields.rootEntryCount != 0 || fields.fatSectors16 != 0) {
      return fail(error, "boot sector of a FAT32-sized volume has no FAT32 fields");
    }
    if (clusterCount + 1 > maxFat32Cluster) return fail(error, "too many clusters for FAT32");
    const std::uint16_t extendedFlags = read16(boot + 40);
    if ((extendedFlags & 0x80) != 0) activeFat = extendedFlags & 0x0F;
    if (activeFat >= fields.fatCount) {
      return fail(error, "boot sector names a FAT that does not exist");
    }
    rootCluster = read32(boot + 44);
    if (rootCluster < 2 || rootCluster - 2 >= clusterCount) {
      return fail(error, "root directory cluster out of range");
    }
    fatBytesNeeded = entries * 4;
  } else {
    if (fields.rootEntryCount == 0) return fail(error, "boot sector gives no root directory");
    fatBytesNeeded = type == FatType::Fat12 ? (entries * 3 + 1) / 2 : entries * 2;
  }
  if (fields.fatSectors * fields.bytesPerSector < fatBytesNeeded) {
    return fail(error, "FAT too small for the volume's clusters");
  }
  layout.fatOffset =
      (fields.reservedSectors + activeFat * fields.fatSectors) * fields.bytesPerSector;
  layout.rootCluster = rootCluster;
  layout.type = type;
  return true;
}

}  // namespace

FatType fatTypeForClusters(std::uint64_t clusterCount) {
  if (clusterCount <= maxFat12Clusters) return FatType::Fat12;
  if (clusterCount <= maxFat16Clusters) return FatType::Fat16;
  return FatType::Fat32;
}

bool readBootSector(std::span<const std::uint8_t> image, std::uint64_t offset, std::uint64_t limit,
                    VolumeLayout& layout, std::string& error) {
  return readBootSector(MemoryImage(image), offset, limit, layout, error);
}

bool readBootSector(const ImageSource& image, std::uint64_t offset, std::uint64_t limit,
                    VolumeLayout& layout, std::string& error) {
  if (offset >= image.size() || image.size() - offset < bootSectorBytes) {
    return fail(error, "the image ends before the boot sector");
  }
  std::uint64_t available = image.size() - offset;
  if (limit != 0) available = std::min(available, limit);
  std::uint8_t boot[bootSectorBytes];
  if (!readSector(image, offset, boot)) return fail(error, "the boot sector cannot be read");
  BootFields fields;
  if (!readFields(boot, fields, error)) return false;
  const std::uint32_t bytesPerSector = fields.bytesPerSector;
  const std::uint64_t rootSectors =
      (std::uint64_t{fields.rootEntryCount} * entryBytes + bytesPerSector - 1) / bytesPerSector;
  const std::uint64_t rootSector = fields.reservedSectors + fields.fatCount * fields.fatSectors;
  const std::uint64_t dataSector = rootSector + rootSectors;
  if (dataSector >= fields.totalSectors) return fail(error, "boot sector leaves no data area");
  std::uint64_t clusterCount = (fields.totalSectors - dataSector) / fields.sectorsPerCluster;
  if (clusterCount == 0) return fail(error, "boot sector leaves no data cluster");
  const std::uint64_t fatBytes = fields.fatSectors * bytesPerSector;
  const FatType type = chooseFatType(boot, clusterCount, fatBytes);
  VolumeLayout found;
  if (!checkTypeFields(boot, fields, clusterCount, type, found, error)) return false;
  const std::uint64_t dataOffset = dataSector * bytesPerSector;
  if (available < dataOffset) {
    return fail(error, "the image ends inside the FAT or root directory");
  }
  found.volumeOffset = offset;
  found.readableBytes = std::min(available, fields.totalSectors * bytesPerSector);
  found.bytesPerSector = bytesPerSector;
  found.sectorsPerCluster = fields.sectorsPerCluster;
  found.clusterBytes = bytesPerSector * fields.sectorsPerCluster;
  found.fatBytes = fatBytes;
  found.rootOffset = rootSector * bytesPerSector;
  found.rootEntryCount = fields.rootEntryCount;
  found.dataOffset = dataOffset;
  found.clusterCount = static_cast<std::uint32_t>(clusterCount);
  layout = found;
  return true;
}

}  // namespace kestan::fat
