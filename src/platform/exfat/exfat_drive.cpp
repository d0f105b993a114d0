#include "platform/exfat/exfat_drive.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "platform/directory_summary.h"
#include "platform/dos_errors.h"
#include "platform/dos_path.h"
#include "platform/dos_wildcard.h"

namespace kestan::exfat {

namespace {

// Whether a search with mask returns an entry: its hidden, system and directory bits must all
// be in the mask.
bool maskAdmits(std::uint8_t attributes, std::uint8_t mask) {
  const std::uint8_t needed = attributes & (attrHidden | attrSystem | attrDirectory);
  return (needed & ~mask) == 0;
}

// The next component of path from at on (at moved past it); false when none is left.
bool nextComponent(std::string_view path, std::size_t& at, std::string_view& component) {
  while (at < path.size() && isSeparator(path[at])) ++at;
  if (at == path.size()) return false;
  const std::size_t start = at;
  while (at < path.size() && !isSeparator(path[at])) ++at;
  component = path.substr(start, at - start);
  return true;
}

// Whether component, upper-cased, is dosName.
bool sameFolded(std::string_view component, std::string_view dosName) {
  if (component.size() != dosName.size()) return false;
  for (std::size_t i = 0; i < component.size(); ++i) {
    if (foldUpper(component[i]) != dosName[i]) return false;
  }
  return true;
}

}  // namespace

ExfatDrive::ExfatDrive(ExfatVolume volume, LocalProbe probe)
    : volume_(std::move(volume)), probe_(probe), maker_(volume_, probe) {
  Level& root = levels_.emplace_back();
  root.extent = Extent{volume_.layout().rootCluster, 0, false};
  root.key = pathKey(0xCBF29CE484222325ull, "");
}

ExfatDrive::~ExfatDrive() {
  stopReadAhead();
}

void ExfatDrive::startReadAhead(const ListingPrefetch::Limits& limits) {
  // The work is in making the listings, not in reading: an image in memory gains as much.
  readAheadLimits_ = limits;
}

void ExfatDrive::startReadAhead(const ReadAheadAllowance& /*allowance*/) {
  // The walk reads alone, whatever the allowance. Helpers that make and sum whole listings
  // side by side take nearly every listing off the walk's thread, yet leave its wall time where
  // it was (on an image file in the page cache, 2 to 4 helpers, batches of 1 to 32): what is left
  // to the walk per directory (taking a listing over, the look-ups, the report) and the helpers'
  // reads competing with it cost about what making the listing did. The helpers stay for a
  // caller that asks for them with their limits.
}

void ExfatDrive::stopReadAhead() {
  prefetch_.reset();
  readAheadLimits_.reset();
}

void ExfatDrive::readAheadBelow() {
  const Extent& parent = levels_.back().extent;
  if (!readAheadLimits_ || (prefetch_ && !prefetch_->wantsBelow(parent))) {
    return;
  }
  const Listing& listing = *levels_.back().listing;
  subdirectoriesInWalkOrder(listing, places_);
  std::vector<Extent> children;
  try {
    for (std::uint32_t place : places_) {
      const Extent& extent = listing.contents.items[place].extent;
      // A directory of the path's clusters is a loop the walk refuses.
      const bool onPath = std::any_of(levels_.begin(), levels_.end(), [&](const Level& level) {
        return level.extent.firstCluster == extent.firstCluster;
      });
      if (!onPath) children.push_back(extent);
    }
    if (children.empty()) return;
    if (!prefetch_) {
      prefetch_ = std::make_unique<ListingPrefetch>(volume_, probe_, *readAheadLimits_);
      if (selection_) prefetch_->select(selection_, selectionGeneration_);
    }
    prefetch_->start(parent, std::move(children));
  } catch (const std::exception&) {
    // No memory for the helper: the walk reads alone.
    stopReadAhead();
  }
}

bool ExfatDrive::list(Level& level) {
  if (level.listing) return true;
  if (!level.failure.empty()) return false;
  std::shared_ptr<Listing> listing;
  if (prefetch_ && prefetch_->take(level.extent, listing)) {
    // The helper may have left the sets' checksums and the times to the walk; a set that fails
    // its checksum makes the directory the walk's to read, and to refuse with the reason.
    if (maker_.finish(*listing)) {
      level.listing = std::move(listing);
      return true;
    }
    prefetch_->recycle(std::move(listing));
  }
  if (!spares_.empty()) {
    listing = std::move(spares_.back());
    spares_.pop_back();
  } else {
    listing = std::make_shared<Listing>();
  }
  if (!maker_.make(level.extent, *listing, level.failure)) {
    spares_.push_back(std::move(listing));
    return false;
  }
  level.listing = std::move(listing);
  holdBelow(static_cast<std::size_t>(&level - levels_.data()));
  return true;
}

void ExfatDrive::holdBelow(std::size_t index) {
  const Listing& listing = *levels_[index].listing;
  const std::uint32_t clusterBytes = volume_.layout().clusterBytes;
  std::uint64_t first = UINT64_MAX;
  std::uint64_t end = 0;
  std::uint64_t clusters = 0;
  for (std::uint32_t place : listing.directories) {
    const Extent& extent = listing.contents.items[place].extent;
    // Only where its clusters are known without the FAT: one after another, or only one.
    const std::uint64_t count = (extent.dataLength + clusterBytes - 1) / clusterBytes;
    if (!extent.noFatChain && count > 1) continue;
    first = std::min<std::uint64_t>(first, extent.firstCluster);
    end = std::max<std::uint64_t>(end, extent.firstCluster + count);
    clusters += count;
  }
  // Worth one read where two subdirectories or more lie close together: what lies between
  // them, read for nothing, costs less than the reads it saves.
  const std::uint64_t span = end > first ? end - first : 0;
  if (listing.directories.size() < 2 || span == 0 || span > 2 * clusters + 4 ||
      span * clusterBytes > ExfatVolume::mostHeldBytes) {
    volume_.holdClusters(index, 0, 0);
    return;
  }
  volume_.holdClusters(index, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(span));
}

void ExfatDrive::dropLevels(std::size_t count) {
  while (levels_.size() > count) {
    std::shared_ptr<const Listing> listing = std::move(levels_.back().listing);
    levels_.pop_back();
    // The open search may still hand out a dropped level's entries.
    if (!listing || listing.use_count() != 1) continue;
    std::shared_ptr<Listing> done = std::const_pointer_cast<Listing>(std::move(listing));
    if (prefetch_) {
      prefetch_->recycle(std::move(done));
    } else if (spares_.size() < 4) {
      spares_.push_back(std::move(done));
    }
  }
}

const Listing& ExfatDrive::namedListing(Level& level) {
  // The level's own listing: no other thread holds it, and the search reading it is this one.
  Listing& listing = const_cast<Listing&>(*level.listing);
  maker_.nameFiles(listing);
  maker_.timeEntries(listing);
  return listing;
}

DosDateTime ExfatDrive::timeOfLevel(std::size_t index) {
  // The root has no time of its own.
  if (index == 0) return earliestDosDateTime();
  return maker_.timeOf(*levels_[index - 1].listing, levels_[index].place);
}

const char* ExfatDrive::dosNameOf(std::size_t index) const {
  return levels_[index - 1].listing->dosNames[levels_[index].place].data();
}

std::string_view ExfatDrive::storedNameOf(std::size_t index) const {
  const Listing& parent = *levels_[index - 1].listing;
  return parent.contents.nameOf(parent.contents.items[levels_[index].place]);
}

std::size_t ExfatDrive::lookUp(Level& level, const std::string& component) {
  const Listing* listing = level.listing.get();
  const auto& directories = listing->directories;
  const auto found = std::lower_bound(directories.begin(), directories.end(), component,
                                      [&](std::uint32_t place, const std::string& key) {
                                        return key.compare(listing->dosNames[place].data()) > 0;
                                      });
  if (found != directories.end() && component == listing->dosNames[*found].data()) return *found;
  // A file, or a name typed as stored: every name is asked.
  listing = &namedListing(level);
  const auto& dosNames = listing->dosNames;
  const std::size_t count = dosNames.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (component == dosNames[i].data()) return i;
  }
  const std::vector<DirectoryItem>& items = listing->contents.items;
  for (std::size_t i = 0; i < count; ++i) {
    if (dosNames[i][0] != '\0' && volume_.sameName(listing->contents.nameOf(items[i]), component)) {
      return i;
    }
  }
  return std::string::npos;
}

std::uint64_t ExfatDrive::pathKey(std::uint64_t parentKey, std::string_view dosName) {
  std::uint64_t key = parentKey;
  for (char c : dosName) key = (key ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
  return (key ^ '\\') * 0x100000001B3ull;
}

std::uint64_t ExfatDrive::enteredBy(std::uint32_t cluster, std::uint64_t key) {
  // A directory's clusters are data clusters, from 2 up, as its listing has made sure.
  if (cluster == 0) return key;
  if (2 * (enteredCount_ + 1) > entered_.size()) rebuildEntered(entered_.size() * 2);
  // Clusters in a run go to slots in a run: a walk enters directories stored near one another
  // one after another, and finds their slots in memory it has just looked at. Clusters that
  // crowd onto the same slots (a probe longer than longestProbe) have the table scattered by a
  // hash of all of a cluster's bits instead, for good.
  constexpr std::size_t longestProbe = 32;
  const std::size_t mask = entered_.size() - 1;
  std::size_t i = cluster & mask;
  if (enteredScattered_) {
    i = static_cast<std::size_t>((cluster * 0x9E3779B97F4A7C15ull) >> 32) & mask;
  }
  for (std::size_t probe = 0;; ++probe, i = (i + 1) & mask) {
    if (probe == longestProbe && !enteredScattered_) {
      enteredScattered_ = true;
      rebuildEntered(entered_.size());
      return enteredBy(cluster, key);
    }
    Entered& slot = entered_[i];
    if (slot.cluster == cluster) return slot.key;
    if (slot.cluster == 0) {
      slot = Entered{cluster, key};
      ++enteredCount_;
      return key;
    }
  }
}

void ExfatDrive::rebuildEntered(std::size_t slots) {
  std::vector<Entered> old(std::max<std::size_t>(slots, 1024));
  old.swap(entered_);
  enteredCount_ = 0;
  for (const Entered& slot : old) {
    if (slot.cluster != 0) enteredBy(slot.cluster, slot.key);
  }
}

ExfatDrive::Resolved ExfatDrive::resolve(std::string_view path) {
  // The levels whose components path repeats byte for byte: the path up to the end of one
  // is that of the path resolved last, and a separator or the end follows it.
  const std::size_t shorter = std::min(path.size(), resolved_.size());
  std::size_t common = 0;
  while (common < shorter && path[common] == resolved_[common]) ++common;
  std::size_t kept = levels_.size() - 1;
  while (kept > 0) {
    const std::size_t end = levels_[kept].pathEnd;
    if (end <= common && (end == path.size() || isSeparator(path[end]))) break;
    --kept;
  }
  std::size_t at = levels_[kept].pathEnd;
  // Then those it names in another case.
  std::string_view next;
  bool more = nextComponent(path, at, next);
  while (more && kept + 1 < levels_.size() && sameFolded(next, dosNameOf(kept + 1))) {
    ++kept;
    levels_[kept].pathEnd = at;
    more = nextComponent(path, at, next);
  }
  dropLevels(kept + 1);
  resolved_.assign(path);
  std::string& component = component_;
  for (; more; more = nextComponent(path, at, next)) {
    component.assign(next);
    for (char& c : component) c = foldUpper(c);
    Level& parent = levels_.back();
    if (!list(parent)) {
      failure_ = parent.failure;
      return Resolved::Damaged;
    }
    const std::size_t place = lookUp(parent, component);
    if (place == std::string::npos) return Resolved::Missing;
    const Listing& listing = *parent.listing;
    const DirectoryItem& item = listing.contents.items[place];
    if ((item.attributes & attrDirectory) == 0) return Resolved::Missing;
    const std::uint32_t cluster = item.extent.firstCluster;
    for (const Level& above : levels_) {
      if (above.extent.firstCluster == cluster) {
        failure_ = "the directory's clusters are those of a directory above it (a loop)";
        return Resolved::Damaged;
      }
    }
    Level child;
    child.place = static_cast<std::uint32_t>(place);
    child.pathEnd = at;
    child.extent = item.extent;
    child.key = pathKey(parent.key, listing.dosNames[place].data());
    const std::uint64_t key = child.key;
    levels_.push_back(std::move(child));
    if (enteredBy(cluster, key) != key) {
      levels_.pop_back();
      failure_ = "the directory's clusters belong to another directory (a cross-link)";
      return Resolved::Damaged;
    }
  }
  return Resolved::Found;
}

int ExfatDrive::searchable(const char* directory) {
  searched_.reset();
  failure_.clear();
  if (directory == nullptr) return dosPathNotFound;
  const Resolved resolved = resolve(directory);
  if (resolved == Resolved::Missing) return dosPathNotFound;
  if (resolved == Resolved::Found && !list(levels_.back())) {
    failure_ = levels_.back().failure;
    return dosAccessDenied;
  }
  if (resolved == Resolved::Damaged) return dosAccessDenied;
  readAheadBelow();
  return 0;
}

int ExfatDrive::findFirst(const char* directory, const char* pattern, std::uint8_t mask,
                          FoundEntry& entry) {
  if (pattern == nullptr) {
    searched_.reset();
    failure_.clear();
    return dosPathNotFound;
  }
  if (const int refused = searchable(directory); refused != 0) return refused;
  namedListing(levels_.back());
  searched_ = levels_.back().listing;
  next_ = 0;
  dotsLeft_ = levels_.size() > 1 ? 2 : 0;
  if (dotsLeft_ != 0) {
    dotTimes_[0] = timeOfLevel(levels_.size() - 1);
    dotTimes_[1] = timeOfLevel(levels_.size() - 2);
  }
  pattern_ = pattern;
  exactPattern_ = std::strpbrk(pattern, "*?") == nullptr;
  mask_ = mask;
  const int result = findNext(entry);
  return result == dosNoMoreFiles ? dosFileNotFound : result;
}

int ExfatDrive::findNext(FoundEntry& entry) {
  if (!searched_) return dosNoMoreFiles;
  while (dotsLeft_ > 0) {
    const bool dot = dotsLeft_ == 2;
    --dotsLeft_;
    const char* name = dot ? "." : "..";
    if ((mask_ & attrDirectory) == 0 || !matchesSearchPattern(name, pattern_.c_str())) continue;
    entry = FoundEntry{};
    entry.searchHandle = 1;
    entry.attributes = attrDirectory;
    entry.date = dotTimes_[dot ? 0 : 1].date;
    entry.time = dotTimes_[dot ? 0 : 1].time;
    std::memcpy(entry.name, name, std::strlen(name) + 1);
    return 0;
  }
  const Listing& listing = *searched_;
  const std::vector<DirectoryItem>& items = listing.contents.items;
  while (next_ < items.size()) {
    const std::size_t place = next_++;
    const DirectoryItem& found = items[place];
    const char* dosName = listing.dosNames[place].data();
    if (dosName[0] == '\0' || !maskAdmits(found.attributes, mask_)) continue;
    if (!matchesSearchPattern(dosName, pattern_.c_str()) &&
        !(exactPattern_ && volume_.sameName(listing.contents.nameOf(found), pattern_))) {
      continue;
    }
    entry = FoundEntry{};
    entry.searchHandle = 1;
    entry.attributes = found.attributes;
    entry.date = listing.modified[place].date;
    entry.time = listing.modified[place].time;
    // A directory's entry shows no size, as on FAT; a file's is its data length, the bytes a
    // program reading it gets (the valid data length only says how much was written).
    entry.size = (found.attributes & attrDirectory) != 0
                     ? 0
                     : static_cast<std::int64_t>(found.extent.dataLength);
    std::memcpy(entry.name, dosName, sizeof entry.name);
    return 0;
  }
  searched_.reset();
  return dosNoMoreFiles;
}

bool ExfatDrive::summariseDirectory(const char* directory, const FileSelection& selection,
                                    DirectorySummary& summary) {
  clearSummary(summary);
  if (!selection_ || *selection_ != selection) {
    selection_ = std::make_shared<const FileSelection>(selection);
    ++selectionGeneration_;
    if (prefetch_) prefetch_->select(selection_, selectionGeneration_);
  }
  summary.status = searchable(directory);
  if (summary.status != 0) {
    summary.failure = failure_;
    return true;
  }
  // A search of "*.*" hands out every entry with a DOS name that the mask admits, "." and ".."
  // first in a directory but the root when the mask admits directories.
  Level& level = levels_.back();
  Listing& listing = const_cast<Listing&>(*level.listing);  // the level's own, as in namedListing
  if (listing.summedFor != 0 && listing.summedFor == selectionGeneration_) {
    // Summed by the helper that made it.
    std::swap(summary.subdirectories, listing.summary.subdirectories);
    summary.entries = listing.summary.entries;
    summary.named = listing.summary.named;
    summary.sums = listing.summary.sums;
    listing.summedFor = 0;
  } else {
    if (!selection.excludes.empty()) maker_.nameFiles(listing);
    maker_.sum(listing, selection, summary);
  }
  if (levels_.size() > 1 && (selection.mask & attrDirectory) != 0) summary.entries += 2;
  return true;
}

int ExfatDrive::getDiskFree(DiskSpace& space) {
  if (!freeClusters_) {
    std::uint64_t free = 0;
    if (!volume_.freeClusters(free)) return 1;
    freeClusters_ = free;
  }
  const std::uint64_t free = *freeClusters_;
  const ExfatLayout& layout = volume_.layout();
  space.totalClusters = layout.clusterCount - volume_.systemClusters();
  space.freeClusters = std::min<std::uint64_t>(free, space.totalClusters);
  space.sectorsPerCluster = layout.sectorsPerCluster;
  space.bytesPerSector = layout.bytesPerSector;
  space.totalClustersKnown = true;
  return 0;
}

PathKind ExfatDrive::fileStatus(const char* path) {
  if (path == nullptr) return PathKind::Missing;
  std::string directory;
  std::string name;
  if (!splitLastComponent(path, directory, name)) return PathKind::Directory;
  if (resolve(directory) != Resolved::Found || !list(levels_.back())) {
    return PathKind::Missing;
  }
  const std::size_t place = lookUp(levels_.back(), name);
  if (place == std::string::npos) return PathKind::Missing;
  const Listing& listing = *levels_.back().listing;
  return (listing.contents.items[place].attributes & attrDirectory) != 0 ? PathKind::Directory
                                                                         : PathKind::File;
}

bool ExfatDrive::nativeNamesOf(const char* path, NativeNames& names) {
  if (path == nullptr || resolve(path) != Resolved::Found) return false;
  names.hostPath.clear();
  names.name = levels_.size() > 1 ? std::string(storedNameOf(levels_.size() - 1)) : std::string();
  return true;
}

}  // namespace kestan::exfat
