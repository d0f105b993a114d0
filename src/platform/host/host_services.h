// The DOS services of this machine: host directories (and FAT images) seen as DOS drives, the
// terminal, the output channel, the environment, the command tail, the clock, memory and the
// end of the process.
//
// Drives: C: is the current drive. Unless KESTANDRIVES maps it, C: is the file system that
// holds the working directory, rooted at its mount point, with the working directory as its
// current directory. KESTANDRIVES ("A=/home/me/floppy.img;D=/home/me/src") maps letters to
// host directories (current directory: the working directory when it lies inside, else the
// root) or to FAT images (current directory: the root); a later entry for a letter wins.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/dos_services.h"
#include "platform/drive_backend.h"
#include "platform/drive_router.h"
#include "platform/host/output_channel.h"

namespace kestan {

// Opens partition (0: the bare volume or the first FAT partition of an MBR; 1-4: that
// partition) of the FAT image at imagePath, or returns nullptr, with the reason in error, when
// it is not a usable FAT volume.
using ImageOpener = std::function<std::unique_ptr<DriveBackend>(const std::string& imagePath,
                                                                int partition, std::string& error)>;

// The process facts the services are built from.
struct HostOptions {
  std::string commandTail;
  std::string workingDirectory;           // empty: the process's working directory
  EnvironmentLookup environment;          // empty: getenv
  ImageOpener openImage;                  // empty: every image is an invalid drive
  int outputFd = 1;                       // the output channel's file descriptor
  std::string terminalPath = "/dev/tty";  // where keys are read from
};

class HostServices : public DosServices {
 public:
  // The services, or nullptr with one line in errorLine when KESTANDRIVES is malformed (an
  // entry without "=", a letter outside A to Z, a path that does not exist). An image that
  // the opener rejects, or a path that is neither a directory nor a regular file, makes its
  // letter an invalid drive: its paths do not resolve.
  static std::unique_ptr<HostServices> create(HostOptions options, std::string& errorLine);
  // Writes out what is still buffered.
  ~HostServices() override;
  HostServices(const HostServices&) = delete;
  HostServices& operator=(const HostServices&) = delete;

  int findFirst(const char* fileSpec, std::uint8_t mask, FoundEntry& entry) override;
  int findNext(FoundEntry& entry) override;
  int getDiskFree(int drive, DiskSpace& space) override;
  char* makeFullPath(char* out, const char* fileSpec, std::size_t size) override;
  PathKind fileStatus(const char* path) override;
  int readKey() override;
  const char* getEnvironment(const char* name) override;
  std::string commandTail() override { return options_.commandTail; }
  std::int64_t currentTime() override;
  LocalTime localTime(std::int64_t time) override;
  void* allocateBlock(std::size_t size) override;
  void releaseBlock(void* block) override;
  [[noreturn]] void exitProgram(int status) override;
  void writeChar(char c) override { output_.put(c); }
  void writeLine(const char* text) override;
  void writeDiagnostic(const char* text) override;
  void flushOutput() override { output_.flush(); }
  bool outputIsTerminal() override { return outputIsTerminal_; }

  // The backend of a drive letter, or nullptr when the letter is unmapped or invalid.
  DriveBackend* backendOf(char letter) const;
  // Whether the output channel shows code page 437 as UTF-8.
  bool showsUtf8() const { return output_.utf8(); }

 private:
  struct Drive {
    std::unique_ptr<DriveBackend> backend;  // nullptr: no drive
    std::string currentDirectory = "\\";
  };

  HostServices(HostOptions options, bool outputIsTerminal);
  Drive* driveOf(char letter);
  void mapDirectory(char letter, const std::string& path, const std::string& workingDirectory);
  void mapWorkingVolume(const std::string& workingDirectory);

  HostOptions options_;
  bool outputIsTerminal_;
  OutputChannel output_;
  std::array<Drive, 26> drives_;
  std::map<std::string, std::optional<std::string>> environmentCopies_;

  DriveRouter router_{[this](char letter) { return backendOf(letter); },
                      [this](char letter) -> const char* {
                        Drive* drive = driveOf(letter);
                        return drive == nullptr ? nullptr : drive->currentDirectory.c_str();
                      }};
};

// The services for this process: the command tail from argv, the environment through
// environment (pass getenv), images through openImage. Returns nullptr with the line to show in
// errorLine when KESTANDRIVES is malformed; the caller writes that line to standard output and
// ends with status 99.
std::unique_ptr<HostServices> makeHostServices(int argc, char** argv, EnvironmentLookup environment,
                                               ImageOpener openImage, std::string& errorLine);

}  // namespace kestan
