#include "platform/fat/directory_sums.h"

#include <algorithm>

#include "platform/dos_path.h"

namespace kestan::fat {

namespace {

// Marks an entry of byName that dropShadowed takes out.
constexpr std::uint32_t droppedEntry = UINT32_MAX;

// Marks the subdirectories of byName (places in entries, sorted by name, one a name) whose
// name an earlier file or dot entry has: a lookup finds that entry, not them.
void dropShadowed(const std::vector<GatheredEntry>& entries, std::vector<std::uint32_t>& byName) {
  // Names are first told apart by a bit of their first and second characters, so that most
  // files need no search.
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

bool isSubdirectoryEntry(const GatheredEntry& entry) {
  return (entry.attributes & attrDirectory) != 0 && !isDotName(entry.name);
}

}  // namespace

void detail::addGathered(std::vector<GatheredEntry>& entries, const DirectoryEntry& entry) {
  GatheredEntry& gathered = entries.emplace_back();
  std::memcpy(gathered.name, entry.name, sizeof gathered.name);
  gathered.attributes = entry.attributes;
  gathered.firstCluster = entry.firstCluster;
  gathered.order = static_cast<std::uint32_t>(entries.size() - 1);
}

std::size_t countSubdirectoryEntries(const std::vector<GatheredEntry>& entries) {
  return static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), isSubdirectoryEntry));
}

void indexSubdirectories(const std::vector<GatheredEntry>& entries, IndexScratch& scratch,
                         std::vector<IndexedEntry>& index) {
  index.clear();
  // The subdirectory entries, by their places among the entries (an entry's order is its
  // place): sorted by name for the index, and by first cluster for the twin check. Most
  // directories have few or none; a wide one costs 8 bytes a subdirectory here.
  std::vector<std::uint32_t>& byName = scratch.byName;
  std::vector<std::uint32_t>& byCluster = scratch.byCluster;
  byName.clear();
  for (const GatheredEntry& entry : entries) {
    if (isSubdirectoryEntry(entry)) byName.push_back(entry.order);
  }
  if (byName.empty()) return;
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
  index.reserve(byName.size());
  for (std::uint32_t place : byName) {
    if (place == droppedEntry) continue;
    const GatheredEntry& entry = entries[place];
    IndexedEntry& indexed = index.emplace_back();
    std::memcpy(indexed.name, entry.name, sizeof indexed.name);
    indexed.firstCluster = entry.firstCluster;
    const auto first = std::lower_bound(
        byCluster.begin(), byCluster.end(), entry.firstCluster,
        [&](std::uint32_t a, std::uint32_t cluster) { return entries[a].firstCluster < cluster; });
    indexed.earlierTwin = *first < place;
  }
  if (byName.capacity() > 4096) {
    std::vector<std::uint32_t>().swap(byName);
    std::vector<std::uint32_t>().swap(byCluster);
  }
}

}  // namespace kestan::fat
