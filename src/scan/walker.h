// The directory walker: one area scanned recursively, its lines handed to a sink.
#pragma once

#include <cstdint>

#include "model/dir_totals.h"
#include "model/walk_sink.h"
#include "platform/directory_summary.h"
#include "platform/dos_services.h"

namespace kestan {

// What every walk of a run shares: the services, the sink its lines go to, the count of what
// the walks had to leave out (a path that cannot be resolved, a directory that does not exist,
// vanished or cannot be read, an area without a wildcard that matched nothing), each of which
// also gets one line on standard error that names it, and the count of entries the walks met
// that match their areas' patterns.
struct WalkContext {
  WalkContext(DosServices& dos, WalkSink& sink) : dos(dos), sink(sink) {}

  DosServices& dos;
  WalkSink& sink;
  std::int64_t leftOut = 0;
  std::int64_t matched = 0;
  // The summary of the directory being counted, its room kept from one directory to the next.
  DirectorySummary summary;
  // The selection the summaries of the area being walked are asked with: made from the
  // settings once per area (with its mask and cluster size), not once per directory.
  FileSelection selection;
  bool selectionMade = false;
};

// Scans one area (a directory, or a path whose last part is a file-name pattern): counts the
// selected files of each directory into record, walks the subdirectories in sorted order with
// a tree prefix two characters longer per level, rolls their totals up as the report mode
// demands and hands each directory's lines to sink: with report lines, an early line before
// the subdirectories and a closing line after them; with selected directories, each one after
// those of its subdirectories. An empty treePrefix marks the top level of an area, which also
// queries the drive and ends with sink.areaEnd. The call may change the last two characters
// of treePrefix. An area that cannot be resolved goes to sink.unresolvedPath and leaves
// record untouched. A directory whose contents were not read (it could not be resolved,
// listed or entered, it vanished, or it is another file system's mount point) is never handed
// on as a selected directory and adds nothing to its parent's totals; its report lines show
// no figures of its own and say so (DirectoryLine::unread, DirectoryLine::mountPoint). Only a
// mount point is left unread without a line on standard error. A directory searched for every
// name ("*.*"), for a sink that takes no single file, is asked of the drive as one summary
// (DosServices::summariseDirectory) where the drive can give it, with the same selection the
// search would be counted with; elsewhere the walk searches it entry by entry.
void scanArea(WalkContext& walk, const char* areaSpec, char* treePrefix, DirTotals& record);

}  // namespace kestan
