#include "report/paged_report.h"

#include "report/report_line.h"
#include "report/volume_summary.h"

namespace kestan {

void PagedReport::directoryLine(const DirectoryLine& line) {
  printReportLine(dos_, line.displayText, line.totals);
}

void PagedReport::areaEnd(const AreaEnd& end) {
  printVolumeSummary(dos_, end);
}

void PagedReport::unresolvedPath(const char* pathSpec) {
  writeUnresolvedPath(dos_, pathSpec);
}

}  // namespace kestan
