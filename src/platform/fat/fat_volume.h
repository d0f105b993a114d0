// The FAT of one volume and the bytes of the volume: cluster chains followed through the FAT,
// held where it lies for an image in memory or read a block at a time into a small cache for
// an image read from a file. Nothing here writes to the image, and nothing reads outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/fat/boot_sector.h"
#include "platform/fat/directory_entry.h"

namespace kestan::fat {

class FatVolume {
 public:
  // layout must come from readBootSector for the same image. When the image is
  // in memory its FAT is used where it lies; otherwise the FAT is read as chains are followed,
  // a block of it at a time into a small cache (at most fatCacheBlocks blocks of
  // fatBlockBytes, or cacheBlocks when given), whatever the size of the volume. Only the first
  // block is read here.
  FatVolume(std::shared_ptr<const ImageSource> image, const VolumeLayout& layout,
            std::size_t cacheBlocks = fatCacheBlocks);
  // An image in memory, which must outlive the volume.
  FatVolume(std::span<const std::uint8_t> image, const VolumeLayout& layout);
  // The held FAT may point into the volume's own copy: a move keeps it valid, a copy would not.
  FatVolume(FatVolume&&) = default;
  FatVolume& operator=(FatVolume&&) = default;
  FatVolume(const FatVolume&) = delete;
  FatVolume& operator=(const FatVolume&) = delete;

  const VolumeLayout& layout() const { return layout_; }
  const std::shared_ptr<const ImageSource>& image() const { return image_; }
  // Whether the start of the FAT could be read (always so for an image in memory). A block
  // that cannot be read later ends the chains that lead into it, as damage would.
  bool fatLoaded() const { return fatLoaded_; }
  // The memory the FAT cache holds now, and the most it ever holds.
  std::size_t fatCacheBytes() const;
  static constexpr std::size_t fatBlockBytes = 64 * 1024;
  static constexpr std::size_t fatCacheBlocks = 32;

  bool isDataCluster(std::uint32_t cluster) const {
    return cluster >= 2 && cluster - 2 < layout_.clusterCount;
  }
  DirectoryPlace rootPlace() const;

  // The FAT's value for cluster (FAT32: its low 28 bits).
  std::uint32_t fatEntry(std::uint32_t cluster) const;
  // The cluster that follows cluster in its chain, or 0 when the chain ends there: at an end
  // mark, or at damage (a free, reserved or bad value, a number outside the data clusters, or
  // a link to a cluster that the FAT marks free).
  std::uint32_t nextCluster(std::uint32_t cluster) const;
  // How many clusters the chain from first holds before it ends or comes back to a cluster it
  // has passed (a loop is cut where it closes). 0 when first is not a data cluster. Runs in
  // constant memory.
  std::uint32_t chainLength(std::uint32_t first) const;
  // Whether the whole of a data cluster lies within the image.
  bool clusterInImage(std::uint32_t cluster) const;
  // The volume offset of a data cluster.
  std::uint64_t clusterOffset(std::uint32_t cluster) const {
    return layout_.dataOffset + std::uint64_t{cluster - 2} * layout_.clusterBytes;
  }
  // Up to count bytes of the volume from offset (from its boot sector), cut at the end of
  // what the image holds of the volume and where reading fails.
  std::span<const std::uint8_t> read(std::uint64_t offset, std::size_t count,
                                     ReadBuffer& buffer) const;
  // Hints the image that count bytes of the volume from offset will be read soon (nothing for
  // an image in memory); what reads return stays the same.
  void willNeed(std::uint64_t offset, std::uint64_t count) const;
  // Data clusters whose FAT value is 0. Reads the FAT from start to end, a piece at a time,
  // past the cache, so it may run on another thread beside the volume's other const members.
  // stopped, when given, is asked before each piece: true ends the count there (what it
  // gives then is short).
  std::uint32_t countFreeClusters(const std::function<bool()>& stopped = {}) const;

 private:
  // One cached block of the FAT.
  struct FatBlock {
    std::uint64_t number = UINT64_MAX;  // offset / fatBlockBytes; none yet
    std::uint64_t lastUse = 0;
    std::size_t size = 0;  // bytes read: short at the FAT's end or where reading failed
    std::unique_ptr<std::uint8_t[]> data;
  };
  // Copies width bytes of the FAT from offset (within fatUsed_) to out; false where the FAT
  // cannot be read.
  bool fatBytes(std::uint64_t offset, std::size_t width, std::uint8_t* out) const;
  const FatBlock* fatBlock(std::uint64_t number) const;

  std::shared_ptr<const ImageSource> image_;
  VolumeLayout layout_;
  std::uint64_t fatUsed_ = 0;          // bytes of the FAT that cluster 0 to the last one use
  std::span<const std::uint8_t> fat_;  // those bytes, when the image is in memory
  bool fatLoaded_ = false;
  mutable std::vector<FatBlock> blocks_;
  mutable std::size_t lastBlock_ = 0;  // the slot used last
  mutable std::uint64_t uses_ = 0;
};

}  // namespace kestan::fat
