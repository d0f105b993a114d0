// The part of the DOS services that every real machine shares: the 26 drive slots with their
// current directories, the drive calls routed to each drive's backend, the KESTANDRIVES
// mappings, the environment, the command tail, the calendar clock, memory, and writeLine in
// terms of writeChar.
//
// A machine supplies its output channel, its key reading, its local clock, the end of the
// process, and its drives: how a mapped directory becomes a drive, and which letters it has of
// its own.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/common/environment.h"
#include "platform/dos_services.h"
#include "platform/drive_backend.h"
#include "platform/drive_router.h"

namespace kestan {

// Opens partition (see platform/partition_number.h) of the disk image at imagePath, or returns
// nullptr, with the reason in error, when it holds no volume the program can read there.
using ImageOpener = std::function<std::unique_ptr<DriveBackend>(const std::string& imagePath,
                                                                int partition, std::string& error)>;

class ServicesBase : public DosServices {
 public:
  ServicesBase(const ServicesBase&) = delete;
  ServicesBase& operator=(const ServicesBase&) = delete;

  int findFirst(const char* fileSpec, std::uint8_t mask, FoundEntry& entry) override;
  bool summariseDirectory(const char* directoryPath, const FileSelection& selection,
                          DirectorySummary& summary) override;
  int findNext(FoundEntry& entry) override;
  int getDiskFree(int drive, DiskSpace& space) override;
  char* makeFullPath(char* out, const char* fileSpec, std::size_t size) override;
  const char* failureReason() override;
  PathKind fileStatus(const char* path) override;
  bool nativeNamesOf(const char* directoryPath, NativeNames& names) override;
  const char* getEnvironment(const char* name) override;
  bool readTextLines(const char* path, const std::function<bool(std::string_view)>& line,
                     std::string& reason) override;
  std::string commandTail() override { return commandTail_; }
  std::int64_t currentTime() override;
  void* allocateBlock(std::size_t size) override;
  void releaseBlock(void* block) override;
  void writeLine(const char* text) override;

  // The backend of a drive letter (either case), or nullptr when the letter names no drive or
  // an invalid one.
  DriveBackend* backendOf(char letter);

 protected:
  struct Drive {
    std::unique_ptr<DriveBackend> backend;  // nullptr: no drive, or a machine's not opened yet
    bool mapped = false;                    // by KESTANDRIVES, over any letter of the machine
    std::string currentDirectory = "\\";    // from the root, with a leading backslash
    std::string unusable;                   // why a mapped letter holds no drive
  };

  // environment: empty for the process's own (getenv). openImage: empty makes every image an
  // invalid drive.
  ServicesBase(std::string commandTail, EnvironmentLookup environment, ImageOpener openImage);

  // Maps the letters that text (the value of KESTANDRIVES) names, relative paths taken from
  // baseDirectory (empty: the process's working directory); a later entry for a letter wins.
  // A directory goes to mapDirectory, an image to the image opener; an image the opener
  // rejects, or a path that is neither, makes its letter an invalid drive. Returns false, with
  // the line to show in errorLine, when text is malformed (see parseDriveMappings).
  bool mapDrives(const std::string& text, const std::string& baseDirectory, std::string& errorLine);
  // Makes the host directory at path the drive of letter, with its current directory; leaves
  // the letter an invalid drive when that cannot be done.
  virtual void mapDirectory(char letter, const std::string& path) = 0;

  // The drive of letter (upper case, A to Z), or nullptr when it is no drive or an invalid
  // one. By default the slot, when it holds a backend.
  virtual Drive* driveOf(char letter);
  // The current directory of letter (upper case, A to Z) as a path from its root, or nullptr
  // for no drive. By default the slot's own.
  virtual const char* currentDirectoryOf(char letter);

  Drive& slot(char letter) { return drives_[letter - 'A']; }
  // Stops the read-ahead of every drive before the process ends. A listing drive's helpers
  // get wait to come back from the machine; false when some did not (then the process must
  // end without its static destructors, which such a helper may still use).
  bool stopEveryReadAhead(std::chrono::milliseconds wait);
  // Replaces the command tail (a machine that rewrites its arguments before the run).
  void setCommandTail(std::string tail) { commandTail_ = std::move(tail); }
  DriveRouter& router() { return router_; }
  const DriveRouter& router() const { return router_; }
  // The environment the services read (getenv when none was given).
  const EnvironmentLookup& environment() const { return environment_; }

 private:
  std::string commandTail_;
  EnvironmentLookup environment_;
  ImageOpener openImage_;
  std::array<Drive, 26> drives_;
  std::map<std::string, std::optional<std::string>> environmentCopies_;

  DriveRouter router_;
  std::string failure_;  // why the last makeFullPath failed, when a drive's reason says it
};

// KESTANTHREADS: how many threads read directories, the walk's own included, from 1 (the walk
// alone) to 64; by default as many as the processors the process may use, at most 9 (the walk
// and 8 helpers): measured on the benchmark tree, more threads than processors, or than 9 on a
// machine of 15, make the walk slower. Gives the helpers besides the walk, or false with the
// line to show for any other value.
bool readThreadsSetting(const EnvironmentLookup& environment, unsigned processors,
                        unsigned& helpers, std::string& errorLine);

}  // namespace kestan
