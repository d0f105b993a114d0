#include "report/paged_report.h"

#include "model/settings.h"
#include "report/report_line.h"
#include "report/volume_summary.h"

namespace kestan {

PagedReport::PagedReport(DosServices& dos) : dos_(dos), charset_(dos) {
  useViewColumns();
}

void PagedReport::directoryLine(const DirectoryLine& line) {
  // In the native view, below the area, a stored name follows the tree prefix.
  const bool stored = settings.nativeView && line.nativeName != nullptr && line.depth > 0;
  printReportLine(dos_, charset_, line.displayText, line.totals, stored ? 2 * line.depth : -1,
                  line.before);
}

void PagedReport::areaEnd(const AreaEnd& end) {
  printVolumeSummary(dos_, end);
}

void PagedReport::unresolvedPath(const char* pathSpec) {
  writeUnresolvedPath(dos_, pathSpec);
}

}  // namespace kestan
