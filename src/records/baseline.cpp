#include "records/baseline.h"

#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <system_error>
#include <thread>

#include "dates/dos_date.h"
#include "model/settings.h"
#include "model/tree_glyphs.h"
#include "platform/unicode_text.h"
#include "records/json_text.h"

namespace kestan {

namespace {

// The end of the JSON string that begins at text[at] (a quote), just past its closing quote;
// npos when it does not end on this line.
std::size_t stringEnd(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  for (;;) {
    const void* found = std::memchr(text.data() + i, '"', text.size() - i);
    if (found == nullptr) return std::string_view::npos;
    const std::size_t quote =
        static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    // A quote after an odd number of backslashes is part of the string.
    std::size_t slashes = 0;
    while (quote - slashes > at + 1 && text[quote - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote + 1;
    i = quote + 1;
  }
}

// The end of a nested object or array that begins at text[at], skipped whole.
std::size_t nestedEnd(std::string_view text, std::size_t at) {
  int depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = stringEnd(text, i);
      if (i == std::string_view::npos) return i;
      --i;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// The fields of a record the loader reads; each a bit of what it saw.
enum FieldBit : std::uint32_t {
  typeBit = 1u << 0,
  dosPathBit = 1u << 1,
  depthBit = 1u << 2,
  lineBit = 1u << 3,
  figureBits = 0x1FFu << 4,  // the nine figures
  formatBit = 1u << 13,
};
constexpr std::uint32_t directoryBits = dosPathBit | depthBit | lineBit | figureBits;

constexpr std::int64_t DirTotals::*figureFields[] = {
    &DirTotals::fileCount,     &DirTotals::executableCount, &DirTotals::bigCount,
    &DirTotals::archiveCount,  &DirTotals::hiddenCount,     &DirTotals::systemCount,
    &DirTotals::readOnlyCount, &DirTotals::totalBytes,      &DirTotals::allocatedBytes};

}  // namespace

// One record as the loader needs it; its texts point into the line it was read from.
struct BaselineRecord {
  std::string_view type;  // the string, quotes included
  std::string_view dosPath;
  std::string_view hostPath;       // empty for null
  std::string_view hostPathBytes;  // the host path's bytes in hex, when it is not UTF-8
  std::string_view longName;
  std::string_view pattern;
  std::string_view line;
  std::int64_t depth = 0;
  std::int64_t format = 0;
  DirTotals figures;
  std::uint32_t seen = 0;
  std::string key;  // the key its directory is found by (see keyOfRecord)
  std::uint64_t hash = 0;
};

namespace {

using ParsedRecord = BaselineRecord;

// The key a record's directory is found by: "H" and its host path's string, "X" and the string
// of its bytes when the path is not UTF-8, or "D" and its DOS path's string; and its hash.
void keyOfRecord(BaselineRecord& record) {
  const bool byHost = !record.hostPath.empty();
  const bool byBytes = byHost && !record.hostPathBytes.empty();
  record.key.assign(byBytes ? "X" : byHost ? "H" : "D");
  record.key.append(byBytes ? record.hostPathBytes : byHost ? record.hostPath : record.dosPath);
  record.hash = std::hash<std::string_view>{}(record.key);
}

bool parseCount(std::string_view text, std::int64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t result = 0;
  for (char c : text) {
    const unsigned digit = static_cast<unsigned char>(c) - static_cast<unsigned>('0');
    if (digit > 9) return false;
    result = result * 10 + digit;  // 19 digits cannot wrap 64 bits
  }
  if (result > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  value = static_cast<std::int64_t>(result);
  return true;
}

// "YYYY-MM-DD" as a packed date; null (or anything else) as 0, as the records write it.
DosDate parseLatest(std::string_view text) {
  if (text.size() != 12 || text.front() != '"') return 0;
  std::int64_t year = 0;
  std::int64_t month = 0;
  std::int64_t day = 0;
  if (!parseCount(text.substr(1, 4), year) || text[5] != '-' ||
      !parseCount(text.substr(6, 2), month) || text[8] != '-' ||
      !parseCount(text.substr(9, 2), day) || year < 1980 || year > 2107) {
    return 0;
  }
  return packDosDate(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day));
}

// Which field a key names.
enum class Key {
  Other,
  Type,
  Line,
  Depth,
  Latest,
  Format,
  Pattern,
  DosPath,
  HostPath,
  HostPathBytes,
  LongName,
  Figure
};

Key keyOf(std::string_view key, std::size_t& figure) {
  switch (key.size()) {
    case 3:
      if (key == "big") return figure = 2, Key::Figure;
      break;
    case 4:
      if (key == "type") return Key::Type;
      if (key == "line") return Key::Line;
      break;
    case 5:
      if (key == "depth") return Key::Depth;
      if (key == "files") return figure = 0, Key::Figure;
      if (key == "bytes") return figure = 7, Key::Figure;
      break;
    case 6:
      if (key == "latest") return Key::Latest;
      if (key == "format") return Key::Format;
      if (key == "hidden") return figure = 4, Key::Figure;
      if (key == "system") return figure = 5, Key::Figure;
      break;
    case 7:
      if (key == "pattern") return Key::Pattern;
      if (key == "archive") return figure = 3, Key::Figure;
      break;
    case 8:
      if (key == "dos_path") return Key::DosPath;
      break;
    case 9:
      if (key == "host_path") return Key::HostPath;
      if (key == "long_name") return Key::LongName;
      if (key == "read_only") return figure = 6, Key::Figure;
      break;
    case 10:
      if (key == "executable") return figure = 1, Key::Figure;
      break;
    case 15:
      if (key == "allocated_bytes") return figure = 8, Key::Figure;
      if (key == "host_path_bytes") return Key::HostPathBytes;
      break;
    default:
      break;
  }
  return Key::Other;
}

// Puts one field of a record where it belongs; false when its value is not what the key needs.
bool takeField(ParsedRecord& record, std::string_view key, std::string_view value) {
  const bool isString = value.front() == '"';
  const bool isNull = value == "null";
  std::size_t figure = 0;
  switch (keyOf(key, figure)) {
    case Key::Type:
      record.type = value;
      record.seen |= typeBit;
      return true;
    case Key::Line:
      record.line = value;
      record.seen |= lineBit;
      return true;
    case Key::Depth:
      record.seen |= depthBit;
      return parseCount(value, record.depth);
    case Key::Latest:
      record.figures.latestDate = parseLatest(value);
      return true;
    case Key::Format:
      record.seen |= formatBit;
      return parseCount(value, record.format);
    case Key::Pattern:
      record.pattern = isString ? value : std::string_view();
      return true;
    case Key::DosPath:
      if (!isString) return false;
      record.dosPath = value;
      record.seen |= dosPathBit;
      return true;
    case Key::HostPath:
      if (!isString && !isNull) return false;
      record.hostPath = isString ? value : std::string_view();
      return true;
    case Key::HostPathBytes:
      if (!isString && !isNull) return false;
      record.hostPathBytes = isString ? value : std::string_view();
      return true;
    case Key::LongName:
      record.longName = isString ? value : std::string_view();
      return true;
    case Key::Figure:
      record.seen |= 1u << (4 + figure);
      return parseCount(value, record.figures.*figureFields[figure]);
    case Key::Other:
      break;
  }
  return true;  // a key this version does not read
}

// Reads one record, a flat JSON object on one line (a nested value is skipped); false when it
// is no such object.
bool parseRecord(std::string_view text, ParsedRecord& record) {
  const std::size_t size = text.size();
  std::size_t i = 0;
  auto skipBlanks = [&] {
    while (i < size && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  skipBlanks();
  if (i >= size || text[i] != '{') return false;
  ++i;
  skipBlanks();
  if (i < size && text[i] == '}') return true;
  while (i < size) {
    if (text[i] != '"') {
      skipBlanks();
      if (i >= size || text[i] != '"') return false;
    }
    const std::size_t keyEnd = stringEnd(text, i);
    if (keyEnd == std::string_view::npos) return false;
    const std::string_view key = text.substr(i + 1, keyEnd - i - 2);
    i = keyEnd;
    if (i < size && text[i] != ':') skipBlanks();
    if (i >= size || text[i] != ':') return false;
    ++i;
    if (i < size && text[i] == ' ') skipBlanks();
    if (i >= size) return false;
    std::size_t end;
    const char first = text[i];
    if (first == '"') {
      end = stringEnd(text, i);
    } else if (first == '{' || first == '[') {
      end = nestedEnd(text, i);
    } else {
      end = i;
      while (end < size) {
        const char c = text[end];
        if (c == ',' || c == '}' || c == ' ') break;
        ++end;
      }
      if (end == i) end = std::string_view::npos;
    }
    if (end == std::string_view::npos) return false;
    if (!takeField(record, key, text.substr(i, end - i))) return false;
    i = end;
    if (i < size && text[i] == ' ') skipBlanks();
    if (i < size && text[i] == ',') {
      ++i;
      continue;
    }
    if (i < size && text[i] == '}') {
      ++i;
      skipBlanks();
      return i == size;
    }
    return false;
  }
  return false;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The characters of a JSON string (quotes included in text): each through put. False when the
// string is malformed.
template <typename Put>
bool decodeString(std::string_view text, Put put) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  text = text.substr(1, text.size() - 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\') {
      std::size_t at = i;
      const char32_t point = nextCodePoint(text, at);
      if (point == invalidCodePoint) return false;
      put(point);
      i = at - 1;
      continue;
    }
    if (++i >= text.size()) return false;
    switch (text[i]) {
      case '"':
      case '\\':
      case '/':
        put(static_cast<char32_t>(text[i]));
        break;
      case 'b':
        put(U'\b');
        break;
      case 'f':
        put(U'\f');
        break;
      case 'n':
        put(U'\n');
        break;
      case 'r':
        put(U'\r');
        break;
      case 't':
        put(U'\t');
        break;
      case 'u': {
        auto unit = [&](std::size_t at, char32_t& value) {
          if (at + 4 > text.size()) return false;
          value = 0;
          for (std::size_t k = at; k < at + 4; ++k) {
            const int digit = hexValue(text[k]);
            if (digit < 0) return false;
            value = value * 16 + static_cast<char32_t>(digit);
          }
          return true;
        };
        char32_t point = 0;
        if (!unit(i + 1, point)) return false;
        i += 4;
        if (point >= 0xD800 && point <= 0xDBFF && i + 2 < text.size() && text[i + 1] == '\\' &&
            text[i + 2] == 'u') {
          char32_t low = 0;
          if (!unit(i + 3, low) || low < 0xDC00 || low > 0xDFFF) return false;
          point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        put(point);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

std::string decodeUtf8(std::string_view text) {
  std::string out;
  if (!text.empty()) decodeString(text, [&](char32_t point) { appendUtf8(out, point); });
  return out;
}

// A DOS path's string as the code page 437 bytes the DOS view holds.
std::string decodeCp437(std::string_view text) {
  std::string out;
  if (text.empty()) return out;
  decodeString(text, [&](char32_t point) {
    const int byte = point < 0x80 ? static_cast<int>(point) : cp437ByteOf(point);
    out += static_cast<char>(byte < 0 ? '?' : byte);
  });
  return out;
}

// Where the last escaped backslash of a DOS path's string begins ("\"C:\\\\UTIL\"" gives the
// place of the second one): the cut between a directory and its parent; npos when none.
std::size_t lastSeparator(std::string_view token) {
  std::size_t last = std::string_view::npos;
  for (std::size_t i = 1; i + 1 < token.size(); ++i) {
    if (token[i] != '\\') continue;
    if (token[i + 1] == '\\') last = i;
    ++i;  // an escape is two characters at least
  }
  return last;
}

// The DOS directory path of a full search path ("C:\UTIL\*.*" gives "C:\UTIL"; a root keeps
// its backslash), as the records write it.
std::string_view directoryOfSearchPath(std::string_view fullPath) {
  const std::size_t cut = fullPath.find_last_of('\\');
  if (cut == std::string_view::npos) return fullPath;
  return fullPath.substr(0, cut == 2 ? cut + 1 : cut);
}

// The same for a directory path that ends in a backslash ("C:\UTIL\").
std::string_view withoutEndSeparator(std::string_view directoryPath) {
  if (directoryPath.size() > 3 && directoryPath.back() == '\\') directoryPath.remove_suffix(1);
  return directoryPath;
}

// The key a directory is found by: its host path's JSON string (its bytes' when it is not
// UTF-8), or its DOS path's.
void makeKey(std::string& key, const char* hostPath, std::string_view dosPath) {
  key.clear();
  if (hostPath != nullptr && hostPath[0] != '\0') {
    if (isWellFormedUtf8(hostPath)) {
      key += 'H';
      appendHostString(key, hostPath);
    } else {
      key += 'X';
      appendHexString(key, hostPath);
    }
  } else {
    key += 'D';
    appendDosString(key, dosPath);
  }
}

const char* const notRecords = "empty: not a stream of KESTANFORMAT=jsonl records";

}  // namespace

bool figuresDiffer(const DirTotals& now, const DirTotals& before) {
  return now.fileCount != before.fileCount || now.totalBytes != before.totalBytes ||
         now.allocatedBytes != before.allocatedBytes || now.hiddenCount != before.hiddenCount ||
         now.executableCount != before.executableCount ||
         now.readOnlyCount != before.readOnlyCount || now.systemCount != before.systemCount ||
         now.bigCount != before.bigCount || now.archiveCount != before.archiveCount ||
         now.latestDate != before.latestDate;
}

namespace {

// Lines read together and parsed by a helper thread while the next ones are read.
struct RecordBatch {
  std::string text;           // the lines, each ended by a newline
  std::size_t firstLine = 0;  // the number of the first line
  std::size_t lines = 0;
  std::vector<BaselineRecord> records;  // one per line that is not empty, in order
  std::vector<std::size_t> lineOf;      // the line number of each record
  std::size_t badLine = 0;              // the first line that is no record, 0 when none
};

constexpr std::size_t batchBytes = 1u << 20;

// Parses a batch's lines into records, up to the first line that is no record.
void parseBatch(RecordBatch* batch) {
  std::string_view text = batch->text;
  std::size_t line = batch->firstLine;
  batch->records.reserve(batch->lines);
  batch->lineOf.reserve(batch->lines);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view record = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!record.empty() && record.back() == '\r') record.remove_suffix(1);
    if (!record.empty()) {
      batch->records.emplace_back();
      if (!parseRecord(record, batch->records.back())) {
        batch->records.pop_back();
        batch->badLine = line;
        break;
      }
      // The key is made and hashed here too, where it costs the storing none of its time.
      if (batch->records.back().type == "\"directory\"") keyOfRecord(batch->records.back());
      batch->lineOf.push_back(line);
    }
    ++line;
  }
}

}  // namespace

bool Baseline::load(DosServices& dos, const char* path, std::string& reason) {
  // Reading, parsing and storing go on at once: helpers parse batches of lines while the next
  // ones are read, and the batches are stored in the order of the file. Without helpers (none
  // can be started) each batch is parsed where it is read.
  const unsigned processors = std::thread::hardware_concurrency();
  const std::size_t inFlight = processors < 2 ? 1 : (processors > 8 ? 8 : processors);
  // The batches being parsed, oldest first, each with the parse that ends when it is ready.
  std::deque<std::pair<std::unique_ptr<RecordBatch>, std::future<void>>> pending;
  std::unique_ptr<RecordBatch> filling = std::make_unique<RecordBatch>();
  filling->firstLine = 1;
  std::string storeReason;
  bool stored = true;

  auto store = [&](std::unique_ptr<RecordBatch> batch) {
    if (!stored) return;
    for (std::size_t i = 0; i < batch->records.size() && stored; ++i) {
      lineNumber_ = batch->lineOf[i];
      stored = addParsed(batch->records[i], storeReason);
    }
    if (stored && batch->badLine != 0) {
      storeReason =
          "line " + std::to_string(batch->badLine) + ": not a record of KESTANFORMAT=jsonl";
      stored = false;
    }
  };
  auto storeOldest = [&] {
    if (pending.front().second.valid()) pending.front().second.get();
    store(std::move(pending.front().first));
    pending.pop_front();
  };
  auto launch = [&] {
    std::unique_ptr<RecordBatch> batch = std::move(filling);
    filling = std::make_unique<RecordBatch>();
    filling->firstLine = batch->firstLine + batch->lines;
    std::future<void> parsed;
    if (inFlight > 1) {
      try {
        parsed = std::async(std::launch::async, parseBatch, batch.get());
      } catch (const std::system_error&) {
        // No thread to be had: the batch is parsed here.
      }
    }
    if (!parsed.valid()) parseBatch(batch.get());
    pending.emplace_back(std::move(batch), std::move(parsed));
    while (pending.size() >= inFlight || (!pending.empty() && !stored)) storeOldest();
  };
  const bool read = dos.readTextLines(
      path,
      [&](std::string_view line) {
        filling->text.append(line);
        filling->text += '\n';
        ++filling->lines;
        if (filling->text.size() >= batchBytes) launch();
        return stored;
      },
      reason);
  if (read && stored) launch();
  while (!pending.empty()) storeOldest();
  if (!read) return false;
  if (!stored) {
    reason = storeReason;
    return false;
  }
  if (!headerSeen_) {
    reason = notRecords;
    return false;
  }
  return true;
}

bool Baseline::loadText(std::string_view text, std::string& reason) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (!addRecord(text.substr(0, end), reason)) return false;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (!headerSeen_) {
    reason = notRecords;
    return false;
  }
  return true;
}

// A copy of text in the baseline's storage, which never moves.
std::string_view Baseline::keep(std::string_view text) {
  if (storageUsed_ + text.size() > storageSize_) {
    storageSize_ = text.size() > (1u << 20) ? text.size() : (1u << 20);
    storage_.push_back(std::make_unique<char[]>(storageSize_));
    storageUsed_ = 0;
  }
  char* at = storage_.back().get() + storageUsed_;
  std::memcpy(at, text.data(), text.size());
  storageUsed_ += text.size();
  return {at, text.size()};
}

bool Baseline::addRecord(std::string_view text, std::string& reason) {
  ++lineNumber_;
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.empty()) return true;
  ParsedRecord record;
  if (!parseRecord(text, record)) {
    reason = "line " + std::to_string(lineNumber_) + ": not a record of KESTANFORMAT=jsonl";
    return false;
  }
  if (record.type == "\"directory\"") keyOfRecord(record);
  return addParsed(record, reason);
}

bool Baseline::addParsed(const BaselineRecord& record, std::string& reason) {
  auto refuse = [&](const char* what) {
    reason = "line " + std::to_string(lineNumber_) + ": " + what;
    return false;
  };
  if (!headerSeen_) {
    if (record.type != "\"header\"") {
      return refuse("no header record: not a stream of KESTANFORMAT=jsonl records");
    }
    if ((record.seen & formatBit) == 0 || record.format < 1) {
      return refuse("the header gives no format version");
    }
    if (record.format > 1) return refuse("written in a newer format than this version reads");
    headerSeen_ = true;
    return true;
  }
  if (record.type != "\"directory\"") return true;  // summaries, and what a later format adds
  if ((record.seen & directoryBits) != directoryBits ||
      (record.line != "\"own\"" && record.line != "\"subs\"") || record.depth > 1000) {
    return refuse("a directory record without its figures");
  }

  const bool byHost = !record.hostPath.empty();
  const bool byBytes = byHost && !record.hostPathBytes.empty();
  const std::string& key = record.key;
  const std::uint64_t hash = record.hash;
  std::uint32_t index = lookUp(key, hash);
  if (index == none) {
    index = static_cast<std::uint32_t>(directories_.size());
    Directory directory;
    directory.index = index;
    directory.key = keep(key);
    directory.hostToken = byBytes  ? keep(record.hostPath)
                          : byHost ? directory.key.substr(1)
                                   : std::string_view();
    directory.dosToken = byHost ? keep(record.dosPath) : directory.key.substr(1);
    if (!record.longName.empty()) directory.nameToken = keep(record.longName);
    if (record.pattern != lastPattern_) lastPattern_ = keep(record.pattern);
    directory.patternToken = lastPattern_;
    directory.depth = static_cast<int>(record.depth);
    directories_.push_back(directory);
    insert(hash, index);
    link(index);
  }
  Directory& directory = directories_[index];
  std::uint32_t& slot = record.line == "\"subs\"" ? directory.subs : directory.own;
  if (slot == none) {
    slot = static_cast<std::uint32_t>(figures_.size());
    figures_.push_back(record.figures);
  } else {
    figures_[slot] = record.figures;
  }
  return true;
}

// Puts a new directory under its parent: the directory last seen one level up when its path
// is the parent's, else the one whose path it is.
void Baseline::link(std::uint32_t index) {
  Directory& directory = directories_[index];
  const int depth = directory.depth;
  if (lastAtDepth_.size() <= static_cast<std::size_t>(depth)) {
    lastAtDepth_.resize(static_cast<std::size_t>(depth) + 1, none);
  }
  lastAtDepth_[static_cast<std::size_t>(depth)] = index;
  const std::size_t cut = lastSeparator(directory.dosToken);
  if (depth == 0 || cut == std::string_view::npos) return;
  // The parent's string: up to the cut, with the root's own backslash kept ("C:\\").
  const std::string_view token = directory.dosToken;
  const bool underRoot = cut == 3;  // "\"C:" then the separator
  const std::string_view parentText = token.substr(1, underRoot ? cut + 1 : cut - 1);
  std::uint32_t parent = lastAtDepth_[static_cast<std::size_t>(depth) - 1];
  if (parent != none) {
    const std::string_view candidate = directories_[parent].dosToken;
    if (candidate.size() != parentText.size() + 2 ||
        candidate.substr(1, parentText.size()) != parentText) {
      parent = none;
    }
  }
  if (parent == none) parent = parentByPath(parentText);
  if (parent == none) return;
  Directory& above = directories_[parent];
  if (above.lastChild == none) {
    above.firstChild = index;
  } else {
    directories_[above.lastChild].nextSibling = index;
  }
  above.lastChild = index;
}

// The directory whose DOS path's string (without its quotes) is text, or none.
std::uint32_t Baseline::parentByPath(std::string_view text) {
  if (byDosToken_.size() < directories_.size()) {
    for (std::uint32_t i = static_cast<std::uint32_t>(byDosToken_.size()); i < directories_.size();
         ++i) {
      const std::string_view token = directories_[i].dosToken;
      byDosToken_.emplace(token.substr(1, token.size() - 2), i);
    }
  }
  const auto found = byDosToken_.find(text);
  return found == byDosToken_.end() ? none : found->second;
}

const DirTotals& Baseline::lineFigures(const Directory& directory, bool withSubdirs) const {
  const std::uint32_t first = withSubdirs ? directory.subs : directory.own;
  return figures_[first != none ? first : (withSubdirs ? directory.own : directory.subs)];
}

// The directory whose key is key (hash its hash), or none. The table is open: a key's slot is
// the first empty one from its hash on, and it is never more than half full.
std::uint32_t Baseline::lookUp(std::string_view key, std::uint64_t hash) const {
  if (slots_.empty()) return none;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.index == none) return none;
    if (slot.hash == hash && directories_[slot.index].key == key) return slot.index;
  }
}

void Baseline::insert(std::uint64_t hash, std::uint32_t index) {
  if (2 * (directories_.size() + 1) > slots_.size()) {
    std::vector<Slot> old(slots_.empty() ? 1024 : 2 * slots_.size());
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.index == none) continue;
      std::size_t at = slot.hash & mask;
      while (slots_[at].index != none) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash & mask;
  while (slots_[at].index != none) at = (at + 1) & mask;
  slots_[at] = {hash, index};
}

Baseline::Directory* Baseline::find(const char* hostPath, std::string_view dosPath) {
  makeKey(key_, hostPath, dosPath);
  std::uint32_t found = lookUp(key_, std::hash<std::string_view>{}(key_));
  if (found == none && hostPath != nullptr && hostPath[0] != '\0') {
    // A baseline taken where the drive kept no host paths (an image) is found by DOS path.
    makeKey(key_, nullptr, dosPath);
    found = lookUp(key_, std::hash<std::string_view>{}(key_));
  }
  return found == none ? nullptr : &directories_[found];
}

std::string Baseline::dosPathOf(const Directory& directory) {
  return decodeCp437(directory.dosToken);
}
std::string Baseline::hostPathOf(const Directory& directory) {
  if (directory.key.front() == 'X') {
    // The exact bytes, two hexadecimal digits each.
    std::string bytes;
    const std::string_view hex = directory.key.substr(2, directory.key.size() - 3);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes += static_cast<char>(hexValue(hex[i]) * 16 + hexValue(hex[i + 1]));
    }
    return bytes;
  }
  return decodeUtf8(directory.hostToken);
}
std::string Baseline::storedNameOf(const Directory& directory) {
  return decodeUtf8(directory.nameToken);
}
std::string Baseline::patternOf(const Directory& directory) {
  return decodeCp437(directory.patternToken);
}

WalkSink::Entries BaselineComparison::entries() const {
  const Entries inner = inner_.entries();
  return inner == Entries::None ? Entries::Directories : inner;
}

Baseline::Directory* BaselineComparison::match(const DirectoryLine& line) {
  return baseline_.find(line.hostPath, directoryOfSearchPath(line.fullPath));
}

void BaselineComparison::directoryLine(const DirectoryLine& line) {
  DirectoryLine compared = line;
  Baseline::Directory* then = match(line);
  if (line.unread || line.mountPoint) {
    // What was not read this time has no figures to compare: it shows none changed.
    compared.before = &line.totals;
  } else if (then == nullptr) {
    compared.before = &zero_;
    compared.presence = DirectoryLine::Presence::New;
  } else {
    compared.before = &baseline_.lineFigures(*then, line.withSubdirs);
  }
  if (changedOnly_) {
    // Only the line that carries a directory's whole subtree, and only when it changed.
    const bool closing = line.withSubdirs || line.totals.hasSubdirs == 0;
    if (!closing) return;
    if (compared.presence == DirectoryLine::Presence::Both &&
        !figuresDiffer(line.totals, *compared.before)) {
      return;
    }
  }
  if (compared.presence == DirectoryLine::Presence::New) {
    text_ = line.displayText;
    text_ += " (new)";
    compared.displayText = text_.c_str();
  }
  inner_.directoryLine(compared);
}

void BaselineComparison::selectedDirectory(const DirectoryLine& line) {
  // Command lines act only on what grew or shrank, or is new.
  DirectoryLine compared = line;
  Baseline::Directory* then = match(line);
  if (then == nullptr) {
    compared.before = &zero_;
    compared.presence = DirectoryLine::Presence::New;
  } else {
    compared.before = &baseline_.lineFigures(*then, true);
    if (!figuresDiffer(line.totals, *compared.before)) return;
  }
  inner_.selectedDirectory(compared);
}

void BaselineComparison::searchedDirectory(const SearchedDirectory& directory) {
  if (Baseline::Directory* then =
          baseline_.find(directory.hostPath, withoutEndSeparator(directory.directoryPath))) {
    then->seen = true;
  }
  inner_.searchedDirectory(directory);
}

void BaselineComparison::subdirectoriesWalked(const WalkedDirectory& directory) {
  Baseline::Directory* then =
      baseline_.find(directory.hostPath, withoutEndSeparator(directory.directoryPath));
  if (then != nullptr && inner_.style() == Style::ReportLines) {
    const std::string prefix = directory.childPrefix != nullptr ? directory.childPrefix : "";
    for (std::uint32_t child = then->firstChild; child != Baseline::none;
         child = baseline_.at(child).nextSibling) {
      if (!baseline_.at(child).seen) reportGone(child, prefix);
    }
  }
  inner_.subdirectoriesWalked(directory);
}

// A gone directory's line, with its whole subtree's figures then, and those of its gone
// subdirectories after it.
void BaselineComparison::reportGone(std::uint32_t index, const std::string& prefix) {
  Baseline::Directory& gone = baseline_.at(index);
  if (gone.reported) return;
  gone.reported = true;
  const std::string dosPath = Baseline::dosPathOf(gone);
  const std::string hostPath = Baseline::hostPathOf(gone);
  const std::string storedName = Baseline::storedNameOf(gone);
  const std::string pattern = Baseline::patternOf(gone);
  const bool withSubdirs = gone.subs != Baseline::none;
  std::string display = prefix;
  if (display.size() >= 2) {
    char& connector = display[display.size() - 2];
    connector = connector == ' ' ? treeDownRight : treeTee;
    display[display.size() - 1] = treeHorizontal;
  }
  const std::size_t nameAt = display.size();
  const bool native = settings.nativeView && !gone.nameToken.empty();
  if (native) {
    display += storedName;
  } else {
    const std::size_t cut = dosPath.find_last_of('\\');
    display += cut == std::string::npos ? dosPath : dosPath.substr(cut + 1);
  }
  if (withSubdirs) display += " & subs";
  display += " (gone)";
  const std::string fullPath =
      dosPath + (dosPath.size() > 3 ? "\\" : "") + (pattern.empty() ? "*.*" : pattern);
  DirectoryLine line{display.c_str(), fullPath.c_str(), zero_, static_cast<int>(nameAt / 2),
                     withSubdirs};
  if (!gone.nameToken.empty() || !gone.hostToken.empty()) {
    line.nativeName = storedName.c_str();
    if (!gone.hostToken.empty()) line.hostPath = hostPath.c_str();
  }
  line.before = &baseline_.lineFigures(gone, withSubdirs);
  line.presence = DirectoryLine::Presence::Gone;
  inner_.directoryLine(line);
  // Its subdirectories continue the tree below its line.
  std::string childPrefix = prefix;
  childPrefix += static_cast<char>(treeVertical);
  childPrefix += ' ';
  for (std::uint32_t child = gone.firstChild; child != Baseline::none;
       child = baseline_.at(child).nextSibling) {
    reportGone(child, childPrefix);
  }
}

}  // namespace kestan
