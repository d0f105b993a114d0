#include "report/volume_summary.h"

#include <cstring>

#include "model/number_text.h"
#include "model/settings.h"
#include "report/pager.h"

namespace kestan {

namespace {

void writeText(DosServices& dos, const char* text) {
  for (const char* p = text; *p != '\0'; ++p) dos.writeChar(*p);
}

// Every summary line starts one blank short of the report's margin.
void beginSummaryLine(DosServices& dos) {
  startLine(dos);
  for (int i = 1; i < settings.leftMargin; ++i) dos.writeChar(' ');
}

bool coversWholeVolume(const PathParts& parts) {
  return settings.excludeCount == 0 && std::strcmp(parts.directory, "\\") == 0 &&
         std::strcmp(parts.baseName, "*") == 0 && std::strcmp(parts.extension, ".*") == 0 &&
         settings.criteriaCount == 0 && settings.scanSubdirs != 0 &&
         std::strchr("A12T", settings.reportMode) != nullptr;
}

}  // namespace

void printVolumeSummary(DosServices& dos, const DirTotals& record, const char* displayText,
                        const char* fullPath, const PathParts& parts, const DiskSpace* space) {
  if (record.reportFlags == 0) {
    beginSummaryLine(dos);
    writeText(dos, "Nothing to report for ");
    writeText(dos, displayText);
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
  dos.writeChar(fullPath[0]);
  dos.writeChar('\n');

  if (!space->totalClustersKnown || !coversWholeVolume(parts)) return;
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
