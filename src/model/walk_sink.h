// What a walk produces. The walker decides which directories get which lines, in which order,
// and with which totals; a sink decides what becomes of them: the paged report, command lines,
// or any other kind of output, chosen by the driver. A new kind of output is a new sink.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/dir_totals.h"
#include "platform/dos_services.h"

namespace kestan {

// One line the walk hands out for a directory.
struct DirectoryLine {
  // The name & tree column: the tree prefix and the directory's name (the full path for the
  // area itself), with " & subs" when the line carries its subdirectories' totals.
  const char* displayText;
  // The directory's full search path with its pattern, such as C:\UTIL\OLD\*.*.
  const char* fullPath;
  const DirTotals& totals;
  int depth;         // 0 for the area itself, 1 for its subdirectories, ...
  bool withSubdirs;  // the line carries its subdirectories' totals
  // Where the drive keeps them, in the native view and for records: the directory's name as
  // stored, in UTF-8 ("" for a root), and its host path ("" on a drive with none, such as a FAT
  // image); nullptr otherwise. In the native view, below the area, displayText then holds the
  // stored name after its tree prefix (2 * depth characters), in UTF-8.
  const char* nativeName = nullptr;
  const char* hostPath = nullptr;
  // The directory is another file system's mount point: listed on this volume, not entered.
  bool mountPoint = false;
  // The directory's contents could not be read (it cannot be listed or entered, or it
  // vanished): its figures are not its files.
  bool unread = false;
  // When the run compares with a baseline (KESTANBASELINE): the figures of the same line then,
  // all zero for a directory that is new; nullptr otherwise. A directory that is gone has a
  // line of its own whose totals are all zero and whose before holds its old figures.
  const DirTotals* before = nullptr;
  enum class Presence : std::uint8_t { Both, New, Gone };
  Presence presence = Presence::Both;
};

// How the walk found a directory it searched, for a sink that follows the tree.
enum class DirectoryReading {
  Read,         // searched whole
  NotRead,      // it could not be read or entered, or it vanished: its contents are unknown
  OtherVolume,  // the mount point of another file system: listed here, its contents not read
};

// A directory the walk has searched, handed to a sink that follows the tree.
struct SearchedDirectory {
  // The directory's name as the DOS view gives it: its own 8.3 name, or for the area itself the
  // drive and path ("C:\\", "C:\\UTIL").
  const char* dosName;
  // Its drive and path from the root, with a backslash at the end ("C:\\UTIL\\").
  const char* directoryPath;
  // Where the drive keeps them: the name as stored in UTF-8 ("" for a root) and the host path
  // ("" on a drive with none); nullptr otherwise.
  const char* nativeName;
  const char* hostPath;
  int depth;  // 0 for the area itself
  DirectoryReading reading;
  // What the directory's own entries take on the volume (0 for a root, which has a fixed place).
  std::int64_t entryBytes;
};

// A directory whose subdirectories have all been walked (it may have none), before its
// closing line.
struct WalkedDirectory {
  const char* directoryPath;  // as in SearchedDirectory
  const char* hostPath;       // as in SearchedDirectory
  int depth;
  // The tree prefix its subdirectories' lines continue: two characters per level, the last
  // two to be drawn as the branch to a subdirectory.
  const char* childPrefix;
};

// The end of one area's walk.
struct AreaEnd {
  const char* displayText;  // the area's own name & tree column text
  const char* fullPath;     // the area's full search path
  const DirTotals& totals;  // the area's record after the walk
  // The drive's answer to the free-space query, or nullptr when the query failed.
  const DiskSpace* space;
  // The walk counted every file of the whole volume (the root, every subdirectory, no
  // exclusion, no criterion, a mode that adds every subdirectory in).
  bool coversWholeVolume;
};

class WalkSink {
 public:
  enum class Style {
    ReportLines,          // early and closing lines as the report mode gives them
    SelectedDirectories,  // only the selected directories, children before their parent
  };

  virtual ~WalkSink() = default;

  // Which lines the walk hands to this sink. The walker rolls totals up the same way for
  // every sink of a style.
  virtual Style style() const = 0;

  // Style ReportLines: a directory's line, in report order: an early line before the
  // subdirectories of a directory that has some, and a closing line after them.
  virtual void directoryLine(const DirectoryLine& line) = 0;
  // Style SelectedDirectories: a directory the report mode selects, after its subdirectories.
  virtual void selectedDirectory(const DirectoryLine& line) = 0;
  // After the last line of an area.
  virtual void areaEnd(const AreaEnd& end) = 0;
  // A path that cannot be made into a full search path: an area, or a subdirectory whose path
  // grows past the longest a path may be. The walk goes on with what follows.
  virtual void unresolvedPath(const char* pathSpec) = 0;

  // A sink that follows the tree asks for the walk's entries: then, for each directory
  // searched, every file the selection counts (countedFile, with the bytes it takes on the
  // volume, only when files are asked for), then searchedDirectory once its search is over, then
  // its subdirectories in walk order, then subdirectoriesWalked, before its closing line. No
  // other sink pays for them.
  enum class Entries { None, Directories, DirectoriesAndFiles };
  virtual Entries entries() const { return Entries::None; }
  virtual void countedFile(const FoundEntry& /*entry*/, std::int64_t /*allocatedBytes*/) {}
  virtual void searchedDirectory(const SearchedDirectory& /*directory*/) {}
  virtual void subdirectoriesWalked(const WalkedDirectory& /*directory*/) {}
};

// The figures of a drive that close an area, as every kind of output shows them.
struct VolumeFigures {
  bool spaceKnown = false;       // the free-space query answered
  std::int64_t freeBytes = 0;    // free clusters times the cluster size
  bool differenceKnown = false;  // the walk covered the whole volume and its size is known
  // The bytes the volume has in use less those the walk accounted for: above 0 unaccounted,
  // below 0 overcommitted. Held to the 64-bit range.
  std::int64_t difference = 0;
};
VolumeFigures volumeFigures(const AreaEnd& end);

// The two lines the report writes for a path that cannot be resolved: its text, then the
// refusal line. Written without the pager.
void writeUnresolvedPath(DosServices& dos, const char* pathSpec);

}  // namespace kestan
