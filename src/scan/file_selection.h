// File selection: whether a file found by the walker's main search counts, and counting it.
// The exclusion patterns and the criteria come from the process-wide settings.
#pragma once

#include "model/dir_totals.h"
#include "platform/dos_services.h"

namespace kestan {

// Whether name (a bare 8.3 name) matches one of the first excludeCount exclusion patterns.
// Only "*" is special: followed by "." or at the end of the pattern it stands for the rest of
// the base name, met later (typically in the extension) for the rest of the name. A name that
// ends before the pattern matches only when all that is left of the pattern is one "*". A
// pattern that holds a drive or a directory, and an empty pattern, match nothing.
bool isExcluded(const char* name);

// Whether the entry passes the archive, size and date criteria; every bound is inclusive.
bool meetsCriteria(const FoundEntry& entry);

// Adds one selected file to the record: its count, size, allocated size (whole clusters of
// record.clusterBytes; nothing for an empty file), the big, executable and attribute counts,
// and the latest date. A file is executable by its DOS extension (EXE, COM, BAT); in the
// native view by the drive's word (FoundEntry::executable) where the drive gives one.
void countFile(DirTotals& record, const FoundEntry& entry);

}  // namespace kestan
