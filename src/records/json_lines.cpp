#include "records/json_lines.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "dates/dos_date.h"
#include "records/json_text.h"

namespace kestan {

namespace {

void appendKey(std::string& out, const char* key) {
  out += ",\"";
  out += key;
  out += "\":";
}

void appendNumber(std::string& out, const char* key, std::int64_t value) {
  appendKey(out, key);
  out += std::to_string(value);
}

void appendDate(std::string& out, const char* key, DosDate date) {
  appendKey(out, key);
  const int month = dosDateMonth(date);
  const int day = dosDateDay(date);
  if (date == 0 || month < 1 || month > 12 || day < 1 ||
      day > daysInMonth(dosDateYear(date), month)) {
    out += "null";
    return;
  }
  char text[16];
  const int year = dosDateYear(date);
  text[0] = '"';
  text[1] = static_cast<char>('0' + year / 1000);
  text[2] = static_cast<char>('0' + year / 100 % 10);
  text[3] = static_cast<char>('0' + year / 10 % 10);
  text[4] = static_cast<char>('0' + year % 10);
  text[5] = '-';
  text[6] = static_cast<char>('0' + month / 10);
  text[7] = static_cast<char>('0' + month % 10);
  text[8] = '-';
  text[9] = static_cast<char>('0' + day / 10);
  text[10] = static_cast<char>('0' + day % 10);
  text[11] = '"';
  out.append(text, 12);
}

// The directory of a full search path and its pattern: "C:\UTIL\*.*" gives "C:\UTIL" and
// "*.*"; the root keeps its backslash ("C:\").
void splitSearchPath(std::string_view fullPath, std::string_view& directory,
                     std::string_view& pattern) {
  const std::size_t cut = fullPath.find_last_of("\\/");
  if (cut == std::string_view::npos) {
    directory = {};
    pattern = fullPath;
    return;
  }
  pattern = fullPath.substr(cut + 1);
  const bool root = cut == 2 && fullPath.size() > 1 && fullPath[1] == ':';
  directory = fullPath.substr(0, root || cut == 0 ? cut + 1 : cut);
}

}  // namespace

void formatDirectoryRecord(std::string& out, const DirectoryLine& line) {
  std::string_view directory;
  std::string_view pattern;
  splitSearchPath(line.fullPath, directory, pattern);
  const DirTotals& totals = line.totals;
  out += "{\"type\":\"directory\"";
  appendKey(out, "dos_path");
  appendDosString(out, directory);
  appendKey(out, "pattern");
  appendDosString(out, pattern);
  if (line.nativeName != nullptr) {
    // The native view: the names as stored, from the same walk.
    appendKey(out, "long_name");
    appendHostString(out, line.nativeName);
    appendKey(out, "host_path");
    if (line.hostPath != nullptr && line.hostPath[0] != '\0') {
      appendHostString(out, line.hostPath);
    } else {
      out += "null";
    }
  }
  appendNumber(out, "depth", line.depth);
  appendKey(out, "line");
  out += line.withSubdirs ? "\"subs\"" : "\"own\"";
  appendNumber(out, "files", totals.fileCount);
  appendNumber(out, "executable", totals.executableCount);
  appendNumber(out, "big", totals.bigCount);
  appendNumber(out, "archive", totals.archiveCount);
  appendNumber(out, "hidden", totals.hiddenCount);
  appendNumber(out, "system", totals.systemCount);
  appendNumber(out, "read_only", totals.readOnlyCount);
  appendNumber(out, "bytes", totals.totalBytes);
  appendNumber(out, "allocated_bytes", totals.allocatedBytes);
  appendDate(out, "latest", totals.latestDate);
  out += '}';
}

void formatSummaryRecord(std::string& out, const AreaEnd& end) {
  const VolumeFigures figures = volumeFigures(end);
  out += "{\"type\":\"summary\"";
  appendKey(out, "area");
  appendDosString(out, end.fullPath);
  appendKey(out, "drive");
  appendDosString(out, std::string_view(end.fullPath, 1));
  appendKey(out, "nothing_to_report");
  out += end.totals.reportFlags == 0 ? "true" : "false";
  appendKey(out, "free_bytes");
  out += figures.spaceKnown ? std::to_string(figures.freeBytes) : "null";
  appendKey(out, "cluster_bytes");
  out += figures.spaceKnown ? std::to_string(end.totals.clusterBytes) : "null";
  const std::int64_t unaccounted = figures.difference > 0 ? figures.difference : 0;
  const std::int64_t overcommitted =
      figures.difference >= 0 ? 0
                              : (figures.difference == INT64_MIN ? INT64_MAX : -figures.difference);
  appendKey(out, "unaccounted_bytes");
  out += figures.differenceKnown ? std::to_string(unaccounted) : "null";
  appendKey(out, "overcommitted_bytes");
  out += figures.differenceKnown ? std::to_string(overcommitted) : "null";
  out += '}';
}

void JsonLines::directoryLine(const DirectoryLine& line) {
  record_.clear();
  formatDirectoryRecord(record_, line);
  dos_.writeLine(record_.c_str());
}

void JsonLines::areaEnd(const AreaEnd& end) {
  record_.clear();
  formatSummaryRecord(record_, end);
  dos_.writeLine(record_.c_str());
}

void JsonLines::unresolvedPath(const char* /*pathSpec*/) {
  // Not a record: the walk has said on standard error what it left out.
}

}  // namespace kestan
