// A directory's files summed for one selection, without handing its entries out one by one:
// what a walk that needs only each directory's totals and its subdirectories asks of a drive.
// The selection rules here are the walk's own (the walk counts the files of a search with the
// same functions), so a drive that sums a directory itself gives the figures the walk would.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/dos_services.h"

namespace kestan {

// The archive, size and date criteria a file must meet to count; every bound inclusive.
struct FileCriteria {
  bool archiveOnly = false;
  std::int64_t minSize = 0;
  std::int64_t maxSize = INT64_MAX;
  std::uint16_t beforeDate = 0xFFFF;
  std::uint16_t sinceDate = 0;

  bool operator==(const FileCriteria&) const = default;
};

// Which files of a directory count, and how they are counted.
struct FileSelection {
  // The search mask: hidden (0x02), system (0x04) and directory (0x10) entries are seen only
  // with their bit, as in DosServices::findFirst; the pattern is always "*.*".
  std::uint8_t mask = attrHidden | attrSystem;
  // Names that never count (isExcludedBy).
  std::vector<std::string> excludes;
  FileCriteria criteria;
  // How a counted file is counted.
  std::int64_t bigFileBytes = 500000;  // a larger file is big
  bool driveSaysExecutable = false;    // the drive's word decides where it gives one
  std::int64_t clusterBytes = 1;       // allocation sizes are rounded to it

  bool operator==(const FileSelection&) const = default;
};

// The counts and sizes of the files a selection counted; the same fields as the walk's own
// directory totals, so that countSelectedFile serves both.
struct SelectedSums {
  std::int64_t fileCount = 0;
  std::int64_t totalBytes = 0;
  std::int64_t allocatedBytes = 0;
  std::int64_t hiddenCount = 0;
  std::int64_t executableCount = 0;
  std::int64_t readOnlyCount = 0;
  std::int64_t systemCount = 0;
  std::int64_t bigCount = 0;
  std::int64_t archiveCount = 0;
  std::uint16_t latestDate = 0;  // the latest date of a counted file; 0 when none
};

// What a drive tells of one directory searched for "*.*" with a selection's mask.
struct DirectorySummary {
  // 0, or what the directory's findFirst would have answered instead of an entry:
  // dosPathNotFound, dosAccessDenied (failure says why, when the drive says), dosOtherVolume.
  int status = 0;
  std::string failure;
  // What a search that broke off after its first entry gave (the directory went away or
  // stopped being readable while it was listed); 0 when it ran to its end.
  int brokeOff = 0;
  std::int64_t entries = 0;  // the entries the search hands out, "." and ".." included
  std::int64_t named = 0;    // of those, all but "." and ".."
  SelectedSums sums;         // the files that the selection counts
  // The DOS names of the subdirectories the search hands out ("." and ".." left out), in the
  // order the search hands them out.
  std::vector<std::array<char, nameSlotSize>> subdirectories;
};

// Forgets the figures and subdirectories summed so far (status and failure stay), keeping the
// room the list of subdirectories has taken.
inline void clearSummedFigures(DirectorySummary& summary) {
  summary.entries = 0;
  summary.named = 0;
  summary.sums = SelectedSums();
  summary.subdirectories.clear();
}
// Makes summary ready for a new directory, keeping the room its text and list have taken.
inline void clearSummary(DirectorySummary& summary) {
  summary.status = 0;
  summary.failure.clear();
  summary.brokeOff = 0;
  clearSummedFigures(summary);
}

// Whether name (a bare 8.3 name) matches the exclusion pattern. Only "*" is special: followed
// by "." or at the end of the pattern it stands for the rest of the base name, met later
// (typically in the extension) for the rest of the name. A name that ends before the pattern
// matches only when all that is left of the pattern is one "*". A pattern that holds a drive
// or a directory, and an empty pattern, match nothing.
bool matchesExclusion(const char* name, const char* pattern);
// Whether name matches one of the selection's exclusions.
bool isExcludedBy(const FileSelection& selection, const char* name);
// Whether every exclusion of the selection looks only at what follows a name's base (each
// begins with "*", or can match nothing): whether a file is excluded is then told by its
// extension, and never depends on the number an alias takes.
bool exclusionsSeeExtensionsOnly(const FileSelection& selection);
// Whether the entry passes the archive, size and date criteria.
inline bool meetsCriteria(const FileCriteria& criteria, const FoundEntry& entry) {
  if (criteria.archiveOnly && (entry.attributes & attrArchive) == 0) return false;
  if (entry.size < criteria.minSize) return false;
  if (entry.size > criteria.maxSize) return false;
  if (entry.date > criteria.beforeDate) return false;
  if (entry.date < criteria.sinceDate) return false;
  return true;
}
// Whether a file of the search counts: not excluded, and within the criteria.
inline bool selectsFile(const FileSelection& selection, const FoundEntry& entry) {
  return (selection.excludes.empty() || !isExcludedBy(selection, entry.name)) &&
         meetsCriteria(selection.criteria, entry);
}

// bytes rounded up to whole clusters; 0 bytes give one whole cluster. A cluster size below 1
// is taken as 1, so that no division by 0 can happen.
std::int64_t clusterRoundedBytes(std::int64_t bytes, std::int64_t clusterBytes);
// Adds a figure that is never negative to a total, holding the total at INT64_MAX instead of
// letting it wrap; a negative figure (which no size should be) adds nothing.
inline void addHeldAtMax(std::int64_t& total, std::int64_t figure) {
  if (figure <= 0) return;
  total = total > INT64_MAX - figure ? INT64_MAX : total + figure;
}
// Whether a DOS name's extension is that of a program (EXE, COM, BAT).
bool hasProgramExtension(const char* name);

// Adds one counted file to sums (SelectedSums, or any record with the same fields): its
// count, size, allocated size (whole clusters; nothing for an empty file), the big,
// executable and attribute counts, and the latest date. A file is executable by its DOS
// extension; with driveSaysExecutable by the drive's word where the drive gives one.
template <typename Sums>
void countSelectedFile(Sums& sums, const FoundEntry& entry, std::int64_t clusterBytes,
                       std::int64_t bigFileBytes, bool driveSaysExecutable) {
  addHeldAtMax(sums.fileCount, 1);
  addHeldAtMax(sums.totalBytes, entry.size);
  if (entry.size > 0)
    addHeldAtMax(sums.allocatedBytes, clusterRoundedBytes(entry.size, clusterBytes));
  if (entry.size > bigFileBytes) addHeldAtMax(sums.bigCount, 1);
  const bool executable = driveSaysExecutable && entry.executable != -1
                              ? entry.executable != 0
                              : hasProgramExtension(entry.name);
  if (executable) addHeldAtMax(sums.executableCount, 1);
  if (entry.attributes & attrHidden) addHeldAtMax(sums.hiddenCount, 1);
  if (entry.attributes & attrReadOnly) addHeldAtMax(sums.readOnlyCount, 1);
  if (entry.attributes & attrSystem) addHeldAtMax(sums.systemCount, 1);
  if (entry.attributes & attrArchive) addHeldAtMax(sums.archiveCount, 1);
  if (entry.date > sums.latestDate) sums.latestDate = entry.date;
}

// Takes one entry that a "*.*" search with the selection's mask hands out into the summary:
// "." and ".." only into the count of entries, another subdirectory into its list, a file into
// the sums when the selection counts it.
void summariseEntry(const FileSelection& selection, const FoundEntry& entry,
                    DirectorySummary& summary);

}  // namespace kestan
