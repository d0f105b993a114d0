// The drive backend over one FAT volume: directory searches, file status and free space,
// answered from the volume's directory entries and FAT.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/drive_backend.h"
#include "platform/fat/directory_prefetch.h"
#include "platform/fat/directory_reader.h"
#include "platform/fat/directory_sums.h"
#include "platform/fat/fat_volume.h"
#include "platform/fat/free_cluster_count.h"
#include "platform/fat/long_names.h"
#include "platform/fat/safe_names.h"

namespace kestan::fat {

class FatDrive final : public DriveBackend {
 public:
  explicit FatDrive(FatVolume volume);
  ~FatDrive() override;

  int findFirst(const char* directory, const char* pattern, std::uint8_t mask,
                FoundEntry& entry) override;
  int findNext(FoundEntry& entry) override;
  // With space.freeCountLater asked and read-ahead allowed, an image read from a file has its
  // free clusters counted on a thread of their own from the first query on, and a query
  // without freeCountLater takes the count (waiting for what is left of it). Otherwise the
  // count is taken there and then. Either way the figure is the same.
  int getDiskFree(DiskSpace& space) override;
  PathKind fileStatus(const char* path) override;
  // The directory's long name, from the long-name slots before its entry; its 8.3 name (with
  // the lower-case marks of its entry) when they are missing or do not belong to it. No host
  // path: an image's directories have none.
  bool nativeNamesOf(const char* path, NativeNames& names) override;
  // The directory's files summed for selection in one pass, no record kept per file: by the
  // read-ahead's helper where it read and summed the directory, else as the walk's own read
  // decodes it. The same figures as a search of "*.*" with the
  // selection's mask gives entry by entry.
  bool summariseDirectory(const char* directory, const FileSelection& selection,
                          DirectorySummary& summary) override;

  // Read-ahead for an image read from a file: once a search of a whole directory has ended, a
  // helper thread reads the subdirectories the walk enters next (see DirectoryPrefetch). It
  // starts with the first such search. An image held in memory needs none.
  void startReadAhead(const DirectoryPrefetch::Limits& limits = {});
  // The services' way: as many helpers as they allow, up to DirectoryPrefetch::maxHelpers
  // where the image's reads cost more than copying (it inflates them) and up to three
  // otherwise; each reads and sums the directories while the walk takes the figures over and
  // waits for what they read.
  void startReadAhead(const ReadAheadAllowance& allowance) override;
  void stopReadAhead() override;
  // For tests: the read-ahead in use, or nullptr.
  const DirectoryPrefetch* readAhead() const { return prefetch_.get(); }

  const FatVolume& volume() const { return volume_; }
  // How many path components have been looked up in their parent directory over the drive's
  // life (the path cache saves the rest).
  std::uint64_t componentLookups() const { return componentLookups_; }

 private:
  using GatheredEntry = fat::GatheredEntry;
  // The most visible entries a directory may have to be indexed: every entry a directory can
  // hold (65,536 slots, the dot entries among them). Larger ones exist only in damaged images.
  static constexpr std::size_t maxIndexedEntries = 65536;
  using IndexedEntry = fat::IndexedEntry;
  // The subdirectories of one directory, so that a lookup needs no pass over the directory:
  // sorted by name, each the first entry of its name (a name whose first entry is a file has
  // none). A directory with more entries than an index takes, or whose index would take the
  // path's indexes beyond their memory budget, is marked unusable and looked up by reading it.
  struct DirectoryIndex {
    bool usable = false;
    std::vector<IndexedEntry> subdirectories;
    std::size_t bytes() const { return subdirectories.capacity() * sizeof(IndexedEntry); }
  };
  // One directory of the path resolved last: its name in its parent, its first cluster and,
  // once known, the index of its entries.
  struct PathStep {
    std::string name;
    std::uint32_t firstCluster = 0;
    std::unique_ptr<DirectoryIndex> index;
    std::size_t textEnd = 0;  // where its component ends in pathText_
  };

  // Finds the directory that path (from the root, components separated by backslashes)
  // names. Reuses the directories of the path resolved last, so a depth-first walk looks
  // each directory up once.
  bool resolveDirectory(std::string_view path, DirectoryPlace& place);
  // The first cluster of the subdirectory name of the directory at parent (parentCluster 0
  // for the root). Fails for a missing name, a name that is not a directory, and a damaged
  // directory: a first cluster that is not a data cluster, that belongs to the root or to a
  // directory above on the path (a loop back up the tree), that an earlier entry of the same
  // directory already names, or whose ".." entry does not lead back to parent (a directory
  // cross-linked into another). So every directory is reached by one path at most, and a
  // walk of any image visits no more directories than the volume has clusters. index, when
  // usable, stands for reading parent.
  bool lookUpSubdirectory(DirectoryPlace parent, std::uint32_t parentCluster,
                          const std::string& name, DirectoryIndex* index, std::uint32_t& cluster);
  // Looks name up among the entries of place that a search could return; index counts the
  // visible entries before it.
  bool findByName(DirectoryPlace place, const std::string& name, DirectoryEntry& entry,
                  std::size_t& index);
  bool leadsBackTo(std::uint32_t child, std::uint32_t parentCluster);
  bool isOnPath(std::uint32_t cluster) const;
  // Where the index of the directory at depth (0 the root) of path_ is kept.
  std::unique_ptr<DirectoryIndex>& indexSlot(std::size_t depth);
  // The index slot of the directory at place, if it is the root or on path_.
  std::unique_ptr<DirectoryIndex>* indexSlotOf(DirectoryPlace place);
  // Builds the index of a directory from its visible entries in order.
  std::unique_ptr<DirectoryIndex> makeIndex(const std::vector<GatheredEntry>& inOrder);
  // The index of a directory whose subdirectories a helper indexed (subdirectoryEntries
  // directory entries in all): as makeIndex would build it, within the same budget.
  std::unique_ptr<DirectoryIndex> adoptIndex(const std::vector<IndexedEntry>& indexed,
                                             std::size_t subdirectoryEntries);
  // The subdirectory called name in index; null when there is none.
  static const IndexedEntry* findIndexed(const DirectoryIndex& index, const std::string& name);
  // Reads the directory at place and indexes it.
  std::unique_ptr<DirectoryIndex> readIndex(DirectoryPlace place);
  // The memory the indexes of the root and the path take.
  std::size_t indexBytes() const;
  // When the read-ahead is idle, starts it on the subdirectories of index (the directory at
  // place, searched whole), in the order a walk enters them.
  void readAheadBelow(DirectoryPlace place, const DirectoryIndex& index);
  void startHelperBelow(DirectoryPlace place, const DirectoryIndex& index);
  // Gives what a helper summed of the directory checked_ read back to the helpers.
  void dropCheckedSums();
  // Empties reader (reader_ or checked_): its listing back to the helpers, its buffer kept
  // for the next reader of the walk's own.
  void releaseReader(DirectoryReader& reader);
  // A reader of place of the walk's own, reading into the buffer kept.
  DirectoryReader readerOf(DirectoryPlace place);

  // The aliases of one directory's names whose replaced characters made them equal to
  // another name of the directory: BASE~N.EXT, N the lowest that no name of the directory
  // has, handed out in the entries' order. Sorted by the entries' order (visible entries
  // before them).
  struct SafeNames {
    DirectoryPlace place;
    SafeAliases aliases;
  };
  // Gives entry, the order-th visible entry of place, its alias if its name needs one.
  void applySafeName(DirectoryPlace place, std::uint32_t order, DirectoryEntry& entry);
  const SafeNames& safeNamesOf(DirectoryPlace place);

  // The stored names of the subdirectories of one directory, by the names searches give them.
  struct StoredNames {
    DirectoryPlace place;
    std::vector<std::pair<std::string, std::string>> byName;  // sorted by the first
  };
  const StoredNames& storedNamesOf(DirectoryPlace place);

  FatVolume volume_;
  std::vector<PathStep> path_;
  std::unique_ptr<StoredNames> storedNames_;  // of the directory asked about last
  std::string pathText_;   // the path resolved last, whose directories path_ holds
  std::string component_;  // resolveDirectory's scratch
  std::unique_ptr<DirectoryIndex> rootIndex_;
  std::uint64_t componentLookups_ = 0;
  std::optional<std::uint32_t> freeClusters_;
  // The count of free clusters under way, if one is; it reads volume_, declared before it.
  std::unique_ptr<FreeClusterCount> freeCount_;
  // The reader that checked the ".." entry of the directory entered last: a search of that
  // directory starts from what it has read.
  DirectoryReader checked_;
  // What a helper summed of the directory checked_ has read, if it did.
  std::unique_ptr<SummedDirectory> checkedSums_;
  // The selection the walk asked for last; the helpers sum for it.
  std::shared_ptr<const FileSelection> selection_;
  ReadBuffer readBuffer_;                // released by the walk's reader done with last
  std::vector<GatheredEntry> gathered_;  // readIndex's scratch
  IndexScratch indexScratch_;            // makeIndex's
  std::vector<SafeNames> safeNames_;     // of the last few directories that needed them
  std::uint32_t searchOrder_ = 0;        // visible entries the open search has passed

  // The open search.
  bool searching_ = false;
  DirectoryReader reader_;
  LongNameCollector longNames_;  // the long-name slots before the search's next entry
  std::string pattern_;
  std::uint8_t mask_ = 0;
  // While the open search has returned every entry so far and the directory has no index,
  // its entries are gathered for one.
  bool collecting_ = false;
  std::vector<GatheredEntry> collected_;

  std::optional<DirectoryPrefetch::Limits> readAheadLimits_;  // set: read-ahead allowed
  std::unique_ptr<DirectoryPrefetch> prefetch_;
};

}  // namespace kestan::fat
