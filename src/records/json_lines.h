// JSON lines as a walk's sink: a header, then one object per line for every directory line
// the report would show, in the report's order, then one for the volume summary of each area.
// Never cut, never paged; what is not a record (a path that cannot be resolved) is only said
// on standard error.
//
// The header, once, first:
//   {"type":"header","format":1,"program":"kestan","version":"2.3","areas":["C:\\"],
//    "mode":"T","view":"dos"}
// "format" counts changes of the records' keys or meaning; "areas" are the areas as the run
// was given them (after host paths became DOS areas), "mode" the report mode letter, "view"
// "dos" or "native".
//
// A directory's record, with the same keys every time:
//   {"type":"directory","dos_path":"C:\\UTIL","pattern":"*.*","long_name":"Util",
//    "long_name_bytes":null,"host_path":"/home/me/Util","host_path_bytes":null,"depth":1,
//    "line":"own","mount_point":false,"unread":false,"files":3,"executable":0,"big":0,
//    "archive":3,"hidden":0,"system":0,"read_only":0,"bytes":300,"allocated_bytes":6144,
//    "latest":"1992-03-05"}
// "long_name" is the directory's name as the drive stores it ("" for a root) and "host_path"
// its host path; each is null where the drive keeps none (a FAT image has no host paths; a
// directory that vanished has neither). A name that is not well-formed UTF-8 is shown with each
// stray byte as its code page 437 character, and its "..._bytes" key then holds its exact
// bytes as lowercase hexadecimal pairs; for every other name that key is null and the string is
// the bytes. "mount_point" marks another file system's mount point, listed and not entered;
// "unread" a directory whose contents could not be read (its figures are not its files).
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
  // Writes the header record.
  explicit JsonLines(DosServices& dos);

  Style style() const override { return Style::ReportLines; }
  void directoryLine(const DirectoryLine& line) override;
  void selectedDirectory(const DirectoryLine&) override {}
  void areaEnd(const AreaEnd& end) override;
  void unresolvedPath(const char* pathSpec) override;

 private:
  void writeRecord();
  DosServices& dos_;
  std::string record_;  // reused from one record to the next
};

// The header record, the record of one directory line and of one area's end, without a newline.
void formatHeaderRecord(std::string& out);
void formatDirectoryRecord(std::string& out, const DirectoryLine& line);
void formatSummaryRecord(std::string& out, const AreaEnd& end);

}  // namespace kestan
