// The drive backend over one exFAT volume: directory searches, file status and free space,
// answered from the volume's entry sets and allocation bitmap. exFAT keeps long names only; the
// DOS names are given as a host directory's are (platform/short_names.h), per directory, from
// the stored names. A directory that cannot be read whole (a damaged entry set, a broken or
// looping cluster chain, a cluster outside the volume) is refused with its reason: its search
// fails with dosAccessDenied and failureReason says why.
//
// There is no read-ahead: a directory is one read of its clusters (most are one cluster), and
// the work is in checking and naming its entries; a helper thread that made the listings ahead
// of the walk saved nothing measurable on a busy machine (see bench/README.md). The drive is
// used by one thread at a time, as every drive is.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dates/local_offsets.h"
#include "platform/drive_backend.h"
#include "platform/exfat/exfat_volume.h"
#include "platform/short_names.h"

namespace kestan::exfat {

class ExfatDrive final : public DriveBackend {
 public:
  // volume must have been opened. probe turns a time into the local clock's fields (the
  // machine's clock, as the pipeline hands it to the open).
  ExfatDrive(ExfatVolume volume, LocalProbe probe);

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

  const ExfatVolume& volume() const { return volume_; }

 private:
  // One directory as read: its entries in their order, with their DOS names ("" for one no name
  // can be found for, which cannot be reached) and their times on the local clock.
  struct Listing {
    DirectoryContents contents;
    std::vector<std::array<char, nameSlotSize>> dosNames;
    std::vector<DosDateTime> modified;
    std::vector<std::uint32_t> directories;  // places of the named subdirectories, by DOS name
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
  DosDateTime localTimeOf(const DirectoryItem& item);
  // Gives the entries of listing their DOS names, as a host directory's are given.
  void nameEntries(Listing& listing);
  // Drops the levels from count on, keeping their listings for reuse.
  void dropLevels(std::size_t count);
  static std::uint64_t pathKey(const std::vector<Level>& levels);

  ExfatVolume volume_;
  LocalOffsets offsets_;
  std::vector<Level> levels_;
  // The first cluster of every directory entered, with the key of the path it was entered by:
  // a second path to the same clusters is a cross-link and is refused, so that no image can
  // make a walk go round or visit a directory twice.
  std::unordered_map<std::uint32_t, std::uint64_t> entered_;
  std::string failure_;
  std::optional<std::uint64_t> freeClusters_;
  // Listings of dropped levels that no search holds, emptied, for the next directories.
  std::vector<std::shared_ptr<Listing>> spares_;
  ShortNamer namer_;
  std::vector<std::string> components_;  // resolve's scratch
  std::vector<std::uint8_t> changed_;    // nameEntries' scratch
  std::vector<std::uint32_t> waiting_;   // nameEntries' scratch

  // The open search.
  std::shared_ptr<const Listing> searched_;
  std::size_t next_ = 0;  // the next place in the listing
  int dotsLeft_ = 0;
  DosDateTime dotTimes_[2];
  std::string pattern_;
  bool exactPattern_ = false;
  std::uint8_t mask_ = 0;
};

}  // namespace kestan::exfat
