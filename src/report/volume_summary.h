// The closing lines of an area: nothing reported, free space, unaccounted or overcommitted.
#pragma once

#include "model/walk_sink.h"
#include "platform/dos_services.h"

namespace kestan {

// Writes the summary lines of a top-level walk. Without the drive's answer to the free-space
// query (end.space is nullptr) neither the free space nor a difference can be known, and no
// line claims one; the difference is shown only when the walk covered the whole volume.
void printVolumeSummary(DosServices& dos, const AreaEnd& end);

}  // namespace kestan
