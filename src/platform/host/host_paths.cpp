#include "platform/host/host_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/common/command_tail.h"
#include "platform/host/host_drive.h"
#include "platform/host/host_services.h"
#include "platform/printable.h"

namespace kestan {

namespace {

std::string canonical(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string result(resolved);
  std::free(resolved);
  return result;
}

bool hasDriveLetter(const std::string& argument) {
  return argument.size() >= 2 && argument[1] == ':' &&
         ((argument[0] >= 'A' && argument[0] <= 'Z') || (argument[0] >= 'a' && argument[0] <= 'z'));
}

// "-O" or "/O", after any number of S switches: the argument carries a command template.
bool carriesTemplate(const std::string& argument) {
  std::size_t position = 1;
  while (position < argument.size() && (argument[position] == 'S' || argument[position] == 's')) {
    ++position;
  }
  return position < argument.size() && (argument[position] == 'O' || argument[position] == 'o');
}

// A host path that names nothing, and why.
HostPathArgument namingNothing(int error) {
  HostPathArgument named;
  named.error = error != 0 ? error : ENOENT;
  return named;
}

// A last component that a DOS area can take as its pattern.
bool isDosPattern(const std::string& leaf) {
  return !leaf.empty() && leaf.find_first_of("*?") != std::string::npos &&
         leaf.find_first_of(" ,\\") == std::string::npos;
}

}  // namespace

std::optional<std::string> pathInsideRoot(const std::string& directory, const std::string& root) {
  if (directory.empty() || root.empty()) return std::nullopt;
  if (directory == root) return std::string();
  if (root == "/") return directory.substr(1);
  if (directory.size() > root.size() && directory.compare(0, root.size(), root) == 0 &&
      directory[root.size()] == '/') {
    return directory.substr(root.size() + 1);
  }
  return std::nullopt;
}

std::optional<HostPathArgument> hostPathArgument(const std::string& argument,
                                                 const std::string& workingDirectory) {
  if (argument.empty() || argument[0] == '-' || hasDriveLetter(argument)) return std::nullopt;
  if (argument[0] != '/' && workingDirectory.empty()) return std::nullopt;
  const std::string absolute = argument[0] == '/' ? argument : workingDirectory + "/" + argument;
  HostPathArgument named;
  struct stat status {};
  const bool exists = ::stat(absolute.c_str(), &status) == 0;
  const int statError = exists ? 0 : errno;
  if (exists) {
    const std::string target = canonical(absolute);
    if (target.empty()) return std::nullopt;
    if (S_ISDIR(status.st_mode)) {
      named.directory = target;
      return named;
    }
    const std::size_t cut = target.rfind('/');
    named.directory = cut == 0 ? std::string("/") : target.substr(0, cut);
    named.leaf = target.substr(cut + 1);
    return named;
  }
  // Nothing of that name: a host path only with a "/" after its first character, and not text
  // of a command template.
  const std::size_t cut = argument.rfind('/');
  if (cut == std::string::npos || cut == 0) return std::nullopt;
  if (argument.find('"') != std::string::npos) return std::nullopt;
  if (argument[0] == '/' && carriesTemplate(argument)) return std::nullopt;
  // A pattern in the last component of a path whose directory exists.
  if (!isDosPattern(argument.substr(cut + 1))) return namingNothing(statError);
  const std::string directoryPart = absolute.substr(0, absolute.rfind('/'));
  const std::string directory = directoryPart.empty() ? std::string("/") : directoryPart;
  struct stat directoryStatus {};
  if (::stat(directory.c_str(), &directoryStatus) != 0) return namingNothing(errno);
  if (!S_ISDIR(directoryStatus.st_mode)) return namingNothing(ENOTDIR);
  named.directory = canonical(directory);
  if (named.directory.empty()) return namingNothing(errno);
  named.leaf = argument.substr(cut + 1);
  named.leafIsPattern = true;
  return named;
}

std::optional<std::string> HostServices::dosAreaOn(char letter, const HostPathArgument& named) {
  auto* drive = dynamic_cast<HostDrive*>(slot(letter).backend.get());
  if (drive == nullptr) return std::nullopt;
  std::optional<std::string> relative = pathInsideRoot(named.directory, hostRoots_[letter - 'A']);
  if (!relative) return std::nullopt;
  std::optional<std::string> directory = drive->dosPathOf(*relative);
  if (!directory) return std::nullopt;
  std::string area = std::string(1, letter) + ':' + *directory;
  if (named.leaf.empty()) return area;
  std::optional<std::string> leaf =
      named.leafIsPattern ? named.leaf : drive->dosNameOf(*relative, named.leaf);
  if (!leaf) return std::nullopt;
  if (area.back() != '\\') area += '\\';
  return area + *leaf;
}

std::optional<std::string> HostServices::dosAreaOf(const HostPathArgument& named) {
  // The drive whose root lies deepest above the path, of those that reach it: a KESTANDRIVES
  // directory, the working directory's volume, a volume mapped for an earlier argument.
  std::string tried;
  while (true) {
    char best = 0;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      const std::string& root = hostRoots_[letter - 'A'];
      if (root.empty() || tried.find(letter) != std::string::npos) continue;
      if (!pathInsideRoot(named.directory, root)) continue;
      if (best == 0 || root.size() > hostRoots_[best - 'A'].size()) best = letter;
    }
    if (best == 0) break;
    if (std::optional<std::string> area = dosAreaOn(best, named)) return area;
    tried += best;
  }
  // Another volume: the first free letter from D: on, mapped on its mount point as a
  // KESTANDRIVES entry would be.
  const std::string mountPoint = mountRootOf(named.directory);
  for (const std::string& root : hostRoots_) {
    if (root == mountPoint) return std::nullopt;  // its drive could not reach the path
  }
  for (char letter = 'D'; letter <= 'Z'; ++letter) {
    if (slot(letter).mapped || slot(letter).backend) continue;
    mapDirectory(letter, mountPoint);
    slot(letter).mapped = true;
    if (!slot(letter).backend) return std::nullopt;
    return dosAreaOn(letter, named);
  }
  return std::nullopt;
}

std::string HostServices::commandTailFrom(const std::vector<std::string>& arguments) {
  std::vector<std::string> translated;
  translated.reserve(arguments.size());
  for (const std::string& argument : arguments) {
    std::optional<HostPathArgument> named = hostPathArgument(argument, workingDirectory_);
    if (named && named->error != 0) {
      // Named on standard error and left out; the run walks the other areas and ends with 1.
      const std::string line =
          "kestan: " + printable(argument.c_str()) + ": " + std::strerror(named->error);
      writeDiagnostic(line.c_str());
      ++argumentsNamingNothing_;
      continue;
    }
    std::optional<std::string> area;
    if (named) area = dosAreaOf(*named);
    // An area longer than a DOS path could not be taken: the argument then stays as typed.
    const bool usable = area && area->size() <= maxPathLength;
    translated.push_back(usable ? *area : argument);
  }
  return buildCommandTail(translated);
}

}  // namespace kestan
