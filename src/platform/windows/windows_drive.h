// A Windows directory tree seen as a DOS drive: a drive letter of the machine ("C:\") or a
// directory mapped onto a letter ("D:\data\tree\"). Directories are listed with
// FindFirstFileA/FindNextFileA; each entry shows under the short name its volume keeps for it,
// or, where the volume keeps none, under an alias made exactly as on host drives.
//
// Reparse points that stand for another place (symbolic links, junctions, volume mount points)
// are listed with their own attributes but never entered, so no tree is counted twice and no
// walk can loop. The directories of the current path stay listed, so that resolving the next
// request lists no ancestor again; memory grows with the depth of the tree and the size of its
// directories, not with the number of files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/collected_search.h"
#include "platform/drive_backend.h"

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

// The DOS names of the entries of one directory, in the order of entries: the volume's short
// name (upper-cased) where it keeps one; for every other entry the name that assignShortNames
// gives its long name, with the volume's short names counted as taken. An entry that no name
// can be found for gets the empty string.
std::vector<std::string> dosNamesOf(const std::vector<WindowsEntry>& entries);

// The DOS attribute byte of Windows attributes: read-only, hidden, system, directory and
// archive as Windows keeps them; every other bit dropped.
std::uint8_t dosAttributesOf(std::uint32_t windowsAttributes);

// Whether a search may enter the entry: a directory that is not a reparse point, or one whose
// tag says it holds its own contents (a cloud placeholder). Links, junctions and mount points
// are never entered, nor is a reparse point whose tag is not known.
bool mayEnter(const WindowsEntry& entry);

// The packed DOS date and time of a FILETIME on the machine's local clock (the daylight saving
// rule of that date applied), held to 1 January 1980 through 31 December 2107.
void dosDateTimeOf(std::uint64_t fileTime, std::uint16_t& date, std::uint16_t& time);

// Lists the directory at windowsPath (ending in a backslash), "." and ".." left out. Returns
// false when the directory cannot be read; an empty directory lists as true with no entries.
bool listWindowsDirectory(const std::string& windowsPath, std::vector<WindowsEntry>& entries);

class WindowsDrive : public DriveBackend {
 public:
  // The drive rooted at the Windows directory rootPath (absolute, ending in a backslash).
  // coversVolume: whether rootPath is its volume's root, so that the volume's used space
  // belongs to the drive. Nothing is read before the first request.
  WindowsDrive(std::string rootPath, bool coversVolume);

  int findFirst(const char* directory, const char* pattern, std::uint8_t mask,
                FoundEntry& entry) override;
  int findNext(FoundEntry& entry) override;
  int getDiskFree(DiskSpace& space) override;
  PathKind fileStatus(const char* path) override;

  const std::string& rootPath() const { return levels_.front().windowsPath; }
  // How many times a directory was listed, for tests.
  std::size_t directoryReads() const { return directoryReads_; }

 private:
  // One directory of the current path.
  struct Level {
    std::string dosName;      // the component as requested, upper case; empty for the root
    std::string windowsPath;  // ends in a backslash
    std::uint64_t lastWrite = 0;
    bool listed = false;
    bool readable = false;
    std::vector<WindowsEntry> entries;  // sorted by long name
    std::vector<std::string> dosNames;  // parallel; empty when no name could be given
    std::unordered_map<std::string, std::size_t> byDosName;
  };

  void list(Level& level);
  // The index in level of the entry that the DOS component names (its DOS name, or its long
  // name in any case), or npos.
  std::size_t lookUp(const Level& level, const std::string& component) const;
  // The level for the directory whose path from the root has these components, or nullptr.
  Level* resolve(const std::vector<std::string>& components);

  bool coversVolume_;
  bool rootTimeRead_ = false;
  std::vector<Level> levels_;
  std::size_t directoryReads_ = 0;

  CollectedSearch search_;
};

}  // namespace kestan
