#include "records/json_lines.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "dates/dos_date.h"
#include "model/settings.h"
#include "records/json_text.h"

namespace kestan {

namespace {

void appendKey(std::string& out, std::string_view key) {
  // ,"key": in one piece.
  const std::size_t at = out.size();
  out.resize(at + key.size() + 4);
  char* p = out.data() + at;
  p[0] = ',';
  p[1] = '"';
  std::memcpy(p + 2, key.data(), key.size());
  p[key.size() + 2] = '"';
  p[key.size() + 3] = ':';
}

void appendNumber(std::string& out, std::string_view key, std::int64_t value) {
  // ,"key":value in one piece; a key too long for the room goes the longer way.
  char text[64];
  if (key.size() + 4 + 20 > sizeof text) {
    appendKey(out, key);
    out += std::to_string(value);
    return;
  }
  text[0] = ',';
  text[1] = '"';
  std::memcpy(text + 2, key.data(), key.size());
  text[key.size() + 2] = '"';
  text[key.size() + 3] = ':';
  char* const digits = text + key.size() + 4;
  const std::to_chars_result written = std::to_chars(digits, text + sizeof text, value);
  out.append(text, written.ptr);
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

// A name kept by the drive, under key, and its bytes under key + "_bytes": null when the drive
// keeps none (or the name is empty where empty means none, as a host path is), and for the
// bytes also when the name is well-formed UTF-8, whose string then is its bytes exactly.
void appendStoredName(std::string& out, const char* key, const char* name, bool emptyIsNone) {
  const bool known = name != nullptr && (!emptyIsNone || name[0] != '\0');
  appendKey(out, key);
  if (known) {
    appendHostString(out, name);
  } else {
    out += "null";
  }
  out += ",\"";
  out += key;
  out += "_bytes\":";
  if (known && !isWellFormedUtf8(name)) {
    appendHexString(out, name);
  } else {
    out += "null";
  }
}

void appendFlag(std::string& out, const char* key, bool value) {
  appendKey(out, key);
  out += value ? "true" : "false";
}

}  // namespace

void formatHeaderRecord(std::string& out) {
  out += "{\"type\":\"header\",\"format\":1";
  appendKey(out, "program");
  out += "\"kestan\"";
  appendKey(out, "version");
  appendDosString(out, KESTAN_VERSION);
  appendKey(out, "areas");
  out += '[';
  for (int i = 0; i < settings.inputCount && i < maxInputSpecs; ++i) {
    if (i > 0) out += ',';
    appendDosString(out, settings.inputSpecs[i]);
  }
  out += ']';
  appendKey(out, "mode");
  appendDosString(out, std::string_view(&settings.reportMode, 1));
  appendKey(out, "view");
  out += settings.nativeView ? "\"native\"" : "\"dos\"";
  out += '}';
}

// The figures of a line, each after a comma.
void appendFigures(std::string& out, const DirTotals& totals) {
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
}

void formatDirectoryRecord(std::string& out, const DirectoryLine& line) {
  std::string_view directory;
  std::string_view pattern;
  splitSearchPath(line.fullPath, directory, pattern);
  const bool gone = line.presence == DirectoryLine::Presence::Gone && line.before != nullptr;
  // A directory that is gone has the figures it had then.
  const DirTotals& totals = gone ? *line.before : line.totals;
  out += gone ? "{\"type\":\"gone\"" : "{\"type\":\"directory\"";
  appendKey(out, "dos_path");
  appendDosString(out, directory);
  appendKey(out, "pattern");
  appendDosString(out, pattern);
  // The names as the drive stores them, from the same walk.
  appendStoredName(out, "long_name", line.nativeName, false);
  appendStoredName(out, "host_path", line.nativeName != nullptr ? line.hostPath : nullptr, true);
  appendNumber(out, "depth", line.depth);
  appendKey(out, "line");
  out += line.withSubdirs ? "\"subs\"" : "\"own\"";
  appendFlag(out, "mount_point", line.mountPoint);
  appendFlag(out, "unread", line.unread);
  appendFigures(out, totals);
  if (line.before != nullptr && !gone) {
    // Compared with a baseline: the same line's figures then, null for a new directory.
    appendKey(out, "before");
    if (line.presence == DirectoryLine::Presence::New) {
      out += "null";
    } else {
      std::string figures;
      appendFigures(figures, *line.before);
      out += '{';
      out.append(figures, 1, std::string::npos);  // without its first comma
      out += '}';
    }
  }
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

// One record and its newline, handed to the output in one piece.
void JsonLines::writeRecord() {
  record_ += '\n';
  dos_.writeBytes(record_.data(), record_.size());
}

JsonLines::JsonLines(DosServices& dos) : dos_(dos) {
  formatHeaderRecord(record_);
  writeRecord();
}

void JsonLines::directoryLine(const DirectoryLine& line) {
  record_.clear();
  formatDirectoryRecord(record_, line);
  writeRecord();
}

void JsonLines::areaEnd(const AreaEnd& end) {
  record_.clear();
  formatSummaryRecord(record_, end);
  writeRecord();
}

void JsonLines::unresolvedPath(const char* /*pathSpec*/) {
  // Not a record: the walk has said on standard error what it left out.
}

}  // namespace kestan
