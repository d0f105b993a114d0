/*
 * Holds the drive slots and answers the shared DOS services from them. mapDrives fills the slots,
 * and the router reaches them through two callbacks that end in driveOf and currentDirectoryOf, so
 * a derived class can change what a letter means by overriding those. Most drive calls pass
 * straight to the router. makeFullPath may leave a drive's own reason in failure_, which
 * failureReason prefers to the router's until the next path, search or summary call clears it.
 */
#include "platform/common/services_base.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <utility>
#include <vector>

#include "platform/common/drive_mappings.h"
#include "platform/common/listing_drive.h"
#include "platform/dos_path.h"

namespace kestan {

namespace {

bool isDriveLetter(char letter) {
  return letter >= 'A' && letter <= 'Z';
}

}  // namespace

// The router's callbacks hold this, so they are tied to this one object, which cannot be copied.
ServicesBase::ServicesBase(std::string commandTail, EnvironmentLookup environment,
                           ImageOpener openImage)
    : commandTail_(std::move(commandTail)),
      environment_(std::move(environment)),
      openImage_(std::move(openImage)),
      router_([this](char letter) { return backendOf(letter); },
              [this](char letter) -> const char* {
                // Folding and the range check come first because the slot is indexed by letter -
                // 'A' without a bounds check.
                letter = foldUpper(letter);
                return isDriveLetter(letter) ? currentDirectoryOf(letter) : nullptr;
              }) {
  // Calling an empty std::function throws, so the fallback lets getEnvironment call environment_
  // without a test.
  if (!environment_) {
    environment_ = [](const char* name) -> const char* { return std::getenv(name); };
  }
}

bool ServicesBase::mapDrives(const std::string& text, const std::string& baseDirectory,
                             std::string& errorLine) {
  std::vector<DriveMapping> mappings;
  // A malformed text returns before any slot is touched.
  if (!parseDriveMappings(text, baseDirectory, mappings, errorLine)) return false;
  // A later entry for a letter wins.
  std::array<const DriveMapping*, 26> chosen{};
  // The pointers lead into mappings, which must not grow after this. Choosing first means an image
  // that a later entry replaces is never opened.
  for (const DriveMapping& mapping : mappings) chosen[mapping.letter - 'A'] = &mapping;
  for (const DriveMapping* mapping : chosen) {
    if (mapping == nullptr) continue;
    // Set before the kind is looked at, so a letter counts as mapped even when its drive turns out
    // unusable.
    slot(mapping->letter).mapped = true;
    switch (mapping->kind) {
      case DriveMapping::Kind::Directory:
        mapDirectory(mapping->letter, mapping->path);
        break;
      case DriveMapping::Kind::Image:
        if (openImage_) {
          std::string error;
          slot(mapping->letter).backend = openImage_(mapping->path, mapping->partition, error);
          if (!slot(mapping->letter).backend) slot(mapping->letter).unusable = error;
        } else {
          slot(mapping->letter).unusable = mapping->path + ": images cannot be read here";
        }
        break;
      case DriveMapping::Kind::Unusable:
        slot(mapping->letter).unusable = mapping->path + ": neither a directory nor a regular file";
        break;
    }
  }
  return true;
}

ServicesBase::Drive* ServicesBase::driveOf(char letter) {
  Drive& drive = slot(letter);
  return drive.backend ? &drive : nullptr;
}

const char* ServicesBase::currentDirectoryOf(char letter) {
  Drive* drive = driveOf(letter);
  return drive == nullptr ? nullptr : drive->currentDirectory.c_str();
}

DriveBackend* ServicesBase::backendOf(char letter) {
  letter = foldUpper(letter);
  if (!isDriveLetter(letter)) return nullptr;
  Drive* drive = driveOf(letter);
  return drive == nullptr ? nullptr : drive->backend.get();
}

char* ServicesBase::makeFullPath(char* out, const char* fileSpec, std::size_t size) {
  failure_.clear();
  char* result = router_.makeFullPath(out, fileSpec, size);
  if (result == nullptr && fileSpec != nullptr) {
    // A letter KESTANDRIVES mapped to something unusable says why.
    const char letter =
        fileSpec[0] != '\0' && fileSpec[1] == ':' ? foldUpper(fileSpec[0]) : router_.currentDrive();
    // isDriveLetter must be tested first, since slot would index outside the array for other
    // characters.
    if (isDriveLetter(letter) && !slot(letter).unusable.empty() && driveOf(letter) == nullptr) {
      failure_ = std::string(1, letter) + ": is not usable: " + slot(letter).unusable;
    }
  }
  return result;
}

const char* ServicesBase::failureReason() {
  if (!failure_.empty()) return failure_.c_str();
  return router_.failureReason();
}

int ServicesBase::findFirst(const char* fileSpec, std::uint8_t mask, FoundEntry& entry) {
  failure_.clear();
  return router_.findFirst(fileSpec, mask, entry);
}

bool ServicesBase::summariseDirectory(const char* directoryPath, const FileSelection& selection,
                                      DirectorySummary& summary) {
  failure_.clear();
  return router_.summariseDirectory(directoryPath, selection, summary);
}

int ServicesBase::findNext(FoundEntry& entry) {
  return router_.findNext(entry);
}

int ServicesBase::getDiskFree(int drive, DiskSpace& space) {
  return router_.getDiskFree(drive, space);
}

PathKind ServicesBase::fileStatus(const char* path) {
  return router_.fileStatus(path);
}

bool ServicesBase::nativeNamesOf(const char* directoryPath, NativeNames& names) {
  return router_.nativeNamesOf(directoryPath, names);
}

// The first answer for a name is kept, a missing variable included (as an empty optional), so
// later calls repeat it. Map nodes do not move when others are added, so pointers handed out
// earlier stay valid.
const char* ServicesBase::getEnvironment(const char* name) {
  if (name == nullptr) return nullptr;
  auto found = environmentCopies_.find(name);
  if (found == environmentCopies_.end()) {
    // A copy, so that the text stays valid whatever later happens to the environment.
    const char* value = environment_(name);
    std::optional<std::string> copy;
    if (value != nullptr) copy = value;
    found = environmentCopies_.emplace(name, std::move(copy)).first;
  }
  return found->second ? found->second->c_str() : nullptr;
}

// Hands each line over without its line ending. A callback that returns false ends the reading
// early, which still counts as success.
bool ServicesBase::readTextLines(const char* path,
                                 const std::function<bool(std::string_view)>& line,
                                 std::string& reason) {
  // Cleared so that an error left by an earlier call is not reported as the reason here.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    reason = errno != 0 ? std::strerror(errno) : "cannot be opened";
    return false;
  }
  std::string text;
  while (std::getline(in, text)) {
    // Binary mode leaves the carriage return of a CR LF ending in the text.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (!line(text)) return true;
  }
  // Reaching the end of the file is the normal way out of the loop; any other stop is a read
  // failure.
  if (in.bad() || !in.eof()) {
    reason = errno != 0 ? std::strerror(errno) : "cannot be read";
    return false;
  }
  return true;
}

std::int64_t ServicesBase::currentTime() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

void* ServicesBase::allocateBlock(std::size_t size) {
  // malloc(0) may return nullptr, which a caller could not tell from running out of memory.
  return std::malloc(size == 0 ? 1 : size);
}

void ServicesBase::releaseBlock(void* block) {
  std::free(block);
}

// A null text gives an empty line.
void ServicesBase::writeLine(const char* text) {
  if (text != nullptr) {
    for (const char* p = text; *p != '\0'; ++p) writeChar(*p);
  }
  writeChar('\n');
}

// Goes to the slots directly, not through driveOf, which may be overridden. The wait is granted to
// each listing drive in turn, so the total can be several times as long.
bool ServicesBase::stopEveryReadAhead(std::chrono::milliseconds wait) {
  bool ended = true;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    DriveBackend* drive = slot(letter).backend.get();
    if (drive == nullptr) continue;
    if (auto* listing = dynamic_cast<ListingDrive*>(drive)) {
      // One drive that fails to end does not keep the others from being stopped.
      if (!listing->abandonReadAhead(wait)) ended = false;
    } else {
      drive->stopReadAhead();
    }
  }
  return ended;
}

bool readThreadsSetting(const EnvironmentLookup& environment, unsigned processors,
                        unsigned& helpers, std::string& errorLine) {
  // 4 processors give 3 helpers, 15 give 8, and 0 or 1 give none. This default stays in helpers
  // when the setting is absent, empty or rejected.
  helpers = processors <= 1 ? 0 : std::min(processors, 9u) - 1;
  const char* text = environment ? environment("KESTANTHREADS") : nullptr;
  if (text == nullptr || text[0] == '\0') return true;
  unsigned threads = 0;
  // Stopping once the value passes 64 keeps it from overflowing: it can reach 649 at most, however
  // many digits follow.
  for (const char* p = text; *p != '\0' && threads <= 64; ++p) {
    if (*p < '0' || *p > '9') {
      // Zero falls outside the range tested below, so "12x" is rejected as a whole and not read as
      // 12.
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
  // The walk itself is one of the threads: "8" gives 7 helpers, "1" gives none.
  helpers = threads - 1;
  return true;
}

}  // namespace kestan
