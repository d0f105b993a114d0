// The run settings: every switch setting, the values derived from them, and the column table.
#pragma once

#include <array>
#include <cstdint>

#include "dates/dos_date.h"
#include "platform/dos_services.h"

namespace kestan {

inline constexpr int maxInputSpecs = 10;
inline constexpr int maxExcludeSpecs = 10;
inline constexpr int specBufferSize = 260;      // 259 characters and the terminator
inline constexpr int templateBufferSize = 128;  // 127 characters and the terminator
inline constexpr int columnTableSize = 13;      // 12 columns and the "Z" entry

struct RunSettings {
  char reportMode = 'A';         // 1, 2, A, N, S or T
  std::uint8_t changedOnly = 0;  // -RC: mode A, only the lines of what changed since a baseline
  std::uint8_t scanSubdirs = 1;  // -S toggles
  std::uint8_t pagingMode = 1;   // 0 none, 1 screen, 2 printer
  std::int16_t pageLength = 0;   // 0: not given; finishSettings makes it 24 or 60
  std::int16_t leftMargin = 0;   // blanks before every report line
  std::int64_t bigFileBytes = 500000;
  std::uint8_t commandMode = 0;  // -O toggles
  std::uint8_t jsonRecords = 0;  // KESTANFORMAT=jsonl: records instead of the report
  std::uint8_t ncduExport = 0;   // KESTANFORMAT=ncdu: one area's tree as a browsable export
  std::uint8_t nativeView = 0;   // KESTANVIEW=native: names as stored, host paths in commands
  char commandTemplate[templateBufferSize] = {};
  std::uint8_t archiveOnly = 0;    // -CA toggles
  std::uint8_t includeHidden = 1;  // -CH toggles
  std::int64_t minSize = 0;
  std::int64_t maxSize = INT64_MAX;
  DosDate beforeDate = 0xFFFF;
  DosDate sinceDate = 0;
  std::int16_t criteriaCount = 0;  // every -C switch adds 1
  char inputSpecs[maxInputSpecs][specBufferSize] = {};
  std::int16_t inputCount = 0;
  char excludeSpecs[maxExcludeSpecs][specBufferSize] = {};
  std::int16_t excludeCount = 0;
  std::int16_t nameColumnPos = -1;
  std::int16_t nameColumnWidth = 0;
  std::int64_t startTime = 0;
};

struct ColumnSpec {
  char letter;        // "Z" ends the table
  std::int8_t width;  // 0: label form, no fixed place
  bool operator==(const ColumnSpec&) const = default;
};

using ColumnTable = std::array<ColumnSpec, columnTableSize>;

// The layout the column table holds at program start: N 20, C 7, E 6, B 6, A 7, S 12, O 12,
// D 9, R 0, H 0, Y 0.
inline constexpr ColumnTable builtInColumns = {{{'N', 20},
                                                {'C', 7},
                                                {'E', 6},
                                                {'B', 6},
                                                {'A', 7},
                                                {'S', 12},
                                                {'O', 12},
                                                {'D', 9},
                                                {'R', 0},
                                                {'H', 0},
                                                {'Y', 0},
                                                {'Z', 0},
                                                {'Z', 0}}};

// The native view's layout when the user gave none: the built-in one with the size columns S
// and O 20 wide, room for a 15-digit figure with its commas and a blank before it, since a
// host volume's sizes run well past the 999,999,999 that 12 characters hold.
inline constexpr ColumnTable nativeDefaultColumns = {{{'N', 20},
                                                      {'C', 7},
                                                      {'E', 6},
                                                      {'B', 6},
                                                      {'A', 7},
                                                      {'S', 20},
                                                      {'O', 20},
                                                      {'D', 9},
                                                      {'R', 0},
                                                      {'H', 0},
                                                      {'Y', 0},
                                                      {'Z', 0},
                                                      {'Z', 0}}};

// The process-wide settings and column table.
extern RunSettings settings;
extern ColumnTable columnTable;

// Puts every field of settings to its default; startTime, which the driver records before
// the parser runs, and the column table are not touched.
void resetSettings();

// Puts the column table back to the built-in layout it holds at program start.
void resetColumnTable();

// In the native view, a column table that still holds the built-in layout (no -F gave one)
// becomes the native view's default layout; otherwise nothing changes.
void useViewColumns();

// Derives the default area, the page length and the name column's place, and checks the
// column layout. Without -L a printer page has 60 lines, and a screen 24, or the height of the
// terminal the output shows on less one line (screenRows, 0 when not known). Returns whether
// the switches as a whole are valid.
bool finishSettings(bool parserFoundInvalid, int screenRows = 0);

// The program's version, and the two banner lines that name it.
inline constexpr const char* programVersion = "2.3";
inline constexpr const char* bannerText[] = {
    "KESTAN summarizes directories and the files in them -- type KESTAN -h for help",
    "  Version 2.3",
};

// Writes the two banner lines, each after leftMargin blanks.
void printBanner(DosServices& dos);

}  // namespace kestan
