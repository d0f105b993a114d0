// A host directory tree seen as a DOS drive. The drive is one volume: directories on which
// another file system is mounted are listed but not entered, and symbolic links are entries of
// their own, never followed, so no tree is counted twice and no walk can loop.
//
// Each directory is read once per search and each entry stat'ed once, through calls relative
// to the directory's handle. The directories of the current path stay open with their name
// tables (host names and DOS names), so that resolving the next request reads no ancestor
// again; a request that leaves part of the path drops those directories. Memory thus grows
// with the depth of the tree and the size of its directories, not with the number of files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/collected_search.h"
#include "platform/drive_backend.h"

namespace kestan {

class HostDrive : public DriveBackend {
 public:
  // The drive rooted at the host directory rootPath, or nullptr when it cannot be opened.
  static std::unique_ptr<HostDrive> open(const std::string& rootPath);
  ~HostDrive() override;
  HostDrive(const HostDrive&) = delete;
  HostDrive& operator=(const HostDrive&) = delete;

  int findFirst(const char* directory, const char* pattern, std::uint8_t mask,
                FoundEntry& entry) override;
  int findNext(FoundEntry& entry) override;
  int getDiskFree(DiskSpace& space) override;
  PathKind fileStatus(const char* path) override;

  // The DOS path ("\" for the root, "\SRC\MYDOCU~1" below it) of the host directory at
  // relativePath ("" for the root, "src/My Documents" below it), or nothing when it cannot be
  // reached as a directory of this drive. The host names on the way are remembered, so the path
  // stays reachable through a directory that cannot be listed (which searches as empty).
  std::optional<std::string> dosPathOf(const std::string& relativePath);

  // What the drive holds and has done, for tests: the directories kept open, and how many
  // times a directory was read.
  std::size_t openDirectories() const { return levels_.size(); }
  std::size_t directoryReads() const { return directoryReads_; }

 private:
  // One directory of the current path.
  struct Level {
    std::string dosName;   // the component as requested, upper case; empty for the root
    std::string hostPath;  // host path from the root: "" for the root, "a/b" below it
    int fd = -1;
    std::int64_t modified = 0;  // the directory's own modification time, for "." and ".."
    bool listed = false;
    bool readable = false;                 // the last read succeeded
    std::vector<std::string> hostNames;    // sorted, "." and ".." left out
    std::vector<std::string> dosNames;     // parallel; empty when no name could be given
    std::vector<std::uint32_t> byDosName;  // indices of the named entries, in dosNames order
  };

  HostDrive(int rootFd, dev_t device, std::uint64_t mountId, std::int64_t modified);

  void dropLevelsFrom(std::size_t count);
  // Reads the names of the level's directory and gives them DOS names.
  void list(Level& level);
  // The index in level of the entry that the DOS component names, or npos.
  std::size_t lookUp(const Level& level, const std::string& component) const;
  // Opens the subdirectory hostName of the directory fd when it is a directory of this volume
  // (not a link, not a mount point), and notes its modification time; -1 otherwise.
  int enter(int fd, const std::string& hostName, std::int64_t& modified) const;
  // The level for the directory whose path from the root has these components, or nullptr.
  Level* resolve(const std::vector<std::string>& components);

  int rootFd_;
  dev_t device_;
  std::uint64_t mountId_;  // 0 when the system does not tell
  // Whether the root is the volume's mount point: only then do the volume's figures of used
  // space belong to the drive.
  bool coversVolume_ = false;
  std::vector<Level> levels_;
  // For a directory on the way to the working directory: the host name of its next step.
  std::map<std::string, std::string> pinnedNames_;
  std::size_t directoryReads_ = 0;
  std::vector<char> readBuffer_;

  CollectedSearch search_;
};

// The attribute byte of a host entry: 0x10 directory, 0x20 regular file, 0x04 anything else
// (links, devices, sockets, pipes); 0x01 when the owner may not write; 0x02 for a name that
// begins with "." ("." and ".." themselves excepted).
std::uint8_t hostAttributes(const char* name, mode_t mode);

// The packed DOS date and time of a modification time, on the local clock (TZ honoured), held
// to 1 January 1980 through 31 December 2107.
void dosDateTimeOf(std::int64_t seconds, std::uint16_t& date, std::uint16_t& time);

// The mount point of the file system that holds the host directory path (an absolute path
// without links, as getcwd gives it): the highest directory above it on the same mount.
std::string mountRootOf(const std::string& path);

}  // namespace kestan
