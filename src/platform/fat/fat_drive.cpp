#include "platform/fat/fat_drive.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "platform/dos_errors.h"
#include "platform/dos_path.h"
#include "platform/dos_wildcard.h"
#include "platform/fat/long_names.h"
#include "platform/unicode_text.h"

namespace kestan::fat {

namespace {

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

// Whether a search with mask returns an entry: its hidden, system and directory bits must all
// be in the mask.
bool maskAdmits(std::uint8_t attributes, std::uint8_t mask) {
  const std::uint8_t needed = attributes & (attrHidden | attrSystem | attrDirectory);
  return (needed & ~mask) == 0;
}

bool isDotName(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// The most visible entries a directory may have to be indexed: every entry a directory can
// hold (65,536 slots, the dot entries among them). Larger ones exist only in damaged images.
constexpr std::size_t maxIndexedEntries = 65536;

// The memory the indexes of the directories on one path may take together, at most (a
// directory of 65,536 subdirectories takes 1.25 MiB).
constexpr std::size_t indexBudgetBytes = 4 * 1024 * 1024;

}  // namespace

FatDrive::FatDrive(FatVolume volume) : volume_(std::move(volume)) {}

FatDrive::~FatDrive() {
  stopReadAhead();
}

void FatDrive::startReadAhead(const DirectoryPrefetch::Limits& limits) {
  if (volume_.image()->bytes().empty()) readAheadLimits_ = limits;
}

void FatDrive::stopReadAhead() {
  prefetch_.reset();
  readAheadLimits_.reset();
}

void FatDrive::readAheadBelow(DirectoryPlace place, const DirectoryIndex& index) {
  if (prefetch_ && !prefetch_->idle()) return;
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
      return DirectoryPrefetch::walkOrder(a->name, b->name) < 0;
    });
    for (std::size_t k = 0; k < ordered.size(); ++k) clusters[k] = ordered[k]->firstCluster;
  }
  if (!prefetch_) {
    prefetch_ =
        std::make_unique<DirectoryPrefetch>(volume_.image(), volume_.layout(), *readAheadLimits_);
  }
  prefetch_->start(place == volume_.rootPlace() ? 0 : place.firstCluster, std::move(clusters));
}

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
  // A directory whose name an earlier file (or dot entry) already has cannot be found. Names
  // are first told apart by a bit of their first and second characters, so that most files
  // need no search.
  const auto nameBit = [](const char* name) {
    return std::uint64_t{1} << ((static_cast<unsigned char>(name[0]) * 7u +
                                 static_cast<unsigned char>(name[1])) %
                                64u);
  };
  constexpr std::uint32_t dropped = UINT32_MAX;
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
  for (std::size_t at : shadowed) byName[at] = dropped;
  index->subdirectories.reserve(byName.size());
  for (std::uint32_t place : byName) {
    if (place == dropped) continue;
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

void FatDrive::applySafeName(DirectoryPlace place, std::uint32_t order, DirectoryEntry& entry) {
  if (!entry.replaced) return;
  const SafeNames& names = safeNamesOf(place);
  const auto found =
      std::lower_bound(names.aliases.begin(), names.aliases.end(), order,
                       [](const auto& alias, std::uint32_t key) { return alias.first < key; });
  if (found != names.aliases.end() && found->first == order) {
    std::memcpy(entry.name, found->second.data(), nameSlotSize);
  }
}

const FatDrive::SafeNames& FatDrive::safeNamesOf(DirectoryPlace place) {
  for (const SafeNames& names : safeNames_) {
    if (names.place == place) return names;
  }
  // The last few directories are kept: a search and the lookups of its subdirectories ask
  // about the same one.
  constexpr std::size_t kept = 4;
  if (safeNames_.size() == kept) safeNames_.erase(safeNames_.begin());
  SafeNames& names = safeNames_.emplace_back();
  names.place = place;

  struct Named {
    std::array<char, nameSlotSize> name;
    std::uint32_t order;
    bool replaced;
  };
  std::vector<Named> all;
  DirectoryReader reader(volume_, place);
  DirectoryEntry entry;
  for (std::uint32_t order = 0; reader.nextEntry(entry); ++order) {
    Named& named = all.emplace_back();
    std::memcpy(named.name.data(), entry.name, nameSlotSize);
    named.order = order;
    named.replaced = entry.replaced;
  }
  std::vector<std::array<char, nameSlotSize>> taken;
  taken.reserve(all.size());
  for (const Named& named : all) taken.push_back(named.name);
  const auto byText = [](const std::array<char, nameSlotSize>& a,
                         const std::array<char, nameSlotSize>& b) {
    return std::strcmp(a.data(), b.data()) < 0;
  };
  std::sort(taken.begin(), taken.end(), byText);
  const auto isTaken = [&](const std::array<char, nameSlotSize>& name) {
    const auto range = std::equal_range(taken.begin(), taken.end(), name, byText);
    return range.second - range.first;
  };
  std::vector<std::array<char, nameSlotSize>> given;  // aliases handed out, sorted
  for (const Named& named : all) {
    if (!named.replaced || isTaken(named.name) < 2) continue;
    const std::string text = named.name.data();
    const std::size_t dot = text.find('.');
    const std::string base = text.substr(0, dot);
    const std::string extension = dot == std::string::npos ? "" : text.substr(dot);
    for (std::uint32_t n = 1; n < 10000000; ++n) {
      const std::string number = "~" + std::to_string(n);
      if (number.size() >= 8) break;
      const std::string alias = base.substr(0, 8 - number.size()) + number + extension;
      std::array<char, nameSlotSize> candidate{};
      std::memcpy(candidate.data(), alias.data(), alias.size());
      if (isTaken(candidate) != 0 ||
          std::binary_search(given.begin(), given.end(), candidate, byText)) {
        continue;
      }
      given.insert(std::upper_bound(given.begin(), given.end(), candidate, byText), candidate);
      names.aliases.emplace_back(named.order, candidate);
      break;
    }
  }
  return names;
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
        std::strcmp(entry.name, ".") != 0 && std::strcmp(entry.name, "..") != 0) {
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

int FatDrive::findFirst(const char* directory, const char* pattern, std::uint8_t mask,
                        FoundEntry& entry) {
  searching_ = false;
  collecting_ = false;
  if (directory == nullptr || pattern == nullptr) return dosPathNotFound;
  DirectoryPlace place;
  if (!resolveDirectory(directory, place)) return dosPathNotFound;
  // The search abandoned above is done with its slots.
  if (prefetch_) prefetch_->recycle(reader_.takeListing());
  if (checked_.place() == place) {
    reader_ = std::move(checked_);
    checked_ = DirectoryReader();
    reader_.rewind();
  } else {
    reader_ = DirectoryReader(volume_, place);
  }
  if (std::unique_ptr<DirectoryIndex>* slot = indexSlotOf(place); slot != nullptr && !*slot) {
    collecting_ = true;
    collected_.clear();
  }
  pattern_ = pattern;
  mask_ = mask;
  searching_ = true;
  searchOrder_ = 0;
  const int result = findNext(entry);
  return result == dosNoMoreFiles ? dosFileNotFound : result;
}

int FatDrive::findNext(FoundEntry& entry) {
  if (!searching_) return dosNoMoreFiles;
  DirectoryEntry found;
  while (reader_.nextEntry(found)) {
    applySafeName(reader_.place(), searchOrder_++, found);
    if (collecting_) {
      if (collected_.size() < maxIndexedEntries) {
        addEntry(collected_, found);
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

namespace {

// The 8.3 name of a short entry as it is stored: the letters of a part that the entry marks
// lower case (byte 12: 0x08 the name, 0x10 the extension) in lower case, in UTF-8.
std::string storedShortName(const char* dosName, const std::uint8_t* slot) {
  std::string name = dosName;
  const std::size_t dot = name.find('.');
  for (std::size_t i = 0; i < name.size(); ++i) {
    const bool lower = (i < dot ? (slot[12] & 0x08) : (slot[12] & 0x10)) != 0;
    if (lower && name[i] >= 'A' && name[i] <= 'Z') name[i] = static_cast<char>(name[i] + 32);
  }
  return utf8FromCp437(name);
}

}  // namespace

const FatDrive::StoredNames& FatDrive::storedNamesOf(DirectoryPlace place) {
  if (storedNames_ && storedNames_->place == place) return *storedNames_;
  storedNames_ = std::make_unique<StoredNames>();
  storedNames_->place = place;
  DirectoryReader reader(volume_, place);
  LongNameCollector collector;
  std::uint32_t order = 0;
  while (const std::uint8_t* slot = reader.nextSlot()) {
    if (slot[0] == 0x00) break;
    if (isLongNameSlot(slot)) {
      collector.addPart(slot);
      continue;
    }
    DirectoryEntry entry;
    if (decodeEntry(slot, volume_.layout().type, entry) != EntryKind::Visible) {
      collector.reset();
      continue;
    }
    applySafeName(place, order++, entry);
    std::string longName = collector.takeNameFor(slot);
    if ((entry.attributes & attrDirectory) == 0 || isDotName(entry.name)) continue;
    if (longName.empty()) longName = storedShortName(entry.name, slot);
    storedNames_->byName.emplace_back(entry.name, std::move(longName));
  }
  // The first entry of a name is the one a lookup finds.
  std::stable_sort(storedNames_->byName.begin(), storedNames_->byName.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return *storedNames_;
}

bool FatDrive::nativeNamesOf(const char* path, NativeNames& names) {
  if (path == nullptr) return false;
  DirectoryPlace place;
  if (!resolveDirectory(path, place)) return false;
  names.hostPath.clear();
  if (path_.empty()) {
    names.name.clear();
    return true;
  }
  const DirectoryPlace parent = path_.size() == 1
                                    ? volume_.rootPlace()
                                    : DirectoryPlace{false, path_[path_.size() - 2].firstCluster};
  const std::string dosName = path_.back().name;
  const StoredNames& stored = storedNamesOf(parent);
  const auto found =
      std::lower_bound(stored.byName.begin(), stored.byName.end(), dosName,
                       [](const auto& entry, const std::string& key) { return entry.first < key; });
  names.name = found != stored.byName.end() && found->first == dosName ? found->second
                                                                       : utf8FromCp437(dosName);
  return true;
}

}  // namespace kestan::fat
