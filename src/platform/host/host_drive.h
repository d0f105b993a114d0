// A host directory tree seen as a DOS drive. The drive is one volume: directories on which
// another file system is mounted are listed but not entered, and symbolic links are entries of
// their own, never followed, so no tree is counted twice and no walk can loop.
//
// The listing drive does the DOS part; this machine reads directories with getdents64 and
// stats entries with fstatat, each relative to the handle of its directory, which stays open
// while the directory is on the current path. A directory read ahead and summed gives its handle
// back until a call needs it again, when it is opened again from the root and checked to be the
// same directory.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dates/dos_date.h"
#include "dates/local_offsets.h"
#include "platform/common/listing_drive.h"

namespace kestan {

struct LocalZone;

class HostDrive : public ListingDrive {
 public:
  // The drive rooted at the host directory rootPath, or nullptr when it cannot be opened.
  static std::unique_ptr<HostDrive> open(const std::string& rootPath);
  // Stops the read-ahead before the calls it makes go.
  ~HostDrive() override;

  int getDiskFree(DiskSpace& space) override;

  // Starts the read-ahead (ListingDrive::startReadAhead); the zone learnt for an earlier one
  // is forgotten.
  void startReadAhead(const ReadAheadLimits& limits);
  using ListingDrive::startReadAhead;

  // The DOS path ("\" for the root, "\SRC\MYDOCU~1" below it) of the host directory at
  // relativePath ("" for the root, "src/My Documents" below it), or nothing when it cannot be
  // reached as a directory of this drive. The host names on the way are remembered, so the path
  // stays reachable through a directory that cannot be listed (which searches as empty).
  std::optional<std::string> dosPathOf(const std::string& relativePath);
  // The DOS name of the entry name in the host directory at relativePath, or nothing.
  std::optional<std::string> dosNameOf(const std::string& relativePath, const std::string& name);

  // The directories kept open, for tests.
  std::size_t openDirectories() const { return openLevels(); }
  // How many times a directory whose handle was given back was opened again (by the walk,
  // which alone uses such a directory), for tests and measurement.
  std::size_t reopens() const { return reopens_; }
  // Whether the drive's file system answers each call over a network or through a server in
  // user space (latencyBoundFileSystem), told when the drive was opened.
  bool latencyBound() const { return latencyBound_; }

 private:
  // A directory of the current path: its handle, for the calls relative to it.
  struct HostDirectory : Directory {
    HostDirectory(int fd, std::string path) : fd(fd), path(std::move(path)) {}
    ~HostDirectory() override;
    int fd;             // -1 while released
    bool read = false;  // the handle has been read from (a new read starts over)
    int listErrno = 0;  // why the last listDirectory failed
    // Its machine names from the root joined by "/" ("" for the root): how it is found again.
    std::string path;
    // Its handle given back: the next call opens it again, and it must then be the same
    // directory (device and inode) as it was.
    bool released = false;
    dev_t device = 0;
    ino_t node = 0;
    // Found again as another directory, or not at all: it reads as a directory removed, with
    // no entries, which is what its old handle would have read.
    bool gone = false;
  };

  HostDrive(int rootFd, dev_t device, std::uint64_t mountId, std::int64_t modified);

  bool listDirectory(Directory& directory, NameTable& names) override;
  // Closes the handle of a directory, keeping its device and inode to tell it again.
  bool releaseHandle(Directory& directory) override;
  // The handle of the directory, opened again when it was released: -1 (errno set) when it
  // cannot be had now; a directory found replaced is marked gone.
  int handleOf(HostDirectory& host) { return host.released ? reopen(host) : host.fd; }
  // handleOf for a directory whose handle was given back.
  int reopen(HostDirectory& host);
  bool listPart(Directory& directory, NameTable& names, bool first, bool& more) override;
  // Lists from the beginning when first, else on, until names holds upTo entries or more;
  // with checkSearch, fails when the directory may be read but not searched.
  bool readListing(HostDirectory& host, NameTable& names, bool first, std::size_t upTo, bool& more,
                   bool checkSearch);
  std::string lastListFailure(Directory& directory) override;
  bool statEntry(Directory& directory, const Entry& entry, EntryStatus& status) override;
  bool statEntryTimed(Directory& directory, const Entry& entry, EntryStatus& status,
                      std::int64_t& seconds) override;
  DosDateTime localTimeOf(std::int64_t seconds) override;
  // Opens the subdirectory when it is a directory of this volume (not a link, not a mount
  // point).
  std::unique_ptr<Directory> enterDirectory(Directory& parent, const Entry& entry,
                                            DosDateTime& modified) override;
  // The same, telling why not: another volume, a directory gone, no handle left, or the
  // system's reason.
  std::unique_ptr<Directory> openSubdirectory(Directory& parent, const Entry& entry,
                                              DosDateTime& modified,
                                              EnterFailure& failure) override;
  static void refuse(int error, EnterFailure& failure);
  DosDateTime rootModified() override;
  // The local zone's offsets learnt for the years files are likely dated in, so that the
  // helpers convert those dates from that table, which no one changes while they run, and
  // never ask the C library; and the table of descriptors grown to what they may hold.
  void helpersStarting(const ReadAheadLimits& limits) override;
  // The DOS date of a modification time: from the zone learnt for the read-ahead while it is
  // the zone in use, else as dosDateTimeOf gives it.
  DosDateTime dateOf(std::int64_t seconds) const;
  // Makes the process's table of descriptors hold count more than the walk's own.
  void reserveHandles(std::size_t count);
  std::string hostPathOf(const std::string& machinePath) override;
  // A change of TZ is looked for as the walk starts from the root (an area), not per
  // directory: only the walk's thread looks, and the helpers convert with what it published.
  void resolvingFromRoot() override;

  bool latencyBound_ = false;
  // The local zone learnt by the walk thread before the helpers started; set only while no
  // helper runs (startReadAhead, helpersStarting), read by all of them afterwards, so it needs
  // no lock.
  std::shared_ptr<const LocalZone> zone_;
  int rootFd_;  // owned by the root level
  // Directories opened again after their handle was given back; only the walk, the one user of
  // a released directory, counts them.
  std::size_t reopens_ = 0;
  std::string rootPath_;  // canonical; empty when it cannot be told
  dev_t device_;
  std::uint64_t mountId_;  // 0 when the system does not tell
  std::int64_t rootModified_;
  // Whether the root is the volume's mount point: only then do the volume's figures of used
  // space belong to the drive.
};

// Whether a file system of this type (statfs's f_type) answers each call over a network or
// through a server in user space (FUSE, NFS, SMB, Ceph, AFS, 9P, Coda), so that a read waits
// far longer than it works: read-ahead keeps more reads in flight on it than there are
// processors.
bool latencyBoundFileSystem(unsigned long type);

// The attribute byte of a host entry: 0x10 directory, 0x20 regular file, 0x04 anything else
// (links, devices, sockets, pipes); 0x01 when the owner may not write; 0x02 for a name that
// begins with "." ("." and ".." themselves excepted).
// Inline: every entry stat'ed asks for it.
inline std::uint8_t hostAttributes(const char* name, mode_t mode) {
  const mode_t type = mode & S_IFMT;
  std::uint8_t attributes = type == S_IFDIR   ? attrDirectory
                            : type == S_IFREG ? attrArchive
                                              : attrSystem;
  if ((mode & S_IWUSR) == 0) attributes |= attrReadOnly;
  if (name[0] == '.' && name[1] != '\0' && (name[1] != '.' || name[2] != '\0')) {
    attributes |= attrHidden;
  }
  return attributes;
}

// The packed DOS date and time of a modification time, on the local clock (TZ honoured), held
// to 1 January 1980 through 31 December 2107. Each thread keeps its own table of the zone's
// offsets (dates/local_offsets.h); a change of TZ is noticed when the walk next starts from a
// drive's root, as it does at every area (syncLocalZone), which makes every table start over.
DosDateTime dosDateTimeOf(std::int64_t seconds);
// Notices a change of TZ since the last call: the C library then reads the zone again, and the
// offsets remembered are forgotten.
void syncLocalZone();

// The local calendar time of seconds since 1970, as the process's zone gives it: the clock that
// a file system recording universal times (or times with their offset) shows them on.
bool hostLocalFields(std::int64_t seconds, LocalFields& fields);

// The local zone's offsets, learnt once for a stretch of years and never changed afterwards, so
// that threads share them without a lock; good while generation is localZoneGeneration().
struct LocalZone {
  LocalOffsets offsets{hostLocalFields};
  std::uint32_t generation = 0;
};
// The zone in use now (syncLocalZone first), learnt from 1980 to two years after now; nullptr
// without memory for it. Asks the C library several thousand times: one thread does it, once.
std::shared_ptr<const LocalZone> learnLocalZone();
// Raised at every change of the zone that syncLocalZone notices.
std::uint32_t localZoneGeneration();

// The mount point of the file system that holds the host directory path (an absolute path
// without links, as getcwd gives it): the highest directory above it on the same mount.
std::string mountRootOf(const std::string& path);

}  // namespace kestan
