#include "platform/exfat/exfat_drive.h"

#include <algorithm>
#include <cstring>

#include "platform/dos_errors.h"
#include "platform/dos_path.h"
#include "platform/dos_wildcard.h"
#include "platform/short_names.h"

namespace kestan::exfat {

namespace {

// Whether a search with mask returns an entry: its hidden, system and directory bits must all
// be in the mask.
bool maskAdmits(std::uint8_t attributes, std::uint8_t mask) {
  const std::uint8_t needed = attributes & (attrHidden | attrSystem | attrDirectory);
  return (needed & ~mask) == 0;
}

void splitComponents(const std::string& path, std::vector<std::string>& out) {
  out.clear();
  std::size_t at = 0;
  while (at < path.size()) {
    while (at < path.size() && isSeparator(path[at])) ++at;
    if (at == path.size()) break;
    const std::size_t start = at;
    while (at < path.size() && !isSeparator(path[at])) ++at;
    std::string& name = out.emplace_back(path, start, at - start);
    for (char& c : name) c = foldUpper(c);
  }
}

}  // namespace

ExfatDrive::ExfatDrive(ExfatVolume volume, LocalProbe probe)
    : volume_(std::move(volume)), offsets_(probe) {
  Level& root = levels_.emplace_back();
  root.extent = Extent{volume_.layout().rootCluster, 0, false};
  // The root has no time of its own.
  root.modified = earliestDosDateTime();
}

DosDateTime ExfatDrive::localTimeOf(const DirectoryItem& item) {
  const DosDateTime stored{item.date, item.time};
  // Without a valid offset the time is on the clock of whoever wrote it: taken as local.
  if ((item.utcOffset & 0x80) == 0) return stored;
  LocalFields fields;
  fields.year = 1980 + (item.date >> 9);
  fields.month = (item.date >> 5) & 0x0F;
  fields.day = item.date & 0x1F;
  fields.hour = item.time >> 11;
  fields.minute = (item.time >> 5) & 0x3F;
  fields.second = (item.time & 0x1F) * 2;
  if (fields.month < 1 || fields.month > 12 || fields.day < 1 ||
      fields.day > daysInMonth(fields.year, fields.month) || fields.hour > 23 ||
      fields.minute > 59 || fields.second > 59 || item.tenMs > 199) {
    return stored;
  }
  int offset = item.utcOffset & 0x7F;  // signed, in quarter hours
  if ((offset & 0x40) != 0) offset -= 0x80;
  const std::int64_t utc = secondsOfFields(fields) + item.tenMs / 100 - offset * 15 * 60;
  return offsets_.dosDateTimeOf(utc);
}

void ExfatDrive::nameEntries(Listing& listing) {
  const std::vector<DirectoryItem>& items = listing.contents.items;
  const std::size_t count = items.size();
  listing.dosNames.assign(count, {});
  changed_.assign(count, 0);
  namer_.begin(count);
  char form[12];
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view name = listing.contents.nameOf(items[i]);
    const std::size_t length = namer_.keep(name, form);
    if (length == 0) continue;
    std::memcpy(listing.dosNames[i].data(), form, length);
    changed_[i] = name.size() != length || std::memcmp(form, name.data(), length) != 0;
  }
  if (namer_.twinsPossible()) {
    // Names that fold to the same form all take aliases; those that folding left alone are
    // asked first.
    waiting_.clear();
    for (std::uint8_t changedPass : {0, 1}) {
      for (std::size_t i = 0; i < count; ++i) {
        const char* dos = listing.dosNames[i].data();
        if (dos[0] == '\0' || changed_[i] != changedPass) continue;
        if (namer_.lostToTwin(dos, std::strlen(dos), changedPass != 0)) {
          waiting_.push_back(static_cast<std::uint32_t>(i));
        }
      }
    }
    for (std::uint32_t i : waiting_) listing.dosNames[i] = {};
  }
  if (namer_.needsAliases()) {
    // Aliases in byte order of the names; the kept names that hold a "~" are taken first.
    waiting_.clear();
    for (std::size_t i = 0; i < count; ++i) {
      const char* dos = listing.dosNames[i].data();
      if (dos[0] == '\0') {
        waiting_.push_back(static_cast<std::uint32_t>(i));
      } else if (std::strchr(dos, '~') != nullptr) {
        namer_.take(dos, std::strlen(dos));
      }
    }
    const DirectoryContents& contents = listing.contents;
    std::sort(waiting_.begin(), waiting_.end(), [&](std::uint32_t a, std::uint32_t b) {
      return contents.nameOf(items[a]) < contents.nameOf(items[b]);
    });
    for (std::uint32_t i : waiting_) {
      const std::size_t length = namer_.alias(contents.nameOf(items[i]), form);
      std::memcpy(listing.dosNames[i].data(), form, length);
    }
  }
}

bool ExfatDrive::list(Level& level) {
  if (level.listing) return true;
  if (!level.failure.empty()) return false;
  std::shared_ptr<Listing> listing;
  if (!spares_.empty()) {
    listing = std::move(spares_.back());
    spares_.pop_back();
  } else {
    listing = std::make_shared<Listing>();
  }
  if (!volume_.readDirectory(level.extent, listing->contents, level.failure)) {
    spares_.push_back(std::move(listing));
    return false;
  }
  nameEntries(*listing);
  const std::vector<DirectoryItem>& items = listing->contents.items;
  listing->modified.resize(items.size());
  listing->directories.clear();
  for (std::size_t i = 0; i < items.size(); ++i) {
    listing->modified[i] = localTimeOf(items[i]);
    if (listing->dosNames[i][0] != '\0' && (items[i].attributes & attrDirectory) != 0) {
      listing->directories.push_back(static_cast<std::uint32_t>(i));
    }
  }
  // Only the subdirectories are looked up often: they alone are kept sorted.
  const auto& dosNames = listing->dosNames;
  std::sort(listing->directories.begin(), listing->directories.end(),
            [&](std::uint32_t a, std::uint32_t b) {
              const int order = std::strcmp(dosNames[a].data(), dosNames[b].data());
              return order != 0 ? order < 0 : a < b;
            });
  level.listing = std::move(listing);
  return true;
}

void ExfatDrive::dropLevels(std::size_t count) {
  while (levels_.size() > count) {
    std::shared_ptr<const Listing> listing = std::move(levels_.back().listing);
    levels_.pop_back();
    // The open search may still hand out a dropped level's entries.
    if (listing && listing.use_count() == 1 && spares_.size() < 4) {
      spares_.push_back(std::const_pointer_cast<Listing>(std::move(listing)));
    }
  }
}

std::size_t ExfatDrive::lookUp(const Listing& listing, const std::string& component) const {
  const auto& dosNames = listing.dosNames;
  const auto found = std::lower_bound(listing.directories.begin(), listing.directories.end(),
                                      component, [&](std::uint32_t place, const std::string& key) {
                                        return key.compare(dosNames[place].data()) > 0;
                                      });
  if (found != listing.directories.end() && component == dosNames[*found].data()) return *found;
  // A file, or a name typed as stored.
  const std::size_t count = dosNames.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (component == dosNames[i].data()) return i;
  }
  const std::vector<DirectoryItem>& items = listing.contents.items;
  for (std::size_t i = 0; i < count; ++i) {
    if (dosNames[i][0] != '\0' && volume_.sameName(listing.contents.nameOf(items[i]), component)) {
      return i;
    }
  }
  return std::string::npos;
}

std::uint64_t ExfatDrive::pathKey(const std::vector<Level>& levels) {
  std::uint64_t key = 0xCBF29CE484222325ull;
  for (const Level& level : levels) {
    for (char c : level.dosName) key = (key ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
    key = (key ^ '\\') * 0x100000001B3ull;
  }
  return key;
}

ExfatDrive::Resolved ExfatDrive::resolve(const std::string& path) {
  std::vector<std::string>& components = components_;
  splitComponents(path, components);
  std::size_t kept = 0;
  while (kept < components.size() && kept + 1 < levels_.size() &&
         levels_[kept + 1].dosName == components[kept]) {
    ++kept;
  }
  dropLevels(kept + 1);
  for (std::size_t k = kept; k < components.size(); ++k) {
    Level& parent = levels_.back();
    if (!list(parent)) {
      failure_ = parent.failure;
      return Resolved::Damaged;
    }
    const Listing& listing = *parent.listing;
    const std::size_t place = lookUp(listing, components[k]);
    if (place == std::string::npos) return Resolved::Missing;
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
    child.dosName = listing.dosNames[place].data();
    child.name = listing.contents.nameOf(item);
    child.extent = item.extent;
    child.modified = listing.modified[place];
    levels_.push_back(std::move(child));
    const std::uint64_t key = pathKey(levels_);
    const auto [seen, added] = entered_.emplace(cluster, key);
    if (!added && seen->second != key) {
      levels_.pop_back();
      failure_ = "the directory's clusters belong to another directory (a cross-link)";
      return Resolved::Damaged;
    }
  }
  return Resolved::Found;
}

int ExfatDrive::findFirst(const char* directory, const char* pattern, std::uint8_t mask,
                          FoundEntry& entry) {
  searched_.reset();
  failure_.clear();
  if (directory == nullptr || pattern == nullptr) return dosPathNotFound;
  const Resolved resolved = resolve(directory);
  if (resolved == Resolved::Missing) return dosPathNotFound;
  if (resolved == Resolved::Found && !list(levels_.back())) {
    failure_ = levels_.back().failure;
    return dosAccessDenied;
  }
  if (resolved == Resolved::Damaged) return dosAccessDenied;
  searched_ = levels_.back().listing;
  next_ = 0;
  dotsLeft_ = levels_.size() > 1 ? 2 : 0;
  if (dotsLeft_ != 0) {
    dotTimes_[0] = levels_.back().modified;
    dotTimes_[1] = levels_[levels_.size() - 2].modified;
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
  const Listing& listing = *levels_.back().listing;
  const std::size_t place = lookUp(listing, name);
  if (place == std::string::npos) return PathKind::Missing;
  return (listing.contents.items[place].attributes & attrDirectory) != 0 ? PathKind::Directory
                                                                         : PathKind::File;
}

bool ExfatDrive::nativeNamesOf(const char* path, NativeNames& names) {
  if (path == nullptr || resolve(path) != Resolved::Found) return false;
  names.hostPath.clear();
  names.name = levels_.back().name;
  return true;
}

}  // namespace kestan::exfat
