// Reading ahead of a walk over an exFAT volume: threads of their own make the listings of the
// directories the walk will enter next (their entry sets read, checked and decoded, their DOS
// names given), and sum them for the walk's selection, so that the walk finds them made and
// summed instead of making them itself. Making a listing is where an exFAT walk spends its
// time: the entry sets' checksums and the names, more than the reading.
//
// The helpers walk the tree themselves, the way the walk does: depth first, the subdirectories
// of a directory in the walk's order of their DOS names. They start from the subdirectories of
// a directory the walk has searched (start). Each directory they know of has its place in that
// order (a key: the start it came from, then its position among its parent's followed
// subdirectories at each level), and each helper claims a batch of those that come first
// (Limits::batch), makes them, and hands them over at once with the subdirectories it found in
// them, so that several helpers make listings side by side in the walk's order and each takes
// the lock twice a batch. The walk never waits for them.
//
// The walk takes what the helpers have made in batches, kept in the walk's order, and takes the
// lock only to take a batch (when it asks for a directory it holds none of, or has gone through
// half of what it holds). When it enters a directory (take) the ones before it in that order are
// dropped: the walk has passed them, and the helpers make nothing before it from then on. One
// that no helper has made yet the walk makes itself, without waiting (making it costs the walk
// no more than waiting for a helper that has only begun it); where the helpers know of it, they
// go on below it from the walk's listing (start). What the helpers hold and the walk holds of
// theirs is bounded by a window of directories and bytes; once it is full the helpers wait until
// the walk has gone through half of it. The walk hands the listings it is done with back
// (recycle) for the helpers to make others in, and nothing handed over is allocated per
// directory, so that memory is seldom allocated in one thread and freed in another.
//
// Each helper makes its listings with a maker of its own over a volume of its own (the drive's
// sibling: its own FAT cache and buffers, the same image), by the code the walk's own listings
// are made by, so a listing taken is the listing the walk would have made. They follow a
// subdirectory only where the walk could: a named directory, of clusters no helper has been
// given yet (so no loop or cross-link makes them read a directory twice), no deeper than a DOS
// path reaches, nor more than 30 levels below where they started (as many as a key holds).
//
// A directory larger than the largest the helpers make and one they cannot read (the walk
// reads it and gives the reason) are left to the walk, which makes them itself; so read-ahead
// changes when bytes are read, never what a search returns.
#pragma once

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/exfat/exfat_listing.h"
#include "platform/exfat/exfat_volume.h"

namespace kestan::exfat {

class ListingPrefetch {
 public:
  struct Limits {
    std::size_t directories = 256;               // made and not yet entered, at most
    std::size_t bytes = 2 * 1024 * 1024;         // the memory of those listings, at most
    std::uint64_t largestDirectory = 64 * 1024;  // bytes of entries of one directory made
    unsigned helpers = 1;                        // threads that make listings side by side
    std::size_t batch = 4;  // directories a helper claims, makes and hands over at once
  };
  static constexpr unsigned maxHelpers = 8;

  // Starts the helper threads (limits.helpers, 1 to maxHelpers), each over a sibling of volume
  // (which must have been opened), their times on the clock of probe. Throws when the memory for
  // them cannot be had; without a thread it is a read-ahead that has stopped.
  ListingPrefetch(const ExfatVolume& volume, LocalProbe probe, const Limits& limits);
  // Stops the helpers once the listings they make (if any) are made.
  ~ListingPrefetch();
  ListingPrefetch(const ListingPrefetch&) = delete;
  ListingPrefetch& operator=(const ListingPrefetch&) = delete;

  // Whether the helpers have no tree to read: they have not started, or have read the whole
  // tree below where they started.
  bool idle() const;
  // The walk has searched the directory at parent and enters these subdirectories next, in this
  // order. Idle helpers walk the tree below them next; busy ones go on with their own, and
  // with these where they know of parent and the walk made it itself (wantsBelow). Called from
  // the walk's thread only.
  void start(const Extent& parent, std::vector<Extent> children);
  // Whether the helpers want the subdirectories of parent: they know of it, and the walk has
  // just made it itself (take gave false), or they were idle when the walk last looked (for
  // start to see whether they still are). Called from the walk's thread only.
  bool wantsBelow(const Extent& parent) const;
  // The listing of the directory at extent when a helper has made it (into listing, true);
  // false when the walk makes it itself. Called from the walk's thread only, as is recycle.
  bool take(const Extent& extent, std::shared_ptr<Listing>& listing);
  // The selection the walk sums directories for (numbered by generation, never 0): the helpers
  // sum for it each listing they make from now on (Listing::summary).
  void select(std::shared_ptr<const FileSelection> selection, std::uint64_t generation);
  // A listing the walk is done with (that nothing else holds), for a helper to make another in.
  void recycle(std::shared_ptr<Listing> listing);

  // For tests: how many listings take handed over, and how many directories the helpers have
  // read.
  std::size_t taken() const;
  std::size_t read() const;

 private:
  // A directory's place in the walk's order: the start it came from, then its position among
  // its parent's followed subdirectories at each level below the start (so many levels at most:
  // what lies deeper is the walk's to make). Compared element by element, a key that is the
  // start of another comes first. Held inline, so that handing one over allocates nothing.
  struct Key {
    static constexpr std::size_t most = 31;
    std::uint32_t size = 0;
    std::array<std::uint32_t, most> at{};
    bool empty() const { return size == 0; }
    friend bool operator<(const Key& a, const Key& b) {
      return std::lexicographical_compare(a.at.begin(), a.at.begin() + a.size, b.at.begin(),
                                          b.at.begin() + b.size);
    }
  };
  struct Made {
    Key key;
    Extent extent;
    std::shared_ptr<Listing> listing;
    bool whole = false;     // false: left to the walk, and no listing
    std::size_t bytes = 0;  // the listing's
  };
  // A directory a helper has claimed: its key and what it makes of it, with the subdirectories
  // it follows from it.
  struct Claim {
    Made made;
    std::vector<Extent> children;
  };
  // A helper's own, touched by its thread alone after construction: its volume, maker, scratch,
  // and how many of claimed_ are its claims.
  struct Maker {
    Maker(const ExfatVolume& drive, LocalProbe probe)
        : volume(drive.sibling()), maker(volume, probe) {}
    ExfatVolume volume;
    ListingMaker maker;
    std::vector<Claim> batch;
    std::vector<std::uint32_t> places;
    std::string failure;
    std::size_t claimed = 0;
  };

  // A helper's thread: run, ended by an exception (out of memory) as by stopping.
  void work(Maker& maker);
  void run(Maker& maker);
  // Makes claim's listing whole, summed for selection (with its generation) where there is
  // one; claim.children gets the subdirectories it follows from it (not yet checked against
  // those given already).
  void makeListing(Maker& maker, Claim& claim, const FileSelection* selection,
                   std::uint64_t generation);
  // Adds the subdirectories, in order, below the directory of key to those to read, leaving
  // out any whose clusters the helpers have been given already. Under mutex_.
  void addKnown(const Key& parent, const std::vector<Extent>& children);
  // Forgets what the walk has passed: known directories before floor_. Under mutex_.
  void dropPassed();
  // Moves what the helpers have made over to the walk and hands back the listings the walk is
  // done with. Under mutex_ (lock), from the walk's thread.
  void takeOver();
  // Forgets the listings the walk holds from before key (all of them: nullptr). Walk's thread.
  // Where the walk holds the listing of the directory at cluster (npos: nowhere).
  std::size_t heldAt(std::uint32_t cluster) const;
  void dropHeldBefore(const Key* key);
  // Wakes a helper waiting for work for each batch of the added directories. Under mutex_.
  void wakeForWork(std::size_t added);
  bool windowFull() const;
  bool windowHalfEmpty() const;
  // Tells the helpers where the walk is, takes over what they have made, and says what the
  // walk holds. Walk's thread.
  void report();

  const Limits limits_;

  mutable std::mutex mutex_;
  std::condition_variable roomWakes_;  // helpers waiting for the window to empty
  std::condition_variable workWakes_;  // helpers waiting for directories to read
  std::uint32_t starts_ = 0;           // guarded by mutex_: how many starts there have been
  std::map<Key, Extent> known_;        // guarded by mutex_: to read, not claimed, in walk order
  std::unordered_map<std::uint32_t, Key> keyOf_;  // guarded by mutex_: known_'s by cluster
  std::unordered_set<std::uint32_t> given_;       // guarded by mutex_: first clusters ever known
  Key floor_;                                     // guarded by mutex_: where the walk has got to
  std::size_t claimed_ = 0;         // guarded by mutex_: claims being made, all helpers
  std::vector<Made> ready_;         // guarded by mutex_: made and not yet taken over
  std::size_t readyBytes_ = 0;      // guarded by mutex_
  std::size_t walkHolds_ = 0;       // guarded by mutex_: what the walk held when it last locked
  std::size_t walkHoldsBytes_ = 0;  // guarded by mutex_: the same in bytes
  std::vector<std::shared_ptr<Listing>> spare_;     // guarded by mutex_: listings to make into
  std::size_t spareBytes_ = 0;                      // guarded by mutex_
  unsigned waitingForRoom_ = 0;                     // guarded by mutex_
  unsigned waitingForWork_ = 0;                     // guarded by mutex_
  bool stopping_ = false;                           // guarded by mutex_
  std::shared_ptr<const FileSelection> selection_;  // guarded by mutex_: see select
  std::uint64_t selectionGeneration_ = 0;           // guarded by mutex_
  bool failed_ = false;   // guarded by mutex_: a helper ran out of memory and all have stopped
  std::size_t read_ = 0;  // guarded by mutex_

  // The walk's thread alone: what it has taken over and not entered yet (from heldFrom_ on, in
  // the walk's order), the listings it is done with, and how many it took.
  std::vector<Made> handedOver_;
  std::size_t heldFrom_ = 0;
  std::size_t handedOverBytes_ = 0;
  std::size_t reportedHolds_ = 0;  // walkHolds_ as the walk last set it
  Key lastTaken_;                  // the key of the listing taken last
  bool floorStale_ = false;        // floor_ is behind lastTaken_ after a directory not made
  // The directory take gave false for last, where the helpers knew of it: its key.
  bool missedKnown_ = false;
  bool seenIdle_ = true;  // the helpers were idle when the walk last took the lock
  std::uint32_t missedCluster_ = 0;
  Key missedKey_;
  std::vector<std::shared_ptr<Listing>> recycled_;
  std::size_t recycledBytes_ = 0;
  std::size_t taken_ = 0;

  // Each helper's, and its thread (started by the constructor, joined by the destructor).
  std::vector<std::unique_ptr<Maker>> makers_;
  std::vector<std::thread> threads_;
};

}  // namespace kestan::exfat
