// Drive doubles for the tests of the drive router and the services: a MemoryDrive holds a tree
// of directories and files in memory and answers as a drive backend does; a FaultyDrive wraps
// any backend and makes chosen calls fail or chosen entries vanish.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/collected_search.h"
#include "platform/drive_backend.h"

namespace kestan::testing {

class MemoryDrive : public DriveBackend {
 public:
  // Building the tree. Paths run from the drive's root ("\UTIL\A.TXT", upper case); parents
  // must exist.
  MemoryDrive& directory(const std::string& path, std::uint16_t date = 0);
  MemoryDrive& file(const std::string& path, std::int64_t size,
                    std::uint8_t attributes = attrArchive, std::uint16_t date = 0);

  // What getDiskFree answers, and whether it fails instead.
  DiskSpace space;
  bool failDiskFree = false;
  // The date of the root, shown by ".." in its subdirectories.
  std::uint16_t rootDate = 0;
  // Every call the drive took, as "findFirst \SUB\ *.*", "findNext", "getDiskFree",
  // "fileStatus \SUB", "summariseDirectory \SUB\", "nativeNamesOf \SUB".
  std::vector<std::string> calls;

  int findFirst(const char* directory, const char* pattern, std::uint8_t mask,
                FoundEntry& entry) override;
  int findNext(FoundEntry& entry) override;
  int getDiskFree(DiskSpace& space) override;
  PathKind fileStatus(const char* path) override;
  // Recorded only: the drive sums nothing and keeps no names of its own.
  bool summariseDirectory(const char* directory, const FileSelection&, DirectorySummary&) override {
    calls.push_back(std::string("summariseDirectory ") + directory);
    return false;
  }
  bool nativeNamesOf(const char* path, NativeNames&) override {
    calls.push_back(std::string("nativeNamesOf ") + path);
    return false;
  }

 private:
  struct Node {
    FoundEntry entry;  // name, attributes, date, size
    std::vector<Node> children;
  };
  // The node at components from the root, or nullptr.
  Node* find(const std::vector<std::string>& components);
  Node& add(const std::string& path, const FoundEntry& entry);

  Node root_;
  CollectedSearch search_;
};

// Forwards every call to another backend, except for the faults asked for.
class FaultyDrive : public DriveBackend {
 public:
  explicit FaultyDrive(DriveBackend& inner) : inner_(inner) {}

  // Call number failAt (counted over all calls from 1) fails: a search call returns
  // failureCode, getDiskFree returns it too, fileStatus answers Missing. 0: no call fails.
  int failAt = 0;
  int failureCode = 18;
  // Entries with these names never come out of a search, as if gone since the listing.
  std::set<std::string> vanished;
  int callCount() const { return calls_; }

  int findFirst(const char* directory, const char* pattern, std::uint8_t mask,
                FoundEntry& entry) override;
  int findNext(FoundEntry& entry) override;
  int getDiskFree(DiskSpace& space) override;
  PathKind fileStatus(const char* path) override;

 private:
  bool failsNow() { return ++calls_ == failAt; }
  // Steps past vanished entries: result as findFirst/findNext gave it.
  int skipVanished(int result, FoundEntry& entry);

  DriveBackend& inner_;
  int calls_ = 0;
};

}  // namespace kestan::testing
