// JSON lines as a walk's sink: one object per line for every directory line the report would
// show, in the report's order, then one for the volume summary of each area. Never cut, never
// paged; what is not a record (a path that cannot be resolved) is only said on standard error.
//
// A directory's record:
//   {"type":"directory","dos_path":"C:\\UTIL","pattern":"*.*","depth":1,"line":"own",
//    "files":3,"executable":0,"big":0,"archive":3,"hidden":0,"system":0,"read_only":0,
//    "bytes":300,"allocated_bytes":6144,"latest":"1992-03-05"}
// Where the drive keeps them (host drives and FAT images, in either view) "long_name" (the
// directory's name as stored, "" for a root) and "host_path" (null on a drive without host
// paths, such as a FAT image) follow "pattern".
// "line" is "own" for a line with the directory's own files, "subs" for one that carries its
// subdirectories' totals too (the report's " & subs"); "latest" is null when no file counted
// or the date is not a calendar date.
// The summary of an area:
//   {"type":"summary","area":"C:\\*.*","drive":"C","nothing_to_report":false,
//    "free_bytes":2048000,"cluster_bytes":2048,"unaccounted_bytes":20480,
//    "overcommitted_bytes":0}
// free_bytes is null when the drive could not be asked; unaccounted_bytes and
// overcommitted_bytes are null unless the walk covered the whole volume of known size.
#pragma once

#include <string>

#include "model/walk_sink.h"
#include "platform/dos_services.h"

namespace kestan {

class JsonLines final : public WalkSink {
 public:
  explicit JsonLines(DosServices& dos) : dos_(dos) {}

  Style style() const override { return Style::ReportLines; }
  void directoryLine(const DirectoryLine& line) override;
  void selectedDirectory(const DirectoryLine&) override {}
  void areaEnd(const AreaEnd& end) override;
  void unresolvedPath(const char* pathSpec) override;

 private:
  DosServices& dos_;
  std::string record_;  // reused from one record to the next
};

// The record of one directory line and of one area's end, without a newline.
void formatDirectoryRecord(std::string& out, const DirectoryLine& line);
void formatSummaryRecord(std::string& out, const AreaEnd& end);

}  // namespace kestan
