// Reading ahead of a walk over an exFAT volume: a thread of its own makes the listings of the
// directories the walk will enter next (their entry sets read, checked and decoded, their DOS
// names given; their times are put on the local clock when a search or a sum asks for them),
// so that the walk finds them made instead of making them itself. Making a listing is where an
// exFAT walk spends its time: the entry sets' checksums and the names, more than the reading.
//
// The helper walks the tree itself, the way the walk does: depth first, the subdirectories of
// a directory in the walk's order of their DOS names. It starts from the subdirectories of a
// directory the walk has searched (start), and hands the listings it makes over in its order.
// When the walk enters a directory (take), the listings made before its own are dropped: the
// walk has passed them. What the helper holds is bounded by a window of directories and bytes;
// once the window is full it waits until the walk has taken half of it. The walk takes what the
// helper has made in batches, and hands the listings it is done with back (recycle) for the
// helper to make others in, so that the two threads seldom meet on the lock or wake each
// other, and a listing's memory is seldom allocated in one thread and freed in the other.
//
// The helper makes each listing with a maker of its own over a volume of its own (the drive's
// sibling: its own FAT cache and buffers, the same image), by the code the walk's own listings
// are made by, so a listing taken is the listing the walk would have made. Near the walk (less
// than an eighth of the window's directories made and not entered by the walk) it leaves the
// entry sets' checksums and the names of a directory without subdirectories to the
// walk, which finishes the listing as it takes it and makes one that fails the checks itself: a
// helper that spent more on a directory than the walk does would never get ahead of it, and one
// far ahead would wait on a full window with nothing to do. It follows a subdirectory only where
// the walk could: a named directory, of clusters the helper has not read yet (so no loop or
// cross-link makes it read a directory twice), no deeper than a DOS path reaches. A listing it
// makes whole it also sums for the selection the walk sums directories for (select), so that
// the walk finds the directory's totals made as well.
//
// A directory larger than the largest the helper makes, one it cannot read (the walk reads it
// and gives the reason), and one the helper has not come to are left to the walk, which makes
// them itself; so read-ahead changes when bytes are read, never what a search returns. The one
// the helper is making at the moment the walk asks for it, the walk waits for, a little while
// at most: the rest of its making costs the walk less than all of it, unless the helper is not
// running.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/exfat/exfat_listing.h"
#include "platform/exfat/exfat_volume.h"

namespace kestan::exfat {

class ListingPrefetch {
 public:
  struct Limits {
    std::size_t directories = 256;               // made and not yet taken, at most
    std::size_t bytes = 2 * 1024 * 1024;         // the memory of those listings, at most
    std::uint64_t largestDirectory = 64 * 1024;  // bytes of entries of one directory it makes
  };

  // Starts the helper thread over a sibling of volume (which must have been opened), its times
  // on the clock of probe. Throws when the memory for it cannot be had; without a thread it is
  // a helper that has stopped.
  ListingPrefetch(const ExfatVolume& volume, LocalProbe probe, const Limits& limits);
  // Stops the helper once the listing it makes (if any) is made.
  ~ListingPrefetch();
  ListingPrefetch(const ListingPrefetch&) = delete;
  ListingPrefetch& operator=(const ListingPrefetch&) = delete;

  // Whether the helper has no tree to read: it has not started, or has read the whole tree
  // below where it started.
  bool idle() const;
  // The walk has searched the directory at parent and enters these subdirectories next, in
  // this order. An idle helper walks the tree below them next; a busy one goes on with its own.
  void start(std::vector<Extent> children);
  // The listing of the directory at extent when the helper has made it (into listing, true);
  // false when the walk makes it itself. Called from the walk's thread only, as is recycle.
  bool take(const Extent& extent, std::shared_ptr<Listing>& listing);
  // The selection the walk sums directories for (numbered by generation, never 0): the helper
  // sums for it each listing it makes whole from now on (Listing::summary).
  void select(std::shared_ptr<const FileSelection> selection, std::uint64_t generation);
  // A listing the walk is done with (that nothing else holds), for the helper to make another
  // in.
  void recycle(std::shared_ptr<Listing> listing);

  // For tests: how many listings take handed over, and how many directories the helper has
  // read.
  std::size_t taken() const;
  std::size_t read() const;

 private:
  struct Made {
    Extent extent;
    std::shared_ptr<Listing> listing;
    bool whole = false;     // false: left to the walk, and no listing
    std::size_t bytes = 0;  // the listing's
  };
  // One directory on the helper's path and the subdirectories of it still to read.
  struct Frame {
    std::vector<Extent> children;
    std::size_t next = 0;
  };

  // The helper thread: walk, ended by an exception (out of memory) as by stopping.
  void work();
  void walk();
  // Makes made's listing; children gets the subdirectories the helper follows from it.
  // leaveToWalk: the sets' checksums are left to the walk.
  // selection (with its generation): what the listing is summed for, when it is made whole.
  void makeListing(Made& made, std::size_t depth, bool leaveToWalk, std::vector<Extent>& children,
                   const FileSelection* selection, std::uint64_t generation);
  // Forgets the listings the walk has taken over but will not enter.
  void dropTaken();
  // Whether the walk waiting for the helper may go on: the helper has made what it waits for,
  // or makes nothing more for now. Wakes it when it waits and may. Both under mutex_.
  bool walkMayGoOn() const;
  void wakeWalk();
  bool windowFull() const;
  // Whether the walk has taken half of a full window.
  bool windowHalfEmpty() const;

  const Limits limits_;

  mutable std::mutex mutex_;
  std::condition_variable helperWakes_;
  std::condition_variable walkWakes_;
  std::optional<Frame> startFrom_;  // guarded by mutex_: where the helper walks next
  bool walking_ = false;            // guarded by mutex_: the helper has a tree to read
  std::deque<Made> ready_;          // guarded by mutex_: made and not yet taken, in order
  std::size_t readyBytes_ = 0;      // guarded by mutex_
  std::vector<std::shared_ptr<Listing>> spare_;  // guarded by mutex_: listings to make into
  std::size_t spareBytes_ = 0;                   // guarded by mutex_
  bool helperWaits_ = false;                     // guarded by mutex_
  std::optional<Extent> making_;    // guarded by mutex_: the directory the helper makes now
  bool walkWaits_ = false;          // guarded by mutex_: for walkMayGoOn
  std::size_t walkWaitsUntil_ = 0;  // guarded by mutex_: the read_ it waits for
  bool stopping_ = false;           // guarded by mutex_
  std::shared_ptr<const FileSelection> selection_;  // guarded by mutex_: see select
  std::uint64_t selectionGeneration_ = 0;           // guarded by mutex_
  bool failed_ = false;   // guarded by mutex_: the helper ran out of memory and has stopped
  std::size_t read_ = 0;  // guarded by mutex_
  // Atomic, written by the walk as it takes, read by the helper: how many listings the walk
  // holds, taken over and not entered yet.
  std::atomic<std::size_t> walkHolds_{0};

  // The walk's thread alone: what it has taken over from ready_ and not entered yet, the
  // listings it has done with, and how many it took.
  std::deque<Made> handedOver_;
  std::size_t handedOverBytes_ = 0;
  std::vector<std::shared_ptr<Listing>> recycled_;
  std::size_t recycledBytes_ = 0;
  std::size_t taken_ = 0;

  // The helper's thread alone (after construction): its volume, its maker, the first clusters
  // of the directories it has read, and its scratch.
  ExfatVolume volume_;
  ListingMaker maker_;
  std::unordered_set<std::uint32_t> readClusters_;
  std::vector<std::uint32_t> places_;
  std::string failure_;

  std::thread thread_;
};

}  // namespace kestan::exfat
