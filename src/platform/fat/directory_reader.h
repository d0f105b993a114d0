// Reading the entry slots of one FAT directory in order: the fixed root, or the clusters of a
// chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/fat/directory_entry.h"
#include "platform/fat/fat_volume.h"
#include "platform/fat/long_names.h"

namespace kestan::fat {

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
  // The same, with the long-name slots before the entry gathered into names: the entry's own
  // slot (valid until the next read), or nullptr at the end.
  const std::uint8_t* nextEntry(DirectoryEntry& entry, LongNameCollector& names);
  // Starts again from the first slot, reading nothing again while the first piece read is
  // still held.
  void rewind();
  // The listing given to the reader, or the buffer it read into, for reuse; the reader is
  // empty afterwards.
  DirectoryListing takeListing();
  ReadBuffer takeBuffer();
  // Both at once: the listing given to the reader and the buffer it read into.
  void release(DirectoryListing& listing, ReadBuffer& buffer);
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
  // The next piece of the fixed root, or of the chain: how many bytes were wanted (and the
  // unit a short read is cut down to) and what was read; false when none is left.
  bool readRootPiece(std::size_t& wanted, std::span<const std::uint8_t>& got);
  bool readChainPiece(std::size_t& wanted, std::size_t& unit, std::span<const std::uint8_t>& got);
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
