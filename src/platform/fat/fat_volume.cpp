#include "platform/fat/fat_volume.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "platform/dos_path.h"
#include "platform/image/partition_table.h"

namespace kestan::fat {

namespace {

constexpr std::size_t bootSectorBytes = 512;
using image::read16;
using image::read32;

// What a stored name's byte is: a character names may hold (0), a path separator, or a
// character a DOS name cannot hold: a control byte, 0x7F, a blank, or one of the characters
// that separate names, patterns and lists.
constexpr unsigned separatorKind = 1;
constexpr unsigned replacedKind = 2;
constexpr auto characterKinds = [] {
  std::array<std::uint8_t, 256> kinds{};
  for (int c = 0; c < 0x20; ++c) kinds[c] = replacedKind;
  kinds[0x7F] = replacedKind;
  for (const char* p = " \"*+,.:;<=>?[]|"; *p != '\0'; ++p) {
    kinds[static_cast<unsigned char>(*p)] = replacedKind;
  }
  kinds['\\'] = separatorKind;
  kinds['/'] = separatorKind;
  return kinds;
}();

// Each byte of a stored name as the decoded name shows it: letters folded to upper case.
constexpr auto foldedBytes = [] {
  std::array<char, 256> folded{};
  for (int c = 0; c < 256; ++c) folded[c] = foldUpper(static_cast<char>(c));
  return folded;
}();

// How many of the n bytes at p are left when the blanks at their end are dropped.
int lengthWithoutTrailingBlanks(const std::uint8_t* p, int n) {
  while (n > 0 && p[n - 1] == ' ') --n;
  return n;
}

bool isPowerOfTwo(std::uint32_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

bool fail(std::string& error, std::string reason) {
  error = std::move(reason);
  return false;
}

// The most bytes a directory reader asks for at once.
constexpr std::size_t directoryPieceBytes = 64 * 1024;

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

// Opens the volume of one partition. An MBR counts in the disk's sectors, which are 512 bytes
// on nearly every disk; a disk with larger sectors is recognised by a boot sector whose own
// sector size matches the unit the table is read with.
bool readPartition(const ImageSource& image, const image::PartitionTable& table,
                   const image::PartitionEntry& entry, VolumeLayout& layout, std::string& error) {
  const std::string name = "partition " + std::to_string(entry.number);
  if (entry.empty) return fail(error, name + " is empty");
  if (entry.extended) return fail(error, name + " is an extended partition");
  if (entry.mbrType == 0xEE) {
    return fail(error, name + " holds a GPT that cannot be read (" + table.problem + ")");
  }
  std::string reason;
  if (readBootSector(image, entry.offset, entry.size, layout, reason)) return true;
  if (table.kind == image::TableKind::Mbr) {
    for (std::uint32_t unit : {1024u, 2048u, 4096u}) {
      image::PartitionTable scaled;
      if (!image::readPartitionTable(image, unit, scaled)) break;
      const image::PartitionEntry* same = scaled.find(entry.number);
      std::string ignored;
      if (same != nullptr && !same->empty && !same->extended && same->offset < image.size() &&
          readBootSector(image, same->offset, same->size, layout, ignored) &&
          layout.bytesPerSector == unit) {
        return true;
      }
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
  return readBootSector(MemoryImage(image), offset, limit, layout, error);
}

bool readBootSector(const ImageSource& image, std::uint64_t offset, std::uint64_t limit,
                    VolumeLayout& layout, std::string& error) {
  if (offset >= image.size() || image.size() - offset < bootSectorBytes) {
    return fail(error, "the image ends before the boot sector");
  }
  std::uint64_t available = image.size() - offset;
  if (limit != 0) available = std::min(available, limit);
  std::uint8_t sector[bootSectorBytes];
  if (!readSector(image, offset, sector)) return fail(error, "the boot sector cannot be read");
  const std::uint8_t* boot = sector;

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
  std::uint64_t clusterCount = (totalSectors - dataSector) / sectorsPerCluster;
  if (clusterCount == 0) return fail(error, "boot sector leaves no data cluster");
  const FatType type = chooseFatType(boot, clusterCount, fatSectors * bytesPerSector);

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
  return locateVolume(MemoryImage(image), partition, layout, error);
}

bool locateVolume(const ImageSource& image, int partition, VolumeLayout& layout,
                  std::string& error) {
  if (partition < 0 || partition > image::maxPartitionNumber) {
    return fail(error,
                "partition number must be 0 to " + std::to_string(image::maxPartitionNumber));
  }
  if (image.size() < bootSectorBytes) return fail(error, "the image is shorter than one sector");
  std::uint8_t first[bootSectorBytes];
  if (!readSector(image, 0, first)) return fail(error, "the first sector cannot be read");
  image::PartitionTable table;
  if (partition != 0) {
    if (!image::readPartitionTable(image, bootSectorBytes, table)) {
      return fail(error, "the image has no partition table");
    }
    const image::PartitionEntry* entry = table.find(partition);
    if (entry == nullptr) {
      int used = 0;
      for (const image::PartitionEntry& listed : table.entries) used += listed.empty ? 0 : 1;
      std::string reason = "partition " + std::to_string(partition) + " does not exist (";
      if (used == 0) {
        reason += "the image lists no partitions: a bare volume is named without @N)";
      } else {
        reason += std::string(table.kind == image::TableKind::Gpt ? "the GPT" : "the MBR") +
                  " lists " + std::to_string(used) + (used == 1 ? " partition)" : " partitions)");
      }
      if (!table.problem.empty()) reason += " (" + table.problem + ")";
      return fail(error, reason);
    }
    return readPartition(image, table, *entry, layout, error);
  }
  std::string bareReason;
  if (readBootSector(image, 0, 0, layout, bareReason)) return true;
  if (image::readPartitionTable(image, bootSectorBytes, table)) {
    std::string firstReason;
    for (const image::PartitionEntry& entry : table.entries) {
      if (!entry.typeSaysFat || entry.empty) continue;
      std::string reason;
      if (readPartition(image, table, entry, layout, reason)) return true;
      if (firstReason.empty()) firstReason = reason;
    }
    if (!firstReason.empty()) return fail(error, firstReason);
  }
  return fail(error, bareReason);
}

EntryKind decodeEntry(const std::uint8_t* slot, FatType type, DirectoryEntry& entry) {
  const std::uint8_t first = slot[0];
  if (first == 0x00) return EntryKind::EndOfDirectory;
  if (first == 0xE5) return EntryKind::Skipped;
  const std::uint8_t attributes = slot[11];
  // Long-name parts carry the volume-label bit too.
  if ((attributes & attrVolumeLabel) != 0) return EntryKind::Skipped;

  const int baseLength = lengthWithoutTrailingBlanks(slot, 8);
  if (baseLength == 0) return EntryKind::Skipped;
  const int extensionLength = lengthWithoutTrailingBlanks(slot + 8, 3);

  // The dot entries keep their dots; in every other name a dot is a character to replace.
  const bool dotEntry = first == '.' && extensionLength == 0 &&
                        (baseLength == 1 || (baseLength == 2 && slot[1] == '.'));
  char* const name = entry.name;
  // A first byte 0x05 stands for 0xE5.
  const std::uint8_t lead = first == 0x05 ? 0xE5 : first;
  unsigned kinds = characterKinds[lead];  // the kinds of the name's characters, or-ed together
  name[0] = foldedBytes[lead];
  for (int i = 1; i < baseLength; ++i) {
    kinds |= characterKinds[slot[i]];
    name[i] = foldedBytes[slot[i]];
  }
  std::size_t out = static_cast<std::size_t>(baseLength);
  if (extensionLength > 0) {
    name[out++] = '.';
    for (int i = 0; i < extensionLength; ++i) {
      kinds |= characterKinds[slot[8 + i]];
      name[out++] = foldedBytes[slot[8 + i]];
    }
  }
  name[out] = '\0';
  // A separator in a stored name (never written by DOS) would make the name a path of its
  // own, "\" or "/" alone the root: such an entry cannot be named and stays hidden.
  if ((kinds & separatorKind) != 0) return EntryKind::Skipped;
  entry.replaced = false;
  if ((kinds & replacedKind) != 0 && !dotEntry) {
    const std::size_t dot = extensionLength > 0 ? static_cast<std::size_t>(baseLength) : out;
    for (std::size_t i = 0; i < out; ++i) {
      if (i != dot && characterKinds[static_cast<std::uint8_t>(name[i])] != 0) {
        name[i] = '_';
        entry.replaced = true;
      }
    }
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
    : FatVolume(std::make_shared<MemoryImage>(image), layout) {}

FatVolume::FatVolume(std::shared_ptr<const ImageSource> image, const VolumeLayout& layout,
                     std::size_t cacheBlocks)
    : image_(std::move(image)), layout_(layout) {
  // Only the entries of cluster 0 to the last data cluster are ever consulted.
  const std::uint64_t entries = std::uint64_t{layout_.clusterCount} + 2;
  std::uint64_t used = 0;
  switch (layout_.type) {
    case FatType::Fat12:
      used = (entries * 3 + 1) / 2;
      break;
    case FatType::Fat16:
      used = entries * 2;
      break;
    case FatType::Fat32:
      used = entries * 4;
      break;
  }
  fatUsed_ = std::min(used, layout_.fatBytes);
  const std::span<const std::uint8_t> whole = image_->bytes();
  if (!whole.empty()) {
    // The FAT lies before the data area, which the image is known to reach.
    fat_ = whole.subspan(layout_.volumeOffset + layout_.fatOffset, fatUsed_);
    fatLoaded_ = true;
    return;
  }
  blocks_.resize(std::max<std::size_t>(cacheBlocks, 1));
  const FatBlock* first = fatBlock(0);
  fatLoaded_ = first != nullptr && first->size == std::min<std::uint64_t>(fatUsed_, fatBlockBytes);
}

std::size_t FatVolume::fatCacheBytes() const {
  std::size_t total = 0;
  for (const FatBlock& block : blocks_) {
    if (block.data) total += fatBlockBytes;
  }
  return total;
}

const FatVolume::FatBlock* FatVolume::fatBlock(std::uint64_t number) const {
  ++uses_;
  FatBlock* slot = &blocks_[lastBlock_];
  if (slot->number != number) {
    std::size_t chosen = 0;
    bool found = false;
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      if (blocks_[i].number == number) {
        chosen = i;
        found = true;
        break;
      }
      // An empty slot, or else the one used longest ago.
      if (blocks_[i].lastUse < blocks_[chosen].lastUse) chosen = i;
    }
    slot = &blocks_[chosen];
    lastBlock_ = chosen;
    if (!found) {
      if (!slot->data) slot->data.reset(new std::uint8_t[fatBlockBytes]);
      const std::uint64_t start = number * fatBlockBytes;
      const std::size_t wanted =
          static_cast<std::size_t>(std::min<std::uint64_t>(fatBlockBytes, fatUsed_ - start));
      slot->number = number;
      slot->size = image_->readInto(layout_.volumeOffset + layout_.fatOffset + start, wanted,
                                    slot->data.get());
    }
  }
  slot->lastUse = uses_;
  return slot;
}

bool FatVolume::fatBytes(std::uint64_t offset, std::size_t width, std::uint8_t* out) const {
  if (!fat_.empty()) {
    std::memcpy(out, fat_.data() + offset, width);
    return true;
  }
  if (blocks_.empty()) return false;
  const std::size_t inBlock = static_cast<std::size_t>(offset % fatBlockBytes);
  if (inBlock + width > fatBlockBytes) {
    // A FAT12 entry across two blocks.
    for (std::size_t i = 0; i < width; ++i) {
      if (!fatBytes(offset + i, 1, out + i)) return false;
    }
    return true;
  }
  const FatBlock* block = fatBlock(offset / fatBlockBytes);
  if (block->size < inBlock + width) return false;
  std::memcpy(out, block->data.get() + inBlock, width);
  return true;
}

std::span<const std::uint8_t> FatVolume::read(std::uint64_t offset, std::size_t count,
                                              ReadBuffer& buffer) const {
  if (offset >= layout_.readableBytes) return {};
  const std::uint64_t allowed = std::min<std::uint64_t>(count, layout_.readableBytes - offset);
  return image_->read(layout_.volumeOffset + offset, static_cast<std::size_t>(allowed), buffer);
}

DirectoryPlace FatVolume::rootPlace() const {
  if (layout_.type == FatType::Fat32) return DirectoryPlace{false, layout_.rootCluster};
  return DirectoryPlace{true, 0};
}

std::uint32_t FatVolume::fatEntry(std::uint32_t cluster) const {
  // A value no chain follows, for a cluster number beyond the FAT or a FAT that cannot be read.
  constexpr std::uint32_t reserved = 1;
  const std::uint64_t n = cluster;
  std::uint8_t raw[4];
  switch (layout_.type) {
    case FatType::Fat12: {
      const std::uint64_t offset = n + n / 2;
      if (offset + 2 > fatUsed_ || !fatBytes(offset, 2, raw)) return reserved;
      const std::uint32_t pair = read16(raw);
      return (n & 1) != 0 ? pair >> 4 : pair & 0x0FFF;
    }
    case FatType::Fat16:
      if (n * 2 + 2 > fatUsed_ || !fatBytes(n * 2, 2, raw)) return reserved;
      return read16(raw);
    case FatType::Fat32:
      if (n * 4 + 4 > fatUsed_ || !fatBytes(n * 4, 4, raw)) return reserved;
      return read32(raw) & 0x0FFFFFFF;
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

bool FatVolume::clusterInImage(std::uint32_t cluster) const {
  if (!isDataCluster(cluster)) return false;
  const std::uint64_t offset = clusterOffset(cluster);
  return offset <= layout_.readableBytes && layout_.readableBytes - offset >= layout_.clusterBytes;
}

std::uint32_t FatVolume::countFreeClusters() const {
  // The entries of clusters 2 to the last, in pieces that hold whole entries (FAT12: whole
  // pairs of entries, three bytes each); entries the FAT is too short to hold, or that
  // cannot be read, are not free.
  const std::uint64_t last = std::uint64_t{layout_.clusterCount} + 2;
  std::size_t entriesPerUnit = 1;
  std::size_t unitBytes = 4;
  if (layout_.type == FatType::Fat16) unitBytes = 2;
  if (layout_.type == FatType::Fat12) {
    entriesPerUnit = 2;
    unitBytes = 3;
  }
  const std::size_t pieceBytes = fatBlockBytes / 4 * unitBytes;  // a multiple of the unit
  const std::uint64_t fatStart = layout_.volumeOffset + layout_.fatOffset;
  ReadBuffer buffer;
  std::uint32_t free = 0;
  for (std::uint64_t start = 0; start < fatUsed_; start += pieceBytes) {
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(pieceBytes, fatUsed_ - start));
    const std::span<const std::uint8_t> piece = image_->read(fatStart + start, wanted, buffer);
    const std::uint64_t firstEntry = start / unitBytes * entriesPerUnit;
    const std::uint8_t* p = piece.data();
    if (layout_.type == FatType::Fat32) {
      const std::size_t count = piece.size() / 4;
      const std::uint64_t from = std::max<std::uint64_t>(firstEntry, 2);
      const std::uint64_t to = std::min<std::uint64_t>(firstEntry + count, last);
      for (std::uint64_t n = from; n < to; ++n) {
        if ((read32(p + (n - firstEntry) * 4) & 0x0FFFFFFF) == 0) ++free;
      }
    } else if (layout_.type == FatType::Fat16) {
      const std::size_t count = piece.size() / 2;
      const std::uint64_t from = std::max<std::uint64_t>(firstEntry, 2);
      const std::uint64_t to = std::min<std::uint64_t>(firstEntry + count, last);
      for (std::uint64_t n = from; n < to; ++n) {
        if (read16(p + (n - firstEntry) * 2) == 0) ++free;
      }
    } else {
      // Each three bytes hold two entries; a last single entry takes two bytes.
      for (std::size_t at = 0; at + 2 <= piece.size(); at += 3) {
        const std::uint64_t n = firstEntry + at / 3 * 2;
        const std::uint32_t low = p[at] | ((p[at + 1] & 0x0F) << 8);
        if (n >= 2 && n < last && low == 0) ++free;
        if (at + 3 <= piece.size()) {
          const std::uint32_t high = (p[at + 1] >> 4) | (p[at + 2] << 4);
          if (n + 1 >= 2 && n + 1 < last && high == 0) ++free;
        }
      }
    }
    if (piece.size() < wanted) break;
  }
  return free;
}

DirectoryReader::DirectoryReader(const FatVolume& volume, DirectoryPlace place)
    : volume_(&volume), place_(place) {
  start();
}

void DirectoryReader::start() {
  const FatVolume& volume = *volume_;
  if (place_.fixedRoot) {
    if (volume.layout().type == FatType::Fat32) return;
    cursor_.rootOffset = volume.layout().rootOffset;
    cursor_.rootLeft = std::uint64_t{volume.layout().rootEntryCount} * entryBytes;
  } else {
    const std::uint32_t length = volume.chainLength(place_.firstCluster);
    if (length == 0) return;
    cursor_.cluster = place_.firstCluster;
    cursor_.clustersLeft = length;
  }
  cursor_.lastPiece = false;
  ended_ = !fill();
  afterFirst_ = cursor_;
  firstBlock_ = block_;
}

DirectoryReader::DirectoryReader(const FatVolume& volume, DirectoryPlace place,
                                 DirectoryListing listing)
    : volume_(&volume), place_(place), given_(std::move(listing)) {
  block_ = std::span<const std::uint8_t>(given_.slots)
               .first(given_.slots.size() - given_.slots.size() % entryBytes);
  pieces_ = 1;
  ended_ = block_.empty();
  afterFirst_ = cursor_;  // lastPiece: nothing more to read
  firstBlock_ = block_;
}

DirectoryReader::DirectoryReader(const FatVolume& volume, DirectoryPlace place, ReadBuffer buffer)
    : DirectoryReader() {
  buffer_ = std::move(buffer);
  volume_ = &volume;
  place_ = place;
  start();
}

bool DirectoryReader::fill() {
  if (cursor_.lastPiece) return false;
  ++pieces_;
  block_ = {};
  position_ = 0;
  const VolumeLayout& layout = volume_->layout();
  std::size_t unit = entryBytes;  // what a short read is cut down to
  std::span<const std::uint8_t> got;
  std::size_t wanted = 0;
  if (place_.fixedRoot) {
    wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(cursor_.rootLeft, directoryPieceBytes));
    if (wanted == 0) {
      cursor_.lastPiece = true;
      return false;
    }
    got = volume_->read(cursor_.rootOffset, wanted, buffer_);
    cursor_.rootOffset += wanted;
    cursor_.rootLeft -= wanted;
    if (cursor_.rootLeft == 0) cursor_.lastPiece = true;
  } else {
    if (cursor_.clustersLeft == 0 || !volume_->clusterInImage(cursor_.cluster)) {
      cursor_.lastPiece = true;
      return false;
    }
    const std::uint32_t first = cursor_.cluster;
    if (layout.clusterBytes > directoryPieceBytes) {
      // A cluster larger than one piece is read in several.
      wanted = std::min<std::size_t>(layout.clusterBytes - cursor_.inCluster, directoryPieceBytes);
      got = volume_->read(volume_->clusterOffset(first) + cursor_.inCluster, wanted, buffer_);
      cursor_.inCluster += static_cast<std::uint32_t>(wanted);
      if (cursor_.inCluster == layout.clusterBytes) {
        cursor_.inCluster = 0;
        --cursor_.clustersLeft;
        cursor_.cluster = cursor_.clustersLeft != 0 ? volume_->nextCluster(first) : 0;
      }
    } else {
      // A run of adjacent clusters, as many as one piece holds.
      unit = layout.clusterBytes;
      const std::uint32_t most =
          std::min<std::uint32_t>(cursor_.clustersLeft, directoryPieceBytes / layout.clusterBytes);
      std::uint32_t count = 1;
      std::uint32_t last = first;
      std::uint32_t next = cursor_.clustersLeft > 1 ? volume_->nextCluster(last) : 0;
      while (count < most && next == last + 1 && volume_->clusterInImage(next)) {
        last = next;
        ++count;
        next = count < cursor_.clustersLeft ? volume_->nextCluster(last) : 0;
      }
      wanted = std::size_t{count} * layout.clusterBytes;
      got = volume_->read(volume_->clusterOffset(first), wanted, buffer_);
      cursor_.clustersLeft -= count;
      cursor_.cluster = next;
    }
    if (cursor_.clustersLeft == 0) cursor_.lastPiece = true;
  }
  if (got.size() < wanted) {
    // A short read ends the directory where it stopped, as damage would.
    cursor_.lastPiece = true;
    got = got.first(got.size() - got.size() % unit);
  }
  block_ = got;
  return !block_.empty();
}

void DirectoryReader::rewind() {
  if (volume_ == nullptr) return;
  if (pieces_ > 1) {
    *this = DirectoryReader(*volume_, place_);
    return;
  }
  cursor_ = afterFirst_;
  block_ = firstBlock_;
  position_ = 0;
  ended_ = block_.empty();
}

bool DirectoryReader::haveSlot() {
  if (ended_) return false;
  while (block_.size() - position_ < entryBytes) {
    if (!fill()) {
      ended_ = true;
      return false;
    }
  }
  return true;
}

const std::uint8_t* DirectoryReader::nextSlot() {
  if (!haveSlot()) return nullptr;
  const std::uint8_t* slot = block_.data() + position_;
  position_ += entryBytes;
  return slot;
}

DirectoryListing DirectoryReader::takeListing() {
  DirectoryListing listing = std::move(given_);
  *this = DirectoryReader();
  return listing;
}

ReadBuffer DirectoryReader::takeBuffer() {
  ReadBuffer buffer = std::move(buffer_);
  *this = DirectoryReader();
  return buffer;
}

const std::uint8_t* DirectoryReader::nextSlots(std::size_t& count) {
  count = 0;
  if (!haveSlot()) return nullptr;
  const std::uint8_t* slots = block_.data() + position_;
  count = (block_.size() - position_) / entryBytes;
  position_ += count * entryBytes;
  return slots;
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
