// File selection: whether a file found by the walker's main search counts, and counting it.
// The exclusion patterns and the criteria come from the process-wide settings.
#pragma once

#include <cstdint>

#include "model/dir_totals.h"
#include "platform/directory_summary.h"
#include "platform/dos_services.h"

namespace kestan {

// Whether name (a bare 8.3 name) matches one of the first excludeCount exclusion patterns
// (matchesExclusion).
bool isExcluded(const char* name);

// Whether the entry passes the archive, size and date criteria; every bound is inclusive.
bool meetsCriteria(const FoundEntry& entry);

// Adds one selected file to the record: its count, size, allocated size (whole clusters of
// record.clusterBytes; nothing for an empty file), the big, executable and attribute counts,
// and the latest date. A file is executable by its DOS extension (EXE, COM, BAT); in the
// native view by the drive's word (FoundEntry::executable) where the drive gives one.
void countFile(DirTotals& record, const FoundEntry& entry);

// The settings' selection as a drive sums a directory for it (DosServices::summariseDirectory):
// the same exclusions, criteria and counting as the three calls above, with the search mask
// and the cluster size of the walk.
FileSelection selectionOfSettings(std::uint8_t mask, std::int64_t clusterBytes);

}  // namespace kestan
