// One area's tree as an export that interactive disk-usage browsers read (KESTANFORMAT=ncdu):
// a JSON array of the format's major and minor version (1, 2), an object naming the program,
// and the area's directory as nested arrays. A directory is an array whose first element is
// its own object, followed by an object for each file the selection counts and an array for
// each subdirectory; every object has "name", "asize" (the file's bytes) and "dsize" (the
// bytes it takes on the volume, as the report's "w/ohead" column reckons them: cluster
// rounding, and for a directory the space of its own entries). A directory whose contents were
// not read has "read_error":true; another file system's mount point has "excluded":"otherfs".
//
// Names are as the view shows them: DOS names (the area by its drive and path), or in the
// native view a directory's stored name (the area by its host path where it has one). The text
// is plain ASCII JSON, each element on a line of its own, so the export is valid whatever bytes
// the names hold and a cut stream ends on a whole element.
#pragma once

#include <cstdint>
#include <string>

#include "model/walk_sink.h"
#include "platform/dos_services.h"

namespace kestan {

class NcduExport final : public WalkSink {
 public:
  NcduExport(DosServices& dos, std::int64_t timestamp) : dos_(dos), timestamp_(timestamp) {}

  Style style() const override { return Style::ReportLines; }
  void directoryLine(const DirectoryLine&) override {}
  void selectedDirectory(const DirectoryLine&) override {}
  void areaEnd(const AreaEnd&) override {}
  void unresolvedPath(const char* pathSpec) override;

  Entries entries() const override { return Entries::DirectoriesAndFiles; }
  void countedFile(const FoundEntry& entry, std::int64_t allocatedBytes) override;
  void searchedDirectory(const SearchedDirectory& directory) override;
  void subdirectoriesWalked(const WalkedDirectory& directory) override;

  // Closes the export after the walk; an area that could not be walked leaves an empty array of
  // directories, which the readers take as an empty scan.
  void finish();

 private:
  DosServices& dos_;
  std::int64_t timestamp_;
  bool started_ = false;  // the opening line has been written
  std::string files_;     // the counted files of the directory being searched, one line each
  std::string line_;      // reused from one line to the next
  int depth_ = 0;         // directories open
};

}  // namespace kestan
