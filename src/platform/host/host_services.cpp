#include "platform/host/host_services.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "platform/common/command_tail.h"
#include "platform/common/drive_mappings.h"
#include "platform/dos_path.h"
#include "platform/host/host_drive.h"
#include "platform/host/terminal.h"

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

// The path with links and "." and ".." resolved, or the empty string.
std::string canonicalPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string result(resolved);
  std::free(resolved);
  return result;
}

// The path of directory from root when it lies inside root (both canonical), or nothing.
std::optional<std::string> pathInside(const std::string& directory, const std::string& root) {
  if (directory.empty() || root.empty()) return std::nullopt;
  if (directory == root) return std::string();
  if (root == "/") return directory.substr(1);
  if (directory.size() > root.size() && directory.compare(0, root.size(), root) == 0 &&
      directory[root.size()] == '/') {
    return directory.substr(root.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<HostServices> HostServices::create(HostOptions options, std::string& errorLine) {
  if (!options.environment) {
    options.environment = [](const char* name) -> const char* { return std::getenv(name); };
  }
  std::string workingDirectory = options.workingDirectory.empty()
                                     ? currentWorkingDirectory()
                                     : canonicalPath(options.workingDirectory);

  std::vector<DriveMapping> mappings;
  if (const char* text = options.environment("KESTANDRIVES")) {
    if (!parseDriveMappings(text, workingDirectory, mappings, errorLine)) return nullptr;
  }
  // A later entry for a letter wins.
  std::array<const DriveMapping*, 26> chosen{};
  for (const DriveMapping& mapping : mappings) chosen[mapping.letter - 'A'] = &mapping;

  bool terminal = ::isatty(options.outputFd) == 1;
  std::unique_ptr<HostServices> services(new HostServices(std::move(options), terminal));
  for (const DriveMapping* mapping : chosen) {
    if (mapping == nullptr) continue;
    switch (mapping->kind) {
      case DriveMapping::Kind::Directory:
        services->mapDirectory(mapping->letter, mapping->path, workingDirectory);
        break;
      case DriveMapping::Kind::Image:
        if (services->options_.openImage) {
          std::string error;
          services->drives_[mapping->letter - 'A'].backend =
              services->options_.openImage(mapping->path, mapping->partition, error);
        }
        break;
      case DriveMapping::Kind::Unusable:
        break;
    }
  }
  if (chosen['C' - 'A'] == nullptr) services->mapWorkingVolume(workingDirectory);
  return services;
}

HostServices::HostServices(HostOptions options, bool outputIsTerminal)
    : options_(std::move(options)),
      outputIsTerminal_(outputIsTerminal),
      output_(options_.outputFd, outputIsTerminal,
              chooseUtf8Output(options_.environment, outputIsTerminal)) {}

HostServices::~HostServices() {
  output_.flush();
}

void HostServices::mapDirectory(char letter, const std::string& path,
                                const std::string& workingDirectory) {
  std::string root = canonicalPath(path);
  if (root.empty()) return;
  std::unique_ptr<HostDrive> drive = HostDrive::open(root);
  if (drive == nullptr) return;
  std::string current = "\\";
  if (std::optional<std::string> inside = pathInside(workingDirectory, root)) {
    if (std::optional<std::string> dosPath = drive->dosPathOf(*inside)) current = *dosPath;
  }
  Drive& slot = drives_[letter - 'A'];
  slot.backend = std::move(drive);
  slot.currentDirectory = current;
}

void HostServices::mapWorkingVolume(const std::string& workingDirectory) {
  if (workingDirectory.empty()) return;
  mapDirectory('C', mountRootOf(workingDirectory), workingDirectory);
}

HostServices::Drive* HostServices::driveOf(char letter) {
  letter = foldUpper(letter);
  if (letter < 'A' || letter > 'Z') return nullptr;
  Drive& drive = drives_[letter - 'A'];
  return drive.backend ? &drive : nullptr;
}

DriveBackend* HostServices::backendOf(char letter) const {
  letter = foldUpper(letter);
  if (letter < 'A' || letter > 'Z') return nullptr;
  return drives_[letter - 'A'].backend.get();
}

char* HostServices::makeFullPath(char* out, const char* fileSpec, std::size_t size) {
  return router_.makeFullPath(out, fileSpec, size);
}

int HostServices::findFirst(const char* fileSpec, std::uint8_t mask, FoundEntry& entry) {
  return router_.findFirst(fileSpec, mask, entry);
}

int HostServices::findNext(FoundEntry& entry) {
  return router_.findNext(entry);
}

int HostServices::getDiskFree(int drive, DiskSpace& space) {
  return router_.getDiskFree(drive, space);
}

PathKind HostServices::fileStatus(const char* path) {
  return router_.fileStatus(path);
}

int HostServices::readKey() {
  output_.flush();
  return readTerminalKey(options_.terminalPath.c_str());
}

const char* HostServices::getEnvironment(const char* name) {
  if (name == nullptr) return nullptr;
  auto found = environmentCopies_.find(name);
  if (found == environmentCopies_.end()) {
    // A copy, so that the text stays valid whatever later happens to the environment.
    const char* value = options_.environment(name);
    std::optional<std::string> copy;
    if (value != nullptr) copy = value;
    found = environmentCopies_.emplace(name, std::move(copy)).first;
  }
  return found->second ? found->second->c_str() : nullptr;
}

std::int64_t HostServices::currentTime() {
  return static_cast<std::int64_t>(std::time(nullptr));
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

void* HostServices::allocateBlock(std::size_t size) {
  return std::malloc(size == 0 ? 1 : size);
}

void HostServices::releaseBlock(void* block) {
  std::free(block);
}

void HostServices::exitProgram(int status) {
  output_.flush();
  restoreTerminal();
  std::exit(status);
}

void HostServices::writeLine(const char* text) {
  if (text != nullptr) {
    for (const char* p = text; *p != '\0'; ++p) output_.put(*p);
  }
  output_.put('\n');
}

void HostServices::writeDiagnostic(const char* text) {
  output_.flush();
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
  options.environment = std::move(environment);
  options.openImage = std::move(openImage);
  return HostServices::create(std::move(options), errorLine);
}

}  // namespace kestan
