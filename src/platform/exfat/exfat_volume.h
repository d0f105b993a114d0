// Reading an exFAT volume: its boot region (checked by its checksum, the backup region used when
// the main one fails), the FAT where a file's clusters are chained and the contiguous runs where
// they are not, the allocation bitmap, the up-case table, and the entry sets of a directory
// (a file entry, its stream extension and its name entries, each set checked by its checksum).
// Nothing here writes to the image, and no read reaches outside the volume's part of it. Damage
// is never repaired or guessed around: what cannot be read comes back as a one-line reason.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/image/image_source.h"

namespace kestan::exfat {

using image::ImageSource;
using image::ReadBuffer;

// Size of one directory entry.
inline constexpr std::size_t entryBytes = 32;
// The most a directory may hold (exFAT allows 256 MiB): a longer one is damage.
inline constexpr std::uint64_t maxDirectoryBytes = 256ull * 1024 * 1024;

// The checked layout of one volume. Offsets are in bytes from the volume's first sector.
struct ExfatLayout {
  std::uint64_t volumeOffset = 0;  // where the volume lies in the image
  // Bytes of the volume that the image holds from volumeOffset: the volume's own length, cut at
  // the end of the image and at the end of its partition.
  std::uint64_t readableBytes = 0;
  std::uint32_t bytesPerSector = 0;
  std::uint32_t sectorsPerCluster = 0;
  std::uint32_t clusterBytes = 0;
  std::uint64_t fatOffset = 0;     // the FAT in use
  std::uint64_t heapOffset = 0;    // cluster 2
  std::uint32_t clusterCount = 0;  // data clusters, numbered 2 to clusterCount + 1
  std::uint32_t rootCluster = 0;
  bool secondFatActive = false;   // the volume has two FATs and bitmaps and uses the second
  bool usedBackupRegion = false;  // the main boot region failed its checks
};

// Whether the sector at offset names its file system exFAT ("EXFAT   " after the jump). Reads
// one sector; says nothing of whether the rest of the boot region is sound.
bool isExfatVolume(const ImageSource& image, std::uint64_t offset);

// Checks the boot region at offset (the main one, then its backup 12 sectors on) and fills
// layout. limit is the most bytes from offset that belong to the volume (its partition's size),
// or 0 for the rest of the image. Returns false with a one-line reason when neither region is a
// sound exFAT boot region.
bool readBootRegion(const ImageSource& image, std::uint64_t offset, std::uint64_t limit,
                    ExfatLayout& layout, std::string& error);

// The checksum of a boot region's first 11 sectors (sector holds them, 11 * bytesPerSector
// bytes), the volume-flags and percent-in-use bytes left out.
std::uint32_t bootChecksum(const std::uint8_t* sectors, std::uint32_t bytesPerSector);
// The checksum of an entry set (count entries of 32 bytes), the checksum field itself left out.
std::uint16_t entrySetChecksum(const std::uint8_t* entries, std::size_t count);

// Whether every entry set of sets (as readDirectory leaves them unchecked) matches its checksum.
bool entrySetsSound(const std::vector<std::uint8_t>& sets);

// Where a directory's or file's clusters lie.
struct Extent {
  std::uint32_t firstCluster = 0;
  std::uint64_t dataLength = 0;  // bytes; 0 with chained for the root (its length is its chain's)
  bool noFatChain = false;       // the clusters follow one another and the FAT is not used
};

// One entry of a directory as a search sees it.
struct DirectoryItem {
  // The stored name, in UTF-8, at nameOffset in the directory's name text.
  std::uint32_t nameOffset = 0;
  std::uint16_t nameLength = 0;
  std::uint8_t attributes = 0;
  std::uint8_t tenMs = 0;      // 10 ms steps (0-199) beyond time
  std::uint8_t utcOffset = 0;  // bit 7: valid; bits 0-6: signed 15-minute steps
  std::uint16_t date = 0;      // last modified, on the clock of the stored offset
  std::uint16_t time = 0;
  std::uint64_t validDataLength = 0;
  Extent extent;
};

// The entries of one directory, in their order, and the text of their names.
struct DirectoryContents {
  std::vector<DirectoryItem> items;
  std::string names;
  std::string_view nameOf(const DirectoryItem& item) const {
    return std::string_view(names).substr(item.nameOffset, item.nameLength);
  }
};

class ExfatVolume {
 public:
  // layout must come from readBootRegion for the same image. Nothing is read before open.
  ExfatVolume(std::shared_ptr<const ImageSource> image, const ExfatLayout& layout);
  ExfatVolume(ExfatVolume&&) = default;
  ExfatVolume& operator=(ExfatVolume&&) = default;

  // Reads the root directory and from it the allocation bitmap's and the up-case table's
  // places, and loads and checks the up-case table. false with a reason when one of them is
  // missing or damaged.
  bool open(std::string& error);

  // A volume over the same image, opened as this one is (its up-case table shared, which
  // nothing changes once open), with caches and buffers of its own: for another thread.
  ExfatVolume sibling() const;

  const ExfatLayout& layout() const { return layout_; }
  const std::shared_ptr<const ImageSource>& image() const { return image_; }

  bool isDataCluster(std::uint64_t cluster) const {
    return cluster >= 2 && cluster - 2 < layout_.clusterCount;
  }

  // The clusters of extent as runs of consecutive clusters (first, count) in chain order:
  // ceil(dataLength / clusterBytes) of them, or for the root as many as its chain holds. false
  // with a reason when a cluster lies outside the volume, the chain ends early, leads to a free
  // or bad cluster, comes back to a cluster it has passed, or outgrows maxBytes.
  bool clusterRuns(const Extent& extent, std::uint64_t maxBytes,
                   std::vector<std::pair<std::uint32_t, std::uint32_t>>& runs,
                   std::string& error) const;

  // Reads every entry of the directory at extent into items, in their order: file entry sets
  // only (the bitmap, up-case and label entries and benign entries are passed over). false
  // with a reason when the directory's clusters cannot be read or an entry set is damaged.
  // With uncheckedSets, the sets' checksums are left unchecked and the bytes of every file
  // entry set read are put there instead, one after another, for entrySetsSound: what it
  // finds sound is what a read with the checksums checked gives.
  bool readDirectory(const Extent& extent, DirectoryContents& contents, std::string& error,
                     std::vector<std::uint8_t>* uncheckedSets = nullptr) const;

  // Reads the clusters from first on (count of them, as many as the volume holds) in one read
  // and keeps them in slot (0 to heldSlots - 1), for the directories that lie in them:
  // readDirectory takes their bytes from there rather than reading them again. A walk holds
  // the clusters of a directory's subdirectories, which a volume mostly keeps side by side, so
  // that one read serves them all. What a slot holds stays good until it is given others (the
  // image never changes); count 0 empties it.
  static constexpr std::size_t heldSlots = 16;
  static constexpr std::uint32_t mostHeldBytes = 1024 * 1024;
  void holdClusters(std::size_t slot, std::uint32_t first, std::uint32_t count) const;

  // The clusters the bitmap marks free, counted once. false when the bitmap cannot be read.
  bool freeClusters(std::uint64_t& count) const;
  // Clusters of the root directory, the bitmap and the up-case table: the volume's own
  // structures, which no walk counts.
  std::uint64_t systemClusters() const { return systemClusters_; }

  // The up-case form of one UTF-16 code unit.
  char16_t upcase(char16_t unit) const { return upcase_[unit]; }
  // Whether a and b (UTF-8) are the same name but for case, by the volume's up-case table.
  bool sameName(std::string_view a, std::string_view b) const;

 private:
  // The FAT's value for cluster; false when that part of the FAT cannot be read.
  bool fatEntry(std::uint32_t cluster, std::uint32_t& value) const;
  // Reads the bytes of extent (at most maxBytes) into buffer; out holds them (or the held
  // clusters do, until the next holdClusters).
  bool readExtent(const Extent& extent, std::uint64_t maxBytes, ReadBuffer& buffer,
                  std::span<const std::uint8_t>& out, std::string& error) const;
  // readDirectory's work on the directory's bytes. checkInEights: the sets' checksums checked
  // eight sets at a time, a damaged one found without its place or the damage that a check of
  // each set in its turn would meet first (the bytes are then decoded again so).
  bool decodeSets(std::span<const std::uint8_t> bytes, DirectoryContents& contents,
                  std::string& error, std::vector<std::uint8_t>* uncheckedSets,
                  bool checkInEights) const;
  bool loadUpcase(const Extent& extent, std::uint32_t checksum, std::string& error);

  std::shared_ptr<const ImageSource> image_;
  ExfatLayout layout_;
  Extent bitmap_;
  std::uint64_t systemClusters_ = 0;
  std::shared_ptr<const std::array<char16_t, 65536>> upcase_storage_;
  const char16_t* upcase_ = nullptr;
  // The up-case forms of the ASCII units, 0x100 for those a name may not hold.
  std::array<std::uint16_t, 128> asciiUp_{};

  // A few blocks of the FAT, read as chains are followed. The volume is used by one thread at a
  // time (its drive's caller, or the read-ahead helper for its sibling), which alone touches
  // these.
  struct FatBlock {
    std::uint64_t number = UINT64_MAX;
    std::uint64_t lastUse = 0;
    std::size_t size = 0;
    std::vector<std::uint8_t> data;
  };
  static constexpr std::size_t fatBlockBytes = 64 * 1024;
  static constexpr std::size_t fatCacheBlocks = 8;
  mutable std::vector<FatBlock> fatBlocks_;
  mutable ReadBuffer directoryBuffer_;                                 // the directory read last
  mutable std::vector<std::pair<std::uint32_t, std::uint32_t>> runs_;  // its clusters
  // The clusters held (holdClusters), slot by slot.
  struct Held {
    std::uint32_t first = 0;
    std::uint32_t count = 0;  // read whole
    ReadBuffer buffer;
    const std::uint8_t* bytes = nullptr;  // in buffer
  };
  mutable std::vector<Held> held_;
  mutable std::uint64_t fatUses_ = 0;
};

}  // namespace kestan::exfat
