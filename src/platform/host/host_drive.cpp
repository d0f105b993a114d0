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
#include "platform/common/short_names.h"
#include "platform/dos_path.h"
#include "platform/dos_wildcard.h"

namespace kestan {

namespace {

constexpr int pathNotFound = 3;
constexpr int noMoreFiles = 18;
constexpr int invalidDrive = 15;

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

bool hasWildcard(const char* pattern) {
  return std::strpbrk(pattern, "*?") != nullptr;
}

std::string joinHostPath(const std::string& directory, const std::string& name) {
  return directory.empty() ? name : directory + '/' + name;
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

void dosDateTimeOf(std::int64_t seconds, std::uint16_t& date, std::uint16_t& time) {
  constexpr std::uint16_t earliestDate = packDosDate(firstYear, 1, 1);
  constexpr std::uint16_t latestDate = packDosDate(lastYear, 12, 31);
  constexpr std::uint16_t latestTime = (23 << 11) | (59 << 5) | 29;
  std::tm parts{};
  std::time_t value = static_cast<std::time_t>(seconds);
  if (localtime_r(&value, &parts) == nullptr) {
    bool early = seconds < 0;
    date = early ? earliestDate : latestDate;
    time = early ? 0 : latestTime;
    return;
  }
  int year = parts.tm_year + 1900;
  if (year < firstYear) {
    date = earliestDate;
    time = 0;
  } else if (year > lastYear) {
    date = latestDate;
    time = latestTime;
  } else {
    date = packDosDate(year, parts.tm_mon + 1, parts.tm_mday);
    time = static_cast<std::uint16_t>((parts.tm_hour << 11) | (parts.tm_min << 5) |
                                      (parts.tm_sec / 2));
  }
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
    std::free(resolved);
  }
  return drive;
}

HostDrive::HostDrive(int rootFd, dev_t device, std::uint64_t mountId, std::int64_t modified)
    : rootFd_(rootFd), device_(device), mountId_(mountId) {
  Level root;
  root.fd = rootFd;
  root.modified = modified;
  levels_.push_back(std::move(root));
}

HostDrive::~HostDrive() {
  dropLevelsFrom(1);
  ::close(rootFd_);
}

void HostDrive::dropLevelsFrom(std::size_t count) {
  for (std::size_t i = count; i < levels_.size(); ++i) ::close(levels_[i].fd);
  if (count < levels_.size())
    levels_.erase(levels_.begin() + static_cast<long>(count), levels_.end());
}

void HostDrive::list(Level& level) {
  ++directoryReads_;
  level.listed = true;
  level.readable = false;
  level.hostNames.clear();
  level.dosNames.clear();
  level.byDosName.clear();

  // Read straight from the level's handle, from the beginning; a handle that only allows
  // searching (a directory without read permission) fails here.
  constexpr std::size_t readBufferSize = 32 * 1024;
  if (readBuffer_.size() < readBufferSize) readBuffer_.resize(readBufferSize);
  if (::lseek(level.fd, 0, SEEK_SET) == 0) {
    while (true) {
      ssize_t count = ::getdents64(level.fd, readBuffer_.data(), readBuffer_.size());
      if (count == 0) {
        level.readable = true;
        break;
      }
      if (count < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (ssize_t offset = 0; offset < count;) {
        const auto* found = reinterpret_cast<const dirent64*>(readBuffer_.data() + offset);
        offset += found->d_reclen;
        const char* name = found->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        level.hostNames.emplace_back(name);
      }
    }
  }
  if (!level.readable) {
    // A directory that cannot be read shows nothing, but the way to the working directory
    // still passes through it.
    level.hostNames.clear();
    auto pinned = pinnedNames_.find(level.hostPath);
    if (pinned != pinnedNames_.end()) level.hostNames.push_back(pinned->second);
  }

  std::sort(level.hostNames.begin(), level.hostNames.end());
  level.dosNames = assignShortNames(level.hostNames);
  level.byDosName.reserve(level.hostNames.size());
  for (std::size_t i = 0; i < level.dosNames.size(); ++i) {
    if (!level.dosNames[i].empty()) level.byDosName.push_back(static_cast<std::uint32_t>(i));
  }
  std::sort(level.byDosName.begin(), level.byDosName.end(), [&](std::uint32_t a, std::uint32_t b) {
    return level.dosNames[a] < level.dosNames[b];
  });
}

std::size_t HostDrive::lookUp(const Level& level, const std::string& component) const {
  auto found = std::lower_bound(
      level.byDosName.begin(), level.byDosName.end(), component,
      [&](std::uint32_t index, const std::string& name) { return level.dosNames[index] < name; });
  if (found != level.byDosName.end() && level.dosNames[*found] == component) return *found;
  // A host name typed in full, in any case, reaches its entry too; of names that differ only
  // in case the first in byte order wins.
  for (std::size_t i = 0; i < level.hostNames.size(); ++i) {
    if (!level.dosNames[i].empty() && equalsFolded(level.hostNames[i], component)) return i;
  }
  return std::string::npos;
}

int HostDrive::enter(int fd, const std::string& hostName, std::int64_t& modified) const {
  int child = openDirectory(fd, hostName.c_str(), false);
  if (child < 0) return -1;
  VolumeIdentity identity;
  VolumeIdentity own{device_, mountId_, 0};
  if (!identify(child, "", AT_EMPTY_PATH, identity) || !sameVolume(identity, own)) {
    ::close(child);
    return -1;
  }
  modified = identity.modified;
  return child;
}

HostDrive::Level* HostDrive::resolve(const std::vector<std::string>& components) {
  // Keep the directories of the current path that the request shares.
  std::size_t keep = 1;
  while (keep < levels_.size() && keep - 1 < components.size() &&
         levels_[keep].dosName == components[keep - 1]) {
    ++keep;
  }
  dropLevelsFrom(keep);
  for (std::size_t i = keep - 1; i < components.size(); ++i) {
    Level& parent = levels_.back();
    if (!parent.listed) list(parent);
    std::size_t index = lookUp(parent, components[i]);
    if (index == std::string::npos) return nullptr;
    Level child;
    child.fd = enter(parent.fd, parent.hostNames[index], child.modified);
    if (child.fd < 0) return nullptr;
    child.dosName = components[i];
    child.hostPath = joinHostPath(parent.hostPath, parent.hostNames[index]);
    levels_.push_back(std::move(child));
  }
  return &levels_.back();
}

int HostDrive::findFirst(const char* directory, const char* pattern, std::uint8_t mask,
                         FoundEntry& entry) {
  search_.begin();

  std::vector<std::string> components = splitDosPath(directory);
  Level* found = resolve(components);
  if (found == nullptr) return pathNotFound;
  Level& level = *found;
  list(level);
  // A directory that cannot be read searches as one that holds nothing at all.
  if (!level.readable) return noMoreFiles;

  if (!components.empty() && (mask & attrDirectory) != 0) {
    const std::int64_t dotTimes[2] = {level.modified, levels_[levels_.size() - 2].modified};
    const char* dotNames[2] = {".", ".."};
    for (int i = 0; i < 2; ++i) {
      if (!matchesSearchPattern(dotNames[i], pattern)) continue;
      FoundEntry dot;
      dot.attributes = attrDirectory;
      dosDateTimeOf(dotTimes[i], dot.date, dot.time);
      setEntryName(dot, dotNames[i]);
      search_.add(dot);
    }
  }

  bool exactName = !hasWildcard(pattern);
  std::string upperPattern = pattern;
  for (char& c : upperPattern) c = foldUpper(c);
  for (std::size_t i = 0; i < level.hostNames.size(); ++i) {
    const std::string& dosName = level.dosNames[i];
    if (dosName.empty()) continue;
    const std::string& hostName = level.hostNames[i];
    bool matches = matchesSearchPattern(dosName.c_str(), pattern) ||
                   (exactName && equalsFolded(hostName, upperPattern));
    if (!matches) continue;
    struct stat status {};
    if (::fstatat(level.fd, hostName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::uint8_t attributes = hostAttributes(hostName.c_str(), status.st_mode);
    if ((attributes & attrHidden) != 0 && (mask & attrHidden) == 0) continue;
    if ((attributes & attrSystem) != 0 && (mask & attrSystem) == 0) continue;
    if ((attributes & attrDirectory) != 0 && (mask & attrDirectory) == 0) continue;
    FoundEntry result;
    result.attributes = attributes;
    result.size = S_ISDIR(status.st_mode) ? 0 : static_cast<std::int64_t>(status.st_size);
    dosDateTimeOf(status.st_mtim.tv_sec, result.date, result.time);
    setEntryName(result, dosName);
    search_.add(result);
  }
  return search_.first(entry);
}

int HostDrive::findNext(FoundEntry& entry) {
  return search_.next(entry);
}

int HostDrive::getDiskFree(DiskSpace& space) {
  struct statvfs figures {};
  if (::fstatvfs(rootFd_, &figures) != 0) return invalidDrive;
  std::uint64_t clusterBytes = figures.f_frsize != 0 ? figures.f_frsize : figures.f_bsize;
  if (clusterBytes == 0 || clusterBytes > std::numeric_limits<std::uint32_t>::max()) {
    return invalidDrive;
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
  space.totalClustersKnown = coversVolume_;
  return 0;
}

PathKind HostDrive::fileStatus(const char* path) {
  std::vector<std::string> components = splitDosPath(path);
  if (components.empty()) return PathKind::Directory;
  std::string last = std::move(components.back());
  components.pop_back();
  Level* parent = resolve(components);
  if (parent == nullptr) return PathKind::Missing;
  if (!parent->listed) list(*parent);
  std::size_t index = lookUp(*parent, last);
  if (index == std::string::npos) return PathKind::Missing;
  struct stat status {};
  if (::fstatat(parent->fd, parent->hostNames[index].c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return PathKind::Missing;
  }
  return S_ISDIR(status.st_mode) ? PathKind::Directory : PathKind::File;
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

  std::string directory;
  for (const std::string& component : hostComponents) {
    pinnedNames_[directory] = component;
    directory = joinHostPath(directory, component);
  }

  dropLevelsFrom(1);
  std::string dosPath;
  for (const std::string& component : hostComponents) {
    Level& parent = levels_.back();
    list(parent);
    auto at = std::lower_bound(parent.hostNames.begin(), parent.hostNames.end(), component);
    if (at == parent.hostNames.end() || *at != component) return std::nullopt;
    std::size_t index = static_cast<std::size_t>(at - parent.hostNames.begin());
    if (parent.dosNames[index].empty()) return std::nullopt;
    Level child;
    child.fd = enter(parent.fd, component, child.modified);
    if (child.fd < 0) return std::nullopt;
    child.dosName = parent.dosNames[index];
    child.hostPath = joinHostPath(parent.hostPath, component);
    dosPath += '\\';
    dosPath += child.dosName;
    levels_.push_back(std::move(child));
  }
  return dosPath.empty() ? std::string("\\") : dosPath;
}

}  // namespace kestan
