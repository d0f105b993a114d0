/*
 * Resolves a DOS path to a directory, one component at a time, and remembers the chain of
 * directories in path_ so that the next path can reuse what it shares. Each directory on that
 * chain may carry an index of its subdirectories, built at the first lookup in it; one too large
 * to index is scanned instead. A component is accepted only if its cluster is not already on the
 * path, no earlier entry names the same directory, and its ".." points back to the parent.
 * resolveDirectory drives all this, and lookUpSubdirectory makes those checks.
 */
#include <algorithm>
#include <cstring>

#include "platform/dos_path.h"
#include "platform/fat/fat_drive.h"

namespace kestan::fat {

namespace {

// The memory the indexes of the directories on one path may take together, at most (a
// directory of 65,536 subdirectories takes 1.25 MiB).
constexpr std::size_t indexBudgetBytes = 4 * 1024 * 1024;

}  // namespace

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
  // The new index is not in a slot yet, so its size is added to what the path already holds. With
  // three indexes of 1.25 MiB in place, a fourth would reach 5 MiB and is refused; the empty
  // result, with usable unset, sends lookups to the scan.
  if (countSubdirectoryEntries(entries) * sizeof(IndexedEntry) + indexBytes() > indexBudgetBytes) {
    return index;
  }
  index->usable = true;
  indexSubdirectories(entries, indexScratch_, index->subdirectories);
  index->subdirectories.shrink_to_fit();
  return index;
}

// Keeps a copy of entries indexed elsewhere, under the same budget as makeIndex. They are not
// sorted here, so they must arrive in the name order that findIndexed searches by.
std::unique_ptr<FatDrive::DirectoryIndex> FatDrive::adoptIndex(
    const std::vector<IndexedEntry>& indexed, std::size_t subdirectoryEntries) {
  auto index = std::make_unique<DirectoryIndex>();
  if (subdirectoryEntries * sizeof(IndexedEntry) + indexBytes() > indexBudgetBytes) return index;
  index->usable = true;
  index->subdirectories.assign(indexed.begin(), indexed.end());
  return index;
}

const FatDrive::IndexedEntry* FatDrive::findIndexed(const DirectoryIndex& index,
                                                    const std::string& name) {
  const std::vector<IndexedEntry>& entries = index.subdirectories;
  // The search finds the first entry whose name is not below the key, so the name must still be
  // compared: the key may be absent and the result a neighbour. The returned pointer leads into
  // the index and lasts only as long as its entries stay put.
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
    // The position passed is the entry's place in directory order, counted from 0. findByName
    // counts the same way, so that an indexed lookup and a scan ask for the same entry's safe
    // name.
    applySafeName(place, static_cast<std::uint32_t>(inOrder.size()), entry);
    detail::addGathered(inOrder, entry);
  }
  auto index = makeIndex(inOrder);
  inOrder.clear();
  return index;
}

std::unique_ptr<FatDrive::DirectoryIndex>& FatDrive::indexSlot(std::size_t depth) {
  // Depth 0 is the root and depth n the directory of path_[n - 1], so depth must not exceed
  // path_.size().
  return depth == 0 ? rootIndex_ : path_[depth - 1].index;
}

// Gives null for a directory that is not on the current path. A slot that is found may still be
// empty, when no index has been made for it.
std::unique_ptr<FatDrive::DirectoryIndex>* FatDrive::indexSlotOf(DirectoryPlace place) {
  if (place == volume_.rootPlace()) return &rootIndex_;
  if (place.fixedRoot) return nullptr;
  for (PathStep& step : path_) {
    if (step.firstCluster == place.firstCluster) return &step.index;
  }
  return nullptr;
}

bool FatDrive::isOnPath(std::uint32_t cluster) const {
  // The FAT32 root is an ordinary cluster chain that has no step in path_, so it needs its own
  // test; without it an entry could lead back into the root and the path could grow in a circle.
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
  // The previous child's reader and sums are let go before the new ones are taken. The child's
  // reader stays in checked_ after the call, whichever way it was obtained.
  releaseReader(checked_);
  dropCheckedSums();
  DirectoryListing listing;
  DirectoryPrefetch::Handed handed;
  if (prefetch_ && prefetch_->take(child, listing, &handed)) {
    checked_ = DirectoryReader(volume_, place, std::move(listing));
    checkedSums_ = std::move(handed.summed);
    // The helper that read it has checked its ".." against the same parent.
    if (handed.leadsBack && handed.parent == parentCluster) return true;
  } else {
    checked_ = readerOf(place);
  }
  DirectoryReader& reader = checked_;
  DirectoryEntry entry;
  // Only the first two entries are looked at; a directory without ".." among them is refused. A
  // child of cluster 5 must say 5 there, and a child of the root 0.
  for (int i = 0; i < 2 && reader.nextEntry(entry); ++i) {
    if (std::strcmp(entry.name, "..") != 0) continue;
    if (entry.firstCluster == parentCluster) return true;
    // The root is written as cluster 0; on FAT32 some writers give its real cluster.
    return parentCluster == 0 && volume_.layout().type == FatType::Fat32 &&
           entry.firstCluster == volume_.layout().rootCluster;
  }
  return false;
}

// Both branches apply the same tests, one through the index and one by reading the parent. cluster
// may be written even when the result is false, so it counts only on true.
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
  // Only entries before the match are compared, so the first name of a directory is accepted and
  // later ones are refused.
  for (std::size_t i = 0; i < position && earlier.nextEntry(entry); ++i) {
    if ((entry.attributes & attrDirectory) != 0 && entry.firstCluster == cluster &&
        !isDotName(entry.name)) {
      return false;
    }
  }
  return leadsBackTo(cluster, parentCluster);
}

bool FatDrive::resolveDirectory(std::string_view path, DirectoryPlace& place) {
  // The directories of path_ whose components the path shares, character for character, with
  // the path resolved last stay as they are: only the rest of the path is parsed. A walk
  // resolves a child's path after its parent's, so it parses one component each time.
  const std::size_t limit = std::min(path.size(), pathText_.size());
  std::size_t same = 0;
  while (same < limit && path[same] == pathText_[same]) ++same;
  // A component that ends exactly where the texts part is not kept, since it may go on: after
  // "A\GAMES", the path "A\GAMES2" shares all 7 characters but names another directory. Only
  // identical texts make that end certain.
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
      // The component is the same after case folding, so its step and index are reused. Its end is
      // stored anew because case or repeated separators may differ in this text.
      path_[kept++].textEnd = at;
      continue;
    }
    if (!diverged) {
      // The old steps beyond this point go before any lookup, because isOnPath and the index
      // budget must see only the ancestors of the component being resolved.
      path_.resize(kept);
      diverged = true;
    }
    const std::uint32_t parentCluster = path_.empty() ? 0 : path_.back().firstCluster;
    const DirectoryPlace parent =
        path_.empty() ? volume_.rootPlace() : DirectoryPlace{false, parentCluster};
    // This reference may point into path_, so it must not be used after the push_back below, which
    // can move the steps. An unusable index still fills the slot, so an oversized directory is not
    // gathered again.
    std::unique_ptr<DirectoryIndex>& index = indexSlot(path_.size());
    if (!index) index = readIndex(parent);
    std::uint32_t cluster = 0;
    if (!lookUpSubdirectory(parent, parentCluster, name, index.get(), cluster)) return false;
    path_.push_back(PathStep{name, cluster, nullptr, at});
  }
  // A path that ends early, such as "A\B" after "A\B\C", drops the deeper steps here along with
  // their indexes.
  if (!diverged) path_.resize(kept);
  place = path_.empty() ? volume_.rootPlace() : DirectoryPlace{false, path_.back().firstCluster};
  return true;
}

}  // namespace kestan::fat
