#include "platform/fat/fat_drive.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>

#include "platform/dos_errors.h"
#include "platform/dos_path.h"
#include "platform/dos_wildcard.h"
#include "platform/walk_order.h"

namespace kestan::fat {

FatDrive::FatDrive(FatVolume volume) : volume_(std::move(volume)) {}

FatDrive::~FatDrive() {
  stopReadAhead();
}

void FatDrive::startReadAhead(const DirectoryPrefetch::Limits& limits) {
  if (volume_.image()->bytes().empty()) readAheadLimits_ = limits;
}

void FatDrive::startReadAhead(const ReadAheadAllowance& allowance) {
  if (allowance.helpers == 0) return;
  // The walk waits for a directory a helper reads, or reads next, instead of reading it
  // again: a helper that has read it has summed it too, and what is left to the walk then is
  // taking the figures over. Several helpers read side by side, each claiming a batch of the
  // directories the walk enters next and handing them over at once, and sum every directory
  // they read: together they keep ahead of the walk. Where reading a directory costs the
  // image more than copying it (a compressed disk inflates it), as many as allowed; otherwise
  // three, as many as keep the walk from waiting (more only meet on the lock). One helper
  // alone (which claims one directory at a time) only reads: reading and summing every
  // directory costs it more than the walk's share, and the walk would wait for it (summing
  // while 16 or 64 directories ahead measured slower than not summing).
  DirectoryPrefetch::Limits limits;
  limits.waitForHelpers = true;
  constexpr unsigned readersOfPlainImages = 3;
  limits.helpers =
      std::min(allowance.helpers, volume_.image()->costlyReads() ? DirectoryPrefetch::maxHelpers
                                                                 : readersOfPlainImages);
  limits.directories = 512;
  limits.bytes = 2 * 1024 * 1024;
  // Where several inflate side by side, smaller batches spread the inflating more evenly.
  limits.batch = volume_.image()->costlyReads() ? 4 : 8;
  limits.sumLead = 0;
  if (limits.helpers == 1) {
    limits.directories = 256;
    limits.bytes = 1024 * 1024;
    limits.sumLead = SIZE_MAX;
  }
  startReadAhead(limits);
}

void FatDrive::dropCheckedSums() {
  if (checkedSums_ != nullptr && prefetch_) prefetch_->recycleSums(std::move(checkedSums_));
  checkedSums_.reset();
}

void FatDrive::releaseReader(DirectoryReader& reader) {
  DirectoryListing listing;
  reader.release(listing, readBuffer_);
  if (prefetch_) prefetch_->recycle(std::move(listing));
}

DirectoryReader FatDrive::readerOf(DirectoryPlace place) {
  return DirectoryReader(volume_, place, std::move(readBuffer_));
}

void FatDrive::stopReadAhead() {
  // A count stopped part way is dropped: a later query counts again.
  freeCount_.reset();
  checkedSums_.reset();
  prefetch_.reset();
  readAheadLimits_.reset();
}

void FatDrive::readAheadBelow(DirectoryPlace place, const DirectoryIndex& index) {
  // While the walk holds directories the helpers have read, they have read below here
  // already: no need to ask them (under their lock) whether they are idle.
  if (prefetch_ && (prefetch_->holdsReads() || !prefetch_->idle())) return;
  try {
    startHelperBelow(place, index);
  } catch (const std::exception&) {
    // No thread or no memory for one: the walk reads alone.
    stopReadAhead();
  }
}

void FatDrive::startHelperBelow(DirectoryPlace place, const DirectoryIndex& index) {
  // The index is in strcmp order, which is the walk's order too unless a name holds a byte
  // from 0x80 up (the walk compares signed characters).
  const auto entered = [&](const IndexedEntry& entry) {
    return !entry.earlierTwin && volume_.isDataCluster(entry.firstCluster) &&
           !isOnPath(entry.firstCluster);
  };
  std::vector<std::uint32_t> clusters;
  bool highBytes = false;
  for (const IndexedEntry& entry : index.subdirectories) {
    if (!entered(entry)) continue;
    clusters.push_back(entry.firstCluster);
    for (const char* p = entry.name; *p != '\0' && !highBytes; ++p) {
      highBytes = static_cast<unsigned char>(*p) >= 0x80;
    }
  }
  if (clusters.empty()) return;
  if (highBytes) {
    std::vector<const IndexedEntry*> ordered;
    for (const IndexedEntry& entry : index.subdirectories) {
      if (entered(entry)) ordered.push_back(&entry);
    }
    std::sort(ordered.begin(), ordered.end(), [](const IndexedEntry* a, const IndexedEntry* b) {
      return walkOrder(a->name, b->name) < 0;
    });
    for (std::size_t k = 0; k < ordered.size(); ++k) clusters[k] = ordered[k]->firstCluster;
  }
  if (!prefetch_) {
    prefetch_ =
        std::make_unique<DirectoryPrefetch>(volume_.image(), volume_.layout(), *readAheadLimits_);
    prefetch_->select(selection_);
  }
  prefetch_->start(place == volume_.rootPlace() ? 0 : place.firstCluster, std::move(clusters));
}

int FatDrive::findFirst(const char* directory, const char* pattern, std::uint8_t mask,
                        FoundEntry& entry) {
  searching_ = false;
  collecting_ = false;
  if (directory == nullptr || pattern == nullptr) return dosPathNotFound;
  DirectoryPlace place;
  if (!resolveDirectory(directory, place)) return dosPathNotFound;
  // The search abandoned above is done with its slots.
  releaseReader(reader_);
  if (checked_.place() == place) {
    reader_ = std::move(checked_);
    checked_ = DirectoryReader();
    reader_.rewind();
  } else {
    reader_ = readerOf(place);
  }
  dropCheckedSums();
  if (std::unique_ptr<DirectoryIndex>* slot = indexSlotOf(place); slot != nullptr && !*slot) {
    collecting_ = true;
    collected_.clear();
  }
  pattern_ = pattern;
  mask_ = mask;
  longNames_.reset();
  searching_ = true;
  searchOrder_ = 0;
  const int result = findNext(entry);
  return result == dosNoMoreFiles ? dosFileNotFound : result;
}

int FatDrive::findNext(FoundEntry& entry) {
  if (!searching_) return dosNoMoreFiles;
  DirectoryEntry found;
  while (const std::uint8_t* slot = reader_.nextEntry(found, longNames_)) {
    // A file with a long name runs by that name's extension; without one, by its 8.3 name's.
    const int runnable = longNames_.runnableForEntry(slot, (found.attributes & attrDirectory) != 0);
    applySafeName(reader_.place(), searchOrder_++, found);
    if (collecting_) {
      if (collected_.size() < maxIndexedEntries) {
        detail::addGathered(collected_, found);
      } else {
        collecting_ = false;
      }
    }
    if (!maskAdmits(found.attributes, mask_)) continue;
    if (!matchesSearchPattern(found.name, pattern_.c_str())) continue;
    entry.searchHandle = 1;
    entry.attributes = found.attributes;
    entry.time = found.time;
    entry.date = found.date;
    entry.size = found.size;
    entry.executable = static_cast<std::int8_t>(runnable);
    std::memcpy(entry.name, found.name, sizeof entry.name);
    return 0;
  }
  searching_ = false;
  if (collecting_) {
    // The search has seen the whole directory: its index comes for free.
    collecting_ = false;
    if (std::unique_ptr<DirectoryIndex>* slot = indexSlotOf(reader_.place());
        slot != nullptr && !*slot) {
      *slot = makeIndex(collected_);
      if (readAheadLimits_ && (*slot)->usable) readAheadBelow(reader_.place(), **slot);
    }
    // A large directory's gathered entries are not kept for the next one.
    if (collected_.capacity() > 1024) std::vector<GatheredEntry>().swap(collected_);
  }
  return dosNoMoreFiles;
}

bool FatDrive::summariseDirectory(const char* directory, const FileSelection& selection,
                                  DirectorySummary& summary) {
  searching_ = false;
  collecting_ = false;
  clearSummary(summary);
  if (!selection_ || *selection_ != selection) {
    selection_ = std::make_shared<const FileSelection>(selection);
    if (prefetch_) prefetch_->select(selection_);
  }
  DirectoryPlace place;
  if (directory == nullptr || !resolveDirectory(directory, place)) {
    summary.status = dosPathNotFound;
    return true;
  }
  // The search or summary before is done with its slots.
  releaseReader(reader_);
  std::unique_ptr<SummedDirectory> summed;
  if (checked_.place() == place) {
    reader_ = std::move(checked_);
    checked_ = DirectoryReader();
    reader_.rewind();
    summed = std::move(checkedSums_);
  } else {
    reader_ = readerOf(place);
  }
  dropCheckedSums();
  std::unique_ptr<DirectoryIndex>* slot = indexSlotOf(place);
  if (slot != nullptr && *slot) slot = nullptr;  // indexed already: nothing to gather
  if (summed != nullptr && summed->selection == selection_) {
    // Summed by the helper that read it: the walk only takes the figures over.
    std::swap(summary, summed->summary);
    if (slot != nullptr && summed->indexed) {
      *slot = adoptIndex(summed->index, summed->subdirectoryEntries);
    }
  } else {
    Gathering gathering{&collected_, maxIndexedEntries};
    sumDirectory(
        reader_, selection,
        [&](std::uint32_t order, DirectoryEntry& entry) {
          applySafeName(place, order, entry);
          return true;
        },
        summary, slot != nullptr ? &gathering : nullptr);
    if (slot != nullptr && gathering.whole) *slot = makeIndex(collected_);
    // A large directory's gathered entries are not kept for the next one.
    if (collected_.capacity() > 1024) std::vector<GatheredEntry>().swap(collected_);
  }
  if (summed != nullptr && prefetch_) prefetch_->recycleSums(std::move(summed));
  if (slot != nullptr && *slot && (*slot)->usable && readAheadLimits_) {
    readAheadBelow(place, **slot);
  }
  return true;
}

int FatDrive::getDiskFree(DiskSpace& space) {
  space.freeCountPending = false;
  if (!freeClusters_ && freeCount_ == nullptr && space.freeCountLater && readAheadLimits_) {
    try {
      freeCount_ = std::make_unique<FreeClusterCount>(volume_);
    } catch (const std::exception&) {
      // No thread or no memory for one: the count is taken when it is asked for.
    }
  }
  if (!freeClusters_ && freeCount_ != nullptr) {
    if (space.freeCountLater) {
      space.freeCountPending = true;
    } else {
      freeClusters_ = freeCount_->take();
      freeCount_.reset();
    }
  }
  if (!freeClusters_ && !space.freeCountPending) freeClusters_ = volume_.countFreeClusters();
  const VolumeLayout& layout = volume_.layout();
  // A FAT32 root directory lives in data clusters, but a root's entries take no space in the
  // walk's figures (on FAT12 and FAT16 the root lies outside the data area). Leaving the
  // root's clusters out of the total keeps a whole-drive scan of a sound volume at no
  // unaccounted bytes, instead of reporting the root as a lost chain.
  std::uint64_t rootClusters = 0;
  if (layout.type == FatType::Fat32) rootClusters = volume_.chainLength(layout.rootCluster);
  space.totalClusters =
      layout.clusterCount - std::min<std::uint64_t>(rootClusters, layout.clusterCount);
  space.freeClusters = freeClusters_.value_or(0);
  space.sectorsPerCluster = layout.sectorsPerCluster;
  space.bytesPerSector = layout.bytesPerSector;
  space.totalClustersKnown = true;
  return 0;
}

PathKind FatDrive::fileStatus(const char* path) {
  if (path == nullptr) return PathKind::Missing;
  std::string directory;
  std::string name;
  if (!splitLastComponent(path, directory, name)) return PathKind::Directory;
  DirectoryPlace parent;
  if (!resolveDirectory(directory, parent)) return PathKind::Missing;
  std::unique_ptr<DirectoryIndex>* slot = indexSlotOf(parent);
  if (slot != nullptr && *slot && (*slot)->usable && name.size() < nameSlotSize &&
      findIndexed(**slot, name) != nullptr) {
    return PathKind::Directory;
  }
  // A file, or a directory the index does not hold.
  DirectoryEntry entry;
  std::size_t index = 0;
  if (!findByName(parent, name, entry, index)) return PathKind::Missing;
  const std::uint8_t attributes = entry.attributes;
  return (attributes & attrDirectory) != 0 ? PathKind::Directory : PathKind::File;
}

}  // namespace kestan::fat
