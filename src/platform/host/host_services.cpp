#include "platform/host/host_services.h"

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/common/command_tail.h"
#include "platform/fat/fat_drive.h"
#include "platform/host/host_drive.h"
#include "platform/host/host_paths.h"
#include "platform/host/terminal.h"
#include "platform/printable.h"
#include "platform/unicode_text.h"

namespace kestan {

namespace {

std::string currentWorkingDirectory() {
  std::vector<char> buffer(PATH_MAX);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return std::string();
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

// KESTANPROGRESS: "off", or the whole seconds a run lasts before the progress line shows
// (default 1). Returns false, with the line to show, for any other value.
bool progressDelay(const EnvironmentLookup& environment, std::int64_t& delayMs,
                   std::string& errorLine) {
  delayMs = 1000;
  const char* text = environment("KESTANPROGRESS");
  if (text == nullptr || text[0] == '\0') return true;
  if (std::strcmp(text, "off") == 0) {
    delayMs = -1;
    return true;
  }
  std::int64_t seconds = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || seconds > 86400) {
      errorLine = std::string("KESTANPROGRESS=") + printable(text) +
                  ": not a number of seconds or off (the progress line's delay)";
      return false;
    }
    seconds = seconds * 10 + (*p - '0');
  }
  delayMs = seconds * 1000;
  return true;
}

// KESTANTHREADS: how many threads read directories, the walk's own included, from 1 (the walk
// alone) to 64; by default one helper per processor, at most 8, besides the walk. Returns
// false, with the line to show, for any other value.
bool readAheadHelpers(const EnvironmentLookup& environment, unsigned& helpers,
                      std::string& errorLine) {
  const unsigned processors = std::thread::hardware_concurrency();
  helpers = processors <= 1 ? 0 : std::min(processors, 8u);
  const char* text = environment("KESTANTHREADS");
  if (text == nullptr || text[0] == '\0') return true;
  unsigned threads = 0;
  for (const char* p = text; *p != '\0' && threads <= 64; ++p) {
    if (*p < '0' || *p > '9') {
      threads = 0;
      break;
    }
    threads = threads * 10 + static_cast<unsigned>(*p - '0');
  }
  if (threads < 1 || threads > 64) {
    errorLine = std::string("KESTANTHREADS=") + text +
                ": not a number of threads from 1 to 64 (the threads that read directories)";
    return false;
  }
  helpers = threads - 1;
  return true;
}

// The path with links and "." and ".." resolved, or the empty string.
std::string canonicalPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string result(resolved);
  std::free(resolved);
  return result;
}

}  // namespace

std::unique_ptr<HostServices> HostServices::create(HostOptions options, std::string& errorLine) {
  std::string workingDirectory = options.workingDirectory.empty()
                                     ? currentWorkingDirectory()
                                     : canonicalPath(options.workingDirectory);
  bool terminal = ::isatty(options.outputFd) == 1;
  EnvironmentLookup environment = options.environment;
  if (!environment) {
    environment = [](const char* name) -> const char* { return std::getenv(name); };
  }
  bool utf8 = false;
  if (!chooseUtf8Output(environment, utf8, errorLine)) return nullptr;
  std::int64_t progressDelayMs = 0;
  if (!progressDelay(environment, progressDelayMs, errorLine)) return nullptr;
  unsigned helpers = 0;
  if (!readAheadHelpers(environment, helpers, errorLine)) return nullptr;
  // The progress line is for a run whose output goes elsewhere than the terminal it is
  // watched from.
  if (terminal || ::isatty(2) != 1) progressDelayMs = -1;
  std::unique_ptr<HostServices> services(new HostServices(
      std::move(options), terminal, utf8, std::move(workingDirectory), progressDelayMs));
  services->readAheadHelpers_ = helpers;
  if (const char* text = services->environment()("KESTANDRIVES")) {
    if (!services->mapDrives(text, services->workingDirectory_, errorLine)) return nullptr;
  }
  if (helpers != 0) {
    // An image drive reads ahead with one helper: reading its directories, not naming them,
    // is what a walk of an image waits for.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      if (auto* drive = dynamic_cast<fat::FatDrive*>(services->slot(letter).backend.get())) {
        drive->startReadAhead();
      }
    }
  }
  if (!services->slot('C').mapped) services->mapWorkingVolume();
  if (!services->options_.arguments.empty()) {
    services->setCommandTail(services->commandTailFrom(services->options_.arguments));
  }
  return services;
}

HostServices::HostServices(HostOptions options, bool outputIsTerminal, bool utf8,
                           std::string workingDirectory, std::int64_t progressDelayMs)
    : ServicesBase(options.commandTail, options.environment, options.openImage),
      options_(std::move(options)),
      workingDirectory_(std::move(workingDirectory)),
      outputIsTerminal_(outputIsTerminal),
      output_(options_.outputFd, outputIsTerminal, utf8),
      progress_(progressDelayMs >= 0, 2, progressDelayMs, utf8, [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
      }) {
  output_.onFailure([this](int error) { stopAfterWriteFailure(error); });
}

int HostServices::findFirst(const char* fileSpec, std::uint8_t mask, FoundEntry& entry) {
  progress_.directory(fileSpec);
  const int result = ServicesBase::findFirst(fileSpec, mask, entry);
  if (result == 0) progress_.entry(entry);
  return result;
}

int HostServices::findNext(FoundEntry& entry) {
  const int result = ServicesBase::findNext(entry);
  if (result == 0) progress_.entry(entry);
  return result;
}

void HostServices::stopAfterWriteFailure(int error) {
  progress_.finish();
  restoreTerminal();
  if (error == EPIPE) {
    // The reader has gone: end as a filter does, by the signal, without a word.
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
    std::_Exit(141);
  }
  std::string line = "kestan: cannot write the output: ";
  line += std::strerror(error);
  writeDiagnostic(line.c_str());
  std::_Exit(99);
}

int HostServices::screenRows() {
  if (!outputIsTerminal_) return 0;
  winsize size{};
  if (::ioctl(options_.outputFd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_row;
}

HostServices::~HostServices() {
  output_.flush();
  progress_.finish();
}

void HostServices::mapDirectory(char letter, const std::string& path) {
  std::string root = canonicalPath(path);
  if (root.empty()) return;
  std::unique_ptr<HostDrive> drive = HostDrive::open(root);
  if (drive == nullptr) return;
  std::string current = "\\";
  if (std::optional<std::string> inside = pathInsideRoot(workingDirectory_, root)) {
    if (std::optional<std::string> dosPath = drive->dosPathOf(*inside)) current = *dosPath;
  }
  if (readAheadHelpers_ != 0) {
    ListingDrive::ReadAheadLimits limits;
    limits.helpers = readAheadHelpers_;
    // Each directory read ahead holds a descriptor until the walk leaves it: the window
    // leaves most of them to the walk.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
      const rlim_t room = files.rlim_cur > 128 ? (files.rlim_cur - 128) / 2 : 0;
      limits.directories = std::min<std::size_t>(limits.directories, room);
    }
    if (limits.directories >= 8) drive->startReadAhead(limits);
  }
  Drive& mapped = slot(letter);
  mapped.backend = std::move(drive);
  mapped.currentDirectory = current;
  hostRoots_[letter - 'A'] = root;
}

void HostServices::mapWorkingVolume() {
  if (workingDirectory_.empty()) return;
  mapDirectory('C', mountRootOf(workingDirectory_));
}

int HostServices::readKey() {
  output_.flush();
  return readTerminalKey(options_.terminalPath.c_str());
}

LocalTime HostServices::localTime(std::int64_t time) {
  std::time_t value = static_cast<std::time_t>(time);
  std::tm parts{};
  LocalTime local;
  if (localtime_r(&value, &parts) == nullptr) return local;
  local.minute = parts.tm_min;
  local.hour = parts.tm_hour;
  local.day = parts.tm_mday;
  local.month = parts.tm_mon;
  local.year = parts.tm_year;
  return local;
}

void HostServices::exitProgram(int status) {
  // The helpers stop before the process does: what they use goes with its static objects.
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    if (DriveBackend* drive = slot(letter).backend.get()) drive->stopReadAhead();
  }
  output_.flush();
  progress_.finish();
  restoreTerminal();
  std::exit(status);
}

void HostServices::writeMachineLine(const char* text) {
  for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) output_.putVerbatim(*p);
  output_.putVerbatim('\n');
}

int HostServices::writeUnicode(const char* text) {
  if (!output_.utf8()) return ServicesBase::writeUnicode(text);
  const std::string shown = shownUtf8(text != nullptr ? text : "");
  int characters = 0;
  for (char c : shown) {
    output_.putVerbatim(c);
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  }
  return characters;
}

void HostServices::writeDiagnostic(const char* text) {
  if (!output_.failed()) output_.flush();
  progress_.erase();
  std::string line = text != nullptr ? text : "";
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t written = ::write(2, line.data() + done, line.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;  // nowhere left to tell
    done += static_cast<std::size_t>(written);
  }
}

std::unique_ptr<HostServices> makeHostServices(int argc, char** argv, EnvironmentLookup environment,
                                               ImageOpener openImage, std::string& errorLine) {
  HostOptions options;
  options.commandTail = buildCommandTail(argc, argv);
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) options.arguments.emplace_back(argv[i]);
  options.environment = std::move(environment);
  options.openImage = std::move(openImage);
  return HostServices::create(std::move(options), errorLine);
}

}  // namespace kestan
