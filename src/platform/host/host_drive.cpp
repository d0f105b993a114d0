#include "platform/host/host_drive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

#include "dates/dos_date.h"
#include "platform/dos_errors.h"

namespace kestan {

namespace {

// What tells two volumes apart: the device, and the mount where the system reports it (a bind
// mount shares the device of what it shows).
struct VolumeIdentity {
  dev_t device = 0;
  std::uint64_t mountId = 0;  // 0 when not known
  std::int64_t modified = 0;  // of the directory identified, not of its volume
};

bool identify(int dirFd, const char* path, int flags, VolumeIdentity& identity) {
#ifdef STATX_MNT_ID
  struct statx extended {};
  if (statx(dirFd, path, flags, STATX_MNT_ID | STATX_MTIME, &extended) == 0) {
    identity.device = makedev(extended.stx_dev_major, extended.stx_dev_minor);
    identity.mountId = (extended.stx_mask & STATX_MNT_ID) != 0 ? extended.stx_mnt_id : 0;
    identity.modified = extended.stx_mtime.tv_sec;
    return true;
  }
#endif
  struct stat status {};
  if (fstatat(dirFd, path, &status, flags) != 0) return false;
  identity.device = status.st_dev;
  identity.mountId = 0;
  identity.modified = status.st_mtim.tv_sec;
  return true;
}

bool sameVolume(const VolumeIdentity& a, const VolumeIdentity& b) {
  if (a.device != b.device) return false;
  return a.mountId == 0 || b.mountId == 0 || a.mountId == b.mountId;
}

// Opens a directory without following a link; a directory that may be searched but not read
// still opens, as a handle for the calls relative to it.
int openDirectory(int dirFd, const char* name, bool followLink) {
  int flags = O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
  int fd = ::openat(dirFd, name, O_RDONLY | flags);
  if (fd < 0 && errno == EACCES) fd = ::openat(dirFd, name, O_PATH | flags);
  return fd;
}

}  // namespace

std::uint8_t hostAttributes(const char* name, mode_t mode) {
  std::uint8_t attributes;
  if (S_ISDIR(mode)) {
    attributes = attrDirectory;
  } else if (S_ISREG(mode)) {
    attributes = attrArchive;
  } else {
    attributes = attrSystem;
  }
  if ((mode & S_IWUSR) == 0) attributes |= attrReadOnly;
  if (name[0] == '.' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
    attributes |= attrHidden;
  }
  return attributes;
}

DosDateTime dosDateTimeOf(std::int64_t seconds) {
  std::tm parts{};
  std::time_t value = static_cast<std::time_t>(seconds);
  if (localtime_r(&value, &parts) == nullptr) {
    return seconds < 0 ? earliestDosDateTime() : latestDosDateTime();
  }
  return packLocalDateTime(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                           parts.tm_min, parts.tm_sec);
}

std::string mountRootOf(const std::string& path) {
  VolumeIdentity own;
  if (path.empty() || path[0] != '/' || !identify(AT_FDCWD, path.c_str(), 0, own)) return "/";
  std::string current = path;
  while (current.size() > 1 && current.back() == '/') current.pop_back();
  while (current != "/") {
    std::size_t cut = current.rfind('/');
    std::string parent = cut == 0 ? std::string("/") : current.substr(0, cut);
    VolumeIdentity above;
    if (!identify(AT_FDCWD, parent.c_str(), 0, above) || !sameVolume(own, above)) break;
    current = parent;
  }
  return current;
}

std::unique_ptr<HostDrive> HostDrive::open(const std::string& rootPath) {
  int fd = openDirectory(AT_FDCWD, rootPath.c_str(), true);
  if (fd < 0) return nullptr;
  VolumeIdentity identity;
  if (!identify(fd, "", AT_EMPTY_PATH, identity)) {
    ::close(fd);
    return nullptr;
  }
  auto drive = std::unique_ptr<HostDrive>(
      new HostDrive(fd, identity.device, identity.mountId, identity.modified));
  // Only a drive rooted where its volume is mounted holds the whole volume; the volume's
  // used space says nothing about a directory below that.
  char* resolved = ::realpath(rootPath.c_str(), nullptr);
  if (resolved != nullptr) {
    drive->coversVolume_ = mountRootOf(resolved) == resolved;
    drive->rootPath_ = resolved;
    std::free(resolved);
  }
  return drive;
}

HostDrive::HostDrive(int rootFd, dev_t device, std::uint64_t mountId, std::int64_t modified)
    : ListingDrive(std::make_unique<HostDirectory>(rootFd)),
      rootFd_(rootFd),
      device_(device),
      mountId_(mountId),
      rootModified_(modified) {}

HostDrive::HostDirectory::~HostDirectory() {
  ::close(fd);
}

bool HostDrive::listDirectory(Directory& directory, std::vector<ListedName>& names) {
  const int fd = static_cast<HostDirectory&>(directory).fd;
  // Read straight from the handle, from the beginning; a handle that only allows searching (a
  // directory without read permission) fails here.
  constexpr std::size_t readBufferSize = 32 * 1024;
  if (readBuffer_.size() < readBufferSize) readBuffer_.resize(readBufferSize);
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    listErrno_ = errno;
    return false;
  }
  while (true) {
    ssize_t count = ::getdents64(fd, readBuffer_.data(), readBuffer_.size());
    if (count == 0) return true;
    if (count < 0) {
      if (errno == EINTR) continue;
      listErrno_ = errno;
      return false;
    }
    for (ssize_t offset = 0; offset < count;) {
      const auto* found = reinterpret_cast<const dirent64*>(readBuffer_.data() + offset);
      offset += found->d_reclen;
      const char* name = found->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      names.push_back({std::string(name), std::string()});
    }
  }
}

std::string HostDrive::lastListFailure() {
  // A directory opened for searching only (no read permission) fails its read with EBADF:
  // what the user needs to hear is that reading it is not permitted.
  return std::strerror(listErrno_ == EBADF ? EACCES : listErrno_);
}

bool HostDrive::statEntry(Directory& directory, const Entry& entry, EntryStatus& status) {
  struct stat found {};
  if (::fstatat(static_cast<HostDirectory&>(directory).fd, entry.name.c_str(), &found,
                AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  status.attributes = hostAttributes(entry.name.c_str(), found.st_mode);
  status.size = S_ISDIR(found.st_mode) ? 0 : static_cast<std::int64_t>(found.st_size);
  status.modified = dosDateTimeOf(found.st_mtim.tv_sec);
  return true;
}

std::unique_ptr<ListingDrive::Directory> HostDrive::enterDirectory(Directory& parent,
                                                                   const Entry& entry,
                                                                   DosDateTime& modified) {
  int child = openDirectory(static_cast<HostDirectory&>(parent).fd, entry.name.c_str(), false);
  if (child < 0) return nullptr;
  auto directory = std::make_unique<HostDirectory>(child);
  VolumeIdentity identity;
  VolumeIdentity own{device_, mountId_, 0};
  if (!identify(child, "", AT_EMPTY_PATH, identity) || !sameVolume(identity, own)) return nullptr;
  modified = dosDateTimeOf(identity.modified);
  return directory;
}

std::string HostDrive::hostPathOf(const std::string& machinePath) {
  if (rootPath_.empty()) return std::string();
  if (machinePath.empty()) return rootPath_;
  return rootPath_ == "/" ? "/" + machinePath : rootPath_ + "/" + machinePath;
}

DosDateTime HostDrive::rootModified() {
  return dosDateTimeOf(rootModified_);
}

int HostDrive::getDiskFree(DiskSpace& space) {
  struct statvfs figures {};
  if (::fstatvfs(rootFd_, &figures) != 0) return dosInvalidDrive;
  std::uint64_t clusterBytes = figures.f_frsize != 0 ? figures.f_frsize : figures.f_bsize;
  if (clusterBytes == 0 || clusterBytes > std::numeric_limits<std::uint32_t>::max()) {
    return dosInvalidDrive;
  }
  std::uint64_t used = figures.f_blocks >= figures.f_bfree ? figures.f_blocks - figures.f_bfree : 0;
  space.freeClusters = figures.f_bavail;
  space.totalClusters = used + figures.f_bavail;
  if (clusterBytes % 512 == 0) {
    space.bytesPerSector = 512;
    space.sectorsPerCluster = static_cast<std::uint32_t>(clusterBytes / 512);
  } else {
    space.bytesPerSector = static_cast<std::uint32_t>(clusterBytes);
    space.sectorsPerCluster = 1;
  }
  // What a file system has in use is not what its entries need (metadata, journals, hard
  // links named more than once, sparse files), so no difference of the two would mean
  // anything: the volume's size is not given as known, and no such line is drawn from it.
  space.totalClustersKnown = false;
  return 0;
}

std::optional<std::string> HostDrive::dosPathOf(const std::string& relativePath) {
  std::vector<std::string> hostComponents;
  std::string part;
  for (std::size_t i = 0; i <= relativePath.size(); ++i) {
    if (i == relativePath.size() || relativePath[i] == '/') {
      if (part == "..") return std::nullopt;
      if (!part.empty() && part != ".") hostComponents.push_back(part);
      part.clear();
    } else {
      part += relativePath[i];
    }
  }

  return dosPathThrough(hostComponents);
}

std::optional<std::string> HostDrive::dosNameOf(const std::string& relativePath,
                                                const std::string& name) {
  if (!dosPathOf(relativePath)) return std::nullopt;
  return dosNameInLast(name);
}

}  // namespace kestan
