#include "platform/drive_router.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/dos_errors.h"

namespace kestan {

char* DriveRouter::makeFullPath(char* out, const char* fileSpec, std::size_t size) {
  if (out == nullptr || size == 0) return nullptr;
  // A DOS path holds at most 259 characters, whatever room the caller gives.
  const std::size_t limit = size < pathBufferSize ? size : pathBufferSize;
  return resolveFullPath(out, fileSpec == nullptr ? "" : fileSpec, limit, currentDrive_,
                         currentDirectoryOf_);
}

int DriveRouter::findFirst(const char* fileSpec, std::uint8_t mask, FoundEntry& entry) {
  searchBackend_ = nullptr;
  lastSearchBackend_ = nullptr;
  searchHandle_ = 0;
  char full[pathBufferSize];
  if (makeFullPath(full, fileSpec, sizeof full) == nullptr) return dosPathNotFound;
  DriveBackend* backend = backendOf_(full[0]);
  if (backend == nullptr) return dosPathNotFound;
  // full is "X:\DIRECTORY\PATTERN": the directory keeps both backslashes.
  const char* path = full + 2;
  const char* cut = std::strrchr(path, '\\');
  const std::size_t directoryLength = cut == nullptr ? 0 : static_cast<std::size_t>(cut - path) + 1;
  char directory[pathBufferSize];
  std::memcpy(directory, path, directoryLength);
  directory[directoryLength] = '\0';
  const char* pattern = path + directoryLength;
  lastSearchBackend_ = backend;
  const int result = backend->findFirst(directory, pattern, mask, entry);
  if (result != 0) return result;
  searchBackend_ = backend;
  backendHandle_ = entry.searchHandle;
  if (++lastHandle_ == 0) ++lastHandle_;
  searchHandle_ = lastHandle_;
  entry.searchHandle = searchHandle_;
  return 0;
}

bool DriveRouter::isResolvedDirectory(const char* path, std::size_t length) const {
  if (length < 3 || length > maxPathLength || path[length - 1] != '\\') return false;
  // The directories the path shares with the last one found in that form need no look.
  // Compared eight bytes at a time: a deep walk's paths share most of their length.
  std::size_t checked = 0;
  const std::size_t shared = std::min(length, lastDirectoryLength_);
  while (checked + 8 <= shared) {
    std::uint64_t mine = 0;
    std::uint64_t last = 0;
    std::memcpy(&mine, path + checked, 8);
    std::memcpy(&last, lastDirectory_ + checked, 8);
    if (mine != last) break;
    checked += 8;
  }
  while (checked < shared && path[checked] == lastDirectory_[checked]) ++checked;
  while (checked > 0 && path[checked - 1] != '\\') --checked;
  if (checked < 3) {
    if (path[0] < 'A' || path[0] > 'Z' || path[1] != ':' || path[2] != '\\') return false;
    checked = 3;
  }
  // Past them: components without a slash or a lower-case letter, none empty, "." or "..".
  std::size_t componentStart = checked;
  for (std::size_t i = checked; i < length; ++i) {
    const char c = path[i];
    if (c == '\\') {
      const std::size_t size = i - componentStart;
      if (size == 0) return false;
      if (path[componentStart] == '.' && (size == 1 || (size == 2 && path[i - 1] == '.'))) {
        return false;
      }
      componentStart = i + 1;
    } else if (c == '/' || (c >= 'a' && c <= 'z')) {
      return false;
    }
  }
  return true;
}

void DriveRouter::rememberDirectory(const char* path, std::size_t length) {
  std::memcpy(lastDirectory_, path, length);
  lastDirectoryLength_ = length;
}

bool DriveRouter::summariseDirectory(const char* directoryPath, const FileSelection& selection,
                                     DirectorySummary& summary) {
  searchBackend_ = nullptr;
  lastSearchBackend_ = nullptr;
  searchHandle_ = 0;
  // The directory as findFirst of "*.*" in it resolves it; whatever cannot be resolved is
  // left to that search, which says why. A path that ends in a separator resolves to its own
  // directory and a backslash, so it is resolved as it stands, with room kept for the
  // pattern; one already in that form is its own resolution.
  const std::size_t given = std::strlen(directoryPath);
  if (given > 0 && isSeparator(directoryPath[given - 1])) {
    char full[pathBufferSize];
    const char* resolved = directoryPath;
    std::size_t length = given;
    if (!isResolvedDirectory(directoryPath, given)) {
      if (makeFullPath(full, directoryPath, sizeof full) == nullptr) return false;
      resolved = full;
      length = std::strlen(full);
    }
    if (length > 2 && resolved[length - 1] == '\\') {
      if (length + std::strlen("*.*") > maxPathLength) return false;
      DriveBackend* backend = backendOf_(resolved[0]);
      if (backend == nullptr) return false;
      rememberDirectory(resolved, length);
      lastSearchBackend_ = backend;
      return backend->summariseDirectory(resolved + 2, selection, summary);
    }
  }
  std::string pattern = directoryPath;
  pattern += "*.*";
  char full[pathBufferSize];
  if (makeFullPath(full, pattern.c_str(), sizeof full) == nullptr) return false;
  const char* path = full + 2;
  const char* cut = std::strrchr(path, '\\');
  if (cut == nullptr || std::strcmp(cut + 1, "*.*") != 0) return false;
  DriveBackend* backend = backendOf_(full[0]);
  if (backend == nullptr) return false;
  const std::string directory(path, static_cast<std::size_t>(cut - path) + 1);
  lastSearchBackend_ = backend;
  return backend->summariseDirectory(directory.c_str(), selection, summary);
}

int DriveRouter::findNext(FoundEntry& entry) {
  if (searchBackend_ == nullptr || searchHandle_ == 0 || entry.searchHandle != searchHandle_) {
    return dosNoMoreFiles;
  }
  entry.searchHandle = backendHandle_;
  const int result = searchBackend_->findNext(entry);
  entry.searchHandle = searchHandle_;
  if (result != 0) {
    searchBackend_ = nullptr;
    searchHandle_ = 0;
  }
  return result;
}

int DriveRouter::getDiskFree(int drive, DiskSpace& space) {
  if (drive < 1 || drive > 26) return dosInvalidDrive;
  DriveBackend* backend = backendOf_(static_cast<char>('A' + drive - 1));
  if (backend == nullptr) return dosInvalidDrive;
  DiskSpace figures = space;
  if (backend->getDiskFree(figures) != 0) return dosInvalidDrive;
  space = figures;
  return 0;
}

PathKind DriveRouter::fileStatus(const char* path) {
  char full[pathBufferSize];
  if (makeFullPath(full, path, sizeof full) == nullptr) return PathKind::Missing;
  if (std::strpbrk(full, "*?") != nullptr) return PathKind::Missing;
  DriveBackend* backend = backendOf_(full[0]);
  if (backend == nullptr) return PathKind::Missing;
  std::string fromRoot(full + 2);
  if (fromRoot.size() > 1 && fromRoot.back() == '\\') fromRoot.pop_back();
  return backend->fileStatus(fromRoot.c_str());
}

bool DriveRouter::nativeNamesOf(const char* directoryPath, NativeNames& names) {
  char full[pathBufferSize];
  const char* resolved = directoryPath;
  std::size_t length = std::strlen(directoryPath);
  if (isResolvedDirectory(directoryPath, length)) {
    rememberDirectory(directoryPath, length);
  } else {
    if (makeFullPath(full, directoryPath, sizeof full) == nullptr) return false;
    resolved = full;
    length = std::strlen(full);
  }
  DriveBackend* backend = backendOf_(resolved[0]);
  if (backend == nullptr) return false;
  // The path from the root, without the backslash that ends it below the root.
  char fromRoot[pathBufferSize];
  std::size_t fromRootLength = length - 2;
  std::memcpy(fromRoot, resolved + 2, fromRootLength);
  if (fromRootLength > 1 && fromRoot[fromRootLength - 1] == '\\') --fromRootLength;
  fromRoot[fromRootLength] = '\0';
  return backend->nativeNamesOf(fromRoot, names);
}

}  // namespace kestan
