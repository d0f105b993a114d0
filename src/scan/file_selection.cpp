/*
 * Turns the process-wide settings into the rules that pick and count files, once per entry for the
 * walker's own search and once as a bundle for a drive that sums a directory itself.
 */
#include "scan/file_selection.h"

#include <cstdint>

#include "model/settings.h"

namespace kestan {

namespace {

FileCriteria criteriaOfSettings() {
  FileCriteria criteria;
  criteria.archiveOnly = settings.archiveOnly != 0;
  criteria.minSize = settings.minSize;
  criteria.maxSize = settings.maxSize;
  criteria.beforeDate = settings.beforeDate;
  criteria.sinceDate = settings.sinceDate;
  return criteria;
}

}  // namespace

bool isExcluded(const char* name) {
  // The second bound keeps the loop inside the table even if the count exceeds it.
  for (int k = 0; k < settings.excludeCount && k < maxExcludeSpecs; ++k) {
    if (matchesExclusion(name, settings.excludeSpecs[k])) return true;
  }
  return false;
}

bool meetsCriteria(const FoundEntry& entry) {
  return meetsCriteria(criteriaOfSettings(), entry);
}

void countFile(DirTotals& record, const FoundEntry& entry) {
  // The walker sets clusterBytes before counting; 1 leaves sizes unrounded.
  countSelectedFile(record, entry, record.clusterBytes, settings.bigFileBytes,
                    settings.nativeView != 0);
}

FileSelection selectionOfSettings(std::uint8_t mask, std::int64_t clusterBytes) {
  FileSelection selection;
  selection.mask = mask;
  // Must take the same patterns as isExcluded, or totals would depend on which search ran.
  for (int k = 0; k < settings.excludeCount && k < maxExcludeSpecs; ++k) {
    selection.excludes.emplace_back(settings.excludeSpecs[k]);
  }
  // A snapshot: the walker reuses it until the mask, cluster size or area changes.
  selection.criteria = criteriaOfSettings();
  selection.bigFileBytes = settings.bigFileBytes;
  selection.driveSaysExecutable = settings.nativeView != 0;
  selection.clusterBytes = clusterBytes;
  return selection;
}

}  // namespace kestan
