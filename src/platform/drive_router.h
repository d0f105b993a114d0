// The drive part of the DOS services on a real machine: every path is resolved to its drive,
// and the search, the free-space query and the file status go to that drive's backend.
// Shared by the machines' services, which own the drives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/dos_path.h"
#include "platform/dos_services.h"
#include "platform/drive_backend.h"

namespace kestan {

class DriveRouter {
 public:
  // The backend of a drive letter (upper case), or nullptr when the letter names no drive.
  using BackendOf = std::function<DriveBackend*(char letter)>;

  DriveRouter(BackendOf backendOf, CurrentDirectoryOf currentDirectoryOf)
      : backendOf_(std::move(backendOf)), currentDirectoryOf_(std::move(currentDirectoryOf)) {}

  // The drive that a name without a drive letter refers to.
  void setCurrentDrive(char letter) { currentDrive_ = letter; }
  char currentDrive() const { return currentDrive_; }

  // The DosServices calls of the same names.
  char* makeFullPath(char* out, const char* fileSpec, std::size_t size);
  int findFirst(const char* fileSpec, std::uint8_t mask, FoundEntry& entry);
  int findNext(FoundEntry& entry);
  bool summariseDirectory(const char* directoryPath, const FileSelection& selection,
                          DirectorySummary& summary);
  int getDiskFree(int drive, DiskSpace& space);
  PathKind fileStatus(const char* path);
  bool nativeNamesOf(const char* directoryPath, NativeNames& names);
  // The reason the drive of the last search gave for its failure, or nullptr.
  const char* failureReason() const {
    return lastSearchBackend_ == nullptr ? nullptr : lastSearchBackend_->failureReason();
  }

 private:
  // Whether path (length characters, ending in a backslash) is in the form makeFullPath gives
  // ("C:\\UTIL\\OLD\\"), so that it resolves to itself. Only what follows the directories it
  // shares with the last directory found so is looked at.
  bool isResolvedDirectory(const char* path, std::size_t length) const;
  // Keeps path (in that form) as the last directory found so.
  void rememberDirectory(const char* path, std::size_t length);

  BackendOf backendOf_;
  CurrentDirectoryOf currentDirectoryOf_;
  // The last directory path found in resolved form, for isResolvedDirectory.
  char lastDirectory_[pathBufferSize] = {};
  std::size_t lastDirectoryLength_ = 0;
  char currentDrive_ = 'C';

  // The open search: the backend it runs on, the handle the backend gave it, and the handle
  // the caller sees (unique over all drives, so that no search is taken for another).
  DriveBackend* searchBackend_ = nullptr;
  DriveBackend* lastSearchBackend_ = nullptr;  // the drive the last findFirst went to
  std::uint32_t backendHandle_ = 0;
  std::uint32_t searchHandle_ = 0;
  std::uint32_t lastHandle_ = 0;
};

}  // namespace kestan
