// The DOS services of a Windows machine: its drive letters as DOS drives (and, through
// KESTANDRIVES, directories and FAT images mapped onto letters over them), the console, the
// output channel, the environment, the command tail, the clock, memory and the end of the
// process.
//
// Drives: every letter the machine has is a drive, rooted at the letter's root, with the
// machine's current directory of that letter as its current directory; the current drive is
// the letter of the process's working directory. KESTANDRIVES ("A=C:\images\floppy.img;
// D=C:\src") maps letters to directories (current directory: the working directory when it
// lies inside, else the root) or to FAT images (current directory: the root), over the
// machine's own letters; a later entry for a letter wins.
//
// Read-ahead: every drive is let read ahead of the walk as on any machine, a machine drive from
// the moment it is opened. KESTANTHREADS sets how many threads read directories, the walk's
// own included; Ctrl-C, Ctrl-Break and the end of the run stop them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/common/services_base.h"
#include "platform/windows/windows_console.h"

namespace kestan {

// The process facts the services are built from.
struct WindowsOptions {
  std::string commandTail;
  EnvironmentLookup environment;  // empty: getenv
  ImageOpener openImage;          // empty: every image is an invalid drive
  bool useMachineDrives = true;   // false: only the letters KESTANDRIVES maps are drives
  void* outputHandle = nullptr;   // where the output goes; nullptr: standard output
  bool readConsoleKeys = true;    // false: readKey answers -1 at once
};

class WindowsServices final : public ServicesBase {
 public:
  // The services, or nullptr with one line in errorLine when KESTANDRIVES is malformed (an
  // entry without "=", a letter outside A to Z, a path that does not exist) or KESTANCHARSET or
  // KESTANTHREADS has a value they do not take. An image that
  // the opener rejects, or a path that is neither a directory nor a file, makes its letter an
  // invalid drive: its paths do not resolve.
  static std::unique_ptr<WindowsServices> create(WindowsOptions options, std::string& errorLine);
  // Writes out what is still buffered.
  ~WindowsServices() override;

  int readKey() override;
  LocalTime localTime(std::int64_t time) override;
  [[noreturn]] void exitProgram(int status) override;
  void writeChar(char c) override { output_.put(c); }
  void writeBytes(const char* text, std::size_t count) override { output_.putBytes(text, count); }
  // A console and the raw form take the code page 437 bytes as they are (the console's write
  // converts them); the UTF-8 form takes them converted.
  Charset outputCharset() override {
    return output_.form() == OutputForm::Utf8 ? Charset::Utf8 : Charset::Cp437;
  }
  void writeConverted(const char* text, std::size_t count) override {
    output_.putVerbatim(text, count);
  }
  void writeDiagnostic(const char* text) override;
  void flushOutput() override { output_.flush(); }
  bool outputIsTerminal() override { return outputIsConsole_; }

  // The letter of the current drive, or '\0' when the working directory has none (a UNC
  // path): relative paths then do not resolve.
  char currentDrive() const { return router().currentDrive(); }
  OutputForm outputForm() const { return output_.form(); }
  // The threads each drive may read ahead with, besides the walk's own.
  unsigned readAheadHelpers() const { return readAheadHelpers_; }

 private:
  WindowsServices(WindowsOptions options, void* outputHandle, bool outputIsConsole);
  // Ends the run after the output could not be written: one line naming the cause (none for
  // a reader that has gone) and status 99, as on every machine.
  [[noreturn]] void stopAfterWriteFailure(int error);
  // A letter KESTANDRIVES maps is that drive; any other letter the machine has is its own
  // drive, opened on first use.
  Drive* driveOf(char letter) override;
  const char* currentDirectoryOf(char letter) override;
  void mapDirectory(char letter, const std::string& path) override;
  // Lets the drive read ahead: a directory drive within the window of a listing drive, any
  // other as it knows how.
  void startReadAhead(DriveBackend& drive) const;

  WindowsOptions options_;
  bool outputIsConsole_;
  WindowsOutput output_;
  std::string workingDirectory_;
  std::uint32_t machineDrives_ = 0;      // bit 0 for A
  std::string machineCurrentDirectory_;  // what currentDirectoryOf last gave for a machine drive
  unsigned readAheadHelpers_ = 0;        // for each drive (KESTANTHREADS)
};

// The processors the process may run on (its affinity mask, as start /affinity sets it).
unsigned usableProcessors();

// The absolute form of a Windows path (GetFullPathNameA), or the empty string.
std::string windowsFullPath(const std::string& path);

// The KESTANDRIVES text with the trailing separators of each entry's path taken off (a root
// such as "C:\" keeps its own), since the C runtime's file status refuses "C:\dir\".
std::string withoutTrailingSeparators(const std::string& driveMappings);

// The services for this process: the command tail built from argv (see buildCommandTail), the
// environment through getenv, FAT images through openWindowsFatImage, the machine's drives.
// Also keeps Windows from asking the user about a drive without a medium. Returns nullptr
// with the line to show in errorLine when KESTANDRIVES is malformed; the caller writes that
// line to standard output and ends with status 99.
std::unique_ptr<WindowsServices> makeWindowsServices(int argc, char** argv, std::string& errorLine);

}  // namespace kestan
