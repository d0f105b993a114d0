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
