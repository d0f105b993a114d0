#include "platform/windows/windows_drive.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "dates/dos_date.h"
#include "platform/common/short_names.h"
#include "platform/dos_path.h"
#include "platform/dos_wildcard.h"

namespace kestan {

namespace {

constexpr int pathNotFound = 3;
constexpr int invalidDrive = 15;
constexpr int noMoreFiles = 18;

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

}  // namespace

std::vector<std::string> dosNamesOf(const std::vector<WindowsEntry>& entries) {
  // A short name the volume keeps is a valid 8.3 name, so assignShortNames keeps it as it is
  // and hands no alias out that would take it.
  std::vector<std::string> given;
  given.reserve(entries.size());
  for (const WindowsEntry& entry : entries) given.push_back(reachableName(entry));
  return assignShortNames(given);
}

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

void dosDateTimeOf(std::uint64_t fileTime, std::uint16_t& date, std::uint16_t& time) {
  constexpr std::uint16_t earliestDate = packDosDate(firstYear, 1, 1);
  constexpr std::uint16_t latestDate = packDosDate(lastYear, 12, 31);
  constexpr std::uint16_t latestTime = (23 << 11) | (59 << 5) | 29;
  FILETIME value;
  value.dwLowDateTime = static_cast<DWORD>(fileTime);
  value.dwHighDateTime = static_cast<DWORD>(fileTime >> 32);
  SYSTEMTIME universal{};
  SYSTEMTIME local{};
  if (!FileTimeToSystemTime(&value, &universal) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local)) {
    // Only times far beyond any calendar fail to convert.
    date = latestDate;
    time = latestTime;
    return;
  }
  if (local.wYear < firstYear) {
    date = earliestDate;
    time = 0;
  } else if (local.wYear > lastYear) {
    date = latestDate;
    time = latestTime;
  } else {
    date = packDosDate(local.wYear, local.wMonth, local.wDay);
    time = static_cast<std::uint16_t>((local.wHour << 11) | (local.wMinute << 5) |
                                      (local.wSecond / 2));
  }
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

WindowsDrive::WindowsDrive(std::string rootPath, bool coversVolume) : coversVolume_(coversVolume) {
  if (rootPath.empty() || rootPath.back() != '\\') rootPath += '\\';
  Level root;
  root.windowsPath = std::move(rootPath);
  levels_.push_back(std::move(root));
}

void WindowsDrive::list(Level& level) {
  ++directoryReads_;
  level.listed = true;
  level.readable = listWindowsDirectory(level.windowsPath, level.entries);
  std::sort(level.entries.begin(), level.entries.end(),
            [](const WindowsEntry& a, const WindowsEntry& b) { return a.longName < b.longName; });
  level.dosNames = dosNamesOf(level.entries);
  level.byDosName.clear();
  level.byDosName.reserve(level.entries.size());
  for (std::size_t i = 0; i < level.dosNames.size(); ++i) {
    if (!level.dosNames[i].empty()) level.byDosName.emplace(level.dosNames[i], i);
  }
}

std::size_t WindowsDrive::lookUp(const Level& level, const std::string& component) const {
  auto found = level.byDosName.find(component);
  if (found != level.byDosName.end()) return found->second;
  // A long name typed in full, in any case, reaches its entry too.
  for (std::size_t i = 0; i < level.entries.size(); ++i) {
    if (!level.dosNames[i].empty() && equalsFolded(level.entries[i].longName, component)) {
      return i;
    }
  }
  return std::string::npos;
}

WindowsDrive::Level* WindowsDrive::resolve(const std::vector<std::string>& components) {
  // Keep the directories of the current path that the request shares.
  std::size_t keep = 1;
  while (keep < levels_.size() && keep - 1 < components.size() &&
         levels_[keep].dosName == components[keep - 1]) {
    ++keep;
  }
  levels_.erase(levels_.begin() + static_cast<long>(keep), levels_.end());
  for (std::size_t i = keep - 1; i < components.size(); ++i) {
    Level& parent = levels_.back();
    if (!parent.listed) list(parent);
    std::size_t index = lookUp(parent, components[i]);
    if (index == std::string::npos) return nullptr;
    const WindowsEntry& found = parent.entries[index];
    if (!mayEnter(found)) return nullptr;
    Level child;
    child.dosName = components[i];
    child.windowsPath = parent.windowsPath + reachableName(found) + '\\';
    child.lastWrite = found.lastWrite;
    levels_.push_back(std::move(child));
  }
  return &levels_.back();
}

int WindowsDrive::findFirst(const char* directory, const char* pattern, std::uint8_t mask,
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
    Level& root = levels_.front();
    if (!rootTimeRead_) {
      rootTimeRead_ = true;
      WIN32_FILE_ATTRIBUTE_DATA data;
      if (GetFileAttributesExA(root.windowsPath.c_str(), GetFileExInfoStandard, &data)) {
        root.lastWrite = fileTimeValue(data.ftLastWriteTime);
      }
    }
    const std::uint64_t dotTimes[2] = {level.lastWrite, levels_[levels_.size() - 2].lastWrite};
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

  bool exactName = std::strpbrk(pattern, "*?") == nullptr;
  std::string upperPattern = pattern;
  for (char& c : upperPattern) c = foldUpper(c);
  for (std::size_t i = 0; i < level.entries.size(); ++i) {
    const std::string& dosName = level.dosNames[i];
    if (dosName.empty()) continue;
    const WindowsEntry& listed = level.entries[i];
    bool matches = matchesSearchPattern(dosName.c_str(), pattern) ||
                   (exactName && equalsFolded(listed.longName, upperPattern));
    if (!matches) continue;
    std::uint8_t attributes = dosAttributesOf(listed.attributes);
    if ((attributes & attrHidden) != 0 && (mask & attrHidden) == 0) continue;
    if ((attributes & attrSystem) != 0 && (mask & attrSystem) == 0) continue;
    if ((attributes & attrDirectory) != 0 && (mask & attrDirectory) == 0) continue;
    FoundEntry result;
    result.attributes = attributes;
    result.size = listed.size;
    dosDateTimeOf(listed.lastWrite, result.date, result.time);
    setEntryName(result, dosName);
    search_.add(result);
  }
  return search_.first(entry);
}

int WindowsDrive::findNext(FoundEntry& entry) {
  return search_.next(entry);
}

int WindowsDrive::getDiskFree(DiskSpace& space) {
  const std::string& root = levels_.front().windowsPath;
  // The cluster size is a property of the volume, which GetDiskFreeSpaceA wants by its root.
  char volumeRoot[MAX_PATH];
  if (!GetVolumePathNameA(root.c_str(), volumeRoot, sizeof volumeRoot)) return invalidDrive;
  DWORD sectorsPerCluster = 0;
  DWORD bytesPerSector = 0;
  DWORD freeClusters = 0;
  DWORD totalClusters = 0;
  if (!GetDiskFreeSpaceA(volumeRoot, &sectorsPerCluster, &bytesPerSector, &freeClusters,
                         &totalClusters)) {
    return invalidDrive;
  }
  std::uint64_t clusterBytes = static_cast<std::uint64_t>(sectorsPerCluster) * bytesPerSector;
  if (clusterBytes == 0) return invalidDrive;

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
  space.totalClustersKnown = coversVolume_;
  return 0;
}

PathKind WindowsDrive::fileStatus(const char* path) {
  std::vector<std::string> components = splitDosPath(path);
  if (components.empty()) return PathKind::Directory;
  std::string last = std::move(components.back());
  components.pop_back();
  Level* parent = resolve(components);
  if (parent == nullptr) return PathKind::Missing;
  if (!parent->listed) list(*parent);
  std::size_t index = lookUp(*parent, last);
  if (index == std::string::npos) return PathKind::Missing;
  return (parent->entries[index].attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::Directory
                                                                             : PathKind::File;
}

}  // namespace kestan
