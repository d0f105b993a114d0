/*
 * Closes an area's output with up to three messages in a fixed order: nothing reported, free
 * space, then the difference, whose sign picks the wording. The figures come from volumeFigures,
 * and each unknown one ends the output early.
 */
#include "report/volume_summary.h"

#include <cstdint>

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
  // There is no return here, so an area with nothing to report still gets its free-space and
  // difference lines.
  if (record.reportFlags == 0) {
    beginSummaryLine(dos);
    writeText(dos, "Nothing to report for ");
    writeText(dos, end.displayText);
    dos.writeChar('\n');
  }
  const VolumeFigures figures = volumeFigures(end);
  if (!figures.spaceKnown) return;

  beginSummaryLine(dos);
  // The literal is ten characters wide, matching the field width given to printNumber.
  if (figures.freeBytes == 0) {
    writeText(dos, "         0");
  } else {
    printNumber(dos, figures.freeBytes, 10);
  }
  writeText(dos, " bytes available on ");
  dos.writeChar(end.fullPath[0]);
  dos.writeChar('\n');

  if (!figures.differenceKnown) return;
  if (figures.difference > 0) {
    beginSummaryLine(dos);
    printNumber(dos, figures.difference, 10);
    writeText(dos, " bytes unaccounted for -- overallocated subdirectories, lost chains\n");
    dos.writeLine("            or files open by another process");
  } else if (figures.difference < 0) {
    beginSummaryLine(dos);
    // Negating INT64_MIN would overflow, so it is shown as INT64_MAX, one byte less; -4096 prints
    // as 4096.
    printNumber(dos, figures.difference == INT64_MIN ? INT64_MAX : -figures.difference, 10);
    writeText(dos, " bytes overcommitted -- crosslinked files or directory errors\n");
  }
}

}  // namespace kestan
