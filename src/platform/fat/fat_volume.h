// Reading a FAT12, FAT16 or FAT32 volume: finding the volume in an image (a bare volume or a
// partition), checking its boot sector, following cluster chains through the FAT and
// decoding directory entries. The image is held in memory or read from a file piece by piece
// into small buffers; the FAT too, a block at a time into a small cache. Nothing here writes to the
// image, and nothing reads outside it: every offset is checked against the end of the image before
// it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/dos_services.h"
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

// Finds the volume: partition 0 takes a bare volume (a boot sector at offset 0) or else the
// first partition whose type says FAT and that holds a usable volume; partition 1 to
// image::maxPartitionNumber takes that partition (see platform/image/partition_table.h for the
// numbering), whatever its type says.
bool locateVolume(const ImageSource& image, int partition, VolumeLayout& layout,
                  std::string& error);
bool locateVolume(std::span<const std::uint8_t> image, int partition, VolumeLayout& layout,
                  std::string& error);

// Where a directory's entries lie: the fixed root of FAT12/16, or a chain of clusters.
struct DirectoryPlace {
  bool fixedRoot = false;
  std::uint32_t firstCluster = 0;
  bool operator==(const DirectoryPlace&) const = default;
};

// One directory entry as a search sees it: the 8.3 name in its dotted form.
struct DirectoryEntry {
  char name[nameSlotSize] = {};
  std::uint8_t attributes = 0;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::uint32_t size = 0;
  std::uint32_t firstCluster = 0;
  // The stored name held characters that names may not hold, now "_" (see decodeEntry).
  bool replaced = false;
};

enum class EntryKind {
  EndOfDirectory,  // a never-used slot: no entry follows
  Skipped,         // deleted, long-name part, volume label, a blank name, or a name holding a
                   // path separator
  Visible,
};

// Decodes the 32-byte slot. Names are "NAME.EXT" with the blanks dropped and letters folded
// to upper case; a first byte 0x05 stands for 0xE5. A character that a DOS name cannot hold
// (a control byte, 0x7F, a blank inside the name, " * + , . : ; < = > ? [ ] |) is shown as "_",
// so that no name can break a line, drive a terminal or read as a pattern or a list, and
// replaced is set: the drive makes such a name unique in its directory. The high half of the
// first cluster is read on FAT32 only.
EntryKind decodeEntry(const std::uint8_t* slot, FatType type, DirectoryEntry& entry);

class FatVolume {
 public:
  // layout must come from locateVolume or readBootSector for the same image. When the image is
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
  // Data clusters whose FAT value is 0. Reads the FAT from start to end, a piece at a time,
  // past the cache.
  std::uint32_t countFreeClusters() const;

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

// The slots of one directory as read already, up to and with the first never-used one.
struct DirectoryListing {
  std::vector<std::uint8_t> slots;
  std::size_t bytes() const { return slots.capacity(); }
};

// Reads the entry slots of one directory in order, in one pass: the fixed root's slots, or
// the clusters of a chain as far as chainLength allows, stopping at the first cluster that
// lies beyond the image or cannot be read. Adjacent clusters are read together, a few at a
// time, into a buffer the reader owns.
class DirectoryReader {
 public:
  DirectoryReader() = default;
  DirectoryReader(const FatVolume& volume, DirectoryPlace place);
  // A reader of place that was read already (by a reader of the same place): it hands out the
  // listing's slots, in order, and reads nothing.
  DirectoryReader(const FatVolume& volume, DirectoryPlace place, DirectoryListing listing);
  // A reader that reads into buffer (from an earlier reader), so that its memory is reused.
  DirectoryReader(const FatVolume& volume, DirectoryPlace place, ReadBuffer buffer);

  DirectoryPlace place() const { return place_; }
  // The next slot's 32 bytes, or nullptr when the directory's storage is used up.
  const std::uint8_t* nextSlot();
  // The next visible entry; false at the end of the directory (its first never-used slot or
  // the end of its storage).
  bool nextEntry(DirectoryEntry& entry);
  // Starts again from the first slot, reading nothing again while the first piece read is
  // still held.
  void rewind();
  // The listing given to the reader, or the buffer it read into, for reuse; the reader is
  // empty afterwards.
  DirectoryListing takeListing();
  ReadBuffer takeBuffer();
  // The slots of the piece read last that nextSlot has not handed out yet (count of them), all
  // handed out with this call; nullptr when the directory's storage is used up.
  const std::uint8_t* nextSlots(std::size_t& count);

 private:
  // Where the reading stands in the directory's storage.
  struct Cursor {
    std::uint64_t rootOffset = 0;    // fixed root: the next byte to read
    std::uint64_t rootLeft = 0;      // fixed root: the bytes still to read
    std::uint32_t cluster = 0;       // chain: the next cluster to read
    std::uint32_t clustersLeft = 0;  // chain: clusters still to read, cluster among them
    std::uint32_t inCluster = 0;     // chain: bytes of cluster already read
    bool lastPiece = true;           // nothing is to be read after the piece held
  };
  // Sets the cursor at the start of place_ and reads the first piece.
  void start();
  // Reads the next piece of storage into block_; false when none is left.
  bool fill();
  // Whether a whole slot is left at position_, reading further pieces as needed.
  bool haveSlot();

  const FatVolume* volume_ = nullptr;
  DirectoryPlace place_;
  ReadBuffer buffer_;
  DirectoryListing given_;  // what a reader was given instead of reading
  std::span<const std::uint8_t> block_;
  std::size_t position_ = 0;
  Cursor cursor_;
  Cursor afterFirst_;  // the cursor just after the first piece was read
  std::span<const std::uint8_t> firstBlock_;
  int pieces_ = 0;  // pieces read so far
  bool ended_ = true;
};

}  // namespace kestan::fat
