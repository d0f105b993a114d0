// One FAT directory summed for a selection in one pass over its entries, the way a search of
// "*.*" with the selection's mask and summariseEntry over each entry it hands out would sum
// it, with no record kept per file: the figures, and what a lookup of its subdirectories needs
// (their names in strcmp order with their first clusters). The walk's own reads and the
// read-ahead's helpers sum with the same code, so both give the same figures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/directory_summary.h"
#include "platform/fat/directory_reader.h"
#include "platform/fat/long_names.h"

namespace kestan::fat {

// One visible entry of a directory, as an index of its subdirectories is made from.
struct GatheredEntry {
  char name[nameSlotSize] = {};
  std::uint8_t attributes = 0;
  std::uint32_t firstCluster = 0;
  std::uint32_t order = 0;  // visible entries before it
};

// What a lookup needs of one subdirectory.
struct IndexedEntry {
  char name[nameSlotSize] = {};
  bool earlierTwin = false;  // an earlier non-dot directory entry has the same first cluster
  std::uint32_t firstCluster = 0;
};

// The scratch an index is made with, kept between directories.
struct IndexScratch {
  std::vector<std::uint32_t> byName;
  std::vector<std::uint32_t> byCluster;
};

// The visible entries that are directories, dot entries left out: what an index of them
// holds at most, and what its memory budget is checked against.
std::size_t countSubdirectoryEntries(const std::vector<GatheredEntry>& entries);

// The subdirectories of a directory (entries, its visible entries in order) as a lookup finds
// them: sorted by name (strcmp), the first entry of each name, a name whose first entry is a
// file or a dot entry left out (a lookup finds that entry), each marked when an earlier
// directory entry has its first cluster.
void indexSubdirectories(const std::vector<GatheredEntry>& entries, IndexScratch& scratch,
                         std::vector<IndexedEntry>& index);

// A directory summed ahead of the walk, for the selection it was summed for.
struct SummedDirectory {
  std::shared_ptr<const FileSelection> selection;
  DirectorySummary summary;  // status 0: the directory was read
  // Its subdirectories as indexSubdirectories gives them, and how many directory entries it
  // holds; indexed false when it has more visible entries than an index takes.
  std::vector<IndexedEntry> index;
  std::size_t subdirectoryEntries = 0;
  bool indexed = false;
};

// Where a sum gathers the visible entries for an index: into entries (cleared first), up to
// most of them; whole is false afterwards when the directory has more (entries then holds
// what was gathered before, of no use for an index).
struct Gathering {
  std::vector<GatheredEntry>* entries = nullptr;
  std::size_t most = SIZE_MAX;
  bool whole = true;
};

// Adds the visible entries reader hands out to summary (which the caller has cleared), each
// first given to rename(order, entry) (order: visible entries before it), which may change
// its name and returns false to stop the sum there: the sum is then of no use, and false is
// returned. A file's long name decides whether it runs only where the selection takes the
// drive's word for it. gathering, when given, gathers every visible entry.
template <typename Rename>
bool sumDirectory(DirectoryReader& reader, const FileSelection& selection, Rename&& rename,
                  DirectorySummary& summary, Gathering* gathering);

// Whether a search with mask hands the entry out: its hidden, system and directory bits must
// all be in the mask.
inline bool maskAdmits(std::uint8_t attributes, std::uint8_t mask) {
  const std::uint8_t needed = attributes & (attrHidden | attrSystem | attrDirectory);
  return (needed & ~mask) == 0;
}

// ---- Implementation -----------------------------------------------------------------------------

namespace detail {

void addGathered(std::vector<GatheredEntry>& entries, const DirectoryEntry& entry);

inline void sumOne(const FileSelection& selection, const DirectoryEntry& found, int runnable,
                   FoundEntry& entry, DirectorySummary& summary) {
  if (!maskAdmits(found.attributes, selection.mask)) return;
  entry.attributes = found.attributes;
  entry.time = found.time;
  entry.date = found.date;
  entry.size = found.size;
  entry.executable = static_cast<std::int8_t>(runnable);
  std::memcpy(entry.name, found.name, sizeof entry.name);
  summariseEntry(selection, entry, summary);
}

}  // namespace detail

template <typename Rename>
bool sumDirectory(DirectoryReader& reader, const FileSelection& selection, Rename&& rename,
                  DirectorySummary& summary, Gathering* gathering) {
  std::vector<GatheredEntry>* gathered = gathering != nullptr ? gathering->entries : nullptr;
  if (gathered != nullptr) {
    gathered->clear();
    gathering->whole = true;
  }
  DirectoryEntry found;
  FoundEntry entry;
  std::uint32_t order = 0;
  const auto take = [&](int runnable) {
    if (!rename(order++, found)) return false;
    if (gathered != nullptr) {
      if (gathered->size() < gathering->most) {
        detail::addGathered(*gathered, found);
      } else {
        gathering->whole = false;
        gathered = nullptr;
      }
    }
    detail::sumOne(selection, found, runnable, entry, summary);
    return true;
  };
  if (!selection.driveSaysExecutable) {
    // No long name is asked about: its slots are passed over as the entries are decoded.
    while (reader.nextEntry(found)) {
      if (!take(-1)) return false;
    }
    return true;
  }
  LongNameCollector longNames;
  while (const std::uint8_t* slot = reader.nextEntry(found, longNames)) {
    // A file with a long name runs by that name's extension; without one, by its 8.3 name's.
    const int runnable = longNames.runnableForEntry(slot, (found.attributes & attrDirectory) != 0);
    if (!take(runnable)) return false;
  }
  return true;
}

}  // namespace kestan::fat
