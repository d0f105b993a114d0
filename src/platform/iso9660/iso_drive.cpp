/*
 * Answers DOS searches and status queries from directory listings that are loaded as paths are
 * walked. resolve keeps the chain of directories last walked in path_, and load turns each
 * directory's raw records into a sorted, immutable listing. findFirst resolves a directory and
 * opens the drive's single search on its listing, which findNext then steps through. The search
 * holds its own reference to the listing, so status queries may move path_ between the two without
 * disturbing it.
 */
#include "platform/iso9660/iso_drive.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/dos_errors.h"
#include "platform/dos_path.h"
#include "platform/dos_wildcard.h"
#include "platform/short_names.h"

namespace kestan::iso9660 {

namespace {

// Whether a search with mask returns an entry: its hidden, system and directory bits must all
// be in the mask.
bool maskAdmits(std::uint8_t attributes, std::uint8_t mask) {
  // The read-only bit is left out of the test, so a plain file, which load marks read-only, is
  // found even with mask 0.
  const std::uint8_t needed = attributes & (attrHidden | attrSystem | attrDirectory);
  return (needed & ~mask) == 0;
}

}  // namespace

IsoDrive::IsoDrive(IsoVolume volume, LocalProbe probe)
    : volume_(std::move(volume)), offsets_(probe) {}

DosDateTime IsoDrive::dateOf(const RecordingDate& date) {
  const std::uint8_t* f = date.fields;
  // A date left blank (all zero), or one no calendar has, gives the earliest DOS date.
  if (f[1] < 1 || f[1] > 12 || f[2] < 1 || f[2] > 31 || f[3] > 23 || f[4] > 59 || f[5] > 60) {
    return {0, 0};
  }
  // A signed count of quarter hours ahead of UTC. With 4, a recorded 12:00 has 4 * 15 * 60 = 3600
  // seconds taken off and becomes 11:00 UTC, which is then put on the local clock.
  int offset = static_cast<std::int8_t>(f[6]);
  if (offset < -48 || offset > 52) offset = 0;  // outside the range a writer may give
  const LocalFields fields{1900 + f[0], f[1], f[2], f[3], f[4], f[5]};
  return offsets_.dosDateTimeOf(secondsOfFields(fields) - std::int64_t{offset} * 15 * 60);
}

std::shared_ptr<const IsoDrive::Listing> IsoDrive::load(Extent extent) {
  ++directoryReads_;
  RawDirectory raw;
  volume_.readDirectory(extent, raw);
  auto listing = std::make_shared<Listing>();
  if (!raw.failure.empty()) {
    // A failed read still yields a listing, with the reason inside. resolve can then enter the
    // directory and findFirst can report why it cannot be listed, while lookups below it come out
    // as missing.
    listing->failure = std::move(raw.failure);
    return listing;
  }
  listing->self = dateOf(raw.selfDate);
  listing->parent = dateOf(raw.parentDate);
  listing->parentSector = raw.parentSector;
  std::vector<std::string> names;
  names.reserve(raw.entries.size());
  for (const RawEntry& entry : raw.entries) names.push_back(entry.isoName);
  // All names go in together, because an alias must differ from the other names of the directory.
  // The result is matched to the raw entries by position.
  const std::vector<std::string> dosNames = assignShortNames(names);
  listing->entries.reserve(raw.entries.size());
  for (std::size_t i = 0; i < raw.entries.size(); ++i) {
    RawEntry& from = raw.entries[i];
    // A name must leave room for the closing zero: the slot starts zeroed and only the name's own
    // bytes are copied in. One name that does not fit refuses the whole listing, so no entry goes
    // missing silently.
    if (dosNames[i].empty() || dosNames[i].size() >= nameSlotSize) {
      listing->entries.clear();
      listing->failure = "no DOS name can be found for one of the directory's entries";
      return listing;
    }
    Entry& entry = listing->entries.emplace_back();
    std::memcpy(entry.name, dosNames[i].data(), dosNames[i].size());
    entry.nativeName = std::move(from.nativeName);
    entry.extent = {from.sector, from.dataLength};
    entry.size = from.size;
    entry.attributes = attrReadOnly;
    if (from.directory) entry.attributes |= attrDirectory;
    if (from.hidden) entry.attributes |= attrHidden;
    entry.stamp = dateOf(from.date);
    entry.executable = from.executable;
  }
  index(*listing);
  return listing;
}

// The binary search relies on the order that index gives byName. The pointer returned points into
// the listing and lives only as long as it does.
const IsoDrive::Entry* IsoDrive::find(const Listing& listing, const std::string& name) {
  // The first entry of the name: DOS names are unique in a directory, but a lookup must not
  // depend on it.
  const auto found = std::lower_bound(listing.byName.begin(), listing.byName.end(), name,
                                      [&](std::uint32_t index, const std::string& key) {
                                        return listing.entries[index].name < key;
                                      });
  if (found == listing.byName.end() || name != listing.entries[*found].name) return nullptr;
  return &listing.entries[*found];
}

void IsoDrive::index(Listing& listing) {
  const std::vector<Entry>& entries = listing.entries;
  listing.byName.resize(entries.size());
  for (std::uint32_t i = 0; i < entries.size(); ++i) listing.byName[i] = i;
  // Sorts positions, not entries, so searches still return entries in recorded order. Stability
  // keeps equal names in that order too, which lets find return the first.
  std::stable_sort(listing.byName.begin(), listing.byName.end(),
                   [&](std::uint32_t a, std::uint32_t b) {
                     return std::strcmp(entries[a].name, entries[b].name) < 0;
                   });
  // A directory whose records another directory entry before it names already.
  std::vector<std::uint32_t> bySector;
  for (std::uint32_t i = 0; i < entries.size(); ++i) {
    if ((entries[i].attributes & attrDirectory) != 0) bySector.push_back(i);
  }
  std::stable_sort(bySector.begin(), bySector.end(), [&](std::uint32_t a, std::uint32_t b) {
    return entries[a].extent.sector < entries[b].extent.sector;
  });
  // Equal sectors are neighbours after the sort, the earliest entry first, so that one stays
  // unmarked. If entries 2 and 5 both name sector 30, only entry 5 becomes a twin.
  for (std::size_t k = 1; k < bySector.size(); ++k) {
    if (entries[bySector[k]].extent.sector == entries[bySector[k - 1]].extent.sector) {
      listing.entries[bySector[k]].earlierTwin = true;
    }
  }
}

// depth counts the levels of path_ that match path so far. After \A\B, a call for \A\C reuses the
// root and A, drops B and reads only C. A return before the end leaves path_ a valid shorter chain
// that the next call can build on.
IsoDrive::Resolved IsoDrive::resolve(const std::string& path, std::string& why) {
  if (path_.empty()) {
    Level& root = path_.emplace_back();
    root.extent = volume_.root();
    root.listing = load(root.extent);
  }
  std::size_t depth = 1;
  std::string name;
  std::size_t at = 0;
  while (true) {
    while (at < path.size() && isSeparator(path[at])) ++at;
    if (at == path.size()) break;
    const std::size_t start = at;
    while (at < path.size() && !isSeparator(path[at])) ++at;
    name.clear();
    for (std::size_t i = start; i < at; ++i) name += foldUpper(path[i]);
    if (depth < path_.size() && path_[depth].name == name) {
      ++depth;
      continue;
    }
    // From the first component that differs, the old deeper levels belong to another path and must
    // go before path_.back() can serve as the parent.
    path_.resize(depth);
    const Level& parent = path_.back();
    if (!parent.listing->failure.empty()) return Resolved::Missing;
    const Entry* found = find(*parent.listing, name);
    if (found == nullptr || (found->attributes & attrDirectory) == 0) return Resolved::Missing;
    // True when only separators follow. A damaged directory in the middle of a path is reported as
    // merely missing, and the reason is given only when it is the directory asked for.
    const bool last = path.find_first_not_of("\\/", at) == std::string::npos;
    const auto damaged = [&](const char* reason) {
      if (!last) return Resolved::Missing;
      why = reason;
      return Resolved::Damaged;
    };
    // path_ holds the root and every directory above the new one, so an entry pointing at any of
    // them, its own parent included, is caught here before it is read.
    for (const Level& level : path_) {
      if (level.extent.sector == found->extent.sector) {
        return damaged("the directory leads back to a directory above it (a loop)");
      }
    }
    if (found->earlierTwin) {
      return damaged("the directory is a second name of another in the same directory");
    }
    // A directory belongs to the first directory found to name it: one that another names
    // too would be walked twice, and so would everything below it.
    const auto claim = parents_.try_emplace(found->extent.sector, parent.extent.sector);
    if (claim.first->second != parent.extent.sector) {
      return damaged("the directory is named in another directory too");
    }
    Level child;
    child.name = name;
    child.nativeName = found->nativeName;
    child.extent = found->extent;
    child.listing = load(child.extent);
    // Some writers give the directories of a Joliet tree a ".." that leads to themselves.
    if (child.listing->failure.empty() && child.listing->parentSector != parent.extent.sector &&
        child.listing->parentSector != child.extent.sector) {
      return damaged("the directory's .. record does not lead back to its parent");
    }
    // Added only once every check has passed, so path_ never holds a refused directory. Growing
    // the vector may move its elements, so parent must not be used after this.
    path_.push_back(std::move(child));
    ++depth;
  }
  // Cuts levels left from a longer path: for \A after \A\B the loop matches A and never reaches
  // the cut above. Callers take path_.back() as the directory asked for.
  path_.resize(depth);
  return Resolved::Found;
}

int IsoDrive::findFirst(const char* directory, const char* pattern, std::uint8_t mask,
                        FoundEntry& entry) {
  // The old search closes before anything can fail, so a findNext after a failed findFirst finds
  // no search open.
  search_.reset();
  failure_.clear();
  if (directory == nullptr || pattern == nullptr) return dosPathNotFound;
  std::string why;
  switch (resolve(directory, why)) {
    case Resolved::Missing:
      return dosPathNotFound;
    case Resolved::Damaged:
      failure_ = why;
      return dosAccessDenied;
    case Resolved::Found:
      break;
  }
  const Level& level = path_.back();
  if (!level.listing->failure.empty()) {
    failure_ = level.listing->failure;
    return dosAccessDenied;
  }
  search_ = level.listing;
  next_ = 0;
  // The root has no "." and ".." to give; other directories give both before their entries.
  dotsLeft_ = path_.size() == 1 ? 0 : 2;
  pattern_ = pattern;
  mask_ = mask;
  const int result = findNext(entry);
  // Finding nothing at all is a different DOS error from running out of matches later.
  return result == dosNoMoreFiles ? dosFileNotFound : result;
}

int IsoDrive::findNext(FoundEntry& entry) {
  if (!search_) return dosNoMoreFiles;
  while (dotsLeft_ > 0) {
    // 2 stands for "." and 1 for "..". The count drops before the filters run, so a skipped name
    // is not tried again.
    const bool self = dotsLeft_-- == 2;
    const char* name = self ? "." : "..";
    if (!maskAdmits(attrDirectory, mask_) || !matchesSearchPattern(name, pattern_.c_str())) {
      continue;
    }
    entry = FoundEntry{};
    entry.searchHandle = 1;
    entry.attributes = attrDirectory | attrReadOnly;
    const DosDateTime stamp = self ? search_->self : search_->parent;
    entry.date = stamp.date;
    entry.time = stamp.time;
    std::strcpy(entry.name, name);
    return 0;
  }
  while (next_ < search_->entries.size()) {
    const Entry& found = search_->entries[next_++];
    if (!maskAdmits(found.attributes, mask_)) continue;
    if (!matchesSearchPattern(found.name, pattern_.c_str())) continue;
    entry = FoundEntry{};
    entry.searchHandle = 1;
    entry.attributes = found.attributes;
    entry.date = found.stamp.date;
    entry.time = found.stamp.time;
    entry.size = static_cast<std::int64_t>(found.size);
    entry.executable = found.executable;
    std::memcpy(entry.name, found.name, sizeof entry.name);
    return 0;
  }
  // Closing the search releases the listing and makes further calls return the same code.
  search_.reset();
  return dosNoMoreFiles;
}

int IsoDrive::getDiskFree(DiskSpace& space) {
  space.totalClusters = volume_.info().volumeBlocks;
  space.freeClusters = 0;
  space.sectorsPerCluster = 1;
  space.bytesPerSector = sectorBytes;
  space.totalClustersKnown = false;
  return 0;
}

// Resolves only the parent and looks the last name up in its listing, so a directory is reported
// without its own records being read. This moves path_ but leaves the open search alone.
PathKind IsoDrive::fileStatus(const char* path) {
  if (path == nullptr) return PathKind::Missing;
  std::string directory;
  std::string name;
  if (!splitLastComponent(path, directory, name)) return PathKind::Directory;
  std::string why;
  if (resolve(directory, why) != Resolved::Found) return PathKind::Missing;
  const Listing& listing = *path_.back().listing;
  if (!listing.failure.empty()) return PathKind::Missing;
  const Entry* found = find(listing, name);
  if (found == nullptr) return PathKind::Missing;
  return (found->attributes & attrDirectory) != 0 ? PathKind::Directory : PathKind::File;
}

bool IsoDrive::nativeNamesOf(const char* path, NativeNames& names) {
  if (path == nullptr) return false;
  std::string why;
  if (resolve(path, why) != Resolved::Found) return false;
  names.hostPath.clear();
  // The root is named by no entry, so its native name is empty.
  names.name = path_.size() == 1 ? std::string() : path_.back().nativeName;
  return true;
}

bool probeIso(const ImageSource& image, std::uint64_t offset, std::uint64_t length) {
  return hasIsoVolume(image, offset, length);
}

std::unique_ptr<DriveBackend> openIso(std::shared_ptr<const ImageSource> image,
                                      std::uint64_t offset, std::uint64_t length, LocalProbe probe,
                                      std::string& error) {
  if (image == nullptr) {
    error = "no image";
    return nullptr;
  }
  // Cuts the range to what the image holds; an offset past the end gives 0 rather than a wrapped
  // length.
  length = std::min(length, image->size() > offset ? image->size() - offset : 0);
  VolumeInfo info;
  if (!readVolumeDescriptors(*image, offset, length, info, error)) return nullptr;
  // The image is handed over only here, after its size and descriptors have been read through the
  // pointer.
  return std::make_unique<IsoDrive>(IsoVolume(std::move(image), offset, length, info), probe);
}

}  // namespace kestan::iso9660
