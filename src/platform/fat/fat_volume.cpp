#include "platform/fat/fat_volume.h"

#include <algorithm>
#include <utility>

#include "platform/dos_path.h"

namespace kestan::fat {

namespace {

constexpr std::size_t bootSectorBytes = 512;
constexpr std::size_t partitionTableOffset = 446;
constexpr std::size_t partitionEntryBytes = 16;

std::uint16_t read16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t read32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool isPowerOfTwo(std::uint32_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

bool fail(std::string& error, std::string reason) {
  error = std::move(reason);
  return false;
}

bool hasBootSignature(std::span<const std::uint8_t> image) {
  return image.size() >= bootSectorBytes && image[510] == 0x55 && image[511] == 0xAA;
}

// Partition types that hold a FAT volume: FAT12, FAT16 below 32 MB, FAT16, FAT32, FAT32 with
// LBA addressing, FAT16 with LBA addressing.
bool isFatPartitionType(std::uint8_t type) {
  return type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0B || type == 0x0C ||
         type == 0x0E;
}

// The volume of one partition table entry. The table counts in the disk's sectors, which are
// 512 bytes on nearly every disk; a disk with larger sectors is recognised by a boot sector
// whose own sector size matches that unit.
bool readPartition(std::span<const std::uint8_t> image, int number, VolumeLayout& layout,
                   std::string& error) {
  const std::uint8_t* entry = image.data() + partitionTableOffset +
                              partitionEntryBytes * static_cast<std::size_t>(number - 1);
  const std::uint8_t type = entry[4];
  const std::uint64_t start = read32(entry + 8);
  const std::uint64_t count = read32(entry + 12);
  const std::string name = "partition " + std::to_string(number);
  if (type == 0 || start == 0) return fail(error, name + " is empty");
  if (type == 0x05 || type == 0x0F || type == 0x85) {
    return fail(error, name + " is an extended partition");
  }
  std::string reason;
  if (readBootSector(image, start * 512, count * 512, layout, reason)) return true;
  for (std::uint64_t unit : {1024, 2048, 4096}) {
    std::string ignored;
    if (start * unit < image.size() &&
        readBootSector(image, start * unit, count * unit, layout, ignored) &&
        layout.bytesPerSector == unit) {
      return true;
    }
  }
  return fail(error, name + ": " + reason);
}

}  // namespace

FatType fatTypeForClusters(std::uint64_t clusterCount) {
  if (clusterCount <= maxFat12Clusters) return FatType::Fat12;
  if (clusterCount <= maxFat16Clusters) return FatType::Fat16;
  return FatType::Fat32;
}

bool readBootSector(std::span<const std::uint8_t> image, std::uint64_t offset, std::uint64_t limit,
                    VolumeLayout& layout, std::string& error) {
  if (offset >= image.size() || image.size() - offset < bootSectorBytes) {
    return fail(error, "the image ends before the boot sector");
  }
  std::uint64_t available = image.size() - offset;
  if (limit != 0) available = std::min(available, limit);
  const std::uint8_t* boot = image.data() + offset;

  const std::uint32_t bytesPerSector = read16(boot + 11);
  const std::uint32_t sectorsPerCluster = boot[13];
  const std::uint32_t reservedSectors = read16(boot + 14);
  const std::uint32_t fatCount = boot[16];
  const std::uint32_t rootEntryCount = read16(boot + 17);
  const std::uint32_t totalSectors16 = read16(boot + 19);
  const std::uint8_t media = boot[21];
  const std::uint32_t fatSectors16 = read16(boot + 22);
  const std::uint32_t totalSectors32 = read32(boot + 32);

  if (bytesPerSector != 512 && bytesPerSector != 1024 && bytesPerSector != 2048 &&
      bytesPerSector != 4096) {
    return fail(error,
                "not a FAT boot sector (sector size " + std::to_string(bytesPerSector) + ")");
  }
  if (!isPowerOfTwo(sectorsPerCluster)) {
    return fail(error, "not a FAT boot sector (" + std::to_string(sectorsPerCluster) +
                           " sectors per cluster)");
  }
  if (media != 0xF0 && media < 0xF8) return fail(error, "not a FAT boot sector (media byte)");
  if (reservedSectors == 0) return fail(error, "boot sector gives no reserved sectors");
  if (fatCount == 0) return fail(error, "boot sector gives no FAT");

  const std::uint64_t totalSectors = totalSectors16 != 0 ? totalSectors16 : totalSectors32;
  const std::uint64_t fatSectors = fatSectors16 != 0 ? fatSectors16 : read32(boot + 36);
  if (totalSectors == 0) return fail(error, "boot sector gives a volume of 0 sectors");
  if (fatSectors == 0) return fail(error, "boot sector gives a FAT of 0 sectors");

  const std::uint64_t rootSectors =
      (std::uint64_t{rootEntryCount} * entryBytes + bytesPerSector - 1) / bytesPerSector;
  const std::uint64_t dataSector = reservedSectors + fatCount * fatSectors + rootSectors;
  if (dataSector >= totalSectors) return fail(error, "boot sector leaves no data area");
  const std::uint64_t clusterCount = (totalSectors - dataSector) / sectorsPerCluster;
  if (clusterCount == 0) return fail(error, "boot sector leaves no data cluster");
  const FatType type = fatTypeForClusters(clusterCount);

  std::uint32_t activeFat = 0;
  std::uint32_t rootCluster = 0;
  std::uint64_t fatBytesNeeded = 0;
  const std::uint64_t entries = clusterCount + 2;
  if (type == FatType::Fat32) {
    if (rootEntryCount != 0 || fatSectors16 != 0) {
      return fail(error, "boot sector of a FAT32-sized volume has no FAT32 fields");
    }
    if (clusterCount + 1 > maxFat32Cluster) return fail(error, "too many clusters for FAT32");
    const std::uint16_t extendedFlags = read16(boot + 40);
    if ((extendedFlags & 0x80) != 0) activeFat = extendedFlags & 0x0F;
    if (activeFat >= fatCount) return fail(error, "boot sector names a FAT that does not exist");
    rootCluster = read32(boot + 44);
    if (rootCluster < 2 || rootCluster - 2 >= clusterCount) {
      return fail(error, "root directory cluster out of range");
    }
    fatBytesNeeded = entries * 4;
  } else {
    if (rootEntryCount == 0) return fail(error, "boot sector gives no root directory");
    fatBytesNeeded = type == FatType::Fat12 ? (entries * 3 + 1) / 2 : entries * 2;
  }
  const std::uint64_t fatBytes = fatSectors * bytesPerSector;
  if (fatBytes < fatBytesNeeded) return fail(error, "FAT too small for the volume's clusters");

  const std::uint64_t volumeBytes = totalSectors * bytesPerSector;
  const std::uint64_t dataOffset = dataSector * bytesPerSector;
  if (available < dataOffset) {
    return fail(error, "the image ends inside the FAT or root directory");
  }

  layout = VolumeLayout{};
  layout.volumeOffset = offset;
  layout.readableBytes = std::min(available, volumeBytes);
  layout.bytesPerSector = bytesPerSector;
  layout.sectorsPerCluster = sectorsPerCluster;
  layout.clusterBytes = bytesPerSector * sectorsPerCluster;
  layout.fatOffset = (reservedSectors + activeFat * fatSectors) * bytesPerSector;
  layout.fatBytes = fatBytes;
  layout.rootOffset = (reservedSectors + fatCount * fatSectors) * bytesPerSector;
  layout.rootEntryCount = rootEntryCount;
  layout.rootCluster = rootCluster;
  layout.dataOffset = dataOffset;
  layout.clusterCount = static_cast<std::uint32_t>(clusterCount);
  layout.type = type;
  return true;
}

bool locateVolume(std::span<const std::uint8_t> image, int partition, VolumeLayout& layout,
                  std::string& error) {
  if (partition < 0 || partition > 4) return fail(error, "partition number must be 0 to 4");
  if (image.size() < bootSectorBytes) return fail(error, "the image is shorter than one sector");
  if (partition != 0) {
    if (!hasBootSignature(image)) return fail(error, "the image has no partition table");
    return readPartition(image, partition, layout, error);
  }
  std::string bareReason;
  if (readBootSector(image, 0, 0, layout, bareReason)) return true;
  if (hasBootSignature(image)) {
    for (int number = 1; number <= 4; ++number) {
      const std::uint8_t* entry = image.data() + partitionTableOffset +
                                  partitionEntryBytes * static_cast<std::size_t>(number - 1);
      if (isFatPartitionType(entry[4]) && read32(entry + 8) != 0) {
        return readPartition(image, number, layout, error);
      }
    }
  }
  return fail(error, bareReason);
}

EntryKind decodeEntry(const std::uint8_t* slot, FatType type, DirectoryEntry& entry) {
  if (slot[0] == 0x00) return EntryKind::EndOfDirectory;
  if (slot[0] == 0xE5) return EntryKind::Skipped;
  const std::uint8_t attributes = slot[11];
  // Long-name parts carry the volume-label bit too.
  if ((attributes & attrVolumeLabel) != 0) return EntryKind::Skipped;

  int baseLength = 8;
  while (baseLength > 0 && slot[baseLength - 1] == ' ') --baseLength;
  if (baseLength == 0) return EntryKind::Skipped;
  int extensionLength = 3;
  while (extensionLength > 0 && slot[8 + extensionLength - 1] == ' ') --extensionLength;

  std::size_t out = 0;
  for (int i = 0; i < baseLength; ++i) {
    const char c = static_cast<char>(i == 0 && slot[0] == 0x05 ? 0xE5 : slot[i]);
    entry.name[out++] = foldUpper(c);
  }
  if (extensionLength > 0) {
    entry.name[out++] = '.';
    for (int i = 0; i < extensionLength; ++i) {
      entry.name[out++] = foldUpper(static_cast<char>(slot[8 + i]));
    }
  }
  entry.name[out] = '\0';
  // A separator in a stored name (never written by DOS) would make the name a path of its
  // own, "\" or "/" alone the root: such an entry cannot be named and stays hidden.
  for (std::size_t i = 0; i < out; ++i) {
    if (entry.name[i] == '\\' || entry.name[i] == '/') return EntryKind::Skipped;
  }
  entry.attributes = attributes;
  entry.time = read16(slot + 22);
  entry.date = read16(slot + 24);
  entry.size = read32(slot + 28);
  entry.firstCluster = read16(slot + 26);
  if (type == FatType::Fat32) entry.firstCluster |= std::uint32_t{read16(slot + 20)} << 16;
  return EntryKind::Visible;
}

FatVolume::FatVolume(std::span<const std::uint8_t> image, const VolumeLayout& layout)
    : volume_(image.subspan(layout.volumeOffset, layout.readableBytes)), layout_(layout) {}

DirectoryPlace FatVolume::rootPlace() const {
  if (layout_.type == FatType::Fat32) return DirectoryPlace{false, layout_.rootCluster};
  return DirectoryPlace{true, 0};
}

std::uint32_t FatVolume::fatEntry(std::uint32_t cluster) const {
  // A value no chain follows, for a cluster number beyond the FAT.
  constexpr std::uint32_t reserved = 1;
  const std::uint8_t* fat = volume_.data() + layout_.fatOffset;
  const std::uint64_t n = cluster;
  switch (layout_.type) {
    case FatType::Fat12: {
      const std::uint64_t offset = n + n / 2;
      if (offset + 2 > layout_.fatBytes) return reserved;
      const std::uint32_t pair = read16(fat + offset);
      return (n & 1) != 0 ? pair >> 4 : pair & 0x0FFF;
    }
    case FatType::Fat16:
      if (n * 2 + 2 > layout_.fatBytes) return reserved;
      return read16(fat + n * 2);
    case FatType::Fat32:
      if (n * 4 + 4 > layout_.fatBytes) return reserved;
      return read32(fat + n * 4) & 0x0FFFFFFF;
  }
  return reserved;
}

std::uint32_t FatVolume::nextCluster(std::uint32_t cluster) const {
  const std::uint32_t next = fatEntry(cluster);
  if (!isDataCluster(next)) return 0;
  // A cluster the FAT marks free belongs to no chain: a link to it is damage.
  return fatEntry(next) != 0 ? next : 0;
}

std::uint32_t FatVolume::chainLength(std::uint32_t first) const {
  if (!isDataCluster(first)) return 0;
  // Brent's cycle detection: the hare runs ahead, the tortoise jumps to it at every power of
  // two. A chain without a loop ends at 0 with its length counted.
  std::uint64_t length = 1;
  std::uint64_t power = 1;
  std::uint64_t loopLength = 1;
  std::uint32_t tortoise = first;
  std::uint32_t hare = nextCluster(first);
  while (hare != 0 && hare != tortoise) {
    ++length;
    if (power == loopLength) {
      tortoise = hare;
      power *= 2;
      loopLength = 0;
    }
    hare = nextCluster(hare);
    ++loopLength;
  }
  if (hare == 0) return static_cast<std::uint32_t>(length);
  // A loop of loopLength clusters: two walkers that far apart meet where it begins.
  tortoise = first;
  hare = first;
  for (std::uint64_t i = 0; i < loopLength; ++i) hare = nextCluster(hare);
  std::uint64_t lead = 0;
  while (tortoise != hare) {
    tortoise = nextCluster(tortoise);
    hare = nextCluster(hare);
    ++lead;
  }
  return static_cast<std::uint32_t>(lead + loopLength);
}

std::span<const std::uint8_t> FatVolume::clusterData(std::uint32_t cluster) const {
  if (!isDataCluster(cluster)) return {};
  const std::uint64_t offset =
      layout_.dataOffset + std::uint64_t{cluster - 2} * layout_.clusterBytes;
  if (offset > volume_.size() || volume_.size() - offset < layout_.clusterBytes) return {};
  return volume_.subspan(offset, layout_.clusterBytes);
}

std::span<const std::uint8_t> FatVolume::fixedRootData() const {
  if (layout_.type == FatType::Fat32) return {};
  return volume_.subspan(layout_.rootOffset, std::size_t{layout_.rootEntryCount} * entryBytes);
}

std::uint32_t FatVolume::countFreeClusters() const {
  std::uint32_t free = 0;
  for (std::uint32_t i = 0; i < layout_.clusterCount; ++i) {
    if (fatEntry(i + 2) == 0) ++free;
  }
  return free;
}

DirectoryReader::DirectoryReader(const FatVolume& volume, DirectoryPlace place) : volume_(&volume) {
  if (place.fixedRoot) {
    block_ = volume.fixedRootData();
    ended_ = false;
    return;
  }
  const std::uint32_t length = volume.chainLength(place.firstCluster);
  if (length == 0) return;
  cluster_ = place.firstCluster;
  clustersLeft_ = length - 1;
  block_ = volume.clusterData(cluster_);
  ended_ = block_.empty();
}

const std::uint8_t* DirectoryReader::nextSlot() {
  if (ended_) return nullptr;
  while (block_.size() - position_ < entryBytes) {
    if (clustersLeft_ == 0) {
      ended_ = true;
      return nullptr;
    }
    --clustersLeft_;
    cluster_ = volume_->nextCluster(cluster_);
    block_ = volume_->clusterData(cluster_);
    position_ = 0;
    if (block_.empty()) {
      ended_ = true;
      return nullptr;
    }
  }
  const std::uint8_t* slot = block_.data() + position_;
  position_ += entryBytes;
  return slot;
}

bool DirectoryReader::nextEntry(DirectoryEntry& entry) {
  while (const std::uint8_t* slot = nextSlot()) {
    switch (decodeEntry(slot, volume_->layout().type, entry)) {
      case EntryKind::EndOfDirectory:
        ended_ = true;
        return false;
      case EntryKind::Visible:
        return true;
      case EntryKind::Skipped:
        break;
    }
  }
  return false;
}

}  // namespace kestan::fat
