// The paged report as a walk's sink: each directory line as its report entry, each area closed
// by its volume summary.
#pragma once

#include "model/walk_sink.h"
#include "platform/dos_services.h"
#include "report/report_line.h"

namespace kestan {

class PagedReport final : public WalkSink {
 public:
  // Lays the report out in the view's default columns when the user gave none.
  explicit PagedReport(DosServices& dos);

  Style style() const override { return Style::ReportLines; }
  void directoryLine(const DirectoryLine& line) override;
  void selectedDirectory(const DirectoryLine&) override {}
  void areaEnd(const AreaEnd& end) override;
  void unresolvedPath(const char* pathSpec) override;

 private:
  DosServices& dos_;
  LineCharset charset_;  // the output's, learnt once for every line
};

}  // namespace kestan
