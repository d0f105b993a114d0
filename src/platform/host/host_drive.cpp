#include "platform/host/host_drive.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "dates/dos_date.h"
#include "dates/local_offsets.h"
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

// Every status asked on the way of a walk leaves an automount point as it is: it is then
// another volume's mount point, listed and never entered.
bool identify(int dirFd, const char* path, int flags, VolumeIdentity& identity) {
  flags |= AT_NO_AUTOMOUNT;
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

// The machine path of a subdirectory, from its parent's.
std::string childPath(const std::string& parent, const char* name, std::size_t length) {
  std::string path;
  path.reserve(parent.size() + 1 + length);
  path = parent;
  if (!path.empty()) path += '/';
  path.append(name, length);
  return path;
}

// Whether the machine would run the entry: a regular file with an execute bit; no other kind
// of file (a link is an entry of its own, never followed); a directory does not say.
std::int8_t executableOf(mode_t mode) {
  if (S_ISDIR(mode)) return -1;
  return S_ISREG(mode) && (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 ? 1 : 0;
}

}  // namespace

bool hostLocalFields(std::int64_t seconds, LocalFields& fields) {
  std::tm parts{};
  std::time_t value = static_cast<std::time_t>(seconds);
  if (localtime_r(&value, &parts) == nullptr) return false;
  fields = {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
            parts.tm_hour,        parts.tm_min,     parts.tm_sec};
  return true;
}

namespace {

// Raised whenever TZ is seen to change; a thread's table of offsets from an older zone starts
// over.
std::atomic<std::uint32_t> zoneGeneration{0};

// What the C library shows of the zone it read last: a zone read again (tzset, by anyone)
// that differs in its names or its standard offset differs here.
struct ZoneMark {
  const char* standardName = nullptr;
  const char* summerName = nullptr;
  long offset = 0;
  int summer = 0;
  bool operator==(const ZoneMark&) const = default;
};

ZoneMark currentZoneMark() {
  return {tzname[0], tzname[1], timezone, daylight};
}

struct ThreadOffsets {
  LocalOffsets offsets{hostLocalFields};
  std::uint32_t generation = ~std::uint32_t{0};
  ZoneMark mark;
};

// The zone is read before the first conversion; it belongs to the process, so once for all
// threads.
void readZoneOnce() {
  static std::once_flag zoneRead;
  std::call_once(zoneRead, [] { tzset(); });
}

}  // namespace

void syncLocalZone() {
  static std::mutex guard;
  static bool seen = false;
  static bool wasSet = false;
  static std::string last;
  const char* now = std::getenv("TZ");
  std::lock_guard<std::mutex> lock(guard);
  const bool same = seen && (now != nullptr) == wasSet && (now == nullptr || last == now);
  if (same) return;
  if (seen) {
    tzset();
    zoneGeneration.fetch_add(1, std::memory_order_relaxed);
  }
  seen = true;
  wasSet = now != nullptr;
  last = now != nullptr ? now : "";
}

std::uint32_t localZoneGeneration() {
  return zoneGeneration.load(std::memory_order_relaxed);
}

std::shared_ptr<const LocalZone> learnLocalZone() {
  syncLocalZone();
  readZoneOnce();
  std::shared_ptr<LocalZone> zone;
  try {
    zone = std::make_shared<LocalZone>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  zone->generation = localZoneGeneration();
  // From the first DOS date to two years from now: where nearly every file's date falls. A
  // date outside, or one the probe could not tell, is converted by its thread's own table.
  constexpr std::int64_t firstDosSecond = 315532800;  // 1 January 1980, UTC
  constexpr std::int64_t twoYears = 2 * 366 * 86400;
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  zone->offsets.learn(firstDosSecond - 2 * 86400, std::max(now, firstDosSecond) + twoYears);
  return zone;
}

namespace {

// The calling thread's table, made on its first use and freed when the thread ends; nullptr
// when there is no memory for it. A thread_local object with a destructor is not used: the
// C library takes memory to register it, and ends the process when it cannot get it.
ThreadOffsets* threadOffsets() {
  static pthread_key_t key;
  static const bool keyMade = ::pthread_key_create(&key, [](void* table) {
                                delete static_cast<ThreadOffsets*>(table);
                              }) == 0;
  if (!keyMade) return nullptr;
  if (void* table = ::pthread_getspecific(key)) return static_cast<ThreadOffsets*>(table);
  auto* table = new (std::nothrow) ThreadOffsets;
  if (table != nullptr && ::pthread_setspecific(key, table) != 0) {
    delete table;
    table = nullptr;
  }
  return table;
}

}  // namespace

DosDateTime dosDateTimeOf(std::int64_t seconds) {
  ThreadOffsets* table = threadOffsets();
  if (table == nullptr) {
    // Without a table of its own the thread converts each time from scratch.
    readZoneOnce();
    ThreadOffsets alone;
    return alone.offsets.dosDateTimeOf(seconds);
  }
  ThreadOffsets& local = *table;
  const std::uint32_t generation = zoneGeneration.load(std::memory_order_relaxed);
  const ZoneMark mark = currentZoneMark();
  // Another thread converting a time rewrites the C library's names of the zone, and they are
  // empty while it does: only names that are there tell that the zone was read again.
  const bool markChanged =
      !(local.mark == mark) && mark.standardName != nullptr && mark.summerName != nullptr;
  if (local.generation != generation || markChanged) {
    if (local.generation == ~std::uint32_t{0}) readZoneOnce();
    local.offsets.clear();
    local.generation = generation;
    local.mark = currentZoneMark();
  }
  return local.offsets.dosDateTimeOf(seconds);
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

bool latencyBoundFileSystem(unsigned long type) {
  switch (type) {
    case 0x65735546UL:  // FUSE (sshfs and the like)
    case 0x6969UL:      // NFS
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x517BUL:      // SMB
    case 0x00C36400UL:  // Ceph
    case 0x5346414FUL:  // AFS
    case 0x6B414653UL:  // kAFS
    case 0x01021997UL:  // 9P
    case 0x73757245UL:  // Coda
      return true;
    default:
      return false;
  }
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
  struct statfs volume {};
  if (::fstatfs(fd, &volume) == 0) {
    drive->latencyBound_ = latencyBoundFileSystem(static_cast<unsigned long>(volume.f_type));
  }
  char* resolved = ::realpath(rootPath.c_str(), nullptr);
  if (resolved != nullptr) {
    drive->rootPath_ = resolved;
    std::free(resolved);
  }
  return drive;
}

HostDrive::HostDrive(int rootFd, dev_t device, std::uint64_t mountId, std::int64_t modified)
    : ListingDrive(std::make_unique<HostDirectory>(rootFd, std::string())),
      rootFd_(rootFd),
      device_(device),
      mountId_(mountId),
      rootModified_(modified) {}

HostDrive::~HostDrive() {
  stopReadAhead();
}

HostDrive::HostDirectory::~HostDirectory() {
  if (fd >= 0) ::close(fd);
}

bool HostDrive::releaseHandle(Directory& directory) {
  auto& host = static_cast<HostDirectory&>(directory);
  if (host.released || host.path.empty()) return false;  // the root stays open
  struct stat own {};
  if (::fstat(host.fd, &own) != 0) return false;
  host.device = own.st_dev;
  host.node = own.st_ino;
  ::close(host.fd);
  host.fd = -1;
  host.released = true;
  host.read = false;
  return true;
}

int HostDrive::reopen(HostDirectory& host) {
  if (host.gone) {
    errno = ENOENT;
    return -1;
  }
  // From the root, one name at a time and never through a link, as the walk came to it.
  int at = rootFd_;
  std::size_t begin = 0;
  std::string name;
  while (begin <= host.path.size()) {
    std::size_t end = host.path.find('/', begin);
    if (end == std::string::npos) end = host.path.size();
    name.assign(host.path, begin, end - begin);
    const int next = openDirectory(at, name.c_str(), false);
    const int error = errno;
    if (at != rootFd_) ::close(at);
    if (next < 0) {
      // No handle left: the call fails this time, and the directory may open once others
      // close. Anything else: it is not there as it was.
      if (error != EMFILE && error != ENFILE) host.gone = true;
      errno = error;
      return -1;
    }
    at = next;
    begin = end + 1;
  }
  ++reopens_;
  struct stat found {};
  if (::fstat(at, &found) != 0 || found.st_dev != host.device || found.st_ino != host.node) {
    ::close(at);
    host.gone = true;
    errno = ENOENT;
    return -1;
  }
  host.fd = at;
  host.released = false;
  return at;
}

void HostDrive::startReadAhead(const ReadAheadLimits& limits) {
  // No helper runs while the zone is replaced: they read it without a lock.
  ListingDrive::stopReadAhead();
  zone_.reset();
  ListingDrive::startReadAhead(limits);
}

void HostDrive::helpersStarting(const ReadAheadLimits& limits) {
  // Learnt only once helpers are needed: a walk of a directory without subdirectories costs
  // nothing for it.
  zone_ = learnLocalZone();
  reserveHandles(limits.handles);
}

void HostDrive::reserveHandles(std::size_t count) {
  // The system's table of a process's descriptors grows as they are opened, and once threads
  // share it every growth waits until no thread can still be looking at the old table (a
  // wait of milliseconds that stalls each thread opening a directory). Grown now, while the
  // helpers have not started, to what they may hold, it never grows during the walk: a
  // descriptor that high is taken and given back at once.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur < 2) return;
  constexpr std::size_t kept = 64;  // the walk's own: its path, the output, image files
  const auto highest = static_cast<rlim_t>(files.rlim_cur - 1);
  const auto wanted = static_cast<rlim_t>(std::min<std::size_t>(count, 1u << 20) + kept);
  const int high = ::fcntl(rootFd_, F_DUPFD_CLOEXEC, static_cast<int>(std::min(wanted, highest)));
  if (high >= 0) ::close(high);
}

DosDateTime HostDrive::dateOf(std::int64_t seconds) const {
  DosDateTime date;
  if (zone_ != nullptr && zone_->generation == localZoneGeneration() &&
      zone_->offsets.known(seconds, date)) {
    return date;
  }
  return dosDateTimeOf(seconds);
}

bool HostDrive::listDirectory(Directory& directory, NameTable& names) {
  bool more = false;
  return readListing(static_cast<HostDirectory&>(directory), names, true, SIZE_MAX, more, true);
}

bool HostDrive::listPart(Directory& directory, NameTable& names, bool first, bool& more) {
  // A few reads of the system's at a time: enough names that a part is worth stat'ing with
  // the helpers, few enough that it takes little memory.
  constexpr std::size_t partEntries = 4096;
  // No entry is stat'ed here to see whether the directory may be searched: a listing read in
  // parts stats every entry, and one that could stat none is read whole again, which tells.
  return readListing(static_cast<HostDirectory&>(directory), names, first,
                     names.listed() + partEntries, more, false);
}

namespace {

// The length of an entry's name, from its record's length: the record ends at the first
// multiple of 8 past the name's terminator, so the name's last bytes are among the record's
// last 8 and only those are looked at.
std::size_t nameLength(const dirent64& entry) {
  const std::size_t room = entry.d_reclen - offsetof(dirent64, d_name);
  // The name's bytes as the record holds them: the record is as long as the system says,
  // which for a long name can reach past the declared array (as far as the record's end).
  const char* name = reinterpret_cast<const char*>(&entry) + offsetof(dirent64, d_name);
  if constexpr (std::endian::native == std::endian::little) {
    if (room >= 8) {
      // The last 8 bytes at once: the high bit of each byte that is 0, and of no other; the
      // lowest of them is the terminator (a name holds no 0).
      std::uint64_t word;
      std::memcpy(&word, name + (room - 8), 8);
      constexpr std::uint64_t lows = 0x7F7F7F7F7F7F7F7Full;
      const std::uint64_t zeros = ~(((word & lows) + lows) | word | lows);
      if (zeros != 0) return room - 8 + static_cast<std::size_t>(std::countr_zero(zeros)) / 8;
    }
  }
  std::size_t length = room > 8 ? room - 8 : 0;
  while (length < room && name[length] != '\0') ++length;
  return length;
}

}  // namespace

bool HostDrive::readListing(HostDirectory& host, NameTable& names, bool first, std::size_t upTo,
                            bool& more, bool checkSearch) {
  more = false;
  if (handleOf(host) < 0) {
    // A directory replaced since it was read lists as one removed under its handle: empty.
    if (host.gone) return true;
    host.listErrno = errno;
    return false;
  }
  if (first) {
    // Read straight from the handle, from the beginning: a handle read before is wound back;
    // a handle that only allows searching (a directory without read permission) fails here.
    if (host.read && ::lseek(host.fd, 0, SEEK_SET) != 0) {
      host.listErrno = errno;
      return false;
    }
    host.read = true;
  }
  alignas(dirent64) char buffer[32 * 1024];
  bool checked = !first || !checkSearch;
  while (true) {
    if (names.listed() >= upTo) {
      more = true;
      return true;
    }
    ssize_t count = ::getdents64(host.fd, buffer, sizeof buffer);
    if (count == 0) return true;
    if (count < 0) {
      if (errno == EINTR) continue;
      host.listErrno = errno;
      return false;
    }
    for (ssize_t offset = 0; offset < count;) {
      const auto* found = reinterpret_cast<const dirent64*>(buffer + offset);
      offset += found->d_reclen;
      const char* name = found->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      if (!checked) {
        // A directory that may be read but not searched (no execute permission) lists its
        // names, but no entry can be told: it cannot be shown, only refused.
        checked = true;
        struct stat found {};
        if (::fstatat(host.fd, name, &found, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0 &&
            errno == EACCES) {
          host.listErrno = EACCES;
          return false;
        }
      }
      names.add(std::string_view(name, nameLength(*found)));
    }
  }
}

std::string HostDrive::lastListFailure(Directory& directory) {
  // A directory opened for searching only (no read permission) fails its read with EBADF:
  // what the user needs to hear is that reading it is not permitted.
  const int error = static_cast<HostDirectory&>(directory).listErrno;
  return std::strerror(error == EBADF ? EACCES : error);
}

bool HostDrive::statEntry(Directory& directory, const Entry& entry, EntryStatus& status) {
  std::int64_t seconds = 0;
  if (!statEntryTimed(directory, entry, status, seconds)) return false;
  status.modified = dateOf(seconds);
  return true;
}

bool HostDrive::statEntryTimed(Directory& directory, const Entry& entry, EntryStatus& status,
                               std::int64_t& seconds) {
  const int fd = handleOf(static_cast<HostDirectory&>(directory));
  if (fd < 0) return false;
#ifdef STATX_MNT_ID
  // One call tells the volume too, so that entering a directory needs no call of its own. The
  // buffer is filled by the call, for every field asked.
  struct statx extended;
  if (::statx(fd, entry.name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT,
              STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_MNT_ID, &extended) == 0) {
    const mode_t mode = extended.stx_mode;
    status.attributes = hostAttributes(entry.name, mode);
    status.executable = executableOf(mode);
    status.size = S_ISDIR(mode) ? 0 : static_cast<std::int64_t>(extended.stx_size);
    seconds = extended.stx_mtime.tv_sec;
    if (S_ISDIR(mode)) {
      VolumeIdentity identity;
      identity.device = makedev(extended.stx_dev_major, extended.stx_dev_minor);
      identity.mountId = (extended.stx_mask & STATX_MNT_ID) != 0 ? extended.stx_mnt_id : 0;
      status.otherVolume = !sameVolume(identity, VolumeIdentity{device_, mountId_, 0});
    }
    return true;
  }
  if (errno != ENOSYS) return false;
#endif
  struct stat found {};
  if (::fstatat(fd, entry.name, &found, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0) return false;
  status.attributes = hostAttributes(entry.name, found.st_mode);
  status.executable = executableOf(found.st_mode);
  status.size = S_ISDIR(found.st_mode) ? 0 : static_cast<std::int64_t>(found.st_size);
  seconds = found.st_mtim.tv_sec;
  if (S_ISDIR(found.st_mode)) status.otherVolume = found.st_dev != device_;
  return true;
}

void HostDrive::resolvingFromRoot() {
  syncLocalZone();
}

DosDateTime HostDrive::localTimeOf(std::int64_t seconds) {
  return dateOf(seconds);
}

void HostDrive::refuse(int error, EnterFailure& failure) {
  failure = EnterFailure();
  if (error == ENOENT || error == ENOTDIR || error == ELOOP) return;  // gone, or not one now
  failure.refusal = error == EMFILE || error == ENFILE ? Refusal::noHandles : Refusal::denied;
  failure.reason = std::strerror(error);
}

std::unique_ptr<ListingDrive::Directory> HostDrive::enterDirectory(Directory& parent,
                                                                   const Entry& entry,
                                                                   DosDateTime& modified) {
  EnterFailure ignored;
  return openSubdirectory(parent, entry, modified, ignored);
}

std::unique_ptr<ListingDrive::Directory> HostDrive::openSubdirectory(Directory& parent,
                                                                     const Entry& entry,
                                                                     DosDateTime& modified,
                                                                     EnterFailure& failure) {
  failure = EnterFailure();
  auto& parentHost = static_cast<HostDirectory&>(parent);
  const int parentFd = handleOf(parentHost);
  if (parentFd < 0) {
    refuse(errno, failure);
    return nullptr;
  }
  const VolumeIdentity own{device_, mountId_, 0};
  if (entry.status != nullptr) {
    // The search that found the entry told what it is: a directory of this volume is opened
    // (never through a link), anything else is not entered.
    const EntryStatus& known = *entry.status;
    if ((known.attributes & attrDirectory) == 0) return nullptr;
    if (known.otherVolume) {
      failure.refusal = Refusal::otherVolume;
      return nullptr;
    }
    int child = openDirectory(parentFd, entry.name, false);
    if (child < 0) {
      refuse(errno, failure);
      return nullptr;
    }
    modified = known.modified;
    return std::make_unique<HostDirectory>(
        child, childPath(parentHost.path, entry.name, entry.nameLength));
  }
  // Told first without following anything, so that opening never mounts an automount point
  // or goes into another volume.
  VolumeIdentity identity;
  struct stat found {};
  if (::fstatat(parentFd, entry.name, &found, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0) {
    refuse(errno, failure);
    return nullptr;
  }
  if (!S_ISDIR(found.st_mode)) return nullptr;
  if (!identify(parentFd, entry.name, AT_SYMLINK_NOFOLLOW, identity)) {
    refuse(errno, failure);
    return nullptr;
  }
  if (!sameVolume(identity, own)) {
    failure.refusal = Refusal::otherVolume;
    return nullptr;
  }
  int child = openDirectory(parentFd, entry.name, false);
  if (child < 0) {
    refuse(errno, failure);
    return nullptr;
  }
  auto directory = std::make_unique<HostDirectory>(
      child, childPath(parentHost.path, entry.name, entry.nameLength));
  // Mounted on between the look and the open: another volume all the same.
  if (!identify(child, "", AT_EMPTY_PATH, identity)) {
    refuse(errno, failure);
    return nullptr;
  }
  if (!sameVolume(identity, own)) {
    failure.refusal = Refusal::otherVolume;
    return nullptr;
  }
  modified = dateOf(identity.modified);
  return directory;
}

std::string HostDrive::hostPathOf(const std::string& machinePath) {
  if (rootPath_.empty()) return std::string();
  if (machinePath.empty()) return rootPath_;
  return rootPath_ == "/" ? "/" + machinePath : rootPath_ + "/" + machinePath;
}

DosDateTime HostDrive::rootModified() {
  return dateOf(rootModified_);
}

int HostDrive::getDiskFree(DiskSpace& space) {
  // The walk asks for the drive's figures as it starts each area, before it reads a date of
  // it: a change of TZ since the area before is looked for then.
  syncLocalZone();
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
