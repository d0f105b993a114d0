// The drive backend over one exFAT volume: directory searches, file status and free space,
// answered from the volume's entry sets and allocation bitmap. exFAT keeps long names only; the
// DOS names are given as a host directory's are (platform/short_names.h), per directory, from
// the stored names (see ListingMaker). A directory that cannot be read whole (a damaged entry
// set, a broken or looping cluster chain, a cluster outside the volume) is refused with its
// reason: its search fails with dosAccessDenied and failureReason says why.
//
// A walk that needs only each directory's totals has them summed from the listing
// (summariseDirectory), with no entry made per file; the files' DOS names are then not made at
// all unless a search or an exclusion asks for them (see Listing::filesNamed).
//
// With read-ahead asked for with its limits (startReadAhead), helper threads make the listings
// of the directories the walk enters next (see ListingPrefetch), and sum them for the walk's
// selection; the drive takes them when it enters them, and makes those the helpers have not
// made itself. The allowance the program hands every drive starts no helper here: the
// hand-over costs the walk about what it saves it. The drive is used by one thread at a time, as
// every drive is.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dates/local_offsets.h"
#include "platform/drive_backend.h"
#include "platform/exfat/exfat_listing.h"
#include "platform/exfat/exfat_prefetch.h"
#include "platform/exfat/exfat_volume.h"

namespace kestan::exfat {

class ExfatDrive final : public DriveBackend {
 public:
  // volume must have been opened. probe turns a time into the local clock's fields (the
  // machine's clock, as the pipeline hands it to the open).
  ExfatDrive(ExfatVolume volume, LocalProbe probe);
  ~ExfatDrive() override;

  // Lets helper threads (limits.helpers) make the listings of the subdirectories the walk enters
  // next (see ListingPrefetch). They start with the first directory searched.
  void startReadAhead(const ListingPrefetch::Limits& limits);
  // None, whatever the allowance: the walk alone is as fast and uses a third of the processor
  // time.
  void startReadAhead(const ReadAheadAllowance& allowance) override;
  void stopReadAhead() override;
  // The helper, once started; for tests.
  const ListingPrefetch* readAhead() const { return prefetch_.get(); }

  int findFirst(const char* directory, const char* pattern, std::uint8_t mask,
                FoundEntry& entry) override;
  int findNext(FoundEntry& entry) override;
  // Sums the directory's files for selection from its listing, with no entry made per file.
  bool summariseDirectory(const char* directory, const FileSelection& selection,
                          DirectorySummary& summary) override;
  // The bitmap's free clusters; the total leaves out the root directory, the bitmap and the
  // up-case table, which no walk counts.
  int getDiskFree(DiskSpace& space) override;
  PathKind fileStatus(const char* path) override;
  // The directory's stored (long) name; no host path.
  bool nativeNamesOf(const char* path, NativeNames& names) override;
  const char* failureReason() override { return failure_.empty() ? nullptr : failure_.c_str(); }

  const ExfatVolume& volume() const { return volume_; }

 private:
  // One directory of the path resolved last.
  struct Level {
    std::uint32_t place = 0;  // its place in the listing of the level above; 0 for the root
    std::size_t pathEnd = 0;  // where its component ends in resolved_
    Extent extent;
    std::shared_ptr<const Listing> listing;  // once read
    std::string failure;                     // why it cannot be read, once tried
    std::uint64_t key = 0;                   // pathKey of its path
  };
  enum class Resolved { Found, Missing, Damaged };

  // Makes levels_ the directories of path (components separated by backslashes), reusing the
  // levels the path shares with the one resolved last: those whose components it repeats byte
  // for byte are kept without a look at them, as when the walk enters a subdirectory of the
  // directory it searched last. Damaged: a directory on the way cannot
  // be read or is no directory of its own (a loop or a cross-link); failure_ says why.
  Resolved resolve(std::string_view path);
  // Reads the level's directory once; false (with level.failure) when it cannot be read.
  bool list(Level& level);
  // Has the volume hold the clusters of the subdirectories of the level at index, listed just
  // now, in one read where they lie close together (ExfatVolume::holdClusters).
  void holdBelow(std::size_t index);
  // The level's listing (read) with its files' DOS names given too.
  const Listing& namedListing(Level& level);
  // The time on the local clock of the level at index (the earliest there is for the root).
  DosDateTime timeOfLevel(std::size_t index);
  // The DOS name and the stored name of the level at index (not the root).
  const char* dosNameOf(std::size_t index) const;
  std::string_view storedNameOf(std::size_t index) const;
  // Resolves directory and reads it for a search: 0, or why not (failure_ then says why).
  int searchable(const char* directory);
  // The place in listing of the entry that component (upper case) names: its DOS name, or its
  // stored name in any case. npos when none.
  std::size_t lookUp(Level& level, const std::string& component);
  // With read-ahead allowed, sets the helper reading below the directory searched last if it
  // has nothing to read.
  void readAheadBelow();
  // Drops the levels from count on, keeping their listings for reuse.
  void dropLevels(std::size_t count);
  // The key of the path of a directory named dosName in the directory of parentKey: a hash of
  // the DOS names on the way, each followed by a backslash.
  static std::uint64_t pathKey(std::uint64_t parentKey, std::string_view dosName);

  ExfatVolume volume_;
  LocalProbe probe_;
  ListingMaker maker_;
  std::vector<Level> levels_;
  std::string resolved_;  // the path levels_ were resolved from
  // The first cluster of every directory entered, with the key of the path it was entered by:
  // a second path to the same clusters is a cross-link and is refused, so that no image can
  // make a walk go round or visit a directory twice.
  // An open-addressing table (a power of two long, at most half full), cluster 0 marking a free
  // slot: one look at memory per directory entered, where a node per entry would take several.
  struct Entered {
    std::uint32_t cluster = 0;
    std::uint64_t key = 0;
  };
  std::vector<Entered> entered_;
  std::size_t enteredCount_ = 0;
  bool enteredScattered_ = false;  // slots by a hash of the cluster, not the cluster itself
  // The key the directory at cluster was first entered by, now that it is entered by key.
  std::uint64_t enteredBy(std::uint32_t cluster, std::uint64_t key);
  // Puts the table's entries into a table of slots slots (1,024 at least).
  void rebuildEntered(std::size_t slots);
  std::string failure_;
  std::optional<std::uint64_t> freeClusters_;
  // Listings of dropped levels that no search holds, emptied, for the next directories.
  std::vector<std::shared_ptr<Listing>> spares_;
  std::string component_;              // resolve's scratch
  std::vector<std::uint32_t> places_;  // readAheadBelow's scratch

  // The open search.
  std::shared_ptr<const Listing> searched_;
  std::size_t next_ = 0;  // the next place in the listing
  int dotsLeft_ = 0;
  DosDateTime dotTimes_[2];
  std::string pattern_;
  bool exactPattern_ = false;
  std::uint8_t mask_ = 0;

  // The selection summed for last, and a number that changes with it (0 before the first).
  std::shared_ptr<const FileSelection> selection_;
  std::uint64_t selectionGeneration_ = 0;

  std::optional<ListingPrefetch::Limits> readAheadLimits_;  // set: read-ahead allowed
  std::unique_ptr<ListingPrefetch> prefetch_;
};

}  // namespace kestan::exfat
