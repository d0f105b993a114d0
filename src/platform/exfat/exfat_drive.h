// The drive backend over one exFAT volume: directory searches, file status and free space,
// answered from the volume's entry sets and allocation bitmap. exFAT keeps long names only; the
// DOS names are given as a host directory's are (platform/short_names.h), per directory, from
// the stored names. A directory that cannot be read whole (a damaged entry set, a broken or
// looping cluster chain, a cluster outside the volume) is refused with its reason: its search
// fails with dosAccessDenied and failureReason says why.
//
// Read-ahead (startReadAhead): a helper thread makes the listings (read, checked, named, dated)
// of the directories in the order a walk enters them (depth first, subdirectories in the order
// of their DOS names) and puts them on a tape, at most a window of directories and entries
// ahead.
// The walk takes a directory's listing off the tape (dropping those it has passed by), waits
// when the helper is making that very one, and makes any other itself. What a search hands out
// is the same with or without the helper.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dates/local_offsets.h"
#include "platform/drive_backend.h"
#include "platform/exfat/exfat_volume.h"
#include "platform/short_names.h"

namespace kestan::exfat {

// One directory as read: its entries in their order, with their DOS names ("" for one no name
// can be found for, which cannot be reached) and their times on the local clock.
struct Listing {
  DirectoryContents contents;
  std::vector<std::array<char, nameSlotSize>> dosNames;
  std::vector<DosDateTime> modified;
  std::vector<std::uint32_t> directories;  // places of the named subdirectories, by DOS name
};

// Makes listings; one per thread that makes them (the namer, the table of offsets and the read
// buffer are its own).
class ListingMaker {
 public:
  explicit ListingMaker(LocalProbe probe) : offsets_(probe) {}
  // false with the reason in failure when the directory cannot be read.
  bool make(const ExfatVolume& volume, const Extent& extent, Listing& listing,
            std::string& failure);

 private:
  void nameAndSort(Listing& listing);
  void date(Listing& listing);
  void nameEntries(Listing& listing);
  DosDateTime localTimeOf(const DirectoryItem& item);

  ShortNamer namer_;
  LocalOffsets offsets_;
  ReadScratch scratch_;
  std::vector<std::uint8_t> changed_;
  std::vector<std::uint32_t> waiting_;
};

class ExfatDrive final : public DriveBackend {
 public:
  // volume must have been opened. probe turns a time into the local clock's fields; the
  // machine's own by default.
  explicit ExfatDrive(ExfatVolume volume, LocalProbe probe = nullptr);
  ~ExfatDrive() override;

  int findFirst(const char* directory, const char* pattern, std::uint8_t mask,
                FoundEntry& entry) override;
  int findNext(FoundEntry& entry) override;
  // The bitmap's free clusters; the total leaves out the root directory, the bitmap and the
  // up-case table, which no walk counts.
  int getDiskFree(DiskSpace& space) override;
  PathKind fileStatus(const char* path) override;
  // The directory's stored (long) name; no host path.
  bool nativeNamesOf(const char* path, NativeNames& names) override;
  const char* failureReason() override { return failure_.empty() ? nullptr : failure_.c_str(); }

  // How far read-ahead may go: listings made and not yet taken, at most.
  struct ReadAheadLimits {
    std::size_t directories = 512;
    std::size_t entries = 64 * 1024;
  };
  // Starts the helper (none when no thread can be had); stopReadAhead stops it.
  void startReadAhead(const ReadAheadLimits& limits);
  void startReadAhead() { startReadAhead(ReadAheadLimits()); }
  void stopReadAhead() override;
  // For tests: how many listings the walk took off the tape, and a wait until the helper has
  // filled the tape or made the whole tree.
  std::size_t readAheadUsed() const { return readAheadUsed_; }
  void awaitReadAhead();

  const ExfatVolume& volume() const { return volume_; }

 private:
  // One listing on the tape: the first cluster of its directory, and the listing or why the
  // directory cannot be read.
  struct Made {
    std::uint32_t cluster = 0;
    std::shared_ptr<const Listing> listing;
    std::string failure;
  };
  // What the walk and the helper share; guard guards every field.
  struct Tape {
    std::mutex guard;
    std::condition_variable roomOrStop;            // the helper waits for room on the tape
    std::condition_variable made;                  // the walk waits for the listing being made
    std::deque<Made> made_;                        // in the walk's order
    std::size_t entries = 0;                       // the entries of the listings on the tape
    std::vector<std::shared_ptr<Listing>> spares;  // listings the walk is done with, emptied
    // Listings the walk made itself, being ahead of the helper, for the helper to go on from.
    std::unordered_map<std::uint32_t, std::shared_ptr<const Listing>> walkMade;
    bool helperDone = false;
    std::uint32_t making = 0;  // the directory the helper is making, 0 for none
    bool helperWaiting = false;
    bool walkWaiting = false;
    bool stopping = false;
    ReadAheadLimits limits;
  };
  // One directory of the path resolved last.
  struct Level {
    std::string dosName;  // "" for the root
    std::string name;     // as stored; "" for the root
    Extent extent;
    DosDateTime modified;
    std::shared_ptr<const Listing> listing;  // once read
    std::string failure;                     // why it cannot be read, once tried
  };
  enum class Resolved { Found, Missing, Damaged };

  // Makes levels_ the directories of path (components separated by backslashes), reusing the
  // levels the path shares with the one resolved last. Damaged: a directory on the way cannot
  // be read or is no directory of its own (a loop or a cross-link); failure_ says why.
  Resolved resolve(const std::string& path);
  // Reads the level's directory once; false (with level.failure) when it cannot be read.
  bool list(Level& level);
  // The place in listing of the entry that component (upper case) names: its DOS name, or its
  // stored name in any case. npos when none.
  std::size_t lookUp(const Listing& listing, const std::string& component) const;
  // The listing of the directory at cluster off the tape, when the helper made it (waited for
  // while it makes it); false when the walk is to make it itself.
  bool takeMade(std::uint32_t cluster, std::shared_ptr<const Listing>& listing,
                std::string& failure);
  // The helper: a walk of the tree below the root's listing, making each listing in turn.
  void helperRun(std::shared_ptr<const Listing> root);
  void startThreads(std::shared_ptr<const Listing> root);
  // Drops the levels from count on, keeping their listings for reuse.
  void dropLevels(std::size_t count);
  static std::uint64_t pathKey(const std::vector<Level>& levels);

  ExfatVolume volume_;
  LocalProbe probe_;
  ListingMaker maker_;  // the walk's
  std::vector<Level> levels_;
  // The first cluster of every directory entered, with the key of the path it was entered by:
  // a second path to the same clusters is a cross-link and is refused, so that no image can
  // make a walk go round or visit a directory twice.
  std::unordered_map<std::uint32_t, std::uint64_t> entered_;
  std::string failure_;
  std::optional<std::uint64_t> freeClusters_;
  // Listings of dropped levels that no search holds, emptied, for the next directories.
  std::vector<std::shared_ptr<Listing>> spares_;
  std::vector<std::string> components_;  // resolve's scratch

  std::optional<ReadAheadLimits> readAheadLimits_;  // set: the helper starts with the root
  std::unique_ptr<Tape> tape_;                      // while the helper runs
  std::thread helper_;
  std::size_t readAheadUsed_ = 0;

  // The open search.
  std::shared_ptr<const Listing> searched_;
  std::size_t next_ = 0;  // the next place in the listing
  int dotsLeft_ = 0;
  DosDateTime dotTimes_[2];
  std::string pattern_;
  bool exactPattern_ = false;
  std::uint8_t mask_ = 0;
};

// Opens the exFAT volume of an image: partition 0 takes a bare volume or else the first
// partition that holds exFAT; partition N (platform/image/partition_table.h numbering) takes
// that partition. Returns null with error empty when none of those places holds exFAT (another
// file system's reader may try the image), or null with a one-line reason when one does but
// cannot be used.
std::unique_ptr<DriveBackend> openExfatSource(std::shared_ptr<const ImageSource> image,
                                              int partition, std::string& error);

}  // namespace kestan::exfat
