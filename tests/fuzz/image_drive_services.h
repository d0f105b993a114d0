// What the image walk targets share: the in-memory volume's output capture, memory and process
// behaviour, with drive A: (the only drive, and the current one, at its root) answered by an
// image's drive through the router the machines use; and the targets' checks.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "platform/drive_backend.h"
#include "platform/drive_router.h"
#include "support/memory_volume.h"

namespace kestan::testing {

class ImageDriveServices : public MemoryVolume {
 public:
  explicit ImageDriveServices(std::unique_ptr<DriveBackend> backend)
      : backend_(std::move(backend)),
        router_([this](char letter) { return letter == 'A' ? backend_.get() : nullptr; },
                [](char letter) -> const char* { return letter == 'A' ? "\\" : nullptr; }) {
    router_.setCurrentDrive('A');
  }

  int findFirst(const char* fileSpec, std::uint8_t mask, FoundEntry& entry) override {
    return router_.findFirst(fileSpec, mask, entry);
  }
  int findNext(FoundEntry& entry) override { return router_.findNext(entry); }
  int getDiskFree(int drive, DiskSpace& space) override {
    return router_.getDiskFree(drive, space);
  }
  const char* failureReason() override { return router_.failureReason(); }
  char* makeFullPath(char* out, const char* fileSpec, std::size_t size) override {
    return router_.makeFullPath(out, fileSpec, size);
  }
  PathKind fileStatus(const char* path) override { return router_.fileStatus(path); }
  bool nativeNamesOf(const char* directoryPath, NativeNames& names) override {
    return router_.nativeNamesOf(directoryPath, names);
  }

 private:
  std::unique_ptr<DriveBackend> backend_;
  DriveRouter router_;
};

// Stops the target with what went wrong, so that the fuzzer keeps the input.
inline void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "image walk: %s\n", what);
  std::abort();
}

inline bool endsWithLine(const std::string& output, const char* line) {
  const std::string wanted = std::string(line) + "\n";
  return output.size() >= wanted.size() &&
         output.compare(output.size() - wanted.size(), wanted.size(), wanted) == 0;
}

}  // namespace kestan::testing
