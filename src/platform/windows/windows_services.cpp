#include "platform/windows/windows_services.h"

#include <windows.h>

#include <algorithm>
#include <bitset>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "platform/common/command_tail.h"
#include "platform/dos_path.h"
#include "platform/windows/windows_drive.h"
#include "platform/windows/windows_fat_image.h"

namespace kestan {

namespace {

// Seconds from 1 January 1601 (where FILETIME counts from) to 1 January 1970.
constexpr std::int64_t fileTimeEpochOffset = 11644473600;
constexpr std::int64_t fileTimeStepsPerSecond = 10000000;

std::string foldedCopy(const std::string& text) {
  std::string folded = text;
  for (char& c : folded) c = foldUpper(c);
  return folded;
}

// The long form of an existing path (short names expanded), or path itself.
std::string longForm(const std::string& path) {
  char buffer[MAX_PATH];
  DWORD length = GetLongPathNameA(path.c_str(), buffer, sizeof buffer);
  if (length == 0 || length >= sizeof buffer) return path;
  return std::string(buffer, length);
}

std::string workingDirectory() {
  DWORD needed = GetCurrentDirectoryA(0, nullptr);
  if (needed == 0) return std::string();
  std::vector<char> buffer(needed + 1);
  DWORD length = GetCurrentDirectoryA(static_cast<DWORD>(buffer.size()), buffer.data());
  if (length == 0 || length >= buffer.size()) return std::string();
  return std::string(buffer.data(), length);
}

}  // namespace

unsigned usableProcessors() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(std::bitset<sizeof process * 8>(process).count());
  }
  SYSTEM_INFO information{};
  GetSystemInfo(&information);
  return information.dwNumberOfProcessors > 0 ? information.dwNumberOfProcessors : 1;
}

std::string windowsFullPath(const std::string& path) {
  if (path.empty()) return std::string();
  DWORD needed = GetFullPathNameA(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return std::string();
  std::vector<char> buffer(needed + 1);
  DWORD length =
      GetFullPathNameA(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
  if (length == 0 || length >= buffer.size()) return std::string();
  return std::string(buffer.data(), length);
}

std::string withoutTrailingSeparators(const std::string& driveMappings) {
  std::string result;
  std::size_t start = 0;
  while (start <= driveMappings.size()) {
    std::size_t end = driveMappings.find(';', start);
    if (end == std::string::npos) end = driveMappings.size();
    std::string entry = driveMappings.substr(start, end - start);
    std::size_t equals = entry.find('=');
    if (equals != std::string::npos) {
      std::size_t pathStart = equals + 1;
      bool network = entry.size() >= pathStart + 2 && isSeparator(entry[pathStart]) &&
                     isSeparator(entry[pathStart + 1]);
      while (!network && entry.size() > pathStart + 1 && isSeparator(entry.back()) &&
             !(entry.size() == pathStart + 3 && entry[pathStart + 1] == ':')) {
        entry.pop_back();
      }
    }
    if (start > 0) result += ';';
    result += entry;
    start = end + 1;
  }
  return result;
}

std::unique_ptr<WindowsServices> WindowsServices::create(WindowsOptions options,
                                                         std::string& errorLine) {
  void* handle =
      options.outputHandle != nullptr ? options.outputHandle : GetStdHandle(STD_OUTPUT_HANDLE);
  bool console = isConsole(handle);
  EnvironmentLookup environment = options.environment;
  if (!environment) {
    environment = [](const char* name) -> const char* { return std::getenv(name); };
  }
  CharsetSetting charset = CharsetSetting::Default;
  if (!readCharsetSetting(environment, charset, errorLine)) return nullptr;
  unsigned helpers = 0;
  if (!readThreadsSetting(environment, usableProcessors(), helpers, errorLine)) return nullptr;
  std::unique_ptr<WindowsServices> services(
      new WindowsServices(std::move(options), handle, console));
  services->readAheadHelpers_ = helpers;
  services->output_.stopOnConsoleBreak();

  // A working directory without a drive letter (a network path) leaves no current drive.
  services->router().setCurrentDrive('\0');
  const std::string& working = services->workingDirectory_;
  if (working.size() >= 2 && working[1] == ':') {
    char letter = foldUpper(working[0]);
    if (letter >= 'A' && letter <= 'Z') services->router().setCurrentDrive(letter);
  }
  if (services->options_.useMachineDrives) services->machineDrives_ = GetLogicalDrives();

  if (const char* text = services->environment()("KESTANDRIVES")) {
    // Relative paths are taken from the working directory, as Windows takes them.
    if (!services->mapDrives(withoutTrailingSeparators(text), std::string(), errorLine)) {
      return nullptr;
    }
  }
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    if (DriveBackend* drive = services->slot(letter).backend.get()) {
      services->startReadAhead(*drive);
    }
  }
  return services;
}

void WindowsServices::startReadAhead(DriveBackend& drive) const {
  if (readAheadHelpers_ == 0) return;
  auto* listing = dynamic_cast<WindowsDrive*>(&drive);
  if (listing == nullptr) {
    drive.startReadAhead(DriveBackend::ReadAheadAllowance{readAheadHelpers_});
    return;
  }
  // A directory read ahead holds no handle until the walk enters it (see windows_drive.h):
  // the helpers hold one search each while they list, and the process's handles are not a
  // scarce few as descriptors are elsewhere. So no share of them bounds the read-ahead; the
  // window of memory does, and its count of directories stands for the handles too.
  ListingDrive::ReadAheadLimits limits;
  limits.helpers = readAheadHelpers_;
  limits.handles = limits.directories;
  listing->startReadAhead(limits);
}

WindowsServices::WindowsServices(WindowsOptions options, void* outputHandle, bool outputIsConsole)
    : ServicesBase(options.commandTail, options.environment, options.openImage),
      options_(std::move(options)),
      outputIsConsole_(outputIsConsole),
      output_(outputHandle, chooseOutputForm(environment(), outputIsConsole), outputIsConsole),
      workingDirectory_(workingDirectory()) {
  output_.onFailure([this](int error) { stopAfterWriteFailure(error); });
}

void WindowsServices::stopAfterWriteFailure(int error) {
  // A reader that has gone (a pipe closed) needs no word; any other failure gets one line.
  if (error != ERROR_BROKEN_PIPE && error != ERROR_NO_DATA) {
    char reason[256] = "";
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(error), 0, reason, sizeof reason, nullptr);
    std::string line = "kestan: cannot write the output: ";
    std::string text(reason, length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
      text.pop_back();
    }
    line += text.empty() ? "error " + std::to_string(error) : text;
    writeDiagnostic(line.c_str());
  }
  std::_Exit(99);
}

WindowsServices::~WindowsServices() {
  output_.flush();
}

void WindowsServices::mapDirectory(char letter, const std::string& path) {
  std::string root = windowsFullPath(path);
  if (root.empty()) return;
  if (root.back() != '\\') root += '\\';
  Drive& mapped = slot(letter);
  mapped.backend = std::make_unique<WindowsDrive>(root);
  mapped.currentDirectory = "\\";
  // The working directory's place on the drive, when it lies inside.
  std::string rootForm = foldedCopy(longForm(root));
  std::string workingForm = foldedCopy(longForm(workingDirectory_));
  if (!workingForm.empty() && workingForm.back() != '\\') workingForm += '\\';
  if (workingForm.size() > rootForm.size() &&
      workingForm.compare(0, rootForm.size(), rootForm) == 0) {
    std::string inside = workingForm.substr(rootForm.size());
    inside.pop_back();
    mapped.currentDirectory = "\\" + inside;
  }
}

WindowsServices::Drive* WindowsServices::driveOf(char letter) {
  Drive& drive = slot(letter);
  if (drive.mapped) return drive.backend ? &drive : nullptr;
  if ((machineDrives_ & (1u << (letter - 'A'))) == 0) return nullptr;
  if (!drive.backend) {
    // Opened on first use: a drive without a medium is not touched before it is asked for.
    drive.backend = std::make_unique<WindowsDrive>(std::string(1, letter) + ":\\");
    startReadAhead(*drive.backend);
  }
  return &drive;
}

const char* WindowsServices::currentDirectoryOf(char letter) {
  Drive* drive = driveOf(letter);
  if (drive == nullptr) return nullptr;
  if (drive->mapped) return drive->currentDirectory.c_str();
  // The machine keeps a current directory for each letter; "X:." asks for it.
  char fileSpec[] = {letter, ':', '.', '\0'};
  std::string full = windowsFullPath(fileSpec);
  if (full.size() >= 3 && foldUpper(full[0]) == letter && full[1] == ':' && full[2] == '\\') {
    machineCurrentDirectory_ = full.substr(2);
  } else {
    machineCurrentDirectory_ = "\\";
  }
  return machineCurrentDirectory_.c_str();
}

int WindowsServices::readKey() {
  output_.flush();
  if (!options_.readConsoleKeys) return -1;
  return readConsoleKey();
}

LocalTime WindowsServices::localTime(std::int64_t time) {
  LocalTime local;
  if (time < -fileTimeEpochOffset ||
      time > INT64_MAX / fileTimeStepsPerSecond - fileTimeEpochOffset) {
    return local;
  }
  std::uint64_t steps =
      static_cast<std::uint64_t>(time + fileTimeEpochOffset) * fileTimeStepsPerSecond;
  FILETIME value;
  value.dwLowDateTime = static_cast<DWORD>(steps);
  value.dwHighDateTime = static_cast<DWORD>(steps >> 32);
  SYSTEMTIME universal{};
  SYSTEMTIME clock{};
  if (!FileTimeToSystemTime(&value, &universal) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &universal, &clock)) {
    return local;
  }
  local.minute = clock.wMinute;
  local.hour = clock.wHour;
  local.day = clock.wDay;
  local.month = clock.wMonth - 1;
  local.year = clock.wYear - 1900;
  return local;
}

void WindowsServices::exitProgram(int status) {
  // The helpers stop before the process does: what they use goes with its static objects.
  // A helper still in a machine call after a moment (a network folder that does not answer)
  // is not waited for: the process then ends without its static destructors.
  const bool helpersLeft = !stopEveryReadAhead(std::chrono::milliseconds(100));
  output_.flush();
  std::fflush(stderr);
  if (helpersLeft) std::_Exit(status);
  std::exit(status);
}

void WindowsServices::writeDiagnostic(const char* text) {
  if (!output_.failed()) output_.flush();
  std::fputs(text != nullptr ? text : "", stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

std::unique_ptr<WindowsServices> makeWindowsServices(int argc, char** argv,
                                                     std::string& errorLine) {
  // A drive without a medium answers as unreadable instead of asking the user.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  WindowsOptions options;
  options.commandTail = buildCommandTail(argc, argv);
  options.openImage = openWindowsFatImage;
  return WindowsServices::create(std::move(options), errorLine);
}

}  // namespace kestan
