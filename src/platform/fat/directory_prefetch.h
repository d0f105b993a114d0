// Reading ahead of a walk over a FAT volume: a thread of its own reads the directories the
// walk will enter next, so that the walk finds their slots in memory instead of waiting for
// the image.
//
// The helper walks the tree itself, the way the walk does: depth first, the subdirectories of
// a directory in the order of their names compared as signed characters. It starts from the
// subdirectories of the first directory the walk has searched whole (start), and hands the
// directories it reads over in its order. When the walk enters a directory (take), the
// directories the helper read before it are dropped: the walk has passed them. What the helper
// holds is bounded by a window of directories and bytes; once the window is full it waits until
// the walk has taken half of it. The walk takes what the helper has read in batches, and hands
// the buffers of directories it is done with back (recycle) for the helper to read into, so
// that the two threads seldom meet on the lock or wake each other, and no buffer is allocated
// per directory.
//
// The helper follows a subdirectory only where the walk could: a data cluster, named once in
// its directory, not on the path already, whose ".." entry leads back to the directory it was
// found in, no deeper than a DOS path reaches. So it reads each directory once at most, on any
// image.
//
// A directory's slots read ahead are exactly the slots a DirectoryReader of the walk's own
// would read, up to and with the first never-used slot: the helper reads them with one, over a
// volume of its own (its own FAT cache) on the same image. A directory
// larger than the largest the helper reads, and one the helper has not read yet (reading it at the
// moment included: reading it again costs the walk less than waiting for the helper), are left to
// the walk, which reads them itself; so read-ahead changes when bytes are read, never what a search
// returns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/fat/directory_reader.h"
#include "platform/fat/fat_volume.h"

namespace kestan::fat {

class DirectoryPrefetch {
 public:
  struct Limits {
    std::size_t directories = 64;              // read and not yet taken, at most
    std::size_t bytes = 256 * 1024;            // the slots of those directories, at most
    std::size_t largestDirectory = 64 * 1024;  // slots of one directory the helper reads
    std::size_t fatCacheBlocks = 2;            // the helper volume's FAT cache
  };

  // Starts the helper thread, which reads image through a volume of its own. Throws when the
  // volume cannot be had (out of memory); without a thread it is a helper that has stopped.
  DirectoryPrefetch(std::shared_ptr<const ImageSource> image, const VolumeLayout& layout,
                    const Limits& limits);
  // Stops the helper once the directory it reads (if any) is read.
  ~DirectoryPrefetch();
  DirectoryPrefetch(const DirectoryPrefetch&) = delete;
  DirectoryPrefetch& operator=(const DirectoryPrefetch&) = delete;

  // Whether the helper has no tree to read: it has not started, or has read the whole tree
  // below where it started.
  bool idle() const;
  // The walk has searched the directory at parent (its first cluster; 0 for the root) whole
  // and enters these subdirectories next, in this order. An idle helper walks the tree below
  // them next; a busy one goes on with its own.
  void start(std::uint32_t parent, std::vector<std::uint32_t> clusters);
  // The directory at cluster when the helper has read it (into listing, true); false when the
  // walk reads it itself. Called from the walk's thread only, as is recycle.
  bool take(std::uint32_t cluster, DirectoryListing& listing);
  // A listing that take handed out and the walk is done with, for its buffers.
  void recycle(DirectoryListing listing);

  // For tests: how many directories take handed over, and how many the helper has read.
  std::size_t taken() const;
  std::size_t read() const;

 private:
  struct Read {
    std::uint32_t cluster = 0;
    DirectoryListing listing;
    bool whole = false;  // false: larger than the helper reads, left to the walk
  };
  // One directory on the helper's path and the subdirectories of it still to read.
  struct Frame {
    std::uint32_t cluster = 0;  // 0: a fixed root
    std::vector<std::uint32_t> children;
    std::size_t next = 0;
  };

  // The helper thread: walk, ended by an exception (out of memory) as by stopping.
  void work();
  void walk();
  // Reads the directory at cluster, a subdirectory of parent; children gets the
  // subdirectories the helper follows from it.
  void readDirectory(Read& read, std::uint32_t parent, const std::vector<Frame>& path,
                     std::vector<std::uint32_t>& children);
  // Reads the slots of read's directory into its listing, up to the never-used slot that ends
  // it; false when it holds more than the helper reads (left to the walk).
  bool readSlots(Read& read);
  // Decodes the entries of slots the helper needs into entries_: whether the directory's ".."
  // leads back to parent.
  bool decodeLeadsBack(const std::vector<std::uint8_t>& slots, std::uint32_t parent);
  // The subdirectories among entries_ (of the directory at cluster) that the walk could
  // enter, in the walk's order.
  void followedChildren(std::uint32_t cluster, const std::vector<Frame>& path,
                        std::vector<std::uint32_t>& children);
  // Forgets the directories the walk has taken over but will not enter.
  void dropTaken();
  bool windowFull() const;
  // Whether the walk has taken half of a full window.
  bool windowHalfEmpty() const;

  const Limits limits_;
  FatVolume volume_;  // the helper's own

  mutable std::mutex mutex_;
  std::condition_variable helperWakes_;
  std::optional<Frame> startFrom_;  // where the helper walks next, given by start
  bool walking_ = false;            // the helper has a tree to read
  std::deque<Read> ready_;          // read and not yet taken, in the helper's order
  std::size_t readyBytes_ = 0;
  std::vector<DirectoryListing> spare_;  // buffers to read into
  std::size_t spareBytes_ = 0;
  // The walk's side, touched by its thread only: what it has taken over from ready_ and not
  // entered yet, and the buffers it has done with.
  std::deque<Read> handedOver_;
  std::size_t handedOverBytes_ = 0;
  std::vector<DirectoryListing> recycled_;
  std::size_t recycledBytes_ = 0;
  bool helperWaits_ = false;
  bool stopping_ = false;
  bool failed_ = false;  // the helper ran out of memory and has stopped
  std::size_t taken_ = 0;
  std::size_t read_ = 0;
  // The helper's own scratch: the subdirectory entries of the directory it has read.
  struct Named {
    const char* name;
    std::uint32_t cluster;
    std::uint32_t order;
  };
  std::vector<Named> named_;
  ReadBuffer buffer_;                    // the helper's reader reads into it
  std::vector<DirectoryEntry> entries_;  // the entries it decodes
  std::thread thread_;
};

}  // namespace kestan::fat
