#include "records/ncdu_export.h"

#include <cstring>
#include <string_view>

#include "model/settings.h"
#include "records/json_text.h"

namespace kestan {

namespace {

void appendFigure(std::string& out, const char* key, std::int64_t value) {
  out += ",\"";
  out += key;
  out += "\":";
  out += std::to_string(value < 0 ? 0 : value);
}

// The export's versions and the object that names the program and the time of the scan.
void appendOpening(std::string& out, std::int64_t timestamp) {
  out += "[1,2,{\"progname\":\"kestan\",\"progver\":\"";
  out += KESTAN_VERSION;
  out += '"';
  appendFigure(out, "timestamp", timestamp);
  out += '}';
}

// Writes text, whole lines each ended by '\n', in one piece.
void writeLines(DosServices& dos, const std::string& text) {
  dos.writeBytes(text.data(), text.size());
}

// Writes text and a newline in one piece.
void writeRecordLine(DosServices& dos, std::string& text) {
  text += '\n';
  dos.writeBytes(text.data(), text.size());
}

}  // namespace

void NcduExport::countedFile(const FoundEntry& entry, std::int64_t allocatedBytes) {
  files_ += ",{\"name\":";
  appendDosString(files_, std::string_view(entry.name, strnlen(entry.name, nameSlotSize)));
  appendFigure(files_, "asize", entry.size);
  appendFigure(files_, "dsize", allocatedBytes);
  files_ += "}\n";
}

void NcduExport::searchedDirectory(const SearchedDirectory& directory) {
  line_.clear();
  if (!started_) {
    appendOpening(line_, timestamp_);
    started_ = true;
  }
  line_ += ",[{\"name\":";
  const bool storedName = settings.nativeView && directory.nativeName != nullptr;
  if (storedName && directory.depth == 0 && directory.hostPath != nullptr &&
      directory.hostPath[0] != '\0') {
    appendHostString(line_, directory.hostPath);
  } else if (storedName && directory.depth > 0) {
    appendHostString(line_, directory.nativeName);
  } else {
    appendDosString(line_, directory.dosName);
  }
  appendFigure(line_, "asize", 0);
  appendFigure(line_, "dsize", directory.entryBytes);
  if (directory.reading == DirectoryReading::NotRead) line_ += ",\"read_error\":true";
  if (directory.reading == DirectoryReading::OtherVolume) line_ += ",\"excluded\":\"otherfs\"";
  line_ += '}';
  writeRecordLine(dos_, line_);
  writeLines(dos_, files_);
  files_.clear();
  ++depth_;
}

void NcduExport::subdirectoriesWalked(const WalkedDirectory& /*directory*/) {
  if (depth_ == 0) return;
  --depth_;
  dos_.writeBytes("]\n", 2);
}

void NcduExport::unresolvedPath(const char* /*pathSpec*/) {
  // Not part of the export: the walk has said on standard error what it left out.
}

void NcduExport::finish() {
  while (depth_ > 0) subdirectoriesWalked({});
  if (!started_) {
    line_.clear();
    appendOpening(line_, timestamp_);
    writeRecordLine(dos_, line_);
    started_ = true;
  }
  dos_.writeBytes("]\n", 2);
}

}  // namespace kestan
