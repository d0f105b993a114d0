#include "platform/fat/fat_drive.h"

#include <algorithm>
#include <cstring>

#include "platform/dos_path.h"
#include "platform/dos_wildcard.h"

namespace kestan::fat {

namespace {

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

// The components of a path from the root, folded to upper case; empty components (doubled
// or trailing separators) are dropped.
std::vector<std::string> pathComponents(const std::string& path) {
  std::vector<std::string> components;
  std::string current;
  for (char c : path) {
    if (isSeparator(c)) {
      if (!current.empty()) components.push_back(std::move(current));
      current.clear();
    } else {
      current += foldUpper(c);
    }
  }
  if (!current.empty()) components.push_back(std::move(current));
  return components;
}

// Whether a search with mask returns an entry: its hidden, system and directory bits must all
// be in the mask.
bool maskAdmits(std::uint8_t attributes, std::uint8_t mask) {
  const std::uint8_t needed = attributes & (attrHidden | attrSystem | attrDirectory);
  return (needed & ~mask) == 0;
}

}  // namespace

FatDrive::FatDrive(std::span<const std::uint8_t> image, const VolumeLayout& layout,
                   std::shared_ptr<const void> storage)
    : storage_(std::move(storage)), volume_(image, layout) {}

bool FatDrive::isOnPath(std::uint32_t cluster) const {
  if (volume_.layout().type == FatType::Fat32 && cluster == volume_.layout().rootCluster) {
    return true;
  }
  for (const PathStep& step : path_) {
    if (step.firstCluster == cluster) return true;
  }
  return false;
}

bool FatDrive::findByName(DirectoryPlace place, const std::string& name, DirectoryEntry& entry,
                          std::size_t& index) {
  if (name.size() >= nameSlotSize) return false;
  DirectoryReader reader(volume_, place);
  for (index = 0; reader.nextEntry(entry); ++index) {
    if (name == entry.name) return true;
  }
  return false;
}

bool FatDrive::leadsBackTo(std::uint32_t child, std::uint32_t parentCluster) {
  // "." and ".." open every subdirectory.
  DirectoryReader reader(volume_, DirectoryPlace{false, child});
  DirectoryEntry entry;
  for (int i = 0; i < 2 && reader.nextEntry(entry); ++i) {
    if (std::strcmp(entry.name, "..") != 0) continue;
    if (entry.firstCluster == parentCluster) return true;
    // The root is written as cluster 0; on FAT32 some writers give its real cluster.
    return parentCluster == 0 && volume_.layout().type == FatType::Fat32 &&
           entry.firstCluster == volume_.layout().rootCluster;
  }
  return false;
}

bool FatDrive::lookUpSubdirectory(DirectoryPlace parent, std::uint32_t parentCluster,
                                  const std::string& name, std::uint32_t& cluster) {
  ++componentLookups_;
  DirectoryEntry entry;
  std::size_t index = 0;
  if (!findByName(parent, name, entry, index)) return false;
  if ((entry.attributes & attrDirectory) == 0) return false;
  cluster = entry.firstCluster;
  if (!volume_.isDataCluster(cluster) || isOnPath(cluster)) return false;
  // A second name for a directory already named above it (the dot entries are links by design).
  DirectoryReader earlier(volume_, parent);
  for (std::size_t i = 0; i < index && earlier.nextEntry(entry); ++i) {
    if ((entry.attributes & attrDirectory) != 0 && entry.firstCluster == cluster &&
        std::strcmp(entry.name, ".") != 0 && std::strcmp(entry.name, "..") != 0) {
      return false;
    }
  }
  return leadsBackTo(cluster, parentCluster);
}

bool FatDrive::resolveDirectory(const std::string& path, DirectoryPlace& place) {
  const std::vector<std::string> components = pathComponents(path);
  std::size_t kept = 0;
  while (kept < components.size() && kept < path_.size() && path_[kept].name == components[kept]) {
    ++kept;
  }
  path_.resize(kept);
  for (std::size_t i = kept; i < components.size(); ++i) {
    const std::uint32_t parentCluster = path_.empty() ? 0 : path_.back().firstCluster;
    const DirectoryPlace parent =
        path_.empty() ? volume_.rootPlace() : DirectoryPlace{false, parentCluster};
    std::uint32_t cluster = 0;
    if (!lookUpSubdirectory(parent, parentCluster, components[i], cluster)) return false;
    path_.push_back(PathStep{components[i], cluster});
  }
  place = path_.empty() ? volume_.rootPlace() : DirectoryPlace{false, path_.back().firstCluster};
  return true;
}

int FatDrive::findFirst(const char* directory, const char* pattern, std::uint8_t mask,
                        FoundEntry& entry) {
  searching_ = false;
  if (directory == nullptr || pattern == nullptr) return 1;
  DirectoryPlace place;
  if (!resolveDirectory(directory, place)) return 1;
  reader_ = DirectoryReader(volume_, place);
  pattern_ = pattern;
  mask_ = mask;
  searching_ = true;
  return findNext(entry);
}

int FatDrive::findNext(FoundEntry& entry) {
  if (!searching_) return 1;
  DirectoryEntry found;
  while (reader_.nextEntry(found)) {
    if (!maskAdmits(found.attributes, mask_)) continue;
    if (!matchesSearchPattern(found.name, pattern_.c_str())) continue;
    entry.searchHandle = 1;
    entry.attributes = found.attributes;
    entry.time = found.time;
    entry.date = found.date;
    entry.size = found.size;
    std::memcpy(entry.name, found.name, sizeof entry.name);
    return 0;
  }
  searching_ = false;
  return 1;
}

int FatDrive::getDiskFree(DiskSpace& space) {
  if (!freeClusters_) freeClusters_ = volume_.countFreeClusters();
  const VolumeLayout& layout = volume_.layout();
  // A FAT32 root directory lives in data clusters, but a root's entries take no space in the
  // walk's figures (on FAT12 and FAT16 the root lies outside the data area). Leaving the
  // root's clusters out of the total keeps a whole-drive scan of a sound volume at no
  // unaccounted bytes, instead of reporting the root as a lost chain.
  std::uint64_t rootClusters = 0;
  if (layout.type == FatType::Fat32) rootClusters = volume_.chainLength(layout.rootCluster);
  space.totalClusters =
      layout.clusterCount - std::min<std::uint64_t>(rootClusters, layout.clusterCount);
  space.freeClusters = *freeClusters_;
  space.sectorsPerCluster = layout.sectorsPerCluster;
  space.bytesPerSector = layout.bytesPerSector;
  space.totalClustersKnown = true;
  return 0;
}

PathKind FatDrive::fileStatus(const char* path) {
  if (path == nullptr) return PathKind::Missing;
  std::string text = path;
  while (!text.empty() && isSeparator(text.back())) text.pop_back();
  if (text.empty()) return PathKind::Directory;
  std::size_t cut = text.size();
  while (cut > 0 && !isSeparator(text[cut - 1])) --cut;
  std::string name;
  for (std::size_t i = cut; i < text.size(); ++i) name += foldUpper(text[i]);
  DirectoryPlace parent;
  if (!resolveDirectory(text.substr(0, cut), parent)) return PathKind::Missing;
  DirectoryEntry entry;
  std::size_t index = 0;
  if (!findByName(parent, name, entry, index)) return PathKind::Missing;
  return (entry.attributes & attrDirectory) != 0 ? PathKind::Directory : PathKind::File;
}

}  // namespace kestan::fat
