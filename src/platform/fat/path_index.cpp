#include <algorithm>
#include <cstring>

#include "platform/dos_path.h"
#include "platform/fat/fat_drive.h"

namespace kestan::fat {

namespace {

// The memory the indexes of the directories on one path may take together, at most (a
// directory of 65,536 subdirectories takes 1.25 MiB).
constexpr std::size_t indexBudgetBytes = 4 * 1024 * 1024;

// Marks an entry of byName that dropShadowed takes out.
constexpr std::uint32_t droppedEntry = UINT32_MAX;

}  // namespace

void FatDrive::addEntry(std::vector<GatheredEntry>& entries, const DirectoryEntry& entry) {
  GatheredEntry& gathered = entries.emplace_back();
  std::memcpy(gathered.name, entry.name, sizeof gathered.name);
  gathered.attributes = entry.attributes;
  gathered.firstCluster = entry.firstCluster;
  gathered.order = static_cast<std::uint32_t>(entries.size() - 1);
}

std::size_t FatDrive::indexBytes() const {
  std::size_t total = rootIndex_ ? rootIndex_->bytes() : 0;
  for (const PathStep& step : path_) {
    if (step.index) total += step.index->bytes();
  }
  return total;
}

std::unique_ptr<FatDrive::DirectoryIndex> FatDrive::makeIndex(
    const std::vector<GatheredEntry>& entries) {
  auto index = std::make_unique<DirectoryIndex>();
  // The subdirectory entries, by their places among the entries (an entry's order is its
  // place): sorted by name for the index, and by first cluster for the twin check. Most
  // directories have few or none; a wide one costs 8 bytes a subdirectory here.
  std::vector<std::uint32_t>& byName = byNameScratch_;
  std::vector<std::uint32_t>& byCluster = byClusterScratch_;
  byName.clear();
  for (const GatheredEntry& entry : entries) {
    if ((entry.attributes & attrDirectory) != 0 && !isDotName(entry.name)) {
      byName.push_back(entry.order);
    }
  }
  if (byName.size() * sizeof(IndexedEntry) + indexBytes() > indexBudgetBytes) return index;
  index->usable = true;
  if (byName.empty()) return index;
  byCluster = byName;
  std::sort(byCluster.begin(), byCluster.end(), [&](std::uint32_t a, std::uint32_t b) {
    return entries[a].firstCluster != entries[b].firstCluster
               ? entries[a].firstCluster < entries[b].firstCluster
               : a < b;
  });
  // The directories by name, the first of each name.
  std::sort(byName.begin(), byName.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int order = std::strcmp(entries[a].name, entries[b].name);
    return order != 0 ? order < 0 : a < b;
  });
  byName.erase(std::unique(byName.begin(), byName.end(),
                           [&](std::uint32_t a, std::uint32_t b) {
                             return std::strcmp(entries[a].name, entries[b].name) == 0;
                           }),
               byName.end());
  dropShadowed(entries, byName);
  index->subdirectories.reserve(byName.size());
  for (std::uint32_t place : byName) {
    if (place == droppedEntry) continue;
    const GatheredEntry& entry = entries[place];
    IndexedEntry& indexed = index->subdirectories.emplace_back();
    std::memcpy(indexed.name, entry.name, sizeof indexed.name);
    indexed.firstCluster = entry.firstCluster;
    const auto first = std::lower_bound(
        byCluster.begin(), byCluster.end(), entry.firstCluster,
        [&](std::uint32_t a, std::uint32_t cluster) { return entries[a].firstCluster < cluster; });
    indexed.earlierTwin = *first < place;
  }
  index->subdirectories.shrink_to_fit();
  if (byName.capacity() > 4096) {
    std::vector<std::uint32_t>().swap(byName);
    std::vector<std::uint32_t>().swap(byCluster);
  }
  return index;
}

void FatDrive::dropShadowed(const std::vector<GatheredEntry>& entries,
                            std::vector<std::uint32_t>& byName) {
  // A directory whose name an earlier file (or dot entry) already has cannot be found. Names
  // are first told apart by a bit of their first and second characters, so that most files
  // need no search.
  const auto nameBit = [](const char* name) {
    return std::uint64_t{1} << ((static_cast<unsigned char>(name[0]) * 7u +
                                 static_cast<unsigned char>(name[1])) %
                                64u);
  };
  std::uint64_t directoryBits = 0;
  for (std::uint32_t place : byName) directoryBits |= nameBit(entries[place].name);
  std::vector<std::size_t> shadowed;  // places in byName; marked once the searches are done
  for (const GatheredEntry& entry : entries) {
    if ((entry.attributes & attrDirectory) != 0 && !isDotName(entry.name)) continue;
    if ((directoryBits & nameBit(entry.name)) == 0) continue;
    const auto found = std::lower_bound(byName.begin(), byName.end(), entry.name,
                                        [&](std::uint32_t place, const char* key) {
                                          return std::strcmp(entries[place].name, key) < 0;
                                        });
    if (found != byName.end() && std::strcmp(entries[*found].name, entry.name) == 0 &&
        *found > entry.order) {
      shadowed.push_back(static_cast<std::size_t>(found - byName.begin()));
    }
  }
  for (std::size_t at : shadowed) byName[at] = droppedEntry;
}

const FatDrive::IndexedEntry* FatDrive::findIndexed(const DirectoryIndex& index,
                                                    const std::string& name) {
  const std::vector<IndexedEntry>& entries = index.subdirectories;
  const auto found = std::lower_bound(entries.begin(), entries.end(), name,
                                      [](const IndexedEntry& entry, const std::string& key) {
                                        return key.compare(entry.name) > 0;
                                      });
  if (found == entries.end() || name != found->name) return nullptr;
  return &*found;
}

std::unique_ptr<FatDrive::DirectoryIndex> FatDrive::readIndex(DirectoryPlace place) {
  std::vector<GatheredEntry>& inOrder = gathered_;
  inOrder.clear();
  DirectoryReader reader(volume_, place);
  DirectoryEntry entry;
  while (reader.nextEntry(entry)) {
    // Too large to index: it is marked so, and read at each lookup.
    if (inOrder.size() == maxIndexedEntries) return std::make_unique<DirectoryIndex>();
    applySafeName(place, static_cast<std::uint32_t>(inOrder.size()), entry);
    addEntry(inOrder, entry);
  }
  auto index = makeIndex(inOrder);
  inOrder.clear();
  return index;
}

std::unique_ptr<FatDrive::DirectoryIndex>& FatDrive::indexSlot(std::size_t depth) {
  return depth == 0 ? rootIndex_ : path_[depth - 1].index;
}

std::unique_ptr<FatDrive::DirectoryIndex>* FatDrive::indexSlotOf(DirectoryPlace place) {
  if (place == volume_.rootPlace()) return &rootIndex_;
  if (place.fixedRoot) return nullptr;
  for (PathStep& step : path_) {
    if (step.firstCluster == place.firstCluster) return &step.index;
  }
  return nullptr;
}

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
    applySafeName(place, static_cast<std::uint32_t>(index), entry);
    if (name == entry.name) return true;
  }
  return false;
}

bool FatDrive::leadsBackTo(std::uint32_t child, std::uint32_t parentCluster) {
  // "." and ".." open every subdirectory.
  const DirectoryPlace place{false, child};
  if (prefetch_) prefetch_->recycle(checked_.takeListing());
  DirectoryListing listing;
  if (prefetch_ && prefetch_->take(child, listing)) {
    checked_ = DirectoryReader(volume_, place, std::move(listing));
  } else {
    checked_ = DirectoryReader(volume_, place);
  }
  DirectoryReader& reader = checked_;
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
                                  const std::string& name, DirectoryIndex* index,
                                  std::uint32_t& cluster) {
  ++componentLookups_;
  if (index != nullptr && index->usable) {
    if (name.size() >= nameSlotSize) return false;
    const IndexedEntry* found = findIndexed(*index, name);
    if (found == nullptr) return false;
    cluster = found->firstCluster;
    if (!volume_.isDataCluster(cluster) || isOnPath(cluster)) return false;
    // A second name for a directory already named above it (the dot entries are links by design).
    if (found->earlierTwin) return false;
    return leadsBackTo(cluster, parentCluster);
  }
  DirectoryEntry entry;
  std::size_t position = 0;
  if (!findByName(parent, name, entry, position)) return false;
  if ((entry.attributes & attrDirectory) == 0) return false;
  cluster = entry.firstCluster;
  if (!volume_.isDataCluster(cluster) || isOnPath(cluster)) return false;
  // A second name for a directory already named above it (the dot entries are links by design).
  DirectoryReader earlier(volume_, parent);
  for (std::size_t i = 0; i < position && earlier.nextEntry(entry); ++i) {
    if ((entry.attributes & attrDirectory) != 0 && entry.firstCluster == cluster &&
        !isDotName(entry.name)) {
      return false;
    }
  }
  return leadsBackTo(cluster, parentCluster);
}

bool FatDrive::resolveDirectory(const std::string& path, DirectoryPlace& place) {
  // The directories of path_ whose components the path shares, character for character, with
  // the path resolved last stay as they are: only the rest of the path is parsed. A walk
  // resolves a child's path after its parent's, so it parses one component each time.
  const std::size_t limit = std::min(path.size(), pathText_.size());
  std::size_t same = 0;
  while (same < limit && path[same] == pathText_[same]) ++same;
  const bool identical = same == path.size() && same == pathText_.size();
  std::size_t kept = 0;
  while (kept < path_.size() &&
         (path_[kept].textEnd < same || (identical && path_[kept].textEnd <= same))) {
    ++kept;
  }
  pathText_ = path;
  std::size_t at = kept == 0 ? 0 : path_[kept - 1].textEnd;
  bool diverged = false;
  std::string& name = component_;
  while (true) {
    while (at < path.size() && isSeparator(path[at])) ++at;
    if (at == path.size()) break;
    const std::size_t start = at;
    while (at < path.size() && !isSeparator(path[at])) ++at;
    name.assign(path, start, at - start);
    for (char& c : name) c = foldUpper(c);
    if (!diverged && kept < path_.size() && path_[kept].name == name) {
      path_[kept++].textEnd = at;
      continue;
    }
    if (!diverged) {
      path_.resize(kept);
      diverged = true;
    }
    const std::uint32_t parentCluster = path_.empty() ? 0 : path_.back().firstCluster;
    const DirectoryPlace parent =
        path_.empty() ? volume_.rootPlace() : DirectoryPlace{false, parentCluster};
    std::unique_ptr<DirectoryIndex>& index = indexSlot(path_.size());
    if (!index) index = readIndex(parent);
    std::uint32_t cluster = 0;
    if (!lookUpSubdirectory(parent, parentCluster, name, index.get(), cluster)) return false;
    path_.push_back(PathStep{name, cluster, nullptr, at});
  }
  if (!diverged) path_.resize(kept);
  place = path_.empty() ? volume_.rootPlace() : DirectoryPlace{false, path_.back().firstCluster};
  return true;
}

}  // namespace kestan::fat
