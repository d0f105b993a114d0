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
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/common/services_base.h"
#include "platform/host/host_paths.h"
#include "platform/host/output_channel.h"
#include "platform/host/progress_line.h"

namespace kestan {

// The process facts the services are built from.
struct HostOptions {
  std::string commandTail;
  // The arguments as typed. When there are some, the command tail is made from them, each host
  // path (see host_paths.h) turned into the DOS area of the drive that holds it: a KESTANDRIVES
  // directory that holds it, else C: when it lies on the working directory's volume, else a
  // letter from D: on mapped on its volume's mount point.
  std::vector<std::string> arguments;
  std::string workingDirectory;           // empty: the process's working directory
  EnvironmentLookup environment;          // empty: getenv
  ImageOpener openImage;                  // empty: every image is an invalid drive
  int outputFd = 1;                       // the output channel's file descriptor
  std::string terminalPath = "/dev/tty";  // where keys are read from
};

class HostServices final : public ServicesBase {
 public:
  // The services, or nullptr with one line in errorLine when KESTANDRIVES is malformed (an
  // entry without "=", a letter outside A to Z, a path that does not exist). An image that
  // the opener rejects, or a path that is neither a directory nor a regular file, makes its
  // letter an invalid drive: its paths do not resolve.
  static std::unique_ptr<HostServices> create(HostOptions options, std::string& errorLine);
  // Writes out what is still buffered.
  ~HostServices() override;

  int readKey() override;
  LocalTime localTime(std::int64_t time) override;
  [[noreturn]] void exitProgram(int status) override;
  void writeChar(char c) override { output_.put(c); }
  void writeBytes(const char* text, std::size_t count) override { output_.putBytes(text, count); }
  Charset outputCharset() override { return output_.utf8() ? Charset::Utf8 : Charset::Cp437; }
  void writeConverted(const char* text, std::size_t count) override {
    output_.putVerbatim(text, count);
  }
  int writeUnicode(const char* text) override;
  void writeMachineLine(const char* text) override;
  void writeDiagnostic(const char* text) override;
  void flushOutput() override { output_.flush(); }
  bool outputIsTerminal() override { return outputIsTerminal_; }
  int screenRows() override;
  int argumentsNamingNothing() override { return argumentsNamingNothing_; }
  int findFirst(const char* fileSpec, std::uint8_t mask, FoundEntry& entry) override;
  int findNext(FoundEntry& entry) override;
  bool summariseDirectory(const char* directoryPath, const FileSelection& selection,
                          DirectorySummary& summary) override;

  // Whether the output channel shows code page 437 as UTF-8.
  bool showsUtf8() const { return output_.utf8(); }

 private:
  HostServices(HostOptions options, bool outputIsTerminal, bool utf8, std::string workingDirectory,
               std::int64_t progressDelayMs);
  // Ends the run after the output could not be written: quietly for a reader that has gone,
  // else with one line naming the cause and status 99.
  [[noreturn]] void stopAfterWriteFailure(int error);
  void mapDirectory(char letter, const std::string& path) override;
  void mapWorkingVolume();
  // Starts the read-ahead of every host directory drive, the handles it may hold shared
  // among them.
  void startHostReadAhead();
  // The command tail of the arguments, host paths turned into DOS areas (host_paths.cpp).
  std::string commandTailFrom(const std::vector<std::string>& arguments);
  std::optional<std::string> dosAreaOf(const HostPathArgument& named);
  std::optional<std::string> dosAreaOn(char letter, const HostPathArgument& named);

  HostOptions options_;
  std::string workingDirectory_;  // canonical; empty when it cannot be told
  bool outputIsTerminal_;
  OutputChannel output_;
  ProgressLine progress_;
  unsigned readAheadHelpers_ = 0;  // for each host drive (KESTANTHREADS)
  // For a drive whose file system is latency-bound, when KESTANTHREADS does not say: reads
  // there wait far longer than they work, so more of them are kept in flight.
  unsigned latencyBoundHelpers_ = 0;
  int workingDirectoryError_ = 0;  // why the working directory cannot be told
  // The line that refuses the run, when the working directory cannot be reached on its drive.
  std::string mappingError_;
  std::array<std::string, 26> hostRoots_;  // the canonical root of each host directory drive
  int argumentsNamingNothing_ = 0;         // host paths left out of the command tail
};

// The services for this process: the command tail from argv, the environment through
// environment (pass getenv), images through openImage. Returns nullptr with the line to show in
// errorLine when KESTANDRIVES is malformed; the caller writes that line to standard output and
// ends with status 99.
std::unique_ptr<HostServices> makeHostServices(int argc, char** argv, EnvironmentLookup environment,
                                               ImageOpener openImage, std::string& errorLine);

}  // namespace kestan
