// The closing lines of an area: nothing reported, free space, unaccounted or overcommitted.
#pragma once

#include "model/dir_totals.h"
#include "platform/dos_services.h"

namespace kestan {

// Writes the summary lines of a top-level walk. space is the drive's answer to the
// free-space query, or nullptr when the query failed: then neither the free space nor a
// difference can be known, and no line claims one.
void printVolumeSummary(DosServices& dos, const DirTotals& record, const char* displayText,
                        const char* fullPath, const PathParts& parts, const DiskSpace* space);

}  // namespace kestan
