#include "platform/windows/windows_drive.h"

#include <windows.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "dates/dos_date.h"
#include "platform/dos_errors.h"

namespace kestan {

namespace {

// The reparse tags whose points stand for another place carry this bit (links, junctions,
// mount points); the others (cloud placeholders, deduplicated files) hold their own contents.
constexpr std::uint32_t nameSurrogateBit = 0x20000000;

std::uint64_t fileTimeValue(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The name to reach an entry by: its short name where the volume keeps one, which keeps
// deep paths within the length the ANSI calls accept.
const std::string& reachableName(const WindowsEntry& entry) {
  return entry.shortName.empty() ? entry.longName : entry.shortName;
}

// The reparse tag of the point at path, asked of the point itself: not every file system
// fills in the tag a search returns. 0 when it cannot be told.
std::uint32_t reparseTagOf(const std::string& path) {
  HANDLE point = CreateFileA(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (point == INVALID_HANDLE_VALUE) return 0;
  FILE_ATTRIBUTE_TAG_INFO information{};
  bool known =
      GetFileInformationByHandleEx(point, FileAttributeTagInfo, &information, sizeof information) &&
      (information.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  CloseHandle(point);
  return known ? information.ReparseTag : 0;
}

// The entry of listing that a caller names by its place in a listing and its name: at that
// place, or, when the directory has been listed again since, wherever the name is now; nullptr
// when it is gone.
const WindowsEntry* listedEntry(const std::vector<WindowsEntry>& listing, std::uint32_t slot,
                                std::string_view name) {
  if (slot < listing.size() && listing[slot].longName == name) return &listing[slot];
  for (const WindowsEntry& entry : listing) {
    if (entry.longName == name) return &entry;
  }
  return nullptr;
}

}  // namespace

std::uint8_t dosAttributesOf(std::uint32_t windowsAttributes) {
  constexpr std::uint32_t kept =
      attrReadOnly | attrHidden | attrSystem | attrDirectory | attrArchive;
  return static_cast<std::uint8_t>(windowsAttributes & kept);
}

bool mayEnter(const WindowsEntry& entry) {
  if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
  if ((entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return true;
  // A point whose tag the file system does not tell may be a link: it is not entered either.
  return entry.reparseTag != 0 && (entry.reparseTag & nameSurrogateBit) == 0;
}

bool localFieldsOfFileTime(std::uint64_t fileTime, LocalFields& fields) {
  FILETIME value;
  value.dwLowDateTime = static_cast<DWORD>(fileTime);
  value.dwHighDateTime = static_cast<DWORD>(fileTime >> 32);
  SYSTEMTIME universal{};
  SYSTEMTIME local{};
  if (!FileTimeToSystemTime(&value, &universal) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local)) {
    return false;
  }
  fields = {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
  return true;
}

DosDateTime dosDateTimeOf(std::uint64_t fileTime) {
  LocalFields local;
  // Only times far beyond any calendar fail to convert.
  if (!localFieldsOfFileTime(fileTime, local)) return latestDosDateTime();
  return packLocalDateTime(local.year, local.month, local.day, local.hour, local.minute,
                           local.second);
}

bool listWindowsDirectory(const std::string& windowsPath, std::vector<WindowsEntry>& entries) {
  entries.clear();
  std::string pattern = windowsPath + '*';
  if (pattern.size() >= MAX_PATH) return false;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    // A root that holds nothing gives no entry at all, not even "." and "..".
    return GetLastError() == ERROR_FILE_NOT_FOUND;
  }
  bool complete = false;
  while (true) {
    bool dotEntry =
        std::strcmp(found.cFileName, ".") == 0 || std::strcmp(found.cFileName, "..") == 0;
    if (!dotEntry) {
      WindowsEntry entry;
      entry.longName = found.cFileName;
      entry.shortName = found.cAlternateFileName;
      entry.attributes = found.dwFileAttributes;
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        entry.reparseTag = reparseTagOf(windowsPath + reachableName(entry));
      }
      entry.lastWrite = fileTimeValue(found.ftLastWriteTime);
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        entry.size = static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow);
      }
      entries.push_back(std::move(entry));
    }
    if (!FindNextFileA(search, &found)) {
      complete = GetLastError() == ERROR_NO_MORE_FILES;
      break;
    }
  }
  FindClose(search);
  if (!complete) entries.clear();
  return complete;
}

WindowsDrive::WindowsDrive(std::string rootPath)
    : ListingDrive(std::make_unique<WindowsDirectory>(
          rootPath.empty() || rootPath.back() != '\\' ? rootPath + '\\' : rootPath)) {
  rootPath_ = static_cast<WindowsDirectory&>(rootDirectory()).windowsPath;
}

WindowsDrive::~WindowsDrive() {
  stopReadAhead();
}

bool WindowsDrive::listDirectory(Directory& directory, NameTable& names) {
  auto& listed = static_cast<WindowsDirectory&>(directory);
  std::vector<WindowsEntry> entries;
  const bool readable = listWindowsDirectory(listed.windowsPath, entries);
  for (const WindowsEntry& entry : entries) names.add(entry.longName, entry.shortName);
  std::unique_lock<std::shared_mutex> hold(listed.lock);
  listed.entries.swap(entries);
  hold.unlock();
  return readable;  // the listing before goes here, outside the lock
}

bool WindowsDrive::statEntry(Directory& directory, const Entry& entry, EntryStatus& status) {
  const auto& listed = static_cast<WindowsDirectory&>(directory);
  std::uint32_t attributes = 0;
  std::uint64_t lastWrite = 0;
  {
    std::shared_lock<std::shared_mutex> hold(listed.lock);
    const WindowsEntry* found =
        listedEntry(listed.entries, entry.slot, std::string_view(entry.name, entry.nameLength));
    if (found == nullptr) return false;
    attributes = found->attributes;
    lastWrite = found->lastWrite;
    status.size = found->size;
  }
  status.attributes = dosAttributesOf(attributes);
  status.modified = dosDateTimeOf(lastWrite);
  return true;
}

std::unique_ptr<ListingDrive::Directory> WindowsDrive::enterDirectory(Directory& parent,
                                                                      const Entry& entry,
                                                                      DosDateTime& modified) {
  const auto& listed = static_cast<WindowsDirectory&>(parent);
  std::uint64_t lastWrite = 0;
  std::string path;
  {
    std::shared_lock<std::shared_mutex> hold(listed.lock);
    const WindowsEntry* found =
        listedEntry(listed.entries, entry.slot, std::string_view(entry.name, entry.nameLength));
    if (found == nullptr || !mayEnter(*found)) return nullptr;
    lastWrite = found->lastWrite;
    path = listed.windowsPath + reachableName(*found) + '\\';
  }
  modified = dosDateTimeOf(lastWrite);
  return std::make_unique<WindowsDirectory>(std::move(path));
}

DosDateTime WindowsDrive::rootModified() {
  std::uint64_t lastWrite = 0;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (GetFileAttributesExA(rootPath_.c_str(), GetFileExInfoStandard, &data)) {
    lastWrite = fileTimeValue(data.ftLastWriteTime);
  }
  return dosDateTimeOf(lastWrite);
}

int WindowsDrive::getDiskFree(DiskSpace& space) {
  const std::string& root = rootPath_;
  // The cluster size is a property of the volume, which GetDiskFreeSpaceA wants by its root.
  char volumeRoot[MAX_PATH];
  if (!GetVolumePathNameA(root.c_str(), volumeRoot, sizeof volumeRoot)) return dosInvalidDrive;
  DWORD sectorsPerCluster = 0;
  DWORD bytesPerSector = 0;
  DWORD freeClusters = 0;
  DWORD totalClusters = 0;
  if (!GetDiskFreeSpaceA(volumeRoot, &sectorsPerCluster, &bytesPerSector, &freeClusters,
                         &totalClusters)) {
    return dosInvalidDrive;
  }
  std::uint64_t clusterBytes = static_cast<std::uint64_t>(sectorsPerCluster) * bytesPerSector;
  if (clusterBytes == 0) return dosInvalidDrive;

  // The byte figures are 64-bit and honour quotas: the free space is what this user may still
  // fill, and the volume's size is the space in use plus that.
  ULARGE_INTEGER availableToCaller;
  ULARGE_INTEGER totalBytes;
  ULARGE_INTEGER freeBytes;
  std::uint64_t available;
  std::uint64_t used;
  if (GetDiskFreeSpaceExA(root.c_str(), &availableToCaller, &totalBytes, &freeBytes)) {
    available = availableToCaller.QuadPart / clusterBytes;
    std::uint64_t usedBytes =
        totalBytes.QuadPart >= freeBytes.QuadPart ? totalBytes.QuadPart - freeBytes.QuadPart : 0;
    used = usedBytes / clusterBytes;
  } else {
    available = freeClusters;
    used = totalClusters >= freeClusters ? totalClusters - freeClusters : 0;
  }
  space.freeClusters = available;
  space.totalClusters = used + available;
  space.sectorsPerCluster = sectorsPerCluster;
  space.bytesPerSector = bytesPerSector;
  // What a file system has in use is not what its entries need (metadata, journals, hard
  // links named more than once, sparse files), so no difference of the two would mean
  // anything: the volume's size is not given as known, and no such line is drawn from it.
  space.totalClustersKnown = false;
  return 0;
}

}  // namespace kestan
