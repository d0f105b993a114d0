// An in-memory volume: a fake of the DOS services for tests. Drives hold trees of directories
// and files with attributes, dates, sizes and 8.3 names; every service answers as DOS does.
// Everything written to standard output is captured in `output`; exitProgram throws
// ProgramExit instead of ending the test process; every call is logged.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dos_services.h"

namespace kestan::testing {

// Thrown by MemoryVolume::exitProgram.
struct ProgramExit {
  int status;
};

class MemoryVolume : public DosServices {
 public:
  struct Node {
    std::string name;  // 8.3, upper case
    std::uint8_t attributes = 0;
    std::uint16_t date = 0;
    std::int64_t size = 0;
    std::vector<std::unique_ptr<Node>> children;  // directory order
    // A directory's searches fail with this code (dosAccessDenied, dosOtherVolume) when set.
    int searchFailure = 0;
    // What a search says of the file's being run by its machine (FoundEntry::executable).
    std::int8_t executable = -1;
    bool isDirectory() const { return (attributes & attrDirectory) != 0; }
  };

  struct Drive {
    Node root;
    std::uint32_t sectorsPerCluster = 4;
    std::uint32_t bytesPerSector = 512;
    std::uint64_t totalClusters = 65000;
    std::uint64_t freeClusters = 1000;
    bool totalClustersKnown = true;
    bool failDiskFree = false;
    std::string currentDirectory = "\\";
  };

  MemoryVolume();
  ~MemoryVolume() override;

  // Building the volume. Paths are full DOS paths ("C:\UTIL\A.TXT"); parents must exist.
  Drive& addDrive(char letter);
  Drive& drive(char letter);
  Node& addDirectory(const std::string& path, std::uint8_t extraAttributes = 0,
                     std::uint16_t date = 0);
  Node& addFile(const std::string& path, std::int64_t size, std::uint8_t attributes = attrArchive,
                std::uint16_t date = 0);
  // Removes an entry (used to make one vanish between two searches).
  void remove(const std::string& path);
  void setCurrentDrive(char letter) { currentDrive_ = letter; }
  void setCurrentDirectory(char letter, const std::string& directory);

  // Process facts.
  std::map<std::string, std::string> environment;
  std::string tail;
  std::int64_t now = 0;
  // The local clock: UTC plus this many seconds.
  std::int64_t utcOffsetSeconds = 0;
  std::deque<int> keys;  // keys readKey returns; -1 when empty
  bool terminal = false;

  // Memory: allocation number failAllocationAt (counted from 1) and every later one fail
  // while set; 0 means allocations never fail.
  int failAllocationAt = 0;
  int allocationCount = 0;
  std::size_t liveBlocks() const { return blocks_.size(); }

  // Captured output and the call log.
  std::string output;
  std::string diagnostics;  // what went to standard error, one line each
  std::vector<std::string> calls;
  int flushCount = 0;
  int openSearches() const { return static_cast<int>(searches_.size()); }
  int maxOpenSearches = 0;

  // Whether summariseDirectory answers (from a search of its own, entry by entry through
  // summariseEntry), as a drive that sums directories does; by default it declines.
  bool sumsDirectories = false;
  int summaries = 0;  // the summaries it gave

  // DosServices.
  int findFirst(const char* fileSpec, std::uint8_t mask, FoundEntry& entry) override;
  bool summariseDirectory(const char* directoryPath, const FileSelection& selection,
                          DirectorySummary& summary) override;
  int findNext(FoundEntry& entry) override;
  int getDiskFree(int drive, DiskSpace& space) override;
  char* makeFullPath(char* out, const char* fileSpec, std::size_t size) override;
  PathKind fileStatus(const char* path) override;
  int readKey() override;
  const char* getEnvironment(const char* name) override;
  std::string commandTail() override { return tail; }
  std::int64_t currentTime() override { return now; }
  LocalTime localTime(std::int64_t time) override;
  void* allocateBlock(std::size_t size) override;
  void releaseBlock(void* block) override;
  [[noreturn]] void exitProgram(int status) override;
  void writeChar(char c) override { output += c; }
  void writeLine(const char* text) override;
  void writeDiagnostic(const char* text) override;
  void flushOutput() override { ++flushCount; }
  bool outputIsTerminal() override { return terminal; }

  // The node a full path names, or nullptr.
  Node* find(const std::string& fullPath);

 private:
  struct Search {
    std::vector<FoundEntry> entries;
    std::size_t next = 0;
  };

  std::map<char, Drive> drives_;
  char currentDrive_ = 'C';
  std::map<std::uint32_t, Search> searches_;
  std::uint32_t nextSearch_ = 1;
  std::set<void*> blocks_;
};

// Tree characters written readably: | for 0xB3, + for 0xC3, ` for 0xC0, , for 0xDA, - for 0xC4.
std::string readable(const std::string& bytes);

// A packed DOS date for tests.
std::uint16_t dosDate(int year, int month, int day);

}  // namespace kestan::testing
