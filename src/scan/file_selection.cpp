#include "scan/file_selection.h"

#include <cstdint>
#include <cstring>

#include "model/settings.h"

namespace kestan {

namespace {

// Adds a figure that is never negative to a total, holding the total at INT64_MAX instead of
// letting it wrap; a negative figure (which no size should be) adds nothing.
void addSaturated(std::int64_t& total, std::int64_t figure) {
  if (figure <= 0) return;
  total = total > INT64_MAX - figure ? INT64_MAX : total + figure;
}

bool holdsDriveOrDirectory(const char* pattern) {
  if (pattern[0] != '\0' && pattern[1] == ':') return true;
  return std::strpbrk(pattern, "\\/") != nullptr;
}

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

bool isExecutableExtension(const char* name) {
  // The first dot, then exactly three letters: EXE, COM or BAT (every file is asked).
  const char* extension = std::strchr(name, '.');
  if (extension == nullptr || extension[1] == '\0' || extension[2] == '\0' ||
      extension[3] == '\0' || extension[4] != '\0') {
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

}  // namespace

bool isExcluded(const char* name) {
  for (int k = 0; k < settings.excludeCount && k < maxExcludeSpecs; ++k) {
    if (matchesExclusion(name, settings.excludeSpecs[k])) return true;
  }
  return false;
}

bool meetsCriteria(const FoundEntry& entry) {
  if (settings.archiveOnly && (entry.attributes & attrArchive) == 0) return false;
  if (entry.size < settings.minSize) return false;
  if (entry.size > settings.maxSize) return false;
  if (entry.date > settings.beforeDate) return false;
  if (entry.date < settings.sinceDate) return false;
  return true;
}

void countFile(DirTotals& record, const FoundEntry& entry) {
  addSaturated(record.fileCount, 1);
  addSaturated(record.totalBytes, entry.size);
  if (entry.size > 0) {
    addSaturated(record.allocatedBytes, roundToClusters(entry.size, record.clusterBytes));
  }
  if (entry.size > settings.bigFileBytes) addSaturated(record.bigCount, 1);
  // In the native view the drive's word decides where it gives one (a host file with an
  // execute bit); elsewhere the DOS name's extension.
  const bool executable = settings.nativeView && entry.executable != -1
                              ? entry.executable != 0
                              : isExecutableExtension(entry.name);
  if (executable) addSaturated(record.executableCount, 1);
  if (entry.attributes & attrHidden) addSaturated(record.hiddenCount, 1);
  if (entry.attributes & attrReadOnly) addSaturated(record.readOnlyCount, 1);
  if (entry.attributes & attrSystem) addSaturated(record.systemCount, 1);
  if (entry.attributes & attrArchive) addSaturated(record.archiveCount, 1);
  if (entry.date > record.latestDate) record.latestDate = entry.date;
}

}  // namespace kestan
