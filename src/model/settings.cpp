/*
 * Holds the process-wide settings and column table, resets them, and turns parsed switches into
 * usable values. useViewColumns depends on nativeView and on any layout the user gave, so it
 * belongs after both are set and before finishSettings, which measures whichever table is then in
 * place.
 */
#include "model/settings.h"

#include "model/text_out.h"

namespace kestan {

RunSettings settings;
ColumnTable columnTable = builtInColumns;

void resetSettings() {
  std::int64_t startTime = settings.startTime;
  settings = RunSettings{};
  settings.startTime = startTime;
}

void resetColumnTable() {
  columnTable = builtInColumns;
}

void useViewColumns() {
  if (settings.nativeView && columnTable == builtInColumns) columnTable = nativeDefaultColumns;
}

bool finishSettings(bool parserFoundInvalid, int screenRows) {
  if (settings.inputCount == 0) {
    settings.inputSpecs[0][0] = '\0';
    settings.inputCount = 1;
  }
  if (settings.pageLength == 0) {
    if (settings.pagingMode == 2) {
      settings.pageLength = 60;
    } else {
      // A terminal of 50 rows gives 49 lines; 0, 1 or a height above INT16_MAX falls back to 24.
      settings.pageLength = screenRows > 1 && screenRows <= INT16_MAX
                                ? static_cast<std::int16_t>(screenRows - 1)
                                : 24;
    }
  }
  settings.nameColumnPos = -1;

  bool layoutValid = true;
  if (!parserFoundInvalid) {
    int position = 0;
    for (int i = 0; i < columnTableSize && columnTable[i].letter != 'Z'; ++i) {
      const ColumnSpec& column = columnTable[i];
      if (column.letter == 'N') {
        // Taken before the column's own width is added: C 7 followed by N 20 puts the name at 7.
        settings.nameColumnPos = static_cast<std::int16_t>(position);
        settings.nameColumnWidth = column.width;
      }
      if (column.width < 0) {
        layoutValid = false;  // widths above 127 read back negative: refused
      } else if (column.width == 0) {
        // From here on there are no fixed places: N 20, R 0, H 0 passes, but N 20, R 0, C 7 is
        // refused because C has a width and no position.
        position = -1;
      } else if (position < 0) {
        layoutValid = false;
      } else {
        position += column.width;
      }
    }
    if (settings.nameColumnPos < 0) layoutValid = false;
  }
  return !parserFoundInvalid && layoutValid;
}

void printBanner(DosServices& dos) {
  writeMargin(dos);
  dos.writeLine(bannerText[0]);
  writeMargin(dos);
  dos.writeLine(bannerText[1]);
}

}  // namespace kestan
