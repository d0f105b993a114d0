#include "report/volume_summary.h"

#include "model/number_text.h"
#include "model/settings.h"
#include "model/text_out.h"
#include "report/pager.h"

namespace kestan {

namespace {

// Every summary line starts one blank short of the report's margin.
void beginSummaryLine(DosServices& dos) {
  startLine(dos);
  writeSpaces(dos, settings.leftMargin - 1);
}

}  // namespace

void printVolumeSummary(DosServices& dos, const AreaEnd& end) {
  const DirTotals& record = end.totals;
  const DiskSpace* space = end.space;
  if (record.reportFlags == 0) {
    beginSummaryLine(dos);
    writeText(dos, "Nothing to report for ");
    writeText(dos, end.displayText);
    dos.writeChar('\n');
  }
  if (space == nullptr) return;

  beginSummaryLine(dos);
  if (space->freeClusters == 0) {
    writeText(dos, "         0");
  } else {
    printNumber(dos, static_cast<std::int64_t>(space->freeClusters) * record.clusterBytes, 10);
  }
  writeText(dos, " bytes available on ");
  dos.writeChar(end.fullPath[0]);
  dos.writeChar('\n');

  if (!space->totalClustersKnown || !end.coversWholeVolume) return;
  std::int64_t usedClusters = static_cast<std::int64_t>(space->totalClusters) -
                              static_cast<std::int64_t>(space->freeClusters);
  std::int64_t difference = usedClusters * record.clusterBytes - record.allocatedBytes;
  if (difference > 0) {
    beginSummaryLine(dos);
    printNumber(dos, difference, 10);
    writeText(dos, " bytes unaccounted for -- overallocated subdirectories, lost chains\n");
    dos.writeLine("            or files open by another process");
  } else if (difference < 0) {
    beginSummaryLine(dos);
    printNumber(dos, -difference, 10);
    writeText(dos, " bytes overcommitted -- crosslinked files or directory errors\n");
  }
}

}  // namespace kestan
