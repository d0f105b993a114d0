// Comparing a walk with an earlier one (KESTANBASELINE=FILE): FILE holds the records a
// KESTANFORMAT=jsonl run wrote. The baseline keeps, per directory, the figures of its lines and
// where it stood in the tree, never its files; a comparing sink wraps the run's own sink and
// hands each line on with the figures it had then, says which directories are new and which are
// gone, and in command mode selects only the directories whose figures changed.
//
// Directories are matched by host path where the record has one, otherwise by DOS path, each in
// the form the records write it, so that what one run wrote another finds again byte for byte.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/dir_totals.h"
#include "model/walk_sink.h"
#include "platform/dos_services.h"

namespace kestan {

struct BaselineRecord;

class Baseline {
 public:
  Baseline() = default;
  Baseline(const Baseline&) = delete;
  Baseline& operator=(const Baseline&) = delete;

  // Reads the records at path through the machine. False, with the reason in reason, when the
  // file cannot be read or is not a stream of records this program wrote.
  bool load(DosServices& dos, const char* path, std::string& reason);
  // The same from records already in memory, one per line.
  bool loadText(std::string_view text, std::string& reason);

  static constexpr std::uint32_t none = 0xFFFFFFFF;

  // One directory of the baseline. Its texts are the JSON strings its records held, quotes
  // included, kept in the baseline's own storage and decoded only when a line needs them.
  struct Directory {
    std::string_view key;        // "H" and the host path's string, or "D" and the DOS path's
    std::string_view dosToken;   // "C:\\UTIL"
    std::string_view hostToken;  // empty when the record had no host path
    std::string_view nameToken;  // the name as stored; empty when the record had none
    std::string_view patternToken;
    std::uint32_t own = none;   // the figures of its line with its own files
    std::uint32_t subs = none;  // of its line with its subdirectories' totals
    std::uint32_t firstChild = none;
    std::uint32_t nextSibling = none;
    std::uint32_t lastChild = none;
    std::uint32_t index = 0;  // its place in the baseline
    int depth = 0;
    bool seen = false;      // the walk of this run found it
    bool reported = false;  // handed on as gone
  };

  std::size_t directoryCount() const { return directories_.size(); }
  Directory& at(std::uint32_t index) { return directories_[index]; }
  std::uint32_t indexOf(const Directory& directory) const { return directory.index; }
  const DirTotals* figures(std::uint32_t index) const {
    return index == none ? nullptr : &figures_[index];
  }
  // The figures of a line then: the line with its subdirectories' totals (withSubdirs) or its
  // own, the other one when the baseline has only that.
  const DirTotals& lineFigures(const Directory& directory, bool withSubdirs) const;

  // The directory a walk found: by its host path when it has one (UTF-8 bytes as the machine
  // gave them), otherwise by its DOS directory path ("C:\UTIL"). nullptr when the baseline does
  // not hold it.
  Directory* find(const char* hostPath, std::string_view dosPath);

  // The texts of a directory, decoded: the DOS path as code page 437 bytes, the others UTF-8.
  static std::string dosPathOf(const Directory& directory);
  static std::string hostPathOf(const Directory& directory);
  static std::string storedNameOf(const Directory& directory);
  static std::string patternOf(const Directory& directory);

 private:
  bool addRecord(std::string_view record, std::string& reason);
  bool addParsed(const BaselineRecord& record, std::string& reason);
  std::string_view keep(std::string_view text);
  void link(std::uint32_t index);
  std::uint32_t lookUp(std::string_view key, std::uint64_t hash) const;
  void insert(std::uint64_t hash, std::uint32_t index);
  std::uint32_t parentByPath(std::string_view dosToken);

  // In blocks, so that a million directories grow without being copied.
  std::deque<Directory> directories_;
  std::deque<DirTotals> figures_;
  // The directories by key, in an open table of a power of two slots.
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t index = none;  // none: empty
  };
  std::vector<Slot> slots_;
  // The directory last seen at each depth: where a new one's parent usually is.
  std::vector<std::uint32_t> lastAtDepth_;
  // Directories by their DOS path's string, made only when a parent is not found the quick way.
  std::unordered_map<std::string_view, std::uint32_t> byDosToken_;
  std::vector<std::unique_ptr<char[]>> storage_;  // the texts, in blocks that never move
  std::size_t storageUsed_ = 0;
  std::size_t storageSize_ = 0;
  std::string_view lastPattern_;
  bool headerSeen_ = false;
  std::size_t lineNumber_ = 0;
  std::string key_;  // scratch
};

class BaselineComparison final : public WalkSink {
 public:
  BaselineComparison(WalkSink& inner, Baseline& baseline, bool changedOnly)
      : inner_(inner), baseline_(baseline), changedOnly_(changedOnly) {}

  Style style() const override { return inner_.style(); }
  void directoryLine(const DirectoryLine& line) override;
  void selectedDirectory(const DirectoryLine& line) override;
  void areaEnd(const AreaEnd& end) override { inner_.areaEnd(end); }
  void unresolvedPath(const char* pathSpec) override { inner_.unresolvedPath(pathSpec); }

  Entries entries() const override;
  void countedFile(const FoundEntry& entry, std::int64_t allocatedBytes) override {
    inner_.countedFile(entry, allocatedBytes);
  }
  void searchedDirectory(const SearchedDirectory& directory) override;
  void subdirectoriesWalked(const WalkedDirectory& directory) override;

 private:
  Baseline::Directory* match(const DirectoryLine& line);
  void reportGone(std::uint32_t index, const std::string& prefix);

  WalkSink& inner_;
  Baseline& baseline_;
  bool changedOnly_;
  DirTotals zero_;
  std::string text_;  // the display text of a line with a mark, reused
};

// Whether two lines' figures differ: any count, size or the latest date.
bool figuresDiffer(const DirTotals& now, const DirTotals& before);

}  // namespace kestan
