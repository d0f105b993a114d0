// Reading an ISO 9660 volume: its volume descriptors (the primary one, a Joliet supplementary
// one, an El Torito boot record), and its directories read record by record from the root
// record down (the path tables are not used), with Joliet names (UCS-2), Rock Ridge names
// (NM entries of the System Use Sharing Protocol, continuation areas followed) and files of
// several extents taken together. The volume is a byte range of an image source, of 2,048-byte
// sectors. Nothing here writes to the image, and nothing reads outside the range: every extent
// is checked against its end before it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/image/image_source.h"

namespace kestan::iso9660 {

using image::ImageSource;

inline constexpr std::uint32_t sectorBytes = 2048;
// The first volume descriptor lies at sector 16; the sectors before it are the system area.
inline constexpr std::uint32_t firstDescriptorSector = 16;

// Where one directory's records lie.
struct Extent {
  std::uint32_t sector = 0;
  std::uint32_t length = 0;  // bytes
  bool operator==(const Extent&) const = default;
};

// Which names a directory tree carries.
enum class Naming {
  Plain,      // the primary tree's own names
  RockRidge,  // the primary tree, with NM names where records have them
  Joliet,     // a Joliet tree: UCS-2 names
};

// What the volume descriptors tell.
struct VolumeInfo {
  std::uint32_t volumeBlocks = 0;  // the volume space size, in sectors
  Extent primaryRoot;
  std::uint8_t primaryRootRecord[34] = {};  // the root's record, for its date
  bool joliet = false;
  Extent jolietRoot;
  std::uint8_t jolietRootRecord[34] = {};
  bool bootRecord = false;  // an El Torito boot record is present
  std::uint32_t bootCatalogSector = 0;
};

// Whether bytes [offset, offset + length) of image start with an ISO 9660 volume: a volume
// descriptor reading "CD001" at sector 16.
bool hasIsoVolume(const ImageSource& image, std::uint64_t offset, std::uint64_t length);

// Reads the volume descriptors from sector 16 to the terminator. Returns false with a one-line
// reason in error when there is no usable primary volume descriptor.
bool readVolumeDescriptors(const ImageSource& image, std::uint64_t offset, std::uint64_t length,
                           VolumeInfo& info, std::string& error);

// A recording date of a directory record: years since 1900, month, day, hour, minute, second,
// and the offset from Greenwich in 15-minute steps.
struct RecordingDate {
  std::uint8_t fields[7] = {};
};

// One entry of a directory as read from its records (the dot records excluded).
struct RawEntry {
  std::string isoName;           // the name as recorded, without ";N" and a trailing dot (UTF-8)
  std::string nativeName;        // the Joliet or Rock Ridge name, else isoName
  std::uint32_t sector = 0;      // its (first) extent
  std::uint64_t size = 0;        // the sum of its extents' lengths
  std::uint32_t dataLength = 0;  // a directory's: the length of its records
  RecordingDate date;
  bool directory = false;
  bool hidden = false;
  std::int8_t executable = -1;  // from a Rock Ridge PX entry's mode, -1 without one
};

// One directory's records read whole.
struct RawDirectory {
  std::vector<RawEntry> entries;
  RecordingDate selfDate;
  RecordingDate parentDate;
  std::uint32_t parentSector = 0;  // where its ".." record points (Rock Ridge: its PL entry)
  std::string failure;             // not empty: the directory is damaged, and why
};

class IsoVolume {
 public:
  // The volume at bytes [offset, offset + length) of image, whose descriptors info gave. The
  // tree read is the Joliet one when there is one, else the primary one, with Rock Ridge names
  // when its root says they are there.
  IsoVolume(std::shared_ptr<const ImageSource> image, std::uint64_t offset, std::uint64_t length,
            const VolumeInfo& info);

  const VolumeInfo& info() const { return info_; }
  Naming naming() const { return naming_; }
  Extent root() const { return naming_ == Naming::Joliet ? info_.jolietRoot : info_.primaryRoot; }
  RecordingDate rootDate() const;
  // Reads the directory whose records lie at extent. A directory whose records or entries are
  // damaged (a record running past its sector or its extent, a length too short for what it
  // holds, an extent outside the volume, a file of several extents left unfinished, a name
  // left empty) comes back with the reason in failure.
  void readDirectory(Extent extent, RawDirectory& out) const;
  // Whether bytes [offset, offset + count) lie within the volume.
  bool holds(std::uint64_t offset, std::uint64_t count) const {
    return offset <= length_ && count <= length_ - offset;
  }

 private:
  // The system use area of a record (of length bytes), without the bytes the SP entry skips.
  void systemUse(const std::uint8_t* record, std::size_t length, std::string& area) const;
  void detectRockRidge();

  std::shared_ptr<const ImageSource> image_;
  std::uint64_t offset_;
  std::uint64_t length_;
  VolumeInfo info_;
  Naming naming_ = Naming::Plain;
  std::size_t suspSkip_ = 0;  // bytes of a system use area before its first entry
};

// The UTF-8 form of a UCS-2 big-endian name (surrogate pairs taken together, a lone surrogate
// as U+FFFD).
std::string utf8FromUcs2(const std::uint8_t* bytes, std::size_t length);

}  // namespace kestan::iso9660
