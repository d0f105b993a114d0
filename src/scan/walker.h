// The directory walker: one area scanned recursively, reported or turned into commands.
#pragma once

#include "model/dir_totals.h"
#include "platform/dos_services.h"

namespace kestan {

// Scans one area (a directory, or a path whose last part is a file-name pattern): counts the
// selected files of each directory into record, walks the subdirectories in sorted order with
// a tree prefix two characters longer per level, rolls their totals up as the report mode
// demands and prints each directory's report lines, or in command mode its command line,
// after those of its subdirectories. An empty treePrefix marks the top level of an area,
// which also queries the drive and ends with the volume summary. The call may change the
// last two characters of treePrefix. An area that cannot be resolved writes its text and
// "Invalid file specification" and leaves record untouched.
void scanArea(DosServices& dos, const char* areaSpec, char* treePrefix, DirTotals& record);

}  // namespace kestan
