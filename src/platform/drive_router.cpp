#include "platform/drive_router.h"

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

bool DriveRouter::summariseDirectory(const char* directoryPath, const FileSelection& selection,
                                     DirectorySummary& summary) {
  searchBackend_ = nullptr;
  lastSearchBackend_ = nullptr;
  searchHandle_ = 0;
  // The directory as findFirst of "*.*" in it resolves it; whatever cannot be resolved is
  // left to that search, which says why. A path that ends in a separator resolves to its own
  // directory and a backslash, so it is resolved as it stands, with room kept for the
  // pattern.
  const std::size_t given = std::strlen(directoryPath);
  if (given > 0 && isSeparator(directoryPath[given - 1])) {
    char full[pathBufferSize];
    if (makeFullPath(full, directoryPath, sizeof full) == nullptr) return false;
    const std::size_t length = std::strlen(full);
    if (length > 2 && full[length - 1] == '\\') {
      if (length + std::strlen("*.*") > maxPathLength) return false;
      DriveBackend* backend = backendOf_(full[0]);
      if (backend == nullptr) return false;
      lastSearchBackend_ = backend;
      return backend->summariseDirectory(full + 2, selection, summary);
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
  if (makeFullPath(full, directoryPath, sizeof full) == nullptr) return false;
  DriveBackend* backend = backendOf_(full[0]);
  if (backend == nullptr) return false;
  std::string fromRoot(full + 2);
  if (fromRoot.size() > 1 && fromRoot.back() == '\\') fromRoot.pop_back();
  return backend->nativeNamesOf(fromRoot.c_str(), names);
}

}  // namespace kestan
