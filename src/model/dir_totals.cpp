#include "model/dir_totals.h"

#include <cstdint>

#include "platform/directory_summary.h"

namespace kestan {

namespace {

// a + b for figures that are never negative: held at INT64_MAX instead of wrapping, and a
// negative term (which no count or size should be) taken as 0.
std::int64_t addSaturated(std::int64_t a, std::int64_t b) {
  a = a < 0 ? 0 : a;
  b = b < 0 ? 0 : b;
  // Two terms that are not negative can only overflow upwards.
  std::int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
}

}  // namespace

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
  // One rounding for the walk and for the drives that sum a directory themselves.
  return clusterRoundedBytes(bytes, clusterBytes);
}

void addSubdirTotals(DirTotals& parent, const DirTotals& child) {
  parent.reportFlags |= reportAddedSubdirs;
  parent.fileCount = addSaturated(parent.fileCount, child.fileCount);
  parent.totalBytes = addSaturated(parent.totalBytes, child.totalBytes);
  parent.allocatedBytes = addSaturated(parent.allocatedBytes, child.allocatedBytes);
  parent.bigCount = addSaturated(parent.bigCount, child.bigCount);
  parent.hiddenCount = addSaturated(parent.hiddenCount, child.hiddenCount);
  parent.readOnlyCount = addSaturated(parent.readOnlyCount, child.readOnlyCount);
  parent.systemCount = addSaturated(parent.systemCount, child.systemCount);
  parent.archiveCount = addSaturated(parent.archiveCount, child.archiveCount);
  parent.executableCount = addSaturated(parent.executableCount, child.executableCount);
  if (child.latestDate > parent.latestDate) parent.latestDate = child.latestDate;
}

}  // namespace kestan
