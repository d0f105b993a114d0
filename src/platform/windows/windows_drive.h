// A Windows directory tree seen as a DOS drive: a drive letter of the machine ("C:\") or a
// directory mapped onto a letter ("D:\data\tree\"). Directories are listed with
// FindFirstFileA/FindNextFileA, which gives each entry's attributes, size and time with its
// name; each entry shows under the short name its volume keeps for it, or, where the volume
// keeps none, under an alias made exactly as on host drives. The listing drive does the DOS
// part.
//
// Reparse points that stand for another place (symbolic links, junctions, volume mount points)
// are listed with their own attributes but never entered, so no tree is counted twice and no
// walk can loop.
//
// A directory holds no handle between calls: a listing opens its search and closes it before it
// returns, and a directory is known by its path. So the read-ahead of a Windows drive holds
// handles only while it lists (one search for each thread at most), never for the directories
// it has read and the walk has not entered yet.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "dates/dos_date.h"
#include "dates/local_offsets.h"
#include "platform/common/listing_drive.h"

namespace kestan {

// One entry of a Windows directory listing, as FindFirstFileA reports it.
struct WindowsEntry {
  std::string longName;
  std::string shortName;         // empty when the volume keeps none
  std::uint32_t attributes = 0;  // the FILE_ATTRIBUTE_* bits
  std::uint32_t reparseTag = 0;  // of a reparse point, asked of the point; 0: not known
  std::uint64_t lastWrite = 0;   // FILETIME: 100-nanosecond steps since 1601, UTC
  std::int64_t size = 0;
};

// The DOS attribute byte of Windows attributes: read-only, hidden, system, directory and
// archive as Windows keeps them; every other bit dropped.
std::uint8_t dosAttributesOf(std::uint32_t windowsAttributes);

// Whether a search may enter the entry: a directory that is not a reparse point, or one whose
// tag says it holds its own contents (a cloud placeholder). Links, junctions and mount points
// are never entered, nor is a reparse point whose tag is not known.
bool mayEnter(const WindowsEntry& entry);

// A FILETIME (100-nanosecond steps from 1601, UTC) on the machine's local clock, the daylight
// saving rule of that date applied; false for a time beyond any calendar.
bool localFieldsOfFileTime(std::uint64_t fileTime, LocalFields& fields);

// The packed DOS date and time of a FILETIME on the machine's local clock (the daylight saving
// rule of that date applied), held to 1 January 1980 through 31 December 2107.
DosDateTime dosDateTimeOf(std::uint64_t fileTime);

// Lists the directory at windowsPath (ending in a backslash), "." and ".." left out. Returns
// false when the directory cannot be read; an empty directory lists as true with no entries.
bool listWindowsDirectory(const std::string& windowsPath, std::vector<WindowsEntry>& entries);

class WindowsDrive : public ListingDrive {
 public:
  // The drive rooted at the Windows directory rootPath (absolute, ending in a backslash).
  // Nothing is read before the first request.
  explicit WindowsDrive(std::string rootPath);
  // Stops the read-ahead before the calls it makes go.
  ~WindowsDrive() override;

  int getDiskFree(DiskSpace& space) override;

  const std::string& rootPath() const { return rootPath_; }

 private:
  // A directory of the current path, or one read ahead: where it is, and what its last
  // listing said. The walk may list it again (a second search) while helpers open
  // subdirectories named by an earlier listing, and several helpers stat chunks of one large
  // directory at once: the listing is replaced whole under the lock, and read under it shared.
  struct WindowsDirectory : Directory {
    explicit WindowsDirectory(std::string path) : windowsPath(std::move(path)) {}
    const std::string windowsPath;  // ends in a backslash; never changes, read by any thread
    mutable std::shared_mutex lock;
    std::vector<WindowsEntry> entries;  // in the order of the listing (lock)
  };

  bool listDirectory(Directory& directory, NameTable& names) override;
  bool statEntry(Directory& directory, const Entry& entry, EntryStatus& status) override;
  // Enters a directory that mayEnter allows; its time is the one its parent's listing gave.
  std::unique_ptr<Directory> enterDirectory(Directory& parent, const Entry& entry,
                                            DosDateTime& modified) override;
  DosDateTime rootModified() override;

  std::string rootPath_;
};

}  // namespace kestan
