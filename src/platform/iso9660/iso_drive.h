// The drive backend over one ISO 9660 volume (a CD image; a raw CD image of 2,352-byte sectors
// is read through the raw CD container of platform/image/): directory searches, file status and the
// volume's size, answered from the directory records of its Joliet tree when it has one, else of
// its primary tree.
//
// DOS names: the tree's names (the primary tree's without their ";1" and a trailing dot) keep
// their upper-cased form when it is an 8.3 name and get aliases otherwise, as host drives give
// them. The native view shows the Joliet names, else the Rock Ridge ones, else the recorded
// ones. Every entry is read-only; the hidden flag makes an entry hidden. Dates are the
// recording dates, on the local clock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dates/local_offsets.h"
#include "platform/drive_backend.h"
#include "platform/iso9660/iso_volume.h"

namespace kestan::iso9660 {

class IsoDrive final : public DriveBackend {
 public:
  // probe turns a time into the local clock's calendar fields.
  IsoDrive(IsoVolume volume, LocalProbe probe);

  int findFirst(const char* directory, const char* pattern, std::uint8_t mask,
                FoundEntry& entry) override;
  int findNext(FoundEntry& entry) override;
  // 2,048-byte sectors, one to a cluster, the volume's size as its total, nothing free: a CD
  // takes no more files. The total is not given as known: the walk's files are not all the
  // volume holds (its descriptors, path tables and directories take sectors too), so no
  // difference of the two would mean anything.
  int getDiskFree(DiskSpace& space) override;
  PathKind fileStatus(const char* path) override;
  // The directory's Joliet, Rock Ridge or recorded name. No host path.
  bool nativeNamesOf(const char* path, NativeNames& names) override;
  const char* failureReason() override { return failure_.empty() ? nullptr : failure_.c_str(); }

  const IsoVolume& volume() const { return volume_; }
  // How many directories have been read over the drive's life.
  std::uint64_t directoryReads() const { return directoryReads_; }

 private:
  struct Entry {
    char name[nameSlotSize] = {};
    std::string nativeName;
    Extent extent;  // a directory's records
    std::uint64_t size = 0;
    std::uint8_t attributes = 0;
    DosDateTime stamp;
    std::int8_t executable = -1;
    bool earlierTwin = false;  // a directory whose records an earlier entry names already
  };
  struct Listing {
    std::vector<Entry> entries;
    std::vector<std::uint32_t> byName;  // the entries by DOS name, in their order within a name
    DosDateTime self;
    DosDateTime parent;
    std::uint32_t parentSector = 0;
    std::string failure;  // not empty: the directory cannot be listed, and why
  };
  // One directory of the path resolved last.
  struct Level {
    std::string name;  // its DOS name in its parent
    std::string nativeName;
    Extent extent;
    std::shared_ptr<const Listing> listing;
  };
  enum class Resolved { Found, Missing, Damaged };

  // Makes path_ the directories of path (from the root, components separated by
  // backslashes), reusing the levels it shares with the path resolved last. Damaged, with the
  // reason in why, when the last directory of path cannot be entered: it leads back to one
  // above it, an earlier entry of its parent or another directory names it already, or its
  // ".." leads neither back to its parent nor to itself. So every directory is reached by one
  // path at most, and a walk of any image visits no more directories than it has sectors.
  Resolved resolve(const std::string& path, std::string& why);
  std::shared_ptr<const Listing> load(Extent extent);
  DosDateTime dateOf(const RecordingDate& date);
  static const Entry* find(const Listing& listing, const std::string& name);
  static void index(Listing& listing);

  IsoVolume volume_;
  LocalOffsets offsets_;
  std::vector<Level> path_;  // path_[0] is the root
  // The first sector of every directory entered so far, with its parent's.
  std::unordered_map<std::uint32_t, std::uint32_t> parents_;
  std::string failure_;
  std::uint64_t directoryReads_ = 0;

  // The open search.
  std::shared_ptr<const Listing> search_;
  std::size_t next_ = 0;
  int dotsLeft_ = 0;  // "." and ".." still to give
  std::string pattern_;
  std::uint8_t mask_ = 0;
};

// Whether bytes [offset, offset + length) of image hold an ISO 9660 volume: a volume
// descriptor reading "CD001" at sector 16 of 2,048-byte sectors.
bool probeIso(const ImageSource& image, std::uint64_t offset, std::uint64_t length);

// Opens the ISO 9660 volume of bytes [offset, offset + length) of image as a drive. Returns
// null with a one-line reason in error when there is none or it cannot be used.
std::unique_ptr<DriveBackend> openIso(std::shared_ptr<const ImageSource> image,
                                      std::uint64_t offset, std::uint64_t length, LocalProbe probe,
                                      std::string& error);

}  // namespace kestan::iso9660
