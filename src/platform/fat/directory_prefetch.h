// Reading ahead of a walk over a FAT volume: threads of their own read the directories the
// walk will enter next, so that the walk finds their slots in memory instead of waiting for
// the image.
//
// The helpers walk the tree themselves, the way the walk does: depth first, the subdirectories
// of a directory in the order of their names compared as signed characters. They start from
// the subdirectories of the first directory the walk has searched whole (start). Each
// directory they know of has its place in that order (a key: the start it came from, then its
// position among its parent's subdirectories at each level), and each helper reads the one it
// knows of that comes first, so several helpers read side by side in the walk's order: the
// first reads a directory, the next its next sibling, and the subdirectories the first finds
// come before that sibling's. A helper claims a batch of those at once (Limits::batch) and
// hands what it made of them over at once, so that it takes the lock twice a batch, and wakes
// the walk only where it waits for one of them. A compressed image inflates its chunks on the
// helpers' threads, so this spreads that work over them.
//
// The walk takes what the helpers have read in batches, kept in the walk's order, and when it
// enters a directory (take) the directories before it in that order are dropped: the walk has
// passed them. Where the walk asks for a directory that several helpers have not read, they learn
// where the walk is and read nothing before it (one helper reads on: it gets ahead again where the
// walk has more to do). What the helpers hold (with several helpers, what the walk holds of it too)
// is bounded by a window of directories and bytes; once the window is full the helpers wait until
// the walk has gone through half of it. The walk hands the buffers of directories it is done with
// back (recycle) for the helpers to read into, so that the threads seldom meet on the lock or wake
// each other, and no buffer is allocated per directory.
//
// The helpers follow a subdirectory only where the walk could: a data cluster, named once in
// its directory, not on the path already, whose ".." entry leads back to the directory it was
// found in, no deeper than a DOS path reaches. So they read each directory once at most, on any
// image.
//
// A directory's slots read ahead are exactly the slots a DirectoryReader of the walk's own
// would read, up to and with the first never-used slot: a helper reads them with one, over a
// volume of its own (its own FAT cache) on the same image. A directory larger than the largest
// a helper reads, and one the helpers have not read yet (reading it at the moment included:
// reading it again costs the walk less than waiting for them), are left to the walk, which
// reads them itself; so read-ahead changes when bytes are read, never what a search returns.
// Where reading costs more than waiting (Limits::waitForHelpers: an image that inflates what
// it reads, or one whose directories the helpers sum), the walk waits instead for a directory
// a helper reads, or reads next.
//
// Once the walk has said what it sums directories for (select), a helper that is ahead of the
// walk (Limits::sumLead directories read and not entered, or more; 0: always) also sums each
// directory it reads, for the walk to take over with its slots (take); one nearer the walk
// only reads, which costs it less, until it is ahead again. A helper holds the whole
// directory, so it gives the names that need them the aliases the walk would give, and takes
// the ".." entry and the subdirectories it follows from the same pass. So the walk decodes a
// directory only where no helper summed it.
//
// Once a helper has read a directory, it hints the first clusters of the subdirectories it
// found to the image (an image file has them fetched by the kernel meanwhile), as long as its
// reads are slow enough to have come from a disk: once nearly all come from memory, a hint
// only costs a system call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/directory_summary.h"
#include "platform/fat/directory_reader.h"
#include "platform/fat/directory_sums.h"
#include "platform/fat/fat_volume.h"
#include "platform/fat/safe_names.h"

namespace kestan::fat {

class DirectoryPrefetch {
 public:
  struct Limits {
    std::size_t directories = 64;              // read and not yet taken, at most
    std::size_t bytes = 256 * 1024;            // the slots of those directories, at most
    std::size_t largestDirectory = 64 * 1024;  // slots of one directory a helper reads
    std::size_t fatCacheBlocks = 2;            // each helper volume's FAT cache
    unsigned helpers = 1;                      // threads that read directories side by side
    // Whether the walk waits for a directory a helper reads, or reads next, instead of
    // reading it itself: for an image whose reads cost more than waiting (one that inflates),
    // and where what the helpers sum saves the walk more than the wait costs it.
    bool waitForHelpers = false;
    std::size_t hintAhead = 16;  // subdirectories of a directory read hinted to the image
    // Directories a helper claims at once, reads, and hands over at once (where there are
    // several helpers: one alone claims one at a time).
    std::size_t batch = 8;
    // How far ahead of the walk a helper is (directories read and not entered) for it to sum
    // what it reads too; nearer the walk it only reads, which costs it less.
    std::size_t sumLead = 2;
  };
  static constexpr unsigned maxHelpers = 8;
  static constexpr std::size_t maxBatch = 64;

  // Starts the helper threads (limits.helpers, 1 to maxHelpers), which read image through
  // volumes of their own. Throws when the volumes cannot be had (out of memory); without a
  // thread it is a read-ahead that has stopped.
  DirectoryPrefetch(std::shared_ptr<const ImageSource> image, const VolumeLayout& layout,
                    const Limits& limits);
  // Stops the helpers once the directories they read (if any) are read.
  ~DirectoryPrefetch();
  DirectoryPrefetch(const DirectoryPrefetch&) = delete;
  DirectoryPrefetch& operator=(const DirectoryPrefetch&) = delete;

  // Whether the helpers have no tree to read: they have not started, or have read the whole
  // tree below where they started.
  bool idle() const;
  // Whether the walk holds directories the helpers have read that it has not entered yet.
  // Called from the walk's thread only.
  bool holdsReads() const { return !handedOver_.empty(); }
  // The walk has searched the directory at parent (its first cluster; 0 for the root) whole
  // and enters these subdirectories next, in this order. Idle helpers walk the tree below
  // them next; busy ones go on with their own.
  void start(std::uint32_t parent, std::vector<std::uint32_t> clusters);
  // The selection the walk sums directories for: from now on a helper sums each directory it
  // reads whole for it (see SummedDirectory). nullptr: none.
  void select(std::shared_ptr<const FileSelection> selection);
  // What take hands over besides a directory's slots, where asked for.
  struct Handed {
    std::unique_ptr<SummedDirectory> summed;  // its sums, where a helper made them; or nullptr
    // Whether its ".." entry (among its first two entries) leads back to parent, the first
    // cluster of the directory a helper found it in (0: the root), as the walk checks it.
    bool leadsBack = false;
    std::uint32_t parent = 0;
  };
  // The directory at cluster when a helper has read it (into listing, true), with what the
  // helper made of it (into handed, when given); false when the walk reads it itself. Called
  // from the walk's thread only, as is recycle.
  bool take(std::uint32_t cluster, DirectoryListing& listing, Handed* handed = nullptr);
  // A listing that take handed out and the walk is done with, for its buffers; and the same
  // for sums.
  void recycle(DirectoryListing listing);
  void recycleSums(std::unique_ptr<SummedDirectory> summed);

  // For tests: how many directories take handed over (how many of them with their sums), and
  // how many the helpers have read.
  std::size_t taken() const;
  std::size_t takenSummed() const { return takenSummed_; }
  std::size_t read() const;

 private:
  // A directory's place in the walk's order: the start it came from, then its position among
  // its parent's followed subdirectories at each level below the start. Compared element by
  // element, a key that is the start of another comes first.
  using Key = std::vector<std::uint32_t>;
  struct Read {
    std::uint32_t cluster = 0;
    Key key;
    DirectoryListing listing;
    bool whole = false;                       // false: larger than a helper reads, left to the walk
    std::unique_ptr<SummedDirectory> summed;  // its sums, where the helper made them
    bool leadsBack = false;                   // its ".." leads back to parent
    std::uint32_t parent = 0;
  };
  // A directory the helpers have read whose subdirectories are not all handed out yet.
  struct Frame {
    Key key;
    // The first clusters of the directories from the start's parent (0: a fixed root) down to
    // this one.
    std::vector<std::uint32_t> path;
    std::vector<std::uint32_t> children;  // in the walk's order
    std::size_t next = 0;                 // children handed out to helpers
  };
  // A directory a helper is reading.
  struct InFlight {
    std::uint32_t cluster = 0;
    const Key* key = nullptr;  // the helper's own, until it is done
  };
  struct Named {
    const char* name;
    std::uint32_t cluster;
    std::uint32_t order;
  };
  // A directory a helper has claimed to read: where it is, and what the helper makes of it.
  // Its helper's own, but for read.key, which others read through inFlight_ under mutex_ while
  // it is claimed: the helper changes it only under mutex_.
  struct Claimed {
    Read read;
    std::vector<std::uint32_t> path;      // the first clusters from the start's parent down
    std::vector<std::uint32_t> children;  // the subdirectories followed from it
    std::shared_ptr<const FileSelection> selection;  // what it is summed for, if it is
    std::unique_ptr<SummedDirectory> sums;           // to sum into, if any
  };
  // One helper's own, touched by its thread only (see Claimed): its volume and scratch.
  struct Helper {
    Helper(std::shared_ptr<const ImageSource> image, const VolumeLayout& layout,
           std::size_t fatCacheBlocks)
        : volume(std::move(image), layout, fatCacheBlocks) {}
    FatVolume volume;
    ReadBuffer buffer;                    // its reader reads into it
    std::vector<DirectoryEntry> entries;  // the entries it decodes
    std::vector<Named> named;             // the subdirectory entries among them
    std::vector<GatheredEntry> gathered;  // the visible entries of a directory it sums
    IndexScratch indexScratch;
    std::vector<NamedEntry> aliasNames;  // the names of a directory it gives aliases
    SafeAliases aliases;
    std::vector<Claimed> batch;  // what it claims at once (sized once, before it starts)
    std::size_t claimed = 0;     // of batch, claimed and not handed over yet
    // It hints what it reads next to the image while this is above 0 (see noteRead).
    static constexpr std::uint32_t hintScoreCap = 256;
    std::uint32_t hintScore = hintScoreCap;
  };

  // A helper thread: helpWith, ended by an exception (out of memory) as by stopping.
  void work(Helper& helper);
  void helpWith(Helper& helper);
  // Claims the directory that comes first in the walk's order into claimed, the next child of
  // frame where given (soonest's): false when there is none. Under mutex_.
  bool claim(Helper& helper, Claimed& claimed, Frame* frame);
  // Hands over what the helper made of claimed; wakeWalk is set where the walk waits for it,
  // and newChildren counts the subdirectories it adds for the helpers. Under mutex_.
  void publish(Claimed& claimed, bool& wakeWalk, std::size_t& newChildren);
  // The frame whose next child comes first in the walk's order, children the walk has passed
  // skipped and frames with none left dropped; nullptr when there is none. Under mutex_.
  Frame* soonest();
  // Reads the directory at cluster, a subdirectory of path.back(), and sums it for selection
  // where given (sums: one to reuse, or nullptr); children gets the subdirectories the
  // helpers follow from it.
  void readDirectory(Helper& helper, Read& read, const std::vector<std::uint32_t>& path,
                     const std::shared_ptr<const FileSelection>& selection,
                     std::unique_ptr<SummedDirectory> sums, std::vector<std::uint32_t>& children);
  // Reads the slots of read's directory into its listing, up to the never-used slot that ends
  // it; false when it holds more than a helper reads (left to the walk).
  bool readSlots(Helper& helper, Read& read);
  // Decodes the entries of slots the helper needs into its entries: whether the directory's
  // ".." leads back to parent.
  bool decodeLeadsBack(Helper& helper, const std::vector<std::uint8_t>& slots,
                       std::uint32_t parent);
  // Whether a ".." entry giving dotDot leads back to parent (0: the root).
  static bool leadsBackTo(const VolumeLayout& layout, std::uint32_t dotDot, std::uint32_t parent);
  // Whether the ".." among the first two entries the helper gathered leads back to parent.
  bool gatheredLeadsBack(Helper& helper, std::uint32_t parent);
  // The subdirectory entries among entries (decoded or gathered), into the helper's named.
  template <typename Entry>
  void nameChildren(Helper& helper, const std::vector<Entry>& entries);
  // The subdirectories among the helper's named (of the directory at cluster) that the walk
  // could enter, in the walk's order.
  void followedChildren(Helper& helper, std::uint32_t cluster,
                        const std::vector<std::uint32_t>& path,
                        std::vector<std::uint32_t>& children);
  // Sums read's directory (read whole) for selection into read.summed, its names given the
  // aliases the walk would give them (the helper holds the whole directory, as the walk
  // does). summed, when given, is one to reuse.
  void sumRead(Helper& helper, Read& read, const std::shared_ptr<const FileSelection>& selection,
               std::unique_ptr<SummedDirectory> summed);
  // Takes note of how long reading a directory took: whether the helper hints from now on.
  static void noteRead(Helper& helper, std::chrono::steady_clock::duration took);
  // Hints the image the first clusters of the first of children, the soonest read last; not
  // while the image answers from memory.
  void hintAhead(Helper& helper, const std::vector<std::uint32_t>& children);
  // Where the walk is, from a directory it asks for that the helpers know of but have not
  // handed over: whether a helper reads it, or will read it next, or they do not know of it.
  // Under mutex_.
  enum class Known { No, Reading, Next };
  Known learnWalkPlace(std::uint32_t cluster);
  // Takes over what the helpers have read, in the walk's order, and lets them know what the
  // walk holds; missed: the walk asks for cluster, which is not among it. The walk's thread.
  void refill(std::uint32_t cluster, bool missed);
  void refillLocked(std::uint32_t cluster, bool missed);
  // What the walk holds: reads in heldReads_, their places there in handedOver_ in the
  // walk's order, the read the walk enters first last. Putting one in, the first, taking the
  // first off, and taking it off with its buffers kept for the helpers. The walk's thread.
  void hold(Read&& read);
  Read& firstHeld();
  Read takeFirstHeld();
  void dropFirstHeld();
  // Keeps a key the walk is done with for the helpers, as recycle keeps buffers.
  void recycleKey(Key key);
  // Hands the buffers and keys the walk is done with to the helpers. Under mutex_, from the
  // walk's thread.
  void giveBack();
  // Waits until a helper has read the directory at cluster, where one reads it or will read it
  // next, and takes it over (true); false at once where none will. The walk's thread.
  bool waitFor(std::uint32_t cluster);
  bool windowFull() const;
  // The most bytes of buffers kept for the helpers to read into, and of those the walk is
  // done with.
  std::size_t keptBytes() const;
  // Whether the window counts what the walk has taken over and not entered: with several
  // helpers, which may read well ahead of the walk in another part of the tree. One helper
  // reads in the walk's order, and may read a window ahead of what the walk holds.
  bool countsHeld() const;
  // Whether the walk has taken half of a full window.
  bool windowHalfEmpty() const;

  const Limits limits_;

  mutable std::mutex mutex_;
  std::condition_variable workWakes_;  // helpers waiting for a directory to read
  std::condition_variable roomWakes_;  // helpers waiting for room in the window
  std::condition_variable walkWakes_;  // the walk waiting for a directory
  // All guarded by mutex_:
  std::optional<Frame> startFrom_;  // where the helpers walk next, given by start
  std::uint32_t starts_ = 0;        // starts given, the first element of keys
  std::vector<Frame> frontier_;     // directories read with children not handed out
  std::vector<InFlight> inFlight_;  // directories being read
  Key walkPlace_;                   // the walk has passed every directory before it
  std::deque<Read> ready_;          // read and not yet taken, in the order the helpers read
  std::size_t readyBytes_ = 0;
  // What the walk held when it last took over what the helpers read, where the window counts
  // it.
  std::size_t heldByWalk_ = 0;
  std::size_t heldByWalkBytes_ = 0;
  std::vector<DirectoryListing> spare_;  // buffers to read into
  std::size_t spareBytes_ = 0;
  std::vector<Key> spareKeys_;                               // keys to reuse
  std::vector<std::unique_ptr<SummedDirectory>> spareSums_;  // sums to reuse
  std::shared_ptr<const FileSelection> selection_;  // what helpers sum for; never changed in place
  std::size_t walkHolds_ = 0;  // what the walk took over when it last did, not entered then
  unsigned helpersWaiting_ = 0;
  std::uint32_t walkWaitsFor_ = 0;  // the directory the walk waits for; 0: it does not wait
  bool stopping_ = false;
  bool failed_ = false;  // a helper ran out of memory: the helpers have stopped
  std::size_t read_ = 0;
  // The walk's side, touched by its thread only: what it has taken over from ready_ and not
  // entered yet, the buffers it has done with, and what it has taken.
  std::vector<Read> heldReads_;  // and places in it free:
  std::vector<std::uint32_t> heldFree_;
  std::vector<std::uint32_t> handedOver_;  // the places of what it holds, first last
  std::size_t handedOverBytes_ = 0;
  std::vector<DirectoryListing> recycled_;
  std::size_t recycledBytes_ = 0;
  std::vector<Key> recycledKeys_;
  std::vector<std::unique_ptr<SummedDirectory>> recycledSums_;
  std::size_t refilledWith_ = 0;  // handedOver_'s size when it last took over
  std::size_t taken_ = 0;
  std::size_t takenSummed_ = 0;
  // Set up before the threads start and not changed while they run.
  std::vector<std::unique_ptr<Helper>> helpers_;
  std::vector<std::thread> threads_;
};

}  // namespace kestan::fat
