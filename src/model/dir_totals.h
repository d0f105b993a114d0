// The totals of one directory, and the tree state the walker and the report line share.
#pragma once

#include <cstdint>

#include "dates/dos_date.h"

namespace kestan {

// reportFlags bits.
inline constexpr std::uint8_t reportPrinted = 1;
inline constexpr std::uint8_t reportAddedSubdirs = 2;
inline constexpr std::uint8_t reportSelected = 4;

struct DirTotals {
  // The nine counts and sizes.
  std::int64_t fileCount = 0;
  std::int64_t totalBytes = 0;
  std::int64_t allocatedBytes = 0;
  std::int64_t hiddenCount = 0;
  std::int64_t executableCount = 0;
  std::int64_t readOnlyCount = 0;
  std::int64_t systemCount = 0;
  std::int64_t bigCount = 0;
  std::int64_t archiveCount = 0;

  std::int64_t clusterBytes = 0;  // bytes per allocation cluster of the volume
  DosDate latestDate = 0;         // largest date of any selected file; 0 when none
  std::uint8_t reportFlags = 0;
  std::uint8_t isLastChild = 0;
  std::uint8_t hasSubdirs = 0;
};

// Sets the nine counts and sizes and latestDate to 0; the rest stays.
void clearTotals(DirTotals& totals);

// bytes rounded up to whole clusters; 0 bytes give one whole cluster. A cluster size below 1
// is taken as 1, so that no division by 0 can happen.
std::int64_t roundToClusters(std::int64_t bytes, std::int64_t clusterBytes);

// Adds the child's counts and sizes into the parent, keeps the later date, and marks the
// parent as having added subdirectories.
void addSubdirTotals(DirTotals& parent, const DirTotals& child);

}  // namespace kestan
