#include "platform/host/host_services.h"

#include <fcntl.h>
#include <sched.h>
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
#include "platform/directory_summary.h"
#include "platform/host/host_drive.h"
#include "platform/host/host_paths.h"
#include "platform/host/terminal.h"
#include "platform/printable.h"
#include "platform/unicode_text.h"

namespace kestan {

namespace {

// The working directory, or the empty string with the reason in error.
std::string currentWorkingDirectory(int& error) {
  std::vector<char> buffer(PATH_MAX);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      error = errno;
      return std::string();
    }
    buffer.resize(buffer.size() * 2);
  }
  // A directory removed while the process stood in it is told as "(unreachable)/...".
  if (buffer[0] != '/') {
    error = ENOENT;
    return std::string();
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

// The processors the process may run on (those its affinity allows, as taskset sets it).
unsigned usableProcessors() {
#ifdef __linux__
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  return std::thread::hardware_concurrency();
}

// Of helpers asked for, as many as the process's address space affords: each takes its
// stack and, on the C library's first allocation in it, an arena of its own reserved in
// the address space. Half the space stays for the walk, whose own allocations the helpers
// must never starve.
unsigned affordableHelpers(unsigned helpers) {
  rlimit space{};
  if (helpers == 0 || ::getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY) {
    return helpers;
  }
  constexpr rlim_t mebibyte = 1024 * 1024;
  rlim_t stackBytes = 32 * mebibyte;  // a thread's stack when the limit does not say
  rlimit stack{};
  if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY) {
    stackBytes = stack.rlim_cur;
  }
  const rlim_t each = stackBytes + 64 * mebibyte;
  return static_cast<unsigned>(std::min<rlim_t>(helpers, space.rlim_cur / 2 / each));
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
  int workingDirectoryError = 0;
  std::string workingDirectory = options.workingDirectory.empty()
                                     ? currentWorkingDirectory(workingDirectoryError)
                                     : canonicalPath(options.workingDirectory);
  if (workingDirectory.empty() && workingDirectoryError == 0) workingDirectoryError = errno;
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
  if (!readThreadsSetting(environment, usableProcessors(), helpers, errorLine)) return nullptr;
  // The progress line is for a run whose output goes elsewhere than the terminal it is
  // watched from.
  if (terminal || ::isatty(2) != 1) progressDelayMs = -1;
  std::unique_ptr<HostServices> services(new HostServices(
      std::move(options), terminal, utf8, std::move(workingDirectory), progressDelayMs));
  services->readAheadHelpers_ = helpers = affordableHelpers(helpers);
  {
    const char* chosen = environment("KESTANTHREADS");
    // 32 threads on a latency-bound file system: measured on sshfs to this machine against
    // the 9 of a local one (a third less time, with or without its directory cache).
    constexpr unsigned latencyBoundThreads = 32;
    services->latencyBoundHelpers_ =
        (chosen != nullptr && chosen[0] != '\0') || helpers == 0
            ? helpers
            : std::max(helpers, affordableHelpers(latencyBoundThreads - 1));
  }
  services->workingDirectoryError_ = workingDirectoryError;
  services->output_.stopOnSignals();
  if (const char* text = services->environment()("KESTANDRIVES")) {
    if (!services->mapDrives(text, services->workingDirectory_, errorLine)) return nullptr;
  }
  if (helpers != 0) {
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      if (DriveBackend* drive = services->slot(letter).backend.get()) {
        drive->startReadAhead(DriveBackend::ReadAheadAllowance{helpers});
      }
    }
  }
  if (!services->slot('C').mapped) services->mapWorkingVolume();
  if (!services->options_.arguments.empty() && services->mappingError_.empty()) {
    services->setCommandTail(services->commandTailFrom(services->options_.arguments));
  }
  if (!services->mappingError_.empty()) {
    // Never a drive's root in place of a current directory that cannot be reached: what a
    // run does there (a command for each directory, say) would be done elsewhere.
    errorLine = services->mappingError_;
    return nullptr;
  }
  services->startHostReadAhead();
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

bool HostServices::summariseDirectory(const char* directoryPath, const FileSelection& selection,
                                      DirectorySummary& summary) {
  progress_.directory(directoryPath);
  if (!ServicesBase::summariseDirectory(directoryPath, selection, summary)) return false;
  if (summary.status == 0) progress_.summed(summary.named, summary.subdirectories.size());
  return true;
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
  const int openError = errno;
  const std::optional<std::string> inside = pathInsideRoot(workingDirectory_, root);
  if (drive == nullptr) {
    if (inside && mappingError_.empty()) {
      mappingError_ = "kestan: cannot open " + printable(root.c_str()) +
                      " (the drive of the current directory): " + std::strerror(openError);
    }
    return;
  }
  std::string current = "\\";
  if (inside) {
    if (std::optional<std::string> dosPath = drive->dosPathOf(*inside)) {
      current = *dosPath;
    } else if (!drive->anotherVolume() && mappingError_.empty()) {
      // The working directory lies on another volume below the drive's root: the root is
      // the drive's current directory. Anything else that stops the way there is the
      // user's to hear of.
      const std::string& reason = drive->refusalReason();
      mappingError_ = "kestan: cannot reach the current directory " +
                      printable(workingDirectory_.c_str()) + ": " +
                      (reason.empty() ? std::string(std::strerror(ENOENT)) : reason);
    }
  }
  Drive& mapped = slot(letter);
  mapped.backend = std::move(drive);
  mapped.currentDirectory = current;
  hostRoots_[letter - 'A'] = root;
}

void HostServices::mapWorkingVolume() {
  if (workingDirectory_.empty()) {
    // C: is the working directory's volume: without the working directory there is no C:.
    if (mappingError_.empty()) {
      mappingError_ = std::string("kestan: cannot tell the current directory: ") +
                      std::strerror(workingDirectoryError_ != 0 ? workingDirectoryError_ : ENOENT);
    }
    return;
  }
  mapDirectory('C', mountRootOf(workingDirectory_));
}

void HostServices::startHostReadAhead() {
  if (readAheadHelpers_ == 0) return;
  std::vector<HostDrive*> drives;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    if (auto* drive = dynamic_cast<HostDrive*>(slot(letter).backend.get())) drives.push_back(drive);
  }
  if (drives.empty()) return;
  // Each directory read ahead holds a handle until the walk enters or passes it. The helpers
  // of all drives together may hold half of what the process has left; the other half is the
  // walk's: the directories of its path, the output, image files, the terminal.
  ListingDrive::ReadAheadLimits limits;
  limits.helpers = readAheadHelpers_;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    constexpr rlim_t kept = 32;  // besides those open now
    rlim_t open = 0;
    const rlim_t probed = std::min<rlim_t>(files.rlim_cur, 4096);
    for (rlim_t fd = 0; fd < probed; ++fd) {
      if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++open;
    }
    const rlim_t reserved = open + kept;
    const rlim_t room = files.rlim_cur > reserved ? (files.rlim_cur - reserved) / 2 : 0;
    limits.handles = static_cast<std::size_t>(room / drives.size());
  }
  limits.directories = std::min(limits.directories, limits.handles);
  // Too few to be worth a thread: the walk reads alone.
  if (limits.handles < 4) return;
  for (HostDrive* drive : drives) {
    ListingDrive::ReadAheadLimits own = limits;
    if (drive->latencyBound()) own.helpers = latencyBoundHelpers_;
    drive->startReadAhead(own);
  }
}

int HostServices::readKey() {
  // The prompt the key answers, drawn again when the run is continued after a stop (Ctrl-Z,
  // then fg), since the shell has written over it meanwhile.
  output_.flush();
  const std::string prompt = output_.unfinishedLine();
  return readTerminalKey(options_.terminalPath.c_str(), [this, &prompt] {
    output_.putVerbatim('\r');
    output_.putVerbatim(prompt.data(), prompt.size());
    output_.flush();
  });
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
  // A helper still in the kernel after a moment (a directory that blocks) is not waited for:
  // the process then ends without its static destructors, which that helper may still use.
  const bool helpersLeft = !stopEveryReadAhead(std::chrono::milliseconds(100));
  output_.flush();
  progress_.finish();
  restoreTerminal();
  if (helpersLeft) std::_Exit(status);
  std::exit(status);
}

void HostServices::writeMachineLine(const char* text) {
  std::string line = text != nullptr ? text : "";
  // Into a file or a pipe the line goes byte for byte; a terminal gets it shown as every
  // other output is, so that no name in it can drive the terminal.
  if (outputIsTerminal_) line = output_.utf8() ? shownUtf8(line) : shownBytes(line);
  line += '\n';
  output_.putVerbatim(line.data(), line.size());
}

int HostServices::writeUnicode(const char* text) {
  if (!output_.utf8()) return ServicesBase::writeUnicode(text);
  const std::string shown = shownUtf8(text != nullptr ? text : "");
  int characters = 0;
  for (char c : shown) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  }
  output_.putVerbatim(shown.data(), shown.size());
  return characters;
}

void HostServices::writeDiagnostic(const char* text) {
  // A line still being written waits in a file or a pipe, so that what they hold is whole
  // lines whatever ends the run next.
  if (!output_.failed()) {
    if (outputIsTerminal_) {
      output_.flush();
    } else {
      output_.flushWholeLines();
    }
  }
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
