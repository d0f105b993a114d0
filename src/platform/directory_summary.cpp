#include "platform/directory_summary.h"

#include <cstring>

#include "platform/dos_path.h"

namespace kestan {

namespace {

bool holdsDriveOrDirectory(const char* pattern) {
  if (pattern[0] != '\0' && pattern[1] == ':') return true;
  return std::strpbrk(pattern, "\\/") != nullptr;
}

}  // namespace

bool matchesExclusion(const char* name, const char* pattern) {
  if (pattern[0] == '\0' || holdsDriveOrDirectory(pattern)) return false;
  while (*pattern != '\0' && *name == *pattern) {
    ++name;
    ++pattern;
  }
  if (*pattern == '*') {
    // The rest of the base name.
    while (*name != '\0' && *name != '.') ++name;
    ++pattern;
    if (*pattern != '.' && *pattern != '\0') return false;
    if (*pattern == '.' && *name != '.') return false;
  }
  while (*pattern != '\0' && *name == *pattern) {
    ++name;
    ++pattern;
  }
  if (*name == '\0') {
    // A shorter name is not a match for the longer pattern, unless only a "*" is left of it.
    return *pattern == '\0' || (pattern[0] == '*' && pattern[1] == '\0');
  }
  return *pattern == '*';
}

bool isExcludedBy(const FileSelection& selection, const char* name) {
  for (const std::string& pattern : selection.excludes) {
    if (matchesExclusion(name, pattern.c_str())) return true;
  }
  return false;
}

bool exclusionsSeeExtensionsOnly(const FileSelection& selection) {
  for (const std::string& pattern : selection.excludes) {
    // Before the first "*" a pattern compares a name's first characters, which are an
    // alias's base and number.
    if (!pattern.empty() && pattern[0] != '*' && !holdsDriveOrDirectory(pattern.c_str()))
      return false;
  }
  return true;
}

std::int64_t clusterRoundedBytes(std::int64_t bytes, std::int64_t clusterBytes) {
  if (clusterBytes < 1) clusterBytes = 1;
  if (bytes <= 0) return clusterBytes;
  if ((clusterBytes & (clusterBytes - 1)) == 0) {
    // Cluster sizes are powers of two: a mask instead of two divisions, for every file.
    const std::int64_t rounded = ((bytes - 1) | (clusterBytes - 1));
    return rounded == INT64_MAX ? INT64_MAX : rounded + 1;
  }
  const std::int64_t clusters = (bytes - 1) / clusterBytes + 1;
  // Beyond INT64_MAX bytes the figure is held there.
  if (clusters > INT64_MAX / clusterBytes) return INT64_MAX;
  return clusters * clusterBytes;
}

bool hasProgramExtension(const char* name) {
  // The first dot, then exactly three letters: EXE, COM or BAT (every file is asked).
  // A DOS name is short: looked through here rather than by a call.
  const char* extension = name;
  while (*extension != '\0' && *extension != '.') ++extension;
  if (*extension == '\0' || extension[1] == '\0' || extension[2] == '\0' || extension[3] == '\0' ||
      extension[4] != '\0') {
    return false;
  }
  const char* e = extension + 1;
  switch (e[0]) {
    case 'E':
      return e[1] == 'X' && e[2] == 'E';
    case 'C':
      return e[1] == 'O' && e[2] == 'M';
    case 'B':
      return e[1] == 'A' && e[2] == 'T';
    default:
      return false;
  }
}

void summariseEntry(const FileSelection& selection, const FoundEntry& entry,
                    DirectorySummary& summary) {
  ++summary.entries;
  if (entry.attributes & attrDirectory) {
    if (isDotName(entry.name)) return;
    ++summary.named;
    std::array<char, nameSlotSize>& name = summary.subdirectories.emplace_back();
    std::memcpy(name.data(), entry.name, nameSlotSize);
    name[nameSlotSize - 1] = '\0';
    return;
  }
  ++summary.named;
  if (selectsFile(selection, entry)) {
    countSelectedFile(summary.sums, entry, selection.clusterBytes, selection.bigFileBytes,
                      selection.driveSaysExecutable);
  }
}

}  // namespace kestan
