#include "model/dir_totals.h"

namespace kestan {

void clearTotals(DirTotals& totals) {
  totals.fileCount = 0;
  totals.totalBytes = 0;
  totals.allocatedBytes = 0;
  totals.hiddenCount = 0;
  totals.executableCount = 0;
  totals.readOnlyCount = 0;
  totals.systemCount = 0;
  totals.bigCount = 0;
  totals.archiveCount = 0;
  totals.latestDate = 0;
}

std::int64_t roundToClusters(std::int64_t bytes, std::int64_t clusterBytes) {
  if (clusterBytes < 1) clusterBytes = 1;
  return ((bytes - 1) / clusterBytes + 1) * clusterBytes;
}

void addSubdirTotals(DirTotals& parent, const DirTotals& child) {
  parent.reportFlags |= reportAddedSubdirs;
  parent.fileCount += child.fileCount;
  parent.totalBytes += child.totalBytes;
  parent.allocatedBytes += child.allocatedBytes;
  parent.bigCount += child.bigCount;
  parent.hiddenCount += child.hiddenCount;
  parent.readOnlyCount += child.readOnlyCount;
  parent.systemCount += child.systemCount;
  parent.archiveCount += child.archiveCount;
  parent.executableCount += child.executableCount;
  if (child.latestDate > parent.latestDate) parent.latestDate = child.latestDate;
}

}  // namespace kestan
