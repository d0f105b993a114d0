#include "platform/fat/fat_volume.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kestan::fat {

namespace {

using image::read16;
using image::read32;

}  // namespace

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
  // Chains are followed through the FAT again and again: an image that inflates it keeps it.
  image_->willReread(layout_.volumeOffset + layout_.fatOffset, fatUsed_);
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

void FatVolume::willNeed(std::uint64_t offset, std::uint64_t count) const {
  if (offset >= layout_.readableBytes || image_->bytes().size() != 0) return;
  image_->willNeed(layout_.volumeOffset + offset,
                   std::min<std::uint64_t>(count, layout_.readableBytes - offset));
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

std::uint32_t FatVolume::countFreeClusters(const std::function<bool()>& stopped) const {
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
    if (stopped && stopped()) break;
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

}  // namespace kestan::fat
