/*
 * Turns a directory's storage into a stream of fixed-size slots and decoded entries. Data flows
 * from the volume through fill into block_, and haveSlot refills that block once position_ reaches
 * its end, so the slot and entry calls share one position. cursor_ tells where the next read
 * starts, while ended_ latches the end of the directory. Pointers handed out lead into block_, so
 * a later refill may invalidate them.
 */
#include "platform/fat/directory_reader.h"

#include <algorithm>
#include <utility>

namespace kestan::fat {

namespace {

// The most bytes a directory reader asks for at once.
constexpr std::size_t directoryPieceBytes = 64 * 1024;

}  // namespace

DirectoryReader::DirectoryReader(const FatVolume& volume, DirectoryPlace place)
    : volume_(&volume), place_(place) {
  start();
}

void DirectoryReader::start() {
  const FatVolume& volume = *volume_;
  if (place_.fixedRoot) {
    // FAT32 keeps its root in a cluster chain. Returning here leaves the defaults, ended_ and
    // lastPiece both true, so the reader counts as empty.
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
  // Saved after the read, so rewind can reuse the held piece and carry on with the second one.
  afterFirst_ = cursor_;
  firstBlock_ = block_;
}

DirectoryReader::DirectoryReader(const FatVolume& volume, DirectoryPlace place,
                                 DirectoryListing listing)
    : volume_(&volume), place_(place), given_(std::move(listing)) {
  // A trailing partial slot is cut off: 100 bytes give 96, three slots of 32.
  block_ = std::span<const std::uint8_t>(given_.slots)
               .first(given_.slots.size() - given_.slots.size() % entryBytes);
  // Counting the listing as one piece makes rewind return to firstBlock_ instead of reading the
  // volume.
  pieces_ = 1;
  ended_ = block_.empty();
  afterFirst_ = cursor_;  // lastPiece: nothing more to read
  firstBlock_ = block_;
}

DirectoryReader::DirectoryReader(const FatVolume& volume, DirectoryPlace place, ReadBuffer buffer)
    : DirectoryReader() {
  // The buffer must be in place before start, which already reads the first piece into it.
  buffer_ = std::move(buffer);
  volume_ = &volume;
  place_ = place;
  start();
}

bool DirectoryReader::fill() {
  if (cursor_.lastPiece) return false;
  // Counted before the read, even one that fails, because buffer_ may be overwritten from here on
  // and rewind must then not trust firstBlock_.
  ++pieces_;
  block_ = {};
  position_ = 0;
  std::size_t unit = entryBytes;  // what a short read is cut down to
  std::size_t wanted = 0;
  std::span<const std::uint8_t> got;
  if (!(place_.fixedRoot ? readRootPiece(wanted, got) : readChainPiece(wanted, unit, got))) {
    cursor_.lastPiece = true;
    return false;
  }
  if (got.size() < wanted) {
    // A short read ends the directory where it stopped, as damage would.
    cursor_.lastPiece = true;
    // With clusters of 4096 bytes, 10000 bytes read out of 12288 keep 8192: a partly read cluster
    // is dropped whole. For the root and for oversized clusters only a partial slot goes.
    got = got.first(got.size() - got.size() % unit);
  }
  block_ = got;
  return !block_.empty();
}

bool DirectoryReader::readRootPiece(std::size_t& wanted, std::span<const std::uint8_t>& got) {
  wanted = static_cast<std::size_t>(std::min<std::uint64_t>(cursor_.rootLeft, directoryPieceBytes));
  if (wanted == 0) return false;
  got = volume_->read(cursor_.rootOffset, wanted, buffer_);
  cursor_.rootOffset += wanted;
  cursor_.rootLeft -= wanted;
  if (cursor_.rootLeft == 0) cursor_.lastPiece = true;
  return true;
}

bool DirectoryReader::readChainPiece(std::size_t& wanted, std::size_t& unit,
                                     std::span<const std::uint8_t>& got) {
  const VolumeLayout& layout = volume_->layout();
  if (cursor_.clustersLeft == 0 || !volume_->clusterInImage(cursor_.cluster)) return false;
  const std::uint32_t first = cursor_.cluster;
  if (layout.clusterBytes > directoryPieceBytes) {
    // A cluster larger than one piece is read in several.
    wanted = std::min<std::size_t>(layout.clusterBytes - cursor_.inCluster, directoryPieceBytes);
    got = volume_->read(volume_->clusterOffset(first) + cursor_.inCluster, wanted, buffer_);
    // A piece never crosses the cluster's end, so inCluster meets clusterBytes exactly: a cluster
    // of 131072 bytes takes two pieces of 65536.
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
    // For a chain 5, 6, 7, 20 of 4096-byte clusters, count stops at 3 and one read takes 12288
    // bytes; next is 20, where the following piece starts. The clustersLeft bound keeps the chain
    // from being followed past its counted length.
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
  return true;
}

void DirectoryReader::rewind() {
  if (volume_ == nullptr) return;
  // A second read may have replaced the first piece, so the directory is read afresh, with a new
  // buffer.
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
  // Blocks hold whole slots, so this is true only when the block is used up.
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
  // Moved out first, since the assignment below replaces every member, buffer_ included; release
  // saves both.
  DirectoryListing listing = std::move(given_);
  *this = DirectoryReader();
  return listing;
}

void DirectoryReader::release(DirectoryListing& listing, ReadBuffer& buffer) {
  listing = std::move(given_);
  buffer = std::move(buffer_);
  *this = DirectoryReader();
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
  // Slots are not decoded here, so the count can include ones after the directory's end marker.
  count = (block_.size() - position_) / entryBytes;
  position_ += count * entryBytes;
  return slots;
}

bool DirectoryReader::nextEntry(DirectoryEntry& entry) {
  while (const std::uint8_t* slot = nextSlot()) {
    switch (decodeEntry(slot, volume_->layout().type, entry)) {
      case EntryKind::EndOfDirectory:
        // Slots may remain in the block; ended_ keeps later calls from handing them out until
        // rewind.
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

const std::uint8_t* DirectoryReader::nextEntry(DirectoryEntry& entry, LongNameCollector& names) {
  while (const std::uint8_t* slot = nextSlot()) {
    if (isLongNameSlot(slot)) {
      names.addPart(slot);
      continue;
    }
    switch (decodeEntry(slot, volume_->layout().type, entry)) {
      case EntryKind::EndOfDirectory:
        ended_ = true;
        return nullptr;
      case EntryKind::Visible:
        return slot;
      case EntryKind::Skipped:
        // Parts gathered before a skipped slot must not be joined to a later entry. For a visible
        // entry they stay, so the caller can match them with the returned slot.
        names.reset();
        break;
    }
  }
  return nullptr;
}

}  // namespace kestan::fat
